// Halftone data file (pattern and dither blocks) and the printer-data switches read at enable.
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

#include "enable_p.h"
#include "halftone_file.h"
#include "resolution_table.h"
#include "user_module.h"
#include "variant.h"
#include "win/file.h"
#include "win/spooler.h"
#include "win/text.h"

namespace tova::driver {

HSEMAPHORE hBrSemaphore = nullptr;

namespace {

// Where the halftone file is. The user-mode driver finds it next to the printer driver's data file;
// the NT 4.0 driver next to the printer data file the engine names.
std::u16string HalftoneFolderFile(DEVDATA* pdev) {
  if constexpr (kUserModeDriver) {
    DWORD needed = 0;
    GetPrinterDriverW(pdev->printer, nullptr, 2, nullptr, 0, &needed);
    if (needed < sizeof(DRIVER_INFO_2W)) return {};
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterDriverW(pdev->printer, nullptr, 2, buffer.data(), needed, &needed)) return {};
    const auto* info = reinterpret_cast<const DRIVER_INFO_2W*>(buffer.data());
    return info->pDataFile ? std::u16string(info->pDataFile) : std::u16string();
  } else {
    const WCHAR* name = EngGetPrinterDataFileName(pdev->gdiDevice);
    return name ? std::u16string(name) : std::u16string();
  }
}

// Holds the engine semaphore of the halftone file for a scope (NT 4.0).
struct SemaphoreLock {
  SemaphoreLock() { EngAcquireSemaphore(hBrSemaphore); }
  ~SemaphoreLock() { EngReleaseSemaphore(hBrSemaphore); }
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;
};

// The file opened read-only and mapped read-only for as long as the object lives (user mode).
class FileMappingView {
 public:
  explicit FileMappingView(const WCHAR* path) {
    file_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    const DWORD size = GetFileSize(file_, nullptr);
    if (size == INVALID_FILE_SIZE || size == 0) return;
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping_) return;
    view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (view_) size_ = size;
  }
  ~FileMappingView() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  FileMappingView(const FileMappingView&) = delete;
  FileMappingView& operator=(const FileMappingView&) = delete;
  bool ok() const { return view_ != nullptr; }
  const BYTE* view() const { return view_; }
  ULONG size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  BYTE* view_ = nullptr;
  ULONG size_ = 0;
};

// The file loaded as an engine module and its view mapped, for as long as the object lives (NT 4.0).
class EngineModuleView {
 public:
  explicit EngineModuleView(const WCHAR* path) { ok_ = MAPFILE(path, &module_, &view_, &size_); }
  ~EngineModuleView() {
    if (ok_) EngFreeModule(module_);
  }
  EngineModuleView(const EngineModuleView&) = delete;
  EngineModuleView& operator=(const EngineModuleView&) = delete;
  bool ok() const { return ok_; }
  const BYTE* view() const { return view_; }
  ULONG size() const { return size_; }

 private:
  bool ok_ = false;
  HANDLE module_ = nullptr;
  BYTE* view_ = nullptr;
  ULONG size_ = 0;
};

// The user-mode driver maps the file under the halftone-file critical section.
using HalftoneLock = std::conditional_t<kUserModeDriver, HalftoneFileLock, SemaphoreLock>;
using MappedFile = std::conditional_t<kUserModeDriver, FileMappingView, EngineModuleView>;

}  // namespace

bool CreateHalftoneFileLock() {
  if constexpr (kUserModeDriver) {
    CreateHalftoneSection();
    return true;
  } else {
    if (!hBrSemaphore) hBrSemaphore = EngCreateSemaphore();
    return hBrSemaphore != nullptr;
  }
}

bool GetBrushInfo(DEVDATA* pdev) {
  WCHAR path[MAX_NAME];
  const std::u16string dataFile = HalftoneFolderFile(pdev);
  if (dataFile.empty() || !GenerateFilename(pdev, IDS_HALFTONE_FILE, nullptr, dataFile.c_str(), path, MAX_NAME))
    return false;
  // The blocks are copied and the file let go again, all under the lock.
  HalftoneLock lock;
  const MappedFile file(path);
  bool ok = file.ok();
  if (ok) {
    const BYTE* view = file.view();
    const ULONG size = file.size();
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
  }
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
