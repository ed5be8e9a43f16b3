// Line drawing run by run: each run of the walk is cut to the band and to the on-runs of the pen
// style, horizontal pieces are filled a word at a time, the others stepped with a moving bit mask.
#include "lines.h"

#include <algorithm>
#include <climits>

namespace tova::hre {

using rpl::SliceDesc;

namespace {

// Pixels t = 0 .. n-1 at c + t * step that lie in 0 .. bound-1, as [lo, hi).
void ClipAxis(long c, int step, long bound, long& lo, long& hi) {
  if (step == 0) {
    if (c < 0 || c >= bound) hi = lo;
  } else if (step > 0) {
    lo = std::max(lo, -c);
    hi = std::min(hi, bound - c);
  } else {
    lo = std::max(lo, c - bound + 1);
    hi = std::min(hi, c + 1);
  }
}

void ApplyPixel(std::uint8_t* byte, std::uint8_t mask, PenOp op) {
  switch (op) {
    case PenOp::Black: *byte |= mask; break;
    case PenOp::White: *byte &= std::uint8_t(~mask); break;
    case PenOp::Invert: *byte ^= mask; break;
    case PenOp::Unchanged: break;
  }
}

// A pen operation as two byte masks: the pixel under `mask` becomes (byte & ~(mask & clear)) ^
// (mask & flip), so a run of pixels needs no branch per pixel.
struct PenBits {
  std::uint8_t clear, flip;
  explicit PenBits(PenOp op)
      : clear(op == PenOp::Black || op == PenOp::White ? 0xFF : 0),
        flip(op == PenOp::Black || op == PenOp::Invert ? 0xFF : 0) {}
};

// Pixels t0 .. t1-1 of the run from (x, y) with step (ax, ay), all inside the band.
[[gnu::always_inline]] inline void DrawPiece(const Band& band, long x, long y, int ax, int ay, long t0, long t1,
                                             PenOp op) {
  if (ay == 0) {
    const long a = x + t0 * ax, b = x + (t1 - 1) * ax;
    FillRow(band, int(y), int(std::min(a, b)), int(t1 - t0), PenOpCode(op));
    return;
  }
  const PenBits pen(op);
  long px = x + t0 * ax;
  std::uint8_t* row = band.Row(int(y + t0 * ay));
  const long rowStep = ay > 0 ? long(band.rowBytes) : -long(band.rowBytes);
  if (ax == 0) {
    // A vertical run: the same byte and bit on every row.
    std::uint8_t* byte = row + (px >> 3);
    const auto mask = std::uint8_t(0x80 >> (px & 7));
    const auto clear = std::uint8_t(~(mask & pen.clear)), flip = std::uint8_t(mask & pen.flip);
    for (long t = t0; t < t1; ++t, byte += rowStep) *byte = std::uint8_t((*byte & clear) ^ flip);
    return;
  }
  for (long t = t0; t < t1; ++t, px += ax, row += rowStep) {
    std::uint8_t* byte = row + (px >> 3);
    const auto mask = std::uint8_t(0x80 >> (px & 7));
    *byte = std::uint8_t((*byte & ~(mask & pen.clear)) ^ (mask & pen.flip));
  }
}

// Index of the style run that holds position pos of the period, and the pixels left in it.
void StyleRunAt(const rpl::PenStyleRuns& s, long pos, int& index, long& left) {
  for (index = 0; index < s.count; ++index) {
    if (pos < s.runs[index]) break;
    pos -= s.runs[index];
  }
  left = s.runs[index] - pos;
}

}  // namespace

void DrawLine(const Band& band, const SliceDesc& d, std::uint8_t style, std::uint16_t& phase, PenOp op) {
  if (style > rpl::kMaxPenStyle || style == rpl::kPenNull || !rpl::StepsValid(d)) return;
  const rpl::PenStyleRuns& st = rpl::kPenStyles[style];
  const long period = st.period;
  if (period) phase = std::uint16_t(phase % period);
  long walked = 0;  // pixels of the walk before the current run
  if (op == PenOp::Unchanged) {
    walked = long(rpl::PixelCount(d));
  } else {
    const int ax = d.stepAx, ay = d.stepAy;
    rpl::ForEachRun(d, [&](int x, int y, int n) {
      long lo = 0, hi = n;
      ClipAxis(x, ax, band.width, lo, hi);
      ClipAxis(y, ay, band.rows, lo, hi);
      if (lo < hi) {
        if (period == 0) {
          DrawPiece(band, x, y, ax, ay, lo, hi, op);
        } else {
          for (long t = lo; t < hi;) {
            int index;
            long left;
            StyleRunAt(st, (phase + walked + t) % period, index, left);
            const long end = std::min(hi, t + left);
            if ((index & 1) == 0) DrawPiece(band, x, y, ax, ay, t, end, op);
            t = end;
          }
        }
      }
      walked += n;
    });
  }
  if (period) phase = std::uint16_t((phase + walked) % period);
}

void DrawSolidLineInside(const Band& band, const SliceDesc& d, PenOp op) {
  if (op == PenOp::Unchanged || !rpl::StepsValid(d)) return;
  const PenBits pen(op);
  const int ax = d.stepAx, ay = d.stepAy, bx = d.stepBx, by = d.stepBy;
  const long rowStep = ay * long(band.rowBytes);
  const std::uint8_t code = PenOpCode(op);
  int x = d.x0, y = d.y0;
  // One run of n pixels from (x, y); then (x, y) moves to the next run's first pixel.
  auto run = [&](int n) __attribute__((always_inline)) {
    if (n > 0) {
      if (ay == 0) {  // horizontal: one masked byte, or a span
        const int lo = ax > 0 ? x : x - n + 1;
        const int bit = lo & 7;
        if (bit + n <= 8) {
          const auto mask = std::uint8_t((0xFF >> bit) & ~(0xFF >> (bit + n)));
          std::uint8_t* byte = band.Row(y) + (lo >> 3);
          *byte = std::uint8_t((*byte & ~(mask & pen.clear)) ^ (mask & pen.flip));
        } else {
          FillRow(band, y, lo, n, code);
        }
      } else {  // a pixel a row
        std::uint8_t* row = band.Row(y);
        int px = x;
        for (int t = 0; t < n; ++t, px += ax, row += rowStep) {
          std::uint8_t* byte = row + (px >> 3);
          const auto mask = std::uint8_t(0x80 >> (px & 7));
          *byte = std::uint8_t((*byte & ~(mask & pen.clear)) ^ (mask & pen.flip));
        }
      }
    }
    x += n * ax + bx;
    y += n * ay + by;
  };
  run(std::max<int>(d.firstRun, 0));
  // The middle runs: baseRun or baseRun + 1 pixels by the sign of the error, chosen without a jump.
  std::int64_t error = d.error;
  const std::int64_t incPos = d.incPos, incNeg = d.incNeg;
  const int base = d.baseRun;
  for (int i = 0; i < d.middleRuns; ++i) {
    const std::int64_t up = error >= 0 ? 1 : 0;
    error += incNeg + ((incPos - incNeg) & -up);
    run(std::max<int>(base + int(up), 0));
  }
  run(std::max<int>(d.lastRun, 0));
}

void DrawLineReference(const Band& band, const SliceDesc& d, std::uint8_t style, std::uint16_t& phase, PenOp op) {
  if (style > rpl::kMaxPenStyle || style == rpl::kPenNull || !rpl::StepsValid(d)) return;
  const long period = rpl::kPenStyles[style].period;
  if (period) phase = std::uint16_t(phase % period);
  rpl::SliceCursor c(d);
  long i = 0;
  for (int x, y; c.Next(x, y); ++i) {
    if (x < 0 || y < 0 || x >= band.width || y >= band.rows) continue;
    if (rpl::StyleOn(style, phase, std::uint32_t(i)))
      ApplyPixel(band.Row(y) + x / 8, std::uint8_t(0x80 >> (x % 8)), op);
  }
  if (period) phase = std::uint16_t((phase + i) % period);
}

void FillWedge(const Band& band, int row, int column, int extent, int dleft, int dright, int height,
               const Pattern& pattern, std::uint8_t code) {
  auto inColumns = [&](long v) { return v >= 0 && v <= band.width; };
  if (height < 1 || row < 0 || long(row) + height > band.rows) return;
  if (!inColumns(column) || !inColumns(long(column) + dleft) || !inColumns(extent) || !inColumns(long(extent) + dright))
    return;
  const int lastRow = row + height - 1;
  // Both edges are set up with rows as the first coordinate, so their walks advance row by row.
  struct Edge {
    rpl::SliceCursor cursor;
    bool more;
    int r, c;
    explicit Edge(const SliceDesc& d) : cursor(d) { more = cursor.Next(r, c); }
    // Leftmost and rightmost pixel of the edge on row y.
    void Take(int y, int& lo, int& hi) {
      lo = INT_MAX;
      hi = INT_MIN;
      for (; more && r == y; more = cursor.Next(r, c)) {
        lo = std::min(lo, c);
        hi = std::max(hi, c);
      }
    }
  };
  Edge left(rpl::SetupSlice(row, column, lastRow, column + dleft, false));
  Edge right(rpl::SetupSlice(row, extent, lastRow, extent + dright, false));
  for (int y = row; y <= lastRow; ++y) {
    int l0, l1, r0, r1;
    left.Take(y, l0, l1);
    right.Take(y, r0, r1);
    if (l0 == INT_MAX) continue;
    // From the leftmost left-edge pixel up to the leftmost right-edge pixel, at least through the
    // rightmost left-edge pixel.
    int end = l1 + 1;
    if (r0 != INT_MAX && r0 > end) end = r0;
    FillSpan(band, y, l0, end, pattern, code);
  }
}

}  // namespace tova::hre
