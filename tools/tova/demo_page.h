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

// Compares a printed page with the page as drawn: in the solid parts, every black pixel of either
// lies within one pixel of a black pixel of the other (the driver's and the engine's edges may fall
// one pixel apart); the grey areas have about their grey's share of black, the hatched ones both
// black and white; every 32 x 32 tile of the pictures has about the share of black the picture's
// grey levels give it. With `driverHalftoned` the picture the driver halftoned (with its own dither
// matrix, which the engine drawing the page does not have) is compared by those shares alone.
// Empty when they agree, else what differs.
std::string ComparePages(const Bits& printed, const Bits& drawn, bool driverHalftoned = true);

}  // namespace tova::demo
