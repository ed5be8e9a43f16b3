// The driver's drawing layer: path points, the output of lines, rectangles and polygon fills into the
// band lists (clipping to the printable page, landscape conversion, cutting at band edges), brushes
// and pens, and the path entries GDI calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devdata.h"
#include "renderer/rpl_line.h"

namespace tova::driver {

class RPLobj;

// ---- Path points ---------------------------------------------------------------------------------

// Points of a path in device pixels, cut into sub-paths; the three arrays live on the device heap.
struct PathPoints {
  ULONG count = 0;            // points
  ULONG subpaths = 0;         // sub-paths
  ULONG ended = 0;            // points of the closed sub-paths (the first point of the open one)
  ULONG pointCapacity = 0;    // points the point array holds
  ULONG subpathCapacity = 0;  // entries the count and phase arrays hold
  POINTL* points = nullptr;
  ULONG* counts = nullptr;  // points of each sub-path
  ULONG* phases = nullptr;  // style phase at the start of each sub-path
  bool landscapePending = false;
};

// Arrays for `points` points and `subpaths` sub-paths: all three or none (false).
bool PathMemAlloc(DEVDATA* pdev, PathPoints* pp, ULONG points, ULONG subpaths);
// A block of `newBytes` holding the first min(old, new) bytes of `*array`, which is freed.
bool PathMemRealloc(DEVDATA* pdev, void** array, std::size_t oldBytes, std::size_t newBytes);
void PathMemFree(DEVDATA* pdev, PathPoints* pp);
// Appends a point, growing the array when it is full; false when memory ran out.
bool PathAddPoint(DEVDATA* pdev, PathPoints* pp, LONG x, LONG y);
// Closes the sub-path of the points added since the previous one, with its style phase.
bool PathEndSubpath(DEVDATA* pdev, PathPoints* pp, ULONG phase = 0);
// Index of the first point of the sub-path being built (the points of every closed sub-path).
inline ULONG PathFirstPoint(const PathPoints& pp) { return pp.ended; }

// ---- Geometry ------------------------------------------------------------------------------------

// 1 when the line lies wholly outside the inclusive rectangle, else 0 with its end points moved onto it.
int ClipLine(LONG& x0, LONG& y0, LONG& x1, LONG& y1, const RECTL& r);
// 1 and out = a and b's overlap when they overlap (exclusive right and bottom), else 0 with out
// unchanged; `out` may be null (test only) or one of the two.
int IntersectRectL(RECTL* out, const RECTL& a, const RECTL& b);
// The output paper's printable length in feed orientation, in rows (the mirror of landscape columns).
LONG LandscapeLength(const DEVDATA* pdev);
void LandscapeConvRect(const DEVDATA* pdev, RECTL* r);
// Converts the points once (the pending flag is cleared): strokes (y, L - 1 - x), fills (y, L - x).
void LandscapeConvPoly(const DEVDATA* pdev, PathPoints* pp, bool fill);

// ---- Run-slice lines cut at band edges ---------------------------------------------------------------

// RP_SliceLine: the record of the whole line.
inline rpl::SliceDesc RP_SliceLine(int x0, int y0, int x1, int y1, bool keepDirection) {
  return rpl::SetupSlice(x0, y0, x1, y1, keepDirection);
}
// ClipSlice: `band` receives the pixels of `page` from its start up to the last one whose row lies in
// firstRow..lastRow; `page` goes on at the first pixel outside. 1 when it cut, 0 when the whole rest of
// the line lay in the rows (`band` is then that rest).
int ClipSlice(rpl::SliceDesc& page, int firstRow, int lastRow, rpl::SliceDesc& band);

// ---- Writing into the band lists -------------------------------------------------------------------

// The list of one band at a time with the call's raster operation and brush (and solid pen style)
// selected in it. A list that fills up is sent and continued in a fresh one of the same band, which
// gets the same selection before anything else is written.
class BandWriter {
 public:
  BandWriter(DEVDATA* pdev, BYTE rop, WORD brush, bool lines);
  // Band of a page row (the N-up row offset in force added); -1 for none.
  int BandOf(LONG row) const;
  int RowOffset() const { return rowOffset_; }
  int BandCount() const { return bandCount_; }
  // Rows of band `band` as the caller counts them (without the N-up row offset).
  LONG FirstRow(int band) const;
  LONG LastRow(int band) const;
  // Makes `band` current; false when it has no list (the band is skipped).
  bool Select(int band);
  // Runs op(list) on the current band; when the list has no room, continues it in a fresh list and
  // runs op again.
  template <class Op>
  bool Put(Op op) {
    if (!rpl_) return false;
    if (op(rpl_)) return true;
    return Switch() && op(rpl_);
  }

 private:
  bool Apply();
  bool Switch();

  DEVDATA* pdev_;
  BYTE rop_;
  WORD brush_;
  bool lines_;
  int rowOffset_ = 0;
  int rowsPerBand_ = 1;
  int bandCount_ = 0;
  int band_ = -1;
  RPLobj* rpl_ = nullptr;
};

// ---- Output --------------------------------------------------------------------------------------

// All sub-paths as connected lines with the pen (or, with AppFlags2 bit 0x1 and a coloured pen, with
// its brush). FALSE without a page or once memory ran out.
BOOL OutputStroke(DEVDATA* pdev, PathPoints* pp, const RECTL* clip, BRUSHOBJ* pen, LINEATTRS* la, BYTE rop);
// Fill (exclusive right and bottom) and/or frame (through all four corners) of an axis-parallel
// rectangle.
BOOL OutputRect(DEVDATA* pdev, const RECTL* rect, const RECTL* clip, BRUSHOBJ* pen, LINEATTRS* la, BRUSHOBJ* fill,
                BYTE rop);
// Fills the sub-paths in alternate (FP_ALTERNATEMODE) or winding mode; `black` fills in black
// instead of the brush (the repeated-fill switch).
BOOL OutputFill(DEVDATA* pdev, PathPoints* pp, const RECTL* clip, BRUSHOBJ* brush, BYTE rop, FLONG mode,
                bool black = false);

// Lines drawn with a brush: the first end point drawn, the second not.
void GrayScale_LineH(DEVDATA* pdev, LONG row, LONG x0, LONG x1, const RECTL* clip, WORD brush, BYTE rop);
void GrayScale_LineV(DEVDATA* pdev, LONG column, LONG y0, LONG y1, const RECTL* clip, WORD brush, BYTE rop);
void GrayScale_Line(DEVDATA* pdev, LONG x0, LONG y0, LONG x1, LONG y1, const RECTL* clip, WORD brush, BYTE rop);

// Polygon fill modes.
inline constexpr int kFillAlternate = 1;
inline constexpr int kFillWinding = 2;
// A fill works through at most this many (row, wall) pairs inside its clip rows, the rows each wall
// of the polygon crosses; one with more is refused before anything is written, so that no fill's
// time grows past its edges times the rows they cross, and that product stays bounded.
inline constexpr unsigned long long kFillCrossingLimit = 50'000'000;
// Fills the sub-paths of `pp` (each closed) with spans inside the clip rectangle (exclusive right
// and bottom). FALSE without a block, path or clip rectangle, when memory ran out, or when the fill
// crosses more than kFillCrossingLimit (row, wall) pairs (nothing is then written).
BOOL PolyScanConvert(DEVDATA* pdev, const PathPoints* pp, const RECTL* clip, WORD brush, BYTE rop, int mode);

// ---- Brushes and pens ----------------------------------------------------------------------------

inline constexpr WORD kBrushNotRealized = 0xFFFF;
inline constexpr WORD kPatternBrushId = 0x7FFF;

// The realised brush kept with a GDI brush (160 bytes).
struct RealizedBrush {
  WORD id;  // predefined id, or 0x7FFF for a pattern of its own
  WORD zero0;
  DWORD zero1;
  DWORD two0;
  DWORD hatch;  // the hatch index given to DrvRealizeBrush
  DWORD two1;
  WORD stamp;  // page number when realised
  BYTE pattern[128];
  // The downloaded brush last made from this pattern (0: none): selected again while the resource
  // store still holds it with the same pattern, instead of downloading the pattern at every use.
  WORD downloaded;
  BYTE pad[8];
};
static_assert(sizeof(RealizedBrush) == 160);

// Grey level (0 black to 256 white) of an RGB colour with the brightness shift.
int GreyLevel(const DEVDATA* pdev, ULONG rgb);
ULONG GetRGBComponent(const DEVDATA* pdev, ULONG color, int which);
// Brush ids of solid colours.
WORD RealizeHalftoneBrush(const DEVDATA* pdev, ULONG color);
WORD RealizePen(const DEVDATA* pdev, ULONG color);
WORD SelectBrush(DEVDATA* pdev, BRUSHOBJ* brush);
WORD SelectPen(DEVDATA* pdev, BRUSHOBJ* pen);
BOOL DrvRealizeBrush(BRUSHOBJ* brush, SURFOBJ* target, SURFOBJ* pattern, SURFOBJ* mask, XLATEOBJ* xlate, ULONG hatch);
// The 32 x 32 pattern of an 8 x 8 one (8 bytes, top row first) by AppFlags2: 0x8 each bit 4 x 4,
// else 0x4 each bit 2 x 2 tiled twice, else tiled four times.
void ExpandPattern8(DWORD appFlags2, const BYTE in[8], BYTE out[128]);

}  // namespace tova::driver
