// The GDI front's drawing calls as a driver receives them: which Drv entry each call reaches with
// which path, clip, line attributes, brushes and mix; how the engine breaks a call down when the
// driver refuses it; and the pixels a driver that draws what it receives ends up with.
#include <gtest/gtest.h>

#include <cmath>

#include "recording_driver.h"

namespace {

using tova::gdi::Path;
using tova::gdi::Region;
using tova::test::DdiCall;
using tova::test::RecordingDriver;

// Opens a recording device context with a page already started for each test, so a test can draw
// at once and then compare the recorded calls and the page region.
class GdiDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = RecordingDriver::Open();
    ASSERT_NE(dc_, nullptr) << GetLastError();
  }
  // Return values are ignored, since teardown also runs after a test has failed or has ended the
  // page itself.
  void TearDown() override {
    EndPage(dc_);
    EndDoc(dc_);
    DeleteDC(dc_);
  }
  // Looked up on each use and not kept: a test that opens a second device context then sees that
  // one's driver.
  RecordingDriver& drv() { return RecordingDriver::Current(); }
  std::vector<DdiCall>& calls() { return drv().calls; }
  HDC dc_ = nullptr;
};

// Joins the points of all records in order and drops the flags, so figure boundaries are lost.
// Coordinates are in sixteenths of a pixel: pixel 29 arrives as 464.
std::vector<POINTFIX> Points(const DdiCall& c) {
  std::vector<POINTFIX> out;
  for (const auto& [flags, pts] : c.records) out.insert(out.end(), pts.begin(), pts.end());
  return out;
}

TEST_F(GdiDraw, RectangleIsOneClosedBoxExcludingRightAndBottom) {
  HBRUSH grey = CreateSolidBrush(RGB(128, 128, 128));
  SelectObject(dc_, grey);
  ASSERT_TRUE(Rectangle(dc_, 10, 20, 30, 50));
  ASSERT_EQ(drv().Entries(), std::vector<std::string>{"StrokeAndFillPath"});
  const DdiCall& c = calls()[0];
  ASSERT_EQ(c.records.size(), 1u);
  // A single record carries the whole figure, so it both begins and ends the subpath and also
  // closes it.
  EXPECT_EQ(c.records[0].first, PD_BEGINSUBPATH | PD_RESETSTYLE | PD_ENDSUBPATH | PD_CLOSEFIGURE);
  const auto pts = Points(c);
  // The right and bottom edges are exclusive: 30 and 50 become corners at 29 and 49.
  const std::vector<std::pair<LONG, LONG>> want = {{10, 20}, {29, 20}, {29, 49}, {10, 49}};
  ASSERT_EQ(pts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(pts[i].x, want[i].first * 16);
    EXPECT_EQ(pts[i].y, want[i].second * 16);
  }
  EXPECT_EQ(c.complexity, DC_TRIVIAL);
  EXPECT_EQ(c.brushColor, 0x808080u);
  EXPECT_EQ(c.penColor, 0u);
  // The foreground mix sits in the low byte and the background mix in the next one.
  EXPECT_EQ(c.mix, R2_COPYPEN | R2_COPYPEN << 8);
  EXPECT_EQ(c.options, FP_ALTERNATEMODE);
  EXPECT_EQ(c.laFlags, 0u) << "a one-pixel solid pen is cosmetic";
  // The one-pixel frame along 29 and 49 fills those pixels, which brings the region's exclusive
  // edges back to 30 and 50.
  EXPECT_EQ(drv().page, Region::FromRect({10, 20, 30, 50})) << "fill and frame cover the rectangle exactly";
  // A brush must be out of the device context before it is deleted, so a stock brush takes its
  // place.
  SelectObject(dc_, GetStockObject(WHITE_BRUSH));
  DeleteObject(grey);
}

// The same drawing with the driver refusing more and more: the engine breaks the calls down and the
// page comes out the same.
TEST_F(GdiDraw, RefusedCallsAreBrokenDownToTheSamePixels) {
  // The edges cross each other, so the fill mode matters: WINDING fills the star's centre,
  // ALTERNATE would leave it open.
  const POINT star[] = {{100, 10}, {160, 190}, {10, 70}, {190, 70}, {40, 190}};
  // Run once per device context. It creates and deletes its own brush and pen and leaves stock
  // objects selected, so each run draws the same shapes.
  auto draw = [&](HDC dc) {
    HBRUSH black = CreateSolidBrush(0);
    HPEN dashed = CreatePen(PS_DASH, 0, 0);
    SelectObject(dc, black);
    SetPolyFillMode(dc, WINDING);
    EXPECT_TRUE(Polygon(dc, star, 5));
    SelectObject(dc, dashed);
    EXPECT_TRUE(Ellipse(dc, 300, 300, 420, 380));
    EXPECT_TRUE(MoveToEx(dc, 500, 10, nullptr));
    EXPECT_TRUE(LineTo(dc, 700, 300));
    SelectObject(dc, GetStockObject(BLACK_PEN));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(black);
    DeleteObject(dashed);
  };
  draw(dc_);
  // A copy, because drv() refers to another driver once the loop below opens a new device context.
  const Region reference = drv().page;
  // One entry per shape when nothing is refused; the line has no inside and goes straight to
  // StrokePath.
  EXPECT_EQ(drv().Entries(), (std::vector<std::string>{"StrokeAndFillPath", "StrokeAndFillPath", "StrokePath"}));
  ASSERT_FALSE(reference.Empty());

  struct Case {
    bool stroke, fill, strokeAndFill;
    std::vector<std::string> entries;
  };
  // A refused call is recorded too, followed by its replacement. Without StrokeAndFillPath a shape
  // becomes FillPath then StrokePath; a refused FillPath or StrokePath is followed at once by a
  // Paint. With all three refused, the two shapes take five entries each and the line two, twelve
  // in all.
  const Case cases[] = {
      {false,
       false,
       true,
       {"StrokeAndFillPath", "FillPath", "StrokePath", "StrokeAndFillPath", "FillPath", "StrokePath", "StrokePath"}},
      {false,
       true,
       true,
       {"StrokeAndFillPath", "FillPath", "Paint", "StrokePath", "StrokeAndFillPath", "FillPath", "Paint", "StrokePath",
        "StrokePath"}},
      {true,
       true,
       true,
       {"StrokeAndFillPath", "FillPath", "Paint", "StrokePath", "Paint", "StrokeAndFillPath", "FillPath", "Paint",
        "StrokePath", "Paint", "StrokePath", "Paint"}},
  };
  for (const Case& c : cases) {
    HDC dc = RecordingDriver::Open();
    ASSERT_NE(dc, nullptr);
    drv().refuseStroke = c.stroke;
    drv().refuseFill = c.fill;
    drv().refuseStrokeAndFill = c.strokeAndFill;
    draw(dc);
    EXPECT_EQ(drv().Entries(), c.entries);
    // The dashed ellipse and line make this strict: the dashes the engine works out for Paint must
    // fall on the same pixels as the driver's own strokes.
    EXPECT_EQ(drv().page, reference) << c.stroke << c.fill << c.strokeAndFill;
    for (const DdiCall& call : calls()) {
      if (call.entry == "Paint") {
        EXPECT_EQ(call.complexity, DC_COMPLEX) << "the engine's region is a complex clip";
      }
    }
    DeleteDC(dc);
  }
  // Nothing accepted at all: the call fails.
  HDC dc = RecordingDriver::Open();
  // With Paint refused as well there is no simpler call left to fall back on.
  drv().refuseStroke = drv().refuseFill = drv().refuseStrokeAndFill = drv().refusePaint = true;
  EXPECT_FALSE(LineTo(dc, 50, 50));
  DeleteDC(dc);
}

TEST_F(GdiDraw, WideGeometricPensAreWidenedAndFilled) {
  // Flat caps add nothing at the ends, so a 10-pixel pen from x 100 to 200 gives exactly 100..200
  // across and 95..105 down.
  LOGBRUSH lb{BS_SOLID, 0, 0};
  HPEN wide = ExtCreatePen(PS_GEOMETRIC | PS_ENDCAP_FLAT | PS_JOIN_MITER, 10, &lb, 0, nullptr);
  ASSERT_NE(wide, nullptr);
  SelectObject(dc_, wide);
  ASSERT_TRUE(MoveToEx(dc_, 100, 100, nullptr));
  ASSERT_TRUE(LineTo(dc_, 200, 100));
  ASSERT_EQ(drv().Entries(), std::vector<std::string>{"FillPath"}) << "the driver draws no wide lines";
  // The outline of a widened line can overlap itself; winding mode keeps the overlaps filled.
  EXPECT_EQ(calls()[0].options, FP_WINDINGMODE);
  EXPECT_EQ(drv().page, Region::FromRect({100, 95, 200, 105}));
  // An L with a mitred corner: the outer corner is square.
  drv().page = {};
  // Half the width is 5, so the outer corner at (400, 100) reaches (405, 95). Pixel (404, 96) lies
  // just inside that tip, and a bevelled corner would miss it.
  const POINT l[] = {{300, 100}, {400, 100}, {400, 200}};
  ASSERT_TRUE(Polyline(dc_, l, 3));
  EXPECT_TRUE(drv().page.Contains(404, 96));
  EXPECT_EQ(drv().page.Bounds().right, 405);
  // CreatePen wider than a pixel: round caps reach half the width beyond the ends.
  HPEN round = CreatePen(PS_SOLID, 20, 0);
  SelectObject(dc_, round);
  drv().page = {};
  ASSERT_TRUE(MoveToEx(dc_, 500, 500, nullptr));
  ASSERT_TRUE(LineTo(dc_, 600, 500));
  // The cap's radius is 10, so the line starting at x 500 reaches back to 490.
  EXPECT_EQ(drv().page.Bounds().left, 490);
  // (491, 491) is 9 pixels from the end point on each axis, about 12.7 in a straight line and so
  // outside the radius of 10.
  EXPECT_FALSE(drv().page.Contains(491, 491)) << "a round cap leaves the corner";
  SelectObject(dc_, GetStockObject(BLACK_PEN));
  DeleteObject(wide);
  DeleteObject(round);
}

TEST_F(GdiDraw, PenStylesReachTheDriverAsStyleArrays) {
  struct Case {
    int style;
    std::vector<LONG> units;
  };
  // Lengths alternate between dash and gap, counted in style units and not in pixels; a solid pen
  // has no array.
  for (const Case& c : {Case{PS_SOLID, {}}, Case{PS_DASH, {3, 1}}, Case{PS_DOT, {1, 1}}, Case{PS_DASHDOT, {3, 1, 1, 1}},
                        Case{PS_DASHDOTDOT, {3, 1, 1, 1, 1, 1}}}) {
    // Keeps calls()[0] the line of the current pen.
    calls().clear();
    HPEN pen = CreatePen(c.style, 1, 0);
    SelectObject(dc_, pen);
    ASSERT_TRUE(MoveToEx(dc_, 0, 10, nullptr));
    ASSERT_TRUE(LineTo(dc_, 100, 10));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].style, c.units) << c.style;
    // LA_STYLED must be set exactly when there is an array to read.
    EXPECT_EQ((calls()[0].laFlags & LA_STYLED) != 0, !c.units.empty());
    SelectObject(dc_, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
  }
  // A user style on a cosmetic pen.
  calls().clear();
  LOGBRUSH lb{BS_SOLID, 0, 0};
  const DWORD user[] = {5, 2, 1, 2};
  HPEN pen = ExtCreatePen(PS_COSMETIC | PS_USERSTYLE, 1, &lb, 4, user);
  SelectObject(dc_, pen);
  // No MoveToEx is needed: the line starts at (100, 10), where the last line of the loop ended.
  ASSERT_TRUE(LineTo(dc_, 50, 50));
  EXPECT_EQ(calls()[0].style, (std::vector<LONG>{5, 2, 1, 2}));
  // The dashes drawn: {3, 1} at 4 pixels a unit along 0..100.
  drv().page = {};
  HPEN dash = CreatePen(PS_DASH, 0, 0);
  SelectObject(dc_, dash);
  MoveToEx(dc_, 0, 300, nullptr);
  LineTo(dc_, 40, 300);
  // Three units on and one off make 12 pixels drawn and 4 skipped, so dashes start at 0, 16 and
  // 32. The third would run to 44 but stops after pixel 40, the line's end.
  EXPECT_EQ(drv().page,
            Region::FromRects(std::vector<RECTL>{{0, 300, 12, 301}, {16, 300, 28, 301}, {32, 300, 41, 301}}));
  SelectObject(dc_, GetStockObject(BLACK_PEN));
  DeleteObject(pen);
  DeleteObject(dash);
}

TEST_F(GdiDraw, CurvesArriveAsLinesWithinAPixel) {
  ASSERT_TRUE(Ellipse(dc_, 100, 100, 301, 201));
  ASSERT_EQ(calls().size(), 1u);
  const auto pts = Points(calls()[0]);
  // An ellipse of four Bezier curves needs 13 points at most, so more than 16 points to a
  // flattening into lines.
  ASSERT_GT(pts.size(), 16u);
  for (const POINTFIX& p : pts) {
    // With exclusive edges the ellipse spans 100..300 by 100..200: centre (200, 150), radii 100
    // and 50.
    const double x = p.x / 16.0 - 200, y = p.y / 16.0 - 150;
    const double r = std::hypot(x / 100, y / 50);
    // On the unit circle one pixel along the shorter radius is 1/50. Control points of a curve lie
    // off the ellipse and would fail this check.
    EXPECT_NEAR(r, 1.0, 1.0 / 50) << x << "," << y;
  }
  calls().clear();
  const POINT bez[] = {{0, 0}, {100, 300}, {200, -100}, {300, 200}};
  ASSERT_TRUE(PolyBezier(dc_, bez, 4));
  ASSERT_EQ(calls().size(), 1u);
  for (const auto& [flags, rec] : calls()[0].records) EXPECT_EQ(flags & PD_BEZIERS, 0u);
  const auto bp = Points(calls()[0]);
  // Flattening may place the points between freely, but the curve's end point has to be kept
  // exactly.
  EXPECT_EQ(bp.back().x, 300 * 16);
  // Arc, pie and chord: the pie closes through the centre.
  calls().clear();
  // The box 400..600 has its centre at (500, 500); the two radials point right and up, and the arc
  // runs counterclockwise between them.
  ASSERT_TRUE(Pie(dc_, 400, 400, 601, 601, 600, 500, 500, 400));  // a quarter: from 0 to 90 degrees
  const auto pie = Points(calls()[0]);
  EXPECT_EQ(pie.front().x, 500 * 16);
  EXPECT_EQ(pie.front().y, 500 * 16);
  for (const POINTFIX& p : pie) {
    // The quarter lies right of and above the centre; 8 is half a pixel of slack for rounding.
    EXPECT_GE(p.x, 500 * 16 - 8);
    EXPECT_LE(p.y, 500 * 16 + 8);
  }
  EXPECT_EQ(calls()[0].records.back().first & PD_CLOSEFIGURE, PD_CLOSEFIGURE);
}

TEST_F(GdiDraw, ClippingReachesTheDriverWithItsComplexity) {
  HBRUSH black = CreateSolidBrush(0);
  SelectObject(dc_, black);
  // Without a pen there is no frame, so the page shows the fill cut by the clip and nothing else.
  SelectObject(dc_, GetStockObject(NULL_PEN));
  ASSERT_EQ(IntersectClipRect(dc_, 50, 50, 150, 150), SIMPLEREGION);
  ASSERT_TRUE(Rectangle(dc_, 0, 0, 200, 200));
  ASSERT_EQ(drv().Entries(), std::vector<std::string>{"FillPath"}) << "without a pen only the fill";
  // The clip cuts the 200-pixel square, so the driver has to be told about it.
  EXPECT_EQ(calls()[0].complexity, DC_RECT);
  EXPECT_EQ(drv().page, Region::FromRect({50, 50, 150, 150}));
  // Inside the clip rectangle: trivial.
  calls().clear();
  ASSERT_TRUE(Rectangle(dc_, 60, 60, 70, 70));
  // The same clip region is still selected; the complexity depends on whether it cuts this
  // particular drawing.
  EXPECT_EQ(calls()[0].complexity, DC_TRIVIAL);
  // A triangle region: complex; nothing lands outside it.
  const POINT tri[] = {{300, 300}, {500, 300}, {300, 500}};
  HRGN rgn = CreatePolygonRgn(tri, 3, ALTERNATE);
  // Replaces the rectangular clip; the two are not combined.
  ASSERT_EQ(SelectClipRgn(dc_, rgn), COMPLEXREGION);
  drv().page = {};
  calls().clear();
  ASSERT_TRUE(Rectangle(dc_, 250, 250, 600, 600));
  EXPECT_EQ(calls()[0].complexity, DC_COMPLEX);
  Region triangle;
  {
    // The expected pixels come from filling the same triangle as a path, in sixteenths of a pixel,
    // and not from the region handle under test.
    Path p;
    p.AddPolygon(std::vector<POINTFIX>{{300 * 16, 300 * 16}, {500 * 16, 300 * 16}, {300 * 16, 500 * 16}});
    triangle = Region::FromPath(p, false, {0, 0, 1000, 800});
  }
  EXPECT_EQ(drv().page, triangle);
  // FillRgn reaches DrvPaint with the region (and the clip).
  drv().page = {};
  calls().clear();
  // The square straddles the triangle's slanted edge x + y = 800: its corner (390, 390) lies
  // inside and (410, 410) outside.
  HRGN square = CreateRectRgn(390, 390, 410, 410);
  ASSERT_TRUE(FillRgn(dc_, square, black));
  ASSERT_EQ(drv().Entries(), std::vector<std::string>{"Paint"});
  EXPECT_EQ(calls()[0].complexity, DC_COMPLEX) << "the square cut by the triangle";
  EXPECT_EQ(drv().page, triangle.Intersect(Region::FromRect({390, 390, 410, 410})));
  // No clip again; a drawing wholly outside the page reaches no driver.
  SelectClipRgn(dc_, nullptr);
  calls().clear();
  // Drawing nothing visible still counts as success.
  ASSERT_TRUE(Rectangle(dc_, 2000, 2000, 2100, 2100));
  EXPECT_TRUE(calls().empty());
  SelectObject(dc_, GetStockObject(WHITE_BRUSH));
  DeleteObject(black);
  DeleteObject(rgn);
  DeleteObject(square);
}

TEST_F(GdiDraw, BrushesAreRealisedOnceThroughTheDriver) {
  HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, RGB(255, 0, 0));
  SelectObject(dc_, hatch);
  SelectObject(dc_, GetStockObject(NULL_PEN));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Rectangle(dc_, 10 * i, 0, 10 * i + 8, 8));
  // RealizeBrush comes after the first FillPath because the driver asks for the realised brush
  // while it is filling. The next two fills find it ready.
  EXPECT_EQ(drv().Entries(), (std::vector<std::string>{"FillPath", "RealizeBrush", "FillPath", "FillPath"}));
  EXPECT_EQ(calls()[1].hatch, HS_DIAGCROSS);
  // A colour value keeps red in its low byte, so RGB(255, 0, 0) reads 0x0000FF.
  EXPECT_EQ(calls()[1].xlate, (std::vector<ULONG>{0xFFFFFF, 0x0000FF})) << "background, then hatch colour";
  // All bits set marks a brush that has no single solid colour.
  EXPECT_EQ(calls()[0].brushColor, 0xFFFFFFFFu);
  EXPECT_NE(calls()[0].realized, nullptr);
  // Index 2 is the second rectangle's fill, as index 1 is the realisation; the same pointer shows
  // that it was reused.
  EXPECT_EQ(calls()[2].realized, calls()[0].realized);
  // A transparent background is another realisation, with the background mix left alone.
  calls().clear();
  SetBkMode(dc_, TRANSPARENT);
  ASSERT_TRUE(Rectangle(dc_, 100, 0, 108, 8));
  EXPECT_EQ(drv().Entries(), (std::vector<std::string>{"FillPath", "RealizeBrush"}));
  // The background half of the mix becomes R2_NOP, so the gaps between hatch lines keep what was
  // on the page.
  EXPECT_EQ(calls()[0].mix, R2_COPYPEN | R2_NOP << 8);
  // Pattern brushes: 1 bit per pixel from a packed bitmap, 8 x 8 rows.
  calls().clear();
  // A packed bitmap: a 40-byte header, two 4-byte colours, then eight rows padded to 4 bytes each.
  // Width is at byte 4, height at 8, planes at 12 and bits per pixel at 14; colour 0 stays black.
  std::vector<BYTE> dib(40 + 8 + 32, 0);
  dib[0] = 40;
  dib[4] = 8;
  dib[8] = 8;
  dib[12] = 1;
  dib[14] = 1;
  dib[40 + 4] = dib[40 + 5] = dib[40 + 6] = 0xFF;  // colour 1 white
  // One pixel per row, stepping right along a diagonal. Rows start at 40 + 8 = 48, and only the
  // first of each row's 4 bytes holds pixels.
  for (int r = 0; r < 8; ++r) dib[48 + 4 * r] = BYTE(0x80 >> r);
  HBRUSH pattern = CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS);
  ASSERT_NE(pattern, nullptr);
  SelectObject(dc_, pattern);
  ASSERT_TRUE(Rectangle(dc_, 200, 0, 208, 8));
  ASSERT_EQ(drv().Entries(), (std::vector<std::string>{"FillPath", "RealizeBrush"}));
  // Values from HS_DDI_MAX up tell the driver that this is a pattern and not one of the stock
  // hatches.
  EXPECT_GE(calls()[1].hatch, HS_DDI_MAX);
  EXPECT_EQ(calls()[1].xlate, (std::vector<ULONG>{0x000000, 0xFFFFFF}));
  dib[14] = 4;  // 4 bits per pixel: refused
  EXPECT_EQ(CreateDIBPatternBrushPt(dib.data(), DIB_RGB_COLORS), nullptr);
  SelectObject(dc_, GetStockObject(WHITE_BRUSH));
  DeleteObject(hatch);
  DeleteObject(pattern);
}

// A brush outlives the device context it was realised for; the next device realises it anew (the
// first device's surface is gone and must not be looked at).
TEST(GdiBrushes, ABrushSharedByDeviceContextsIsRealisedForEach) {
  HBRUSH hatch = CreateHatchBrush(HS_CROSS, 0);
  for (int round = 0; round < 2; ++round) {
    HDC dc = RecordingDriver::Open();
    ASSERT_NE(dc, nullptr);
    SelectObject(dc, hatch);
    ASSERT_TRUE(Rectangle(dc, 0, 0, 10, 10));
    // Both rounds must show RealizeBrush; a realisation carried over from the first round would
    // leave it out of the second.
    EXPECT_EQ(RecordingDriver::Current().Entries(), (std::vector<std::string>{"StrokeAndFillPath", "RealizeBrush"}))
        << round;
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    DeleteDC(dc);
  }
  DeleteObject(hatch);
}

TEST_F(GdiDraw, PathsAreRecordedAndDrawnAsOne) {
  HBRUSH black = CreateSolidBrush(0);
  SelectObject(dc_, black);
  ASSERT_TRUE(BeginPath(dc_));
  // Records a closed triangle, a rectangle and an open curve, three separate figures in one path.
  MoveToEx(dc_, 10, 10, nullptr);
  LineTo(dc_, 100, 10);
  LineTo(dc_, 100, 100);
  CloseFigure(dc_);
  Rectangle(dc_, 200, 200, 300, 300);
  const POINT bez[] = {{400, 0}, {500, 100}, {400, 100}};
  MoveToEx(dc_, 300, 0, nullptr);
  PolyBezierTo(dc_, bez, 3);
  ASSERT_TRUE(EndPath(dc_));
  EXPECT_TRUE(calls().empty()) << "nothing drawn while recording";
  // Set after the recording ended: the mix and fill mode in force when the path is drawn are the
  // ones that count.
  SetROP2(dc_, R2_XORPEN);
  SetPolyFillMode(dc_, WINDING);
  ASSERT_TRUE(StrokeAndFillPath(dc_));
  ASSERT_EQ(calls().size(), 1u);
  const DdiCall& c = calls()[0];
  // Three figures; the curve's, flattened into lines of a pixel or less, takes several records.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < c.records.size(); ++i)
    if (c.records[i].first & PD_BEGINSUBPATH) starts.push_back(i);
  ASSERT_EQ(starts.size(), 3u);
  // The triangle and the rectangle take one record each, so the figures begin at records 0, 1 and
  // 2.
  ASSERT_EQ(starts[1], 1u);
  ASSERT_EQ(starts[2], 2u);
  EXPECT_EQ(c.records[0].first & PD_CLOSEFIGURE, PD_CLOSEFIGURE);
  EXPECT_EQ(c.records.back().first & (PD_CLOSEFIGURE | PD_ENDSUBPATH), PD_ENDSUBPATH)
      << "the curve's figure stays open";
  EXPECT_EQ(c.records[2].second.front().x, 300 * 16);
  EXPECT_EQ(c.mix, R2_XORPEN | R2_XORPEN << 8);
  EXPECT_EQ(c.options, FP_WINDINGMODE);
  EXPECT_FALSE(StrokePath(dc_)) << "the path is used up";
  // FillPath and StrokePath.
  calls().clear();
  BeginPath(dc_);
  Ellipse(dc_, 0, 0, 50, 50);
  EndPath(dc_);
  ASSERT_TRUE(FillPath(dc_));
  // FillPath used up the first path, so the ellipse is recorded again for StrokePath.
  BeginPath(dc_);
  Ellipse(dc_, 0, 0, 50, 50);
  EndPath(dc_);
  ASSERT_TRUE(StrokePath(dc_));
  EXPECT_EQ(drv().Entries(), (std::vector<std::string>{"FillPath", "StrokePath"}));
  SelectObject(dc_, GetStockObject(WHITE_BRUSH));
  DeleteObject(black);
}

TEST_F(GdiDraw, MappingModesAndTransformsPlaceTheDrawing) {
  ASSERT_EQ(SetMapMode(dc_, MM_LOENGLISH), MM_TEXT);
  // Units are 0.01 inch with y pointing up: 10 units are 60 pixels and -20 is 120 pixels down. The
  // exclusive edges then give the corner (59, 119).
  ASSERT_TRUE(Rectangle(dc_, 0, 0, 10, -20));  // 0.1 by 0.2 inch at 600 dpi
  auto pts = Points(calls()[0]);
  EXPECT_EQ(pts[2].x, 59 * 16);
  EXPECT_EQ(pts[2].y, 119 * 16);
  SetMapMode(dc_, MM_ANISOTROPIC);
  SetWindowExtEx(dc_, 100, 100, nullptr);
  // One unit becomes 3 pixels across and 2 down, plus the origin (10, 20): (10, 10) lands on (40,
  // 40) and (20, 30) on (70, 80).
  SetViewportExtEx(dc_, 300, 200, nullptr);
  SetViewportOrgEx(dc_, 10, 20, nullptr);
  calls().clear();
  MoveToEx(dc_, 10, 10, nullptr);
  LineTo(dc_, 20, 30);
  pts = Points(calls()[0]);
  EXPECT_EQ(pts[0].x, 40 * 16);
  EXPECT_EQ(pts[0].y, 40 * 16);
  EXPECT_EQ(pts[1].x, 70 * 16);
  EXPECT_EQ(pts[1].y, 80 * 16);
  SetMapMode(dc_, MM_TEXT);
  // A change of mapping mode leaves the viewport origin alone; without this reset it would shift
  // the rotated line as well.
  SetViewportOrgEx(dc_, 0, 0, nullptr);
  // x' = -y + 500 and y' = x + 100, so (100, 0) lands on (500, 200).
  XFORM rot{0, 1, -1, 0, 500, 100};  // a quarter turn about the origin, then moved
  EXPECT_FALSE(SetWorldTransform(dc_, &rot)) << "only in the advanced graphics mode";
  SetGraphicsMode(dc_, GM_ADVANCED);
  ASSERT_TRUE(SetWorldTransform(dc_, &rot));
  calls().clear();
  MoveToEx(dc_, 0, 0, nullptr);
  LineTo(dc_, 100, 0);
  pts = Points(calls()[0]);
  EXPECT_EQ(pts[1].x, 500 * 16);
  EXPECT_EQ(pts[1].y, 200 * 16);
}

TEST_F(GdiDraw, BadCallsFailWithoutReachingTheDriver) {
  const POINT p[2] = {{0, 0}, {1, 1}};
  EXPECT_FALSE(Polyline(dc_, p, -1));
  EXPECT_FALSE(Polyline(dc_, nullptr, 2));
  // A Bezier needs one start point and then three per curve, so 2 points cannot form any.
  EXPECT_FALSE(PolyBezier(dc_, p, 2));
  const INT counts[2] = {2, -5};
  EXPECT_FALSE(PolyPolygon(dc_, p, counts, 2));
  // The R2 codes run from 1 to 16.
  EXPECT_FALSE(SetROP2(dc_, 17));
  // Stock hatch styles run from 0 to 5.
  EXPECT_EQ(CreateHatchBrush(6, 0), nullptr);
  EXPECT_FALSE(Rectangle(reinterpret_cast<HDC>(0x1234), 0, 0, 5, 5));
  HPEN pen = CreatePen(PS_SOLID, 1, 0);
  ASSERT_TRUE(DeleteObject(pen));
  EXPECT_EQ(SelectObject(dc_, pen), nullptr) << "a deleted pen";
  // Reports success without deleting anything, which the selection on the next line confirms.
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN))) << "stock objects stay";
  EXPECT_NE(SelectObject(dc_, GetStockObject(BLACK_PEN)), nullptr);
  // Coordinates at the ends of the integer range are clamped, not wrapped.
  EXPECT_TRUE(Rectangle(dc_, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
  const POINT far[] = {{INT32_MIN, 0}, {INT32_MAX, 700}, {0, INT32_MAX}};
  EXPECT_TRUE(Polygon(dc_, far, 3));
  EXPECT_TRUE(calls().size() >= 1);
  // Drawing outside a page is refused.
  EndPage(dc_);
  calls().clear();
  EXPECT_FALSE(LineTo(dc_, 5, 5));
  EXPECT_TRUE(calls().empty());
  // Opens a page again so that TearDown has one to end.
  StartPage(dc_);
}

}  // namespace

namespace {

// A bitmap device context: the engine draws everything itself, the reference for printer pages.
TEST(GdiBitmapDC, TheEngineDrawsShapesLinesAndBrushes) {
  HDC dc = tova::gdi::CreateBitmapDC(64, 32, 600);
  ASSERT_NE(dc, nullptr);
  // Points at the device context's own surface, so px sees each later drawing without fetching it
  // again.
  const SURFOBJ* so = tova::gdi::BitmapOfDC(dc);
  ASSERT_NE(so, nullptr);
  auto px = [&](int x, int y) {
    // Eight pixels to a byte with the leftmost in the top bit: (9, 5) is bit 6 of byte 1 in row 5.
    // A set bit is black.
    return (static_cast<const BYTE*>(so->pvScan0)[y * so->lDelta + x / 8] >> (7 - x % 8)) & 1;
  };
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  ASSERT_TRUE(Rectangle(dc, 2, 2, 10, 6));
  // The rectangle covers x 2..9 and y 2..5; the checks take its first and last pixel and the
  // neighbours just past them.
  EXPECT_EQ(px(2, 2), 1);
  EXPECT_EQ(px(9, 5), 1);
  EXPECT_EQ(px(10, 5), 0);
  EXPECT_EQ(px(9, 6), 0);
  HBRUSH hatch = CreateHatchBrush(HS_HORIZONTAL, 0);
  SelectObject(dc, hatch);
  SelectObject(dc, GetStockObject(NULL_PEN));
  SetBkMode(dc, TRANSPARENT);
  ASSERT_TRUE(Rectangle(dc, 16, 0, 33, 17));
  // The hatch repeats every 8 rows, so the line at y 4 comes again at y 12.
  EXPECT_EQ(px(20, 4), 1) << "on the hatch line";
  EXPECT_EQ(px(20, 5), 0) << "between the lines";
  EXPECT_EQ(px(20, 12), 1);
  SelectObject(dc, GetStockObject(BLACK_PEN));
  // R2_NOT inverts what is there whatever the pen's colour, so drawing the same line twice
  // restores the page.
  SetROP2(dc, R2_NOT);
  MoveToEx(dc, 40, 3, nullptr);
  LineTo(dc, 50, 3);
  EXPECT_EQ(px(45, 3), 1);
  LineTo(dc, 40, 3);  // back over it: inverted again
  EXPECT_EQ(px(45, 3), 0);
  EXPECT_LT(StartPage(dc), 0) << "no pages on a bitmap";
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(hatch);
  DeleteDC(dc);
}

}  // namespace
