// Halftone data file (pattern and dither blocks) and the printer-data switches read at enable.
#include <cstring>
#include <cwchar>

#include "enable_p.h"
#include "win/text.h"

namespace tova::driver {

HSEMAPHORE hBrSemaphore = nullptr;

namespace {

constexpr std::size_t kPatternEntrySize = 134;

DWORD LoadLe32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

// Block of the file for the resolution and halftone pattern.
int BlockIndex(int resolution, int pattern) {
  if (resolution == 600) return pattern == 2 ? 3 : pattern == 3 ? 5 : 1;
  return pattern == 2 ? 2 : pattern == 3 ? 4 : 0;
}

struct Span {
  DWORD offset = 0;
  DWORD size = 0;
};

// Locates the chosen pattern block and (when the dither list is there and whole) its dither block.
bool ParseHalftoneFile(const BYTE* file, ULONG fileSize, int index, Span* pattern, Span* dither) {
  if (fileSize < 4) return false;
  DWORD n = LoadLe32(file);
  if (n == 0 || n > (fileSize - 4) / 8 || DWORD(index) >= n) return false;
  std::uint64_t end = 0;
  for (DWORD i = 0; i < n; ++i) {
    DWORD off = LoadLe32(file + 4 + 8 * i), size = LoadLe32(file + 8 + 8 * i);
    if (std::uint64_t(off) + size > fileSize) return false;
    if (i == DWORD(index)) *pattern = {off, size};
    if (i == n - 1) end = std::uint64_t(off) + size;
  }
  *dither = {};
  // Dither list: u32 count (equal to the number of pattern blocks), then count blocks {u32 size, bytes}.
  if (end + 4 > fileSize || LoadLe32(file + end) != n) return true;
  std::uint64_t pos = end + 4;
  for (DWORD i = 0; i < n; ++i) {
    if (pos + 4 > fileSize) return true;
    DWORD size = LoadLe32(file + pos);
    if (pos + 4 + size > fileSize) return true;
    if (i == DWORD(index)) *dither = {DWORD(pos + 4), size};
    pos += 4 + std::uint64_t(size);
  }
  return true;
}

}  // namespace

bool GetBrushInfo(DEVDATA* pdev) {
  WCHAR path[MAX_NAME];
  if (!GenerateFilename(pdev, IDS_HALFTONE_FILE, nullptr, EngGetPrinterDataFileName(pdev->gdiDevice), path, MAX_NAME))
    return false;
  EngAcquireSemaphore(hBrSemaphore);
  HANDLE module = nullptr;
  BYTE* view = nullptr;
  ULONG size = 0;
  bool ok = MAPFILE(path, &module, &view, &size);
  if (ok) {
    Span pattern, dither;
    int index = BlockIndex(pdev->resolution, pdev->halftonePattern);
    // Every grey level of the resolution must be present: 7 + 65 entries at 300 dpi, 7 + 257 at 600.
    std::size_t needed = kPatternEntrySize * (pdev->resolution == 600 ? 264 : 72);
    ok = ParseHalftoneFile(view, size, index, &pattern, &dither) && pattern.size >= needed;
    if (ok) {
      pdev->halftonePatternBlock = static_cast<BYTE*>(HEAPALLOC(pdev->heap, pattern.size, pdev));
      ok = pdev->halftonePatternBlock != nullptr;
      if (ok) std::memcpy(pdev->halftonePatternBlock, view + pattern.offset, pattern.size);
    }
    if (ok && dither.size) {
      pdev->ditherBlock = static_cast<BYTE*>(HEAPALLOC(pdev->heap, dither.size, pdev));
      ok = pdev->ditherBlock != nullptr;
      if (ok) {
        std::memcpy(pdev->ditherBlock, view + dither.offset, dither.size);
        pdev->ditherBlockSize = dither.size;
      }
    }
    EngFreeModule(module);
  }
  EngReleaseSemaphore(hBrSemaphore);
  return ok;
}

DWORD ReadPrinterDataNumber(DEVDATA* pdev, const WCHAR* name, DWORD fallback) {
  WCHAR text[32] = {};
  DWORD type = 0, needed = 0;
  std::u16string valueName(name);
  DWORD rc = EngGetPrinterData(pdev->printer, valueName.data(), &type, reinterpret_cast<LPBYTE>(text),
                               sizeof(text) - sizeof(WCHAR), &needed);
  if (rc != ERROR_SUCCESS || !text[0]) return fallback;
  DWORD value = 0;
  for (const WCHAR* p = text; *p; ++p) {
    if (*p < u'0' || *p > u'9') return fallback;
    value = value * 10 + DWORD(*p - u'0');
    if (value > 0xFFFF) return fallback;
  }
  return value;
}

void GetRegData(DEVDATA* pdev) {
  pdev->bidirectional = ReadPrinterDataNumber(pdev, u"BIDI", 1);
  WORD model = WORD(ReadPrinterDataNumber(pdev, u"MODEL", 2));
  pdev->printerModel = model;
  pdev->devmode.priv.printerModel = model;
  pdev->halftone = ReadPrinterDataNumber(pdev, u"HALFTONE", 1);
}

}  // namespace tova::driver
