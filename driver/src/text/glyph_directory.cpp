// The glyph directory of a document and its side of the document flow: created at document start,
// freed at its end, glyphs forgotten when their glyph set goes or the store is packed, fonts GDI
// destroyed during a page released at the page's end.
#include "docflow/glyph_hooks.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>

#include "textout.h"

namespace tova::driver {

namespace {

// Every live font info of every device block: DrvDestroyFont reads a font's consumer field only
// when it is one of these.
std::mutex g_liveMutex;
// An object of the module (freed when the driver is unloaded, when no font info is left).
std::unordered_set<const FontInfo*>& Live() {
  static std::unordered_set<const FontInfo*> s;
  return s;
}

void DeleteFont(FontInfo* fi) {
  {
    std::lock_guard lock(g_liveMutex);
    Live().erase(fi);
  }
  delete fi;
}

}  // namespace

bool IsLiveFontInfo(const FontInfo* fi) {
  std::lock_guard lock(g_liveMutex);
  return fi && Live().count(fi);
}

GlyphEntry* FontInfo::Find(HGLYPH hg) {
  auto it = std::lower_bound(handles.begin(), handles.end(), hg);
  if (it == handles.end() || *it != hg) return nullptr;
  return &glyphs[std::size_t(it - handles.begin())];
}

GlyphDirectory::~GlyphDirectory() {
  for (FontInfo* fi : fonts) DeleteFont(fi);
}

int GlyphDirectory::FindFont(DWORD id) {
  for (std::size_t i = 0; i < fonts.size(); ++i)
    if (fonts[i]->fontId == id) {
      ++fonts[i]->useCount;
      fonts[i]->released = 0;
      return int(i);
    }
  return -1;
}

FontInfo* GlyphDirectory::Add(DEVDATA* pdev, FONTOBJ* fo, int* index) {
  auto* fi = new (std::nothrow) FontInfo;
  if (!fi) return nullptr;
  fi->pdev = pdev;
  fi->fontId = fo->iUniq;
  fi->pageLastUse = WORD(pdev->pageNumber);
  try {
    const ULONG n = std::min<ULONG>(FONTOBJ_cGetAllGlyphHandles(fo, nullptr), 0xFFFF);
    fi->handles.resize(n);
    if (n) {
      std::vector<HGLYPH> all(FONTOBJ_cGetAllGlyphHandles(fo, nullptr));
      FONTOBJ_cGetAllGlyphHandles(fo, all.data());
      std::copy_n(all.begin(), n, fi->handles.begin());
    }
    std::sort(fi->handles.begin(), fi->handles.end());
    fi->handles.erase(std::unique(fi->handles.begin(), fi->handles.end()), fi->handles.end());
    fi->glyphs.resize(fi->handles.size());
    {
      std::lock_guard lock(g_liveMutex);
      Live().insert(fi);
    }
    if ((pdev->appFlags1 & 0x1000) && fonts.size() >= kFontsKeptPerSheet) {
      // The directory keeps ten fonts: the first ten go and the new one takes slot 0.
      for (std::size_t i = 0; i < kFontsKeptPerSheet; ++i) DeleteFont(fonts[i]);
      fonts.erase(fonts.begin(), fonts.begin() + kFontsKeptPerSheet);
      fonts.insert(fonts.begin(), fi);
      *index = 0;
    } else {
      fonts.push_back(fi);
      *index = int(fonts.size() - 1);
    }
  } catch (const std::bad_alloc&) {
    DeleteFont(fi);
    return nullptr;
  }
  fo->pvConsumer = fi;
  return fi;
}

bool GlyphDirectory::Holds(const FontInfo* fi) const {
  return std::find(fonts.begin(), fonts.end(), fi) != fonts.end();
}

void GlyphDirectory::PackDirectory() {
  std::erase_if(fonts, [](FontInfo* fi) {
    if (!fi->released) return false;
    DeleteFont(fi);
    return true;
  });
}

void GlyphDirectory::Reset() {
  for (FontInfo* fi : fonts)
    for (GlyphEntry& g : fi->glyphs) g = GlyphEntry{};
}

void GlyphDirectory::ClearGlyph(WORD slot) {
  for (FontInfo* fi : fonts)
    for (GlyphEntry& g : fi->glyphs)
      if (g.number && g.slot == slot) g = GlyphEntry{};
}

int SelectFont(DEVDATA* pdev, FONTOBJ* fo) {
  GlyphDirectory* dir = pdev->glyphDirectory;
  if (!dir || !fo) return -1;
  int index = dir->FindFont(fo->iUniq);
  if (index < 0 && !dir->Add(pdev, fo, &index)) return -1;
  FontInfo* fi = dir->fonts[std::size_t(index)];
  fi->pageLastUse = WORD(pdev->pageNumber);
  if (pdev->appFlags1 & 0x40000000) {  // dropped at the end of every page
    fi->useCount = 0;
    fi->released = 1;
  }
  return index;
}

bool CreateGlyphDirectory(DEVDATA* pdev) {
  FreeGlyphDirectory(pdev);
  pdev->glyphDirectory = new (std::nothrow) GlyphDirectory;
  return pdev->glyphDirectory != nullptr;
}

void FreeGlyphDirectory(DEVDATA* pdev) {
  delete pdev->glyphDirectory;
  pdev->glyphDirectory = nullptr;
}

void ForgetGlyphSet(DEVDATA* pdev, WORD slot) {
  if (pdev->glyphDirectory) pdev->glyphDirectory->ClearGlyph(slot);
}

void ResetGlyphDirectory(DEVDATA* pdev) {
  if (pdev->glyphDirectory) pdev->glyphDirectory->Reset();
}

void ReplaceGlyphDirectory(DEVDATA* pdev) {
  if (!pdev->glyphDirectory) return;
  CreateGlyphDirectory(pdev);
}

void EmptyPageFontList(DEVDATA* pdev) {
  if (pdev->glyphDirectory) pdev->glyphDirectory->destroyed.clear();
}

void ReleasePageFonts(DEVDATA* pdev) {
  GlyphDirectory* dir = pdev->glyphDirectory;
  if (!dir) return;
  for (FontInfo* fi : dir->destroyed)
    if (dir->Holds(fi)) {
      if (fi->useCount) --fi->useCount;
      fi->released = 1;
    }
  dir->destroyed.clear();
  dir->PackDirectory();
}

}  // namespace tova::driver
