// The printer's two resolutions and what the driver derives from each: band height, halftone grey
// levels, pattern-block entries and the band-bitmap window of the resource store. The one table of
// these constants: the driver, the halftone file generator and the tests read it.
#pragma once

#include <cstdint>

namespace tova::driver {

struct ResolutionConstants {
  std::uint16_t dpi;
  std::uint16_t rowsPerBand;     // rows of one band of the page
  std::uint16_t greyLevels;      // grey levels above white: level 0 black .. greyLevels white
  std::uint16_t patternEntries;  // 134-byte entries of a pattern block: unused 0, 6 hatches, greyLevels + 1 greys
  std::uint16_t bandWindow;      // slots of the resource store's band-bitmap window
  std::uint16_t ditherSide;      // the generated halftone file's dither block: side x side thresholds
};

inline constexpr ResolutionConstants kResolution300{300, 208, 64, 7 + 64 + 1, 20, 8};
inline constexpr ResolutionConstants kResolution600{600, 104, 256, 7 + 256 + 1, 80, 16};

// The constants of a resolution: 600 dpi for 600, 300 dpi for anything else (a device block only
// ever holds 300 or 600).
constexpr const ResolutionConstants& ForResolution(int dpi) { return dpi == 600 ? kResolution600 : kResolution300; }

static_assert(kResolution300.patternEntries == 72 && kResolution600.patternEntries == 264);
static_assert(kResolution300.rowsPerBand == 2 * kResolution600.rowsPerBand, "bands cover the same paper height");

}  // namespace tova::driver
