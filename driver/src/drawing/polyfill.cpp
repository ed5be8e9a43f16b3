// Polygon scan conversion: the sub-paths of a path, each closed, cut into walls (chains of edges that
// run down the page), filled row by row in alternate or winding mode as spans of the band lists.
#include <algorithm>
#include <new>
#include <vector>

#include "docflow/rplobj.h"
#include "drawing.h"
#include "polyfill.h"

namespace tova::driver {

namespace poly {

Edge SetupDDA(LONG xTop, LONG yTop, LONG xBottom, LONG yBottom) {
  Edge e;
  e.xTop = xTop;
  e.yTop = yTop;
  e.yBottom = yBottom;
  const std::int64_t dx = std::int64_t(xBottom) - xTop, dy = std::int64_t(yBottom) - yTop;
  const std::int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  e.yMajor = ady >= adx;
  e.major = std::max(adx, ady);
  e.minor = std::min(adx, ady);
  e.xStep = dx < 0 ? -1 : 1;
  e.error0 = 2 * e.minor - e.major + ((dx >= 0 || !e.yMajor) ? 1 : 0);
  return e;
}

namespace {

// floor(a / b) and ceil(a / b) for b > 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }

}  // namespace

std::int64_t XAt(const Edge& e, std::int64_t row) {
  const std::int64_t k = row - e.yTop;
  if (k <= 0 || e.major == 0) return e.xTop;
  std::int64_t steps;
  if (e.yMajor) {
    // Rows step by one; the column moves once for every row that begins with a positive error.
    steps = CeilDiv(e.error0 + 2 * (k - 1) * e.minor, 2 * e.major);
  } else {
    // The column moves at least once a row, and on while the error is not positive.
    steps = FloorDiv(2 * e.major * k - e.error0, 2 * e.minor) + 1;
  }
  return e.xTop + e.xStep * steps;
}

}  // namespace poly

namespace {

using poly::Edge;

struct Wall {
  std::size_t firstEdge;  // edges of the wall, top to bottom, in `edges`
  std::size_t edgeCount;
  std::size_t current;  // the edge the wall is on
  LONG top;
  LONG bottom;
  int direction;  // 1: rows increase along the sub-path; 2: they decrease
  std::int64_t x;
};

// Splits each sub-path (closed) into walls at every change between rising and falling rows; edges
// that keep their row belong to no wall.
void BuildWalls(const PathPoints& pp, std::vector<Edge>& edges, std::vector<Wall>& walls) {
  struct Piece {
    POINTL a, b;
    int dir;
  };
  std::vector<Piece> pieces;
  edges.reserve(pp.count);
  ULONG first = 0;
  for (ULONG s = 0; s < pp.subpaths; ++s) {
    ULONG n = pp.counts[s];
    if (first + n > pp.count) n = first < pp.count ? pp.count - first : 0;
    const POINTL* p = pp.points + first;
    first += pp.counts[s];
    pieces.clear();
    for (ULONG i = 0; i < n && n >= 2; ++i) {
      const POINTL a = p[i], b = p[(i + 1) % n];
      if (a.y != b.y) pieces.push_back({a, b, b.y > a.y ? 1 : 2});
    }
    if (pieces.empty()) continue;
    // Start at a change of direction so that no wall wraps round the end of the list.
    std::size_t start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].dir != pieces[(i + pieces.size() - 1) % pieces.size()].dir) {
        start = i;
        break;
      }
    std::size_t i = 0;
    while (i < pieces.size()) {
      const int dir = pieces[(start + i) % pieces.size()].dir;
      std::size_t j = i;
      while (j < pieces.size() && pieces[(start + j) % pieces.size()].dir == dir) ++j;
      Wall w{edges.size(), j - i, 0, 0, 0, dir, 0};
      // Edges top to bottom: in path order for a falling chain, reversed for a rising one.
      for (std::size_t k = 0; k < j - i; ++k) {
        const Piece& pc = pieces[(start + (dir == 1 ? i + k : j - 1 - k)) % pieces.size()];
        const POINTL top = dir == 1 ? pc.a : pc.b, bottom = dir == 1 ? pc.b : pc.a;
        edges.push_back(poly::SetupDDA(top.x, top.y, bottom.x, bottom.y));
      }
      w.current = w.firstEdge;
      w.top = edges[w.firstEdge].yTop;
      w.bottom = edges[w.firstEdge + w.edgeCount - 1].yBottom;
      walls.push_back(w);
      i = j;
    }
  }
}

// The (row, wall) pairs of the rows first to end - 1.
unsigned long long FillCrossings(const std::vector<Wall>& walls, LONG first, LONG end) {
  unsigned long long n = 0;
  for (const Wall& w : walls) {
    const std::int64_t top = std::max(w.top, first), bottom = std::min(w.bottom, end);
    if (bottom > top) n += static_cast<unsigned long long>(bottom - top);
  }
  return n;
}

// Sorts by x, keeping the order of equal ones: by insertion while that moves few entries, else whole.
template <class C>
void SortCrossings(std::vector<C>& xs) {
  const auto less = [](const C& a, const C& b) { return a.x < b.x; };
  std::size_t moves = 0;
  const std::size_t budget = 8 * xs.size() + 64;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (!less(xs[i], xs[i - 1])) continue;
    const C c = xs[i];
    std::size_t j = i;
    for (; j > 0 && less(c, xs[j - 1]); --j) xs[j] = xs[j - 1];
    xs[j] = c;
    moves += i - j;
    if (moves > budget) {
      std::stable_sort(xs.begin(), xs.end(), less);
      return;
    }
  }
}

}  // namespace

BOOL PolyScanConvert(DEVDATA* pdev, const PathPoints* pp, const RECTL* clip, WORD brush, BYTE rop, int mode) {
  if (!pdev || !pp || !clip) return FALSE;
  try {
    std::vector<Edge> edges;
    std::vector<Wall> walls;
    BuildWalls(*pp, edges, walls);
    if (walls.empty()) return TRUE;
    std::stable_sort(walls.begin(), walls.end(), [](const Wall& a, const Wall& b) { return a.top < b.top; });
    LONG lowest = walls.front().top, highest = walls.front().bottom;
    for (const Wall& w : walls) highest = std::max(highest, w.bottom);
    // Rows from the polygon's top, or the clip's when that is lower, to its bottom or the clip's,
    // the last one left out.
    const LONG endRow = std::min(highest, clip->bottom);
    LONG row = std::max(lowest, clip->top);
    // The work is one step for each row a wall crosses: counted before anything is written, and a
    // fill above the limit is refused whole.
    if (FillCrossings(walls, row, endRow) > kFillCrossingLimit) return FALSE;
    std::size_t next = 0;
    std::vector<Wall*> active;
    struct Cross {
      std::int64_t x;
      int direction;
      Wall* wall;
    };
    std::vector<Cross> xs;
    BandWriter out(pdev, rop, brush, false);
    int band = -2;
    for (; row < endRow; ++row) {
      // Rows where no wall is open are skipped to the next wall's top.
      if (active.empty() && next < walls.size()) row = std::max(row, walls[next].top);
      if (row >= endRow) break;
      while (next < walls.size() && walls[next].top <= row) active.push_back(&walls[next++]);
      std::erase_if(active, [&](const Wall* w) { return w->bottom <= row; });
      if (active.size() < 2) continue;
      xs.clear();
      for (Wall* w : active) {
        while (edges[w->current].yBottom <= row) ++w->current;
        xs.push_back({poly::XAt(edges[w->current], row), w->direction, w});
      }
      // The walls stay in the order of the previous row's crossings, so a row's crossings are nearly
      // sorted already: an insertion sort moves only the walls that crossed or began, and a row whose
      // order changed a lot is sorted whole.
      SortCrossings(xs);
      for (std::size_t i = 0; i < xs.size(); ++i) active[i] = xs[i].wall;
      const int b = out.BandOf(row);
      if (b != band) {
        band = b;
        if (!out.Select(b)) continue;
      }
      // Spans between the boundaries the fill rule keeps; touching spans are written as one.
      std::int64_t spanLeft = 0, spanRight = 0;
      bool open = false;
      auto emit = [&](std::int64_t l, std::int64_t r) {
        l = std::max<std::int64_t>(l, clip->left);
        r = std::min<std::int64_t>(r, clip->right);
        if (l >= r) return;
        if (open && l <= spanRight) {
          spanRight = std::max(spanRight, r);
          return;
        }
        if (open) out.Put([&](RPLobj* rpl) { return rpl->FillRow1(row, LONG(spanLeft), LONG(spanRight)); });
        open = true;
        spanLeft = l;
        spanRight = r;
      };
      if (mode == kFillWinding) {
        int count = 0;
        std::int64_t left = 0;
        for (const Cross& c : xs) {
          const int before = count;
          count += c.direction == 1 ? 1 : -1;
          if (before == 0 && count != 0) left = c.x;
          if (before != 0 && count == 0) emit(left, c.x);
        }
      } else {
        for (std::size_t i = 0; i + 1 < xs.size(); i += 2) emit(xs[i].x, xs[i + 1].x);
      }
      if (open) out.Put([&](RPLobj* rpl) { return rpl->FillRow1(row, LONG(spanLeft), LONG(spanRight)); });
    }
  } catch (const std::bad_alloc&) {
    pdev->outOfMemory = 1;
    return FALSE;
  }
  return TRUE;
}

}  // namespace tova::driver
