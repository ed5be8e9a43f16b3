// DrvStretchBltROP of the user-mode driver: the stretch that GDI hands over with a brush and a
// four-byte raster operation.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "bitblt.h"
#include "docflow/session.h"
#include "drawing/drawing.h"

namespace tova::driver {

namespace {

// The ROP4 values that use no source; 0xAAAA (destination unchanged) is among them.
constexpr ROP4 kSourceless[] = {0x0000, 0x0505, 0x0A0A, 0x0F0F, 0x5050, 0x5555, 0x5A5A, 0x5F5F,
                                0xA0A0, 0xA5A5, 0xAAAA, 0xAFAF, 0xF0F0, 0xF5F5, 0xFAFA, 0xFFFF};

bool SameSize(const RECTL& d, const RECTL& s) {
  return std::int64_t(d.right) - d.left == std::int64_t(s.right) - s.left &&
         std::int64_t(d.bottom) - d.top == std::int64_t(s.bottom) - s.top;
}

}  // namespace

BOOL DrvStretchBltROP(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                      POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode,
                      BRUSHOBJ* brush, ROP4 rop4) {
  DEVDATA* pdev = dst ? reinterpret_cast<DEVDATA*>(dst->dhpdev) : nullptr;
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pdev->flags & DF_WRITE_FAILED) return FALSE;
  rop4 &= 0xFFFF;
  if (rop4 == 0xAAAA) return TRUE;
  // Source-less: the destination filled with the brush, through the clip, as a transfer does.
  if (std::find(std::begin(kSourceless), std::end(kSourceless), rop4) != std::end(kSourceless))
    return DrvBitBlt(dst, nullptr, nullptr, clip, nullptr, dstRect, nullptr, nullptr, brush, nullptr, rop4);
  if (!src || !dstRect || !srcRect) return FALSE;
  if (!pdev->page || !pdev->session || pdev->outOfMemory) return FALSE;
  // A mask: the engine's stretch with the caller's mode.
  if ((rop4 >> 8) != (rop4 & 0xFF))
    return EngStretchBlt(dst, src, mask, clip, xlate, ca, halftoneOrigin, dstRect, srcRect, maskPoint, mode);
  BltInk ink{brush, WORD(rpl::kBlackBrush), BYTE(rop4)};
  if (brush) {
    const WORD uid = SelectBrush(pdev, brush);
    ink.uid = uid == kBrushNotRealized ? WORD(rpl::kBlackBrush) : uid;
  }
  if (IsBitBltGuts(src, xlate) && SameSize(*dstRect, *srcRect) && srcRect->right > srcRect->left &&
      srcRect->bottom > srcRect->top) {
    POINTL s{srcRect->left, srcRect->top};
    return BitBltGutsSurf(pdev, src, clip, xlate, dstRect, &s, ink, true);
  }
  if (pdev->halftone) return HalftoneBlt(pdev, src, clip, xlate, dstRect, srcRect, ink);
  POINTL zero{0, 0};
  return EngStretchBlt(dst, src, mask, clip, xlate, ca, halftoneOrigin ? halftoneOrigin : &zero, dstRect, srcRect,
                       maskPoint, HALFTONE);
}

}  // namespace tova::driver
