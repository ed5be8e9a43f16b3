// Text output: the document's glyph directory (which glyph of which font sits in which glyph set),
// glyph download into glyph sets, and the text entries GDI calls.
#pragma once

#include <vector>

#include "devdata.h"
#include "win/ddi_text.h"

namespace tova::driver {

// Largest glyph rows downloaded into a glyph set; larger glyphs are drawn as bitmaps at every use.
inline constexpr std::size_t kMaxGlyphBytes = 2047;
// Fonts a directory keeps with AppFlags1 bit 0x1000.
inline constexpr std::size_t kFontsKeptPerSheet = 10;

struct GlyphEntry {
  WORD slot = 0;    // glyph set holding it
  BYTE number = 0;  // 1 to 255 within the set; 0: not downloaded
};

// One font of the directory (`FontInfo` with its `GlyphInfo`): GDI's glyph handles, sorted, and per
// handle where the glyph was downloaded.
struct FontInfo {
  DEVDATA* pdev = nullptr;
  DWORD fontId = 0;  // the FONTOBJ's iUniq
  DWORD totalBytes = 0;
  WORD released = 0;
  WORD useCount = 1;
  WORD pageLastUse = 0;
  std::vector<HGLYPH> handles;
  std::vector<GlyphEntry> glyphs;
  // The glyph's entry, null when the handle is not one of the font's.
  GlyphEntry* Find(HGLYPH hg);
};

// The directory of a document and the fonts GDI destroyed during the current page (the consumer
// list, kept with the device block it belongs to).
struct GlyphDirectory {
  std::vector<FontInfo*> fonts;
  std::vector<FontInfo*> destroyed;
  ~GlyphDirectory();
  // Index of the font with this id (its use counted, its released mark cleared), or -1.
  int FindFont(DWORD id);
  // Adds a font (null on failure: memory); its index in `index`.
  FontInfo* Add(DEVDATA* pdev, FONTOBJ* fo, int* index);
  bool Holds(const FontInfo* fi) const;
  // Destroys every font with the released mark.
  void PackDirectory();
  void Reset();
  void ClearGlyph(WORD slot);
};

// The font's index in the directory, adding it when it is not there; -1 when it cannot be added
// (index 0 is a valid font).
int SelectFont(DEVDATA* pdev, FONTOBJ* fo);
// Whether `fi` is a live font info of some device block (never read through a stale pointer).
bool IsLiveFontInfo(const FontInfo* fi);

// Glyph rows as downloaded: rows padded to 32 bits, most significant bit leftmost; rotated a quarter
// turn counterclockwise (a row per source column, the last column first) when `rotate`.
struct GlyphRows {
  std::vector<BYTE> bytes;
  WORD rows = 0;
  WORD width = 0;
  std::size_t RowBytes() const { return std::size_t((width + 31) / 32) * 4; }
};
GlyphRows PrepareGlyphRows(const GLYPHBITS* gb, bool rotate);

BOOL DrvTextOut(SURFOBJ* so, STROBJ* str, FONTOBJ* fo, CLIPOBJ* pco, RECTL* extra, RECTL* opaque, BRUSHOBJ* fore,
                BRUSHOBJ* opaqueBrush, POINTL* brushOrigin, MIX mix);
ULONG DrvGetGlyphMode(DHPDEV dhpdev, FONTOBJ* fo);
void DrvDestroyFont(FONTOBJ* fo);

}  // namespace tova::driver
