// Document and page flow: the document entry points of the driver and the document steps of a
// device-mode reset. A page leaves the driver one way: DrvSendPage (or a sheet ended early) ends the
// sheet, which prints its bands and the page's bitmaps into the device's page output (sheet.h,
// session.h, page_output.h) and ends the sheet there, then writes the page-end commands
// (jobstream_writer.h) to the same output.
#pragma once

#include "devdata.h"

namespace tova::driver {

// State bits of the page flow besides those of devdata.h.
inline constexpr DWORD DF_PAGE_BIT16 = 1u << 16;
inline constexpr DWORD DF_PAGE_BIT19 = 1u << 19;
inline constexpr DWORD DF_PAGE_BIT21 = 1u << 21;

inline constexpr FLONG ED_ABORTDOC = 1;

// Escapes the driver answers.
inline constexpr ULONG QUERYESCSUPPORT = 8;
inline constexpr ULONG SETCOPYCOUNT = 17;
inline constexpr ULONG GETTECHNOLOGY = 20;

// FALSE with error 87 for a surface without a valid device block.
BOOL DrvStartDoc(SURFOBJ* so, LPWSTR documentName, DWORD jobId);
BOOL DrvStartPage(SURFOBJ* so);
BOOL DrvSendPage(SURFOBJ* so);
BOOL DrvEndDoc(SURFOBJ* so, FLONG flags);
// 0 with error 87 for an invalid device block; 0xFFFFFFFF with error 87 when GETTECHNOLOGY's text does
// not fit the output.
ULONG DrvEscape(SURFOBJ* so, ULONG escape, ULONG inBytes, PVOID in, ULONG outBytes, PVOID out);

// Ends the open sheet, if there is one, printed (or, with `print` false, dropped) with its page end.
// True when no sheet was open or it printed.
bool EndOpenSheet(DEVDATA* pdev, bool print);
// Destroys the document's resource store.
void FreeSession(DEVDATA* pdev);

// The document's steps of a device-mode reset (DrvResetPDEV) and of disabling a device block
// (docreset.cpp).
BOOL FinishPartialSheetForReset(DEVDATA* from);
void MoveSessionForReset(DEVDATA* from, DEVDATA* to);
void UpdateSessionCopiesForReset(DEVDATA* to);
void WriteBeginJobForReset(DEVDATA* to);
void FlushWriteBufferForReset(DEVDATA* from);
void ReleaseDocumentObjects(DEVDATA* pdev);

}  // namespace tova::driver
