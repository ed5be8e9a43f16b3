// Halftone data file (pattern and dither blocks) and the printer-data switches read at enable.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "enable_p.h"
#include "halftone_file.h"
#include "resolution_table.h"
#include "user_module.h"
#include "win/spooler.h"
#include "win/text.h"

namespace tova::driver {

// Loads the halftone pattern and dither blocks for the device's resolution and pattern setting
// into the device heap, and reads small numeric switches from printer data. GetBrushInfo takes the
// path from the driver's data file, maps the halftone file under a lock, copies the blocks out and
// releases the file, so later drawing needs only the copies. The heap, resolution and
// halftonePattern of the device block must be set before it runs. GetRegData goes through
// ReadPrinterDataNumber, which turns a missing or malformed value into a default.
HSEMAPHORE hBrSemaphore = nullptr;

namespace {

#if defined(TOVA_OS_W2K)
// The user-mode build finds the halftone file next to the printer driver's data file and maps it
// under the halftone-file critical section.
std::u16string HalftoneFolderFile(DEVDATA* pdev) {
  DWORD needed = 0;
  // This call only asks for the size, so its result is ignored; a size below the fixed structure
  // counts as failure.
  GetPrinterDriverW(pdev->printer, nullptr, 2, nullptr, 0, &needed);
  if (needed < sizeof(DRIVER_INFO_2W)) return {};
  std::vector<BYTE> buffer(needed);
  if (!GetPrinterDriverW(pdev->printer, nullptr, 2, buffer.data(), needed, &needed)) return {};
  const auto* info = reinterpret_cast<const DRIVER_INFO_2W*>(buffer.data());
  // The name points into the buffer, so it is copied before the vector goes away.
  return info->pDataFile ? std::u16string(info->pDataFile) : std::u16string();
}
using HalftoneLock = HalftoneFileLock;
#else
std::u16string HalftoneFolderFile(DEVDATA* pdev) {
  const WCHAR* name = EngGetPrinterDataFileName(pdev->gdiDevice);
  return name ? std::u16string(name) : std::u16string();
}
// Holds the engine semaphore of the halftone file for a scope.
struct HalftoneLock {
  HalftoneLock() { EngAcquireSemaphore(hBrSemaphore); }
  ~HalftoneLock() { EngReleaseSemaphore(hBrSemaphore); }
  HalftoneLock(const HalftoneLock&) = delete;
  HalftoneLock& operator=(const HalftoneLock&) = delete;
};
#endif

}  // namespace

bool GetBrushInfo(DEVDATA* pdev) {
  WCHAR path[MAX_NAME];
  const std::u16string dataFile = HalftoneFolderFile(pdev);
  if (dataFile.empty() || !GenerateFilename(pdev, IDS_HALFTONE_FILE, nullptr, dataFile.c_str(), path, MAX_NAME))
    return false;
  HalftoneLock lock;
  HANDLE module = nullptr;
  BYTE* view = nullptr;
  ULONG size = 0;
  bool ok = MAPFILE(path, &module, &view, &size);
  if (ok) {
    halftone::BlockSpan pattern, dither;
    const std::uint32_t index = halftone::BlockIndex(pdev->resolution, pdev->halftonePattern);
    // Every hatch and grey level of the resolution must be present.
    const std::size_t needed = halftone::PatternBlockBytes(ForResolution(pdev->resolution));
    // A short pattern block is refused here, before anything is allocated.
    ok = halftone::LocateBlocks({view, size}, index, &pattern, &dither) && pattern.size >= needed;
    if (ok) {
      pdev->halftonePatternBlock = static_cast<BYTE*>(HEAPALLOC(pdev->heap, pattern.size, pdev));
      ok = pdev->halftonePatternBlock != nullptr;
      if (ok) std::memcpy(pdev->halftonePatternBlock, view + pattern.offset, pattern.size);
    }
    // An empty dither block is no error: ditherBlock stays as it was and the load still succeeds.
    if (ok && dither.size) {
      pdev->ditherBlock = static_cast<BYTE*>(HEAPALLOC(pdev->heap, dither.size, pdev));
      ok = pdev->ditherBlock != nullptr;
      if (ok) {
        std::memcpy(pdev->ditherBlock, view + dither.offset, dither.size);
        pdev->ditherBlockSize = dither.size;
      }
    }
    // Runs after a failed copy too; the view must not be read past this point.
    EngFreeModule(module);
  }
  return ok;
}

DWORD ReadPrinterDataNumber(DEVDATA* pdev, const WCHAR* name, DWORD fallback) {
  WCHAR text[32] = {};
  DWORD type = 0, needed = 0;
  std::u16string valueName(name);
  // The size passed is one character less than the zeroed buffer, so the text stays terminated.
  DWORD rc = EngGetPrinterData(pdev->printer, valueName.data(), &type, reinterpret_cast<LPBYTE>(text),
                               sizeof(text) - sizeof(WCHAR), &needed);
  if (rc != ERROR_SUCCESS || !text[0]) return fallback;
  DWORD value = 0;
  for (const WCHAR* p = text; *p; ++p) {
    if (*p < u'0' || *p > u'9') return fallback;
    value = value * 10 + DWORD(*p - u'0');
    // Checking after each digit prevents overflow: value is at most 65535 before the next one.
    // "65536" passes as 6553, then yields the fallback.
    if (value > 0xFFFF) return fallback;
  }
  return value;
}

void GetRegData(DEVDATA* pdev) {
  pdev->bidirectional = ReadPrinterDataNumber(pdev, u"BIDI", 1);
  // The cast loses nothing, as parsed values stop at 0xFFFF and the fallback is 2.
  WORD model = WORD(ReadPrinterDataNumber(pdev, u"MODEL", 2));
  pdev->printerModel = model;
  pdev->devmode.priv.printerModel = model;
  pdev->halftone = ReadPrinterDataNumber(pdev, u"HALFTONE", 1);
}

}  // namespace tova::driver
