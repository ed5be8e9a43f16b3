// Text on a device context, in the shape of the Windows API: fonts made from a LOGFONTW (faces
// resolved to installed outline fonts through a face-name map, rendered by FreeType without
// antialiasing), text output handed to the driver's DrvTextOut as STROBJ and FONTOBJ, and metrics.
#pragma once

#include <cstddef>
#include <string>

#include "win/ddi_text.h"
#include "win/wingdi.h"

struct HFONT__;
using HFONT = HFONT__*;

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};

inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_BOLD = 700;
inline constexpr BYTE FIXED_PITCH = 1;
inline constexpr BYTE VARIABLE_PITCH = 2;
inline constexpr BYTE FF_ROMAN = 0x10;
inline constexpr BYTE FF_SWISS = 0x20;
inline constexpr BYTE FF_MODERN = 0x30;
// tmPitchAndFamily: the low bits say what the font is (set for a variable-pitch font).
inline constexpr BYTE TMPF_FIXED_PITCH = 0x1;
inline constexpr BYTE TMPF_VECTOR = 0x2;
inline constexpr BYTE TMPF_TRUETYPE = 0x4;

// Text alignment (SetTextAlign).
inline constexpr UINT TA_NOUPDATECP = 0;
inline constexpr UINT TA_UPDATECP = 1;
inline constexpr UINT TA_LEFT = 0;
inline constexpr UINT TA_RIGHT = 2;
inline constexpr UINT TA_CENTER = 6;
inline constexpr UINT TA_TOP = 0;
inline constexpr UINT TA_BOTTOM = 8;
inline constexpr UINT TA_BASELINE = 24;
inline constexpr UINT GDI_ERROR = 0xFFFFFFFF;

// ExtTextOutW options.
inline constexpr UINT ETO_OPAQUE = 0x2;
inline constexpr UINT ETO_CLIPPED = 0x4;
inline constexpr UINT ETO_GLYPH_INDEX = 0x10;

// A font: lfHeight < 0 is the character (em) height, > 0 the cell height, 0 a default of 12 points,
// all in logical units; a face not installed resolves through the face-name map, and an unknown one
// to the default face (DejaVu Sans).
HFONT CreateFontIndirectW(const LOGFONTW* font);
COLORREF SetTextColor(HDC dc, COLORREF color);
UINT SetTextAlign(HDC dc, UINT align);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
// `dx` (may be null): the advance of each character in logical units.
BOOL ExtTextOutW(HDC dc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count, const INT* dx);
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);

namespace tova::gdi {

// The installed font file a face name, weight and slant resolve to (the face-name map; unknown
// faces give the default face).
std::string FontFileForFace(std::u16string_view face, bool bold, bool italic);
// A font file of the program's own for `face` (compared without case), taken before the face-name
// map and the installed fonts, in every weight and slant; an empty `file` takes the face back. A
// font already realised keeps the file as it was opened; fonts realised after the call (setting
// the same file again included) open the file anew, so a program that replaced its file sees the
// new one.
void SetOwnFaceFile(std::u16string_view face, std::string file);
// Glyphs rendered by FreeType so far (bitmaps and outlines): each glyph of a face at a size is
// rendered once.
std::size_t GlyphRenderings();
// The realised font of a device context's selected font for its device (what DrvTextOut receives);
// null when the context has none.
FONTOBJ* FontObjectOfDC(HDC dc);

}  // namespace tova::gdi
