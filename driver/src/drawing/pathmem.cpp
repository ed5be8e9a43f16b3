// Path points on the device heap, and the geometry helpers of the output layer.
#include <algorithm>
#include <cstring>
#include <limits>

#include "drawing.h"

namespace tova::driver {

namespace {

// Arrays grow by at least 63 entries, and by half their size once they are large, so that a path of
// millions of points is not copied once per 63 of them.
constexpr ULONG kGrowStep = 63;
ULONG Grown(ULONG capacity) {
  ULONG add = std::max<ULONG>(kGrowStep, capacity / 2);
  if (capacity > std::numeric_limits<ULONG>::max() / 16 - add) return 0;
  return capacity + add;
}

}  // namespace

bool PathMemAlloc(DEVDATA* pdev, PathPoints* pp, ULONG points, ULONG subpaths) {
  *pp = PathPoints{};
  points = std::max<ULONG>(points, 1);
  subpaths = std::max<ULONG>(subpaths, 1);
  auto* p = static_cast<POINTL*>(HEAPALLOC(pdev->heap, std::size_t(points) * sizeof(POINTL), pdev));
  auto* c = static_cast<ULONG*>(HEAPALLOC(pdev->heap, std::size_t(subpaths) * sizeof(ULONG), pdev));
  auto* f = static_cast<ULONG*>(HEAPALLOC(pdev->heap, std::size_t(subpaths) * sizeof(ULONG), pdev));
  if (!p || !c || !f) {
    HEAPFREE(pdev->heap, p);
    HEAPFREE(pdev->heap, c);
    HEAPFREE(pdev->heap, f);
    return false;
  }
  pp->points = p;
  pp->counts = c;
  pp->phases = f;
  pp->pointCapacity = points;
  pp->subpathCapacity = subpaths;
  return true;
}

bool PathMemRealloc(DEVDATA* pdev, void** array, std::size_t oldBytes, std::size_t newBytes) {
  void* fresh = HEAPALLOC(pdev->heap, newBytes, pdev);
  if (!fresh) return false;
  if (*array) std::memcpy(fresh, *array, std::min(oldBytes, newBytes));
  HEAPFREE(pdev->heap, *array);
  *array = fresh;
  return true;
}

void PathMemFree(DEVDATA* pdev, PathPoints* pp) {
  if (!pdev || !pp) return;
  HEAPFREE(pdev->heap, pp->points);
  HEAPFREE(pdev->heap, pp->counts);
  HEAPFREE(pdev->heap, pp->phases);
  *pp = PathPoints{};
}

bool PathAddPoint(DEVDATA* pdev, PathPoints* pp, LONG x, LONG y) {
  if (pp->count >= pp->pointCapacity) {
    ULONG grown = Grown(pp->pointCapacity);
    void* a = pp->points;
    if (!grown ||
        !PathMemRealloc(pdev, &a, std::size_t(pp->pointCapacity) * sizeof(POINTL), std::size_t(grown) * sizeof(POINTL)))
      return false;
    pp->points = static_cast<POINTL*>(a);
    pp->pointCapacity = grown;
  }
  pp->points[pp->count++] = POINTL{x, y};
  return true;
}

bool PathEndSubpath(DEVDATA* pdev, PathPoints* pp, ULONG phase) {
  const ULONG before = PathFirstPoint(*pp);
  if (pp->count <= before) return true;  // nothing since the previous end
  if (pp->subpaths >= pp->subpathCapacity) {
    ULONG grown = Grown(pp->subpathCapacity);
    void* c = pp->counts;
    void* f = pp->phases;
    std::size_t oldBytes = std::size_t(pp->subpathCapacity) * sizeof(ULONG);
    std::size_t newBytes = std::size_t(grown) * sizeof(ULONG);
    if (!grown || !PathMemRealloc(pdev, &c, oldBytes, newBytes)) return false;
    pp->counts = static_cast<ULONG*>(c);
    if (!PathMemRealloc(pdev, &f, oldBytes, newBytes)) return false;
    pp->phases = static_cast<ULONG*>(f);
    pp->subpathCapacity = grown;
  }
  pp->counts[pp->subpaths] = pp->count - before;
  pp->phases[pp->subpaths] = phase;
  ++pp->subpaths;
  pp->ended = pp->count;
  return true;
}

// ---- Geometry ------------------------------------------------------------------------------------

namespace {

constexpr int kAbove = 1, kRight = 2, kBelow = 4, kLeft = 8;

int OutCode(LONG x, LONG y, const RECTL& r) {
  int code = 0;
  if (y < r.top) code |= kAbove;
  if (y > r.bottom) code |= kBelow;
  if (x > r.right) code |= kRight;
  if (x < r.left) code |= kLeft;
  return code;
}

// a + (b - a) * (edge - c) / (d - c), the product in 64 bits, the division truncating toward zero.
LONG Across(LONG a, LONG b, LONG edge, LONG c, LONG d) {
  std::int64_t num = (std::int64_t(b) - a) * (std::int64_t(edge) - c);
  return LONG(std::int64_t(a) + num / (std::int64_t(d) - c));
}

}  // namespace

int ClipLine(LONG& x0, LONG& y0, LONG& x1, LONG& y1, const RECTL& r) {
  int c0 = OutCode(x0, y0, r), c1 = OutCode(x1, y1, r);
  // Every move puts a point on an edge; eight moves are more than any line needs, and a line that
  // still has a point outside after them is taken as outside rather than walked on.
  for (int moves = 0; c0 | c1; ++moves) {
    if ((c0 & c1) || moves == 8) return 1;
    bool first = c0 != 0;
    int code = first ? c0 : c1;
    LONG& px = first ? x0 : x1;
    LONG& py = first ? y0 : y1;
    LONG x, y;
    if (code & kBelow) {
      y = r.bottom;
      x = Across(x0, x1, y, y0, y1);
    } else if (code & kAbove) {
      y = r.top;
      x = Across(x0, x1, y, y0, y1);
    } else if (code & kRight) {
      x = r.right;
      y = Across(y0, y1, x, x0, x1);
    } else {
      x = r.left;
      y = Across(y0, y1, x, x0, x1);
    }
    px = x;
    py = y;
    (first ? c0 : c1) = OutCode(px, py, r);
  }
  return 0;
}

int IntersectRectL(RECTL* out, const RECTL& a, const RECTL& b) {
  RECTL r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) return 0;
  if (out) *out = r;
  return 1;
}

LONG LandscapeLength(const DEVDATA* pdev) { return LONG(pdev->outputPrintableLengthFeed) + 1; }

void LandscapeConvRect(const DEVDATA* pdev, RECTL* r) {
  const LONG L = LandscapeLength(pdev);
  RECTL in = *r;
  *r = RECTL{in.top, L - in.right, in.bottom, L - in.left};
}

void LandscapeConvPoly(const DEVDATA* pdev, PathPoints* pp, bool fill) {
  if (!pp->landscapePending) return;
  const std::int64_t L = LandscapeLength(pdev) - (fill ? 0 : 1);
  for (ULONG i = 0; i < pp->count; ++i) {
    POINTL& p = pp->points[i];
    std::int64_t y = L - p.x;
    y = std::clamp<std::int64_t>(y, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max());
    p = POINTL{p.y, LONG(y)};
  }
  pp->landscapePending = false;
}

}  // namespace tova::driver
