// Brushes (realised through the driver's DrvRealizeBrush into engine-owned storage), colour
// translations, line attributes and the engine's multiply-divide.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gdi/objects_p.h"

namespace tova::gdi {

// ---------------------------------------------------------------------------------------------
Xlate Xlate::Trivial() {
  // XLATEOBJ_iXlate hands indices back unchanged under XO_TRIVIAL. NextUniq never returns 0, so
  // this identifier can't match that of a table.
  Xlate x;
  x.xlo_.iUniq = 0;
  x.xlo_.flXlate = XO_TRIVIAL;
  return x;
}

// pulXlate aims into the object's own table_, so each copy has to point it at its own vector. An
// empty table leaves it null, and XLATEOBJ_iXlate then answers 0.
Xlate Xlate::Table(std::vector<ULONG> entries) {
  Xlate x;
  x.table_ = std::move(entries);
  x.xlo_.iUniq = NextUniq();
  x.xlo_.flXlate = XO_TABLE;
  x.xlo_.iSrcType = USHORT(PAL_INDEXED);
  x.xlo_.iDstType = USHORT(PAL_RGB);
  x.xlo_.cEntries = ULONG(x.table_.size());
  x.xlo_.pulXlate = x.table_.empty() ? nullptr : x.table_.data();
  return x;
}

// The copied xlo_ still points into the source's vector and would dangle once the source is gone.
// The identifier is kept, since the entries are the same.
Xlate::Xlate(const Xlate& o) : xlo_(o.xlo_), table_(o.table_) {
  xlo_.pulXlate = table_.empty() ? nullptr : table_.data();
}

Xlate& Xlate::operator=(const Xlate& o) {
  xlo_ = o.xlo_;
  table_ = o.table_;
  xlo_.pulXlate = table_.empty() ? nullptr : table_.data();
  return *this;
}

// ---------------------------------------------------------------------------------------------
LineAttrs LineAttrs::Cosmetic(std::vector<LONG> style, LONG styleState) {
  // Without LA_GEOMETRIC, width and style entries are read through the integer member of
  // FLOAT_LONG, so only .l is written here.
  LineAttrs a;
  for (LONG s : style) a.style_.push_back(FLOAT_LONG{.l = s});
  a.la_.fl = a.style_.empty() ? 0 : LA_STYLED;
  a.la_.iJoin = JOIN_ROUND;
  a.la_.iEndCap = ENDCAP_ROUND;
  a.la_.elWidth.l = 1;
  a.la_.eMiterLimit = 10.0f;
  a.la_.elStyleState.l = styleState;
  // Has to follow the last push_back, which may move the storage that pstyle points to.
  a.Fix();
  return a;
}

// The floating-point counterpart of Cosmetic: LA_GEOMETRIC tells readers to take width and style
// from .e, in pixels.
LineAttrs LineAttrs::Geometric(FLOATL width, ULONG join, ULONG endCap, std::vector<FLOATL> style) {
  LineAttrs a;
  for (FLOATL s : style) a.style_.push_back(FLOAT_LONG{.e = s});
  a.la_.fl = LA_GEOMETRIC | (a.style_.empty() ? 0 : LA_STYLED);
  a.la_.iJoin = join;
  a.la_.iEndCap = endCap;
  a.la_.elWidth.e = width;
  a.la_.eMiterLimit = 10.0f;
  a.la_.elStyleState.l = 0;
  a.Fix();
  return a;
}

LineAttrs::LineAttrs(const LineAttrs& o) : la_(o.la_), style_(o.style_) { Fix(); }
LineAttrs& LineAttrs::operator=(const LineAttrs& o) {
  la_ = o.la_;
  style_ = o.style_;
  Fix();
  return *this;
}

// Restores the rule that cstyle and pstyle describe this object's own style_; without a style they
// are 0 and null. Anything that changes or copies style_ must call it.
void LineAttrs::Fix() {
  la_.cstyle = ULONG(style_.size());
  la_.pstyle = style_.empty() ? nullptr : style_.data();
}

// ---------------------------------------------------------------------------------------------
struct BrushObjectImpl : BRUSHOBJ {
  BrushSpec spec;
  // Null until Bind; Realize then returns null.
  PFN_DrvRealizeBrush realize = nullptr;
  SURFOBJ* target = nullptr;  // valid during the drawing call that bound it
  HSURF boundSurface = nullptr;
  DHPDEV boundPdev = nullptr;
  ULONG background = 0xFFFFFF;
  bool transparent = false;
  // Counts calls to the driver, including those that fail.
  int realizations = 0;
  // Storage of the realisation being made and of the one in force.
  std::unique_ptr<std::max_align_t[]> pending;
  // pvRbrush points into this block, so the two change together.
  std::unique_ptr<std::max_align_t[]> realized;
  // Made on first use from spec alone, so it outlives Drop and serves later realisations.
  HSURF pattern = nullptr;

  ~BrushObjectImpl() {
    if (pattern) EngDeleteSurface(pattern);
  }
  // Realize returns any non-null pvRbrush at once, so clearing it is what forces a new
  // realisation.
  void Drop() {
    realized.reset();
    pvRbrush = nullptr;
  }
  SURFOBJ* PatternSurface();
  PVOID Realize();
};

namespace {

// 8x8 hatches, bit 1 on the hatch lines, rows top to bottom (most significant bit leftmost).
constexpr BYTE kHatches[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal (top left to bottom right)
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

}  // namespace

SURFOBJ* BrushObjectImpl::PatternSurface() {
  if (!pattern) {
    if (spec.kind == BrushSpec::Kind::Hatch) {
      pattern = EngCreateBitmap({8, 8}, 4, BMF_1BPP, BMF_TOPDOWN, nullptr);
      if (!pattern) return nullptr;
      SURFOBJ* so = EngLockSurface(pattern);
      auto* bits = static_cast<BYTE*>(so->pvScan0);
      // Rows are lDelta bytes apart, not one; hatch numbers above 5 fall back to the diagonal
      // cross.
      for (int y = 0; y < 8; ++y) bits[y * so->lDelta] = kHatches[std::min<ULONG>(spec.hatch, 5)][y];
    } else {
      const ULONG bpp = spec.patternFormat == BMF_24BPP ? 24 : 1;
      const SIZEL size{std::max<LONG>(spec.patternSize.cx, 1), std::max<LONG>(spec.patternSize.cy, 1)};
      pattern = EngCreateBitmap(size, 0, spec.patternFormat == BMF_24BPP ? BMF_24BPP : BMF_1BPP, BMF_TOPDOWN, nullptr);
      if (!pattern) return nullptr;
      SURFOBJ* so = EngLockSurface(pattern);
      // Source rows are padded to 32 bits: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8
      // words, so 32 bytes.
      const std::size_t stride = ((std::size_t(size.cx) * bpp + 31) / 32) * 4;
      auto* bits = static_cast<BYTE*>(so->pvScan0);
      for (LONG y = 0; y < size.cy; ++y) {
        const std::size_t from = std::size_t(y) * stride;
        // patternBits may be shorter than the size implies: copying stops at its end, and a last
        // partial row is copied only as far as it goes.
        if (from >= spec.patternBits.size()) break;
        std::memcpy(bits + std::size_t(y) * so->lDelta, spec.patternBits.data() + from,
                    std::min(stride, spec.patternBits.size() - from));
      }
    }
  }
  return EngLockSurface(pattern);
}

// Returns the cached realisation or has the driver make one. The driver's callback is expected to
// take storage from BRUSHOBJ_pvAllocRbrush, which fills pending; only on success does that block
// become realized. Solid and unbound brushes give null.
PVOID BrushObjectImpl::Realize() {
  if (pvRbrush) return pvRbrush;
  if (spec.kind == BrushSpec::Kind::Solid || !realize) return nullptr;
  SURFOBJ* patternSo = PatternSurface();
  if (!patternSo) return nullptr;
  Xlate xlate = Xlate::Trivial();
  ULONG hatch = HS_DDI_MAX;
  if (spec.kind == BrushSpec::Kind::Hatch) {
    // Entry 0 colours the 0 bits (background), entry 1 the hatch lines. 24-bit patterns keep the
    // trivial translation because their pixels already hold colours.
    xlate = Xlate::Table({transparent ? background : spec.background, spec.color});
    hatch = std::min<ULONG>(spec.hatch, HS_DIAGCROSS);
  } else if (spec.patternFormat != BMF_24BPP) {
    xlate = Xlate::Table({spec.patternColors[0], spec.patternColors[1]});
  }
  ++realizations;
  pending.reset();
  // Success without an allocation counts as failure, which is why pending is emptied before the
  // call.
  if (!realize(this, target, patternSo, nullptr, xlate.Object(), hatch) || !pending) {
    pending.reset();
    return nullptr;
  }
  realized = std::move(pending);
  pvRbrush = realized.get();
  return pvRbrush;
}

Brush::Brush(BrushSpec spec) : impl_(std::make_unique<BrushObjectImpl>()) {
  impl_->spec = std::move(spec);
  // 0xFFFFFFFF marks a brush that isn't solid; masking to 24 bits keeps a solid colour from ever
  // matching it. The kind is read from impl_->spec because the parameter has been moved from.
  impl_->iSolidColor = impl_->spec.kind == BrushSpec::Kind::Solid ? (impl_->spec.color & 0xFFFFFF) : 0xFFFFFFFF;
  impl_->pvRbrush = nullptr;
  impl_->flColorType = 0;
}
Brush::~Brush() = default;

void Brush::Bind(PFN_DrvRealizeBrush realize, SURFOBJ* target, ULONG background, bool transparent) {
  BrushObjectImpl& b = *impl_;
  // The binding is compared by value: the surface bound before may be gone (another device context
  // shares this brush), and surface handles are never reused.
  const HSURF surface = target ? target->hsurf : nullptr;
  const DHPDEV pdev = target ? target->dhpdev : nullptr;
  const bool same = b.realize == realize && b.boundSurface == surface && b.boundPdev == pdev &&
                    b.background == background && b.transparent == transparent;
  // A realisation depends on driver, surface and background, so a change in any of them discards
  // it. target is refreshed even when nothing changed, as the pointer is good only for the current
  // call.
  if (!same) b.Drop();
  b.boundSurface = surface;
  b.boundPdev = pdev;
  b.realize = realize;
  b.target = target;
  b.background = background;
  b.transparent = transparent;
}

BRUSHOBJ* Brush::Object() { return impl_.get(); }
const BrushSpec& Brush::Spec() const { return impl_->spec; }
int Brush::Realizations() const { return impl_->realizations; }

namespace {
// Weighted brightness with red in the low byte: pure green gives 59 * 255 / 100 = 150, light; pure
// red gives 76, dark.
bool Dark(ULONG c) { return (30 * (c & 0xFF) + 59 * ((c >> 8) & 0xFF) + 11 * ((c >> 16) & 0xFF)) / 100 < 128; }
}  // namespace

// Gives the black-or-white value of one pixel and whether it is hatch background, which PaintBits
// mixes with the other half of the mix. A null brush is black.
BrushInk InkAt(BRUSHOBJ* pbo, LONG x, LONG y) {
  if (!pbo) return {true, false};
  if (pbo->iSolidColor != 0xFFFFFFFF) return {Dark(pbo->iSolidColor), false};
  const auto* b = static_cast<BrushObjectImpl*>(pbo);
  const BrushSpec& s = b->spec;
  // Masking also wraps negative coordinates: -1 & 7 is 7.
  const int px = int(x & 7), py = int(y & 7);
  if (s.kind == BrushSpec::Kind::Hatch) {
    const bool line = (kHatches[std::min<ULONG>(s.hatch, 5)][py] >> (7 - px)) & 1;
    return {Dark(line ? s.color : (b->transparent ? b->background : s.background)), !line};
  }
  const LONG w = std::max<LONG>(s.patternSize.cx, 1), h = std::max<LONG>(s.patternSize.cy, 1);
  // The remainder of a negative number is negative in C++, hence the second step: x = -1 with w =
  // 10 gives -1, then 9.
  const LONG col = ((x % w) + w) % w, row = ((y % h) + h) % h;
  const ULONG bpp = s.patternFormat == BMF_24BPP ? 24 : 1;
  const std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  const std::size_t at = std::size_t(row) * stride + (bpp == 24 ? std::size_t(col) * 3 : std::size_t(col) / 8);
  // Pixels beyond the supplied bits count as black; for 24 bits the last of the three bytes must
  // exist too.
  if (at + (bpp == 24 ? 2 : 0) >= s.patternBits.size()) return {true, false};
  if (bpp == 24) {
    const BYTE* p = s.patternBits.data() + at;
    // The bytes lie blue, green, red, while Dark wants red lowest.
    return {Dark(ULONG(p[2]) | ULONG(p[1]) << 8 | ULONG(p[0]) << 16), false};
  }
  const int bit = (s.patternBits[at] >> (7 - col % 8)) & 1;
  return {Dark(s.patternColors[bit]), false};
}

}  // namespace tova::gdi

using tova::gdi::BrushObjectImpl;

// Called by the driver while Realize runs. The zeroed block goes to pending, leaving the
// realisation in force alone. The size limit of 1 << 24 also keeps the rounding up to whole
// max_align_t units from overflowing.
PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj) {
  if (!pbo || cj == 0 || cj > (1u << 24)) return nullptr;
  auto* b = static_cast<BrushObjectImpl*>(pbo);
  const std::size_t n = (cj + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  b->pending.reset(new (std::nothrow) std::max_align_t[n]);
  if (b->pending) std::memset(static_cast<void*>(b->pending.get()), 0, n * sizeof(std::max_align_t));
  return b->pending.get();
}

PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo) {
  if (!pbo) return nullptr;
  return static_cast<BrushObjectImpl*>(pbo)->Realize();
}

ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo) { return pbo ? pbo->iSolidColor : 0xFFFFFFFF; }

// An index outside the table gives 0, not the index itself; a null or non-table translation
// returns the colour as is.
ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor) {
  if (!pxlo || (pxlo->flXlate & XO_TRIVIAL) || !(pxlo->flXlate & XO_TABLE)) return iColor;
  return iColor < pxlo->cEntries && pxlo->pulXlate ? pxlo->pulXlate[iColor] : 0;
}

// A null pPal asks for the entry count; otherwise at most cPal entries are copied and their number
// returned.
ULONG XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG, ULONG cPal, ULONG* pPal) {
  if (!pxlo || !(pxlo->flXlate & XO_TABLE) || !pxlo->pulXlate) return 0;
  if (!pPal) return pxlo->cEntries;
  const ULONG n = std::min(cPal, pxlo->cEntries);
  std::copy(pxlo->pulXlate, pxlo->pulXlate + n, pPal);
  return n;
}

// Rounds halves away from zero by working on magnitudes: 7 * 1 / 2 is (7 + 1) / 2 = 4, and -7
// gives -4. The result -1 also stands for division by zero and overflow.
INT EngMulDiv(INT a, INT b, INT c) {
  if (c == 0) return -1;
  const long long p = (long long)a * b;
  const bool negative = (p < 0) != (c < 0);
  const unsigned long long ap = (unsigned long long)(p < 0 ? -p : p);
  // Widened before negating, since the lowest INT has no positive counterpart.
  const unsigned long long ac = (unsigned long long)(c < 0 ? -(long long)c : c);
  const unsigned long long q = (ap + ac / 2) / ac;
  // A negative result may reach 2^31 in magnitude, one more than a positive one.
  if (q > 0x7FFFFFFFull + (negative ? 1 : 0)) return -1;
  return negative ? INT(-(long long)q) : INT(q);
}
