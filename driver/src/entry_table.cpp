// The entry table handed to the engine. The drawing entries still to come check the device block
// and refuse the call.
#include "docflow.h"
#include "driver_entry.h"

namespace tova::driver {

namespace {

// Pairs each engine index with the function that serves it. Device, page and document calls go
// straight to their own functions, while drawing calls go to stubs that draw nothing. Those stubs
// share one refusal, which reaches the device block through the surface and reports failure by
// error code.
template <class F>
PFN Entry(F f) {
  // The cast drops the signature, so the compiler can't catch a function listed under the wrong
  // index.
  return reinterpret_cast<PFN>(f);
}

// Every pending entry receives a surface or a device block first; both lead to the device block.
DEVDATA* DeviceOfSurface(SURFOBJ* so) { return so ? reinterpret_cast<DEVDATA*>(so->dhpdev) : nullptr; }

BOOL RefuseSurfaceCall(SURFOBJ* so) {
  // The error code separates the cases: a block that fails validation is a bad parameter, a valid
  // one an unsupported call.
  if (!bValidatePDEV(DeviceOfSurface(so))) EngSetLastError(ERROR_INVALID_PARAMETER);
  else EngSetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL PendingBitBlt(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingStretchBlt(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingCopyBits(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingTextOut(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingStrokePath(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingFillPath(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingStrokeAndFillPath(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
BOOL PendingPaint(SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
// Here the surface is the second argument, so the first is skipped to reach it.
BOOL PendingRealizeBrush(void*, SURFOBJ* so, ...) { return RefuseSurfaceCall(so); }
// 0 is FO_HGLYPHS.
ULONG PendingGetGlyphMode(DHPDEV, void*) { return 0; }
void PendingDestroyFont(void*) {}

}  // namespace

// Missing rows would compile as zeroed entries with a null function, so kEntryCount and the rows
// must change together.
const DRVFN gadrvfn[kEntryCount] = {
    {INDEX_DrvEnablePDEV, Entry(DrvEnablePDEV)},
    {INDEX_DrvResetPDEV, Entry(DrvResetPDEV)},
    {INDEX_DrvCompletePDEV, Entry(DrvCompletePDEV)},
    {INDEX_DrvDisablePDEV, Entry(DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, Entry(DrvEnableSurface)},
    {INDEX_DrvDisableSurface, Entry(DrvDisableSurface)},
    {INDEX_DrvBitBlt, Entry(PendingBitBlt)},
    {INDEX_DrvStretchBlt, Entry(PendingStretchBlt)},
    {INDEX_DrvCopyBits, Entry(PendingCopyBits)},
    {INDEX_DrvTextOut, Entry(PendingTextOut)},
    {INDEX_DrvSendPage, Entry(DrvSendPage)},
    {INDEX_DrvStrokePath, Entry(PendingStrokePath)},
    {INDEX_DrvFillPath, Entry(PendingFillPath)},
    {INDEX_DrvStrokeAndFillPath, Entry(PendingStrokeAndFillPath)},
    {INDEX_DrvPaint, Entry(PendingPaint)},
    {INDEX_DrvRealizeBrush, Entry(PendingRealizeBrush)},
    {INDEX_DrvStartPage, Entry(DrvStartPage)},
    {INDEX_DrvStartDoc, Entry(DrvStartDoc)},
    {INDEX_DrvEscape, Entry(DrvEscape)},
    {INDEX_DrvEndDoc, Entry(DrvEndDoc)},
    {INDEX_DrvGetGlyphMode, Entry(PendingGetGlyphMode)},
    {INDEX_DrvDestroyFont, Entry(PendingDestroyFont)},
};

}  // namespace tova::driver
