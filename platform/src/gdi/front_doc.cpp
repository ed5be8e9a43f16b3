// GDI front: documents and pages on a printer device context, and device-mode resets.
#include "gdi/front_p.h"
#include "win/gdi_front.h"
#include "win/gdi_objects.h"
#include "win/spooler_job.h"

namespace tova::gdi {

namespace {

using PFN_DrvStartDoc = BOOL (*)(SURFOBJ*, LPWSTR, DWORD);
using PFN_DrvStartPage = BOOL (*)(SURFOBJ*);
using PFN_DrvSendPage = BOOL (*)(SURFOBJ*);
using PFN_DrvEndDoc = BOOL (*)(SURFOBJ*, FLONG);
using PFN_DrvEscape = ULONG (*)(SURFOBJ*, ULONG, ULONG, PVOID, ULONG, PVOID);
using PFN_DrvResetPDEV = BOOL (*)(DHPDEV, DHPDEV);

// Passed to DrvEndDoc by FinishDoc; a normal end passes 0 instead.
constexpr FLONG kEndDocAbort = 1;  // ED_ABORTDOC

}  // namespace

// Gives the surface argument for the driver calls in this class. dhpdev is written anew on every
// call, so once ResetDevice has swapped pdev_ the driver sees the new device. Null when the
// surface cannot be locked.
SURFOBJ* PrinterDevice::DeviceSurface() const {
  SURFOBJ* so = EngLockSurface(surface_);
  // The engine's surface object names the device it belongs to.
  if (so) so->dhpdev = pdev_;
  return so;
}

// Opens the spooler job first, because the driver is handed its id, and the driver's document
// second. A nonzero jobId_ means a document is open: a second start is refused, and pages and
// FinishDoc require it.
DWORD PrinterDevice::StartDoc(std::u16string_view documentName) {
  if (jobId_) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  auto startDoc = reinterpret_cast<PFN_DrvStartDoc>(Entry(INDEX_DrvStartDoc));
  if (!startDoc) return Fail(ERROR_PROC_NOT_FOUND, DWORD(0));
  std::u16string name(documentName);
  DOC_INFO_1W info{name.data(), nullptr, nullptr};
  // Without a printer (a driver opened alone) the document is job 1.
  DWORD job = printer_ ? StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&info)) : 1;
  if (!job) return 0;
  if (!startDoc(DeviceSurface(), name.data(), job)) {
    // Read before the spooler calls below, which may overwrite the last error.
    DWORD error = GetLastError();
    if (printer_) {
      AbortPrinter(printer_);
      EndDocPrinter(printer_);
    }
    return Fail(error ? error : ERROR_GEN_FAILURE, DWORD(0));
  }
  jobId_ = job;
  return job;
}

BOOL PrinterDevice::StartPage() {
  auto startPage = reinterpret_cast<PFN_DrvStartPage>(Entry(INDEX_DrvStartPage));
  if (!jobId_ || !startPage) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The spooler's page opens before the driver's, and EndPage closes the two in the opposite
  // order.
  if (printer_ && !StartPagePrinter(printer_)) return FALSE;
  return startPage(DeviceSurface());
}

BOOL PrinterDevice::EndPage() {
  auto sendPage = reinterpret_cast<PFN_DrvSendPage>(Entry(INDEX_DrvSendPage));
  if (!jobId_ || !sendPage) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The result is held back so that the spooler's page is closed even when the driver fails.
  BOOL ok = sendPage(DeviceSurface());
  if (printer_) EndPagePrinter(printer_);
  return ok;
}

BOOL PrinterDevice::EndDoc() { return FinishDoc(false); }

BOOL PrinterDevice::AbortDoc() { return FinishDoc(true); }

// Ends the document for EndDoc and AbortDoc. jobId_ is cleared whatever the driver answers, so a
// failed end does not block the next StartDoc.
BOOL PrinterDevice::FinishDoc(bool abort) {
  auto endDoc = reinterpret_cast<PFN_DrvEndDoc>(Entry(INDEX_DrvEndDoc));
  if (!jobId_ || !endDoc) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  BOOL ok = endDoc(DeviceSurface(), abort ? kEndDocAbort : 0);
  if (printer_) {
    if (abort) AbortPrinter(printer_);
    EndDocPrinter(printer_);
  }
  jobId_ = 0;
  return ok;
}

ULONG PrinterDevice::Escape(ULONG escape, ULONG inBytes, const void* in, ULONG outBytes, void* out) {
  auto escapeEntry = reinterpret_cast<PFN_DrvEscape>(Entry(INDEX_DrvEscape));
  if (!escapeEntry) return 0;
  return escapeEntry(DeviceSurface(), escape, inBytes, const_cast<void*>(in), outBytes, out);
}

// Builds the new device beside the old one and swaps only after DrvResetPDEV accepts. Until then
// each failure leaves pdev_, surface_, caps_ and devInfo_ as they were.
BOOL PrinterDevice::ResetDevice(const BYTE* devmode, std::size_t devmodeBytes) {
  if (!DevmodeFits(devmode, devmodeBytes)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto completePdev = reinterpret_cast<PFN_DrvCompletePDEV>(Entry(INDEX_DrvCompletePDEV));
  auto resetPdev = reinterpret_cast<PFN_DrvResetPDEV>(Entry(INDEX_DrvResetPDEV));
  auto enableSurface = reinterpret_cast<PFN_DrvEnableSurface>(Entry(INDEX_DrvEnableSurface));
  auto disableSurface = reinterpret_cast<PFN_DrvDisableSurface>(Entry(INDEX_DrvDisableSurface));
  auto disablePdev = reinterpret_cast<PFN_DrvDisablePDEV>(Entry(INDEX_DrvDisablePDEV));
  auto startDoc = reinterpret_cast<PFN_DrvStartDoc>(Entry(INDEX_DrvStartDoc));
  if (!Entry(INDEX_DrvEnablePDEV) || !completePdev || !resetPdev || !enableSurface || !disablePdev)
    return Fail(ERROR_PROC_NOT_FOUND, FALSE);
  GDIINFO caps{};
  DEVINFO info{};
  // Filled into locals, so the members go on describing the old device until the swap.
  DHPDEV fresh = EnablePdev(devmode, caps, info);
  if (!fresh) return FALSE;
  completePdev(fresh, hdev_);
  // DrvResetPDEV lets the driver carry state from the old device to the new, so both must exist
  // here. On refusal just the new one is torn down.
  if (!resetPdev(pdev_, fresh)) {
    disablePdev(fresh);
    return FALSE;
  }
  // The old device goes; the new one gets its surface and, inside a document, the document again.
  if (surface_ && disableSurface) disableSurface(pdev_);
  disablePdev(pdev_);
  pdev_ = fresh;
  caps_ = caps;
  devInfo_ = info;
  surface_ = enableSurface(pdev_);
  if (!surface_) return Fail(ERROR_GEN_FAILURE, FALSE);
  BindDrawingEntries();
  // The driver hears of the document again under the same job id; the spooler's job was never
  // closed, so it is not started a second time.
  if (jobId_ && startDoc) {
    std::u16string name;
    return startDoc(DeviceSurface(), name.data(), jobId_);
  }
  return TRUE;
}

}  // namespace tova::gdi
