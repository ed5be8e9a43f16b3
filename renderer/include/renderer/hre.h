// The band renderer TOVM2RDN: its six exports and the types its callers bind them with
// (LoadLibrary + GetProcAddress by name).
//
// A caller opens a handle per document (or sheet), writes resources (glyph sets, brushes, bitmaps;
// uids 0 to 2047) and the render-primitive lists of a band into it, and executes the queued lists
// into a band bitmap it owns. The renderer copies gather arrays, never segments: every segment of a
// stored resource stays the caller's and must stay readable and unchanged until its slot is replaced
// or emptied or the handle closed, and every segment of a queued list until the execution returns.
// State is per handle; calls on one handle must not overlap. Handles live in the layer's handle
// table: a closed, stale, forged handle or one of another kind gets 3 with ERROR_INVALID_HANDLE.
#pragma once

#include "renderer/rpl_format.h"
#include "win/export.h"
#include "win/windef.h"

// Results of the exports.
inline constexpr UINT HRE_OK = 0;
inline constexpr UINT HRE_EXECUTED = 1;
inline constexpr UINT HRE_FAILED = 3;

// [1] A new handle (flags are kept and change nothing; callers pass 5), or null when memory runs
// out (last error ERROR_NOT_ENOUGH_MEMORY).
TOVA_EXPORT HANDLE WINAPI hHREOpen(DWORD flags) noexcept;

// [2] Releases the handle, its stored gather arrays and lists queued but never executed; 0, or 3
// with ERROR_INVALID_HANDLE for a bad handle.
TOVA_EXPORT UINT WINAPI uiHREClose(HANDLE handle) noexcept;

// [3] Empties downloaded slot `uid` and drops the lists queued but not yet executed; 0, or 3 for a
// bad handle (ERROR_INVALID_HANDLE) or a uid not below 2048 (ERROR_INVALID_PARAMETER).
TOVA_EXPORT UINT WINAPI uiHREDelete(HANDLE handle, DWORD uid) noexcept;

// [4] Executes every queued list, oldest first, into `band` and empties the queue; `out` (may be
// null) gets the last list's rows {0, first row, band width, first row + band rows}, or all zeros
// when no list was queued. 1, or 3 for a bad handle (ERROR_INVALID_HANDLE) or a band without bits,
// with a non-positive size, or rows narrower than its width (ERROR_INVALID_PARAMETER).
TOVA_EXPORT UINT WINAPI uiHREExecute(HANDLE handle, const BITMAP* band, RECT* out) noexcept;

// [5] Executes the caller's chain of lists (not released) with the caller's 2048-entry directory
// (may be null) in place of the handle's own, which is kept: the handle stays usable. 1, or 3 as
// uiHREExecute.
TOVA_EXPORT UINT WINAPI uiHREExecuteRPL(HANDLE handle, const HreDirEntry* directory, const HreListNode* chain,
                                        const BITMAP* band) noexcept;

// [6] Stores a resource in its slot (replacing the one there) or queues a list; an object whose class
// word is not 1 to 4 (also one whose flag byte is still set) is ignored. 0 accepted or ignored; 3 for
// a bad handle (ERROR_INVALID_HANDLE), a resource uid not below 2048 or a malformed gather array
// (ERROR_INVALID_PARAMETER), or no memory (ERROR_NOT_ENOUGH_MEMORY; the slot is then empty).
TOVA_EXPORT UINT WINAPI uiHREWrite(HANDLE handle, const FRAMEtag* frames, UINT count) noexcept;

// The exports' types, for binding by name.
using PFN_hHREOpen = HANDLE(WINAPI*)(DWORD);
using PFN_uiHREClose = UINT(WINAPI*)(HANDLE);
using PFN_uiHREDelete = UINT(WINAPI*)(HANDLE, DWORD);
using PFN_uiHREExecute = UINT(WINAPI*)(HANDLE, const BITMAP*, RECT*);
using PFN_uiHREExecuteRPL = UINT(WINAPI*)(HANDLE, const HreDirEntry*, const HreListNode*, const BITMAP*);
using PFN_uiHREWrite = UINT(WINAPI*)(HANDLE, const FRAMEtag*, UINT);

// The renderer's file name in the printer-driver directory's "2" (NT 4.0) and "3" (2000/XP) folders.
inline constexpr const WCHAR* kRendererFileName = u"TOVM2RDN.DLL";
