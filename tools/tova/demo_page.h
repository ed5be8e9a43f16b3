// The demo's test page, drawn through the GDI front alone: lines of every width and style, rectangles,
// polygons in both fill modes, Bézier curves and ellipses, clipped drawing, grey and hatch brushes.
// The same calls on a bitmap device context give the page as drawn, to compare the printed page with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/wingdi.h"

namespace tova::demo {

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
// black and white. Empty when they agree, else what differs.
std::string ComparePages(const Bits& printed, const Bits& drawn);

}  // namespace tova::demo
