// Path drawing through the driver's entries, with the engine's path, clip, brush and line objects as
// GDI hands them over: strokes, dashes, fills, boxes, complex clips, mix modes and the
// application-flag paths, against pages drawn here.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "../src/drawing/paths.h"
#include "support/draw_fixture.h"
#include "win/gdi_objects.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
using tova::test::PageImage;
namespace gdi = tova::gdi;

namespace {

POINTFIX Fx(LONG x, LONG y) { return POINTFIX{x * 16, y * 16}; }
gdi::Brush SolidBrush(ULONG colour) {
  gdi::BrushSpec s;
  s.color = colour;
  return gdi::Brush(s);
}
constexpr MIX kCopy = R2_COPYPEN | R2_COPYPEN << 8;

// The driver's drawing entries on one device, as the engine calls them.
struct Entries {
  explicit Entries(tova::gdi::PrinterDevice& d) : dc(d) {}
  tova::gdi::PrinterDevice& dc;
  template <class F>
  F Get(ULONG index) const {
    return reinterpret_cast<F>(dc.Entry(index));
  }
  BOOL Stroke(gdi::Path& p, CLIPOBJ* clip, gdi::Brush& pen, gdi::LineAttrs& la, MIX mix = kCopy) const {
    pen.Bind(Get<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
    return Get<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(dc.DeviceSurface(), p.Object(), clip, nullptr, pen.Object(),
                                                       nullptr, la.Object(), mix);
  }
  BOOL Fill(gdi::Path& p, CLIPOBJ* clip, gdi::Brush& brush, FLONG mode = FP_ALTERNATEMODE, MIX mix = kCopy) const {
    brush.Bind(Get<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
    return Get<PFN_DrvFillPath>(INDEX_DrvFillPath)(dc.DeviceSurface(), p.Object(), clip, brush.Object(), nullptr, mix,
                                                   mode);
  }
  BOOL StrokeAndFill(gdi::Path& p, CLIPOBJ* clip, gdi::Brush& pen, gdi::LineAttrs& la, gdi::Brush& fill) const {
    pen.Bind(Get<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
    fill.Bind(Get<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
    return Get<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(dc.DeviceSurface(), p.Object(), clip, nullptr,
                                                                     pen.Object(), la.Object(), fill.Object(), nullptr,
                                                                     kCopy, FP_ALTERNATEMODE);
  }
  BOOL Paint(CLIPOBJ* clip, gdi::Brush& brush, MIX mix = kCopy) const {
    brush.Bind(Get<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
    return Get<PFN_DrvPaint>(INDEX_DrvPaint)(dc.DeviceSurface(), clip, brush.Object(), nullptr, mix);
  }
};

const RECTL kPage{0, 0, 4736, 6776};

TEST(PathSteps, MixesToRasterOperations) {
  const BYTE rop3[17] = {0xFF, 0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                         0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};
  for (ULONG fg = 1; fg <= 16; ++fg) EXPECT_EQ(MixToRop4(fg | R2_NOP << 8), 0xAAu << 8 | rop3[fg]) << fg;
  EXPECT_EQ(MixToRop4(R2_XORPEN | R2_WHITE << 8), 0xFF5Au);
  CLIPOBJ c{};
  RECTL out{};
  EXPECT_EQ(GetClipComplexity(nullptr, &out), 0);
  c.iDComplexity = DC_TRIVIAL;
  EXPECT_EQ(GetClipComplexity(&c, &out), 0);
  c.iDComplexity = DC_RECT;
  c.rclBounds = {1, 2, 3, 4};
  EXPECT_EQ(GetClipComplexity(&c, &out), 1);
  EXPECT_EQ(out.bottom, 4);
  c.iDComplexity = DC_COMPLEX;
  EXPECT_EQ(GetClipComplexity(&c, &out), 3);
  c.iDComplexity = 7;
  EXPECT_EQ(GetClipComplexity(&c, &out), 255);
}

TEST(PathSteps, Boxes) {
  struct Case {
    POINTL p[5];
    bool box;
  } cases[] = {
      {{{10, 20}, {50, 20}, {50, 60}, {10, 60}, {10, 20}}, true},  // clockwise from the top left
      {{{50, 20}, {50, 60}, {10, 60}, {10, 20}, {50, 20}}, true},  // from the top right, downward first
      {{{10, 60}, {10, 20}, {50, 20}, {50, 60}, {10, 60}}, true},  // from the bottom left, upward
      {{{10, 20}, {50, 20}, {50, 60}, {11, 60}, {10, 20}}, false},
      {{{10, 20}, {50, 20}, {50, 60}, {10, 60}, {10, 21}}, false},
  };
  for (const Case& c : cases) {
    RECTL r{};
    EXPECT_EQ(IsRightBox(c.p, &r), c.box) << c.p[0].x << "," << c.p[0].y;
    if (c.box) {
      EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{10, 20, 50, 60}));
    }
  }
}

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    tova::spooler::ClearSpooledJobs();
    dc = OpenDevice();
    ASSERT_TRUE(dc);
  }
  std::unique_ptr<tova::gdi::PrinterDevice> dc;
};

// A closed triangle of three points gives four points; the figure's pixels are those of its lines.
TEST_F(Paths, PathDataAndStrokes) {
  DEVDATA* pdev = PdevOf(*dc);
  gdi::Path tri;
  tri.MoveTo(Fx(100, 100));
  tri.LineTo(Fx(300, 180));
  tri.LineTo(Fx(150, 400));
  tri.CloseFigure();
  tri.MoveTo(Fx(1000, 50));
  tri.LineTo(Fx(1000, 50));  // a figure of one repeated point
  PathPoints pp;
  ASSERT_TRUE(PathMemAlloc(pdev, &pp, 2, 1));
  ASSERT_TRUE(GetPathData(pdev, tri.Object(), &pp));
  ASSERT_GE(pp.subpaths, 1u);
  EXPECT_EQ(pp.counts[0], 4u);
  EXPECT_EQ(pp.points[3].x, 100);
  PathMemFree(pdev, &pp);

  Entries e(*dc);
  auto pen = SolidBrush(0);
  auto la = gdi::LineAttrs::Cosmetic();
  PageImage expected = BlankPage(pdev);
  PageImage page = PrintPage(*dc, [&](DEVDATA*) {
    ASSERT_TRUE(e.Stroke(tri, nullptr, pen, la));
    // A box of a stroke is a frame through its corners.
    gdi::Path box;
    box.AddPolygon(std::vector<POINTFIX>{Fx(2000, 100), Fx(2200, 100), Fx(2200, 300), Fx(2000, 300)});
    ASSERT_TRUE(e.Stroke(box, nullptr, pen, la));
  });
  const POINTL pts[4] = {{100, 100}, {300, 180}, {150, 400}, {100, 100}};
  for (int i = 1; i < 4; ++i)
    ForEachLinePixel(pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y, [&](int x, int y) { expected.Set(x, y); });
  expected.Set(1000, 50);
  expected.Fill(2000, 100, 2201, 101);
  expected.Fill(2000, 300, 2201, 301);
  expected.Fill(2000, 100, 2001, 301);
  expected.Fill(2200, 100, 2201, 301);
  EXPECT_EQ(page.Difference(expected), "");
}

// Dashes {2, 1} at 600 dpi (24 pixels a unit): on a segment of 100 pixels, 0-47 and 72-99, the second
// going on for 20 pixels on the next segment from its first point.
TEST_F(Paths, DashesOfAStyledPen) {
  DEVDATA* pdev = PdevOf(*dc);
  ASSERT_EQ(pdev->styleStepDenominator, 24u);
  Path path(pdev, {{{100, 500}, {199, 500}, {199, 700}}});
  PathPoints dashes;
  ASSERT_TRUE(PathMemAlloc(pdev, &dashes, 4, 2));
  auto la = gdi::LineAttrs::Cosmetic({2, 1});
  ASSERT_TRUE(GetStyledLine(pdev, &path.pp, &dashes, la.Object(), false));
  std::vector<std::vector<LONG>> got;
  for (ULONG i = 0; i < dashes.subpaths; ++i) {
    POINTL a = dashes.points[2 * i], b = dashes.points[2 * i + 1];
    got.push_back({a.x, a.y, b.x, b.y});
  }
  PathMemFree(pdev, &dashes);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], (std::vector<LONG>{100, 500, 147, 500}));
  EXPECT_EQ(got[1], (std::vector<LONG>{172, 500, 199, 500}));
  EXPECT_EQ(got[2], (std::vector<LONG>{199, 500, 199, 519}));
  EXPECT_EQ(got[3], (std::vector<LONG>{199, 544, 199, 591}));
  EXPECT_EQ(got[4], (std::vector<LONG>{199, 616, 199, 663}));

  // Drawn: the same dashes; an all-zero style draws solid; a dashed line far longer than the page
  // (28.4 limits) is walked only where it can be seen, its dashes in step with its start.
  Entries e(*dc);
  auto pen = SolidBrush(0);
  auto zero = gdi::LineAttrs::Cosmetic({0, 0});
  auto unit = gdi::LineAttrs::Cosmetic({1, 1});
  PageImage expected = BlankPage(pdev);
  const LONG far = 1 << 26;
  PageImage page = PrintPage(*dc, [&](DEVDATA*) {
    gdi::Path p;
    p.MoveTo(Fx(100, 500));
    p.LineTo(Fx(199, 500));
    p.LineTo(Fx(199, 700));
    ASSERT_TRUE(e.Stroke(p, nullptr, pen, la));
    gdi::Path z;
    z.MoveTo(Fx(300, 800));
    z.LineTo(Fx(900, 800));
    ASSERT_TRUE(e.Stroke(z, nullptr, pen, zero));
    gdi::Path longLine;
    longLine.MoveTo(POINTFIX{-far * 16 + 16 * 48 * 1000, 900 * 16});
    longLine.LineTo(POINTFIX{(far - 1) * 16, 900 * 16});
    ASSERT_TRUE(e.Stroke(longLine, nullptr, pen, unit));
  });
  for (const auto& d : got) {
    if (d[1] > 700) break;
    ForEachLinePixel(d[0], d[1], d[2], std::min<LONG>(d[3], 700), [&](int x, int y) { expected.Set(x, y); });
  }
  expected.Fill(300, 800, 901, 801);
  // The long line starts 48,000 pixels short of -2^26: a whole number of 48-pixel periods before
  // column 0 (2^26 is 48 x 1398101 + 16), so column c is in a dash when (c + 16) mod 48 < 24.
  for (int x = 0; x < 4735; ++x)
    if ((x + 16) % 48 < 24) expected.Set(x, 900);
  EXPECT_EQ(page.Difference(expected), "");
}

// A polyline of thousands of segments, each running from a million pixels left of the page to a
// million right of it, with a {1, 1} pen (48-pixel period): dashes only where a segment crosses the
// page (at most 100 of 24 pixels on 4745 walked columns), none off it, and each dash closed at once
// however many came before.
TEST_F(Paths, DashesOfFarSegmentsOnlyOnThePage) {
  DEVDATA* pdev = PdevOf(*dc);
  constexpr LONG kSegments = 6000, kFar = 1000000;
  std::vector<POINTL> zigzag;
  for (LONG i = 0; i <= kSegments; ++i) zigzag.push_back({i % 2 ? kFar : -kFar, 100 + i});
  Path path(pdev, {zigzag});
  PathPoints dashes;
  ASSERT_TRUE(PathMemAlloc(pdev, &dashes, 4, 2));
  auto la = gdi::LineAttrs::Cosmetic({1, 1});
  ASSERT_TRUE(GetStyledLine(pdev, &path.pp, &dashes, la.Object(), false));
  EXPECT_GE(dashes.subpaths, ULONG(98 * kSegments));
  EXPECT_LE(dashes.subpaths, ULONG(100 * kSegments));
  EXPECT_EQ(dashes.count, 2 * dashes.subpaths);
  ULONG outside = 0, notTwo = 0;
  for (ULONG i = 0; i < dashes.subpaths; ++i) notTwo += dashes.counts[i] != 2;
  for (ULONG i = 0; i < dashes.count; ++i)
    outside += dashes.points[i].x < -4 || dashes.points[i].x > 4740 || dashes.points[i].y < 100 ||
               dashes.points[i].y > 100 + kSegments;
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(notTwo, 0u);
  PathMemFree(pdev, &dashes);
}

// Fills: alternate and winding, a box as a rectangle, clipped to one rectangle, refused for a
// complex clip (GDI then breaks it down), an empty path drawing nothing.
TEST_F(Paths, FillsAndTheirRefusals) {
  DEVDATA* pdev = PdevOf(*dc);
  Entries e(*dc);
  auto black = SolidBrush(0);
  PageImage expected = BlankPage(pdev);
  PageImage page = PrintPage(*dc, [&](DEVDATA*) {
    gdi::Path squares;
    squares.AddPolygon(std::vector<POINTFIX>{Fx(100, 100), Fx(500, 100), Fx(500, 500), Fx(100, 500)});
    squares.AddPolygon(std::vector<POINTFIX>{Fx(200, 200), Fx(400, 200), Fx(400, 400), Fx(200, 400)});
    ASSERT_TRUE(e.Fill(squares, nullptr, black, FP_ALTERNATEMODE));
    gdi::Path shifted;
    shifted.AddPolygon(std::vector<POINTFIX>{Fx(600, 100), Fx(1000, 100), Fx(1000, 500), Fx(600, 500)});
    shifted.AddPolygon(std::vector<POINTFIX>{Fx(700, 200), Fx(900, 200), Fx(900, 400), Fx(700, 400)});
    ASSERT_TRUE(e.Fill(shifted, nullptr, black, FP_WINDINGMODE));
    gdi::Path box;
    box.AddPolygon(std::vector<POINTFIX>{Fx(1200, 100), Fx(1300, 100), Fx(1300, 150), Fx(1200, 150)});
    auto rect = gdi::Clip::ForRegion(gdi::Region::FromRect({1250, 0, 2000, 2000}), &kPage);
    ASSERT_TRUE(e.Fill(box, rect.Object(), black));
    auto complex =
        gdi::Clip::Complex(gdi::Region::FromRects(std::vector<RECTL>{{0, 600, 50, 650}, {60, 600, 90, 650}}));
    gdi::Path tri;
    tri.AddPolygon(std::vector<POINTFIX>{Fx(0, 600), Fx(100, 600), Fx(50, 700)});
    EXPECT_FALSE(e.Fill(tri, complex.Object(), black));
    gdi::Path empty;
    EXPECT_TRUE(e.Fill(empty, nullptr, black));
  });
  expected.Fill(100, 100, 500, 500);
  for (int y = 200; y < 400; ++y)
    for (int x = 200; x < 400; ++x)
      expected.bits[std::size_t(y) * expected.lineBytes + x / 8] &= BYTE(~(0x80 >> (x % 8)));
  expected.Fill(600, 100, 1000, 500);
  expected.Fill(1250, 100, 1300, 150);
  EXPECT_EQ(page.Difference(expected), "");
}

// DrvPaint fills the rectangles of the clip; a stroke through a complex clip draws only inside it.
TEST_F(Paths, PaintAndComplexClips) {
  DEVDATA* pdev = PdevOf(*dc);
  Entries e(*dc);
  auto black = SolidBrush(0);
  auto la = gdi::LineAttrs::Cosmetic();
  const std::vector<RECTL> rects = {{100, 100, 200, 130}, {300, 100, 320, 300}, {100, 400, 900, 420}};
  const std::vector<RECTL> windows = {{1000, 0, 1100, 2000}, {1200, 0, 1300, 2000}};
  PageImage expected = BlankPage(pdev);
  PageImage page = PrintPage(*dc, [&](DEVDATA*) {
    auto region = gdi::Clip::Complex(gdi::Region::FromRects(rects));
    ASSERT_TRUE(e.Paint(region.Object(), black));
    auto one = gdi::Clip::ForRegion(gdi::Region::FromRect({2000, 100, 2010, 110}), &kPage);
    ASSERT_TRUE(e.Paint(one.Object(), black));
    auto clip = gdi::Clip::Complex(gdi::Region::FromRects(windows));
    gdi::Path lines;
    lines.MoveTo(Fx(900, 500));
    lines.LineTo(Fx(1400, 500));
    lines.MoveTo(Fx(900, 600));
    lines.LineTo(Fx(1400, 1100));
    ASSERT_TRUE(e.Stroke(lines, clip.Object(), black, la));
  });
  for (const RECTL& r : rects) expected.Fill(r.left, r.top, r.right, r.bottom);
  expected.Fill(2000, 100, 2010, 110);
  for (const RECTL& w : windows) {
    expected.Fill(w.left, 500, w.right, 501);
    for (int x = w.left; x < w.right; ++x) expected.Set(x, 600 + (x - 900));
  }
  EXPECT_EQ(page.Difference(expected), "");
}

// Stroke and fill: the fill, then the outline on top; a box as one rectangle with its frame.
TEST_F(Paths, StrokeAndFill) {
  DEVDATA* pdev = PdevOf(*dc);
  Entries e(*dc);
  auto black = SolidBrush(0), white = SolidBrush(0xFFFFFF);
  auto la = gdi::LineAttrs::Cosmetic();
  PageImage expected = BlankPage(pdev);
  PageImage page = PrintPage(*dc, [&](DEVDATA*) {
    gdi::Path under;  // black underneath, then a white fill with a black outline over it
    under.AddPolygon(std::vector<POINTFIX>{Fx(100, 100), Fx(400, 100), Fx(400, 400), Fx(100, 400)});
    ASSERT_TRUE(e.Fill(under, nullptr, black));
    gdi::Path diamond;
    diamond.AddPolygon(std::vector<POINTFIX>{Fx(250, 150), Fx(350, 250), Fx(250, 350), Fx(150, 250)});
    ASSERT_TRUE(e.StrokeAndFill(diamond, nullptr, black, la, white));
    gdi::Path box;
    box.AddPolygon(std::vector<POINTFIX>{Fx(600, 100), Fx(700, 100), Fx(700, 200), Fx(600, 200)});
    ASSERT_TRUE(e.StrokeAndFill(box, nullptr, black, la, black));
  });
  expected.Fill(100, 100, 400, 400);
  expected.Fill(600, 100, 701, 201);
  // Inside the diamond, away from its edges, the white fill.
  for (int y = 150; y <= 350; ++y)
    for (int x = 150; x <= 350; ++x)
      if (std::abs(x - 250) + std::abs(y - 250) < 96)
        expected.bits[std::size_t(y) * expected.lineBytes + x / 8] &= BYTE(~(0x80 >> (x % 8)));
  int wrong = 0;
  for (int y = 100; y < 400; ++y)
    for (int x = 100; x < 400; ++x) {
      int d = std::abs(x - 250) + std::abs(y - 250);
      if (d >= 96 && d <= 102) continue;  // the outline and the fill's edge
      wrong += page.Black(x, y) != expected.Black(x, y);
    }
  EXPECT_EQ(wrong, 0);
  for (int x = 150; x <= 350; ++x) EXPECT_TRUE(page.Black(x, 250 - (100 - std::abs(x - 250)))) << x;
  for (int y = 100; y <= 200; ++y)
    for (int x = 600; x <= 700; ++x) EXPECT_TRUE(page.Black(x, y));
}

// Application flags: AppFlags1 0x800 refuses a fill under a trivial clip and 0x2000000 one under a
// rectangle (boxes are still drawn); with 0x8000000 a copy fill over the same clip right after an XOR
// fill draws black. That memory is each device's own: another device's XOR fill does not count.
TEST_F(Paths, ApplicationFlagPaths) {
  auto other = OpenDevice();
  Entries e(*dc), f(*other);
  auto black = SolidBrush(0), white = SolidBrush(0xFFFFFF);
  gdi::Path tri;
  tri.AddPolygon(std::vector<POINTFIX>{Fx(100, 100), Fx(300, 100), Fx(200, 300)});
  gdi::Path box;
  box.AddPolygon(std::vector<POINTFIX>{Fx(500, 100), Fx(600, 100), Fx(600, 200), Fx(500, 200)});
  auto rect = gdi::Clip::ForRegion(gdi::Region::FromRect({0, 0, 1000, 1000}), &kPage);
  DWORD job2 = other->StartDoc(u"other");
  ASSERT_NE(job2, 0u);
  ASSERT_TRUE(other->StartPage());
  PageImage page = PrintPage(*dc, [&](DEVDATA* d) {
    d->appFlags1 = 0x800;
    EXPECT_FALSE(e.Fill(tri, nullptr, black));
    EXPECT_TRUE(e.Fill(tri, rect.Object(), black));
    d->appFlags1 = 0x2000000;
    EXPECT_FALSE(e.Fill(tri, rect.Object(), black));
    EXPECT_TRUE(e.Fill(box, rect.Object(), black));
    d->appFlags1 = 0x8000000;
    PdevOf(*other)->appFlags1 = 0x8000000;
    auto clip = gdi::Clip::ForRegion(gdi::Region::FromRect({1000, 1000, 2400, 1400}), &kPage);
    auto quad = [](LONG x) {
      gdi::Path p;
      p.AddPolygon(std::vector<POINTFIX>{Fx(x, 1000), Fx(x + 300, 1010), Fx(x + 300, 1300), Fx(x, 1300)});
      return p;
    };
    gdi::Path a = quad(1000), b = quad(1500), c = quad(2000);
    const MIX kXor = R2_XORPEN | R2_NOP << 8;
    EXPECT_TRUE(e.Fill(c, clip.Object(), black));                          // C black to begin with
    EXPECT_TRUE(e.Fill(a, clip.Object(), white, FP_ALTERNATEMODE, kXor));  // A inverted: black
    EXPECT_TRUE(e.Fill(b, clip.Object(), white));                          // right after the XOR fill: B black
    // The other device's XOR fill with the same clip leaves this device's memory alone: C white.
    EXPECT_TRUE(f.Fill(a, clip.Object(), white, FP_ALTERNATEMODE, kXor));
    EXPECT_TRUE(e.Fill(c, clip.Object(), white));
  });
  EXPECT_TRUE(other->EndPage());
  EXPECT_TRUE(other->EndDoc());
  // The triangle once (under the rectangle clip with 0x800), the box, the black square.
  int triangle = 0;
  for (int y = 100; y < 300; ++y)
    for (int x = 100; x < 300; ++x) triangle += page.Black(x, y);
  EXPECT_GT(triangle, 15000);
  for (int y = 100; y < 200; ++y)
    for (int x = 500; x < 600; ++x) ASSERT_TRUE(page.Black(x, y));
  EXPECT_TRUE(page.Black(1150, 1150));
  EXPECT_TRUE(page.Black(1650, 1150));
  EXPECT_FALSE(page.Black(2150, 1150));
}

// Entries refuse a surface without a valid device block.
TEST_F(Paths, EntriesCheckTheDevice) {
  SURFOBJ bad{};
  DEVDATA junk{};
  bad.dhpdev = reinterpret_cast<DHPDEV>(&junk);
  Entries e(*dc);
  SetLastError(0);
  EXPECT_FALSE(e.Get<PFN_DrvPaint>(INDEX_DrvPaint)(&bad, nullptr, nullptr, nullptr, kCopy));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(e.Get<PFN_DrvFillPath>(INDEX_DrvFillPath)(&bad, nullptr, nullptr, nullptr, nullptr, kCopy, 1));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// Paths of any size or shape: random degenerate and self-intersecting figures, coordinates at the
// 28.4 limits, styled pens and clips; and a figure of a million points. None crashes or hangs.
TEST_F(Paths, AnyPathIsDrawnToTheEnd) {
  Entries e(*dc);
  auto black = SolidBrush(0);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> kind(0, 3);
  auto coord = [&](int k) -> FIX {
    switch (k) {
      case 0: return FIX(std::uniform_int_distribution<int>(0, 5000 * 16)(rng));
      case 1: return FIX(std::uniform_int_distribution<int>(-tova::gdi::kMaxFix, tova::gdi::kMaxFix)(rng));
      case 2: return std::uniform_int_distribution<int>(0, 1)(rng) ? tova::gdi::kMaxFix : -tova::gdi::kMaxFix;
      default: return FIX(std::uniform_int_distribution<int>(-64, 64)(rng));
    }
  };
  PrintPage(*dc, [&](DEVDATA*) {
    for (int n = 0; n < 150; ++n) {
      gdi::Path p;
      int figures = 1 + n % 3;
      for (int fig = 0; fig < figures; ++fig) {
        int points = 1 + std::uniform_int_distribution<int>(0, 12)(rng);
        p.MoveTo({coord(kind(rng)), coord(kind(rng))});
        for (int i = 0; i < points; ++i) p.LineTo({coord(kind(rng)), coord(kind(rng))});
        if (n % 2) p.CloseFigure();
      }
      std::vector<LONG> style;
      if (n % 4 == 1) style = {1, 2, 3};
      if (n % 4 == 2) style = {0, 0, 0, 0};
      auto la = gdi::LineAttrs::Cosmetic(style);
      auto clip =
          n % 5 == 0
              ? gdi::Clip::Complex(gdi::Region::FromRects(std::vector<RECTL>{{0, 0, 300, 6000}, {400, 10, 4000, 50}}))
              : gdi::Clip::Trivial(kPage);
      e.Stroke(p, clip.Object(), black, la);
      e.Fill(p, clip.Object(), black, n % 3 ? FP_WINDINGMODE : FP_ALTERNATEMODE);
      e.StrokeAndFill(p, clip.Object(), black, la, black);
    }
    // A million points round a circle, filled and stroked with a dashed pen.
    gdi::Path circle;
    std::vector<POINTFIX> ring;
    for (int i = 0; i < 1000000; ++i) {
      double a = 2 * std::numbers::pi * i / 1000000;
      ring.push_back({FIX((2000 + 1500 * std::cos(a)) * 16), FIX((3000 + 1500 * std::sin(a)) * 16)});
    }
    circle.AddPolygon(ring);
    auto dashed = gdi::LineAttrs::Cosmetic({3, 1});
    EXPECT_TRUE(e.Fill(circle, nullptr, black, FP_WINDINGMODE));
    EXPECT_TRUE(e.Stroke(circle, nullptr, black, dashed));
  });
}

}  // namespace
