// Bit-block transfers and halftoning: the three transfer entries GDI calls, 1-bit black-and-white
// sources cut per band into inline bitmaps or bitmap resources (rotated for landscape pages), and
// the driver's own halftoning of every other source (scaling, grey levels with brightness and
// contrast, ordered dither screens).
#pragma once

#include <cstddef>
#include <vector>

#include "drawing/drawing.h"

namespace tova::driver {

// The brush and raster operation of a transfer. A flush of the resource store drops downloaded
// brushes: the brush object (when there is one) is selected again after it.
struct BltInk {
  BRUSHOBJ* brush = nullptr;
  WORD uid = WORD(rpl::kBlackBrush);
  BYTE rop = 0xCC;
};

// A 1-bit image in device orientation: `rows` rows of `stride` bytes, most significant bit leftmost,
// 1 black; pixel 0 of a row is bit `skip` (0 to 7) of its first byte.
struct MonoRows {
  const BYTE* bits = nullptr;
  std::size_t stride = 0;
  int skip = 0;
  int width = 0;
  int rows = 0;
};

// Largest rows written inline (the row buffer of the inline path).
inline constexpr std::size_t kScanBufBytes = 2048;

// Writes the image with its top-left pixel at device (column, row), cut per band: inline when
// `inlineRows` (and the rows fit the row buffer), else one bitmap resource per band part (split
// further when a part exceeds one frame). Rows outside the bands are left out. FALSE when a list or
// resource could not be made; what went to earlier bands stays.
BOOL WriteMonoRows(DEVDATA* pdev, const MonoRows& img, LONG column, LONG row, BltInk ink, bool inlineRows);
// A single row drawn as a pixel column: bit `skip` of `bits` at (column, bottom), the next bits
// upward, one BitmapV per band from the bottom band up.
BOOL newBitmapV(DEVDATA* pdev, const BYTE* bits, int skip, int count, LONG column, LONG bottom, BltInk ink);

// A 1-bit source whose translation has exactly the two entries black (0) and white (0xFFFFFF).
bool IsBitBltGuts(const SURFOBJ* src, const XLATEOBJ* xlate);
BOOL BitBltGutsSurf(DEVDATA* pdev, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL* dst,
                    const POINTL* srcPoint, BltInk ink, bool pageFlag);
BOOL BitBltGutsOut(DEVDATA* pdev, SURFOBJ* src, XLATEOBJ* xlate, const RECTL* dst, const POINTL* srcPoint, BltInk ink,
                   bool pageFlag);

// A glyph image for the text output (1 bit, 1 black, `height` rows of `stride` bytes) drawn at
// device coordinates: not inverted, cut to the page or rotated.
BOOL BitBltGuts(DEVDATA* pdev, LONG width, LONG height, LONG stride, const BYTE* bits, CLIPOBJ* clip, const RECTL* dst,
                const POINTL* srcPoint, WORD brush, BYTE rop);

// ---- Halftoning ------------------------------------------------------------------------------------

// a x b / c rounded half away from zero; 32767 with the product's sign for c = 0 or a quotient
// beyond 16 bits.
int Scale3(int a, int b, int c);
// The contrast table over 256 grey levels for a contrast (0 to 100, 50 neutral) and brightness factor.
void InitContrast(BYTE table[256], int contrast, int brightnessFactor);
// The dither matrix of the device: the dither block (16 x 16 at 600 dpi, 8 x 8 times 4 at 300 dpi)
// when it holds the whole matrix, else the built-in one. `size` receives 16 or 8; `scaled` the
// thresholds as used, each 1 to 255 (so that black prints solid and white prints nothing).
const BYTE* DitherMatrix(const DEVDATA* pdev, int* size, std::vector<int>* scaled);
// The built-in matrices (row after row).
extern const BYTE gCoarse_300_8x8_1[64];
extern const BYTE gCoarse_600_16x16_1[256];

BOOL HalftoneBlt(DEVDATA* pdev, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL* dst, const RECTL* srcRect,
                 BltInk ink);
BOOL HalftoneBltOut(DEVDATA* pdev, SURFOBJ* src, XLATEOBJ* xlate, const RECTL* dst, const RECTL* srcRect,
                    const RECTL* clip, BltInk ink, int mode, bool pageFlag);

// ---- Entries -----------------------------------------------------------------------------------------

BOOL DrvBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
               POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush, POINTL* brushOrigin, ROP4 rop4);
BOOL DrvCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint);
BOOL DrvStretchBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                   POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode);
// The user-mode driver's stretch with a four-byte raster operation (stretch_rop.cpp): source-less operations fill the
// destination with the brush, a 1-bit source that needs no stretching goes through the bit-block path, other sources
// through the driver's halftoning or the engine's stretch.
BOOL DrvStretchBltROP(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                      POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG mode,
                      BRUSHOBJ* brush, ROP4 rop4);

}  // namespace tova::driver
