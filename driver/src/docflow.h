// Document, page and band flow: the document entry points of the driver and the document steps of a
// device-mode reset.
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

// Closes the open sheet: prints it (or, with `print` false, when the store is disabled or memory ran
// out, drops its band data), frees it and ends it in the stream with its page-end frame. False when
// printing failed.
bool FinishSheet(DEVDATA* pdev, bool print);
// KVD_EndPage and KVD_JCEndPage.
void WritePageEnd(DEVDATA* pdev);
// Ends the open sheet, if there is one: FinishSheet, then its page end. True when no sheet was open
// or FinishSheet succeeded.
bool EndOpenSheet(DEVDATA* pdev, bool print);
// Destroys the document's resource store.
void FreeSession(DEVDATA* pdev);

}  // namespace tova::driver
