// Run-slice set-up, wire form and walk of lines (shared with the graphics driver).
#include "renderer/rpl_line.h"

#include <cstdlib>
#include <utility>

namespace tova::rpl {

namespace {

struct Step {
  int x, y;
};

// Record of a line whose first point is left of or level with its second (x1 >= x0).
SliceDesc SetupLeftToRight(int x0, int y0, int x1, int y1) {
  const int dx = x1 - x0;
  const int dy = y1 - y0;
  const int ystep = dy < 0 ? -1 : 1;
  const int ady = std::abs(dy);
  const int major = dx > ady ? dx : ady;
  const int minor = dx > ady ? ady : dx;
  const bool yMajor = dx < ady;  // x-major on a tie

  Step axial = yMajor ? Step{0, ystep} : Step{1, 0};
  Step diagonal{1, ystep};
  int parity = yMajor ? 1 : (dy < 0 ? 1 : 0);
  int s = minor;
  const bool complement = minor > major - minor;
  if (complement) {
    s = major - minor;
    parity ^= 1;
  }
  // Tie between the two steps: the roles change so that a line and its mirror image round alike.
  if (major == 2 * s && dy < 0) {
    std::swap(axial, diagonal);
    parity ^= 1;
  }
  const Step a = complement ? diagonal : axial;
  const Step b =
      complement ? Step{axial.x - diagonal.x, axial.y - diagonal.y} : Step{diagonal.x - axial.x, diagonal.y - axial.y};

  SliceDesc d;
  d.x0 = std::int16_t(x0);
  d.y0 = std::int16_t(y0);
  d.x1 = std::int16_t(x1);
  d.y1 = std::int16_t(y1);
  d.stepAx = std::int16_t(a.x);
  d.stepAy = std::int16_t(a.y);
  d.stepBx = std::int16_t(b.x);
  d.stepBy = std::int16_t(b.y);
  if (s == 0) {
    d.firstRun = std::int16_t(major + 1);
    return d;
  }
  const int q = major / s;
  const int r = major % s;
  int first = q / 2 + 1;
  int last = first;
  const int adjust = r + ((q & 1) ? s : 0);
  if (adjust == 0) {
    if (parity == 1)
      last = q / 2;
    else
      first = q / 2;
  }
  d.firstRun = std::int16_t(first);
  d.lastRun = std::int16_t(last);
  d.baseRun = std::int16_t(q);
  d.incNeg = std::int16_t(2 * r);
  d.incPos = std::int16_t(2 * r - 2 * s);
  d.error = std::int16_t(adjust + 2 * r - 2 * s - (dy < 0 ? 1 : 0));
  d.middleRuns = std::int16_t(s - 1);
  return d;
}

void Repack(SliceDesc& d) { d.packedSteps = PackSteps(d.stepAx, d.stepAy, d.stepBx, d.stepBy); }

}  // namespace

SliceDesc SetupSlice(int x0, int y0, int x1, int y1, bool keepDirection) {
  const bool exchanged = x1 < x0;
  SliceDesc d = exchanged ? SetupLeftToRight(x1, y1, x0, y0) : SetupLeftToRight(x0, y0, x1, y1);
  if (exchanged && keepDirection) {
    // Walk the same pixels from the caller's first point: the steps turn round and the runs come in
    // the opposite order. A line without middle runs is one run (first = major + 1, last = 0), which
    // must stay the first run: exchanging it with the empty last run would start the walk with a
    // step B and put every pixel one step off the line.
    std::swap(d.x0, d.x1);
    std::swap(d.y0, d.y1);
    d.stepAx = std::int16_t(-d.stepAx);
    d.stepAy = std::int16_t(-d.stepAy);
    d.stepBx = std::int16_t(-d.stepBx);
    d.stepBy = std::int16_t(-d.stepBy);
    if (d.middleRuns > 0 || d.lastRun > 0) std::swap(d.firstRun, d.lastRun);
  }
  Repack(d);
  return d;
}

SliceOperands ToOperands(const SliceDesc& d) {
  SliceOperands o;
  o.steps = PackSteps(d.stepAx, d.stepAy, d.stepBx, d.stepBy);
  o.count = std::uint8_t(d.middleRuns);
  o.error = d.error;
  o.incPos = d.incPos;
  o.incNeg = d.incNeg;
  o.firstRun = d.firstRun;
  o.lastRun = d.lastRun;
  o.baseRun = d.baseRun;
  return o;
}

SliceDesc FromOperands(int x, int y, const SliceOperands& o) {
  SliceDesc d;
  d.x0 = d.x1 = std::int16_t(x);
  d.y0 = d.y1 = std::int16_t(y);
  d.packedSteps = o.steps;
  d.stepAx = std::int16_t(StepOf(o.steps, 6));
  d.stepAy = std::int16_t(StepOf(o.steps, 4));
  d.stepBx = std::int16_t(StepOf(o.steps, 2));
  d.stepBy = std::int16_t(StepOf(o.steps, 0));
  d.middleRuns = o.count;
  d.error = o.error;
  d.incPos = o.incPos;
  d.incNeg = o.incNeg;
  d.firstRun = o.firstRun;
  d.lastRun = o.lastRun;
  d.baseRun = o.baseRun;
  return d;
}

bool StepsValid(const SliceDesc& d) {
  auto unit = [](int v) { return v >= -1 && v <= 1; };
  return unit(d.stepAx) && unit(d.stepAy) && unit(d.stepBx) && unit(d.stepBy) && (d.stepAx != 0 || d.stepAy != 0);
}

std::int64_t PixelCount(const SliceDesc& d) {
  std::int64_t n = 0;
  ForEachRun(d, [&](int, int, int len) { n += len; });
  return n;
}

// ---- Cursor --------------------------------------------------------------------------------------

SliceCursor::SliceCursor(const SliceDesc& d)
    : d_(d),
      left_(d.firstRun > 0 ? d.firstRun : 0),
      middles_(d.middleRuns > 0 ? d.middleRuns : 0),
      error_(d.error),
      x_(d.x0),
      y_(d.y0) {}

void SliceCursor::Advance() {
  x_ += d_.stepBx;
  y_ += d_.stepBy;
  if (middles_ > 0) {
    --middles_;
    run_ = Run::Middle;
    int n;
    if (error_ >= 0) {
      n = d_.baseRun + 1;
      error_ += d_.incPos;
    } else {
      n = d_.baseRun;
      error_ += d_.incNeg;
    }
    left_ = n > 0 ? n : 0;
  } else if (run_ != Run::Last) {
    run_ = Run::Last;
    left_ = d_.lastRun > 0 ? d_.lastRun : 0;
  } else {
    run_ = Run::Done;
    left_ = 0;
  }
}

bool SliceCursor::Next(int& x, int& y) {
  while (left_ == 0) {
    if (run_ == Run::Done) return false;
    Advance();
  }
  x = x_;
  y = y_;
  x_ += d_.stepAx;
  y_ += d_.stepAy;
  --left_;
  return true;
}

// ---- Pen styles ----------------------------------------------------------------------------------

const PenStyleRuns kPenStyles[kMaxPenStyle + 1] = {
    {0, {}, 0},                      // solid
    {2, {40, 16}, 56},               // dash
    {2, {8, 8}, 16},                 // dot
    {4, {28, 15, 8, 15}, 66},        // dash-dot
    {6, {28, 15, 8, 8, 8, 15}, 82},  // dash-dot-dot
    {0, {}, 0},                      // null
    {0, {}, 0},                      // inside frame
};

bool StyleOn(std::uint8_t style, std::uint32_t phase, std::uint32_t index) {
  if (style > kMaxPenStyle || style == kPenNull) return false;
  const PenStyleRuns& s = kPenStyles[style];
  if (s.period == 0) return true;
  std::uint32_t pos = (phase % s.period + index) % s.period;
  for (int i = 0; i < s.count; ++i) {
    if (pos < s.runs[i]) return (i & 1) == 0;
    pos -= s.runs[i];
  }
  return false;
}

}  // namespace tova::rpl
