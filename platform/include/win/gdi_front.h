// The GDI front: what an application's printer device context does to a graphics driver. It finds
// the printer's driver through the spooler, loads it by name, enables it and its device, and later
// passes document calls (and later drawing calls) on, the way GDI calls a printer driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/winddi.h"

struct HDC__;
using HDC = HDC__*;

namespace tova::gdi {

using PFN_DrvEnableDriver = BOOL (*)(ULONG, ULONG, DRVENABLEDATA*);

// Lets go of the drivers that devices keep loaded between them, so that the next device loads its
// driver afresh (a driver no device uses is unloaded now).
void ReleaseKeptDrivers();

class PrinterDevice {
 public:
  // Opens the printer, loads its graphics driver and enables a device for `devmode` (null = the
  // driver's defaults; otherwise a device mode of dmSize + dmDriverExtra bytes, which must not exceed
  // `devmodeBytes`, and whose dmSize covers at least the 72-byte header that holds the two sizes:
  // a shorter one is refused with ERROR_INVALID_PARAMETER). Null with the error in GetLastError when
  // any step fails. The driver stays loaded after the device goes (see ReleaseKeptDrivers) while its
  // file stays the same and the machine root does not change.
  static std::unique_ptr<PrinterDevice> Open(std::u16string_view printerName, const BYTE* devmode,
                                             std::size_t devmodeBytes);
  // A device of a driver given by its DrvEnableDriver, without a printer or spooler job (documents
  // and pages go to the driver alone): for tests that draw through a driver of their own.
  static std::unique_ptr<PrinterDevice> OpenDriver(PFN_DrvEnableDriver enableDriver, const BYTE* devmode,
                                                   std::size_t devmodeBytes);
  ~PrinterDevice();
  PrinterDevice(const PrinterDevice&) = delete;
  PrinterDevice& operator=(const PrinterDevice&) = delete;

  const GDIINFO& Caps() const { return caps_; }
  const DEVINFO& Info() const { return devInfo_; }
  DHPDEV Pdev() const { return pdev_; }
  HSURF Surface() const { return surface_; }
  HANDLE Printer() const { return printer_; }
  HDEV Hdev() const { return hdev_; }
  // The driver routine at a function index, null when the driver has none.
  PFN Entry(ULONG index) const;

  // Documents, as GDI runs them on a printer device context: the spooler job first
  // (StartDocPrinterW), then the driver's document entry with the device surface; pages with
  // StartPagePrinter/DrvStartPage and DrvSendPage/EndPagePrinter; the end with DrvEndDoc and
  // EndDocPrinter (AbortDoc: DrvEndDoc with ED_ABORTDOC and AbortPrinter). StartDoc returns the job
  // id, 0 with the error when the job or the driver refused (the job is then aborted).
  DWORD StartDoc(std::u16string_view documentName);
  BOOL StartPage();
  BOOL EndPage();
  BOOL EndDoc();
  BOOL AbortDoc();
  DWORD JobId() const { return jobId_; }
  ULONG Escape(ULONG escape, ULONG inBytes, const void* in, ULONG outBytes, void* out);
  // A device-mode change (ResetDC): a new device enabled for `devmode`, DrvResetPDEV from the old to
  // the new, the old one disabled, the new one's surface enabled and, inside a document, its
  // DrvStartDoc called. FALSE when the driver refused (the old device then stays).
  BOOL ResetDevice(const BYTE* devmode, std::size_t devmodeBytes);
  // The device surface as the driver's entries receive it.
  SURFOBJ* DeviceSurface() const;

 private:
  BOOL FinishDoc(bool abort);
  bool Enable(PFN_DrvEnableDriver enableDriver, const DeviceInfo& files, const BYTE* devmode);
  // Tells the engine device the driver's drawing entries (for the engine's fallbacks).
  void BindDrawingEntries();
  // Whether `devmode` (null: none) holds its header and lies with its dmSize + dmDriverExtra bytes
  // within `devmodeBytes`.
  static bool DevmodeFits(const BYTE* devmode, std::size_t devmodeBytes);
  // The driver's DrvEnablePDEV (present) for a copy of `devmode` (null: the driver's defaults).
  DHPDEV EnablePdev(const BYTE* devmode, GDIINFO& caps, DEVINFO& info);

  PrinterDevice() = default;
  HANDLE printer_ = nullptr;
  void* module_ = nullptr;
  ULONG engineVersion_ = DDI_DRIVER_VERSION_NT4;  // offered to the driver's DrvEnableDriver
  HDEV hdev_ = nullptr;
  DHPDEV pdev_ = nullptr;
  HSURF surface_ = nullptr;
  std::vector<DRVFN> entries_;
  GDIINFO caps_{};
  DEVINFO devInfo_{};
  std::u16string printerName_;
  DWORD jobId_ = 0;
};

// A device context (win/wingdi.h) over a device opened here, e.g. with OpenDriver; null with the
// error when the handle table is full.
HDC CreateDCOverDevice(std::unique_ptr<PrinterDevice> device);
// A device context over a 1-bit engine bitmap (rows top to bottom, bit 1 black, most significant
// bit leftmost) that the engine draws itself, with the style step of `dpi`: a reference for what a
// printer device context draws. Solid colours are black below half brightness; hatch and pattern
// brushes are drawn from their 8 x 8 patterns the same way.
HDC CreateBitmapDC(LONG width, LONG height, ULONG dpi);
// Its bitmap; null for any other handle.
const SURFOBJ* BitmapOfDC(HDC dc);
// The device under a printer device context; null for a handle that is no printer device context.
PrinterDevice* DeviceOfDC(HDC dc);

}  // namespace tova::gdi
