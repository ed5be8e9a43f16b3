// Regions of device pixels as bands of rectangles: set operations, and regions made from paths
// (filled under the alternate or winding rule, or stroked with a one-pixel line).
#include <algorithm>
#include <cstdint>
#include <utility>

#include "gdi/objects_p.h"

namespace tova::gdi {

namespace {

using Spans = std::vector<LONG>;

// Combines two sorted interval lists: op 0 intersection, 1 union, 2 first minus second.
Spans CombineSpans(const Spans& a, const Spans& b, int op) {
  // A list holds alternating left and right edges, and the sweep flips inA or inB at each edge,
  // writing x where the combined state changes. {0,10} minus {4,6} gives {0,4,6,10}.
  Spans out;
  std::size_t i = 0, j = 0;
  bool inA = false, inB = false;
  auto inside = [op](bool x, bool y) { return op == 0 ? (x && y) : op == 1 ? (x || y) : (x && !y); };
  bool was = false;
  while (i < a.size() || j < b.size()) {
    // A list that has run out reads as the largest value, so the other supplies the remaining
    // edges.
    const LONG xa = i < a.size() ? a[i] : INT32_MAX;
    const LONG xb = j < b.size() ? b[j] : INT32_MAX;
    const LONG x = std::min(xa, xb);
    // An edge present in both lists is taken from both before the state is tested. For the union
    // of {0,5} and {5,9} nothing changes at 5, and the result is {0,9}.
    if (xa == x) {
      inA = !inA;
      ++i;
    }
    if (xb == x) {
      inB = !inB;
      ++j;
    }
    const bool now = inside(inA, inB);
    if (now != was) {
      if (!out.empty() && out.back() == x)
        out.pop_back();  // touching intervals join
      else
        out.push_back(x);
      was = now;
    }
  }
  return out;
}

// Drops empty bands and extends the previous one when it touches and has the same spans. Bounds
// relies on the first, as it reads each band's first and last edge; operator== relies on the
// second, as it compares bands and not areas.
void PushBand(std::vector<Region::Band>& bands, LONG top, LONG bottom, Spans xs) {
  if (xs.empty() || top >= bottom) return;
  if (!bands.empty() && bands.back().bottom == top && bands.back().xs == xs) {
    bands.back().bottom = bottom;
    return;
  }
  bands.push_back({top, bottom, std::move(xs)});
}

Region Combine(const Region& a, const Region& b, int op) {
  std::vector<LONG> ys;
  for (const auto& r : {&a, &b})
    for (const auto& band : r->Bands()) {
      ys.push_back(band.top);
      ys.push_back(band.bottom);
    }
  // The sorted distinct edges cut the plane into strips in which neither region changes: bands
  // 0-10 and 5-15 give strips 0-5, 5-10 and 10-15.
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<Region::Band> out;
  std::size_t ia = 0, ib = 0;
  const auto& A = a.Bands();
  const auto& B = b.Bands();
  static const Spans kNone;
  for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
    const LONG y0 = ys[k], y1 = ys[k + 1];
    while (ia < A.size() && A[ia].bottom <= y0) ++ia;
    while (ib < B.size() && B[ib].bottom <= y0) ++ib;
    // Every band edge is in ys, so a band that covers the strip's top covers all of it. A region
    // with a gap here counts as having no spans.
    const Spans& sa = ia < A.size() && A[ia].top <= y0 ? A[ia].xs : kNone;
    const Spans& sb = ib < B.size() && B[ib].top <= y0 ? B[ib].xs : kNone;
    PushBand(out, y0, y1, CombineSpans(sa, sb, op));
  }
  return Region::FromBands(std::move(out));
}

// Rows of spans, gathered and then merged into bands.
class RowSpans {
 public:
  RowSpans(LONG top, LONG bottom) : top_(top), rows_(std::size_t(std::max<LONG>(bottom - top, 0))) {}
  void Add(LONG y, LONG left, LONG right) {
    if (y < top_ || std::size_t(y - top_) >= rows_.size() || left >= right) return;
    auto& row = rows_[std::size_t(y - top_)];
    // Pixels added one by one from left to right grow a single span; other orders are left for
    // Build to merge.
    if (!row.empty() && row.back().second == left)
      row.back().second = right;
    else
      row.emplace_back(left, right);
  }
  Region Build() {
    std::vector<Region::Band> bands;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      auto& row = rows_[k];
      if (row.empty()) continue;
      // Lines and figures may reach a row in any order, but the merge below needs spans sorted by
      // left edge. (0,3), (3,5) and (4,9) then become {0,9}.
      std::sort(row.begin(), row.end());
      Spans xs;
      for (const auto& [l, r] : row) {
        if (!xs.empty() && xs.back() >= l)
          xs.back() = std::max(xs.back(), r);
        else {
          xs.push_back(l);
          xs.push_back(r);
        }
      }
      const LONG y = top_ + LONG(k);
      PushBand(bands, y, y + 1, std::move(xs));
    }
    return Region::FromBands(std::move(bands));
  }

 private:
  LONG top_;
  std::vector<std::vector<std::pair<LONG, LONG>>> rows_;
};

// Pixels whose centre x (x * 16 + 8) lies in [xl, xr), in 28.4.
LONG FirstPixelAtOrAfter(long long xf) {
  // Rounds (xf - 8) / 16 up, with negative values handled apart because integer division truncates
  // towards zero. 8 gives pixel 0, 9 gives 1, and -9 gives -1, whose centre is at -8.
  const long long v = xf - 8;
  return LONG(v >= 0 ? (v + 15) / 16 : -((-v) / 16));
}

}  // namespace

// Takes the bands as they are, so the caller must supply them sorted from top to bottom, without
// overlap and each with spans.
Region Region::FromBands(std::vector<Band> bands) {
  Region r;
  r.bands_ = std::move(bands);
  return r;
}

// An empty or inverted rectangle gives an empty region.
Region Region::FromRect(const RECTL& rc) {
  Region r;
  if (rc.left < rc.right && rc.top < rc.bottom) r.bands_.push_back({rc.top, rc.bottom, {rc.left, rc.right}});
  return r;
}

Region Region::FromRects(std::span<const RECTL> rects) {
  // Pairwise unions, level by level.
  std::vector<Region> level;
  level.reserve(rects.size());
  for (const RECTL& rc : rects) level.push_back(FromRect(rc));
  // Each rectangle passes through about log2(n) unions instead of up to n. Five regions shrink to
  // 3, 2 and then 1, the odd one being carried to the next level.
  while (level.size() > 1) {
    std::vector<Region> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(level[i].Union(level[i + 1]));
    if (level.size() % 2) next.push_back(std::move(level.back()));
    level.swap(next);
  }
  return level.empty() ? Region() : std::move(level[0]);
}

Region Region::Intersect(const Region& o) const { return Combine(*this, o, 0); }
Region Region::Union(const Region& o) const { return Combine(*this, o, 1); }
Region Region::Subtract(const Region& o) const { return Combine(*this, o, 2); }

RECTL Region::Bounds() const {
  if (bands_.empty()) return {0, 0, 0, 0};
  RECTL b{INT32_MAX, bands_.front().top, INT32_MIN, bands_.back().bottom};
  for (const Band& band : bands_) {
    b.left = std::min(b.left, band.xs.front());
    b.right = std::max(b.right, band.xs.back());
  }
  return b;
}

std::vector<RECTL> Region::Rects() const {
  std::vector<RECTL> out;
  for (const Band& band : bands_)
    for (std::size_t k = 0; k + 1 < band.xs.size(); k += 2)
      out.push_back({band.xs[k], band.top, band.xs[k + 1], band.bottom});
  return out;
}

std::size_t Region::RectCount() const {
  std::size_t n = 0;
  for (const Band& band : bands_) n += band.xs.size() / 2;
  return n;
}

bool Region::Contains(LONG x, LONG y) const {
  for (const Band& band : bands_) {
    if (y < band.top || y >= band.bottom) continue;
    for (std::size_t k = 0; k + 1 < band.xs.size(); k += 2)
      if (x >= band.xs[k] && x < band.xs[k + 1]) return true;
    // Bands do not overlap vertically, so no later band can hold this row.
    return false;
  }
  return false;
}

bool Region::operator==(const Region& o) const { return bands_ == o.bands_; }

Region Region::FromPath(const Path& path, bool winding, const RECTL& limit) {
  return FillFigures(path.Figures(), winding, limit);
}

Region Region::FromCosmeticPath(const Path& path, const RECTL& limit) {
  return StrokeFigures(path.Figures(), limit, nullptr);
}

// The right and bottom edges are exclusive, hence the added 1.
RECTL PixelBoundsOf(const std::vector<Path::Figure>& figures, LONG grow) {
  bool first = true;
  RECTFX b{0, 0, 0, 0};
  for (const auto& f : figures)
    for (const POINTFIX& p : f.points) {
      if (first) {
        b = {p.x, p.y, p.x, p.y};
        first = false;
      }
      b = {std::min(b.xLeft, p.x), std::min(b.yTop, p.y), std::max(b.xRight, p.x), std::max(b.yBottom, p.y)};
    }
  return {FixToPixel(b.xLeft) - grow, FixToPixel(b.yTop) - grow, FixToPixel(b.xRight) + 1 + grow,
          FixToPixel(b.yBottom) + 1 + grow};
}

// Fills row by row: each row's centre line is crossed with the edges active there, and the sorted
// crossings bound the spans. An empty result is ambiguous without complete, which is false only
// when the work limit refused the fill.
Region FillFigures(const std::vector<Path::Figure>& figures, bool winding, const RECTL& limit, bool* complete) {
  if (complete) *complete = true;
  struct Edge {
    long long x0, y0, x1, y1;  // y0 < y1
    int dir;
  };
  std::vector<Edge> edges;
  for (const Path::Figure& f : figures) {
    const std::size_t n = f.points.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The wrap to the first point closes every figure for filling, even one not marked closed.
      const POINTFIX a = f.points[i], b = f.points[(i + 1) % n];
      // A horizontal edge cannot cross a row's centre line in a single point; its neighbours mark
      // the boundary.
      if (a.y == b.y) continue;
      if (a.y < b.y)
        edges.push_back({a.x, a.y, b.x, b.y, 1});
      else
        edges.push_back({b.x, b.y, a.x, a.y, -1});
    }
  }
  const RECTL pb = PixelBoundsOf(figures, 1);
  const LONG top = std::max(limit.top, pb.top), bottom = std::min(limit.bottom, pb.bottom);
  if (edges.empty() || top >= bottom || limit.left >= limit.right) return {};
  // The work is one step a row and one for each row an edge crosses: counted before any is done,
  // and a fill above the limit is refused rather than taking minutes.
  unsigned long long work = static_cast<unsigned long long>(bottom - top);
  for (const Edge& e : edges) {
    // The rows whose centre line (y * 16 + 8) lies in [y0, y1).
    const long long first = std::max<long long>(top, FirstPixelAtOrAfter(e.y0));
    const long long end = std::min<long long>(bottom, FirstPixelAtOrAfter(e.y1));
    if (end > first) work += static_cast<unsigned long long>(end - first);
  }
  if (work > kFillWorkLimit) {
    if (complete) *complete = false;
    return {};
  }
  // Sorted by upper end, so next only moves forward as the rows go down.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
  RowSpans rows(top, bottom);
  std::vector<const Edge*> active;
  std::vector<std::pair<long long, int>> xs;
  std::size_t next = 0;
  for (LONG y = top; y < bottom; ++y) {
    const long long yc = (long long)y * 16 + 8;
    while (next < edges.size() && edges[next].y0 <= yc) active.push_back(&edges[next++]);
    // Must follow the additions, so that an edge ending above this centre line is added and
    // removed in the same row. An edge counts while y0 <= yc < y1, so a vertex joining two
    // descending edges is crossed once, not twice.
    std::erase_if(active, [yc](const Edge* e) { return e->y1 <= yc; });
    xs.clear();
    for (const Edge* e : active) {
      if (e->y0 > yc) continue;
      const long long num = (e->x1 - e->x0) * (yc - e->y0);
      const long long den = e->y1 - e->y0;
      // Division truncates towards zero: -7 / 2 gives -3 and is stepped down to -4. Otherwise
      // edges leaning left would round the opposite way from those leaning right.
      long long q = num / den;
      if ((num % den != 0) && ((num < 0) != (den < 0))) --q;  // floor
      xs.emplace_back(e->x0 + q, e->dir);
    }
    std::sort(xs.begin(), xs.end());
    int count = 0;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
      // Winding sums the edge directions, while the alternate rule flips between 0 and 1. Two
      // nested squares drawn the same way count 1, 2, 1 and fill solid under winding; alternate
      // gives 1, 0, 1 and leaves a hole.
      count = winding ? count + xs[k].second : count ^ 1;
      if (count == 0) continue;
      const LONG l = std::max(FirstPixelAtOrAfter(xs[k].first), limit.left);
      // The right bound is the first pixel not filled, so two shapes sharing an edge neither
      // overlap nor leave a gap along it.
      const LONG r = std::min(FirstPixelAtOrAfter(xs[k + 1].first), limit.right);
      if (l < r) rows.Add(y, l, r);
    }
  }
  return rows.Build();
}

// A null style draws solid lines; otherwise only the pixels that InDash accepts are added.
Region StrokeFigures(const std::vector<Path::Figure>& figures, const RECTL& limit, const StyleWalk* style) {
  if (limit.left >= limit.right || limit.top >= limit.bottom) return {};
  const RECTL pb = PixelBoundsOf(figures, 1);
  const LONG top = std::max(limit.top, pb.top), bottom = std::min(limit.bottom, pb.bottom);
  if (top >= bottom) return {};
  RowSpans rows(top, bottom);
  long long pos = style ? style->start : 0;
  for (const Path::Figure& f : figures) {
    const std::size_t n = f.points.size();
    // Needs at least one point per figure, since n - 1 is unsigned and would wrap at 0. FiguresOf
    // passes on only figures of two or more.
    const std::size_t segments = n - 1 + (f.closed ? 1 : 0);
    for (std::size_t s = 0; s < segments; ++s) {
      const POINTFIX a = f.points[s], b = f.points[(s + 1) % n];
      const LineWalk w(FixToNearestPixel(a.x), FixToNearestPixel(a.y), FixToNearestPixel(b.x), FixToNearestPixel(b.y));
      // Only the indices whose major coordinate lies inside the limit are walked.
      const LONG start = w.xMajor ? w.ax : w.ay;
      const int sgn = w.xMajor ? w.sx : w.sy;
      const LONG lo = w.xMajor ? limit.left : top, hi = (w.xMajor ? limit.right : bottom) - 1;
      // Turns the limit into walk indices, so a long line costs only its visible part. Going
      // backwards the far bound comes first: from 10 down, pixels 4 to 7 are indices 3 to 6.
      long long i0 = sgn > 0 ? (long long)lo - start : (long long)start - hi;
      long long i1 = sgn > 0 ? (long long)hi - start : (long long)start - lo;
      i0 = std::max(i0, 0LL);
      i1 = std::min(i1, (long long)w.major);
      for (long long i = i0; i <= i1; ++i) {
        if (style && !style->InDash(pos + i)) continue;
        const POINTL p = w.At(LONG(i));
        // Checks x here because a mainly vertical line is limited only in y above. Rows outside
        // the range are dropped by RowSpans::Add.
        if (p.x >= limit.left && p.x < limit.right) rows.Add(p.y, p.x, p.x + 1);
      }
      // Counts the whole line, even what the limit cut off, so the dashes stay in place whatever
      // the limit. The position runs on through all figures, and a line's last pixel shares its
      // position with the next line's first.
      pos += w.major;
    }
  }
  return rows.Build();
}

}  // namespace tova::gdi
