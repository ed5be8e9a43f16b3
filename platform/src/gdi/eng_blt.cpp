// The engine's own transfers: a source of any supported depth stretched to its destination, turned
// into black and white (an ordered 4 x 4 screen in HALFTONE mode, a threshold at half brightness
// otherwise) and either drawn on an engine bitmap or handed to the driver's DrvCopyBits as a 1-bit
// bitmap whose translation is black and white.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gdi/objects_p.h"

namespace {

// Most destination pixels one call turns into black and white.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 26;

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

bool Usable(const SURFOBJ* so, int bits) {
  if (!so || !so->pvScan0 || so->sizlBitmap.cx <= 0 || so->sizlBitmap.cy <= 0 || !bits) return false;
  const std::uint64_t need = (std::uint64_t(so->sizlBitmap.cx) * std::uint64_t(bits) + 7) / 8;
  const std::uint64_t delta = std::uint64_t(so->lDelta < 0 ? -std::int64_t(so->lDelta) : so->lDelta);
  return delta >= need;
}

// Grey level 0 (black) to 255 (white) of a source pixel; palette entries through the translation
// (COLORREF: red in the low byte), 16-bit pixels by the table's three masks or 5-5-5.
class Levels {
 public:
  Levels(const SURFOBJ* so, XLATEOBJ* xlate, int bits) : so_(so), bits_(bits) {
    if (bits <= 8) {
      for (ULONG i = 0; i < (1u << bits); ++i) palette_[i] = Grey(XLATEOBJ_iXlate(xlate, i));
    } else if (bits == 16) {
      ULONG masks[3] = {0x7C00, 0x03E0, 0x001F};
      if (xlate && (xlate->flXlate & XO_TABLE) && xlate->cEntries == 3 && xlate->pulXlate)
        for (int k = 0; k < 3; ++k) masks[k] = xlate->pulXlate[k] & 0xFFFF;
      for (int k = 0; k < 3; ++k) {
        mask_[k] = masks[k];
        shift_[k] = masks[k] ? std::countr_zero(masks[k]) : 0;
        max_[k] = masks[k] >> shift_[k];
      }
    }
  }
  static BYTE Grey(ULONG c) { return BYTE((30 * (c & 0xFF) + 59 * ((c >> 8) & 0xFF) + 11 * ((c >> 16) & 0xFF)) / 100); }
  int At(LONG x, LONG y) const {
    const BYTE* row = static_cast<const BYTE*>(so_->pvScan0) + std::ptrdiff_t(y) * so_->lDelta;
    switch (bits_) {
      case 1: return palette_[(row[x >> 3] >> (7 - (x & 7))) & 1];
      case 4: return palette_[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF];
      case 8: return palette_[row[x]];
      case 16: {
        const ULONG v = ULONG(row[2 * x]) | ULONG(row[2 * x + 1]) << 8;
        ULONG c[3];
        for (int k = 0; k < 3; ++k) c[k] = max_[k] ? (((v & mask_[k]) >> shift_[k]) * 255 + max_[k] / 2) / max_[k] : 0;
        return Grey(c[0] | c[1] << 8 | c[2] << 16);
      }
      case 24: return Grey(ULONG(row[3 * x + 2]) | ULONG(row[3 * x + 1]) << 8 | ULONG(row[3 * x]) << 16);
      default: return Grey(ULONG(row[4 * x + 2]) | ULONG(row[4 * x + 1]) << 8 | ULONG(row[4 * x]) << 16);
    }
  }

 private:
  const SURFOBJ* so_;
  int bits_;
  BYTE palette_[256] = {};
  ULONG mask_[3] = {}, max_[3] = {};
  int shift_[3] = {};
};

constexpr BYTE kBayer4[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

LONG SourceIndex(std::int64_t i, std::int64_t D, std::int64_t S) {
  return LONG(D < S ? i * S / D : ((i + 1) * S - 1) / D);
}

void SetPixel(SURFOBJ* so, LONG x, LONG y, bool black) {
  BYTE* row = static_cast<BYTE*>(so->pvScan0) + std::ptrdiff_t(y) * so->lDelta;
  const BYTE bit = BYTE(0x80 >> (x & 7));
  if (black)
    row[x >> 3] |= bit;
  else
    row[x >> 3] &= BYTE(~bit);
}

bool InClip(const CLIPOBJ* clip, LONG x, LONG y) {
  if (!clip || clip->iDComplexity == DC_TRIVIAL) return true;
  const RECTL& b = clip->rclBounds;
  if (x < b.left || x >= b.right || y < b.top || y >= b.bottom) return false;
  if (clip->iDComplexity != DC_COMPLEX) return true;
  return static_cast<const tova::gdi::ClipObject*>(clip)->area.Contains(x, y);
}

}  // namespace

BOOL EngStretchBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ*, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT*,
                   POINTL* origin, RECTL* dstRect, RECTL* srcRect, POINTL*, ULONG mode) {
  const int bits = src ? BitsOf(src->iBitmapFormat) : 0;
  if (!dst || !dstRect || !srcRect || !Usable(src, bits)) return FALSE;
  RECTL d = *dstRect, s = *srcRect;
  bool mirrorX = d.right < d.left, mirrorY = d.bottom < d.top;
  if (mirrorX) std::swap(d.left, d.right);
  if (mirrorY) std::swap(d.top, d.bottom);
  if (s.right < s.left) {
    std::swap(s.left, s.right);
    mirrorX = !mirrorX;
  }
  if (s.bottom < s.top) {
    std::swap(s.top, s.bottom);
    mirrorY = !mirrorY;
  }
  // A source outside the surface is refused rather than read.
  if (s.left < 0 || s.top < 0 || s.right > src->sizlBitmap.cx || s.bottom > src->sizlBitmap.cy) return FALSE;
  const std::int64_t Dx = std::int64_t(d.right) - d.left, Dy = std::int64_t(d.bottom) - d.top;
  const std::int64_t Sx = std::int64_t(s.right) - s.left, Sy = std::int64_t(s.bottom) - s.top;
  if (Dx <= 0 || Dy <= 0 || Sx <= 0 || Sy <= 0) return TRUE;
  // The part of the destination on the surface and inside the clip's bounds.
  RECTL cut{std::max<LONG>(d.left, 0), std::max<LONG>(d.top, 0), std::min<LONG>(d.right, dst->sizlBitmap.cx),
            std::min<LONG>(d.bottom, dst->sizlBitmap.cy)};
  if (clip && clip->iDComplexity != DC_TRIVIAL) {
    cut.left = std::max(cut.left, clip->rclBounds.left);
    cut.top = std::max(cut.top, clip->rclBounds.top);
    cut.right = std::min(cut.right, clip->rclBounds.right);
    cut.bottom = std::min(cut.bottom, clip->rclBounds.bottom);
  }
  if (cut.left >= cut.right || cut.top >= cut.bottom) return TRUE;
  const LONG w = cut.right - cut.left, h = cut.bottom - cut.top;
  if (std::int64_t(w) * h > kMaxPixels) return FALSE;
  const Levels levels(src, xlate, bits);
  const POINTL org = origin ? *origin : POINTL{0, 0};
  const std::size_t stride = std::size_t((w + 31) / 32) * 4;
  std::vector<BYTE> mono(stride * std::size_t(h), 0);  // bit 1 white
  std::vector<LONG> columns(std::size_t(w), 0);
  for (LONG x = 0; x < w; ++x) {
    const LONG j = SourceIndex(cut.left + x - d.left, Dx, Sx);
    columns[std::size_t(x)] = s.left + (mirrorX ? LONG(Sx) - 1 - j : j);
  }
  for (LONG y = 0; y < h; ++y) {
    const LONG j = SourceIndex(cut.top + y - d.top, Dy, Sy);
    const LONG sy = s.top + (mirrorY ? LONG(Sy) - 1 - j : j);
    BYTE* out = mono.data() + std::size_t(y) * stride;
    for (LONG x = 0; x < w; ++x) {
      const int level = levels.At(columns[std::size_t(x)], sy);
      int threshold = 128;
      if (mode == HALFTONE) {
        const LONG px = (cut.left + x - org.x) & 3, py = (cut.top + y - org.y) & 3;
        threshold = kBayer4[py * 4 + px] * 16 + 8;
      }
      if (level >= threshold) out[x / 8] |= BYTE(0x80 >> (x % 8));
    }
  }
  if (dst->pvScan0) {
    // An engine bitmap (1 bit, 1 black): drawn here.
    if (dst->iBitmapFormat != BMF_1BPP || !Usable(dst, 1)) return FALSE;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        if (InClip(clip, cut.left + x, cut.top + y))
          SetPixel(dst, cut.left + x, cut.top + y,
                   !((mono[std::size_t(y) * stride + std::size_t(x / 8)] >> (7 - x % 8)) & 1));
    return TRUE;
  }
  const tova::gdi::DriverEntries* e = tova::gdi::DeviceEntries(dst->hdev);
  if (!e || !e->copyBits) return FALSE;
  SURFOBJ so{};
  so.sizlBitmap = {w, h};
  so.cjBits = ULONG(mono.size());
  so.pvBits = so.pvScan0 = mono.data();
  so.lDelta = LONG(stride);
  so.iBitmapFormat = BMF_1BPP;
  so.iType = STYPE_BITMAP;
  so.fjBitmap = BMF_TOPDOWN;
  ULONG blackWhite[2] = {0x000000, 0xFFFFFF};
  XLATEOBJ xo{};
  xo.flXlate = XO_TABLE;
  xo.cEntries = 2;
  xo.pulXlate = blackWhite;
  POINTL zero{0, 0};
  return e->copyBits(dst, &so, clip, &xo, &cut, &zero);
}

BOOL EngCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint) {
  if (!dstRect || !srcPoint || !src) return FALSE;
  RECTL s{srcPoint->x, srcPoint->y, LONG(std::int64_t(srcPoint->x) + dstRect->right - dstRect->left),
          LONG(std::int64_t(srcPoint->y) + dstRect->bottom - dstRect->top)};
  return EngStretchBlt(dst, src, nullptr, clip, xlate, nullptr, nullptr, dstRect, &s, nullptr, COLORONCOLOR);
}

BOOL EngBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ*, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint,
               POINTL*, BRUSHOBJ*, POINTL*, ROP4) {
  // The source is copied; operations that need no source or combine it with the brush or mask
  // are not broken down further.
  if (!src) return FALSE;
  return EngCopyBits(dst, src, clip, xlate, dstRect, srcPoint);
}

BOOL EngEraseSurface(SURFOBJ* pso, RECTL* rect, ULONG color) {
  if (!pso || !rect) return FALSE;
  if (!pso->pvScan0) return TRUE;
  const int bits = BitsOf(pso->iBitmapFormat);
  if (!Usable(pso, bits)) return FALSE;
  const LONG left = std::max<LONG>(rect->left, 0), top = std::max<LONG>(rect->top, 0);
  const LONG right = std::min<LONG>(rect->right, pso->sizlBitmap.cx),
             bottom = std::min<LONG>(rect->bottom, pso->sizlBitmap.cy);
  for (LONG y = top; y < bottom; ++y) {
    if (bits == 1) {
      // Engine bitmaps keep 1 for black: white clears.
      for (LONG x = left; x < right; ++x) SetPixel(pso, x, y, (color & 0xFFFFFF) != 0xFFFFFF);
      continue;
    }
    BYTE* row = static_cast<BYTE*>(pso->pvScan0) + std::ptrdiff_t(y) * pso->lDelta;
    const int bytes = bits / 8;
    for (LONG x = left; x < right && bytes > 0; ++x)
      for (int k = 0; k < bytes; ++k)
        row[std::size_t(x) * std::size_t(bytes) + std::size_t(k)] = BYTE(color >> (8 * k));
  }
  return TRUE;
}
