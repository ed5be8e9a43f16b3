// Engine paths: building (Bézier curves flattened to lines), record enumeration, bounds and the
// enumeration of a path's lines as pixel runs inside a clip region.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "gdi/objects_p.h"

namespace tova::gdi {

namespace {

// Builds paths as figures of clamped fixed-point points and serves them back to drivers through
// the PATHOBJ calls. Every line, including those a curve is flattened into, goes through Append,
// which opens a figure on demand. Object ends the open figure and recounts the lines before the
// driver sees them. Two independent cursors live in the same PathObject: one for point records,
// one for clipped lines. The clipped one needs PATHOBJ_vEnumStartClipLines first, as that call
// sets the clip region, the dash state and the start position.
FIX ClampFix(FIX v) { return std::clamp<FIX>(v, -kMaxFix, kMaxFix); }
POINTFIX Clamp(POINTFIX p) { return {ClampFix(p.x), ClampFix(p.y)}; }

}  // namespace

// Reduces the line to steps along its longer axis, x winning ties. From (2,5) to (-1,6): sx is -1,
// sy 1, major 3 and minor 1, so the walk has 4 pixels, indices 0 to 3. Differences are taken in 64
// bits because two LONGs can lie further apart than a LONG holds.
LineWalk::LineWalk(LONG x0, LONG y0, LONG x1, LONG y1) : ax(x0), ay(y0) {
  const long long dx = (long long)x1 - x0, dy = (long long)y1 - y0;
  sx = dx < 0 ? -1 : 1;
  sy = dy < 0 ? -1 : 1;
  const long long adx = std::llabs(dx), ady = std::llabs(dy);
  xMajor = adx >= ady;
  major = LONG(std::max(adx, ady));
  minor = LONG(std::min(adx, ady));
}

POINTL LineWalk::At(LONG i) const {
  // A one-pixel line has no major length, so its minor offset is taken as 0 without asking
  // MinorOffset.
  const LONG m = major ? MinorOffset(i) : 0;
  if (xMajor) return {ax + sx * i, ay + sy * m};
  return {ax + sx * m, ay + sy * i};
}

void PathObject::Recount() {
  ULONG lines = 0;
  // A closed figure has one more line, back to its first point: 4 points make 3 lines open and 4
  // closed.
  for (const FigureRange& f : figures) lines += ULONG(f.count - 1 + (f.closed ? 1 : 0));
  cCurves = lines;
  fl = 0;
}

void PathObject::EndFigure() {
  if (figureOpen && !figures.empty() && figures.back().count < 2) {
    // The last figure's points sit at the end of the array, so cutting at its first index removes
    // only them.
    points.resize(figures.back().first);
    figures.pop_back();
  }
  figureOpen = false;
}

// Once the point limit is reached ok stays false, and each later append is refused.
bool PathObject::Append(POINTFIX p) {
  if (!ok) return false;
  if (points.size() >= kMaxPathPoints) {
    ok = false;
    return false;
  }
  p = Clamp(p);
  // The start point is stored only when a first line arrives, so a MoveTo with nothing after it
  // leaves no figure behind.
  if (!figureOpen) {
    figures.push_back({points.size(), 1, false});
    points.push_back(current);
    figureOpen = true;
  }
  points.push_back(p);
  ++figures.back().count;
  current = p;
  return true;
}

Path::Path() : impl_(std::make_unique<PathObject>()) { impl_->Recount(); }
Path::~Path() = default;
Path::Path(Path&&) noexcept = default;
Path& Path::operator=(Path&&) noexcept = default;

void Path::MoveTo(POINTFIX p) {
  impl_->EndFigure();
  impl_->current = Clamp(p);
}

void Path::LineTo(POINTFIX p) { impl_->Append(p); }

// Flattens the cubic into n lines at equal steps of t, n being the larger of two needs: closeness
// to the curve and lines no longer than a pixel.
void Path::BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p3) {
  PathObject& o = *impl_;
  const POINTFIX p0 = o.current;
  c1 = Clamp(c1);
  c2 = Clamp(c2);
  p3 = Clamp(p3);
  // The second differences bound the curve's deviation from its chords: with n lines the error is at
  // most 3/4 x max |second difference| / n^2.
  const double ddx = std::max(std::fabs(double(p0.x) - 2.0 * c1.x + c2.x), std::fabs(double(c1.x) - 2.0 * c2.x + p3.x));
  const double ddy = std::max(std::fabs(double(p0.y) - 2.0 * c1.y + c2.y), std::fabs(double(c1.y) - 2.0 * c2.y + p3.y));
  const double dd = std::hypot(ddx, ddy);
  // The error bound solved for n, so that 0.75 * dd / n^2 stays within kFlattenTolerance.
  const int forTolerance = int(std::ceil(std::sqrt(0.75 * dd / kFlattenTolerance)));
  // Lines no longer than a pixel on either axis: the curve's speed on an axis is at most three times
  // the longest step of its control points there, so that many lines of 15/16 pixel at most. A
  // one-pixel line through the points then lights just the pixels nearest the curve's points, each
  // within a pixel of the curve, with no pixel between them that a longer chord would place.
  const double leg =
      std::max({std::fabs(double(c1.x) - p0.x), std::fabs(double(c2.x) - c1.x), std::fabs(double(p3.x) - c2.x),
                std::fabs(double(c1.y) - p0.y), std::fabs(double(c2.y) - c1.y), std::fabs(double(p3.y) - c2.y)});
  // Coordinates are in sixteenths of a pixel. With a longest step of 80 (5 pixels), 3 * 80 / 15
  // gives 16 lines, each at most 15 units on an axis.
  const double forPixels = std::ceil(3.0 * leg / 15.0);
  // At least one line, so a curve whose points all coincide still appends its end point;
  // kMaxCurveLines overrides both needs.
  const int n = int(std::clamp(std::max<double>(forTolerance, forPixels), 1.0, double(kMaxCurveLines)));
  for (int i = 1; i <= n; ++i) {
    const double t = double(i) / n, u = 1.0 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    const double x = b0 * p0.x + b1 * c1.x + b2 * c2.x + b3 * p3.x;
    const double y = b0 * p0.y + b1 * c1.y + b2 * c2.y + b3 * p3.y;
    // The last point is p3 itself rather than a rounded sum, so the next segment starts exactly
    // where the caller ended this one.
    const POINTFIX p = i == n ? p3 : POINTFIX{FIX(std::lround(x)), FIX(std::lround(y))};
    if (!o.Append(p)) break;
  }
}

void Path::CloseFigure() {
  PathObject& o = *impl_;
  if (o.figureOpen && !o.figures.empty()) {
    o.figures.back().closed = true;
    // The position returns to the figure's start, so a LineTo after closing opens a new figure
    // from there. It is read before EndFigure, which may drop the figure.
    o.current = o.points[o.figures.back().first];
  }
  o.EndFigure();
}

// A single point adds no figure: no line opens one, so CloseFigure finds nothing to close.
void Path::AddPolygon(std::span<const POINTFIX> points) {
  if (points.empty()) return;
  MoveTo(points[0]);
  for (std::size_t i = 1; i < points.size(); ++i) impl_->Append(points[i]);
  CloseFigure();
}

bool Path::Ok() const { return impl_->ok; }
bool Path::Empty() const { return impl_->figures.empty(); }
std::size_t Path::PointCount() const { return impl_->points.size(); }
// PATHOBJ_bEnum advances by at most this many points, so a limit of 0 would keep it on the same
// point for good.
void Path::SetRecordLimit(std::size_t points) { impl_->recordLimit = std::max<std::size_t>(points, 2); }

// The spans point into the object's own array and are valid only until its points change.
std::vector<Path::Figure> FiguresOf(const PathObject& o) {
  std::vector<Path::Figure> out;
  for (const FigureRange& f : o.figures)
    if (f.count >= 2) out.push_back({std::span<const POINTFIX>(o.points.data() + f.first, f.count), f.closed});
  return out;
}

std::vector<Path::Figure> Path::Figures() const { return FiguresOf(*impl_); }

// The right and bottom edges are the largest coordinates themselves, not one past them. A path
// without figures gives all zeros.
RECTFX Path::Bounds() const {
  RECTFX r{0, 0, 0, 0};
  bool first = true;
  for (const FigureRange& f : impl_->figures)
    for (std::size_t i = f.first; i < f.first + f.count; ++i) {
      const POINTFIX p = impl_->points[i];
      if (first) {
        r = {p.x, p.y, p.x, p.y};
        first = false;
      } else {
        r.xLeft = std::min(r.xLeft, p.x);
        r.yTop = std::min(r.yTop, p.y);
        r.xRight = std::max(r.xRight, p.x);
        r.yBottom = std::max(r.yBottom, p.y);
      }
    }
  return r;
}

RECTL Path::PixelBounds(LONG grow) const {
  const RECTFX b = Bounds();
  // The added 1 turns the last pixel touched into an exclusive edge.
  return {FixToPixel(b.xLeft) - grow, FixToPixel(b.yTop) - grow, FixToPixel(b.xRight) + 1 + grow,
          FixToPixel(b.yBottom) + 1 + grow};
}

// The line count is made when a driver is handed the object.
PATHOBJ* Path::Object() {
  // Building may go on afterwards, but the next line then starts a new figure, and Object must be
  // called again to bring cCurves up to date. The path keeps ownership of the result.
  impl_->EndFigure();
  impl_->Recount();
  return impl_.get();
}

}  // namespace tova::gdi

using tova::gdi::PathObject;

void PATHOBJ_vEnumStart(PATHOBJ* ppo) {
  if (!ppo) return;
  auto* o = static_cast<PathObject*>(ppo);
  o->enumFigure = 0;
  o->enumOffset = 0;
}

// Returns one record of consecutive points from a single figure. With a limit of 4, a figure of 10
// points comes as 4, 4 and 2, without repeating a point between records. The result tells whether
// more follow, so the last record arrives with FALSE and must be used before the result is tested.
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd) {
  if (!ppo || !ppd) return FALSE;
  auto* o = static_cast<PathObject*>(ppo);
  *ppd = {0, 0, nullptr};
  if (o->enumFigure >= o->figures.size()) return FALSE;
  const tova::gdi::FigureRange& f = o->figures[o->enumFigure];
  const std::size_t n = std::min(o->recordLimit, f.count - o->enumOffset);
  // Points into the path's own array, so the record is valid only while the path is unchanged.
  ppd->pptfx = o->points.data() + f.first + o->enumOffset;
  ppd->count = ULONG(n);
  if (o->enumOffset == 0) ppd->flags |= PD_BEGINSUBPATH | (o->enumFigure == 0 ? PD_RESETSTYLE : 0);
  o->enumOffset += n;
  if (o->enumOffset >= f.count) {
    ppd->flags |= PD_ENDSUBPATH | (f.closed ? PD_CLOSEFIGURE : 0);
    ++o->enumFigure;
    o->enumOffset = 0;
  }
  return o->enumFigure < o->figures.size() ? TRUE : FALSE;
}

void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx) {
  if (!ppo || !prectfx) return;
  auto* o = static_cast<PathObject*>(ppo);
  RECTFX r{0, 0, 0, 0};
  bool first = true;
  for (const auto& f : o->figures)
    for (std::size_t i = f.first; i < f.first + f.count; ++i) {
      const POINTFIX p = o->points[i];
      if (first) {
        r = {p.x, p.y, p.x, p.y};
        first = false;
      }
      r = {std::min(r.xLeft, p.x), std::min(r.yTop, p.y), std::max(r.xRight, p.x), std::max(r.yBottom, p.y)};
    }
  *prectfx = r;
}

void PATHOBJ_vEnumStartClipLines(PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso, LINEATTRS* pla) {
  if (!ppo) return;
  auto* o = static_cast<PathObject*>(ppo);
  o->clipArea = tova::gdi::RegionOfClip(pco);
  o->styleUnit = 1;
  if (pso) {
    // Kept at 1 or more because NextLine divides by it.
    if (const auto* e = tova::gdi::DeviceEntries(pso->hdev)) o->styleUnit = std::max<LONG>(e->styleStep, 1);
  }
  o->styleTotal = 0;
  o->stylePos = 0;
  if (pla && (pla->fl & LA_STYLED) && pla->pstyle && pla->cstyle) {
    long long sum = 0;
    // Only the first 64 entries count towards the pattern length. Negative lengths count as 0, and
    // geometric ones lose their fraction.
    for (ULONG i = 0; i < pla->cstyle && i < 64; ++i) {
      const long long e = (pla->fl & LA_GEOMETRIC) ? (long long)pla->pstyle[i].e : pla->pstyle[i].l;
      sum += std::max<long long>(e, 0);
    }
    const long long total = sum * o->styleUnit;
    // A zero total would make the remainders below divide by zero, and a huge one would not fit a
    // LONG. Either way styleTotal stays 0 and the lines report style state 0.
    if (total > 0 && total < 0x7FFF0000) {
      o->styleTotal = LONG(total);
      const LONG state = pla->elStyleState.l;
      // The high word holds whole style units and the low word the remainder. With a unit of 3 and
      // a total of 6, state 0x00020001 is 2 * 3 + 1 = 7, which wraps to 1.
      o->stylePos = LONG((((long long)(state >> 16) & 0xFFFF) * o->styleUnit + (state & 0xFFFF)) % total);
    }
  }
  o->lineFigure = 0;
  o->lineIndex = 0;
  o->lineLoaded = false;
  o->runs.clear();
  o->runPos = 0;
}

namespace {

// The runs (pixel indices along the major axis) of the line a-b that lie inside `area`.
void LineRuns(const tova::gdi::Region& area, POINTFIX a, POINTFIX b, std::vector<RUN>& runs) {
  using tova::gdi::FixToNearestPixel;
  runs.clear();
  const tova::gdi::LineWalk w(FixToNearestPixel(a.x), FixToNearestPixel(a.y), FixToNearestPixel(b.x),
                              FixToNearestPixel(b.y));
  const POINTL end = w.At(w.major);
  const LONG lx = std::min<LONG>(w.ax, end.x), hx = std::max<LONG>(w.ax, end.x);
  const LONG ly = std::min<LONG>(w.ay, end.y), hy = std::max<LONG>(w.ay, end.y);
  // The i range where the major coordinate lies in [lo, hi] (inclusive pixel coordinates).
  auto majorRange = [&](LONG start, int s, LONG lo, LONG hi, long long& i0, long long& i1) {
    // On a walk towards smaller coordinates the high bound is met first: from 10 down, pixels 4 to
    // 7 are indices 3 to 6.
    if (s > 0) {
      i0 = (long long)lo - start;
      i1 = (long long)hi - start;
    } else {
      i0 = (long long)start - hi;
      i1 = (long long)start - lo;
    }
  };
  // The i range where the minor offset lies in [lo, hi] (offsets are non-decreasing in i).
  auto minorRange = [&](long long lo, long long hi, long long& i0, long long& i1) {
    if (w.major == 0) {
      // Only index 0 with offset 0 exists; 1 to 0 stands for an empty range.
      i0 = (lo <= 0 && 0 <= hi) ? 0 : 1;
      i1 = 0;
      return;
    }
    // Two binary searches replace a walk along the line. The result major + 1 means no index
    // qualifies, and MinorOffset is never asked beyond major.
    long long l = 0, h = (long long)w.major + 1;  // first i with offset >= lo
    while (l < h) {
      const long long m = (l + h) / 2;
      if (w.MinorOffset(LONG(m)) >= lo)
        h = m;
      else
        l = m + 1;
    }
    i0 = l;
    l = 0;
    h = (long long)w.major + 1;  // first i with offset > hi
    while (l < h) {
      const long long m = (l + h) / 2;
      if (w.MinorOffset(LONG(m)) > hi)
        h = m;
      else
        l = m + 1;
    }
    i1 = l - 1;
  };
  // Each rectangle of the region gives at most one run: the indices that satisfy both its major
  // and its minor range.
  for (const auto& band : area.Bands()) {
    if (band.bottom <= ly || band.top > hy) continue;
    for (std::size_t k = 0; k + 1 < band.xs.size(); k += 2) {
      const LONG left = band.xs[k], right = band.xs[k + 1];
      if (right <= lx || left > hx) continue;
      long long i0, i1, j0, j1;
      if (w.xMajor) {
        majorRange(w.ax, w.sx, left, right - 1, i0, i1);
        // Offsets count in the direction of travel, so going up the band's bottom row comes first.
        // From y 10 upwards, rows 4 to 7 are offsets 3 to 6.
        const long long lo = w.sy > 0 ? (long long)band.top - w.ay : (long long)w.ay - (band.bottom - 1);
        const long long hi = w.sy > 0 ? (long long)band.bottom - 1 - w.ay : (long long)w.ay - band.top;
        minorRange(lo, hi, j0, j1);
      } else {
        majorRange(w.ay, w.sy, band.top, band.bottom - 1, i0, i1);
        const long long lo = w.sx > 0 ? (long long)left - w.ax : (long long)w.ax - (right - 1);
        const long long hi = w.sx > 0 ? (long long)right - 1 - w.ax : (long long)w.ax - left;
        minorRange(lo, hi, j0, j1);
      }
      const long long s = std::max({i0, j0, 0LL}), e = std::min({i1, j1, (long long)w.major});
      if (s <= e) runs.push_back({LONG(s), LONG(e)});
    }
  }
  // Bands run top to bottom and spans left to right, so a line going up or left yields its runs in
  // reverse.
  std::sort(runs.begin(), runs.end(), [](const RUN& x, const RUN& y) { return x.iStart < y.iStart; });
  std::size_t out = 0;
  for (const RUN& r : runs) {
    // Stops are inclusive, so 0-3 and 4-9 touch and become 0-9. Without this a line would break
    // wherever it passes from one band into the next.
    if (out && runs[out - 1].iStop + 1 >= r.iStart)
      runs[out - 1].iStop = std::max(runs[out - 1].iStop, r.iStop);
    else
      runs[out++] = r;
  }
  runs.resize(out);
}

// Loads the next line that has runs; false at the path's end.
bool NextLine(PathObject* o) {
  using tova::gdi::FixToNearestPixel;
  while (o->lineFigure < o->figures.size()) {
    const auto& f = o->figures[o->lineFigure];
    const std::size_t segments = f.count - 1 + (f.closed ? 1 : 0);
    if (o->lineIndex >= segments) {
      ++o->lineFigure;
      o->lineIndex = 0;
      continue;
    }
    const POINTFIX a = o->points[f.first + o->lineIndex];
    // The remainder leads the closing line of a closed figure back to its first point.
    const POINTFIX b = o->points[f.first + (o->lineIndex + 1) % f.count];
    ++o->lineIndex;
    const tova::gdi::LineWalk w(FixToNearestPixel(a.x), FixToNearestPixel(a.y), FixToNearestPixel(b.x),
                                FixToNearestPixel(b.y));
    const LONG pos = o->stylePos;
    // Advances before the clip test, so hidden lines still use up the pattern and dashes do not
    // shift with the clip. The step is major, not major + 1, because the next line starts on this
    // one's last pixel. With a total of 6, position 4 and major 5 give 3.
    if (o->styleTotal) o->stylePos = LONG(((long long)o->stylePos + w.major) % o->styleTotal);
    LineRuns(o->clipArea, a, b, o->runs);
    if (o->runs.empty()) continue;
    o->lineA = a;
    o->lineB = b;
    // Packs the position at the line's start the way elStyleState is read: 7 with a unit of 3
    // becomes 2 in the high word and 1 in the low.
    o->lineState = o->styleTotal ? LONG(((pos / o->styleUnit) << 16) | (pos % o->styleUnit)) : 0;
    o->runPos = 0;
    return true;
  }
  return false;
}

}  // namespace

BOOL PATHOBJ_bEnumClipLines(PATHOBJ* ppo, ULONG cb, CLIPLINE* pcl) {
  if (!ppo || !pcl) return FALSE;
  auto* o = static_cast<PathObject*>(ppo);
  constexpr std::size_t kHead = offsetof(CLIPLINE, arun);
  if (cb < kHead) return FALSE;
  pcl->c = 0;
  const std::size_t room = (cb - kHead) / sizeof(RUN);
  if (room == 0) return FALSE;  // no run fits: the enumeration ends rather than never advancing
  if (!o->lineLoaded || o->runPos >= o->runs.size()) {
    o->lineLoaded = NextLine(o);
    if (!o->lineLoaded) {
      pcl->ptfxA = pcl->ptfxB = POINTFIX{0, 0};
      pcl->lStyleState = 0;
      return FALSE;
    }
  }
  pcl->ptfxA = o->lineA;
  pcl->ptfxB = o->lineB;
  pcl->lStyleState = o->lineState;
  // A line with more runs than fit is spread over calls that repeat its end points and style
  // state: 5 runs with room for 2 come as 2, 2 and 1.
  const std::size_t n = std::min(room, o->runs.size() - o->runPos);
  RUN* out = pcl->arun;
  for (std::size_t i = 0; i < n; ++i) out[i] = o->runs[o->runPos + i];
  pcl->c = ULONG(n);
  o->runPos += n;
  if (o->runPos < o->runs.size()) return TRUE;
  // More follow when another line with runs comes; it is loaded now for the next call.
  o->lineLoaded = NextLine(o);
  // FALSE can come with a filled record, the path's last, so the caller must draw the c runs
  // before testing the result.
  return o->lineLoaded ? TRUE : FALSE;
}
