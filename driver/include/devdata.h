// The device block: the graphics driver's per-device-context record (its PDEV), the device heap and
// the helpers every drawing and document routine of the driver receives.
#pragma once

#include <array>
#include <cstdint>

#include "devmode.h"
#include "win/base.h"
#include "win/winddi.h"

namespace tova::driver {

inline constexpr DWORD kSignatureTOVD = 0x544F5644;  // 'TOVD', first character in the top byte
inline constexpr std::size_t kWriteBufferSize = 4096;

// State flags.
inline constexpr DWORD DF_DOC_OPEN = 1u << 2;
inline constexpr DWORD DF_WRITE_FAILED = 1u << 3;
inline constexpr DWORD DF_PAGE_STARTED = 1u << 15;
inline constexpr DWORD DF_RESET_TOOK_DOC = 1u << 20;
inline constexpr DWORD DF_OVERLAY_SECOND_START = 1u << 22;

// Pool tags of the engine allocations.
inline constexpr ULONG kTagDeviceHeap = 0x68737077;  // 'wpsh' as the engine shows it
inline constexpr ULONG kTagWork = 0x6D737077;        // 'wpsm'
inline constexpr ULONG kTagObjects = 0x73707744;     // 'Dwps'

// One paper-table row converted to device dots.
struct DotsRow {
  WORD id;
  WORD printerCode;
  WORD nameId;
  WORD resolution;  // replaces the row's units
  WORD width;
  WORD length;
  WORD printableWidth;   // printable width - 1
  WORD printableLength;  // printable length - 1
  WORD left;
  WORD top;
};
static_assert(sizeof(DotsRow) == 20);

// The device heap: a chain of engine pool blocks, each with its link in front of the caller's memory.
// In the user-mode build it stands for a Win32 heap of the device block (never read through).
struct HeapBlock {
  HeapBlock* next;
};
struct DeviceHeap {
  HeapBlock* head;
};

struct WriteBuffer {
  DWORD capacity;  // 4096
  BYTE* next;      // next free byte
  DWORD count;
  BYTE bytes[kWriteBufferSize];
};

class Session;
struct Sheet;
struct GlyphDirectory;
struct UserJob;
class PageOutput;

struct DEVDATA {
  DWORD signature;
  DeviceHeap* heap;
  HANDLE printer;
  WCHAR* documentName;
  HANDLE driverModule;  // the driver file as an engine module (paper table, strings)
  WriteBuffer writeBuffer;
  // Where the document's content goes, chosen at enable (page_output.h).
  const PageOutput* output;
  HDEV gdiDevice;
  DWORD flags;
  DriverDevmode devmode;
  DWORD pageNumber;
  DWORD logicalResolution;
  DotsRow documentRow;
  DWORD appFlags1;
  DWORD appFlags2;
  WORD* resolutionCursor;
  DWORD collate;
  WORD printerModel;
  DWORD landscape;
  WORD resolution;
  WORD copies;
  WORD paperSource;
  DWORD trayOrder1;
  DWORD trayOrder2;
  WORD scrollBands;
  WORD printerClass;
  WORD pageRows;
  WORD rowsPerBand;
  WORD halftonePattern;
  BYTE* halftonePatternBlock;
  BYTE* ditherBlock;  // the dither block taken with the pattern block, null when the file has none
  DWORD ditherBlockSize;
  DWORD brightnessFactor;
  BYTE contrast;
  WORD brightness;
  WORD scale;
  DWORD resolutionEnhancement;
  DWORD tonerSave;
  DWORD privateWord940;
  DWORD halftone;
  DWORD density;
  DWORD styleStepDenominator;
  DWORD bidirectional;
  HPALETTE palette;
  HSURF surface;
  Session* session;
  WORD overheadFactor;
  Sheet* page;
  GlyphDirectory* glyphDirectory;
  DWORD outOfMemory;
  WCHAR formName[50];
  // The previous path fill, for the repeated-fill switch: its raster-operation byte (starts at 0xF0) and
  // its clip object's id (starts at 0). Kept per device block, never module-wide.
  BYTE lastFillRop;
  DWORD lastFillClipId;
  DWORD endSignature;
  WORD duplex;
  DWORD journalOff;
  DWORD reservedJobBit;
  DWORD jobBit1;
  DWORD jobBit2;
  BYTE overlay;
  DotsRow outputRow;
  WORD outputPrintableLength;
  WORD nupCode;
  WORD nupOrder;
  WORD pagesPerSheet;
  DWORD rotate;
  WORD outputPrintableWidthFeed;
  WORD outputPrintableLengthFeed;
  // The in-process job block of the open document (the user-mode driver's output; null otherwise).
  UserJob* jobBlock;
  WORD paperSourceCopy;
  WORD mediaType;
  DWORD reverseOrder;
  // The raster operation of the drawing call in progress (ROP4: background ROP3 in the second byte,
  // foreground ROP3 in the low byte), set at entry from the call's mix.
  DWORD rop4;
  // The transfer waiting for the engine's halftoned result (DrvCopyBits): its raster-operation byte
  // and brush uid, valid while `bltPending` is set (otherwise 0xCC and the black brush). Per device
  // block, never module-wide.
  BYTE bltPending;
  BYTE bltRop3;
  WORD bltBrush;
  // Changed by glyph downloading and by glyphs drawn another way; a change ends the open glyph run of
  // this device block's lists. Per device block, never module-wide.
  DWORD glyphState;
};

using PDEVDATA = DEVDATA*;

bool bValidatePDEV(const DEVDATA* pdev);

// Device heap.
DeviceHeap* HEAPCREATE();
// Zero-filled block; null on failure, which also sets the block's out-of-memory flag when given.
void* HEAPALLOC(DeviceHeap* heap, std::size_t size, DEVDATA* pdev = nullptr);
void HEAPFREE(DeviceHeap* heap, void* p);
void HEAPDESTROY(DeviceHeap* heap);

// Strings of the driver's resources.
int LOADSTRING(HANDLE module, UINT id, WCHAR* buffer, int size);
// Loads a file as an engine module and maps its view; false (module freed) when either step fails.
bool MAPFILE(LPCWSTR fileName, HANDLE* module, BYTE** view, ULONG* size);
// Folder of `path` + (subfolder + "\" +) string `id`; false when the path has no folder or the string is missing.
bool GenerateFilename(DEVDATA* pdev, UINT id, LPCWSTR subfolder, LPCWSTR path, WCHAR* out, std::size_t outChars);

// Name of the halftone data file, "TOVM2HT.BIN". Not 101: that id names custom paper 2 in the same table.
inline constexpr UINT IDS_HALFTONE_FILE = 1101;
inline constexpr int MAX_NAME = 260;

}  // namespace tova::driver
