// The engine's drawing objects as a driver receives them: path records and flattening, regions and
// clip enumeration, clipped line runs, brush realisation, colour translations, the multiply-divide
// and the engine's own drawing when a driver refuses a call.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "win/gdi_objects.h"

namespace {

using namespace tova::gdi;

// Coordinates in the drawing objects are 28.4 fixed point, 16 units to a pixel, so Px(10, 0).x is
// 160. Expected values below are often given in these raw units.
POINTFIX Px(LONG x, LONG y) { return {x * 16, y * 16}; }

}  // namespace

// Comparing vectors of RUN and printing them from gtest finds these two by argument-dependent
// lookup, which ignores using-directives. They therefore stand at global scope; inside the unnamed
// namespace the library templates would not see them.
bool operator==(const RUN& a, const RUN& b) { return a.iStart == b.iStart && a.iStop == b.iStop; }
std::ostream& operator<<(std::ostream& os, const RUN& r) { return os << "{" << r.iStart << "," << r.iStop << "}"; }

namespace {

// An owned copy of one PATHDATA record, so the points can still be compared after later
// enumeration calls.
struct Record {
  FLONG flags;
  std::vector<POINTFIX> points;
};

// Walks the whole path from its start and returns one Record for each non-empty record, keeping
// the split the engine made so that tests can check flags record by record.
std::vector<Record> Enumerate(PATHOBJ* ppo) {
  std::vector<Record> out;
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  do {
    // The return value tells only whether more records follow. The call that returns FALSE can
    // still deliver data, so the record is stored before the loop condition is tested; a plain
    // while loop would lose the last one.
    more = PATHOBJ_bEnum(ppo, &pd);
    if (pd.count) out.push_back({pd.flags, std::vector<POINTFIX>(pd.pptfx, pd.pptfx + pd.count)});
  } while (more);
  return out;
}

TEST(EnginePath, RecordsCarryTheSubPathFlags) {
  Path p;
  p.MoveTo(Px(0, 0));
  p.LineTo(Px(10, 0));
  p.LineTo(Px(10, 10));
  p.CloseFigure();
  p.MoveTo(Px(50, 50));  // a lone move is dropped
  p.MoveTo(Px(20, 20));
  p.LineTo(Px(30, 20));
  PATHOBJ* po = p.Object();
  EXPECT_EQ(po->cCurves, 4u);  // three lines of the closed triangle, one of the open line
  EXPECT_EQ(po->fl & PO_BEZIERS, 0u);
  const auto r = Enumerate(po);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].flags, PD_BEGINSUBPATH | PD_RESETSTYLE | PD_ENDSUBPATH | PD_CLOSEFIGURE);
  ASSERT_EQ(r[0].points.size(), 3u) << "the closing point is not repeated";
  // 160 is pixel 10 in 28.4 units, the last corner drawn before CloseFigure. The closing line back
  // to (0, 0) is carried by PD_CLOSEFIGURE alone.
  EXPECT_EQ(r[0].points[2].x, 160);
  // PD_RESETSTYLE is expected on the first sub-path only; the second one begins and ends in this
  // record without it.
  EXPECT_EQ(r[1].flags, PD_BEGINSUBPATH | PD_ENDSUBPATH);
  EXPECT_EQ(r[1].points.size(), 2u);
  RECTFX b;
  PATHOBJ_vGetBounds(po, &b);
  EXPECT_EQ(b.xLeft, 0);
  // 320 is 20 * 16, from the open line at y = 20. Had the dropped move to (50, 50) counted, the
  // bottom would be 800.
  EXPECT_EQ(b.yBottom, 320);
  // After a closed figure a line starts from the figure's first point.
  Path q;
  q.MoveTo(Px(5, 5));
  q.LineTo(Px(6, 5));
  q.CloseFigure();
  q.LineTo(Px(9, 9));
  const auto rq = Enumerate(q.Object());
  ASSERT_EQ(rq.size(), 2u);
  // 80 is 5 * 16, the x of the figure's first point. Starting from the last drawn point (6, 5)
  // would give 96.
  EXPECT_EQ(rq[1].points[0].x, 80);
}

TEST(EnginePath, LongSubPathsComeInSeveralRecords) {
  Path p;
  p.SetRecordLimit(10);
  p.MoveTo(Px(0, 0));
  // One move and 24 lines make 25 points. With a limit of 10 they are split 10, 10 and 5, so only
  // the first record begins the sub-path and only the last one ends it.
  for (int i = 1; i < 25; ++i) p.LineTo(Px(i, i % 2));
  const auto r = Enumerate(p.Object());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].flags, PD_BEGINSUBPATH | PD_RESETSTYLE);
  EXPECT_EQ(r[1].flags, 0u);
  EXPECT_EQ(r[2].flags, PD_ENDSUBPATH);
  EXPECT_EQ(r[0].points.size() + r[1].points.size() + r[2].points.size(), 25u);
  // The second record starts with point number 10, at x = 10 * 16, and does not repeat point 9. A
  // consumer must itself draw the line that joins the last point of one record to the first of the
  // next.
  EXPECT_EQ(r[1].points[0].x, 160) << "records continue where the previous ended";
}

// Distance from a point to the polyline, in 28.4 units.
double DistanceToPolyline(double x, double y, const std::vector<POINTFIX>& pts) {
  // Takes the smallest distance over all segments. With fewer than two points there is no segment
  // and this large start value is returned, which would fail any closeness check.
  double best = 1e18;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    const double ax = pts[i].x, ay = pts[i].y, bx = pts[i + 1].x, by = pts[i + 1].y;
    const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
    // t is the projection of the point on the segment, 0 at its start and 1 at its end. A segment
    // of zero length would divide by zero, so it is measured from its start point instead.
    double t = l2 ? ((x - ax) * dx + (y - ay) * dy) / l2 : 0;
    // Without the clamp the distance would be to the endless line through the segment, and a curve
    // running past the end of the polyline would go unnoticed.
    t = std::clamp(t, 0.0, 1.0);
    best = std::min(best, std::hypot(ax + t * dx - x, ay + t * dy - y));
  }
  return best;
}

TEST(EnginePath, BeziersAreFlattenedWithinAPixelOfTheCurve) {
  struct Curve {
    POINTFIX p0, c1, c2, p3;
  };
  const Curve curves[] = {
      {Px(0, 0), Px(100, 0), Px(100, 100), Px(0, 100)},          // a loop-like bulge
      {Px(0, 0), Px(4000, 3000), Px(-3000, 4000), Px(500, 10)},  // large, crossing itself
      {Px(10, 10), Px(10, 10), Px(10, 10), Px(10, 10)},          // a point
      {{3, 5}, {17, 90}, {40, -7}, {55, 33}},                    // sub-pixel
  };
  for (const Curve& c : curves) {
    Path p;
    p.MoveTo(c.p0);
    p.BezierTo(c.c1, c.c2, c.p3);
    std::vector<POINTFIX> pts;
    // Records do not repeat the joining point, so appending them in order gives back the complete
    // polyline, whatever number of records the curve needed.
    for (const auto& r : Enumerate(p.Object())) pts.insert(pts.end(), r.points.begin(), r.points.end());
    // Holds for the degenerate curve too: four equal control points must still yield a start and
    // an end.
    ASSERT_GE(pts.size(), 2u);
    EXPECT_EQ(pts.front().x, c.p0.x);
    EXPECT_EQ(pts.back().x, c.p3.x);
    EXPECT_EQ(pts.back().y, c.p3.y);
    double worst = 0;
    // Samples the exact cubic at 2001 evenly spaced parameters, both ends included, and keeps the
    // greatest distance to the polyline. The check runs from the curve to the lines, not the other
    // way round.
    for (int i = 0; i <= 2000; ++i) {
      const double t = i / 2000.0, u = 1 - t;
      const double x = u * u * u * c.p0.x + 3 * u * u * t * c.c1.x + 3 * u * t * t * c.c2.x + t * t * t * c.p3.x;
      const double y = u * u * u * c.p0.y + 3 * u * u * t * c.c1.y + 3 * u * t * t * c.c2.y + t * t * t * c.p3.y;
      worst = std::max(worst, DistanceToPolyline(x, y, pts));
    }
    // The distance is in 28.4 units, so 16.0 is one pixel.
    EXPECT_LT(worst, 16.0) << "flattened curve strays a pixel or more";
  }
}

TEST(EnginePath, BadPathsAreClampedOrRefused) {
  // Coordinates beyond the limits are clamped; a curve at the limits still ends.
  Path p;
  // The extreme values of a 32-bit coordinate, where differences between points would overflow if
  // they were not clamped first.
  p.MoveTo({INT32_MIN, INT32_MAX});
  p.BezierTo({INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX});
  EXPECT_TRUE(p.Ok());
  // The curve may become at most kMaxCurveLines lines, and the extra one is the starting point.
  EXPECT_LE(p.PointCount(), std::size_t(kMaxCurveLines) + 1);
  const RECTFX b = p.Bounds();
  EXPECT_EQ(b.xLeft, -kMaxFix);
  EXPECT_EQ(b.yBottom, kMaxFix);
  // Filling it over a page-sized limit takes the page's rows only.
  const Region r = Region::FromPath(p, true, {0, 0, 200, 300});
  EXPECT_LE(r.Bounds().bottom, 300);
  // A path past the point limit is refused and keeps what it had.
  Path big;
  big.MoveTo(Px(0, 0));
  // With the move before it, this tries to add six points more than kMaxPathPoints. The count must
  // stop exactly at the limit, and Ok() reports the refusal.
  for (std::size_t i = 0; i < kMaxPathPoints + 5; ++i) big.LineTo(Px(LONG(i % 100), LONG(i % 7)));
  EXPECT_FALSE(big.Ok());
  EXPECT_EQ(big.PointCount(), kMaxPathPoints);
  // A million points fill and stroke within a small limit without trouble.
  Path million;
  million.MoveTo(Px(0, 0));
  // These are raw 28.4 values, not pixels: x stays below 4000, which is 250 pixels, and y below
  // 64, which is 4 pixels. The limit of 250 by 2 therefore cuts off the lower half of the drawing.
  for (LONG i = 0; i < 1'000'000; ++i) million.LineTo({(i * 37) % 4000, (i * 11) % 64});
  EXPECT_LE(Region::FromPath(million, false, {0, 0, 250, 2}).Bounds().right, 250);
  EXPECT_LE(Region::FromCosmeticPath(million, {0, 0, 250, 2}).Bounds().bottom, 2);
}

// ---------------------------------------------------------------------------------------------
TEST(EngineRegion, PolygonsFillPixelCentresInsideByTheRule) {
  Path rect;
  rect.AddPolygon(std::vector<POINTFIX>{Px(0, 0), Px(10, 0), Px(10, 5), Px(0, 5)});
  // Right and bottom edges are exclusive: a polygon from 0 to 10 covers pixels 0 to 9. The limit
  // is far larger than the shape, so it plays no part in the result.
  EXPECT_EQ(Region::FromPath(rect, false, {-100, -100, 100, 100}), Region::FromRect({0, 0, 10, 5}));

  // A five-pointed star: the centre is a hole under the alternate rule, filled under winding.
  Path star;
  std::vector<POINTFIX> pts;
  for (int k = 0; k < 5; ++k) {
    // Each step turns by 4/5 of pi, 144 degrees, so the outline visits every second of five evenly
    // spaced points and crosses itself. It goes twice around the centre: an even count, outside
    // under the alternate rule, but a winding number of 2, inside under winding. The first point
    // is straight up, as y grows downwards.
    const double a = -M_PI / 2 + k * 4 * M_PI / 5;
    pts.push_back({FIX(std::lround((100 + 90 * std::cos(a)) * 16)), FIX(std::lround((100 + 90 * std::sin(a)) * 16))});
  }
  star.AddPolygon(pts);
  const Region alt = Region::FromPath(star, false, {0, 0, 200, 200});
  const Region wind = Region::FromPath(star, true, {0, 0, 200, 200});
  EXPECT_FALSE(alt.Contains(100, 100));
  EXPECT_TRUE(wind.Contains(100, 100));
  EXPECT_TRUE(alt.Contains(100, 20) && wind.Contains(100, 20));  // a point of the star
  EXPECT_EQ(wind.Subtract(alt).Intersect(alt), Region());

  // Nested squares drawn the same way: a hole under alternate, filled under winding.
  Path nested;
  nested.AddPolygon(std::vector<POINTFIX>{Px(0, 0), Px(40, 0), Px(40, 40), Px(0, 40)});
  nested.AddPolygon(std::vector<POINTFIX>{Px(10, 10), Px(30, 10), Px(30, 30), Px(10, 30)});
  EXPECT_EQ(Region::FromPath(nested, false, {0, 0, 100, 100}),
            Region::FromRect({0, 0, 40, 40}).Subtract(Region::FromRect({10, 10, 30, 30})));
  EXPECT_EQ(Region::FromPath(nested, true, {0, 0, 100, 100}), Region::FromRect({0, 0, 40, 40}));
}

TEST(EngineRegion, SetOperationsKeepBandsCanonical) {
  const Region a = Region::FromRect({0, 0, 10, 10});
  const Region b = Region::FromRect({5, 5, 15, 15});
  EXPECT_EQ(a.Intersect(b), Region::FromRect({5, 5, 10, 10}));
  // The overlap splits the union into three bands: rows 0 to 4 span 0 to 10, rows 5 to 9 span 0 to
  // 15, and rows 10 to 14 span 5 to 15.
  EXPECT_EQ(a.Union(b).RectCount(), 3u);
  EXPECT_EQ(a.Union(b).Subtract(b), a.Subtract(b));
  EXPECT_EQ(a.Union(Region::FromRect({10, 0, 20, 10})), Region::FromRect({0, 0, 20, 10})) << "touching rectangles join";
  // Two stacked rectangles with the same left and right must merge into one band. Region equality
  // in these tests relies on this: the same area has to compare equal however it was built.
  EXPECT_EQ(Region::FromRects(std::vector<RECTL>{{0, 0, 10, 5}, {0, 5, 10, 10}}), a);
  EXPECT_TRUE(Region::FromRect({5, 5, 5, 9}).Empty());
}

// ---------------------------------------------------------------------------------------------
std::vector<std::vector<RECTL>> Batches(CLIPOBJ* pco, ULONG direction, ULONG bufferBytes, ULONG* count) {
  *count = CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, direction, 1000);
  // One inner vector for each CLIPOBJ_bEnum call, so tests can check how the rectangles were split
  // as well as their order.
  std::vector<std::vector<RECTL>> out;
  // Elements of ULONG keep the buffer aligned for ENUMRECTS. The added element makes up for the
  // rounding of the division: 255 / 4 is 63, and 64 elements hold 256 bytes.
  std::vector<ULONG> buffer(bufferBytes / 4 + 1);
  BOOL more;
  do {
    more = CLIPOBJ_bEnum(pco, bufferBytes, buffer.data());
    auto* e = reinterpret_cast<ENUMRECTS*>(buffer.data());
    const RECTL* r = e->arcl;
    // The batch is copied before the next call overwrites the same buffer.
    out.emplace_back(r, r + e->c);
  } while (more);
  return out;
}

TEST(EngineClip, ComplexitiesAndEnumerationOrder) {
  const RECTL page{0, 0, 4736, 6776};
  Clip trivial = Clip::Trivial(page);
  EXPECT_EQ(trivial.Object()->iDComplexity, DC_TRIVIAL);
  ULONG n = 0;
  auto b = Batches(trivial.Object(), CD_ANY, 255, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(b[0][0].right, 4736);

  const Region one = Region::FromRect({10, 20, 30, 40});
  Clip rect = Clip::ForRegion(one);
  EXPECT_EQ(rect.Object()->iDComplexity, DC_RECT);
  EXPECT_EQ(rect.Object()->rclBounds.top, 20);
  const RECTL inside{12, 22, 14, 24};
  // The drawing lies wholly inside the single rectangle, so nothing needs clipping and the object
  // may be trivial although the region is not.
  EXPECT_EQ(Clip::ForRegion(one, &inside).Object()->iDComplexity, DC_TRIVIAL);

  // Two rows of two rectangles.
  const Region four =
      Region::FromRects(std::vector<RECTL>{{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 20, 10, 30}, {20, 20, 30, 30}});
  Clip complex = Clip::ForRegion(four);
  EXPECT_EQ(complex.Object()->iDComplexity, DC_COMPLEX);
  // Drivers can use iUniq to recognise a clip they have already cached, so two different regions
  // must not share a value.
  EXPECT_NE(complex.Object()->iUniq, rect.Object()->iUniq);
  const RECTL nearOne{2, 2, 8, 8};
  EXPECT_EQ(Clip::ForRegion(four, &nearOne).Object()->iDComplexity, DC_RECT) << "only one rectangle meets the drawing";
  struct Case {
    ULONG direction;
    LONG first[2];  // left, top of the first and
    LONG last[2];   // of the last rectangle
  };
  // The direction decides both the order of the rows and the order within a row. CD_LEFTDOWN, for
  // example, starts at the upper right rectangle (20, 0) and ends at the lower left one (0, 20).
  for (const Case& c :
       {Case{CD_RIGHTDOWN, {0, 0}, {20, 20}}, Case{CD_LEFTDOWN, {20, 0}, {0, 20}}, Case{CD_RIGHTUP, {0, 20}, {20, 0}},
        Case{CD_LEFTUP, {20, 20}, {0, 0}}, Case{CD_ANY, {0, 0}, {20, 20}}}) {
    auto batches = Batches(complex.Object(), c.direction, 255, &n);
    // Four rectangles need 4 + 4 * 16 = 68 bytes, so 255 bytes take them in one batch and the
    // indices 0 and 3 below are the first and last of the whole enumeration.
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 4u);
    EXPECT_EQ(batches[0][0].left, c.first[0]) << c.direction;
    EXPECT_EQ(batches[0][0].top, c.first[1]) << c.direction;
    EXPECT_EQ(batches[0][3].left, c.last[0]) << c.direction;
    EXPECT_EQ(batches[0][3].top, c.last[1]) << c.direction;
  }
  // The region has four rectangles and the caller's limit is 3, so the count comes back as all
  // ones instead of a number.
  EXPECT_EQ(CLIPOBJ_cEnumStart(complex.Object(), FALSE, CT_RECTANGLES, CD_ANY, 3), 0xFFFFFFFFu);
}

TEST(EngineClip, BatchesFillTheBuffer) {
  std::vector<RECTL> rects;
  // Every rectangle is one row high, has an empty row below it and its own width, so none can
  // merge and the region keeps all 40.
  for (int i = 0; i < 40; ++i) rects.push_back({0, 2 * i, 5 + i, 2 * i + 1});
  Clip clip = Clip::ForRegion(Region::FromRects(rects));
  struct Case {
    ULONG bytes;
    std::vector<std::size_t> sizes;
  };
  // A batch has a 4-byte count and 16 bytes a rectangle. (255 - 4) / 16 gives 15, hence 15, 15 and
  // 10; 644 bytes hold exactly 40; 20 bytes hold exactly one.
  for (const Case& c : {Case{255, {15, 15, 10}}, Case{4 + 16 * 40, {40}}, Case{20, std::vector<std::size_t>(40, 1)}}) {
    ULONG n;
    auto batches = Batches(clip.Object(), CD_RIGHTDOWN, c.bytes, &n);
    EXPECT_EQ(n, 40u);
    std::vector<std::size_t> sizes;
    for (auto& bt : batches) sizes.push_back(bt.size());
    EXPECT_EQ(sizes, c.sizes) << c.bytes;
  }
  // A buffer without room for one rectangle ends the enumeration.
  ULONG tiny[4];
  CLIPOBJ_cEnumStart(clip.Object(), FALSE, CT_RECTANGLES, CD_ANY, 0);
  // 19 bytes is one short of a count and one rectangle. The answer must be FALSE, because a caller
  // looping while more remain would otherwise never get out.
  EXPECT_FALSE(CLIPOBJ_bEnum(clip.Object(), 19, tiny));
}

// ---------------------------------------------------------------------------------------------
struct ClipLineOut {
  POINTFIX a, b;
  LONG state;
  std::vector<RUN> runs;
};

// Collects one entry for each CLIPLINE delivered. A line with more runs than the buffer holds
// therefore appears several times, and a line outside the clip does not appear at all.
std::vector<ClipLineOut> ClipLines(Path& p, Clip& clip, LINEATTRS* la, ULONG bytes) {
  std::vector<ClipLineOut> out;
  std::vector<ULONG> buffer(bytes / 4 + 2);
  auto* cl = reinterpret_cast<CLIPLINE*>(buffer.data());
  PATHOBJ_vEnumStartClipLines(p.Object(), clip.Object(), nullptr, la);
  BOOL more;
  do {
    more = PATHOBJ_bEnumClipLines(p.Object(), bytes, cl);
    if (cl->c) out.push_back({cl->ptfxA, cl->ptfxB, cl->lStyleState, std::vector<RUN>(cl->arun, cl->arun + cl->c)});
  } while (more);
  return out;
}

TEST(EngineClipLines, RunsAreTheLinePixelsInsideTheRegion) {
  // Two columns of clip; a horizontal line across both, a diagonal through one, a line outside.
  Clip clip = Clip::ForRegion(Region::FromRects(std::vector<RECTL>{{10, 0, 20, 100}, {30, 0, 40, 100}}));
  Path p;
  p.MoveTo(Px(0, 5));
  p.LineTo(Px(50, 5));
  p.MoveTo(Px(50, 50));  // right to left
  p.LineTo(Px(0, 50));
  p.MoveTo(Px(0, 0));
  p.LineTo(Px(40, 20));  // x-major, y = round(i / 2)
  p.MoveTo(Px(100, 200));
  p.LineTo(Px(120, 200));
  auto lines = ClipLines(p, clip, nullptr, 255);
  ASSERT_EQ(lines.size(), 3u);
  // Both ends of a RUN are inclusive, unlike the right edge of a rectangle: clip columns 10 to 20
  // give the run 10 to 19.
  EXPECT_EQ(lines[0].runs, (std::vector<RUN>{{10, 19}, {30, 39}}));
  // Pixel i of this line lies at x = 50 - i. Columns 39 down to 30 are thus indices 11 to 20, and
  // columns 19 down to 10 are 31 to 40.
  EXPECT_EQ(lines[1].runs, (std::vector<RUN>{{11, 20}, {31, 40}})) << "indices count from A";
  EXPECT_EQ(lines[2].runs, (std::vector<RUN>{{10, 19}, {30, 39}}));
  EXPECT_EQ(lines[2].a.x, 0);
  // The points reported are those of the whole line, 640 being 40 * 16, not of the clipped part.
  // Run indices have meaning only against this unclipped start.
  EXPECT_EQ(lines[2].b.x, 640);

  // A clip of single pixels on a diagonal: every pixel is its own run, the buffer takes two at a time.
  std::vector<RECTL> dots;
  for (int i = 0; i < 7; i += 2) dots.push_back({i, i, i + 1, i + 1});
  Clip dotted = Clip::ForRegion(Region::FromRects(dots));
  Path d;
  d.MoveTo(Px(0, 0));
  d.LineTo(Px(9, 9));
  // The size of CLIPLINE already includes one RUN, so that one is taken off before room for
  // exactly two is added.
  auto small = ClipLines(d, dotted, nullptr, ULONG(sizeof(CLIPLINE) - sizeof(RUN) + 2 * sizeof(RUN)));
  ASSERT_EQ(small.size(), 2u) << "the same line again with the further runs";
  EXPECT_EQ(small[0].runs, (std::vector<RUN>{{0, 0}, {2, 2}}));
  EXPECT_EQ(small[1].runs, (std::vector<RUN>{{4, 4}, {6, 6}}));
  // The repeated line keeps its original start, and its runs go on counting from there: 4 and 6,
  // not 0 and 2.
  EXPECT_EQ(small[1].a.x, 0);
}

TEST(EngineClipLines, StyleStateIsThePositionAtTheLineStart) {
  Clip clip = Clip::Trivial({0, 0, 1000, 1000});
  LineAttrs la = LineAttrs::Cosmetic({2, 1});
  Path p;
  p.MoveTo(Px(0, 0));
  p.LineTo(Px(5, 0));  // 5 pixels of a 3-unit (3 pixel, unit 1) style
  p.LineTo(Px(5, 7));
  p.LineTo(Px(0, 7));
  auto lines = ClipLines(p, clip, la.Object(), 255);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].state, 0);
  // The position sits in the high word, hence the shift. The first line used 5 pixels of a style 3
  // long, which leaves 2; the state carries on through the joined lines of the sub-path.
  EXPECT_EQ(lines[1].state, 2 << 16) << "5 mod 3 units";
  EXPECT_EQ(lines[2].state, 0 << 16) << "12 mod 3";
  // An all-zero style has no length: no state advances.
  LineAttrs zero = LineAttrs::Cosmetic({0, 0});
  // The entries add up to zero, so there is no length to take a remainder by; the state has to
  // stay 0 on every line.
  for (const auto& l : ClipLines(p, clip, zero.Object(), 255)) EXPECT_EQ(l.state, 0);
}

// ---------------------------------------------------------------------------------------------
struct RealizeLog {
  int calls = 0;
  ULONG hatch = 0;
  std::vector<ULONG> colours;
  BOOL answer = TRUE;
  BYTE firstPatternByte = 0;
};
// The realise callback is a plain function with no argument for test data, so it reports through
// this global. A test resets it before use.
RealizeLog gRealize;

// Stands in for the driver's brush realisation: notes what the engine passed, then either refuses
// or allocates a realisation marked with the hatch index, so the test can tell which call produced
// it.
BOOL RecordingRealize(BRUSHOBJ* pbo, SURFOBJ*, SURFOBJ* pattern, SURFOBJ*, XLATEOBJ* xlo, ULONG hatch) {
  ++gRealize.calls;
  gRealize.hatch = hatch;
  gRealize.colours.clear();
  if (xlo && (xlo->flXlate & XO_TABLE))
    for (ULONG i = 0; i < xlo->cEntries; ++i) gRealize.colours.push_back(XLATEOBJ_iXlate(xlo, i));
  gRealize.firstPatternByte = pattern ? *static_cast<BYTE*>(pattern->pvScan0) : 0;
  // The refusal comes after the logging and before the allocation, so a refused call is still
  // counted but leaves no memory attached to the brush.
  if (!gRealize.answer) return FALSE;
  auto* rb = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 160));
  if (!rb) return FALSE;
  rb[0] = 0xB0B0 + hatch;
  return TRUE;
}

TEST(EngineBrush, RealisedOnceThroughTheDriverAndAgainForAnotherBinding) {
  gRealize = {};
  SURFOBJ target{};
  target.dhpdev = reinterpret_cast<DHPDEV>(0x1234);
  Brush hatch({.kind = BrushSpec::Kind::Hatch, .color = 0x0000FF, .background = 0xFFFFFF, .hatch = HS_CROSS});
  // All ones in iSolidColor means the brush is not a solid colour, which tells a driver to ask for
  // a realisation.
  EXPECT_EQ(hatch.Object()->iSolidColor, 0xFFFFFFFFu);
  hatch.Bind(RecordingRealize, &target, 0xFFFFFF, false);
  auto* rb = static_cast<ULONG*>(BRUSHOBJ_pvGetRbrush(hatch.Object()));
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb[0], 0xB0B0u + HS_CROSS);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(hatch.Object()), rb);
  // Binding again with the same function, target and background must keep the realisation: the
  // pointer stays the same and the call count stays at 1.
  hatch.Bind(RecordingRealize, &target, 0xFFFFFF, false);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(hatch.Object()), rb);
  EXPECT_EQ(gRealize.calls, 1) << "realised once per brush";
  EXPECT_EQ(gRealize.colours, (std::vector<ULONG>{0xFFFFFF, 0x0000FF})) << "background, then the hatch colour";
  EXPECT_EQ(gRealize.firstPatternByte, 0x08) << "the cross hatch's first row";
  hatch.Bind(RecordingRealize, &target, 0x00FF00, true);  // transparent over another background
  ASSERT_NE(BRUSHOBJ_pvGetRbrush(hatch.Object()), nullptr);
  EXPECT_EQ(gRealize.calls, 2);

  // A pattern brush of 1 bit per pixel: index 6 and up, its two colours in the translation.
  Brush pattern({.kind = BrushSpec::Kind::Pattern,
                 .patternBits = std::vector<BYTE>(32, 0xAA),
                 .patternColors = {0x000000, 0xFFFFFF}});
  pattern.Bind(RecordingRealize, &target, 0xFFFFFF, false);
  ASSERT_NE(BRUSHOBJ_pvGetRbrush(pattern.Object()), nullptr);
  // Index values below HS_DDI_MAX name the standard hatches, so a pattern must arrive with one at
  // or above it or the driver would draw a hatch instead.
  EXPECT_GE(gRealize.hatch, HS_DDI_MAX);
  EXPECT_EQ(gRealize.firstPatternByte, 0xAA);
  // A refusal leaves no realisation.
  gRealize.answer = FALSE;
  Brush refused({.kind = BrushSpec::Kind::Hatch});
  refused.Bind(RecordingRealize, &target, 0xFFFFFF, false);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(refused.Object()), nullptr);
  // A solid brush carries its colour and is never realised.
  Brush solid({.color = 0x123456});
  solid.Bind(RecordingRealize, &target, 0xFFFFFF, false);
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(solid.Object()), 0x123456u);
  const int before = gRealize.calls;
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(solid.Object()), nullptr);
  // The callback is still set to refuse here, so the null pointer alone would not show that the
  // brush was left unrealised. The unchanged call count does.
  EXPECT_EQ(gRealize.calls, before);
}

TEST(EngineXlate, TablesAndTrivialTranslations) {
  Xlate t = Xlate::Table({7, 9});
  EXPECT_EQ(XLATEOBJ_iXlate(t.Object(), 1), 9u);
  EXPECT_EQ(XLATEOBJ_iXlate(t.Object(), 5), 0u) << "beyond the table";
  ULONG pal[4] = {};
  // Four entries are asked for but the table has two; the return value is the number actually
  // copied.
  EXPECT_EQ(XLATEOBJ_cGetPalette(t.Object(), XO_SRCPALETTE, 4, pal), 2u);
  EXPECT_EQ(pal[0], 7u);
  Xlate copy = t;
  // The object points into the table its owner holds. A copy needs a pointer to its own table, or
  // it would dangle once the original is gone.
  EXPECT_NE(copy.Object()->pulXlate, t.Object()->pulXlate);
  Xlate trivial = Xlate::Trivial();
  EXPECT_EQ(XLATEOBJ_iXlate(trivial.Object(), 0xABCDEF), 0xABCDEFu);
}

TEST(EngineMulDiv, RoundsHalfAwayFromZeroWithoutOverflow) {
  struct Case {
    INT a, b, c, want;
  };
  // 10 * 3 / 4 is 7.5 and becomes 8, with -7.5 going to -8. 100000 * 100000 does not fit in 32
  // bits, so the product needs a wider type. A quotient that does not fit, and a divisor of zero,
  // both give -1.
  for (const Case& c : {Case{10, 3, 4, 8}, Case{-10, 3, 4, -8}, Case{5, 1, 2, 3}, Case{-5, 1, 2, -3},
                        Case{100000, 100000, 100000, 100000}, Case{0x7FFFFFFF, 2, 2, 0x7FFFFFFF},
                        Case{0x7FFFFFFF, 2, 1, -1}, Case{1, 1, 0, -1}, Case{7, -3, -2, 11}}) {
    EXPECT_EQ(EngMulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
  }
}

TEST(EngineLineAttrs, StylesStayWithTheirAttributes) {
  LineAttrs a = LineAttrs::Cosmetic({3, 1, 1, 1});
  LineAttrs b = a;
  EXPECT_EQ(b.Object()->cstyle, 4u);
  EXPECT_EQ(b.Object()->fl, LA_STYLED);
  // As with the colour table, a copy must point to its own style array rather than the original's.
  EXPECT_NE(b.Object()->pstyle, a.Object()->pstyle);
  // Cosmetic styles are read as integers through l, while the geometric width below is read as a
  // float through e; the two share storage, so the kind of line decides which is valid.
  EXPECT_EQ(b.Object()->pstyle[0].l, 3);
  LineAttrs g = LineAttrs::Geometric(5.5f, JOIN_MITER, ENDCAP_SQUARE);
  EXPECT_EQ(g.Object()->fl, LA_GEOMETRIC);
  EXPECT_FLOAT_EQ(g.Object()->elWidth.e, 5.5f);
}

// ---------------------------------------------------------------------------------------------
// The engine's own drawing: into a 1-bit engine bitmap, and on a device surface as DrvPaint calls.
struct PaintLog {
  int calls = 0;
  Region area;
  BYTE complexity = 0;
};
PaintLog gPaint;

// Stands in for the driver's DrvPaint: gathers the clip's rectangles over all batches into one
// region. It reads pco without a null check, so the engine has to supply a clip even where the
// test passes none to the stroke call.
BOOL RecordingPaint(SURFOBJ*, CLIPOBJ* pco, BRUSHOBJ*, POINTL*, MIX) {
  ++gPaint.calls;
  gPaint.complexity = pco->iDComplexity;
  std::vector<RECTL> rects;
  std::vector<ULONG> buffer(64);
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  BOOL more;
  do {
    more = CLIPOBJ_bEnum(pco, 255, buffer.data());
    auto* e = reinterpret_cast<ENUMRECTS*>(buffer.data());
    const RECTL* r = e->arcl;
    rects.insert(rects.end(), r, r + e->c);
  } while (more);
  // Rebuilding a region makes the comparison independent of how the rectangles were ordered or
  // batched. Each call replaces the area, so only the latest paint can be checked.
  gPaint.area = Region::FromRects(rects);
  return TRUE;
}

TEST(EngineFallback, FillsAndStrokesBecomeDrvPaintOverTheirRegion) {
  gPaint = {};
  HDEV hdev = CreateEngineDevice({});
  // Paint is the only drawing entry given, so fills and strokes have to arrive through it. The
  // style step makes one cosmetic style unit 4 pixels long.
  SetDeviceEntries(hdev, {.paint = RecordingPaint, .styleStep = 4});
  HSURF hs = EngCreateDeviceSurface(nullptr, {200, 100}, BMF_1BPP);
  ASSERT_TRUE(EngAssociateSurface(hs, hdev, 0));
  SURFOBJ* so = EngLockSurface(hs);
  Brush black({.color = 0});

  Path tri;
  tri.AddPolygon(std::vector<POINTFIX>{Px(10, 10), Px(60, 10), Px(10, 60)});
  Clip clip = Clip::ForRegion(Region::FromRect({0, 0, 40, 100}));
  ASSERT_TRUE(EngFillPath(so, tri.Object(), clip.Object(), black.Object(), nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  EXPECT_EQ(gPaint.calls, 1);
  // The slanted edge gives rows of different widths, so the filled area cannot be described by a
  // single rectangle.
  EXPECT_EQ(gPaint.complexity, DC_COMPLEX);
  EXPECT_EQ(gPaint.area, Region::FromPath(tri, false, {0, 0, 40, 100}));

  // A styled cosmetic stroke: {1, 1} at 4 pixels a unit on a horizontal line.
  LineAttrs dashed = LineAttrs::Cosmetic({1, 1});
  Path line;
  line.MoveTo(Px(0, 5));
  line.LineTo(Px(20, 5));
  ASSERT_TRUE(EngStrokePath(so, line.Object(), nullptr, nullptr, black.Object(), nullptr, dashed.Object(), R2_COPYPEN));
  // Dashes and gaps are 4 pixels each: on at 0, 8 and 16. The last dash stops at 20 because the
  // end pixel of the line is not drawn.
  EXPECT_EQ(gPaint.area, Region::FromRects(std::vector<RECTL>{{0, 5, 4, 6}, {8, 5, 12, 6}, {16, 5, 20, 6}}));

  // A wide geometric line with square caps covers its widened rectangle.
  LineAttrs wide = LineAttrs::Geometric(6.0f, JOIN_MITER, ENDCAP_SQUARE);
  Path bar;
  bar.MoveTo(Px(50, 50));
  bar.LineTo(Px(100, 50));
  ASSERT_TRUE(EngStrokePath(so, bar.Object(), nullptr, nullptr, black.Object(), nullptr, wide.Object(), R2_COPYPEN));
  // Half the width, 3 pixels, is added on each side, and the square caps add the same at both
  // ends: 50 - 3 = 47 to 100 + 3 = 103 across, 47 to 53 down.
  EXPECT_EQ(gPaint.area, Region::FromRect({47, 47, 103, 53}));

  // Stroke and fill: both, fill first.
  const int before = gPaint.calls;
  ASSERT_TRUE(EngStrokeAndFillPath(so, tri.Object(), nullptr, nullptr, black.Object(), dashed.Object(), black.Object(),
                                   nullptr, R2_COPYPEN, FP_WINDINGMODE));
  EXPECT_EQ(gPaint.calls, before + 2);
  // The surface was associated with the device, so it is deleted first and the device after it.
  EngDeleteSurface(hs);
  DeleteEngineDevice(hdev);
}

TEST(EngineFallback, PaintsEngineBitmapsItself) {
  HBITMAP hb = EngCreateBitmap({64, 16}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  SURFOBJ* so = EngLockSurface(hb);
  Brush black({.color = 0});
  Path box;
  // At one bit per pixel, columns 8 to 23 are exactly bytes 1 and 2 of a row, so the checks can
  // compare whole bytes. Rows 2 and 3 are covered.
  box.AddPolygon(std::vector<POINTFIX>{Px(8, 2), Px(24, 2), Px(24, 4), Px(8, 4)});
  ASSERT_TRUE(EngFillPath(so, box.Object(), nullptr, black.Object(), nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  const auto* bits = static_cast<const BYTE*>(so->pvScan0);
  EXPECT_EQ(bits[2 * so->lDelta + 1], 0xFF);
  EXPECT_EQ(bits[2 * so->lDelta + 2], 0xFF);
  // Row 4 is the exclusive bottom edge of the box and stays untouched.
  EXPECT_EQ(bits[4 * so->lDelta + 1], 0x00);
  // Inverting the destination clears it again; XOR with a black pen changes nothing.
  ASSERT_TRUE(EngFillPath(so, box.Object(), nullptr, black.Object(), nullptr, R2_XORPEN, FP_ALTERNATEMODE));
  EXPECT_EQ(bits[2 * so->lDelta + 1], 0xFF);
  // R2_NOT ignores the pen and inverts what is there, so this step depends on the bits still being
  // set after the two fills before it.
  ASSERT_TRUE(EngFillPath(so, box.Object(), nullptr, black.Object(), nullptr, R2_NOT, FP_ALTERNATEMODE));
  EXPECT_EQ(bits[2 * so->lDelta + 1], 0x00);
  EngDeleteSurface(hb);
}

}  // namespace
