// Text as a graphics driver receives it: the realised font (FONTOBJ) with its metrics (IFIMETRICS) and
// glyphs (1-bit GLYPHBITS or an outline as a PATHOBJ), the string of glyph positions (STROBJ,
// GLYPHPOS), the services a driver asks them through, and the text entries' signatures.
#pragma once

#include "win/winddi.h"

using HGLYPH = ULONG;
inline constexpr HGLYPH HGLYPH_INVALID = 0xFFFFFFFF;

// A glyph's bitmap: 1 bit a pixel, bit 1 ink, most significant bit leftmost, each row padded to a
// whole byte, rows top to bottom. ptlOrigin is the top-left pixel's offset from the character origin
// (on the baseline).
struct GLYPHBITS {
  POINTL ptlOrigin;
  SIZEL sizlBitmap;
  BYTE aj[1];
};

union GLYPHDEF {
  GLYPHBITS* pgb;
  PATHOBJ* ppo;  // the outline in 28.4 device units, relative to the character origin
};

struct GLYPHPOS {
  HGLYPH hg;
  GLYPHDEF* pgdf;  // may be null: the driver asks FONTOBJ_cGetGlyphs
  POINTL ptl;      // the character origin on the device
};

struct GLYPHDATA {
  GLYPHDEF gdf;
  HGLYPH hg;
  FIX fxD;       // advance width, 28.4
  RECTL rclInk;  // ink box relative to the character origin (exclusive right and bottom)
};

// The font realised for a device.
struct FONTOBJ {
  ULONG iUniq;  // identity of this realisation
  ULONG iFace;
  ULONG cxMax;       // widest advance, pixels
  FLONG flFontType;  // FO_TYPE_ flags
  ULONG_PTR iTTUniq;
  ULONG_PTR iFile;
  SIZEL sizLogResPpi;
  ULONG ulStyleSize;
  PVOID pvConsumer;  // the driver's
  PVOID pvProducer;  // the font driver's
};
inline constexpr FLONG FO_TYPE_RASTER = 0x1;
inline constexpr FLONG FO_TYPE_DEVICE = 0x2;
inline constexpr FLONG FO_TYPE_TRUETYPE = 0x4;

// Glyph modes (DrvGetGlyphMode) and the kinds FONTOBJ_cGetGlyphs hands out.
inline constexpr ULONG FO_HGLYPHS = 0;
inline constexpr ULONG FO_GLYPHBITS = 1;
inline constexpr ULONG FO_PATHOBJ = 2;

// The font's metrics, as far as drivers look at them.
struct IFIMETRICS {
  ULONG cjThis;
  FLONG flInfo;  // FM_INFO_ flags
  USHORT fwdUnitsPerEm;
  SHORT fwdWinAscender;
  SHORT fwdWinDescender;
  SHORT fwdAveCharWidth;
  SHORT fwdMaxCharInc;
  SHORT fwdUnderscoreSize;
  SHORT fwdUnderscorePosition;
  ULONG cGlyphs;
  WCHAR wszFamilyName[32];
};
inline constexpr FLONG FM_INFO_FIXED_PITCH = 0x1;
inline constexpr FLONG FM_INFO_TECH_TRUETYPE = 0x2;
inline constexpr FLONG FM_INFO_DBCS_FIXED_PITCH = 0x10;

// A run of glyphs.
struct STROBJ {
  ULONG cGlyphs;
  FLONG flAccel;  // SO_ flags
  ULONG ulCharInc;
  RECTL rclBkGround;
  GLYPHPOS* pgp;  // every position at once, or null: enumerate with STROBJ_bEnum
  LPWSTR pwszOrg;
};
inline constexpr FLONG SO_FLAG_DEFAULT_PLACEMENT = 0x1;
inline constexpr FLONG SO_HORIZONTAL = 0x2;
inline constexpr FLONG SO_VERTICAL = 0x4;
inline constexpr FLONG SO_REVERSED = 0x8;
inline constexpr FLONG SO_ZERO_BEARINGS = 0x10;
inline constexpr FLONG SO_CHAR_INC_EQUAL_BM_BASE = 0x20;
// Each glyph's bitmap starts where the previous one's ends: the glyphs of the run touch.
inline constexpr FLONG SO_MAXEXT_EQUAL_BM_SIDE = 0x40;

// The glyphs' bitmaps (FO_GLYPHBITS) or outlines (FO_PATHOBJ): `*ppvGlyph` receives the GLYPHDATA of
// `*phg` (valid until the next call on the font). Returns 1, or 0 when the font has no such form of
// the glyph.
ULONG FONTOBJ_cGetGlyphs(FONTOBJ* pfo, ULONG iMode, ULONG cGlyph, HGLYPH* phg, PVOID* ppvGlyph);
// Every glyph handle of the font into `phg` (null: only the count); returns the count.
ULONG FONTOBJ_cGetAllGlyphHandles(FONTOBJ* pfo, HGLYPH* phg);
IFIMETRICS* FONTOBJ_pifi(FONTOBJ* pfo);

// Moves every point of a path by whole pixels (a glyph outline to the glyph's position).
BOOL PATHOBJ_bOffset(PATHOBJ* ppo, POINTL* pptl);

void STROBJ_vEnumStart(STROBJ* pstro);
// The next batch of positions; TRUE while more batches follow.
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos);

using PFN_DrvTextOut = BOOL (*)(SURFOBJ*, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*, POINTL*,
                                MIX);
using PFN_DrvGetGlyphMode = ULONG (*)(DHPDEV, FONTOBJ*);
using PFN_DrvDestroyFont = void (*)(FONTOBJ*);
