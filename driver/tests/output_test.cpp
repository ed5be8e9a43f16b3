// Line, rectangle and polygon output: the pages the renderer draws from the lists the output layer
// writes, against pages drawn here; clipping, landscape conversion and band cutting.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "../src/docflow/rplobj.h"
#include "../src/drawing/polyfill.h"
#include "support/draw_fixture.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
using tova::test::PageImage;
namespace rpl = tova::rpl;

namespace {

BRUSHOBJ Solid(ULONG colour) { return BRUSHOBJ{colour, nullptr, 0}; }

// ---- Clipping tables -------------------------------------------------------------------------------

TEST(Clipping, ClipLineTable) {
  const RECTL r{0, 0, 99, 49};
  struct Case {
    LONG x0, y0, x1, y1;
    int outside;
    LONG ex0, ey0, ex1, ey1;
  } cases[] = {
      {10, 10, 20, 20, 0, 10, 10, 20, 20},               // inside
      {-10, 10, -1, 40, 1, 0, 0, 0, 0},                  // left of the left edge
      {0, -5, 99, -5, 1, 0, 0, 0, 0},                    // above
      {-50, 25, 150, 25, 0, 0, 25, 99, 25},              // across both sides
      {50, -100, 50, 100, 0, 50, 0, 50, 49},             // across top and bottom
      {-10, -10, 110, 110, 0, 0, 0, 49, 49},             // corner to corner
      {0, 0, 99, 49, 0, 0, 0, 99, 49},                   // on the corners
      {120, 0, 0, 60, 0, 99, 10, 22, 49},                // both points moved, truncation toward zero
      {-100, 60, 60, -100, 1, 0, 0, 0, 0},               // misses the corner
      {-134217728, -134217728, 134217727, 134217727, 0,  // 28.4 limits: the products need 64 bits
       0, 0, 49, 49},
      {134217727, 25, -134217728, 25, 0, 99, 25, 0, 25},  // horizontal, far out on both sides
  };
  for (const Case& c : cases) {
    LONG x0 = c.x0, y0 = c.y0, x1 = c.x1, y1 = c.y1;
    int out = ClipLine(x0, y0, x1, y1, r);
    EXPECT_EQ(out, c.outside) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    if (!out && !c.outside) {
      EXPECT_EQ((std::vector<LONG>{x0, y0, x1, y1}), (std::vector<LONG>{c.ex0, c.ey0, c.ex1, c.ey1}))
          << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    }
  }
}

TEST(Clipping, IntersectRectL) {
  RECTL out{7, 7, 7, 7};
  EXPECT_EQ(IntersectRectL(&out, {0, 0, 10, 10}, {5, 5, 20, 20}), 1);
  EXPECT_EQ((std::vector<LONG>{out.left, out.top, out.right, out.bottom}), (std::vector<LONG>{5, 5, 10, 10}));
  RECTL kept = out;
  EXPECT_EQ(IntersectRectL(&out, {0, 0, 10, 10}, {10, 0, 20, 10}), 0) << "touching edges do not overlap";
  EXPECT_EQ(out.left, kept.left);
  EXPECT_EQ(IntersectRectL(nullptr, {0, 0, 10, 10}, {9, 9, 11, 11}), 1);
  RECTL a{0, 0, 10, 10};
  EXPECT_EQ(IntersectRectL(&a, a, {2, 3, 4, 5}), 1);
  EXPECT_EQ((std::vector<LONG>{a.left, a.top, a.right, a.bottom}), (std::vector<LONG>{2, 3, 4, 5}));
}

// ---- Slices cut at band edges ----------------------------------------------------------------------

// Cutting a line at any rows keeps its pixels: each band's record walks exactly the line's pixels in
// its rows, in order.
TEST(Slices, CutRecordsWalkTheLinesPixels) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> coord(0, 900);
  std::uniform_int_distribution<int> bandRows(1, 120);
  for (int n = 0; n < 3000; ++n) {
    int x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
    if (n % 7 == 0) y1 = y0 + (x1 - x0);  // diagonals
    if (n % 11 == 0) y1 = y0 + 2 * (x1 - x0) / 2;
    const int rows = bandRows(rng);
    std::vector<std::pair<int, int>> whole, cut;
    ForEachLinePixel(x0, y0, x1, y1, [&](int x, int y) { whole.push_back({x, y}); });
    rpl::SliceDesc page = RP_SliceLine(x0, y0, x1, y1, false);
    const bool down = page.y0 < page.y1;
    int band = page.y0 >= 0 ? page.y0 / rows : -((-page.y0 + rows - 1) / rows);
    for (int guard = 0; guard < 2000; ++guard, band += down ? 1 : -1) {
      rpl::SliceDesc part;
      int more = ClipSlice(page, band * rows, band * rows + rows - 1, part);
      ASSERT_LE(part.middleRuns, 255);
      rpl::ForEachRun(part, [&](int x, int y, int len) {
        for (int i = 0; i < len; ++i) {
          int px = x + i * part.stepAx, py = y + i * part.stepAy;
          ASSERT_TRUE(py >= band * rows && py < band * rows + rows) << "pixel outside its band";
          cut.push_back({px, py});
        }
      });
      if (!more) break;
    }
    ASSERT_EQ(cut, whole) << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ") bands of " << rows;
  }
}

// The scan converter's edges: the column at each row computed at once equals the DDA walked row by
// row (the rule as written: y-major moves when the error is positive, x-major moves once and on
// while the error is not positive).
TEST(Slices, EdgeColumnsFollowTheDDA) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-300, 300);
  for (int n = 0; n < 2000; ++n) {
    int dx = d(rng), dy = std::abs(d(rng)) + 1;
    poly::Edge e = poly::SetupDDA(1000, 50, 1000 + dx, 50 + dy);
    long long x = 1000, err = e.error0, inc1 = 2 * e.minor, inc2 = 2 * e.minor - 2 * e.major;
    for (int k = 0; k < dy; ++k) {
      ASSERT_EQ(poly::XAt(e, 50 + k), x) << "dx " << dx << " dy " << dy << " row " << k;
      if (e.yMajor) {
        if (err <= 0) {
          err += inc1;
        } else {
          x += e.xStep;
          err += inc2;
        }
      } else {
        x += e.xStep;
        err += inc2;
        while (err <= 0) {
          x += e.xStep;
          err += inc1;
        }
      }
    }
  }
}

// ---- Pages -------------------------------------------------------------------------------------------

class Output : public ::testing::Test {
 protected:
  void SetUp() override { tova::spooler::ClearSpooledJobs(); }
};

// The lines of a polyline crossing bands in every direction, vertical and horizontal, and a segment
// outside the page: the pixels of every segment, the end points drawn, the pixels connected.
TEST_F(Output, StrokedLinesAreTheLinesPixels) {
  auto dc = OpenDevice();
  std::vector<std::vector<POINTL>> polylines = {
      {{10, 100}, {400, 300}, {400, 500}, {30, 900}, {31, 1200}, {2000, 1210}, {2000, 1211}},
      {{4000, 50}, {4100, 620}, {3000, 400}, {3000, 402}},
      {{-300, 5000}, {-10, 6000}},  // wholly left of the page
  };
  BRUSHOBJ pen = Solid(0);
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    Path path(pdev, {polylines[0], polylines[1], polylines[2]});
    ASSERT_TRUE(OutputStroke(pdev, &path.pp, nullptr, &pen, nullptr, 0xF0));
  });
  for (auto& pl : polylines)
    for (std::size_t i = 1; i < pl.size(); ++i) {
      if (pl[i].x < 0) continue;
      ForEachLinePixel(pl[i - 1].x, pl[i - 1].y, pl[i].x, pl[i].y, [&](int x, int y) { expected.Set(x, y); });
    }
  EXPECT_EQ(page.Difference(expected), "");
  // End points drawn and every pixel of a segment next to another of it.
  for (auto& pl : polylines) {
    if (pl[0].x < 0) continue;
    for (POINTL p : pl) EXPECT_TRUE(page.Black(p.x, p.y)) << p.x << "," << p.y;
  }
  for (int y = 101; y < 299; ++y) {
    bool near = false;
    for (int x = 0; x < 4736 && !near; ++x)
      near = page.Black(x, y) && (page.Black(x - 1, y - 1) || page.Black(x, y - 1) || page.Black(x + 1, y - 1));
    EXPECT_TRUE(near) << "row " << y;
  }
}

// The example line crosses bands 0 to 2 at 104 rows a band: one SliceLine record in each band, whose
// pixels together are the single record's.
TEST_F(Output, ALineAcrossBandsIsOneSliceRecordPerBand) {
  FixtureDevice dev;
  dev->page = nullptr;
  ASSERT_NE(CreateSheet(dev.get()), nullptr);
  BRUSHOBJ pen = Solid(0);
  Path path(dev.get(), {{{10, 100}, {400, 300}}});
  ASSERT_TRUE(OutputStroke(dev.get(), &path.pp, nullptr, &pen, nullptr, 0xF0));
  for (WORD band = 0; band < 4; ++band) {
    auto* list = static_cast<RPLobj*>(dev->page->bands.Get(band));
    if (band == 3) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr) << band;
    const BYTE* b = list->bytes().data();
    int slices = int(std::count(b, b + list->bytes().bytes(), BYTE(rpl::RplOp::SliceLine)));
    EXPECT_EQ(slices, 1) << band;
  }
  FreeSheet(dev.get());
}

// Rectangles: the fill covers left..right - 1 and top..bottom - 1, split into a Rect per band (the
// 100 to 110 example); the frame runs through all four corners; a one-row fill is a span.
TEST_F(Output, RectanglesFillAndFrameExactly) {
  auto dc = OpenDevice();
  BRUSHOBJ black = Solid(0);
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    RECTL fill{50, 100, 300, 110};
    ASSERT_TRUE(OutputRect(pdev, &fill, nullptr, nullptr, nullptr, &black, 0xF0));
    expected.Fill(50, 100, 300, 110);
    // Band 0 holds rows 100 to 103, band 1 rows 104 to 109.
    for (WORD band = 0; band < 2; ++band) {
      auto* list = pdev->page->GetRPL(band);
      const BYTE* b = list->bytes().data();
      EXPECT_EQ(std::count(b, b + list->bytes().bytes(), BYTE(rpl::RplOp::RectB)), 1) << band;
    }
    RECTL frame{1000, 200, 1400, 520};
    ASSERT_TRUE(OutputRect(pdev, &frame, nullptr, &black, nullptr, nullptr, 0xF0));
    expected.Fill(1000, 200, 1401, 201);
    expected.Fill(1000, 520, 1401, 521);
    expected.Fill(1000, 200, 1001, 521);
    expected.Fill(1400, 200, 1401, 521);
    RECTL both{2000, 300, 2100, 400};
    ASSERT_TRUE(OutputRect(pdev, &both, nullptr, &black, nullptr, &black, 0xF0));
    expected.Fill(2000, 300, 2101, 401);
    RECTL row{3000, 700, 3200, 701};
    ASSERT_TRUE(OutputRect(pdev, &row, nullptr, nullptr, nullptr, &black, 0xF0));
    expected.Fill(3000, 700, 3200, 701);
    // Clipped to a clip rectangle.
    RECTL clip{3500, 3000, 3600, 3050};
    RECTL big{3400, 2900, 3700, 3100};
    ASSERT_TRUE(OutputRect(pdev, &big, &clip, nullptr, nullptr, &black, 0xF0));
    expected.Fill(3500, 3000, 3600, 3050);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// Lines with a brush (AppFlags2 bit 0x1 and a pen that is not black): the frame in the pen's grey,
// each pixel of its outline once; a horizontal brush line from 50 to 40 covers 41 to 50.
TEST_F(Output, BrushLinesAndFrames) {
  auto dc = OpenDevice();
  BRUSHOBJ grey = Solid(0x808080);
  int level = 0;
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    pdev->appFlags2 |= 0x1;
    expected = BlankPage(pdev);
    level = 256 - (RealizeHalftoneBrush(pdev, 0x808080) - 0x8300);
    RECTL frame{100, 90, 300, 250};
    ASSERT_TRUE(OutputRect(pdev, &frame, nullptr, &grey, nullptr, nullptr, 0xF0));
    Path lines(pdev, {{{50, 700}, {40, 700}}, {{600, 100}, {900, 400}}, {{1000, 100}, {1100, 400}}});
    ASSERT_TRUE(OutputStroke(pdev, &lines.pp, nullptr, &grey, nullptr, 0xF0));
  });
  auto ink = [&](int x, int y) {
    if (GreyInk(PdevOf(*dc), level, x, y)) expected.Set(x, y);
  };
  for (int x = 100; x <= 300; ++x) ink(x, 90), ink(x, 250);
  for (int y = 90; y <= 250; ++y) ink(100, y), ink(300, y);
  for (int x = 41; x <= 50; ++x) ink(x, 700);
  // A 45-degree line: one pixel a row, the last point left out.
  for (int i = 0; i < 300; ++i) ink(600 + i, 100 + i);
  // A steep line: rows 100 to 399, column 1000 + round(i / 3).
  for (int i = 0; i < 300; ++i) ink(1000 + (i + 1) / 3, 100 + i);
  EXPECT_EQ(page.Difference(expected), "");
}

// ---- Polygons ------------------------------------------------------------------------------------

// Pixel (x, y) of a polygon by the fill rule, with the crossings of row y taken exactly; `unsure` when
// an edge passes within 1.5 pixels of the pixel anywhere in rows y to y + 1 (the DDA rounds there).
struct Verdict {
  bool inside;
  bool unsure;
};
Verdict Classify(const std::vector<std::vector<POINTL>>& polys, int x, int y, bool winding) {
  int count = 0, crossings = 0;
  bool unsure = false;
  const double px = x + 0.5;
  for (const auto& p : polys)
    for (std::size_t i = 0; i < p.size(); ++i) {
      POINTL a = p[i], b = p[(i + 1) % p.size()];
      if (a.y == b.y) continue;
      bool down = b.y > a.y;
      LONG top = down ? a.y : b.y, bottom = down ? b.y : a.y;
      if (y < top || y >= bottom) continue;
      double cx = a.x + double(b.x - a.x) * (y - a.y) / double(b.y - a.y);
      double cx1 = a.x + double(b.x - a.x) * (y + 1 - a.y) / double(b.y - a.y);
      if (px > std::min(cx, cx1) - 1.5 && px < std::max(cx, cx1) + 1.5) unsure = true;
      if (cx < px) {
        ++crossings;
        count += down ? 1 : -1;
      }
    }
  return {winding ? count != 0 : (crossings & 1) != 0, unsure};
}

TEST_F(Output, PolygonsAlternateAndWinding) {
  auto dc = OpenDevice();
  const std::vector<std::vector<POINTL>> star = {{{600, 100}, {776, 640}, {316, 306}, {884, 306}, {424, 640}}};
  const std::vector<std::vector<POINTL>> nested = {
      {{1200, 100}, {1600, 100}, {1600, 500}, {1200, 500}},
      {{1300, 200}, {1500, 200}, {1500, 400}, {1300, 400}},
  };
  const std::vector<std::vector<POINTL>> opposite = {
      {{2000, 100}, {2400, 100}, {2400, 500}, {2000, 500}},
      {{2100, 200}, {2100, 400}, {2300, 400}, {2300, 200}},
  };
  const std::vector<std::vector<POINTL>> bowtie = {{{3000, 100}, {3400, 500}, {3400, 100}, {3000, 500}}};
  // Sixty random points: walls that cross each other on many rows, their crossings reordered row by row.
  std::vector<std::vector<POINTL>> tangle(1);
  std::mt19937 rng(5);
  for (int i = 0; i < 60; ++i) tangle[0].push_back({3700 + LONG(rng() % 500), 100 + LONG(rng() % 500)});
  struct Shape {
    const std::vector<std::vector<POINTL>>* polys;
    int dy;  // drawn again this far down in winding mode
  };
  const Shape shapes[] = {{&star, 0}, {&nested, 0}, {&opposite, 0}, {&bowtie, 0}, {&tangle, 0}};
  BRUSHOBJ black = Solid(0);
  const int windingShift = 1000;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    for (const Shape& s : shapes)
      for (int mode = 0; mode < 2; ++mode) {
        Path path(pdev, {});
        for (const auto& poly : *s.polys) {
          for (POINTL p : poly) ASSERT_TRUE(PathAddPoint(pdev, &path.pp, p.x, p.y + mode * windingShift));
          ASSERT_TRUE(PathEndSubpath(pdev, &path.pp));
        }
        ASSERT_TRUE(OutputFill(pdev, &path.pp, nullptr, &black, 0xF0, mode ? FP_WINDINGMODE : FP_ALTERNATEMODE));
      }
  });
  for (const Shape& s : shapes)
    for (int mode = 0; mode < 2; ++mode) {
      int wrong = 0, unsure = 0;
      LONG minX = 1 << 30, maxX = 0, minY = 1 << 30, maxY = 0, edges = 0;
      for (const auto& poly : *s.polys)
        for (POINTL p : poly) {
          ++edges;
          minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y),
          maxY = std::max(maxY, p.y);
        }
      for (int y = minY - 2; y <= maxY + 2; ++y)
        for (int x = minX - 2; x <= maxX + 2; ++x) {
          Verdict v = Classify(*s.polys, x, y, mode == 1);
          if (v.unsure) {
            ++unsure;
            continue;
          }
          if (page.Black(x, y + mode * windingShift) != v.inside) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << "shape at x " << minX << (mode ? " winding" : " alternate");
      // Pixels too near an edge to tell: a few a row for each edge.
      EXPECT_LT(unsure, (maxY - minY + 1) * std::max<LONG>(16, 2 * edges)) << "shape at x " << minX;
    }
  // The points that tell the modes apart: the star's centre, the inner square, the bow-tie's crossing.
  EXPECT_FALSE(page.Black(600, 400));
  EXPECT_TRUE(page.Black(600, 400 + windingShift));
  EXPECT_FALSE(page.Black(1400, 300));
  EXPECT_TRUE(page.Black(1400, 300 + windingShift));
  EXPECT_FALSE(page.Black(2200, 300));
  EXPECT_FALSE(page.Black(2200, 300 + windingShift));
  EXPECT_TRUE(page.Black(3100, 300));
  EXPECT_TRUE(page.Black(3100, 300 + windingShift));
  // The rectangle example: rows 0 to 4, columns 0 to 9 exactly.
}

TEST_F(Output, RectanglePolygonAndClipEdges) {
  auto dc = OpenDevice();
  BRUSHOBJ black = Solid(0);
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    Path rect(pdev, {{{0, 0}, {10, 0}, {10, 5}, {0, 5}}});
    ASSERT_TRUE(OutputFill(pdev, &rect.pp, nullptr, &black, 0xF0, FP_ALTERNATEMODE));
    expected.Fill(0, 0, 10, 5);
    // Touching squares: no gap, no double span; across a band edge.
    Path touching(pdev,
                  {{{100, 90}, {200, 90}, {200, 120}, {100, 120}}, {{200, 90}, {300, 90}, {300, 120}, {200, 120}}});
    ASSERT_TRUE(OutputFill(pdev, &touching.pp, nullptr, &black, 0xF0, FP_WINDINGMODE));
    expected.Fill(100, 90, 300, 120);
    // A polygon whose rows all lie above the clip writes nothing; one reaching far above and
    // beside the page (coordinates near the 28.4 limits) fills from the clip's top at once.
    RECTL clip{500, 1000, 900, 1040};
    Path above(pdev, {{{500, 100}, {900, 100}, {900, 900}}});
    ASSERT_TRUE(OutputFill(pdev, &above.pp, &clip, &black, 0xF0, FP_ALTERNATEMODE));
    Path huge(pdev, {{{-134217728, -134217728}, {134217727, -134217728}, {134217727, 1020}, {-134217728, 1020}}});
    ASSERT_TRUE(OutputFill(pdev, &huge.pp, &clip, &black, 0xF0, FP_ALTERNATEMODE));
    expected.Fill(500, 1000, 900, 1020);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// A band whose list fills up in the middle of a fill goes on in a fresh list with the same raster
// operation and brush (the fresh list starts from the band as rendered, in black 0xCC).
TEST_F(Output, AFullListContinuesWithTheSameBrush) {
  auto dc = OpenDevice();
  BRUSHOBJ grey = Solid(0x606060);
  int level = 0;
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    level = 256 - (RealizeHalftoneBrush(pdev, 0x606060) - 0x8300);
    // 400 thin columns over rows 210 to 311 (band 2): 40,000 spans, more than one list holds.
    Path comb(pdev, {});
    for (int i = 0; i < 400; ++i) {
      LONG x = 100 + 10 * i;
      for (POINTL p : {POINTL{x, 210}, POINTL{x + 3, 210}, POINTL{x + 3, 312}, POINTL{x, 312}})
        ASSERT_TRUE(PathAddPoint(pdev, &comb.pp, p.x, p.y));
      ASSERT_TRUE(PathEndSubpath(pdev, &comb.pp));
    }
    ASSERT_TRUE(OutputFill(pdev, &comb.pp, nullptr, &grey, 0xF0, FP_ALTERNATEMODE));
    for (int i = 0; i < 400; ++i)
      for (int y = 210; y < 312; ++y)
        for (int x = 100 + 10 * i; x < 103 + 10 * i; ++x)
          if (GreyInk(pdev, level, x, y)) expected.Set(x, y);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// ---- Landscape ---------------------------------------------------------------------------------------

TEST_F(Output, LandscapeConversion) {
  auto dc = OpenDevice([](DriverDevmode& d) {
    d.pub.dmOrientation = 2;
    d.pub.dmPrintQuality = d.pub.dmYResolution = 300;
  });
  DEVDATA* pdev = PdevOf(*dc);
  ASSERT_EQ(LandscapeLength(pdev), 3388);
  PathPoints pp;
  ASSERT_TRUE(PathMemAlloc(pdev, &pp, 1, 1));
  for (bool fill : {false, true}) {
    pp.count = 0;
    ASSERT_TRUE(PathAddPoint(pdev, &pp, 0, 0));
    pp.landscapePending = true;
    LandscapeConvPoly(pdev, &pp, fill);
    EXPECT_EQ(pp.points[0].x, 0);
    EXPECT_EQ(pp.points[0].y, fill ? 3388 : 3387);
    LandscapeConvPoly(pdev, &pp, fill);  // converted once
    EXPECT_EQ(pp.points[0].y, fill ? 3388 : 3387);
  }
  PathMemFree(pdev, &pp);
  RECTL r{10, 20, 30, 40};
  LandscapeConvRect(pdev, &r);
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{20, 3358, 40, 3378}));
  // Drawn: a filled rectangle and a stroked line land where the rotation puts them.
  BRUSHOBJ black = Solid(0);
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* d) {
    expected = BlankPage(d);
    RECTL fill{100, 50, 400, 60};
    ASSERT_TRUE(OutputRect(d, &fill, nullptr, nullptr, nullptr, &black, 0xF0));
    expected.Fill(50, 3388 - 400, 60, 3388 - 100);
    Path line(d, {{{500, 300}, {800, 300}}});
    ASSERT_TRUE(OutputStroke(d, &line.pp, nullptr, &black, nullptr, 0xF0));
    expected.Fill(300, 3387 - 800, 301, 3387 - 500 + 1);
    Path tri(d, {{{1000, 100}, {1200, 100}, {1200, 200}, {1000, 200}}});
    ASSERT_TRUE(OutputFill(d, &tri.pp, nullptr, &black, 0xF0, FP_ALTERNATEMODE));
    expected.Fill(100, 3388 - 1200, 200, 3388 - 1000);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

}  // namespace

namespace {

// Four pages a sheet: on the fourth page both placement offsets are in force. A line across bands
// (SliceLine records), a vertical one (Line) and a fill land shifted by the offsets once.
TEST_F(Output, NupOffsetsAreAddedOnce) {
  auto dc = OpenDevice([](DriverDevmode& d) { d.priv.nupCode = 2; });
  BRUSHOBJ black = Solid(0);
  int dx = 0, dy = 0;
  auto pages = PrintPages(*dc, 4, [&](DEVDATA* pdev, int page) {
    if (page != 3) return;
    ASSERT_EQ(pdev->page->placementFlags & 3, 3);
    dx = pdev->page->xOffset;
    dy = pdev->page->yOffset;
    Path path(pdev, {{{10, 100}, {400, 300}, {400, 500}}});
    ASSERT_TRUE(OutputStroke(pdev, &path.pp, nullptr, &black, nullptr, 0xF0));
    Path fill(pdev, {{{600, 90}, {700, 90}, {700, 330}, {600, 330}}, {{800, 90}, {900, 110}, {850, 330}}});
    ASSERT_TRUE(OutputFill(pdev, &fill.pp, nullptr, &black, 0xF0, FP_ALTERNATEMODE));
  });
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_GT(dx, 0);
  ASSERT_GT(dy, 0);
  PageImage expected = BlankPage(PdevOf(*dc));
  ForEachLinePixel(10 + dx, 100 + dy, 400 + dx, 300 + dy, [&](int x, int y) { expected.Set(x, y); });
  expected.Fill(400 + dx, 300 + dy, 401 + dx, 501 + dy);
  expected.Fill(600 + dx, 90 + dy, 700 + dx, 330 + dy);
  // The triangle's slanted edges are the scan converter's: taken from the page, checked inside.
  for (int y = 90 + dy; y < 330 + dy; ++y)
    for (int x = 800 + dx; x < 900 + dx; ++x)
      if (pages[0].Black(x, y)) expected.Set(x, y);
  EXPECT_EQ(pages[0].Difference(expected), "");
  EXPECT_TRUE(pages[0].Black(850 + dx, 200 + dy));
}

}  // namespace

namespace {

// An inverting operation (0x55, and 0x5A with a white pen) flips every pixel of a polyline once: the
// shared vertices too, and a closed figure's first point; an open polyline's last point is drawn.
TEST_F(Output, InvertingPolylinesFlipEachPixelOnce) {
  auto dc = OpenDevice();
  const std::vector<POINTL> open = {{100, 100}, {400, 180}, {420, 420}, {700, 90}, {700, 300}};
  const std::vector<POINTL> closed = {{1000, 100}, {1300, 180}, {1150, 400}, {1000, 100}};
  BRUSHOBJ pen = Solid(0);
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    Path path(pdev, {open, closed});
    ASSERT_TRUE(OutputStroke(pdev, &path.pp, nullptr, &pen, nullptr, 0x55));
  });
  for (const auto* pl : {&open, &closed}) {
    const bool isClosed = pl == &closed;
    for (std::size_t i = 1; i < pl->size(); ++i) {
      const POINTL a = (*pl)[i - 1], b = (*pl)[i];
      const bool dropEnd = isClosed || i + 1 < pl->size();
      ForEachLinePixel(a.x, a.y, b.x, b.y, [&](int x, int y) {
        if (dropEnd && x == b.x && y == b.y) return;
        expected.bits[std::size_t(y) * expected.lineBytes + x / 8] ^= BYTE(0x80 >> (x % 8));
      });
    }
  }
  EXPECT_EQ(page.Difference(expected), "");
  for (const auto* pl : {&open, &closed})
    for (POINTL p : *pl) EXPECT_TRUE(page.Black(p.x, p.y)) << p.x << "," << p.y;
}

}  // namespace
