// The status-window side of the status manager: the seven SmPsw_ functions a status window calls to
// attach to a local printer (through the SM window) or to a printer shared by another computer
// (RPC to its server program, status back by mailslot), ask for status and send job requests.
//
// All seven are called on the status window's thread. For a network printer a mailslot receiver
// thread and, in polling mode, a polling thread run beside it and send WM_COPYDATA (SMCD_STATUS,
// SMCD_CONTROL, wParam 0) to the window; in push mode a watchdog timer of the window (id: the
// record's handle) checks the server when messages stop, on a worker thread so that the window's
// thread never waits for the network.
#pragma once

#include "win/base.h"
#include "win/user.h"

using PFN_SmPsw_OpenPrinter = BOOL (*)(HWND window, const WCHAR* printerName, const WCHAR* portName, HANDLE* printer);
using PFN_SmPsw_ClosePrinter = BOOL (*)(HANDLE printer);
using PFN_SmPsw_GetPrinterStatus = BOOL (*)(HANDLE printer, BOOL notify);
using PFN_SmPsw_JobRequest = BOOL (*)(HANDLE printer, DWORD code, DWORD parameter);
using PFN_SmPsw_ChangePrinterName = BOOL (*)(HANDLE printer, const WCHAR* newName);
using PFN_SmPsw_StartPolling = BOOL (*)(HANDLE printer);
using PFN_SmPsw_StopPolling = BOOL (*)(HANDLE printer);

// The Windows 95/98/Me build (TOVM2SM): 8-bit texts in the ANSI code page.
using PFN_SmPsw_OpenPrinterA = BOOL (*)(HWND window, const char* printerName, const char* portName, HANDLE* printer);
using PFN_SmPsw_ChangePrinterNameA = BOOL (*)(HANDLE printer, const char* newName);
