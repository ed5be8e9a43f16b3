// Bit-block transfers between surfaces as a graphics driver receives them and the engine's own
// transfers a driver hands a call back to: colour adjustment, stretching modes, the driver's
// transfer entries and the engine's fallbacks (EngBitBlt, EngCopyBits, EngStretchBlt,
// EngEraseSurface). Included by win/winddi.h.
#pragma once

#include "win/ddi_draw.h"

// The colour adjustment a halftoning stretch uses (values as the device mode keeps them).
struct COLORADJUSTMENT {
  WORD caSize;
  WORD caFlags;
  WORD caIlluminantIndex;
  WORD caRedGamma;
  WORD caGreenGamma;
  WORD caBlueGamma;
  WORD caReferenceBlack;
  WORD caReferenceWhite;
  SHORT caContrast;  // -100 to 100
  SHORT caBrightness;
  SHORT caColorfulness;
  SHORT caRedGreenTint;
};

// Stretching modes.
inline constexpr ULONG BLACKONWHITE = 1;
inline constexpr ULONG WHITEONBLACK = 2;
inline constexpr ULONG COLORONCOLOR = 3;
inline constexpr ULONG HALFTONE = 4;

// The driver's transfer entries, as the engine calls them through the entry table.
using PFN_DrvBitBlt = BOOL (*)(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                               RECTL* dstRect, POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush,
                               POINTL* brushOrigin, ROP4 rop4);
using PFN_DrvCopyBits = BOOL (*)(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
                                 POINTL* srcPoint);
using PFN_DrvStretchBlt = BOOL (*)(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                                   COLORADJUSTMENT* ca, POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect,
                                   POINTL* maskPoint, ULONG mode);

// The engine's transfers. On an engine bitmap the engine draws the call itself; on a device surface
// it turns the source into a 1-bit black-and-white bitmap (halftoned in HALFTONE mode, thresholded
// otherwise) and hands it to the driver's DrvCopyBits, and a source-less raster operation to the
// driver's DrvPaint. FALSE for sizes or formats it cannot take.
BOOL EngBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
               POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush, POINTL* brushOrigin, ROP4 rop4);
BOOL EngCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint);
BOOL EngStretchBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                   POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode);
// Fills the rectangle of an engine bitmap with `color` (0xFFFFFFFF: white); TRUE on a device
// surface, which holds no bits.
BOOL EngEraseSurface(SURFOBJ* pso, RECTL* rect, ULONG color);
