// Curves and shapes drawn by an application through the GDI front onto the VX-20, checked on the
// printed page against the true curve: every pixel of a one-pixel outline lies within a pixel of the
// curve and the curve has a pixel within a pixel all along; a fill covers the pixels whose centres
// (x + 1/2, y + 1/2) lie inside, as a rasteriser sampling pixel centres puts them. Also fills whose
// size passes what a fill may cost: refused whole, quickly, and nothing of them printed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>
#include <unordered_map>

#include "support/draw_fixture.h"
#include "win/wingdi.h"

using namespace tova::driver::test_support;
using tova::test::PageImage;

namespace {

// One page drawn on a device context of the VX-20 as an application draws it, as the renderer
// prints it.
PageImage PrintThroughFront(const std::function<void(HDC)>& draw) {
  InstallMachineOnce();
  tova::spooler::ClearSpooledJobs();
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, nullptr);
  EXPECT_NE(dc, nullptr);
  if (!dc) return {};
  DOCINFOW doc{sizeof(DOCINFOW), u"curves", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &doc);
  EXPECT_GT(job, 0);
  EXPECT_GT(StartPage(dc), 0);
  draw(dc);
  EXPECT_GT(EndPage(dc), 0);
  EXPECT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  auto spooled = tova::spooler::SpooledJobById(DWORD(job));
  tova::qpstream::ChunkedStream stream(spooled.chunks);
  tova::qpstream::DocumentView view = tova::qpstream::ReadDocument(stream.bytes());
  auto pages = tova::test::RenderSheets(view);
  EXPECT_EQ(pages.size(), 1u);
  return pages.empty() ? PageImage() : pages[0];
}

struct Pt {
  double x, y;
};

// Points along a curve a sixteenth of a pixel apart or closer, found by pixel cell: the distance
// from any point to the curve, near it, to within a thirty-second of a pixel.
class DenseCurve {
 public:
  explicit DenseCurve(std::vector<Pt> pts) : pts_(std::move(pts)) {
    for (std::size_t i = 0; i < pts_.size(); ++i) cells_[Key(Cell(pts_[i].x), Cell(pts_[i].y))].push_back(i);
  }
  const std::vector<Pt>& Points() const { return pts_; }
  // The distance from (x, y) to the curve, or 3 when the curve is 3 pixels or more away.
  double Distance(double x, double y) const {
    double best = 3;
    for (long cy = Cell(y) - 3; cy <= Cell(y) + 3; ++cy)
      for (long cx = Cell(x) - 3; cx <= Cell(x) + 3; ++cx) {
        auto it = cells_.find(Key(cx, cy));
        if (it == cells_.end()) continue;
        for (std::size_t i : it->second) best = std::min(best, std::hypot(pts_[i].x - x, pts_[i].y - y));
      }
    return best;
  }

 private:
  static long Cell(double v) { return long(std::floor(v)); }
  static long long Key(long x, long y) { return (long long)x << 32 ^ (unsigned long)y; }
  std::vector<Pt> pts_;
  std::unordered_map<long long, std::vector<std::size_t>> cells_;
};

// The ellipse an application's Ellipse(l, t, r, b) outlines: through the centres of the box's edge
// pixels (pixel x centred on x).
DenseCurve EllipseCurve(const RECT& b) {
  const double cx = (b.left + b.right - 1) / 2.0, cy = (b.top + b.bottom - 1) / 2.0;
  const double rx = (b.right - 1 - b.left) / 2.0, ry = (b.bottom - 1 - b.top) / 2.0;
  const int n = int(16 * 2 * std::numbers::pi * std::max(rx, ry)) + 64;
  std::vector<Pt> pts;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    pts.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return DenseCurve(std::move(pts));
}

DenseCurve BezierCurve(const POINT (&c)[4]) {
  std::vector<Pt> pts;
  const int n = 64 * 1024;
  for (int i = 0; i <= n; ++i) {
    const double t = double(i) / n, u = 1 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    pts.push_back(
        {b0 * c[0].x + b1 * c[1].x + b2 * c[2].x + b3 * c[3].x, b0 * c[0].y + b1 * c[1].y + b2 * c[2].y + b3 * c[3].y});
  }
  return DenseCurve(std::move(pts));
}

// How far a one-pixel outline strays: the largest distance from a black pixel in `area` to the
// curve, and from a point of the curve to the nearest black pixel.
struct Stray {
  double worstPixel = 0;  // black pixel to curve
  double worstGap = 0;    // curve to black pixel
  std::size_t pixels = 0;
  std::string where;
};

Stray Measure(const PageImage& page, const DenseCurve& curve, const RECT& area) {
  Stray s;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      if (!page.Black(x, y)) continue;
      ++s.pixels;
      const double d = curve.Distance(x, y);
      if (d > s.worstPixel) {
        s.worstPixel = d;
        s.where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    }
  for (const Pt& p : curve.Points()) {
    double best = 3;
    for (int y = int(std::floor(p.y)) - 2; y <= int(std::floor(p.y)) + 3; ++y)
      for (int x = int(std::floor(p.x)) - 2; x <= int(std::floor(p.x)) + 3; ++x)
        if (page.Black(x, y)) best = std::min(best, std::hypot(x - p.x, y - p.y));
    s.worstGap = std::max(s.worstGap, best);
  }
  return s;
}

RECT Grown(RECT r, int by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

// Outlines of circles and ellipses from a few pixels to a page across, round and flat, with even
// and odd sizes, and of Bézier curves: every printed pixel within a pixel of the true curve, and no
// gap along it.
TEST(Curves, OutlinesLieWithinAPixelOfTheTrueCurve) {
  const RECT ellipses[] = {
      {100, 100, 107, 107},    {200, 100, 221, 121},     {300, 100, 401, 201},     {500, 100, 900, 160},
      {1000, 100, 1031, 800},  {1200, 100, 1600, 500},   {1700, 100, 1713, 141},   {2000, 100, 4001, 2101},
      {100, 2300, 1500, 3100}, {1700, 2300, 1790, 2311}, {2000, 2300, 2333, 2636},
  };
  const POINT beziers[][4] = {
      {{200, 3500}, {600, 3200}, {900, 4300}, {1400, 3600}},
      {{1700, 3400}, {3600, 5200}, {1800, 5200}, {3500, 3400}},  // a loop
      {{200, 5600}, {210, 5620}, {1800, 5590}, {1810, 5610}},    // nearly flat
  };
  PageImage page = PrintThroughFront([&](HDC dc) {
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    for (const RECT& r : ellipses) EXPECT_TRUE(Ellipse(dc, r.left, r.top, r.right, r.bottom));
    for (const auto& c : beziers) EXPECT_TRUE(PolyBezier(dc, c, 4));
  });
  ASSERT_GT(page.width, 0);
  for (const RECT& r : ellipses) {
    const Stray s = Measure(page, EllipseCurve(r), Grown(r, 3));
    EXPECT_GT(s.pixels, 0u);
    EXPECT_LE(s.worstPixel, 1.0) << "ellipse (" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
                                 << "): " << s.where;
    EXPECT_LE(s.worstGap, 1.5) << "ellipse (" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
  }
  for (const auto& c : beziers) {
    LONG l = c[0].x, t = c[0].y, r = l, b = t;
    for (const POINT& p : c) l = std::min(l, p.x), t = std::min(t, p.y), r = std::max(r, p.x), b = std::max(b, p.y);
    const Stray s = Measure(page, BezierCurve(c), RECT{l - 3, t - 3, r + 4, b + 4});
    EXPECT_GT(s.pixels, 0u);
    EXPECT_LE(s.worstPixel, 1.0) << "curve from (" << c[0].x << ", " << c[0].y << "): " << s.where;
    EXPECT_LE(s.worstGap, 1.5) << "curve from (" << c[0].x << ", " << c[0].y << ")";
  }
}

// Fills: the pixels whose centres lie inside. Rectangles moved by a quarter, a half and three
// quarters of a pixel cover exactly those pixels (a centre on the left or top edge inside, on the
// right or bottom edge outside); filled ellipses of many sizes have every pixel right that lies more
// than a pixel and a half from the edge, and their pixels' centres balance on the ellipse's centre
// (a fill half a pixel left is off by half a pixel there).
TEST(Curves, FillsCoverThePixelsWhoseCentresLieInside) {
  const double offsets[][2] = {{0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}, {0.4375, 0.6875}};
  const RECT ellipses[] = {{100, 1000, 121, 1021},   {200, 1000, 301, 1061},   {400, 1000, 1000, 1600},
                           {1100, 1000, 1163, 1900}, {1300, 1000, 2500, 2100}, {2600, 1000, 2607, 1007}};
  PageImage page = PrintThroughFront([&](HDC dc) {
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    for (const RECT& r : ellipses) EXPECT_TRUE(Ellipse(dc, r.left, r.top, r.right, r.bottom));
    SetGraphicsMode(dc, GM_ADVANCED);
    for (int i = 0; i < 4; ++i) {
      const XFORM shift{1, 0, 0, 1, float(offsets[i][0]), float(offsets[i][1])};
      EXPECT_TRUE(SetWorldTransform(dc, &shift));
      const LONG x = 100 + 200 * i;
      const POINT rect[] = {{x, 100}, {x + 100, 100}, {x + 100, 150}, {x, 150}};
      EXPECT_TRUE(Polygon(dc, rect, 4));
    }
  });
  ASSERT_GT(page.width, 0);
  for (int i = 0; i < 4; ++i) {
    // The rectangle spans [x + dx, x + 100 + dx) by [100 + dy, 150 + dy); pixel c is inside when
    // c + 1/2 is.
    const double dx = offsets[i][0], dy = offsets[i][1];
    const int x = 100 + 200 * i;
    const int left = int(std::ceil(x + dx - 0.5)), right = int(std::ceil(x + 100 + dx - 0.5));
    const int top = int(std::ceil(100 + dy - 0.5)), bottom = int(std::ceil(150 + dy - 0.5));
    std::ostringstream wrong;
    for (int py = 95; py < 160; ++py)
      for (int px = x - 5; px < x + 110; ++px) {
        const bool inside = px >= left && px < right && py >= top && py < bottom;
        if (page.Black(px, py) != inside && wrong.tellp() < 200) wrong << " (" << px << ", " << py << ")";
      }
    EXPECT_EQ(wrong.str(), "") << "rectangle moved by (" << dx << ", " << dy << ")";
  }
  for (const RECT& r : ellipses) {
    const double cx = (r.left + r.right - 1) / 2.0, cy = (r.top + r.bottom - 1) / 2.0;
    const double rx = (r.right - 1 - r.left) / 2.0, ry = (r.bottom - 1 - r.top) / 2.0;
    const DenseCurve edge = EllipseCurve(r);
    std::size_t black = 0, wrong = 0;
    double sumX = 0, sumY = 0;
    for (int y = r.top - 3; y < r.bottom + 3; ++y)
      for (int x = r.left - 3; x < r.right + 3; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        const bool inside = std::pow((px - cx) / rx, 2) + std::pow((py - cy) / ry, 2) < 1;
        if (page.Black(x, y)) {
          ++black;
          sumX += px;
          sumY += py;
        }
        if (page.Black(x, y) != inside && edge.Distance(px, py) > 1.5) ++wrong;
      }
    const std::string name = "ellipse (" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
                             std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
    ASSERT_GT(black, 0u) << name;
    EXPECT_EQ(wrong, 0u) << name;
    // Across the rows the edges' columns are the scan converter's, a little wider at the bottom
    // than the true curve: up and down a quarter of a pixel is allowed, across it a sixth.
    EXPECT_NEAR(sumX / double(black), cx, 0.15) << name;
    EXPECT_NEAR(sumY / double(black), cy, 0.25) << name;
  }
}

}  // namespace

namespace {

std::vector<POINT> RandomPoints(std::size_t n, unsigned seed, LONG width, LONG height) {
  std::mt19937 rng(seed);
  std::vector<POINT> pts(n);
  for (auto& p : pts) p = {LONG(rng() % unsigned(width)), LONG(rng() % unsigned(height))};
  return pts;
}

// A self-intersecting polygon of 100,000 random points over the page, filled under the winding rule,
// crosses about 230 million (row, edge) pairs: the driver and the engine both refuse it before
// working any of it (the call fails with ERROR_NOT_ENOUGH_MEMORY and prints nothing), and the device
// goes on drawing. The same polygon of 2,000 points is drawn. A wide pen along 3,000 random points
// (its outline filled under the winding rule) is drawn to the end.
TEST(Fills, APolygonPastTheCostLimitIsRefusedWhole) {
  BOOL huge = TRUE, small = FALSE, wide = FALSE;
  DWORD error = 0;
  PageImage page = PrintThroughFront([&](HDC dc) {
    SelectObject(dc, GetStockObject(NULL_PEN));
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    SetPolyFillMode(dc, WINDING);
    const auto pts = RandomPoints(100000, 7, 4700, 3000);
    SetLastError(0);
    huge = Polygon(dc, pts.data(), int(pts.size()));
    error = GetLastError();
    const auto few = RandomPoints(2000, 8, 400, 400);
    std::vector<POINT> moved;
    for (POINT p : few) moved.push_back({p.x + 100, p.y + 3200});
    small = Polygon(dc, moved.data(), int(moved.size()));
    LOGBRUSH lb{BS_SOLID, 0, 0};
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_JOIN_ROUND | PS_ENDCAP_ROUND, 40, &lb, 0, nullptr);
    SelectObject(dc, pen);
    auto line = RandomPoints(3000, 9, 4000, 2000);
    for (POINT& p : line) p.y += 3700;
    wide = Polyline(dc, line.data(), int(line.size()));
    SelectObject(dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
  });
  EXPECT_FALSE(huge);
  EXPECT_EQ(error, DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(small);
  EXPECT_TRUE(wide);
  ASSERT_GT(page.width, 0);
  std::size_t top = 0, middle = 0;
  for (int y = 0; y < 3200; ++y)
    for (int x = 0; x < page.width; ++x) top += page.Black(x, y);
  for (int y = 3200; y < 3600; ++y)
    for (int x = 0; x < 600; ++x) middle += page.Black(x, y);
  EXPECT_EQ(top, 0u) << "nothing of the refused polygon is printed";
  EXPECT_GT(middle, 10000u);
}

}  // namespace
