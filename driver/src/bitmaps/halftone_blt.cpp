// The driver's own halftoning: a source of any supported depth scaled to its destination, its pixels
// turned into grey levels with the document's brightness and contrast, screened with an ordered
// dither matrix into 1-bit rows and written per band (rotated for landscape pages).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "bitblt.h"
#include "docflow/session.h"
#include "docflow/sheet.h"
#include "drawing/paths.h"
#include "tova/bytes.h"

namespace tova::driver {

// Built-in 8 x 8 screen at 300 dpi, as the halftone file would give it.
constexpr BYTE gCoarse_300_8x8_1[64] = {
    228, 184, 60,  36,  8,   68,  164, 216,  //
    180, 132, 116, 88,  64,  92,  124, 172,  //
    76,  100, 148, 208, 200, 140, 108, 52,   //
    12,  44,  156, 248, 236, 192, 80,  24,   //
    4,   72,  168, 224, 232, 188, 64,  40,   //
    68,  96,  128, 176, 180, 136, 120, 88,   //
    204, 144, 112, 56,  76,  104, 152, 212,  //
    244, 196, 84,  28,  16,  48,  160, 248,  //
};

namespace {

// The 600-dpi screen: two clustered 8 x 8 cells side by side. Its first two rows are the known
// ones; rows 2 to 7 follow the 300-dpi cell (the left cell its thresholds, the right cell two
// less), and rows 8 to 15 repeat rows 0 to 7 with the two cells exchanged, so that every threshold
// appears twice and the cells alternate like a checkerboard.
struct Matrix600 {
  BYTE m[256];
  constexpr Matrix600() : m{} {
    const BYTE row0[16] = {234, 171, 51, 27, 7, 59, 147, 221, 231, 169, 49, 25, 5, 58, 145, 217};
    const BYTE row1[16] = {163, 115, 99, 71, 55, 75, 107, 155, 161, 113, 97, 70, 54, 74, 105, 153};
    for (int x = 0; x < 16; ++x) {
      m[x] = row0[x];
      m[16 + x] = row1[x];
    }
    for (int y = 2; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int t = gCoarse_300_8x8_1[y * 8 + x];
        m[y * 16 + x] = BYTE(std::clamp(t, 1, 254));
        m[y * 16 + 8 + x] = BYTE(std::clamp(t - 2, 1, 254));
      }
    for (int y = 8; y < 16; ++y)
      for (int x = 0; x < 16; ++x) m[y * 16 + x] = m[(y - 8) * 16 + ((x + 8) % 16)];
  }
};
constexpr Matrix600 kMatrix600{};

}  // namespace

const BYTE gCoarse_600_16x16_1[256] = {
#define ROW(y)                                                                                                  \
  kMatrix600.m[y * 16 + 0], kMatrix600.m[y * 16 + 1], kMatrix600.m[y * 16 + 2], kMatrix600.m[y * 16 + 3],       \
      kMatrix600.m[y * 16 + 4], kMatrix600.m[y * 16 + 5], kMatrix600.m[y * 16 + 6], kMatrix600.m[y * 16 + 7],   \
      kMatrix600.m[y * 16 + 8], kMatrix600.m[y * 16 + 9], kMatrix600.m[y * 16 + 10], kMatrix600.m[y * 16 + 11], \
      kMatrix600.m[y * 16 + 12], kMatrix600.m[y * 16 + 13], kMatrix600.m[y * 16 + 14], kMatrix600.m[y * 16 + 15]
    ROW(0), ROW(1), ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),
    ROW(8), ROW(9), ROW(10), ROW(11), ROW(12), ROW(13), ROW(14), ROW(15),
#undef ROW
};

int Scale3(int a, int b, int c) {
  const std::int64_t p = std::int64_t(a) * b;
  const int sign = p < 0 ? -1 : 1;
  if (c == 0) return 32767 * sign;
  const std::int64_t ap = p < 0 ? -p : p, ac = c < 0 ? -std::int64_t(c) : c;
  const std::int64_t q = (ap + ac / 2) / ac;
  if (q > 32767) return 32767 * sign;
  return int(q) * sign * (c < 0 ? -1 : 1);
}

void InitContrast(BYTE table[256], int contrast, int brightnessFactor) {
  if (contrast >= 100) {
    const int p = brightnessFactor > 0 ? std::min(brightnessFactor - 1, 255) : 0;
    for (int v = 0; v < 256; ++v) table[v] = BYTE(v > p || (p == 255 && v == 255) ? 255 : 0);
    return;
  }
  contrast = std::max(contrast, 0);
  const int p = std::clamp(2 * brightnessFactor - 128, 0, 255);
  const int s = Scale3(std::min(contrast, 50), 50, contrast <= 50 ? 50 : 100 - contrast);
  for (int v = 0; v < 256; ++v) {
    const int out = v > p ? p + Scale3(v - p, s, 50) : p - Scale3(p - v, s, 50);
    table[v] = BYTE(std::clamp(out, 0, 255));
  }
}

const BYTE* DitherMatrix(const DEVDATA* pdev, int* size, std::vector<int>* scaled) {
  const bool fine = pdev->resolution >= 600;
  *size = fine ? 16 : 8;
  const std::size_t need = std::size_t(*size) * std::size_t(*size);
  const BYTE* m = fine ? gCoarse_600_16x16_1 : gCoarse_300_8x8_1;
  if (pdev->ditherBlock && pdev->ditherBlockSize >= need) m = pdev->ditherBlock;
  scaled->assign(need, 0);
  // The 300-dpi dither block holds quarter thresholds.
  const int factor = (!fine && m == pdev->ditherBlock) ? 4 : 1;
  // Thresholds 1 to 255: black (0) is below every one and white (255) below none.
  for (std::size_t i = 0; i < need; ++i) (*scaled)[i] = std::clamp(int(m[i]) * factor, 1, 255);
  return m;
}

namespace {

int BitsOf(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 4;
    case BMF_8BPP: return 8;
    case BMF_16BPP: return 16;
    case BMF_24BPP: return 24;
    case BMF_32BPP: return 32;
    default: return 0;
  }
}

bool HasTable(const XLATEOBJ* x) { return x && (x->flXlate & XO_TABLE) && x->pulXlate && x->cEntries > 0; }

int Clamp255(int v) { return std::clamp(v, 0, 255); }

// Grey levels (0 black to 255 white) of a source's pixels.
class GreySource {
 public:
  GreySource(const DEVDATA* pdev, const SURFOBJ* so, const XLATEOBJ* xlate, int bits) : so_(so), bits_(bits) {
    const int bf = int(pdev->brightnessFactor);
    const int shift = bf * 2 - 256;
    BYTE contrast[256];
    const bool adjust = pdev->contrast != 50;
    InitContrast(contrast, pdev->contrast, bf);
    if (bits < 16) {
      // Entries beyond the table are black, as the translation gives them.
      const ULONG n = 1u << bits;
      for (ULONG i = 0; i < n; ++i) {
        const ULONG c = i < xlate->cEntries ? xlate->pulXlate[i] : 0;
        const int r = Clamp255(int(c & 0xFF) + shift), g = Clamp255(int((c >> 8) & 0xFF) + shift),
                  b = Clamp255(int((c >> 16) & 0xFF) + shift);
        const int level = (30 * r + 59 * g + 11 * b) / 100;
        palette_[i] = BYTE(adjust && xlate->cEntries != 2 ? contrast[level] : level);
      }
      return;
    }
    for (int i = 0; i < 256; ++i) {
      const int c = Clamp255(i + shift);
      red_[i] = c * 30 / 100 + (c == 255 ? 1 : 0);
      green_[i] = c * 59 / 100;
      blue_[i] = c * 11 / 100;
      contrast_[i] = adjust ? contrast[i] : BYTE(i);
    }
    if (bits == 16) {
      // Bit fields from a three-entry table (red, green, blue masks), else 5-5-5.
      ULONG masks[3] = {0x7C00, 0x03E0, 0x001F};
      if (HasTable(xlate) && xlate->cEntries == 3)
        for (int k = 0; k < 3; ++k) masks[k] = xlate->pulXlate[k] & 0xFFFF;
      for (int k = 0; k < 3; ++k) {
        const ULONG m = masks[k];
        shift_[k] = m ? std::countr_zero(m) : 0;
        max_[k] = m ? int(m >> shift_[k]) : 0;
        mask_[k] = m;
      }
    }
  }

  int Level(LONG x, LONG y) const {
    const BYTE* row = static_cast<const BYTE*>(so_->pvScan0) + std::ptrdiff_t(y) * so_->lDelta;
    switch (bits_) {
      case 1: return palette_[(row[x >> 3] >> (7 - (x & 7))) & 1];
      case 4: return palette_[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF];
      case 8: return palette_[row[x]];
      case 16: {
        const ULONG v = ULONG(row[2 * x]) | ULONG(row[2 * x + 1]) << 8;
        int c[3];
        for (int k = 0; k < 3; ++k)
          c[k] = max_[k] ? int((((v & mask_[k]) >> shift_[k]) * 255 + ULONG(max_[k]) / 2) / ULONG(max_[k])) : 0;
        return Direct(c[0], c[1], c[2]);
      }
      case 24: return Direct(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      default: return Direct(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    }
  }

  // Levels of `n` pixels of row `y` from column `x0`, as Level gives them.
  void Row(LONG y, LONG x0, LONG n, BYTE* out) const {
    const BYTE* p = static_cast<const BYTE*>(so_->pvScan0) + std::ptrdiff_t(y) * so_->lDelta;
    const int *red = red_, *green = green_, *blue = blue_;
    const BYTE* contrast = contrast_;
    if (bits_ == 24 || bits_ == 32) {
      const int step = bits_ / 8;
      p += std::ptrdiff_t(x0) * step;
      for (LONG i = 0; i < n; ++i, p += step) out[i] = contrast[std::min(red[p[2]] + green[p[1]] + blue[p[0]], 255)];
      return;
    }
    if (bits_ == 8) {
      const BYTE* palette = palette_;
      for (LONG i = 0; i < n; ++i) out[i] = palette[p[x0 + i]];
      return;
    }
    for (LONG i = 0; i < n; ++i) out[i] = BYTE(Level(x0 + i, y));
  }

 private:
  int Direct(int r, int g, int b) const { return contrast_[std::min(red_[r] + green_[g] + blue_[b], 255)]; }

  const SURFOBJ* so_;
  int bits_;
  BYTE palette_[256] = {};
  int red_[256] = {}, green_[256] = {}, blue_[256] = {};
  BYTE contrast_[256] = {};
  int shift_[3] = {}, max_[3] = {};
  ULONG mask_[3] = {};
};

bool SourceUsable(const SURFOBJ* src, int bits) {
  if (!src->pvScan0 || src->sizlBitmap.cx <= 0 || src->sizlBitmap.cy <= 0) return false;
  const std::uint64_t need = (std::uint64_t(src->sizlBitmap.cx) * std::uint64_t(bits) + 7) / 8;
  const std::uint64_t delta = std::uint64_t(src->lDelta < 0 ? -std::int64_t(src->lDelta) : src->lDelta);
  return delta >= need;
}

// The source pixel of destination pixel i (0 to D - 1) of a scaling from S to D pixels.
LONG SourceIndex(std::int64_t i, std::int64_t D, std::int64_t S) {
  return LONG(D < S ? i * S / D : ((i + 1) * S - 1) / D);
}

}  // namespace

BOOL HalftoneBltOut(DEVDATA* pdev, SURFOBJ* src, XLATEOBJ* xlate, const RECTL* dst, const RECTL* srcRect,
                    const RECTL* clip, BltInk ink, int mode, bool pageFlag) {
  if (!pdev || !pdev->page || !pdev->session || pdev->outOfMemory || !src || !dst || !srcRect) return FALSE;
  const int bits = BitsOf(src->iBitmapFormat);
  if (!bits || !SourceUsable(src, bits) || (bits <= 8 && !HasTable(xlate))) return FALSE;
  RECTL bounds{0, 0, LONG(pdev->outputRow.printableWidth), LONG(pdev->outputRow.printableLength)};
  if (clip && !IntersectRectL(&bounds, bounds, *clip)) return TRUE;
  RECTL d = *dst;
  const bool mirrorX = d.right < d.left, mirrorY = d.bottom < d.top;
  if (mirrorX) std::swap(d.left, d.right);
  if (mirrorY) std::swap(d.top, d.bottom);
  RECTL cut;
  if (!IntersectRectL(&cut, d, bounds)) return TRUE;
  const std::int64_t Dx = std::int64_t(d.right) - d.left, Dy = std::int64_t(d.bottom) - d.top;
  const std::int64_t Sx = std::int64_t(srcRect->right) - srcRect->left,
                     Sy = std::int64_t(srcRect->bottom) - srcRect->top;
  if (Dx <= 0 || Dy <= 0 || Sx <= 0 || Sy <= 0) return TRUE;
  if (srcRect->left < 0 || srcRect->top < 0 || srcRect->right > src->sizlBitmap.cx ||
      srcRect->bottom > src->sizlBitmap.cy)
    return FALSE;
  if (Dx < Sx || Dy < Sy) {
    if ((Sy / Dy + 1) * (Sx / Dx + 1) >= 256) return FALSE;
  }
  if ((Dx >= Sx && Dx >= 65536 * Sx) || (Dy >= Sy && Dy >= 65536 * Sy)) return FALSE;

  // The source column of every destination column of the cut, the source row of every row.
  std::vector<LONG> columns(std::size_t(cut.right - cut.left)), rows(std::size_t(cut.bottom - cut.top));
  for (LONG x = cut.left; x < cut.right; ++x) {
    LONG j = SourceIndex(x - d.left, Dx, Sx);
    columns[std::size_t(x - cut.left)] = srcRect->left + (mirrorX ? LONG(Sx) - 1 - j : j);
  }
  for (LONG y = cut.top; y < cut.bottom; ++y) {
    LONG j = SourceIndex(y - d.top, Dy, Sy);
    rows[std::size_t(y - cut.top)] = srcRect->top + (mirrorY ? LONG(Sy) - 1 - j : j);
  }
  const GreySource grey(pdev, src, xlate, bits);
  int n = 8;
  std::vector<int> matrix;
  DitherMatrix(pdev, &n, &matrix);
  const bool screened = mode >= 1 && mode <= 3;
  auto black = [&](int level, LONG devRow, LONG devCol) {
    const int t = screened ? matrix[std::size_t((devRow % n) * n + devCol % n)] : 128;
    return level < t;
  };

  const bool landscape = pdev->landscape && pageFlag;
  const LONG L = LandscapeLength(pdev);
  const LONG w = cut.right - cut.left, h = cut.bottom - cut.top;
  if (landscape && h == 1 && ink.rop == 0xCC && !(pdev->appFlags1 & 0x4000000)) {
    // One row: a pixel column, its bottom pixel the row's first.
    std::vector<BYTE> column(std::size_t((w + 7) / 8), 0);
    for (LONG k = 0; k < w; ++k) {
      const LONG devRow = L - 1 - (cut.left + k);
      if (devRow >= 0 && black(grey.Level(columns[std::size_t(k)], rows[0]), devRow, cut.top))
        column[std::size_t(k / 8)] |= BYTE(0x80 >> (k % 8));
    }
    return newBitmapV(pdev, column.data(), 0, int(w), cut.top, L - 1 - cut.left, ink);
  }
  // The screened image in device orientation.
  const LONG devWidth = landscape ? h : w, devRows = landscape ? w : h;
  const LONG devLeft = landscape ? cut.top : cut.left, devTop = landscape ? L - cut.right : cut.top;
  const std::size_t stride = rpl::BitmapRowBytes(0, std::uint32_t(devWidth));
  std::vector<BYTE> image(stride * std::size_t(devRows), 0);
  if (!landscape) {
    // Row by row: a source row's grey levels converted once (each source pixel once) for the
    // destination rows that repeat it, each matrix row's thresholds laid out along the destination's
    // columns once, every pixel compared into a 0/1 byte and eight such bytes gathered into an
    // output byte by one multiplication.
    const auto [lowest, highest] = std::minmax_element(columns.begin(), columns.end());
    const LONG firstColumn = *lowest, span = *highest - *lowest + 1;
    std::vector<BYTE> sourceLevels(std::size_t(span), 0), levels(std::size_t(w), 0);
    std::vector<BYTE> thresholds(std::size_t(n) * std::size_t(w), 0), blacks(std::size_t(w) + 8, 0);
    for (int k = 0; k < n; ++k)
      for (LONG c = 0; c < w; ++c)
        thresholds[std::size_t(k) * std::size_t(w) + std::size_t(c)] =
            BYTE(screened ? matrix[std::size_t(k * n + (devLeft + c) % n)] : 128);
    LONG converted = -1;
    for (LONG r = 0; r < h; ++r) {
      if (rows[std::size_t(r)] != converted) {
        converted = rows[std::size_t(r)];
        grey.Row(converted, firstColumn, span, sourceLevels.data());
        const LONG* column = columns.data();
        const BYTE* source = sourceLevels.data();
        BYTE* level = levels.data();
        for (LONG c = 0; c < w; ++c) level[c] = source[column[c] - firstColumn];
      }
      const BYTE* t = thresholds.data() + std::size_t((devTop + r) % n) * std::size_t(w);
      const BYTE* l = levels.data();
      BYTE* b = blacks.data();
      for (LONG c = 0; c < w; ++c) b[c] = BYTE(l[c] < t[c]);
      BYTE* out = image.data() + std::size_t(r) * stride;
      // Bytes k of the eight (0 or 1) land on bit 7 - k of the product's top byte.
      for (LONG c = 0; c < w; c += 8) out[c / 8] = BYTE((LoadLe64(b + c) * 0x8040201008040201ull) >> 56);
    }
    const bool inlineRows = devWidth <= 32 || devRows == 1;
    return WriteMonoRows(pdev, MonoRows{image.data(), stride, 0, int(devWidth), int(devRows)}, devLeft, devTop, ink,
                         inlineRows);
  }
  for (LONG r = 0; r < devRows; ++r) {
    BYTE* out = image.data() + std::size_t(r) * stride;
    const LONG devRow = devTop + r;
    for (LONG c = 0; c < devWidth; ++c) {
      // Landscape: device (column, row) is the page's (L - 1 - row, column).
      const std::size_t xi = std::size_t(landscape ? (L - 1 - devRow) - cut.left : c);
      const std::size_t yi = std::size_t(landscape ? c : r);
      if (black(grey.Level(columns[xi], rows[yi]), devRow < 0 ? 0 : devRow, devLeft + c))
        out[c / 8] |= BYTE(0x80 >> (c % 8));
    }
  }
  const bool inlineRows = devWidth <= 32 || devRows == 1;
  return WriteMonoRows(pdev, MonoRows{image.data(), stride, 0, int(devWidth), int(devRows)}, devLeft, devTop, ink,
                       inlineRows);
}

BOOL HalftoneBlt(DEVDATA* pdev, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL* dst, const RECTL* srcRect,
                 BltInk ink) {
  if (!pdev || !src || !dst || !srcRect) return FALSE;
  const int bits = BitsOf(src->iBitmapFormat);
  if (!bits || (bits <= 8 && !HasTable(xlate))) return FALSE;
  RECTL d = *dst, s = *srcRect;
  // A source given right to left or bottom to top mirrors the destination.
  if (s.right < s.left) {
    std::swap(s.left, s.right);
    std::swap(d.left, d.right);
  }
  if (s.bottom < s.top) {
    std::swap(s.top, s.bottom);
    std::swap(d.top, d.bottom);
  }
  // A source reaching outside the surface is cut to it; the destination shrinks in proportion.
  auto cut = [](LONG& sLow, LONG& sHigh, LONG limit, LONG& dLow, LONG& dHigh) {
    const std::int64_t sw = std::int64_t(sHigh) - sLow, dw = std::int64_t(dHigh) - dLow;
    if (sw <= 0) return;
    if (sHigh > limit) {
      dHigh = LONG(dHigh - (std::int64_t(sHigh) - limit) * dw / sw);
      sHigh = limit;
    }
    if (sLow < 0) {
      dLow = LONG(dLow + (-std::int64_t(sLow)) * dw / sw);
      sLow = 0;
    }
  };
  cut(s.left, s.right, src->sizlBitmap.cx, d.left, d.right);
  cut(s.top, s.bottom, src->sizlBitmap.cy, d.top, d.bottom);
  if (s.right <= s.left || s.bottom <= s.top || d.left == d.right || d.top == d.bottom) return TRUE;
  RECTL bounds;
  const int complexity = GetClipComplexity(clip, &bounds);
  int mode = pdev->halftonePattern;
  if (mode == 0 && ((pdev->appFlags1 & 0x40000) || complexity == 3)) mode = 1;
  if (complexity == 0) return HalftoneBltOut(pdev, src, xlate, &d, &s, nullptr, ink, mode, true);
  if (complexity == 1) return HalftoneBltOut(pdev, src, xlate, &d, &s, &bounds, ink, mode, true);
  if (complexity != 3) return FALSE;
  CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, CD_ANY, 0);
  struct {
    ULONG c;
    RECTL arcl[15];
  } batch;
  BOOL more;
  do {
    batch.c = 0;
    more = CLIPOBJ_bEnum(clip, sizeof batch, reinterpret_cast<ULONG*>(&batch));
    for (ULONG i = 0; i < batch.c && i < 15; ++i)
      if (!HalftoneBltOut(pdev, src, xlate, &d, &s, &batch.arcl[i], ink, mode, true)) return FALSE;
  } while (more);
  return TRUE;
}

}  // namespace tova::driver
