// The print monitor interface: the monitor function table that InitializeMonitorEx fills, the
// port time-outs, and the document and job records that pass through it. NT-family modules use the
// 14-slot UTF-16 table; the Windows 95/98/Me builds the 13-slot table with 8-bit strings.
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

// Document records given to StartDocPort (level 1 or 2).
struct DOC_INFO_1W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};
struct DOC_INFO_2W {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
  DWORD dwMode;
  DWORD JobId;
};
struct DOC_INFO_1A {
  LPSTR pDocName;
  LPSTR pOutputFile;
  LPSTR pDatatype;
};
struct DOC_INFO_2A {
  LPSTR pDocName;
  LPSTR pOutputFile;
  LPSTR pDatatype;
  DWORD dwMode;
  DWORD JobId;
};

// The spooler's job record of level 2, as the language monitor hands it on.
template <class C>
struct JOB_INFO_2_T {
  DWORD JobId;
  C* pPrinterName;
  C* pMachineName;
  C* pUserName;
  C* pDocument;
  C* pNotifyName;
  C* pDatatype;
  C* pPrintProcessor;
  C* pParameters;
  C* pDriverName;
  void* pDevMode;
  C* pStatus;
  void* pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  DWORD Submitted[4];  // SYSTEMTIME as four words
  DWORD Time;
  DWORD PagesPrinted;
};
using JOB_INFO_2W = JOB_INFO_2_T<WCHAR>;
using JOB_INFO_2A = JOB_INFO_2_T<char>;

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
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE port, DWORD controlId, LPWSTR valueName, LPWSTR inBuffer,
                                    DWORD inSize, LPWSTR outBuffer, DWORD outSize, LPDWORD returned);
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
  BOOL (*pfnGetPrinterDataFromPort)(HANDLE port, DWORD controlId, LPSTR valueName, LPSTR inBuffer, DWORD inSize,
                                    LPSTR outBuffer, DWORD outSize, LPDWORD returned);
  BOOL (*pfnSetPortTimeOuts)(HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved);
};
static_assert(sizeof(MONITOR_9X) == 13 * sizeof(void*));
