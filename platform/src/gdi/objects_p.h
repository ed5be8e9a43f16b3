// Private parts of the engine's drawing objects: the records behind PATHOBJ, CLIPOBJ and BRUSHOBJ.
#pragma once

#include <vector>

#include "win/gdi_objects.h"

namespace tova::gdi {

struct FigureRange {
  std::size_t first;
  std::size_t count;
  bool closed;
};

struct PathObject : PATHOBJ {
  std::vector<POINTFIX> points;
  std::vector<FigureRange> figures;
  POINTFIX current{0, 0};
  bool figureOpen = false;  // the last figure takes further lines
  bool ok = true;
  std::size_t recordLimit = 128;

  // Record enumeration.
  std::size_t enumFigure = 0;
  std::size_t enumOffset = 0;

  // Clipped-line enumeration.
  Region clipArea;
  LONG styleUnit = 1;
  LONG styleTotal = 0;  // unit x sum of the style entries, 0 for no style
  LONG stylePos = 0;    // style position (pixels) at the current line's start
  std::size_t lineFigure = 0;
  std::size_t lineIndex = 0;  // segment of the figure
  bool lineLoaded = false;
  std::vector<RUN> runs;
  std::size_t runPos = 0;
  POINTFIX lineA{}, lineB{};
  LONG lineState = 0;

  void Recount();
  void EndFigure();
  bool Append(POINTFIX p);
};

struct ClipObject : CLIPOBJ {
  Region area;
  std::vector<RECTL> order;  // rectangles in the enumeration's direction
  std::size_t next = 0;
};

ULONG NextUniq();

// Pixel i (0 to major) of the line from pixel a to pixel b as a one-pixel line lights it.
struct LineWalk {
  LONG ax, ay;
  LONG major, minor;
  int sx, sy;
  bool xMajor;
  LineWalk(LONG x0, LONG y0, LONG x1, LONG y1);
  // The minor-axis offset (in pixels, >= 0) of pixel i.
  LONG MinorOffset(LONG i) const {
    const long long q = (long long)minor * i;
    const long long d = q / major, r = q % major;
    return LONG(d + (r > major / 2 ? 1 : 0));
  }
  POINTL At(LONG i) const;
};

inline LONG FixToPixel(FIX f) { return f >> 4; }
// The pixel a line's 28.4 end point lies on: the nearest one (pixel x centred on x, a value half-way
// going to the lower pixel), as the driver takes a path's points.
inline LONG FixToNearestPixel(FIX f) { return LONG((static_cast<long long>(f) + 7) >> 4); }

// A cosmetic line style walked in pixels: `dashes` alternate dash and gap lengths (pixels), the walk
// starting `start` pixels in.
struct StyleWalk {
  std::vector<LONG> lengths;
  long long total = 0;
  long long start = 0;
  bool InDash(long long pos) const {
    if (total <= 0) return true;
    long long p = pos % total;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      if (p < lengths[k]) return k % 2 == 0;
      p -= lengths[k];
    }
    return true;
  }
};
// The style of cosmetic line attributes with `unit` pixels a style unit; empty (solid) when the
// line is not styled or its style has no length.
StyleWalk CosmeticStyle(const LINEATTRS* pla, LONG unit);

std::vector<Path::Figure> FiguresOf(const PathObject& o);
RECTL PixelBoundsOf(const std::vector<Path::Figure>& figures, LONG grow);
// The engine's fill works through at most this many (row, edge) pairs; a larger fill is refused
// before any of it is worked (`complete` false, an empty region).
inline constexpr unsigned long long kFillWorkLimit = 50'000'000;
Region FillFigures(const std::vector<Path::Figure>& figures, bool winding, const RECTL& limit,
                   bool* complete = nullptr);
Region StrokeFigures(const std::vector<Path::Figure>& figures, const RECTL& limit, const StyleWalk* style);
// The outline of a geometric wide line along the figures: one closed figure per segment, join and
// cap, all turning the same way, to be filled under the winding rule. With `limit` (pixels), the
// dashes of a styled pen are made only where they can reach it.
Path Widen(const std::vector<Path::Figure>& figures, const LINEATTRS& la, const RECTL* limit = nullptr);
// The colour a brush gives pixel (x, y) of an engine bitmap: black or white, and whether it is a
// background pixel (between hatch lines).
struct BrushInk {
  bool black;
  bool background;
};
BrushInk InkAt(BRUSHOBJ* pbo, LONG x, LONG y);

// The pixels a stroke with `pla` covers (cosmetic: one-pixel lines with their style; geometric
// wider than a pixel: the widened outline), limited to `limit`.
Region StrokeArea(SURFOBJ* pso, PATHOBJ* ppo, const LINEATTRS* pla, const RECTL& limit, bool* complete = nullptr);

}  // namespace tova::gdi
