// Device-driver interface of the graphics engine: the records a printer graphics driver exchanges
// with the engine (DRVENABLEDATA, GDIINFO, DEVINFO, DEVHTINFO, SURFOBJ, ...) and the Eng* services.
// Our own declarations, written from what the driver's Parts use.
#pragma once

#include <string>

#include "win/base.h"

using FLONG = ULONG;
using PFN = void (*)();
using LDECI4 = LONG;
using FIX = LONG;

struct HSURF__;
using HSURF = HSURF__*;
struct HDEV__;
using HDEV = HDEV__*;
struct DHPDEV__;
using DHPDEV = DHPDEV__*;
struct DHSURF__;
using DHSURF = DHSURF__*;
struct HSEMAPHORE__;
using HSEMAPHORE = HSEMAPHORE__*;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;
using HBITMAP = HSURF;

struct POINTL {
  LONG x;
  LONG y;
};
struct SIZEL {
  LONG cx;
  LONG cy;
};
struct RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Driver enable.
struct DRVFN {
  ULONG iFunc;
  PFN pfn;
};
struct DRVENABLEDATA {
  ULONG iDriverVersion;
  ULONG c;
  DRVFN* pdrvfn;
};
inline constexpr ULONG DDI_DRIVER_VERSION_NT4 = 0x20000;
inline constexpr ULONG DDI_DRIVER_VERSION_NT5 = 0x30000;

// DrvQueryDriverInfo, exported by a user-mode driver: query 1 asks whether it runs in user mode.
inline constexpr DWORD DRVQUERY_USERMODE = 1;
using PFN_DrvQueryDriverInfo = BOOL (*)(DWORD query, PVOID buffer, DWORD size, PDWORD needed);

// Function indices of the entry table.
inline constexpr ULONG INDEX_DrvEnablePDEV = 0;
inline constexpr ULONG INDEX_DrvCompletePDEV = 1;
inline constexpr ULONG INDEX_DrvDisablePDEV = 2;
inline constexpr ULONG INDEX_DrvEnableSurface = 3;
inline constexpr ULONG INDEX_DrvDisableSurface = 4;
inline constexpr ULONG INDEX_DrvResetPDEV = 7;
inline constexpr ULONG INDEX_DrvRealizeBrush = 12;
inline constexpr ULONG INDEX_DrvStrokePath = 14;
inline constexpr ULONG INDEX_DrvFillPath = 15;
inline constexpr ULONG INDEX_DrvStrokeAndFillPath = 16;
inline constexpr ULONG INDEX_DrvPaint = 17;
inline constexpr ULONG INDEX_DrvBitBlt = 18;
inline constexpr ULONG INDEX_DrvCopyBits = 19;
inline constexpr ULONG INDEX_DrvStretchBlt = 20;
inline constexpr ULONG INDEX_DrvTextOut = 23;
inline constexpr ULONG INDEX_DrvEscape = 24;
inline constexpr ULONG INDEX_DrvSendPage = 32;
inline constexpr ULONG INDEX_DrvStartPage = 33;
inline constexpr ULONG INDEX_DrvEndDoc = 34;
inline constexpr ULONG INDEX_DrvStartDoc = 35;
inline constexpr ULONG INDEX_DrvGetGlyphMode = 37;
inline constexpr ULONG INDEX_DrvDestroyFont = 43;
inline constexpr ULONG INDEX_DrvStretchBltROP = 69;
inline constexpr ULONG INDEX_LAST = 89;

// Colour information of the halftone engine.
struct CIECHROMA {
  LDECI4 x;
  LDECI4 y;
  LDECI4 Y;
};
struct COLORINFO {
  CIECHROMA Red, Green, Blue, Cyan, Magenta, Yellow, AlignmentWhite;
  LDECI4 RedGamma, GreenGamma, BlueGamma;
  LDECI4 MagentaInCyanDye, YellowInCyanDye, CyanInMagentaDye, YellowInMagentaDye, CyanInYellowDye, MagentaInYellowDye;
};
static_assert(sizeof(COLORINFO) == 120);

struct DEVHTINFO {
  DWORD HTFlags;
  DWORD HTPatternSize;
  DWORD DevPelsDPI;
  COLORINFO ColorInfo;
};
static_assert(sizeof(DEVHTINFO) == 132);  // the printer-data form "CurDevHTInfo" has exactly this size

struct GDIINFO {
  ULONG ulVersion;
  ULONG ulTechnology;
  ULONG ulHorzSize;
  ULONG ulVertSize;
  ULONG ulHorzRes;
  ULONG ulVertRes;
  ULONG cBitsPixel;
  ULONG cPlanes;
  ULONG ulNumColors;
  ULONG flRaster;
  ULONG ulLogPixelsX;
  ULONG ulLogPixelsY;
  ULONG flTextCaps;
  ULONG ulDACRed;
  ULONG ulDACGreen;
  ULONG ulDACBlue;
  ULONG ulAspectX;
  ULONG ulAspectY;
  ULONG ulAspectXY;
  LONG xStyleStep;
  LONG yStyleStep;
  LONG denStyleStep;
  POINTL ptlPhysOffset;
  SIZEL szlPhysSize;
  ULONG ulNumPalReg;
  COLORINFO ciDevice;
  ULONG ulDevicePelsDPI;
  ULONG ulPrimaryOrder;
  ULONG ulHTPatternSize;
  ULONG ulHTOutputFormat;
  ULONG flHTFlags;
  ULONG ulVRefresh;
  ULONG ulBltAlignment;
  ULONG ulPanningHorzRes;
  ULONG ulPanningVertRes;
};
inline constexpr ULONG GDI_DRIVER_VERSION = 0x4000;
inline constexpr ULONG DT_RASPRINTER = 2;
inline constexpr ULONG HT_FLAG_HAS_BLACK_DYE = 0x2;
inline constexpr ULONG HT_FORMAT_1BPP = 0;
inline constexpr ULONG PRIMARY_ORDER_ABC = 0;

struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[32];
};
static_assert(sizeof(LOGFONTW) == 92);

struct DEVINFO {
  FLONG flGraphicsCaps;
  LOGFONTW lfDefaultFont;
  LOGFONTW lfAnsiVarFont;
  LOGFONTW lfAnsiFixFont;
  ULONG cFonts;
  ULONG iDitherFormat;
  USHORT cxDither;
  USHORT cyDither;
  HPALETTE hpalDefault;
};
inline constexpr FLONG GCAPS_BEZIERS = 0x1;
inline constexpr FLONG GCAPS_GEOMETRICWIDE = 0x2;
inline constexpr FLONG GCAPS_ALTERNATEFILL = 0x4;
inline constexpr FLONG GCAPS_WINDINGFILL = 0x8;
inline constexpr FLONG GCAPS_HALFTONE = 0x10;
inline constexpr FLONG GCAPS_COLOR_DITHER = 0x20;
inline constexpr FLONG GCAPS_HORIZSTRIKE = 0x40;
inline constexpr FLONG GCAPS_VERTSTRIKE = 0x80;
inline constexpr FLONG GCAPS_OPAQUERECT = 0x100;
inline constexpr FLONG GCAPS_DONTJOURNAL = 0x2000;
inline constexpr ULONG BMF_1BPP = 1;
inline constexpr ULONG BMF_4BPP = 2;
inline constexpr ULONG BMF_8BPP = 3;
inline constexpr ULONG BMF_16BPP = 4;
inline constexpr ULONG BMF_24BPP = 5;
inline constexpr ULONG BMF_32BPP = 6;

// Surfaces.
struct SURFOBJ {
  DHSURF dhsurf;
  HSURF hsurf;
  DHPDEV dhpdev;
  HDEV hdev;
  SIZEL sizlBitmap;
  ULONG cjBits;
  PVOID pvBits;
  PVOID pvScan0;
  LONG lDelta;
  ULONG iUniq;
  ULONG iBitmapFormat;
  USHORT iType;
  USHORT fjBitmap;
};
inline constexpr USHORT STYPE_BITMAP = 0;
inline constexpr USHORT STYPE_DEVICE = 1;
inline constexpr USHORT STYPE_DEVBITMAP = 3;
inline constexpr USHORT BMF_TOPDOWN = 0x1;

inline constexpr FLONG HOOK_BITBLT = 0x1;
inline constexpr FLONG HOOK_STRETCHBLT = 0x2;
inline constexpr FLONG HOOK_PLGBLT = 0x4;
inline constexpr FLONG HOOK_TEXTOUT = 0x8;
inline constexpr FLONG HOOK_PAINT = 0x10;
inline constexpr FLONG HOOK_STROKEPATH = 0x20;
inline constexpr FLONG HOOK_FILLPATH = 0x40;
inline constexpr FLONG HOOK_STROKEANDFILLPATH = 0x80;
inline constexpr FLONG HOOK_LINETO = 0x100;
inline constexpr FLONG HOOK_COPYBITS = 0x400;
inline constexpr FLONG HOOK_STRETCHBLTROP = 0x2000;

HSURF EngCreateDeviceSurface(DHSURF dhsurf, SIZEL size, ULONG iFormat);
HBITMAP EngCreateBitmap(SIZEL size, LONG width, ULONG iFormat, FLONG flags, PVOID bits);
BOOL EngAssociateSurface(HSURF hsurf, HDEV hdev, FLONG hooks);
BOOL EngDeleteSurface(HSURF hsurf);
SURFOBJ* EngLockSurface(HSURF hsurf);
void EngUnlockSurface(SURFOBJ* so);

// Palettes.
inline constexpr ULONG PAL_INDEXED = 0x1;
inline constexpr ULONG PAL_BITFIELDS = 0x2;
inline constexpr ULONG PAL_RGB = 0x4;
inline constexpr ULONG PAL_BGR = 0x8;
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG* pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue);
BOOL EngDeletePalette(HPALETTE hpal);

// Semaphores.
HSEMAPHORE EngCreateSemaphore();
void EngAcquireSemaphore(HSEMAPHORE hsem);
void EngReleaseSemaphore(HSEMAPHORE hsem);
void EngDeleteSemaphore(HSEMAPHORE hsem);

// Engine memory: pool blocks carry a four-character tag; tests read the count of live blocks per tag.
inline constexpr FLONG FL_ZERO_MEMORY = 0x1;
PVOID EngAllocMem(FLONG flags, ULONG bytes, ULONG tag);
void EngFreeMem(PVOID mem);
PVOID EngAllocUserMem(SIZE_T bytes, ULONG tag);
void EngFreeUserMem(PVOID mem);

// Error reporting.
void EngSetLastError(ULONG error);
ULONG EngGetLastError();

// Modules: a file loaded read-only into memory. EngMapModule gives its bytes; EngFindResource finds a
// resource when the file is a module with resources.
HANDLE EngLoadModule(LPCWSTR windowsPath);
PVOID EngMapModule(HANDLE h, ULONG* size);
PVOID EngFindResource(HANDLE h, int iName, int iType, ULONG* size);
void EngFreeModule(HANDLE h);

// Printer services reached through the device: the spooler's printer handle is the one the engine
// passed at enable.
DWORD EngGetPrinterData(HANDLE printer, LPWSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed);
DWORD EngSetPrinterData(HANDLE printer, LPWSTR valueName, DWORD type, LPBYTE data, DWORD size);
BOOL EngGetPrinter(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
BOOL EngWritePrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD written);
LPWSTR EngGetDriverName(HDEV hdev);
LPWSTR EngGetPrinterDataFileName(HDEV hdev);

// Strings.
void EngMultiByteToUnicodeN(LPWSTR out, ULONG outBytes, ULONG* outWritten, const char* in, ULONG inBytes);
void EngUnicodeToMultiByteN(char* out, ULONG outBytes, ULONG* outWritten, LPCWSTR in, ULONG inBytes);

// Drawing objects, their services and the drawing entries.
#include "win/ddi_blt.h"   // IWYU pragma: export
#include "win/ddi_draw.h"  // IWYU pragma: export

namespace tova::gdi {

// Pool blocks of the engine currently allocated under `tag` (0 = all tags).
long EngLiveBlocks(ULONG tag = 0);

// A device of the engine, as the GDI front creates it for a printer device context: what
// EngGetDriverName and EngGetPrinterDataFileName answer.
struct DeviceInfo {
  std::u16string driverPath;    // Windows path of the graphics driver file
  std::u16string dataFilePath;  // Windows path of the printer's data file
};
HDEV CreateEngineDevice(const DeviceInfo& info);
// The resource module of a file loaded with EngLoadModule, for code shared with user-mode modules
// that finds resources through an HMODULE; null when the file carries no resources.
HMODULE EngModuleResources(HANDLE engineModule);
void DeleteEngineDevice(HDEV hdev);

}  // namespace tova::gdi
