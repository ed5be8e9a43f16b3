// Driver enable: the entry table, the life of the device block, surfaces.
#include <cstring>

#include "device/enable_p.h"
#include "device/variant.h"
#include "docflow/docflow.h"
#include "docflow/page_output.h"
#include "docflow/spool.h"
#include "driver_entry.h"
#include "tova/bytes.h"
#include "win/export.h"

namespace tova::driver {

// A null pointer fails before either mark is read. The marks must both match, so a block whose
// signature DrvDisablePDEV has zeroed no longer passes.
bool bValidatePDEV(const DEVDATA* pdev) {
  return pdev && pdev->signature == kSignatureTOVD && pdev->endSignature == kSignatureTOVD;
}

namespace {

// The handle given to the engine is the block's own address, so this is a bare cast; the entries
// below run bValidatePDEV on the result before using it.
DEVDATA* AsDevData(DHPDEV dhpdev) { return reinterpret_cast<DEVDATA*>(dhpdev); }

// Releases everything the device block holds, then the block itself with its heap.
void FreeDevice(DeviceHeap* heap, DEVDATA* pdev, HANDLE module) {
  // The palette and surface handles are read out of the block, so both must go before HEAPDESTROY
  // takes that memory away.
  if (pdev && pdev->palette) EngDeletePalette(pdev->palette);
  if (pdev && pdev->surface) EngDeleteSurface(pdev->surface);
  if (module) EngFreeModule(module);
  HEAPDESTROY(heap);  // the device block, document name, halftone blocks and resolution cursor live here
}

}  // namespace

std::size_t DevmodeLength(const void* devmode) {
  if (!devmode) return 0;
  const auto* dm = static_cast<const BYTE*>(devmode);
  const std::size_t size = tova::LoadLe16(dm + offsetof(PublicDevmode, dmSize));
  // A dmSize of 71 gives 0; a dmSize of 220 with 1000 driver bytes gives 1220. Two 16-bit values
  // cannot overflow the sum.
  if (size < kDevmodeHeaderBytes) return 0;
  return size + tova::LoadLe16(dm + offsetof(PublicDevmode, dmDriverExtra));
}

DHPDEV DrvEnablePDEV(void* devmode, LPWSTR logicalAddress, ULONG patternCount, HSURF* patterns, ULONG capsBytes,
                     ULONG* caps, ULONG devInfoBytes, DEVINFO* devInfo, HDEV hdev, LPWSTR deviceName, HANDLE printer) {
  (void)logicalAddress;
  // The engine hands over dmSize + dmDriverExtra bytes, at least the header that holds those sizes.
  // A device mode whose public part is shorter than that header is refused before anything more of
  // it is read.
  const std::size_t devmodeLength = DevmodeLength(devmode);
  // A null device mode also has length 0 but goes on to the fill; only one that is present and too
  // short stops here.
  if (devmode && devmodeLength == 0) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DeviceHeap* heap = HEAPCREATE();
  if (!heap) return nullptr;
  // The block is allocated from the heap it owns, so destroying that heap is also what frees the
  // block.
  auto* pdev = static_cast<DEVDATA*>(HEAPALLOC(heap, sizeof(DEVDATA)));
  if (!pdev) {
    HEAPDESTROY(heap);
    return nullptr;
  }
  pdev->heap = heap;
  pdev->printer = printer;
  pdev->driverModule = EngLoadModule(EngGetDriverName(hdev));
  if (!pdev->driverModule) {
    // No module was loaded, so null is passed and the unload is skipped.
    FreeDevice(heap, pdev, nullptr);
    return nullptr;
  }
  InitWritebuf(pdev);
  pdev->output = &ChoosePageOutput();
  pdev->gdiDevice = hdev;
  // Every failure of the fill, a lack of memory included, frees the whole device and gives null.
  const bool filled = tova::Guarded(false, [&] {
    // The three steps share the block and run in this order; only the first and last can refuse by
    // their result, and a refusal by the first skips the other two.
    if (!FillWpsDevData(pdev, static_cast<const BYTE*>(devmode), devmodeLength, deviceName)) return false;
    FillWpsDevCaps(pdev, reinterpret_cast<GDIINFO*>(caps), capsBytes);
    return FillWpsDevInfo(pdev, devInfo, devInfoBytes);
  });
  if (!filled) {
    FreeDevice(heap, pdev, pdev->driverModule);
    return nullptr;
  }
  // No standard patterns are offered.
  if (patterns) std::memset(patterns, 0, sizeof(HSURF) * patternCount);
  return reinterpret_cast<DHPDEV>(pdev);
}

void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev) {
  DEVDATA* pdev = AsDevData(dhpdev);
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  // DrvEnableSurface associates the surface with this handle, so it replaces the one stored by
  // DrvEnablePDEV.
  pdev->gdiDevice = hdev;
}

HSURF DrvEnableSurface(DHPDEV dhpdev) {
  DEVDATA* pdev = AsDevData(dhpdev);
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SIZEL size{pdev->documentRow.printableWidth, pdev->documentRow.printableLength};
  HSURF surface = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(pdev), size, BMF_1BPP);
  if (!surface) return nullptr;
  constexpr FLONG kNt4Hooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_TEXTOUT | HOOK_PAINT | HOOK_STROKEPATH |
                              HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_COPYBITS;
  // Pins the combined hook bits, since GDI calls the driver only for the operations hooked here
  // and draws the others itself.
  static_assert(kNt4Hooks == 0x4FB);
  constexpr FLONG kHooks = kUserModeDriver ? kNt4Hooks | HOOK_STRETCHBLTROP : kNt4Hooks;
  // The surface is stored in the block only after this succeeds, so a failed one is deleted here
  // and FreeDevice never sees it.
  if (!EngAssociateSurface(surface, pdev->gdiDevice, kHooks)) {
    EngDeleteSurface(surface);
    return nullptr;
  }
  pdev->surface = surface;
  return surface;
}

void DrvDisableSurface(DHPDEV dhpdev) {
  DEVDATA* pdev = AsDevData(dhpdev);
  if (!bValidatePDEV(pdev)) return;
  if (pdev->surface) {
    EngDeleteSurface(pdev->surface);
    // Cleared so that FreeDevice does not delete the same surface again.
    pdev->surface = nullptr;
  }
}

BOOL DrvResetPDEV(DHPDEV oldPdev, DHPDEV newPdev) {
  DEVDATA* from = AsDevData(oldPdev);
  DEVDATA* to = AsDevData(newPdev);
  if (!bValidatePDEV(from) || !bValidatePDEV(to)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BOOL result = TRUE;
  // The partial sheet is finished while the old block still has its session. A failure is kept for
  // the return value but does not stop the hand-over.
  if (from->page && from->nupCode != 0) result = FinishPartialSheetForReset(from);
  if (from->flags & DF_DOC_OPEN) {
    to->pageNumber = from->pageNumber;
    to->overheadFactor = from->overheadFactor;
    // The open-document bit is carried over because the begin-job test below looks at the new
    // block's flags.
    to->flags |= DF_RESET_TOOK_DOC | (from->flags & DF_DOC_OPEN);
    MoveSessionForReset(from, to);
  }
  if (from->copies != to->copies) {
    // With this bit set the old count wins: going from 3 copies to 1 puts 3 back.
    if (from->appFlags1 & 0x10000000) to->copies = from->copies;
    UpdateSessionCopiesForReset(to);
  }
  // Compared again because the count may just have been restored; if so, a difference in collation
  // can still call for a new job start.
  if (from->copies != to->copies || from->collate != to->collate) {
    if (to->flags & DF_DOC_OPEN) WriteBeginJobForReset(to);
  }
  FlushWriteBufferForReset(from);
  return result;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  DEVDATA* pdev = AsDevData(dhpdev);
  if (!bValidatePDEV(pdev)) return;
  ReleaseDocumentObjects(pdev);
  OutputOf(pdev).DropDocument(pdev);  // a document never ended
  HANDLE module = pdev->driverModule;
  DeviceHeap* heap = pdev->heap;
  // From here on the handle fails validation, even while FreeDevice is still releasing what the
  // block holds.
  pdev->signature = 0;
  FreeDevice(heap, pdev, module);
}

BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data) {
  // The size is checked before any field is written, so a structure too small for the three fields
  // is left untouched.
  if (engineVersion < DDI_DRIVER_VERSION_NT4 || size < sizeof(DRVENABLEDATA) || !data) {
    EngSetLastError(ERROR_BAD_DRIVER_LEVEL);
    return FALSE;
  }
  data->iDriverVersion = DDI_DRIVER_VERSION_NT4;
  data->c = kEntryCount;
  data->pdrvfn = const_cast<DRVFN*>(gadrvfn);
  return CreateHalftoneFileLock() ? TRUE : FALSE;
}

}  // namespace tova::driver
