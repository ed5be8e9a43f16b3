// Bitmap calls of the GDI front: device-independent bitmaps drawn on a device context
// (StretchDIBits, SetDIBitsToDevice), transfers between device contexts (BitBlt, StretchBlt) and
// pattern fills (PatBlt). On a printer device context they reach the driver's DrvBitBlt,
// DrvStretchBlt and DrvCopyBits with the bits as a SURFOBJ and the colour table as an XLATEOBJ.
#pragma once

#include "win/wingdi.h"

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows top to bottom
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

// The header, then the colour table (or, with BI_BITFIELDS, three DWORD masks red, green, blue).
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

inline constexpr DWORD BI_RGB = 0;
inline constexpr DWORD BI_BITFIELDS = 3;
inline constexpr UINT DIB_PAL_COLORS = 1;

// Raster operations (ROP3 in bits 16 to 23).
inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;
inline constexpr DWORD SRCINVERT = 0x00660046;
inline constexpr DWORD NOTSRCCOPY = 0x00330008;
inline constexpr DWORD PATCOPY = 0x00F00021;
inline constexpr DWORD PATINVERT = 0x005A0049;
inline constexpr DWORD DSTINVERT = 0x00550009;
inline constexpr DWORD BLACKNESS = 0x00000042;
inline constexpr DWORD WHITENESS = 0x00FF0062;

// Largest width and height of a device-independent bitmap the front takes.
inline constexpr LONG kMaxDibExtent = 0x8000;

// Source coordinates count from the bitmap's bottom row for bottom-up bitmaps, as the DIB's own
// rows run. A negative destination width or height mirrors. Return the rows drawn (StretchDIBits:
// the source height), 0 on failure with the error set.
int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
// `lines` scan lines of the bitmap, from scan line `startScan` (counted from the bottom for a
// bottom-up bitmap), drawn unscaled.
int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD width, DWORD height, int xSrc, int ySrc, UINT startScan,
                      UINT lines, const void* bits, const BITMAPINFO* info, UINT usage);
BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop);
// From a bitmap device context (CreateBitmapDC) or, for operations without a source, none.
BOOL BitBlt(HDC hdc, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
BOOL StretchBlt(HDC hdc, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, int srcWidth, int srcHeight,
                DWORD rop);
// The bytes of the bits a device-independent bitmap of this header needs (0 for a header the front
// refuses): for callers and fuzzers that check a buffer before handing it over.
std::size_t DibBitsBytes(const BITMAPINFOHEADER& header);
