// The engine's own transfers: a source of any supported depth stretched to its destination, turned
// into black and white (an ordered 4 x 4 screen in HALFTONE mode, a threshold at half brightness
// otherwise) and either drawn on an engine bitmap or handed to the driver's DrvCopyBits as a 1-bit
// bitmap whose translation is black and white.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "gdi/objects_p.h"
#include "tova/bytes.h"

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

// Hands a top-down 1-bit buffer of the cut (bit 1 white) to the driver's DrvCopyBits.
BOOL CopyMonoToDevice(const tova::gdi::DriverEntries& e, SURFOBJ* dst, std::vector<BYTE>& mono, std::size_t stride,
                      const RECTL& cut, CLIPOBJ* clip) {
  SURFOBJ so{};
  so.sizlBitmap = {cut.right - cut.left, cut.bottom - cut.top};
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
  RECTL where = cut;
  POINTL zero{0, 0};
  return e.copyBits(dst, &so, clip, &xo, &where, &zero);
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
  // Each screen row's thresholds along the columns (levels from a threshold up are white), a source
  // row's levels taken once for the rows that repeat it, eight 0/1 comparisons gathered into an
  // output byte by one multiplication.
  std::vector<BYTE> thresholds(4 * std::size_t(w), 0), line(std::size_t(w), 0), whites(std::size_t(w) + 8, 0);
  for (LONG py = 0; py < 4; ++py)
    for (LONG x = 0; x < w; ++x)
      thresholds[std::size_t(py) * std::size_t(w) + std::size_t(x)] =
          BYTE(mode == HALFTONE ? kBayer4[py * 4 + ((cut.left + x - org.x) & 3)] * 16 + 8 : 128);
  LONG taken = -1;
  for (LONG y = 0; y < h; ++y) {
    const LONG j = SourceIndex(cut.top + y - d.top, Dy, Sy);
    const LONG sy = s.top + (mirrorY ? LONG(Sy) - 1 - j : j);
    if (sy != taken) {
      taken = sy;
      for (LONG x = 0; x < w; ++x) line[std::size_t(x)] = BYTE(levels.At(columns[std::size_t(x)], sy));
    }
    const BYTE* t = thresholds.data() + std::size_t((cut.top + y - org.y) & 3) * std::size_t(w);
    const BYTE* l = line.data();
    BYTE* white = whites.data();
    for (LONG x = 0; x < w; ++x) white[x] = BYTE(l[x] >= t[x]);
    BYTE* out = mono.data() + std::size_t(y) * stride;
    for (LONG x = 0; x < w; x += 8) out[x / 8] = BYTE((tova::LoadLe64(white + x) * 0x8040201008040201ull) >> 56);
  }
  if (dst->pvScan0) {
    // An engine bitmap (1 bit, 1 black): drawn here.
    if (dst->iBitmapFormat != BMF_1BPP || !Usable(dst, 1)) return FALSE;
    const bool complex = clip && clip->iDComplexity == DC_COMPLEX;  // the cut lies inside any other clip
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        if (!complex || InClip(clip, cut.left + x, cut.top + y))
          SetPixel(dst, cut.left + x, cut.top + y,
                   !((mono[std::size_t(y) * stride + std::size_t(x / 8)] >> (7 - x % 8)) & 1));
    return TRUE;
  }
  const tova::gdi::DriverEntries* e = tova::gdi::DeviceEntries(dst->hdev);
  if (!e || !e->copyBits) return FALSE;
  return CopyMonoToDevice(*e, dst, mono, stride, cut, clip);
}

BOOL EngCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint) {
  if (!dstRect || !srcPoint || !src) return FALSE;
  RECTL s{srcPoint->x, srcPoint->y, LONG(std::int64_t(srcPoint->x) + dstRect->right - dstRect->left),
          LONG(std::int64_t(srcPoint->y) + dstRect->bottom - dstRect->top)};
  return EngStretchBlt(dst, src, nullptr, clip, xlate, nullptr, nullptr, dstRect, &s, nullptr, COLORONCOLOR);
}

namespace {

// The result of a ROP3 for pattern, source and destination bits (1 white, 0 black, as raster
// operations count colours).
bool Rop3Result(BYTE rop3, bool p, bool s, bool d) { return (rop3 >> ((p ? 4 : 0) | (s ? 2 : 0) | (d ? 1 : 0))) & 1; }
bool ReadsSource(BYTE rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }

bool MaskBit(const SURFOBJ* mask, LONG x, LONG y) {
  const BYTE* row = static_cast<const BYTE*>(mask->pvScan0) + std::ptrdiff_t(y) * mask->lDelta;
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Narrows [lo, hi) of destination positions to those whose offset from `start` lands inside
// [0, extent) of a surface read from `origin`.
void Within(std::int64_t& lo, std::int64_t& hi, std::int64_t start, std::int64_t origin, std::int64_t extent) {
  lo = std::max(lo, start - origin);
  hi = std::min(hi, start - origin + extent);
}

// Pixel runs, one list of [left, right) pairs a row from `top`, as a region.
class RunRegion {
 public:
  explicit RunRegion(LONG top) : top_(top) {}
  void Add(LONG y, LONG left, LONG right) {
    if (rows_.size() <= std::size_t(y - top_)) rows_.resize(std::size_t(y - top_) + 1);
    auto& xs = rows_[std::size_t(y - top_)];
    if (!xs.empty() && xs.back() == left)
      xs.back() = right;
    else {
      xs.push_back(left);
      xs.push_back(right);
    }
  }
  tova::gdi::Region Take() {
    std::vector<tova::gdi::Region::Band> bands;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].empty()) continue;
      const LONG y = top_ + LONG(i);
      if (!bands.empty() && bands.back().bottom == y && bands.back().xs == rows_[i])
        bands.back().bottom = y + 1;
      else
        bands.push_back({y, y + 1, std::move(rows_[i])});
    }
    return tova::gdi::Region::FromBands(std::move(bands));
  }

 private:
  LONG top_;
  std::vector<std::vector<LONG>> rows_;
};

}  // namespace

// A transfer that copies the source goes through the engine's stretch; any other raster operation
// is worked out per pixel: the mask (1: the low ROP3 byte, 0: the high one) chooses the operation,
// the brush gives the pattern and the source is turned into black and white at half brightness. On
// an engine bitmap the result is drawn; on a device surface, whose pixels cannot be read, each pixel
// becomes black, white, inverted or left: the black and white ones go to the driver's DrvCopyBits as
// one 1-bit image clipped to them, the inverted ones to its DrvPaint (R2_NOT) clipped to them.
BOOL EngBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
               POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush, POINTL* brushOrigin, ROP4 rop4) {
  if (!dst || !dstRect) return FALSE;
  const BYTE fore = BYTE(rop4), back = BYTE(rop4 >> 8);
  if (fore == back && fore == 0xAA) return TRUE;
  if (fore == back && fore == 0xCC) {
    if (!src) return FALSE;
    return EngCopyBits(dst, src, clip, xlate, dstRect, srcPoint);
  }
  const bool masked = fore != back;
  const bool readsSource = ReadsSource(fore) || (masked && ReadsSource(back));
  const int srcBits = src ? BitsOf(src->iBitmapFormat) : 0;
  if (readsSource && (!srcPoint || !Usable(src, srcBits))) return FALSE;
  if (masked && (!mask || mask->iBitmapFormat != BMF_1BPP || !Usable(mask, 1))) return FALSE;
  RECTL d = *dstRect;
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  // The destination cut to the surface, the clip's bounds, the source and the mask.
  std::int64_t x0 = std::max<LONG>(d.left, 0), x1 = std::min<LONG>(d.right, dst->sizlBitmap.cx);
  std::int64_t y0 = std::max<LONG>(d.top, 0), y1 = std::min<LONG>(d.bottom, dst->sizlBitmap.cy);
  if (clip && clip->iDComplexity != DC_TRIVIAL) {
    x0 = std::max<std::int64_t>(x0, clip->rclBounds.left);
    x1 = std::min<std::int64_t>(x1, clip->rclBounds.right);
    y0 = std::max<std::int64_t>(y0, clip->rclBounds.top);
    y1 = std::min<std::int64_t>(y1, clip->rclBounds.bottom);
  }
  const POINTL sp = srcPoint ? *srcPoint : POINTL{0, 0}, mp = maskPoint ? *maskPoint : POINTL{0, 0};
  if (readsSource) {
    Within(x0, x1, d.left, sp.x, src->sizlBitmap.cx);
    Within(y0, y1, d.top, sp.y, src->sizlBitmap.cy);
  }
  if (masked) {
    Within(x0, x1, d.left, mp.x, mask->sizlBitmap.cx);
    Within(y0, y1, d.top, mp.y, mask->sizlBitmap.cy);
  }
  if (x0 >= x1 || y0 >= y1) return TRUE;
  if ((x1 - x0) * (y1 - y0) > kMaxPixels) return FALSE;
  const RECTL cut{LONG(x0), LONG(y0), LONG(x1), LONG(y1)};
  const LONG w = cut.right - cut.left, h = cut.bottom - cut.top;
  std::optional<Levels> levels;
  if (readsSource) levels.emplace(src, xlate, srcBits);
  const POINTL org = brushOrigin ? *brushOrigin : POINTL{0, 0};
  // Per pixel: the result for a white and for a black destination.
  auto results = [&](LONG x, LONG y, bool& onWhite, bool& onBlack) {
    const bool p = !tova::gdi::InkAt(brush, x - org.x, y - org.y).black;
    const bool s = levels && levels->At(sp.x + (x - d.left), sp.y + (y - d.top)) >= 128;
    const BYTE rop3 = !masked || MaskBit(mask, mp.x + (x - d.left), mp.y + (y - d.top)) ? fore : back;
    onWhite = Rop3Result(rop3, p, s, true);
    onBlack = Rop3Result(rop3, p, s, false);
  };
  if (dst->pvScan0) {
    // An engine bitmap (1 bit, 1 black): drawn here.
    if (dst->iBitmapFormat != BMF_1BPP || !Usable(dst, 1)) return FALSE;
    for (LONG y = cut.top; y < cut.bottom; ++y)
      for (LONG x = cut.left; x < cut.right; ++x) {
        if (!InClip(clip, x, y)) continue;
        bool onWhite, onBlack;
        results(x, y, onWhite, onBlack);
        const BYTE* row = static_cast<const BYTE*>(dst->pvScan0) + std::ptrdiff_t(y) * dst->lDelta;
        const bool black = (row[x >> 3] >> (7 - (x & 7))) & 1;
        SetPixel(dst, x, y, !(black ? onBlack : onWhite));
      }
    return TRUE;
  }
  const tova::gdi::DriverEntries* e = tova::gdi::DeviceEntries(dst->hdev);
  if (!e) return FALSE;
  const std::size_t stride = std::size_t((w + 31) / 32) * 4;
  std::vector<BYTE> mono(stride * std::size_t(h), 0);  // bit 1 white
  RunRegion set(cut.top), inverted(cut.top);
  for (LONG y = cut.top; y < cut.bottom; ++y)
    for (LONG x = cut.left; x < cut.right; ++x) {
      if (!InClip(clip, x, y)) continue;
      bool onWhite, onBlack;
      results(x, y, onWhite, onBlack);
      if (onWhite == onBlack) {
        if (onWhite)
          mono[std::size_t(y - cut.top) * stride + std::size_t((x - cut.left) / 8)] |=
              BYTE(0x80 >> ((x - cut.left) % 8));
        set.Add(y, x, x + 1);
      } else if (onBlack) {
        inverted.Add(y, x, x + 1);
      }
    }
  tova::gdi::Clip setClip = tova::gdi::Clip::Complex(set.Take());
  tova::gdi::Clip invertClip = tova::gdi::Clip::Complex(inverted.Take());
  if ((!setClip.Empty() && !e->copyBits) || (!invertClip.Empty() && !e->paint)) return FALSE;
  if (!setClip.Empty() && !CopyMonoToDevice(*e, dst, mono, stride, cut, setClip.Object())) return FALSE;
  if (!invertClip.Empty()) {
    BRUSHOBJ black{0, nullptr, 0};
    POINTL zero{0, 0};
    if (!e->paint(dst, invertClip.Object(), &black, &zero, R2_NOT | R2_NOT << 8)) return FALSE;
  }
  return TRUE;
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
