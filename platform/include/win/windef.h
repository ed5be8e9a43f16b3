// Geometry and bitmap records of the Windows API: points, sizes, rectangles and the BITMAP
// description that band bitmaps are handed over with. (The engine's POINTL, SIZEL and RECTL are in
// win/winddi.h.)
#pragma once

#include "win/base.h"

struct POINT {
  LONG x;
  LONG y;
};

struct SIZE {
  LONG cx;
  LONG cy;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

// A device-independent description of a bitmap's bits (monochrome bands: 1 plane, 1 bit per pixel,
// rows bmWidthBytes apart, most significant bit leftmost).
struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};
using PBITMAP = BITMAP*;
using LPBITMAP = BITMAP*;
