// Brushes and pens: grey levels of colours, realised GDI brushes (hatches and 8 x 8 patterns mixed with
// the brush colours), solid brushes and pens as predefined grey ids, and the uid a drawing call selects.
#include <algorithm>
#include <cstring>

#include "docflow/session.h"
#include "drawing.h"
#include "halftone_file.h"
#include "resolution_table.h"

namespace tova::driver {

namespace {

constexpr WORD HatchID[6] = {0x8000, 0x8001, 0x8002, 0x8003, 0x8004, 0x8005};
constexpr WORD LHatchID[6] = {0x8001, 0x8000, 0x8003, 0x8002, 0x8004, 0x8005};
constexpr WORD kGreyBase300 = 0x8100;
constexpr WORD kGreyBase600 = 0x8300;

int Clamp255(int v) { return std::clamp(v, 0, 255); }

// a x b / c rounded half away from zero.
int Scale3(int a, int b, int c) {
  if (c == 0) return 0;
  long long n = (long long)a * b;
  bool negative = (n < 0) != (c < 0);
  long long an = n < 0 ? -n : n, ac = c < 0 ? -(long long)c : c;
  long long q = (an + ac / 2) / ac;
  return int(negative ? -q : q);
}

WORD GreyId(const DEVDATA* pdev, int index) {
  return WORD((pdev->resolution == 600 ? kGreyBase600 : kGreyBase300) + index);
}

// The 128-byte pattern of the grey level (0 black .. the resolution's top level white).
const BYTE* GreyPattern(const DEVDATA* pdev, int level) {
  const ResolutionConstants& r = ForResolution(pdev->resolution);
  level = std::clamp(level, 0, int(r.greyLevels));
  return halftone::EntryPattern(pdev->halftonePatternBlock, halftone::GreyEntry(r, level));
}

// Level of a colour for hatch and pattern mixing, scaled to the resolution's levels.
int MixLevel(const DEVDATA* pdev, int level256) {
  return pdev->resolution == 600 ? level256 : std::min(level256 / 4, 64);
}

void Mix(const DEVDATA* pdev, int level0, int level1, const BYTE mask[128], BYTE out[128]) {
  const BYTE* g0 = GreyPattern(pdev, MixLevel(pdev, level0));
  const BYTE* g1 = GreyPattern(pdev, MixLevel(pdev, level1));
  for (int i = 0; i < 128; ++i) out[i] = BYTE((g0[i] & ~mask[i]) | (g1[i] & mask[i]));
}

// Colour entry i of a translation with a table; missing entries count as 0.
ULONG TableEntry(const XLATEOBJ* xlo, ULONG i) {
  if (!xlo || !(xlo->flXlate & XO_TABLE) || !xlo->pulXlate || i >= xlo->cEntries) return 0;
  return xlo->pulXlate[i];
}

// The colour of pixel index `index` of a palette-based pattern.
ULONG PaletteColour(XLATEOBJ* xlo, ULONG index) {
  if (!xlo || (xlo->flXlate & XO_TRIVIAL)) return index;
  if (xlo->flXlate & XO_TABLE) return TableEntry(xlo, index);
  return index;
}

void Transpose8(BYTE p[8]) {
  BYTE t[8] = {};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      if (p[c] & (0x80 >> r)) t[r] |= BYTE(0x80 >> c);
  std::memcpy(p, t, 8);
}

// Pixel (x, y) of a surface, rows taken from the top scan line whatever the row order, the 8 x 8
// cell wrapped round a smaller surface. Reads never leave the surface's bits. `ok` false when the
// surface is unusable.
struct PatternReader {
  const SURFOBJ* so;
  bool ok = false;
  int bpp = 0;
  explicit PatternReader(const SURFOBJ* s) : so(s) {
    if (!so || !so->pvScan0 || so->sizlBitmap.cx <= 0 || so->sizlBitmap.cy <= 0) return;
    switch (so->iBitmapFormat) {
      case BMF_1BPP: bpp = 1; break;
      case BMF_4BPP: bpp = 4; break;
      case BMF_8BPP: bpp = 8; break;
      case BMF_16BPP: bpp = 16; break;
      case BMF_24BPP: bpp = 24; break;
      case BMF_32BPP: bpp = 32; break;
      default: return;
    }
    // Every byte of the 8 x 8 cell must lie in the surface's bits when they are given.
    const int rows = std::min<int>(8, so->sizlBitmap.cy), cols = std::min<int>(8, so->sizlBitmap.cx);
    const std::size_t rowBytes = (std::size_t(cols) * bpp + 7) / 8;
    if (std::size_t(std::abs(so->lDelta)) < rowBytes) return;
    if (so->pvBits && so->cjBits) {
      auto* lo = static_cast<const BYTE*>(so->pvBits);
      auto* hi = lo + so->cjBits;
      for (int y = 0; y < rows; ++y) {
        auto* row = static_cast<const BYTE*>(so->pvScan0) + std::ptrdiff_t(y) * so->lDelta;
        if (row < lo || row + rowBytes > hi) return;
      }
    }
    ok = true;
  }
  const BYTE* Row(int y) const {
    y %= std::min<int>(so->sizlBitmap.cy, 8);
    return static_cast<const BYTE*>(so->pvScan0) + std::ptrdiff_t(y) * so->lDelta;
  }
  ULONG Pixel(int x, int y) const {
    x %= std::min<int>(so->sizlBitmap.cx, 8);
    const BYTE* r = Row(y);
    switch (bpp) {
      case 1: return (r[x / 8] >> (7 - x % 8)) & 1;
      case 4: return (x & 1) ? r[x / 2] & 0xF : r[x / 2] >> 4;
      case 8: return r[x];
      case 16: {  // 5-5-5
        unsigned v = unsigned(r[2 * x]) | unsigned(r[2 * x + 1]) << 8;
        unsigned b = (v & 0x1F) * 255 / 31, g = ((v >> 5) & 0x1F) * 255 / 31, rr = ((v >> 10) & 0x1F) * 255 / 31;
        return rr | g << 8 | b << 16;
      }
      case 24: return ULONG(r[3 * x + 2]) | ULONG(r[3 * x + 1]) << 8 | ULONG(r[3 * x]) << 16;
      default: return ULONG(r[4 * x + 2]) | ULONG(r[4 * x + 1]) << 8 | ULONG(r[4 * x]) << 16;
    }
  }
};

}  // namespace

ULONG GetRGBComponent(const DEVDATA*, ULONG color, int which) {
  // White stays white: every component of 0xFFFFFF is 255.
  switch (which) {
    case 1: return color & 0xFF;
    case 2: return (color >> 8) & 0xFF;
    case 3: return (color >> 16) & 0xFF;
    default: return 0;
  }
}

int GreyLevel(const DEVDATA* pdev, ULONG rgb) {
  const int v = int(pdev->brightnessFactor) * 2 - 256;
  const int r = Clamp255(int(GetRGBComponent(pdev, rgb, 1)) + v);
  const int g = Clamp255(int(GetRGBComponent(pdev, rgb, 2)) + v);
  const int b = Clamp255(int(GetRGBComponent(pdev, rgb, 3)) + v);
  return (30 * r + 59 * g + 11 * b) / 100 + (r == 255 ? 1 : 0);
}

WORD RealizeHalftoneBrush(const DEVDATA* pdev, ULONG color) {
  color &= 0xFFFFFF;
  if (color == 0xFFFFFF) return GreyId(pdev, 0);
  const int bf = int(pdev->brightnessFactor);
  const int grey = (30 * int(color & 0xFF) + 59 * int((color >> 8) & 0xFF) + 11 * int((color >> 16) & 0xFF)) / 100;
  const int e = Clamp255(grey + bf * 2 - 256);
  const int c = pdev->contrast;
  int f;
  if (c == 50) {
    f = e;
  } else if (c >= 100) {
    const int threshold = bf > 0 ? bf - 1 : 0;
    f = (e > threshold || (e == 255 && threshold >= 255)) ? 255 : 0;
  } else {
    const int g = bf >= 192 ? 255 : bf >= 64 ? 2 * bf - 128 : 0;
    const int s = Scale3(std::min(c, 50), 50, c <= 50 ? 50 : 100 - c);
    f = e > g ? g + Scale3(e - g, s, 50) : g - Scale3(g - e, s, 50);
    f = std::clamp(f, 0, 255);
  }
  return GreyId(pdev, pdev->resolution == 600 ? 256 - f : 64 - f / 4);
}

WORD RealizePen(const DEVDATA* pdev, ULONG color) {
  color &= 0xFFFFFF;
  if (color == 0xFFFFFF) return GreyId(pdev, 0);
  const int f = (30 * int(color & 0xFF) + 59 * int((color >> 8) & 0xFF) + 11 * int((color >> 16) & 0xFF)) / 100;
  return GreyId(pdev, pdev->resolution == 600 ? 256 - f : 64 - f / 4);
}

void ExpandPattern8(DWORD appFlags2, const BYTE in[8], BYTE out[128]) {
  std::memset(out, 0, 128);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) {
      int sr, sc;
      if (appFlags2 & 0x8) {
        sr = r / 4;
        sc = c / 4;
      } else if (appFlags2 & 0x4) {
        sr = (r % 16) / 2;
        sc = (c % 16) / 2;
      } else {
        sr = r % 8;
        sc = c % 8;
      }
      if (in[sr] & (0x80 >> sc)) out[4 * r + c / 8] |= BYTE(0x80 >> (c % 8));
    }
}

BOOL DrvRealizeBrush(BRUSHOBJ* bo, SURFOBJ* target, SURFOBJ* pattern, SURFOBJ*, XLATEOBJ* xlo, ULONG hatch) {
  DEVDATA* pdev = target ? reinterpret_cast<DEVDATA*>(target->dhpdev) : nullptr;
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!bo || !pdev->halftonePatternBlock) return FALSE;
  RealizedBrush rb{};
  rb.two0 = 2;
  rb.two1 = 2;
  rb.hatch = hatch;
  rb.stamp = WORD(pdev->pageNumber);
  const int level0 = ((pdev->rop4 >> 8) & 0xFF) == 0xAA ? 256 : GreyLevel(pdev, TableEntry(xlo, 0));
  const int level1 = GreyLevel(pdev, TableEntry(xlo, 1));
  if (hatch < HS_DDI_MAX) {
    rb.id = pdev->landscape ? LHatchID[hatch] : HatchID[hatch];
    const BYTE* mask = halftone::EntryPattern(pdev->halftonePatternBlock, Session::IndexFromPreID(rb.id));
    Mix(pdev, level0, level1, mask, rb.pattern);
  } else {
    rb.id = kPatternBrushId;
    PatternReader in(pattern);
    if (!in.ok) return FALSE;
    BYTE bits[8] = {};
    // One bit a pixel: the pattern's own bits, mixed with the two colours below. Any other format:
    // each pixel's colour (through the translation for palette formats) is black below the
    // brightness factor, with no mixing.
    const bool mono = in.bpp == 1;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        ULONG v = in.Pixel(x, y);
        bool set;
        if (mono) {
          set = v != 0;
        } else {
          ULONG rgb = in.bpp <= 8 ? PaletteColour(xlo, v) : v;
          set = GreyLevel(pdev, rgb) < int(pdev->brightnessFactor);
        }
        if (set) bits[y] |= BYTE(0x80 >> x);
      }
    if (pdev->landscape) Transpose8(bits);
    BYTE expanded[128];
    ExpandPattern8(pdev->appFlags2, bits, expanded);
    if (mono)
      Mix(pdev, level0, level1, expanded, rb.pattern);
    else
      std::memcpy(rb.pattern, expanded, 128);
  }
  void* store = BRUSHOBJ_pvAllocRbrush(bo, sizeof(RealizedBrush));
  if (!store) return FALSE;
  std::memcpy(store, &rb, sizeof rb);
  return TRUE;
}

WORD SelectBrush(DEVDATA* pdev, BRUSHOBJ* bo) {
  if (!pdev || !bo) return rpl::kBlackBrush;
  WORD id;
  RealizedBrush* rb = nullptr;
  if (bo->iSolidColor == 0xFFFFFFFF) {
    rb = static_cast<RealizedBrush*>(BRUSHOBJ_pvGetRbrush(bo));
    if (!rb) return kBrushNotRealized;
    id = rb->id;
  } else {
    id = RealizeHalftoneBrush(pdev, bo->iSolidColor);
  }
  Session* s = pdev->session;
  if (!(id & 0x8000) || id <= rpl::kHatchLast) {
    if (!s || !rb) return rpl::kBlackBrush;
    if (auto* known = dynamic_cast<BRobj*>(s->At(rb->downloaded));
        rb->downloaded && known && std::memcmp(known->pattern(), rb->pattern, sizeof rb->pattern) == 0) {
      s->SetResLastPage(rb->downloaded);
      return rb->downloaded;
    }
    BRobj* brush = s->New128BR(rb->pattern);
    if (!brush) return rpl::kBlackBrush;
    rb->downloaded = brush->id();
    return brush->id();
  }
  if (!s) return id == kGreyBase600 ? WORD(rpl::kWhiteBrush) : id == rpl::kWhiteBrush ? id : WORD(rpl::kBlackBrush);
  WORD uid = s->PredefinedBR(id);
  return uid ? uid : WORD(rpl::kBlackBrush);
}

WORD SelectPen(DEVDATA* pdev, BRUSHOBJ* pen) {
  if (!pdev || !pen || pen->iSolidColor == 0xFFFFFFFF) return rpl::kBlackBrush;
  const WORD id = RealizePen(pdev, pen->iSolidColor);
  Session* s = pdev->session;
  if (!s) return id == kGreyBase600 ? WORD(rpl::kWhiteBrush) : id == rpl::kWhiteBrush ? id : WORD(rpl::kBlackBrush);
  WORD uid = s->PredefinedBR(id);
  return uid ? uid : WORD(rpl::kBlackBrush);
}

}  // namespace tova::driver
