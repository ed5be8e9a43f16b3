// The print spooler of the simulated machine: printers, printer drivers, ports, forms and printer
// data. Its state lives in the registry (HKLM "SYSTEM\CurrentControlSet\Control\Print\...") and
// the machine root, so every process on the same root sees the same printers. Win32 calls: the
// BOOL ones set the last error, the printer-data ones return their result code.
//
// Change notices: every top-level window of the machine root is told (SendNotifyMessage, after
// the spooler's lock is released) when a printer is added or deleted or changes its name or port
// (WM_WININICHANGE, text "devices"), and when any other setting of a printer changes through
// SetPrinter (WM_DEVMODECHANGE, text the printer's name).
//
// Shares: a printer with PRINTER_ATTRIBUTE_SHARED keeps its share name in its "Share Name" value;
// on Windows 95/98/Me the share is also a key of its own, HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Network\LanMan\<share>" whose "Path" names the
// printer, made, moved and removed with the printer. A shared printer whose share name is empty or
// holds "\" is refused with ERROR_INVALID_SHARENAME.
#pragma once

#include <cstddef>
#include <string_view>

#include "win/base.h"

// The device mode itself belongs to the settings library; the spooler keeps each printer's
// default device mode as opaque bytes whose size it takes from the header (tova::devmode).
struct _devicemodeW;
using DEVMODEW = _devicemodeW;
using PDEVMODEW = DEVMODEW*;
using LPDEVMODEW = DEVMODEW*;
using PSECURITY_DESCRIPTOR = void*;
using ACCESS_MASK = DWORD;

// Access rights of printer and server handles.
inline constexpr ACCESS_MASK SERVER_ACCESS_ADMINISTER = 0x1;
inline constexpr ACCESS_MASK SERVER_ACCESS_ENUMERATE = 0x2;
inline constexpr ACCESS_MASK PRINTER_ACCESS_ADMINISTER = 0x4;
inline constexpr ACCESS_MASK PRINTER_ACCESS_USE = 0x8;
inline constexpr ACCESS_MASK SERVER_ALL_ACCESS =
    STANDARD_RIGHTS_REQUIRED | SERVER_ACCESS_ADMINISTER | SERVER_ACCESS_ENUMERATE;
inline constexpr ACCESS_MASK PRINTER_ALL_ACCESS =
    STANDARD_RIGHTS_REQUIRED | PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_READ = STANDARD_RIGHTS_READ | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_WRITE = STANDARD_RIGHTS_WRITE | PRINTER_ACCESS_USE;
inline constexpr ACCESS_MASK PRINTER_EXECUTE = STANDARD_RIGHTS_EXECUTE | PRINTER_ACCESS_USE;

inline constexpr DWORD ERROR_INVALID_SHARENAME = 1215;

inline constexpr DWORD PRINTER_ENUM_DEFAULT = 0x1;
inline constexpr DWORD PRINTER_ENUM_LOCAL = 0x2;
inline constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x4;
inline constexpr DWORD PRINTER_ENUM_NAME = 0x8;
inline constexpr DWORD PRINTER_ENUM_REMOTE = 0x10;
inline constexpr DWORD PRINTER_ENUM_SHARED = 0x20;
inline constexpr DWORD PRINTER_ENUM_NETWORK = 0x40;
inline constexpr DWORD PRINTER_ENUM_ICON8 = 0x00800000;

inline constexpr DWORD PRINTER_CONTROL_PAUSE = 1;
inline constexpr DWORD PRINTER_CONTROL_RESUME = 2;
inline constexpr DWORD PRINTER_CONTROL_PURGE = 3;
inline constexpr DWORD PRINTER_CONTROL_SET_STATUS = 4;

inline constexpr DWORD PRINTER_STATUS_PAUSED = 0x1;
inline constexpr DWORD PRINTER_STATUS_ERROR = 0x2;
inline constexpr DWORD PRINTER_STATUS_PENDING_DELETION = 0x4;
inline constexpr DWORD PRINTER_STATUS_PAPER_JAM = 0x8;
inline constexpr DWORD PRINTER_STATUS_PAPER_OUT = 0x10;
inline constexpr DWORD PRINTER_STATUS_MANUAL_FEED = 0x20;
inline constexpr DWORD PRINTER_STATUS_PAPER_PROBLEM = 0x40;
inline constexpr DWORD PRINTER_STATUS_OFFLINE = 0x80;
inline constexpr DWORD PRINTER_STATUS_BUSY = 0x200;
inline constexpr DWORD PRINTER_STATUS_PRINTING = 0x400;
inline constexpr DWORD PRINTER_STATUS_NOT_AVAILABLE = 0x1000;
inline constexpr DWORD PRINTER_STATUS_DOOR_OPEN = 0x400000;

inline constexpr DWORD PRINTER_ATTRIBUTE_QUEUED = 0x1;
inline constexpr DWORD PRINTER_ATTRIBUTE_DIRECT = 0x2;
inline constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x4;
inline constexpr DWORD PRINTER_ATTRIBUTE_SHARED = 0x8;
inline constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x10;
inline constexpr DWORD PRINTER_ATTRIBUTE_HIDDEN = 0x20;
inline constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x40;
inline constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_DEVQ = 0x80;  // hold mismatched documents
inline constexpr DWORD PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS = 0x100;
inline constexpr DWORD PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST = 0x200;
inline constexpr DWORD PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x400;
inline constexpr DWORD PRINTER_ATTRIBUTE_ENABLE_BIDI = 0x800;
inline constexpr DWORD PRINTER_ATTRIBUTE_RAW_ONLY = 0x1000;

inline constexpr DWORD FORM_USER = 0x0;
inline constexpr DWORD FORM_BUILTIN = 0x1;
inline constexpr DWORD FORM_PRINTER = 0x2;

inline constexpr DWORD PORT_TYPE_WRITE = 0x1;
inline constexpr DWORD PORT_TYPE_READ = 0x2;
inline constexpr DWORD PORT_TYPE_REDIRECTED = 0x4;
inline constexpr DWORD PORT_TYPE_NET_ATTACHED = 0x8;

struct PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  LPDEVMODEW pDevMode;
  ACCESS_MASK DesiredAccess;
};
using PPRINTER_DEFAULTSW = PRINTER_DEFAULTSW*;
using LPPRINTER_DEFAULTSW = PRINTER_DEFAULTSW*;

struct PRINTER_INFO_1W {
  DWORD Flags;
  LPWSTR pDescription;  // "name,driver,location"
  LPWSTR pName;
  LPWSTR pComment;
};

struct PRINTER_INFO_2W {
  LPWSTR pServerName;  // null for local printers
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  LPDEVMODEW pDevMode;  // the printer's default device mode, null when it has none
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

struct PRINTER_INFO_4W {
  LPWSTR pPrinterName;
  LPWSTR pServerName;
  DWORD Attributes;
};

struct PRINTER_INFO_5W {
  LPWSTR pPrinterName;
  LPWSTR pPortName;
  DWORD Attributes;
  DWORD DeviceNotSelectedTimeout;
  DWORD TransmissionRetryTimeout;
};

// Documents and jobs. The 8-bit forms are those of the Windows 95/98/Me builds.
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

struct JOB_INFO_2W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pNotifyName;
  LPWSTR pDatatype;
  LPWSTR pPrintProcessor;
  LPWSTR pParameters;
  LPWSTR pDriverName;
  LPDEVMODEW pDevMode;
  LPWSTR pStatus;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
};
struct JOB_INFO_2A {
  DWORD JobId;
  LPSTR pPrinterName;
  LPSTR pMachineName;
  LPSTR pUserName;
  LPSTR pDocument;
  LPSTR pNotifyName;
  LPSTR pDatatype;
  LPSTR pPrintProcessor;
  LPSTR pParameters;
  LPSTR pDriverName;
  void* pDevMode;  // DEVMODEA
  LPSTR pStatus;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
};

struct DRIVER_INFO_1W {
  LPWSTR pName;
};

struct DRIVER_INFO_2W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;  // full paths in the driver directory of the environment and version
  LPWSTR pDataFile;
  LPWSTR pConfigFile;
};

struct DRIVER_INFO_3W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;
  LPWSTR pDataFile;
  LPWSTR pConfigFile;
  LPWSTR pHelpFile;
  LPWSTR pDependentFiles;  // zero-separated list ending in two zeros
  LPWSTR pMonitorName;
  LPWSTR pDefaultDataType;
};

struct FORM_INFO_1W {
  DWORD Flags;  // FORM_USER, FORM_BUILTIN or FORM_PRINTER
  LPWSTR pName;
  struct {
    LONG cx;
    LONG cy;
  } Size;  // thousandths of a millimetre
  struct {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
  } ImageableArea;
};

struct PORT_INFO_1W {
  LPWSTR pName;
};

struct PORT_INFO_2W {
  LPWSTR pPortName;
  LPWSTR pMonitorName;
  LPWSTR pDescription;
  DWORD fPortType;
  DWORD Reserved;
};

// Buffer protocol of every Get/Enum call below: records from the start of the caller's buffer,
// their strings and device modes packed after them (from the buffer's end). *needed always
// receives the size the whole answer takes; a smaller buffer gives FALSE with
// ERROR_INSUFFICIENT_BUFFER and nothing written. A server name other than null or "" gives
// ERROR_INVALID_NAME (only the local machine is served).

// Opens a printer by name (case-insensitive), or the local print server with a null or empty
// name. Null defaults or access 0 give PRINTER_ACCESS_USE (SERVER_ACCESS_ENUMERATE for the server).
// ERROR_INVALID_PRINTER_NAME when there is no such printer; ERROR_ACCESS_DENIED when a caller who
// is not an administrator asks to administer or delete.
BOOL OpenPrinterW(LPCWSTR printerName, LPHANDLE printer, PRINTER_DEFAULTSW* defaults);
BOOL ClosePrinter(HANDLE printer);
// Level 2. Needs an administrator. ERROR_INVALID_PRINTER_NAME (empty, "\" or "," in the name),
// ERROR_PRINTER_ALREADY_EXISTS, ERROR_UNKNOWN_PRINTER_DRIVER (not installed for the local
// environment), ERROR_UNKNOWN_PORT, ERROR_UNKNOWN_PRINTPROCESSOR (only "WinPrint"). Returns a
// handle with PRINTER_ALL_ACCESS, or null.
HANDLE AddPrinterW(LPCWSTR serverName, DWORD level, LPBYTE printerInfo);
// Needs DELETE access (PRINTER_ALL_ACCESS). Later calls on any handle of the printer fail with
// ERROR_PRINTER_DELETED.
BOOL DeletePrinter(HANDLE printer);
// Levels 1, 2, 4, 5.
BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Level 0 with a PRINTER_CONTROL_ command, level 2 (everything but status and jobs; a null
// device mode keeps the stored one; a new name renames the printer) and level 5. Needs
// PRINTER_ACCESS_ADMINISTER.
BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE printerInfo, DWORD command);
// PRINTER_ENUM_LOCAL (or PRINTER_ENUM_NAME with no name), levels 1, 2, 4, 5; printers in
// alphabetical order. Connections are not kept, so PRINTER_ENUM_CONNECTIONS adds none.
BOOL EnumPrintersW(DWORD flags, LPCWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned);

// Environments "Windows NT x86" (versions 0 to 3, kept under "Version-n") and "Windows 4.0";
// a null environment is the local one. Level 2 or 3; needs an administrator. The registry keeps
// the file names; files named with a folder are copied into the driver directory when they
// exist there. ERROR_INVALID_ENVIRONMENT, ERROR_INVALID_PARAMETER (no name or no driver, data or
// configuration file).
BOOL AddPrinterDriverW(LPCWSTR serverName, DWORD level, LPBYTE driverInfo);
// The printer's driver in the environment, newest version first. Levels 1, 2, 3.
BOOL GetPrinterDriverW(HANDLE printer, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Level 1: the folder as a Windows path (created in the machine root when missing).
BOOL GetPrinterDriverDirectoryW(LPCWSTR serverName, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                                LPDWORD needed);
BOOL EnumPrinterDriversW(LPCWSTR serverName, LPCWSTR environment, DWORD level, LPBYTE buffer, DWORD size,
                         LPDWORD needed, LPDWORD returned);
// Removes every version in the environment. ERROR_PRINTER_DRIVER_IN_USE while a printer uses it.
BOOL DeletePrinterDriverW(LPCWSTR serverName, LPCWSTR environment, LPCWSTR driverName);

// Levels 1 and 2: the local ports ("LPT1:" ... "FILE:", monitor "Local Port") in their order,
// then the ports of other monitors by monitor and port name.
BOOL EnumPortsW(LPCWSTR serverName, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned);

// Printer data: the values of the printer's "PrinterDriverData" key. A too-small buffer gives
// ERROR_MORE_DATA with *needed set (also for a null buffer of size 0); ERROR_FILE_NOT_FOUND when
// missing; ERROR_INVALID_HANDLE for a bad or server handle.
DWORD GetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed);
// Texts (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) in code page 1252, sizes in its bytes.
DWORD GetPrinterDataA(HANDLE printer, LPCSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed);
// Needs PRINTER_ACCESS_ADMINISTER, else ERROR_ACCESS_DENIED.
DWORD SetPrinterDataW(HANDLE printer, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD size);
DWORD SetPrinterDataA(HANDLE printer, LPCSTR valueName, DWORD type, const BYTE* data, DWORD size);
DWORD DeletePrinterDataW(HANDLE printer, LPCWSTR valueName);
// Value by index in creation order; name sizes in bytes with the terminator. With both buffer
// sizes 0, returns the largest name and data sizes of all values. ERROR_MORE_DATA when either
// buffer is too small, ERROR_NO_MORE_ITEMS past the end.
DWORD EnumPrinterDataW(HANDLE printer, DWORD index, LPWSTR valueName, DWORD nameBytes, LPDWORD nameNeeded, LPDWORD type,
                       LPBYTE data, DWORD dataBytes, LPDWORD dataNeeded);

// Forms of the machine (any printer or server handle): the built-in forms in the standard order,
// built-in form i having paper id i + 1 (Letter = 1, A4 = 9, Envelope DL = 27, ...), then the
// user forms in the order they were added. Level 1.
BOOL EnumFormsW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned);
// ERROR_INVALID_FORM_NAME when there is no such form (names compare without regard to case).
BOOL GetFormW(HANDLE printer, LPCWSTR formName, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// ERROR_FILE_EXISTS for a name in use, ERROR_INVALID_FORM_NAME for an empty or over-long name,
// ERROR_INVALID_FORM_SIZE for an empty size or an imageable area outside the form.
BOOL AddFormW(HANDLE printer, DWORD level, LPBYTE form);
// Built-in forms cannot be deleted or changed (ERROR_INVALID_PARAMETER).
BOOL DeleteFormW(HANDLE printer, LPCWSTR formName);
BOOL SetFormW(HANDLE printer, LPCWSTR formName, DWORD level, LPBYTE form);

namespace tova::spooler {

inline constexpr std::u16string_view kEnvironmentNT = u"Windows NT x86";
inline constexpr std::u16string_view kEnvironment9x = u"Windows 4.0";
// The local environment and the newest driver version follow the configured Windows flavour
// (tova::system): "Windows 4.0" on 95/98/Me; "Windows NT x86" with version 2 on NT 4.0 and 3 on
// 2000/XP.

// Registers a port with a monitor: "Local Port" ports join the local list, other monitors' ports
// are kept under the monitor's key with their description and type. Needs an administrator.
BOOL AddPortForMonitor(std::u16string_view portName, std::u16string_view monitorName, std::u16string_view description,
                       DWORD portType);
BOOL DeletePortForMonitor(std::u16string_view portName);

}  // namespace tova::spooler

namespace tova::devmode {

// Byte layout of a device mode's header, enough to know how many bytes it holds.
inline constexpr std::size_t kDeviceNameOffset = 0;  // WCHAR[32]
inline constexpr std::size_t kSpecVersionOffset = 64;
inline constexpr std::size_t kDriverVersionOffset = 66;
inline constexpr std::size_t kSizeOffset = 68;         // u16: public part
inline constexpr std::size_t kDriverExtraOffset = 70;  // u16: private part after it
inline constexpr std::size_t kFieldsOffset = 72;
inline constexpr std::size_t kHeaderBytes = 72;

// Public plus private size from the header; 0 when the public size is below the header itself.
std::size_t TotalSize(const void* devmode);

}  // namespace tova::devmode
