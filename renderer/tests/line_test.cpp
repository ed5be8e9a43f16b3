// Run-slice set-up and walk, pen styles and pen operations, run-by-run drawing against the
// pixel-by-pixel walk, and the trapezoid fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "lines.h"
#include "renderer/rpl_line.h"
#include "test_band.h"

namespace tova::hre {
namespace {

using rpl::SetupSlice;
using rpl::SliceDesc;
using test::Pic;
using test::TestBand;
using Pixels = std::vector<std::pair<int, int>>;

Pixels Walk(const SliceDesc& d) {
  Pixels p;
  rpl::SliceCursor c(d);
  for (int x, y; c.Next(x, y);) p.emplace_back(x, y);
  return p;
}

std::string Describe(const SliceDesc& d) {
  std::ostringstream s;
  s << "start (" << d.x0 << "," << d.y0 << ") A (" << d.stepAx << "," << d.stepAy << ") B (" << d.stepBx << ","
    << d.stepBy << ") first " << d.firstRun << " last " << d.lastRun << " middle " << d.middleRuns << " base "
    << d.baseRun << " error " << d.error << " inc " << d.incPos << "/" << d.incNeg;
  return s.str();
}

TEST(SliceSetup, RecordsOfTheSimpleLines) {
  // A horizontal line is one run of 11 pixels, both end points included.
  SliceDesc h = SetupSlice(0, 0, 10, 0, false);
  EXPECT_EQ(h.firstRun, 11);
  EXPECT_EQ(h.lastRun, 0);
  EXPECT_EQ(h.middleRuns, 0);
  EXPECT_EQ(std::make_pair(h.stepAx, h.stepAy), std::make_pair(std::int16_t(1), std::int16_t(0)));
  // A 45-degree line has S = 0 after the complement rule: one diagonal run of major + 1 pixels.
  SliceDesc d = SetupSlice(0, 0, 5, 5, false);
  EXPECT_EQ(d.firstRun, 6);
  EXPECT_EQ(d.middleRuns, 0);
  EXPECT_EQ(std::make_pair(d.stepAx, d.stepAy), std::make_pair(std::int16_t(1), std::int16_t(1)));
  EXPECT_EQ(d.packedSteps, rpl::PackSteps(1, 1, 0, -1));
}

TEST(SliceSetup, TieRuleSeparatesALineFromItsMirror) {
  // dx = 10, |dy| = 5 (major = 2 S): the two lines differ only where the tie rule rounds.
  EXPECT_EQ(Walk(SetupSlice(0, 0, 10, 5, false)),
            (Pixels{{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 3}, {7, 4}, {8, 4}, {9, 5}, {10, 5}}));
  EXPECT_EQ(Walk(SetupSlice(0, 0, 10, -5, false)),
            (Pixels{{0, 0}, {1, 0}, {2, -1}, {3, -1}, {4, -2}, {5, -2}, {6, -3}, {7, -3}, {8, -4}, {9, -4}, {10, -5}}));
  SliceDesc down = SetupSlice(0, 0, 10, -5, false);
  EXPECT_EQ(down.error, -11);
  EXPECT_EQ(down.incPos, -10);
  EXPECT_EQ(down.incNeg, 0);
  EXPECT_EQ(down.baseRun, 2);
  EXPECT_EQ(down.firstRun, 1);
  EXPECT_EQ(down.lastRun, 2);
  EXPECT_EQ(down.middleRuns, 4);
}

// Every line between two points of a grid, walked from either end: major + 1 pixels from the first
// point to the second, 8-connected, none farther than half a pixel from the ideal line.
TEST(SliceSetup, WalkStaysOnTheLineForEveryEndPointPair) {
  constexpr int kN = 13;
  for (int keep = 0; keep < 2; ++keep)
    for (int x0 = 0; x0 < kN; ++x0)
      for (int y0 = 0; y0 < kN; ++y0)
        for (int x1 = 0; x1 < kN; ++x1)
          for (int y1 = 0; y1 < kN; ++y1) {
            const SliceDesc d = SetupSlice(x0, y0, x1, y1, keep);
            const Pixels p = Walk(d);
            const int dx = x1 - x0, dy = y1 - y0;
            const int major = std::max(std::abs(dx), std::abs(dy));
            const bool reversed = !keep && x1 < x0;
            const std::pair<int, int> from = reversed ? std::make_pair(x1, y1) : std::make_pair(x0, y0);
            const std::pair<int, int> to = reversed ? std::make_pair(x0, y0) : std::make_pair(x1, y1);
            auto where = [&] {
              return ::testing::Message()
                     << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ") keep " << keep << ": " << Describe(d);
            };
            ASSERT_EQ(int(p.size()), major + 1) << where();
            ASSERT_EQ(p.front(), from) << where();
            ASSERT_EQ(p.back(), to) << where();
            ASSERT_EQ(rpl::PixelCount(d), major + 1) << where();
            for (std::size_t i = 1; i < p.size(); ++i)
              ASSERT_EQ(std::max(std::abs(p[i].first - p[i - 1].first), std::abs(p[i].second - p[i - 1].second)), 1)
                  << where() << " pixel " << i;
            for (auto [x, y] : p) {
              // Distance along the minor axis, times 2 |major delta|, against |major delta|.
              const long dev = std::abs(dx) >= std::abs(dy) ? 2L * ((y - y0) * long(dx) - long(dy) * (x - x0))
                                                            : 2L * ((x - x0) * long(dy) - long(dx) * (y - y0));
              ASSERT_LE(std::abs(dev), long(major)) << where() << " pixel (" << x << "," << y << ")";
            }
          }
}

TEST(SliceSetup, WireFormRoundTrip) {
  const SliceDesc d = SetupSlice(3, 100, 400, 40, true);
  const rpl::SliceOperands o = rpl::ToOperands(d);
  EXPECT_EQ(o.steps, d.packedSteps);
  const SliceDesc back = rpl::FromOperands(d.x0, d.y0, o);
  EXPECT_EQ(Walk(back), Walk(d));
  EXPECT_FALSE(rpl::StepsValid(rpl::FromOperands(0, 0, {.steps = 0x55})));  // step A (0, 0)
  EXPECT_FALSE(rpl::StepsValid(rpl::FromOperands(0, 0, {.steps = 0xD5})));  // field value 3
}

// ---- Styles and pen operations --------------------------------------------------------------------

TEST(LineDraw, DashGoldenAndPhase) {
  TestBand b(100, 1);
  std::uint16_t phase = 0;
  DrawLine(b.band(), SetupSlice(0, 0, 99, 0, true), rpl::kPenDash, phase, PenOp::Black);
  std::string expect = std::string(40, '#') + std::string(16, '.') + std::string(40, '#') + std::string(4, '.') + "\n";
  EXPECT_EQ(b.Picture(), expect);
  EXPECT_EQ(phase, 44);
  // Drawn from right to left with the style, the pattern starts at the first point.
  TestBand r(100, 1);
  phase = 0;
  DrawLine(r.band(), SetupSlice(99, 0, 0, 0, true), rpl::kPenDash, phase, PenOp::Black);
  std::reverse(expect.begin(), expect.end() - 1);
  EXPECT_EQ(r.Picture(), expect);
}

TEST(LineDraw, StyleRunsFromAPhase) {
  struct Case {
    std::uint8_t style;
    std::vector<int> runs;  // on, off, ... over one period
  };
  const Case cases[] = {{1, {40, 16}}, {2, {8, 8}}, {3, {28, 15, 8, 15}}, {4, {28, 15, 8, 8, 8, 15}}};
  for (const Case& c : cases) {
    std::string period;
    for (std::size_t i = 0; i < c.runs.size(); ++i) period += std::string(std::size_t(c.runs[i]), i % 2 ? '.' : '#');
    const int start = 7;
    const std::string line = (period + period).substr(start, period.size() + 9);
    TestBand b(int(line.size()), 1);
    std::uint16_t phase = std::uint16_t(start + period.size());  // reduced modulo the period first
    DrawLine(b.band(), SetupSlice(0, 0, int(line.size()) - 1, 0, false), c.style, phase, PenOp::Black);
    EXPECT_EQ(b.Picture(), line + "\n") << "style " << int(c.style);
    EXPECT_EQ(phase, (start + line.size()) % period.size()) << "style " << int(c.style);
  }
  for (std::uint8_t solid : {rpl::kPenSolid, rpl::kPenInsideFrame}) {
    TestBand b(20, 1);
    std::uint16_t phase = 9;
    DrawLine(b.band(), SetupSlice(0, 0, 19, 0, false), solid, phase, PenOp::Black);
    EXPECT_EQ(b.Picture(), std::string(20, '#') + "\n");
    EXPECT_EQ(phase, 9);
  }
  TestBand b(20, 1);
  std::uint16_t phase = 9;
  DrawLine(b.band(), SetupSlice(0, 0, 19, 0, false), rpl::kPenNull, phase, PenOp::Black);
  EXPECT_EQ(b.Picture(), std::string(20, '.') + "\n");
  EXPECT_EQ(phase, 9);
}

TEST(LineDraw, PenOperationTable) {
  using enum PenOp;
  struct Row {
    std::uint8_t rop;
    PenOp black, white;
  };
  const Row rows[] = {
      {0x00, Black, Black},     {0x05, Invert, Black},     {0x0A, Unchanged, Black},     {0x0F, White, Black},
      {0x50, Black, Invert},    {0x55, Invert, Invert},    {0x5A, Unchanged, Invert},    {0x5F, White, Invert},
      {0xA0, Black, Unchanged}, {0xA5, Invert, Unchanged}, {0xAA, Unchanged, Unchanged}, {0xAF, White, Unchanged},
      {0xF0, Black, White},     {0xF5, Invert, White},     {0xFA, Unchanged, White},     {0xFF, White, White},
      {0xCC, Black, Black},     {0x88, Black, Black},      {0x66, Black, Black},         {0xB8, Black, Black},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LinePenOp(r.rop, false), r.black) << std::hex << int(r.rop);
    EXPECT_EQ(LinePenOp(r.rop, true), r.white) << std::hex << int(r.rop);
  }
  // 0x5A: a black pen leaves the band as it was, a white pen inverts the line's pixels.
  TestBand b(16, 1);
  b.Set(3, 0, true);
  std::uint16_t phase = 0;
  DrawLine(b.band(), SetupSlice(0, 0, 7, 0, false), 0, phase, LinePenOp(0x5A, false));
  EXPECT_EQ(b.Picture(), "...#............\n");
  DrawLine(b.band(), SetupSlice(0, 0, 7, 0, false), 0, phase, LinePenOp(0x5A, true));
  EXPECT_EQ(b.Picture(), "###.####........\n");
}

// Run-by-run drawing against the pixel-by-pixel walk: set-up records between random points (many
// outside the band), random styles, phases and operations, and raw wire records.
TEST(LineDraw, RunsMatchThePixelWalk) {
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 2000; ++i) {
    const int w = pick(1, 100), h = pick(1, 30);
    TestBand fast(w, h, (w + 7) / 8 + pick(0, 3));
    fast.Randomize(rng);
    TestBand ref = fast;
    SliceDesc d;
    if (i % 4 == 3) {
      rpl::SliceOperands o{std::uint8_t(rng()),        std::uint8_t(pick(0, 12)), std::int16_t(pick(-40, 40)),
                           std::int16_t(pick(-30, 5)), std::int16_t(pick(0, 30)), std::int16_t(pick(-2, 20)),
                           std::int16_t(pick(-2, 20)), std::int16_t(pick(-1, 9))};
      d = rpl::FromOperands(pick(-20, w + 20), pick(-20, h + 20), o);
    } else {
      d = SetupSlice(pick(-60, w + 60), pick(-20, h + 20), pick(-60, w + 60), pick(-20, h + 20), pick(0, 1));
    }
    const std::uint8_t style = std::uint8_t(pick(0, 6));
    const auto op = PenOp(pick(0, 3));
    std::uint16_t p1 = std::uint16_t(pick(0, 300)), p2 = p1;
    DrawLine(fast.band(), d, style, p1, op);
    DrawLineReference(ref.band(), d, style, p2, op);
    ASSERT_EQ(fast.Picture(), ref.Picture()) << "seed " << seed << " case " << i << " style " << int(style) << " op "
                                             << int(op) << " band " << w << "x" << h << ": " << Describe(d);
    ASSERT_EQ(p1, p2) << "case " << i;
  }
}

// The walk of solid lines with both end points in the band, written run by run without cuts, against
// the pixel-by-pixel walk: every direction, lengths up to several bytes, end points at the band's
// edges, and every pen operation.
TEST(LineDraw, SolidLinesInsideTheBandMatchThePixelWalk) {
  const unsigned seed = 20261217;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 3000; ++i) {
    const int w = pick(1, 150), h = pick(1, 40);
    TestBand fast(w, h, (w + 7) / 8 + pick(0, 3));
    fast.Randomize(rng);
    TestBand ref = fast;
    auto x = [&] { return i % 5 == 0 ? (pick(0, 1) ? 0 : w - 1) : pick(0, w - 1); };
    auto y = [&] { return i % 7 == 0 ? (pick(0, 1) ? 0 : h - 1) : pick(0, h - 1); };
    const SliceDesc d = SetupSlice(x(), y(), x(), y(), pick(0, 1));
    const auto op = PenOp(pick(0, 3));
    std::uint16_t phase = 0;
    DrawSolidLineInside(fast.band(), d, op);
    DrawLineReference(ref.band(), d, rpl::kPenSolid, phase, op);
    ASSERT_EQ(fast.Picture(), ref.Picture())
        << "seed " << seed << " case " << i << " op " << int(op) << " band " << w << "x" << h << ": " << Describe(d);
  }
}

TEST(LineDraw, HugeRecordsDrawTheirBandPixelsAndCountTheRest) {
  // 255 middle runs of 32767 pixels each from the wire: the first run crosses the band, the others
  // lie outside it; the phase still moves on by every pixel of the walk.
  rpl::SliceOperands o{rpl::PackSteps(1, 0, -1, 1), 255, 0, 0, 0, 32767, 32767, 32766};
  TestBand b(64, 3);
  std::uint16_t phase = 0;
  DrawLine(b.band(), rpl::FromOperands(0, 0, o), rpl::kPenDot, phase, PenOp::Black);
  EXPECT_EQ(b.Picture(), Pic({"########........########........########........########........",
                              "................................................................",
                              "................................................................"}));
  EXPECT_EQ(phase, (32767L * 257) % 16);
}

// ---- Wedges ---------------------------------------------------------------------------------------

TEST(Wedge, RectangleSlopesAndBandCheck) {
  const std::uint8_t black = 0xFF;
  {
    TestBand b(12, 5);
    FillWedge(b.band(), 1, 2, 7, 0, 0, 3, Pattern{}, black);
    EXPECT_EQ(b.Picture(), Pic({"............", "..#####.....", "..#####.....", "..#####.....", "............"}));
  }
  {
    // Left edge 0 -> 3, right edge 8 -> 11 over 4 rows; each row from the left edge up to the right.
    TestBand b(12, 4);
    FillWedge(b.band(), 0, 0, 8, 3, 3, 4, Pattern{}, black);
    EXPECT_EQ(b.Picture(), Pic({"########....", ".########...", "..########..", "...########."}));
  }
  {
    // A shallow left edge covers several columns per row; the row is filled at least through them.
    TestBand b(12, 2);
    FillWedge(b.band(), 0, 0, 1, 9, 0, 2, Pattern{}, black);
    EXPECT_EQ(b.Picture(), Pic({"#####.......", ".....#####.."}));
  }
  // Not drawn at all when any part lies outside the band.
  for (auto [row, col, ext, dl, dr, h] : std::vector<std::array<int, 6>>{{-1, 0, 4, 0, 0, 2},
                                                                         {3, 0, 4, 0, 0, 3},
                                                                         {0, -1, 4, 0, 0, 1},
                                                                         {0, 2, 4, -3, 0, 1},
                                                                         {0, 0, 13, 0, 0, 1},
                                                                         {0, 0, 4, 0, 9, 1},
                                                                         {0, 0, 4, 0, 0, 0}}) {
    TestBand b(12, 4);
    FillWedge(b.band(), row, col, ext, dl, dr, h, Pattern{}, black);
    EXPECT_EQ(b.Picture(), TestBand(12, 4).Picture()) << row << " " << col << " " << ext << " " << dl << " " << dr;
  }
}

}  // namespace
}  // namespace tova::hre
