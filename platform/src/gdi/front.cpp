// GDI front: loading and enabling a printer graphics driver for a device context.
#include "win/gdi_front.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "gdi/front_p.h"
#include "tova/bytes.h"
#include "win/gdi_objects.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/spooler.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::gdi {

namespace {

struct DriverFiles {
  std::u16string driverPath;
  std::u16string dataFile;
};

bool FindDriverFiles(HANDLE printer, DriverFiles* files) {
  DWORD needed = 0;
  GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<BYTE> buffer(needed);
  if (!GetPrinterDriverW(printer, nullptr, 3, buffer.data(), needed, &needed)) return false;
  auto* info = reinterpret_cast<DRIVER_INFO_3W*>(buffer.data());
  if (!info->pDriverPath) return false;
  files->driverPath = info->pDriverPath;
  files->dataFile = info->pDataFile ? info->pDataFile : u"";
  return true;
}

// The public device mode's header: the fields up to and including dmSize and dmDriverExtra, which
// say how long the device mode is. A device mode whose public part is shorter is no device mode.
constexpr std::size_t kOffDmSize = 68;
constexpr std::size_t kOffDmDriverExtra = 70;
constexpr std::size_t kDevmodeHeaderBytes = 72;

std::size_t DevmodePublicSize(const BYTE* dm) { return tova::LoadLe16(dm + kOffDmSize); }
std::size_t DevmodeTotal(const BYTE* dm) { return DevmodePublicSize(dm) + tova::LoadLe16(dm + kOffDmDriverExtra); }

// The engine version GDI offers a driver. Windows 2000/XP loads a driver that says it runs in user
// mode (DrvQueryDriverInfo) into the printing process and enables it as a version-3 (NT5) driver;
// every other driver, and every driver on NT 4.0, is enabled as an NT 4.0 one.
ULONG EngineVersionFor(HMODULE module) {
  OSVERSIONINFOW os{};
  os.dwOSVersionInfoSize = sizeof os;
  if (!GetVersionExW(&os) || os.dwPlatformId != VER_PLATFORM_WIN32_NT || os.dwMajorVersion < 5)
    return DDI_DRIVER_VERSION_NT4;
  auto query = reinterpret_cast<PFN_DrvQueryDriverInfo>(GetProcAddress(module, "DrvQueryDriverInfo"));
  BYTE answer[4] = {};
  DWORD needed = 0;
  if (!query || !query(DRVQUERY_USERMODE, answer, sizeof answer, &needed) || tova::LoadLe32(answer) != 1)
    return DDI_DRIVER_VERSION_NT4;
  return DDI_DRIVER_VERSION_NT5;
}

// Drivers kept loaded between device contexts: loading a driver and unloading it again for every
// document costs more than the rest of opening one. One reference is kept per driver file while
// the file stays the same one and the machine root does not change; a replaced or changed file,
// or another root, lets the reference go before the driver is loaded again, so the next device
// context loads the file as it is then, as it would without the kept reference.
struct KeptDriver {
  std::u16string path;  // as the printer's driver names it
  struct stat file {};  // the file when it was kept
  HMODULE module = nullptr;
};
struct KeptDrivers {
  std::mutex lock;
  unsigned generation = 0;
  std::vector<KeptDriver> drivers;
};
constexpr std::size_t kMaxKeptDrivers = 4;

KeptDrivers& Kept() {
  static KeptDrivers& kept = *new KeptDrivers;  // never destroyed: kept drivers stay until the process ends
  return kept;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// LoadLibraryW of the driver, its reference kept as above.
HMODULE LoadDriver(const std::u16string& path) {
  KeptDrivers& kept = Kept();
  std::lock_guard guard(kept.lock);
  auto release = [&](std::vector<KeptDriver>::iterator it) {
    FreeLibrary(it->module);
    return kept.drivers.erase(it);
  };
  const unsigned generation = machine::RootGeneration();
  if (kept.generation != generation) {
    while (!kept.drivers.empty()) release(kept.drivers.begin());
    kept.generation = generation;
  }
  struct stat now {};
  const bool known = stat(machine::MapPath(path).c_str(), &now) == 0;
  auto it = std::find_if(kept.drivers.begin(), kept.drivers.end(), [&](const KeptDriver& k) { return k.path == path; });
  if (it != kept.drivers.end() && !(known && SameFile(it->file, now))) {
    release(it);
    it = kept.drivers.end();
  }
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module || !known || it != kept.drivers.end()) return module;
  if (kept.drivers.size() >= kMaxKeptDrivers) release(kept.drivers.begin());
  kept.drivers.push_back({path, now, LoadLibraryW(path.c_str())});
  if (kept.drivers.back().module != module) release(std::prev(kept.drivers.end()));
  return module;
}

}  // namespace

void ReleaseKeptDrivers() {
  KeptDrivers& kept = Kept();
  std::lock_guard guard(kept.lock);
  for (const KeptDriver& k : kept.drivers) FreeLibrary(k.module);
  kept.drivers.clear();
}

std::unique_ptr<PrinterDevice> PrinterDevice::Open(std::u16string_view printerName, const BYTE* devmode,
                                                   std::size_t devmodeBytes) {
  if (!DevmodeFits(devmode, devmodeBytes)) return Fail(ERROR_INVALID_PARAMETER, std::unique_ptr<PrinterDevice>());
  std::unique_ptr<PrinterDevice> dc(new PrinterDevice);
  dc->printerName_ = printerName;
  if (!OpenPrinterW(dc->printerName_.data(), &dc->printer_, nullptr)) return nullptr;
  DriverFiles files;
  if (!FindDriverFiles(dc->printer_, &files))
    return Fail(ERROR_UNKNOWN_PRINTER_DRIVER, std::unique_ptr<PrinterDevice>());
  dc->module_ = LoadDriver(files.driverPath);
  if (!dc->module_) return nullptr;
  auto enableDriver = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(HMODULE(dc->module_), "DrvEnableDriver"));
  if (!enableDriver) return Fail(ERROR_PROC_NOT_FOUND, std::unique_ptr<PrinterDevice>());
  dc->engineVersion_ = EngineVersionFor(HMODULE(dc->module_));
  if (!dc->Enable(enableDriver, {files.driverPath, files.dataFile}, devmode)) return nullptr;
  return dc;
}

std::unique_ptr<PrinterDevice> PrinterDevice::OpenDriver(PFN_DrvEnableDriver enableDriver, const BYTE* devmode,
                                                         std::size_t devmodeBytes) {
  if (!enableDriver || !DevmodeFits(devmode, devmodeBytes))
    return Fail(ERROR_INVALID_PARAMETER, std::unique_ptr<PrinterDevice>());
  std::unique_ptr<PrinterDevice> dc(new PrinterDevice);
  dc->printerName_ = u"Driver";
  if (!dc->Enable(enableDriver, {}, devmode)) return nullptr;
  return dc;
}

bool PrinterDevice::Enable(PFN_DrvEnableDriver enableDriver, const DeviceInfo& files, const BYTE* devmode) {
  DRVENABLEDATA data{};
  if (!enableDriver(engineVersion_, sizeof data, &data)) return false;
  if (data.pdrvfn) entries_.assign(data.pdrvfn, data.pdrvfn + data.c);

  auto completePdev = reinterpret_cast<PFN_DrvCompletePDEV>(Entry(INDEX_DrvCompletePDEV));
  auto enableSurface = reinterpret_cast<PFN_DrvEnableSurface>(Entry(INDEX_DrvEnableSurface));
  if (!Entry(INDEX_DrvEnablePDEV) || !completePdev || !enableSurface) return Fail(ERROR_PROC_NOT_FOUND, false);

  hdev_ = CreateEngineDevice(files);
  pdev_ = EnablePdev(devmode, caps_, devInfo_);
  if (!pdev_) {
    if (GetLastError() == ERROR_SUCCESS) RecordError(ERROR_GEN_FAILURE);
    return false;
  }
  completePdev(pdev_, hdev_);
  surface_ = enableSurface(pdev_);
  if (!surface_) {
    if (GetLastError() == ERROR_SUCCESS) RecordError(ERROR_GEN_FAILURE);
    return false;
  }
  BindDrawingEntries();
  return true;
}

void PrinterDevice::BindDrawingEntries() {
  DriverEntries e;
  e.strokePath = reinterpret_cast<PFN_DrvStrokePath>(Entry(INDEX_DrvStrokePath));
  e.fillPath = reinterpret_cast<PFN_DrvFillPath>(Entry(INDEX_DrvFillPath));
  e.strokeAndFillPath = reinterpret_cast<PFN_DrvStrokeAndFillPath>(Entry(INDEX_DrvStrokeAndFillPath));
  e.paint = reinterpret_cast<PFN_DrvPaint>(Entry(INDEX_DrvPaint));
  e.realizeBrush = reinterpret_cast<PFN_DrvRealizeBrush>(Entry(INDEX_DrvRealizeBrush));
  e.copyBits = reinterpret_cast<PFN_DrvCopyBits>(Entry(INDEX_DrvCopyBits));
  // A style unit is denStyleStep / xStyleStep pixels.
  e.styleStep =
      caps_.xStyleStep > 0 && caps_.denStyleStep > 0 ? std::max<LONG>(caps_.denStyleStep / caps_.xStyleStep, 1) : 1;
  SetDeviceEntries(hdev_, e);
}

PrinterDevice::~PrinterDevice() {
  if (surface_) {
    if (auto f = reinterpret_cast<PFN_DrvDisableSurface>(Entry(INDEX_DrvDisableSurface))) f(pdev_);
  }
  if (pdev_) {
    if (auto f = reinterpret_cast<PFN_DrvDisablePDEV>(Entry(INDEX_DrvDisablePDEV))) f(pdev_);
  }
  if (hdev_) DeleteEngineDevice(hdev_);
  if (module_) FreeLibrary(HMODULE(module_));
  if (printer_) ClosePrinter(printer_);
}

bool PrinterDevice::DevmodeFits(const BYTE* devmode, std::size_t devmodeBytes) {
  return !devmode || (devmodeBytes >= kDevmodeHeaderBytes && DevmodePublicSize(devmode) >= kDevmodeHeaderBytes &&
                      DevmodeTotal(devmode) <= devmodeBytes);
}

DHPDEV PrinterDevice::EnablePdev(const BYTE* devmode, GDIINFO& caps, DEVINFO& info) {
  auto enablePdev = reinterpret_cast<PFN_DrvEnablePDEV>(Entry(INDEX_DrvEnablePDEV));
  std::vector<BYTE> dmCopy;
  if (devmode) dmCopy.assign(devmode, devmode + DevmodeTotal(devmode));
  HSURF patterns[18] = {};
  return enablePdev(dmCopy.empty() ? nullptr : dmCopy.data(), nullptr, 18, patterns, sizeof caps,
                    reinterpret_cast<ULONG*>(&caps), sizeof info, &info, hdev_, printerName_.data(), printer_);
}

PFN PrinterDevice::Entry(ULONG index) const {
  for (const DRVFN& e : entries_)
    if (e.iFunc == index) return e.pfn;
  return nullptr;
}

}  // namespace tova::gdi
