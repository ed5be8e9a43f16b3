// Run-slice lines: the record that describes a line as runs of pixels, its set-up from two end
// points, and the walk over its pixels. The renderer draws lines and wedge edges with it and the
// graphics driver computes the same records for the SliceLine primitive, so both call this module.
#pragma once

#include <cstdint>

#include "renderer/rpl_format.h"

namespace tova::rpl {

// Run-slice record (tagRP_SLICE_DESC). The walk starts at (x0, y0): the first run, `middleRuns` middle
// runs and the last run; the pixels of a run are P, P + A, ... and after each run P moves by B. A
// middle run begun with error >= 0 has baseRun + 1 pixels (error += incPos), else baseRun pixels
// (error += incNeg). (x1, y1) is the end pixel, used for the style phase only.
struct SliceDesc {
  std::int16_t x0 = 0, y0 = 0;
  std::int16_t x1 = 0, y1 = 0;
  std::int16_t stepAx = 0, stepAy = 0;
  std::int16_t stepBx = 0, stepBy = 0;
  std::int16_t error = 0;
  std::int16_t incPos = 0;  // added after a middle run begun with error >= 0
  std::int16_t incNeg = 0;  // added after a middle run begun with error < 0
  std::int16_t firstRun = 0;
  std::int16_t lastRun = 0;
  std::int16_t middleRuns = 0;  // a byte on the wire
  std::int16_t baseRun = 0;
  std::uint8_t packedSteps = 0;  // wire form of the four steps
  bool operator==(const SliceDesc&) const = default;
};
using tagRP_SLICE_DESC = SliceDesc;

// RP_SliceLine: the record of the line from (x0, y0) to (x1, y1), both end points included. Lines are
// walked left to right unless keepDirection is set, in which case the walk starts at (x0, y0).
SliceDesc SetupSlice(int x0, int y0, int x1, int y1, bool keepDirection);

// The operands of a SliceLine primitive, in stream order.
struct SliceOperands {
  std::uint8_t steps = 0;  // packed steps
  std::uint8_t count = 0;  // middle runs
  std::int16_t error = 0, incPos = 0, incNeg = 0;
  std::int16_t firstRun = 0, lastRun = 0, baseRun = 0;
};
SliceOperands ToOperands(const SliceDesc& d);  // count keeps the low byte of middleRuns
// The record a SliceLine primitive describes from the position (x, y); x1/y1 are left at the start.
SliceDesc FromOperands(int x, int y, const SliceOperands& o);
// True when every step component is -1, 0 or +1 and step A moves; other records draw nothing.
bool StepsValid(const SliceDesc& d);

// Every run of the walk in order: f(x, y, n) with the run's first pixel and its length (runs of zero
// length included; negative lengths count as zero).
template <class F>
void ForEachRun(const SliceDesc& d, F&& f) {
  int x = d.x0, y = d.y0;
  auto run = [&](int n) {
    if (n < 0) n = 0;
    f(x, y, n);
    x += n * d.stepAx + d.stepBx;
    y += n * d.stepAy + d.stepBy;
  };
  run(d.firstRun);
  std::int64_t error = d.error;
  for (int i = 0; i < d.middleRuns; ++i) {
    if (error >= 0) {
      error += d.incPos;
      run(d.baseRun + 1);
    } else {
      error += d.incNeg;
      run(d.baseRun);
    }
  }
  run(d.lastRun);
}

// Pixels of the walk (the sum of its run lengths).
std::int64_t PixelCount(const SliceDesc& d);

// The walk one pixel at a time; it can stop anywhere and be read for where it stands.
class SliceCursor {
 public:
  enum class Run : std::uint8_t { First, Middle, Last, Done };

  explicit SliceCursor(const SliceDesc& d);
  // The next pixel of the walk; false after the last one.
  bool Next(int& x, int& y);

  Run run() const { return run_; }
  int leftInRun() const { return left_; }       // pixels still to come in the current run
  int middlesLeft() const { return middles_; }  // middle runs not begun yet
  std::int64_t error() const { return error_; }
  int x() const { return x_; }  // the next pixel's place while leftInRun() > 0
  int y() const { return y_; }

 private:
  void Advance();  // finishes the current run (step B) and begins the next one

  SliceDesc d_;
  Run run_ = Run::First;
  int left_ = 0;
  int middles_ = 0;
  std::int64_t error_ = 0;
  int x_ = 0, y_ = 0;
};

// ---- Pen styles ----------------------------------------------------------------------------------

// Runs of a style in pixels, alternately on and off starting with on; period 0 = no pattern.
struct PenStyleRuns {
  std::uint8_t count;
  std::uint8_t runs[6];
  std::uint16_t period;
};
// Styles 0 to 6 (ulWinStyles); null style 5 draws nothing, 0 and 6 are solid.
extern const PenStyleRuns kPenStyles[kMaxPenStyle + 1];
// True when pixel `index` of a line begun at style phase `phase` falls on an on-run of the style.
bool StyleOn(std::uint8_t style, std::uint32_t phase, std::uint32_t index);

}  // namespace tova::rpl
