// Path drawing: the drawing entries GDI calls with paths and areas, and the steps they share.
#pragma once

#include "drawing.h"

namespace tova::driver {

// Background ROP3 in the second byte, foreground ROP3 (written to the lists) in the low byte.
ROP4 MixToRop4(MIX mix);
// 0 for no clip object or a trivial one, 1 for one rectangle (`out` = its bounds), 3 for a complex
// region, 255 for anything else.
int GetClipComplexity(CLIPOBJ* pco, RECTL* out);
// Five points, the last equal to the first, whose edges alternate horizontal and vertical: the box
// (left, top, right, bottom) from its two opposite corners.
bool IsRightBox(const POINTL* points, RECTL* out);
// The path's points as integer pixels, a closed figure ending on its first point again.
bool GetPathData(DEVDATA* pdev, PATHOBJ* ppo, PathPoints* pp);
// The path's lines clipped to a complex region: each run a two-point sub-path with its style phase.
bool GetComplexClipLine(DEVDATA* pdev, SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, LINEATTRS* la, PathPoints* pp);
// The dashes of the pen's style along the sub-paths of `pp`, each a two-point sub-path of `dash`;
// with `usePhases` each sub-path starts at its own style phase. A style whose entries are all zero
// draws solid.
bool GetStyledLine(DEVDATA* pdev, const PathPoints* pp, PathPoints* dash, LINEATTRS* la, bool usePhases);

BOOL DrvPaint(SURFOBJ* so, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* brushOrigin, MIX mix);
BOOL DrvStrokePath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* brushOrigin,
                   LINEATTRS* la, MIX mix);
BOOL DrvFillPath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* brushOrigin, MIX mix, FLONG options);
BOOL DrvStrokeAndFillPath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke, LINEATTRS* la,
                          BRUSHOBJ* pboFill, POINTL* brushOrigin, MIX mix, FLONG options);

}  // namespace tova::driver
