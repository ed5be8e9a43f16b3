// Clip objects: a region handed to a driver with its complexity, enumerated as rectangles in
// batches and in any of the four directions.
#include <algorithm>
#include <atomic>
#include <cstddef>

#include "gdi/objects_p.h"

namespace tova::gdi {

// The counter wraps after 2^32 calls; 0 is then skipped, as Xlate::Trivial uses it.
ULONG NextUniq() {
  static std::atomic<ULONG> next{1};
  ULONG v = next.fetch_add(1);
  if (v == 0) v = next.fetch_add(1);
  return v;
}

namespace {

// Shared edges count as inside, so a rectangle is inside itself.
bool Inside(const RECTL& inner, const RECTL& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

std::unique_ptr<ClipObject> Make(Region area, BYTE dc) {
  auto c = std::make_unique<ClipObject>();
  c->area = std::move(area);
  c->iUniq = NextUniq();
  c->rclBounds = c->area.Bounds();
  c->iDComplexity = dc;
  // Describes the whole region whatever dc says: up to 1 rectangle is FC_RECT, 2 to 4 FC_RECT4, 5
  // or more FC_COMPLEX.
  c->iFComplexity = c->area.RectCount() <= 1 ? FC_RECT : c->area.RectCount() <= 4 ? FC_RECT4 : FC_COMPLEX;
  c->iMode = TC_RECTANGLES;
  c->fjOptions = 0;
  return c;
}

}  // namespace

Clip::Clip() : impl_(Make({}, DC_RECT)) {}
Clip::~Clip() = default;
Clip::Clip(Clip&&) noexcept = default;
Clip& Clip::operator=(Clip&&) noexcept = default;

Clip Clip::Trivial(const RECTL& bounds) {
  Clip c;
  c.impl_ = Make(Region::FromRect(bounds), DC_TRIVIAL);
  // Reports the bounds exactly as the caller gave them, whatever the region makes of them.
  c.impl_->rclBounds = bounds;
  return c;
}

// Picks the cheapest complexity that still clips correctly. One rectangle holding all of
// drawBounds needs no clipping; one that cuts it, or an empty region, is DC_RECT.
Clip Clip::ForRegion(const Region& region, const RECTL* drawBounds) {
  Clip c;
  const std::size_t n = region.RectCount();
  if (n == 1 && drawBounds && Inside(*drawBounds, region.Bounds())) {
    c.impl_ = Make(region, DC_TRIVIAL);
  } else if (n <= 1) {
    c.impl_ = Make(region, DC_RECT);
  } else {
    // Only the part that the drawing can touch counts: a complex region may be one rectangle there.
    Region near = drawBounds ? region.Intersect(Region::FromRect(*drawBounds)) : region;
    if (drawBounds && near.RectCount() <= 1) {
      c.impl_ = Make(std::move(near), DC_RECT);
    } else {
      // The full region is kept here, not the part near the drawing.
      c.impl_ = Make(region, DC_COMPLEX);
    }
  }
  return c;
}

// Stays DC_COMPLEX even for a single rectangle; PaintRegion hands its area to the driver this way.
Clip Clip::Complex(const Region& region) {
  Clip c;
  c.impl_ = Make(region, DC_COMPLEX);
  return c;
}

const Region& Clip::Area() const { return impl_->area; }
bool Clip::Empty() const { return impl_->area.Empty(); }
CLIPOBJ* Clip::Object() { return impl_.get(); }

// Null gives an empty region, not an unlimited one, so Limit tests for null first.
Region RegionOfClip(CLIPOBJ* pco) {
  if (!pco) return {};
  return static_cast<ClipObject*>(pco)->area;
}

}  // namespace tova::gdi

using tova::gdi::ClipObject;

// Lays out all rectangles in the asked order and rewinds, ready for CLIPOBJ_bEnum. More than
// cLimit changes only the returned count to 0xFFFFFFFF; the list stays complete.
ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL, ULONG, ULONG iDirection, ULONG cLimit) {
  if (!pco) return 0xFFFFFFFF;
  auto* c = static_cast<ClipObject*>(pco);
  c->order.clear();
  c->next = 0;
  const auto& bands = c->area.Bands();
  const bool up = iDirection == CD_RIGHTUP || iDirection == CD_LEFTUP;
  const bool left = iDirection == CD_LEFTDOWN || iDirection == CD_LEFTUP;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const auto& band = bands[up ? bands.size() - 1 - b : b];
    const std::size_t n = band.xs.size() / 2;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t j = left ? n - 1 - k : k;
      // xs holds left and right edges in pairs: with three pairs going left, k = 0 takes j = 2, so
      // xs[4] and xs[5].
      c->order.push_back({band.xs[2 * j], band.top, band.xs[2 * j + 1], band.bottom});
    }
  }
  return c->order.size() <= cLimit ? ULONG(c->order.size()) : 0xFFFFFFFF;
}

// Continues where the last call stopped. With 5 rectangles and room for 2, the batches are 2, 2
// and 1, returning TRUE, TRUE, FALSE; the batch that comes with FALSE still has to be used.
BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pv) {
  if (!pco || !pv) return FALSE;
  auto* c = static_cast<ClipObject*>(pco);
  auto* out = reinterpret_cast<ENUMRECTS*>(pv);
  constexpr std::size_t kHead = offsetof(ENUMRECTS, arcl);
  // Also keeps the unsigned subtraction below from wrapping.
  if (cj < kHead) return FALSE;
  out->c = 0;
  const std::size_t room = (cj - kHead) / sizeof(RECTL);
  if (room == 0) return FALSE;  // no rectangle fits: the enumeration ends rather than never advancing
  const std::size_t n = std::min(room, c->order.size() - c->next);
  RECTL* rects = out->arcl;
  for (std::size_t i = 0; i < n; ++i) rects[i] = c->order[c->next + i];
  out->c = ULONG(n);
  c->next += n;
  return c->next < c->order.size() ? TRUE : FALSE;
}
