// The edges of the polygon scan converter: where an edge crosses each row, by the converter's DDA.
#pragma once

#include <cstdint>

#include "devdata.h"

namespace tova::driver::poly {

// One edge from its upper end point down. The DDA: major = the larger, minor = the smaller of |dx|
// and |dy|; y-major when |dy| >= |dx|; increments 2 x minor and 2 x minor - 2 x major; the error
// starts at 2 x minor - major, plus 1 when dx >= 0 or the edge is x-major. One row down: y-major: the
// column moves when the error is positive; x-major: the column moves once and then on while the
// error is not positive. Kept in 64 bits, so no edge of 32-bit points overflows.
struct Edge {
  LONG xTop = 0;
  LONG yTop = 0;
  LONG yBottom = 0;
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t error0 = 0;
  int xStep = 1;
  bool yMajor = true;
};

Edge SetupDDA(LONG xTop, LONG yTop, LONG xBottom, LONG yBottom);
// The edge's column at `row` (rows from its top on): the column the DDA reaches after row - top rows,
// computed at once.
std::int64_t XAt(const Edge& e, std::int64_t row);

}  // namespace tova::driver::poly
