// The print monitor interface: the monitor function tables of the NT family (14 slots, UTF-16
// names) and of Windows 95/98/Me (13 slots, 8-bit names) and the port time-outs. The document and
// job records that pass through them are in win/spooler.h.
#pragma once

#include "win/base.h"

struct HWND__;
using HWND = HWND__*;

// Time-outs of a port, in milliseconds (SetPortTimeOuts).
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// The monitor function table of the NT family: 14 slots (56 bytes in the 32-bit original).
struct MONITOR {
  BOOL (*pfnEnumPorts)(LPWSTR name, DWORD level, LPBYTE ports, DWORD bufSize, LPDWORD needed, LPDWORD returned);
  BOOL (*pfnOpenPort)(LPWSTR name, PHANDLE handle);
  BOOL (*pfnOpenPortEx)(LPWSTR portName, LPWSTR printerName, PHANDLE handle, MONITOR* monitor);
  BOOL (*pfnStartDocPort)(HANDLE port, LPWSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo);
  BOOL (*pfnWritePort)(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD written);
  BOOL (*pfnReadPort)(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read);
  BOOL (*pfnEndDocPort)(HANDLE port);
  BOOL (*pfnClosePort)(HANDLE port);
  BOOL (*pfnAddPort)(LPWSTR name, HWND window, LPWSTR monitorName);
  BOOL (*pfnAddPortEx)(LPWSTR name, DWORD level, LPBYTE buffer, LPWSTR monitorName);
  BOOL (*pfnConfigurePort)(LPWSTR name, HWND window, LPWSTR portName);
  BOOL (*pfnDeletePort)(LPWSTR name, HWND window, LPWSTR portName);
  // clang-format off
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE port, DWORD controlId, LPWSTR valueName, LPWSTR inBuffer, DWORD inSize,
                                    LPWSTR outBuffer, DWORD outSize, LPDWORD returned);
  // clang-format on
  BOOL (*pfnSetPortTimeOuts)(HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved);
};
using LPMONITOR = MONITOR*;
static_assert(sizeof(MONITOR) == 14 * sizeof(void*));

// The Windows 95/98/Me table: 13 slots (52 bytes), 8-bit strings, no AddPortEx.
struct MONITOR_9X {
  BOOL (*pfnEnumPorts)(LPSTR name, DWORD level, LPBYTE ports, DWORD bufSize, LPDWORD needed, LPDWORD returned);
  BOOL (*pfnOpenPort)(LPSTR name, PHANDLE handle);
  BOOL (*pfnOpenPortEx)(LPSTR portName, LPSTR printerName, PHANDLE handle, MONITOR_9X* monitor);
  BOOL (*pfnStartDocPort)(HANDLE port, LPSTR printerName, DWORD jobId, DWORD level, LPBYTE docInfo);
  BOOL (*pfnWritePort)(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD written);
  BOOL (*pfnReadPort)(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read);
  BOOL (*pfnEndDocPort)(HANDLE port);
  BOOL (*pfnClosePort)(HANDLE port);
  BOOL (*pfnAddPort)(LPSTR name, HWND window, LPSTR monitorName);
  BOOL (*pfnConfigurePort)(LPSTR name, HWND window, LPSTR portName);
  BOOL (*pfnDeletePort)(LPSTR name, HWND window, LPSTR portName);
  // clang-format off
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE port, DWORD controlId, LPSTR valueName, LPSTR inBuffer, DWORD inSize,
                                    LPSTR outBuffer, DWORD outSize, LPDWORD returned);
  // clang-format on
  BOOL (*pfnSetPortTimeOuts)(HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved);
};
static_assert(sizeof(MONITOR_9X) == 13 * sizeof(void*));
