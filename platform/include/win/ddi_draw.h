// The engine's drawing objects as a graphics driver receives them: paths (PATHOBJ, enumerated as
// 28.4 fixed-point records or as clipped line runs), clip objects (CLIPOBJ, enumerated as
// rectangles), brushes (BRUSHOBJ with the driver's realised-brush storage), colour translations
// (XLATEOBJ), line attributes (LINEATTRS with styles), the drawing entries' signatures and the
// engine's own fallbacks that a driver may hand a call back to. Included by win/winddi.h.
#pragma once

#include "win/base.h"

// 28.4 fixed point: 16 units a pixel.
struct POINTFIX {
  FIX x;
  FIX y;
};
struct RECTFX {
  FIX xLeft;
  FIX yTop;
  FIX xRight;
  FIX yBottom;
};

using MIX = ULONG;   // foreground mix in the low byte, background mix in the second byte (R2_ codes)
using ROP4 = ULONG;  // foreground ROP3 in the low byte, background ROP3 in the second byte
using FLOATL = float;
union FLOAT_LONG {
  FLOATL e;
  LONG l;
};

// Binary raster operations (mix codes).
inline constexpr ULONG R2_BLACK = 1;
inline constexpr ULONG R2_NOTMERGEPEN = 2;
inline constexpr ULONG R2_MASKNOTPEN = 3;
inline constexpr ULONG R2_NOTCOPYPEN = 4;
inline constexpr ULONG R2_MASKPENNOT = 5;
inline constexpr ULONG R2_NOT = 6;
inline constexpr ULONG R2_XORPEN = 7;
inline constexpr ULONG R2_NOTMASKPEN = 8;
inline constexpr ULONG R2_MASKPEN = 9;
inline constexpr ULONG R2_NOTXORPEN = 10;
inline constexpr ULONG R2_NOP = 11;
inline constexpr ULONG R2_MERGENOTPEN = 12;
inline constexpr ULONG R2_COPYPEN = 13;
inline constexpr ULONG R2_MERGEPENNOT = 14;
inline constexpr ULONG R2_MERGEPEN = 15;
inline constexpr ULONG R2_WHITE = 16;

// ---------------------------------------------------------------------------------------------
// Paths.
struct PATHOBJ {
  FLONG fl;       // PO_ flags
  ULONG cCurves;  // lines and Bézier curves in the path
};
inline constexpr FLONG PO_BEZIERS = 0x1;
inline constexpr FLONG PO_ELLIPSE = 0x2;

// One record of a path enumeration: `count` points of one sub-path piece.
struct PATHDATA {
  FLONG flags;  // PD_ flags
  ULONG count;
  POINTFIX* pptfx;
};
inline constexpr FLONG PD_BEGINSUBPATH = 0x1;
inline constexpr FLONG PD_ENDSUBPATH = 0x2;
inline constexpr FLONG PD_RESETSTYLE = 0x4;
inline constexpr FLONG PD_CLOSEFIGURE = 0x8;
inline constexpr FLONG PD_BEZIERS = 0x10;

// Clipped line enumeration: for each line of the path from A to B, the runs of pixels along its
// major axis (pixel indices from A) that lie inside the clip region.
struct RUN {
  LONG iStart;
  LONG iStop;
};
struct CLIPLINE {
  POINTFIX ptfxA;
  POINTFIX ptfxB;
  LONG lStyleState;  // style state at A: low word the position in the element, high word the element
  ULONG c;           // runs in arun
  RUN arun[1];
};

// ---------------------------------------------------------------------------------------------
// Clip objects.
struct CLIPOBJ {
  ULONG iUniq;  // an id of the region (0: none to compare)
  RECTL rclBounds;
  BYTE iDComplexity;  // DC_ complexity of the clip against the drawing
  BYTE iFComplexity;  // FC_ complexity of the whole region
  BYTE iMode;         // TC_ mode
  BYTE fjOptions;     // OC_ options
};
inline constexpr BYTE DC_TRIVIAL = 0;
inline constexpr BYTE DC_RECT = 1;
inline constexpr BYTE DC_COMPLEX = 3;
inline constexpr BYTE FC_RECT = 1;
inline constexpr BYTE FC_RECT4 = 2;
inline constexpr BYTE FC_COMPLEX = 3;
inline constexpr BYTE TC_RECTANGLES = 0;
inline constexpr BYTE TC_PATHOBJ = 2;
inline constexpr BYTE OC_BANK_CLIP = 1;

// Enumeration kinds and directions for CLIPOBJ_cEnumStart.
inline constexpr ULONG CT_RECTANGLES = 0;
inline constexpr ULONG CD_RIGHTDOWN = 0;
inline constexpr ULONG CD_LEFTDOWN = 1;
inline constexpr ULONG CD_RIGHTUP = 2;
inline constexpr ULONG CD_LEFTUP = 3;
inline constexpr ULONG CD_ANY = 4;

// A batch of clip rectangles as CLIPOBJ_bEnum fills it (c rectangles follow).
struct ENUMRECTS {
  ULONG c;
  RECTL arcl[1];
};

// ---------------------------------------------------------------------------------------------
// Brushes, colour translations, transforms, line attributes.
struct BRUSHOBJ {
  ULONG iSolidColor;  // the solid colour, or 0xFFFFFFFF for a pattern or hatch brush
  PVOID pvRbrush;     // the driver's realised brush, once realised
  FLONG flColorType;
};

struct XLATEOBJ {
  ULONG iUniq;
  FLONG flXlate;  // XO_ flags
  USHORT iSrcType;
  USHORT iDstType;
  ULONG cEntries;  // entries of pulXlate (XO_TABLE)
  ULONG* pulXlate;
};
inline constexpr FLONG XO_TRIVIAL = 0x1;
inline constexpr FLONG XO_TABLE = 0x2;
inline constexpr FLONG XO_TO_MONO = 0x4;
inline constexpr ULONG XO_SRCPALETTE = 1;
inline constexpr ULONG XO_DESTPALETTE = 2;

// The world-to-device transform of a wide line; the driver does not look inside.
struct XFORMOBJ {
  ULONG ulReserved;
};

struct LINEATTRS {
  FLONG fl;  // LA_ flags
  ULONG iJoin;
  ULONG iEndCap;
  FLOAT_LONG elWidth;  // width: LONG pixels for cosmetic lines, FLOATL for geometric ones
  FLOATL eMiterLimit;
  ULONG cstyle;             // entries in pstyle
  FLOAT_LONG* pstyle;       // dash, gap, dash, ... in style units (LONG for cosmetic lines)
  FLOAT_LONG elStyleState;  // style state at the path's start (as CLIPLINE::lStyleState)
};
inline constexpr FLONG LA_GEOMETRIC = 0x1;
inline constexpr FLONG LA_ALTERNATE = 0x2;
inline constexpr FLONG LA_STARTGAP = 0x4;
inline constexpr FLONG LA_STYLED = 0x8;
inline constexpr ULONG JOIN_ROUND = 0;
inline constexpr ULONG JOIN_BEVEL = 1;
inline constexpr ULONG JOIN_MITER = 2;
inline constexpr ULONG ENDCAP_ROUND = 0;
inline constexpr ULONG ENDCAP_SQUARE = 1;
inline constexpr ULONG ENDCAP_BUTT = 2;

// Fill options of DrvFillPath and DrvStrokeAndFillPath.
inline constexpr FLONG FP_ALTERNATEMODE = 0x1;
inline constexpr FLONG FP_WINDINGMODE = 0x2;

// ---------------------------------------------------------------------------------------------
// Services on the objects (the engine's).
void PATHOBJ_vEnumStart(PATHOBJ* ppo);
// Fills `ppd` with the next record; TRUE while more records follow.
BOOL PATHOBJ_bEnum(PATHOBJ* ppo, PATHDATA* ppd);
void PATHOBJ_vEnumStartClipLines(PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso, LINEATTRS* pla);
// Fills the `cb`-byte buffer `pcl` with one line and as many of its runs as fit; TRUE while more
// follow (the same line again with further runs, or the next line).
BOOL PATHOBJ_bEnumClipLines(PATHOBJ* ppo, ULONG cb, CLIPLINE* pcl);
void PATHOBJ_vGetBounds(PATHOBJ* ppo, RECTFX* prectfx);

// Starts an enumeration of the clip region; returns the count of rectangles when known and
// `cLimit` is not exceeded, else 0xFFFFFFFF.
ULONG CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL bAll, ULONG iType, ULONG iDirection, ULONG cLimit);
// Fills the `cj`-byte buffer (an ENUMRECTS) with the next rectangles; TRUE while more follow.
BOOL CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pv);

// The driver's realised brush: allocated by the engine for the brush object it is realising
// (freed by the engine with the brush); null on failure.
PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ* pbo, ULONG cj);
// The realised brush, realising it through DrvRealizeBrush first when there is none yet.
PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ* pbo);
ULONG BRUSHOBJ_ulGetBrushColor(BRUSHOBJ* pbo);

ULONG XLATEOBJ_iXlate(XLATEOBJ* pxlo, ULONG iColor);
ULONG XLATEOBJ_cGetPalette(XLATEOBJ* pxlo, ULONG iPal, ULONG cPal, ULONG* pPal);

// a x b / c with a 64-bit product, rounded half away from zero; -1 when c is 0 or the result does
// not fit.
INT EngMulDiv(INT a, INT b, INT c);

// The engine's fallbacks: the engine draws the call itself on the surface.
BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix);
BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions);
BOOL EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill, FLONG flOptions);
BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);

// ---------------------------------------------------------------------------------------------
// The driver's drawing entries, as the engine calls them through the entry table.
using PFN_DrvStrokePath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX);
using PFN_DrvFillPath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX, FLONG);
using PFN_DrvStrokeAndFillPath = BOOL (*)(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, LINEATTRS*, BRUSHOBJ*,
                                          POINTL*, MIX, FLONG);
using PFN_DrvPaint = BOOL (*)(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, POINTL*, MIX);
// psoTarget, psoPattern, psoMask, colour translation, hatch index (HS_ value, or 6 and more for a
// pattern brush).
using PFN_DrvRealizeBrush = BOOL (*)(BRUSHOBJ*, SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG);

// Hatch styles.
inline constexpr ULONG HS_HORIZONTAL = 0;
inline constexpr ULONG HS_VERTICAL = 1;
inline constexpr ULONG HS_FDIAGONAL = 2;
inline constexpr ULONG HS_BDIAGONAL = 3;
inline constexpr ULONG HS_CROSS = 4;
inline constexpr ULONG HS_DIAGCROSS = 5;
inline constexpr ULONG HS_DDI_MAX = 6;
