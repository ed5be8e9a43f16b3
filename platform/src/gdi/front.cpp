// GDI front: loading and enabling a printer graphics driver for a device context.
#include "win/gdi_front.h"

#include <cstring>

#include "win/module.h"
#include "win/spooler.h"
#include "win/text.h"

namespace tova::gdi {

namespace {

using PFN_DrvEnableDriver = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);
using PFN_DrvEnablePDEV = DHPDEV (*)(void*, LPWSTR, ULONG, HSURF*, ULONG, ULONG*, ULONG, DEVINFO*, HDEV, LPWSTR, HANDLE);
using PFN_DrvCompletePDEV = void (*)(DHPDEV, HDEV);
using PFN_DrvEnableSurface = HSURF (*)(DHPDEV);
using PFN_DrvDisableSurface = void (*)(DHPDEV);
using PFN_DrvDisablePDEV = void (*)(DHPDEV);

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

std::size_t DevmodeTotal(const BYTE* dm) {
  WORD size = WORD(dm[68] | dm[69] << 8), extra = WORD(dm[70] | dm[71] << 8);
  return std::size_t(size) + extra;
}

}  // namespace

std::unique_ptr<PrinterDevice> PrinterDevice::Open(std::u16string_view printerName, const BYTE* devmode,
                                                   std::size_t devmodeBytes) {
  if (devmode && (devmodeBytes < 72 || DevmodeTotal(devmode) > devmodeBytes))
    return Fail(ERROR_INVALID_PARAMETER, std::unique_ptr<PrinterDevice>());
  std::unique_ptr<PrinterDevice> dc(new PrinterDevice);
  dc->printerName_ = printerName;
  if (!OpenPrinterW(dc->printerName_.data(), &dc->printer_, nullptr)) return nullptr;
  DriverFiles files;
  if (!FindDriverFiles(dc->printer_, &files)) return Fail(ERROR_UNKNOWN_PRINTER_DRIVER, std::unique_ptr<PrinterDevice>());
  dc->module_ = LoadLibraryW(files.driverPath.c_str());
  if (!dc->module_) return nullptr;
  auto enableDriver = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(HMODULE(dc->module_), "DrvEnableDriver"));
  if (!enableDriver) return Fail(ERROR_PROC_NOT_FOUND, std::unique_ptr<PrinterDevice>());
  DRVENABLEDATA data{};
  if (!enableDriver(DDI_DRIVER_VERSION_NT4, sizeof data, &data)) return nullptr;
  dc->entries_.assign(data.pdrvfn, data.pdrvfn + data.c);

  auto enablePdev = reinterpret_cast<PFN_DrvEnablePDEV>(dc->Entry(INDEX_DrvEnablePDEV));
  auto completePdev = reinterpret_cast<PFN_DrvCompletePDEV>(dc->Entry(INDEX_DrvCompletePDEV));
  auto enableSurface = reinterpret_cast<PFN_DrvEnableSurface>(dc->Entry(INDEX_DrvEnableSurface));
  if (!enablePdev || !completePdev || !enableSurface) return Fail(ERROR_PROC_NOT_FOUND, std::unique_ptr<PrinterDevice>());

  dc->hdev_ = CreateEngineDevice({files.driverPath, files.dataFile});
  std::vector<BYTE> dmCopy;
  if (devmode) dmCopy.assign(devmode, devmode + DevmodeTotal(devmode));
  HSURF patterns[18] = {};
  dc->pdev_ = enablePdev(dmCopy.empty() ? nullptr : dmCopy.data(), nullptr, 18, patterns, sizeof dc->caps_,
                         reinterpret_cast<ULONG*>(&dc->caps_), sizeof dc->devInfo_, &dc->devInfo_, dc->hdev_,
                         dc->printerName_.data(), dc->printer_);
  if (!dc->pdev_) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  completePdev(dc->pdev_, dc->hdev_);
  dc->surface_ = enableSurface(dc->pdev_);
  if (!dc->surface_) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return dc;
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

PFN PrinterDevice::Entry(ULONG index) const {
  for (const DRVFN& e : entries_)
    if (e.iFunc == index) return e.pfn;
  return nullptr;
}

}  // namespace tova::gdi
