// The GDI front: what an application's printer device context does to a graphics driver. It finds
// the printer's driver through the spooler, loads it by name, enables it and its device, and later
// (with the document flow) passes drawing and document calls on, the way GDI calls a printer driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/winddi.h"

namespace tova::gdi {

class PrinterDevice {
 public:
  // Opens the printer, loads its graphics driver and enables a device for `devmode` (null = the
  // driver's defaults; otherwise a device mode of dmSize + dmDriverExtra bytes, which must not exceed
  // `devmodeBytes`). Null with the error in GetLastError when any step fails.
  static std::unique_ptr<PrinterDevice> Open(std::u16string_view printerName, const BYTE* devmode, std::size_t devmodeBytes);
  ~PrinterDevice();
  PrinterDevice(const PrinterDevice&) = delete;
  PrinterDevice& operator=(const PrinterDevice&) = delete;

  const GDIINFO& Caps() const { return caps_; }
  const DEVINFO& Info() const { return devInfo_; }
  DHPDEV Pdev() const { return pdev_; }
  HSURF Surface() const { return surface_; }
  HANDLE Printer() const { return printer_; }
  // The driver routine at a function index, null when the driver has none.
  PFN Entry(ULONG index) const;

 private:
  PrinterDevice() = default;
  HANDLE printer_ = nullptr;
  void* module_ = nullptr;
  HDEV hdev_ = nullptr;
  DHPDEV pdev_ = nullptr;
  HSURF surface_ = nullptr;
  std::vector<DRVFN> entries_;
  GDIINFO caps_{};
  DEVINFO devInfo_{};
  std::u16string printerName_;
};

}  // namespace tova::gdi
