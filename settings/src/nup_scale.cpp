// The N-up scale and the scaled multiplication every geometry conversion goes through.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common_p.h"
#include "devmode.h"

LONG FarScaleFor(FarScaleKind kind, LONG a, LONG b, LONG c) {
  if (c == 0) return 0;
  const DWORD product = DWORD(a) * DWORD(b);  // modulo 2^32
  switch (kind) {
    case FarScaleKind::kUnsigned: return LONG(product / DWORD(c));
    case FarScaleKind::kSigned:
      if (c == -1) return LONG(0u - product);  // INT_MIN / -1 wraps as the 32-bit division would
      return LONG(product) / c;
    case FarScaleKind::kEngineFloat: {
      const double q = std::trunc(double(a) * double(b) / double(c));
      return LONG(std::clamp(q, double(std::numeric_limits<LONG>::min()), double(std::numeric_limits<LONG>::max())));
    }
  }
  return 0;
}

LONG farScale(LONG a, LONG b, LONG c) { return FarScaleFor(CurrentBuild().farScale, a, b, c); }

namespace {

// Printable extent and margins of one paper in 300-dpi dots, in the paper's own orientation.
struct Geometry {
  LONG printableWidth, printableLength, left, top;
};

Geometry FromRow(const PaperRow& row) { return {row.printableWidth, row.printableLength, row.left, row.top}; }

// A custom row takes its size from the device mode's record; the printable area is the paper less
// 121 dots, with 60-dot margins.
Geometry FromCustomRecord(const CustomPaperRecord& record) {
  LONG width = record.width, length = record.length;
  if (record.inchFlag != 0) {
    width = width * 254 / 1000;
    length = length * 254 / 1000;
  }
  return {width * 300 / 254 - 121, length * 300 / 254 - 121, 60, 60};
}

// Resolution codes (-4 and below 600 dpi, -3 to -1 300 dpi) are taken as the resolutions they stand for.
LONG PrintResolution(SHORT quality) {
  if (quality <= -4) return 600;
  if (quality < 0) return 300;
  return quality;
}

SHORT Smaller(LONG a, LONG b) { return std::min(SHORT(a), SHORT(b)); }

}  // namespace

SHORT NupScale(const BuildPolicy& build, const PaperTable* table, const DriverDevmode& devmode) {
  const WORD code = devmode.priv.nupCode;
  if (table == nullptr || code < 1 || code > 4) return 100;
  const PaperRow* row = nullptr;
  for (const PaperRow& r : table->rows)
    if (r.id == WORD(devmode.pub.dmPaperSize)) {
      row = &r;
      break;
    }
  if (row == nullptr) return 100;
  const int custom = CustomRowNumber(*row);
  Geometry g = custom >= 0 ? FromCustomRecord(devmode.priv.customPapers[custom]) : FromRow(*row);
  const bool landscape = devmode.pub.dmOrientation == kOrientationLandscape;
  if (landscape) {
    std::swap(g.printableWidth, g.printableLength);
    std::swap(g.left, g.top);
  }

  const LONG r = PrintResolution(devmode.pub.dmPrintQuality);
  const LONG PW = FarScaleFor(build.farScale, g.printableWidth, r, 300) - 1;
  const LONG PL = FarScaleFor(build.farScale, g.printableLength, r, 300) - 1;
  const LONG L = FarScaleFor(build.farScale, g.left, r, 300);
  const LONG T = FarScaleFor(build.farScale, g.top, r, 300);
  if (PW <= 0 || PL <= 0) return 100;

  const auto [a, b] = NupCellFits(code, landscape, PW, PL, L, T);
  return Smaller(a, b);
}

std::pair<LONG, LONG> NupCellFits(WORD code, bool landscape, LONG pw, LONG pl, LONG left, LONG top) {
  switch (code) {
    case 1:  // two pages
      return landscape ? std::pair{(pw / 2 - left) * 100 / pl, pl * 100 / pw}
                       : std::pair{(pl / 2 - top) * 100 / pw, pw * 100 / pl};
    case 2:  // four pages
      return {(pw / 2 - left) * 100 / pw, (pl / 2 - top) * 100 / pl};
    case 3:  // eight pages
      return landscape ? std::pair{(pw - 6 * left) / 4 * 100 / pl, (pl / 2 - top) * 100 / pw}
                       : std::pair{(pl - 6 * top) / 4 * 100 / pw, (pw / 2 - left) * 100 / pl};
    default:  // nine pages
      return {(pw - 4 * left) / 3 * 100 / pw, (pl - 4 * top) / 3 * 100 / pl};
  }
}

SHORT GetNupScale(HMODULE resources, const DriverDevmode* devmode) {
  if (devmode == nullptr) return 100;
  auto table = GetPaperMetrics(resources);
  return NupScale(CurrentBuild(), table ? &*table : nullptr, *devmode);
}
