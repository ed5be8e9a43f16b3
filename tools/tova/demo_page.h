// The demo's test page, drawn through the GDI front alone: lines of every width and style, rectangles,
// polygons in both fill modes, Bézier curves and ellipses, clipped drawing, grey and hatch brushes,
// text in several faces and sizes, a grey picture scaled and halftoned (by the driver, and by GDI on a
// bitmap device context) and 1-bit bitmaps.
// The same calls on a bitmap device context give the page as drawn, to compare the printed page with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/wingdi.h"

namespace tova::demo {

// The grey picture on the page: kPictureWidth x kPictureHeight levels, 0 black to 255 white.
inline constexpr int kPictureWidth = 256, kPictureHeight = 192;
BYTE PictureLevel(int x, int y);

// Where the picture is drawn scaled: straight on the page (`byDriver`: the driver halftones it when
// its halftone switch is on, GDI otherwise) or halftoned by GDI on a bitmap device context first.
struct PictureArea {
  RECT rect;
  bool byDriver;
};
inline constexpr PictureArea kPictures[2] = {{{3820, 5010, 4220, 5310}, true}, {{3820, 5440, 4220, 5740}, false}};

// The areas drawn with grey and hatch brushes (each framed by the pen).
struct BrushArea {
  RECT rect;
  double black;  // share of black pixels expected (grey), or -1 for a hatch
};
inline constexpr BrushArea kBrushAreas[] = {
    {{300, 5000, 1300, 5800}, 0.25}, {{1500, 5000, 2500, 5800}, 0.5}, {{2700, 5000, 3700, 5800}, 0.75},
    {{300, 6000, 900, 6500}, -1},    {{1000, 6000, 1600, 6500}, -1},  {{1700, 6000, 2300, 6500}, -1},
    {{2400, 6000, 3000, 6500}, -1},  {{3100, 6000, 3700, 6500}, -1},  {{3800, 6000, 4400, 6500}, -1},
};

// Draws the test page on `dc` (a printer device context inside a page, or a bitmap device context of
// the page's size). False (with the reason) when a drawing call failed.
bool DrawTestPage(HDC dc, std::string* error);

// A 1-bit page: rows top to bottom, `lineBytes` a row, bit 1 black, most significant bit leftmost.
struct Bits {
  int width = 0;
  int rows = 0;
  std::size_t lineBytes = 0;
  std::vector<std::uint8_t> bits;
  bool Black(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < rows &&
           ((bits[std::size_t(y) * lineBytes + std::size_t(x >> 3)] >> (7 - (x & 7))) & 1);
  }
};

// The page as drawn: the test page drawn by the engine on a bitmap of `width` x `rows` at `dpi`.
Bits DrawnPage(int width, int rows, int dpi, std::string* error);

// Compares a printed page with the page as drawn. Where the drawing is exact (the rows of the text
// lines, the 1-bit images and the picture GDI halftoned) every pixel must be the same; elsewhere, in
// the solid parts, every black pixel of either lies within `edgeReach` pixels of a black pixel of the
// other (the driver's and the engine's edges of lines and curves may fall one pixel apart). Grey areas are
// compared by their level: every cell of the halftone grid within two percent of the grey's share of
// black; hatched areas have both black and white; every 32 x 32 tile of the pictures has about the
// share of black the picture's grey levels give it. With `driverHalftoned` the picture the driver
// halftoned (with its own dither matrix, which the engine drawing the page does not have) is compared
// by those shares alone. Areas that do not lie wholly on the page as drawn (a landscape page holds
// only part of the test page) are left out. Empty when they agree, else what differs.
std::string ComparePages(const Bits& printed, const Bits& drawn, bool driverHalftoned = true, int edgeReach = 1);

// A sheet printed in landscape turned back to the page GDI drew (`width` x `rows`, rows whole 32-bit
// words): the page's pixel (x, y) is the sheet's column y, row (sheet rows - 1 - x).
Bits SurfaceOfSheet(const Bits& sheet, int width, int rows);

}  // namespace tova::demo
