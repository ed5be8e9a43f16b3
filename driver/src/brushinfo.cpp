// Halftone data file (pattern and dither blocks) and the printer-data switches read at enable.
#include <cstring>
#include <cwchar>

#include "enable_p.h"
#include "halftone_file.h"
#include "resolution_table.h"
#include "win/text.h"

namespace tova::driver {

HSEMAPHORE hBrSemaphore = nullptr;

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
    halftone::BlockSpan pattern, dither;
    const std::uint32_t index = halftone::BlockIndex(pdev->resolution, pdev->halftonePattern);
    // Every hatch and grey level of the resolution must be present.
    const std::size_t needed = halftone::PatternBlockBytes(ForResolution(pdev->resolution));
    ok = halftone::LocateBlocks({view, size}, index, &pattern, &dither) && pattern.size >= needed;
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
