// The entry table handed to the engine. Every entry runs through the export guard: no exception
// crosses it.
#include <type_traits>

#include "bitmaps/bitblt.h"
#include "device/variant.h"
#include "docflow/docflow.h"
#include "drawing/drawing.h"
#include "drawing/paths.h"
#include "driver_entry.h"
#include "text/textout.h"
#include "user_entries.h"
#include "win/export.h"

namespace tova::driver {

namespace {

template <class F>
PFN Entry(F f) {
  return reinterpret_cast<PFN>(f);
}

// The entry F behind the guard: an exception becomes the error it stands for and the entry's
// failure value (FALSE, null or 0).
template <auto F>
struct Guard;
template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
  static R Call(A... a) noexcept {
    if constexpr (std::is_void_v<R>)
      tova::GuardedVoid([&] { F(a...); });
    else
      return tova::Guarded(R{}, [&] { return F(a...); });
  }
};
template <auto F>
PFN GuardedEntry() {
  return Entry(&Guard<F>::Call);
}

// The last entry: the user-mode driver's stretch with a four-byte raster operation, or the NT 4.0
// driver's font destruction.
template <bool UserMode>
DRVFN LastEntry() {
  if constexpr (UserMode)
    return {INDEX_DrvStretchBltROP, GuardedEntry<DrvStretchBltROP>()};
  else
    return {INDEX_DrvDestroyFont, GuardedEntry<DrvDestroyFont>()};
}

}  // namespace

const DRVFN gadrvfn[kEntryCount] = {
    {INDEX_DrvEnablePDEV, GuardedEntry<DrvEnablePDEV>()},
    {INDEX_DrvResetPDEV, GuardedEntry<DrvResetPDEV>()},
    {INDEX_DrvCompletePDEV, GuardedEntry<DrvCompletePDEV>()},
    {INDEX_DrvDisablePDEV, GuardedEntry<DrvDisablePDEV>()},
    {INDEX_DrvEnableSurface, GuardedEntry<DrvEnableSurface>()},
    {INDEX_DrvDisableSurface, GuardedEntry<DrvDisableSurface>()},
    {INDEX_DrvBitBlt, GuardedEntry<DrvBitBlt>()},
    {INDEX_DrvStretchBlt, GuardedEntry<DrvStretchBlt>()},
    {INDEX_DrvCopyBits, GuardedEntry<DrvCopyBits>()},
    {INDEX_DrvTextOut, GuardedEntry<DrvTextOut>()},
    {INDEX_DrvSendPage, GuardedEntry<DrvSendPage>()},
    {INDEX_DrvStrokePath, GuardedEntry<DrvStrokePath>()},
    {INDEX_DrvFillPath, GuardedEntry<DrvFillPath>()},
    {INDEX_DrvStrokeAndFillPath, GuardedEntry<DrvStrokeAndFillPath>()},
    {INDEX_DrvPaint, GuardedEntry<DrvPaint>()},
    {INDEX_DrvRealizeBrush, GuardedEntry<DrvRealizeBrush>()},
    {INDEX_DrvStartPage, GuardedEntry<DrvStartPage>()},
    {INDEX_DrvStartDoc, GuardedEntry<DrvStartDoc>()},
    {INDEX_DrvEscape, GuardedEntry<DrvEscape>()},
    {INDEX_DrvEndDoc, GuardedEntry<DrvEndDoc>()},
    {INDEX_DrvGetGlyphMode, GuardedEntry<DrvGetGlyphMode>()},
    LastEntry<kUserModeDriver>(),
};

}  // namespace tova::driver
