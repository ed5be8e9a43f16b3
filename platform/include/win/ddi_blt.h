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
// otherwise) and hands it to the driver's DrvCopyBits. EngBitBlt breaks any raster operation other
// than a source copy down per pixel: a ROP4 whose bytes differ takes the low byte where the 1-bit
// mask has 1 and the high byte where it has 0; pattern (brush at the brush origin), source (black
// or white at half brightness) and destination combine as the ROP3 says. On a device surface the
// pixels that become black or white reach the driver's DrvCopyBits as one 1-bit image clipped to
// them and the inverted ones its DrvPaint (R2_NOT); pixels left as they are are not touched. FALSE
// for sizes or formats it cannot take (a ROP4 with differing bytes needs a mask).
BOOL EngBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
               POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush, POINTL* brushOrigin, ROP4 rop4);
BOOL EngCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint);
BOOL EngStretchBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                   POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode);
// Fills the rectangle of an engine bitmap with `color` (0xFFFFFFFF: white); TRUE on a device
// surface, which holds no bits.
BOOL EngEraseSurface(SURFOBJ* pso, RECTL* rect, ULONG color);
