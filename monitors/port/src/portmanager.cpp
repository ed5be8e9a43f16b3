// The port manager (TOVM2PTN, TOVM2PT): the port-monitor interface between the language monitor and
// the port. LPT1 to LPT3 go to the own parallel-port device by device control; every other port
// goes to the port monitor the spooler handed over, classified by PortKind.
#include <cstdio>
#include <cstring>
#include <string>

#include "build.h"
#include "port_names.h"
#include "portdriver/portctl.h"
#include "win/file.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/thread.h"

#define PM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tova::portmanager {
namespace {

using namespace tova::portctl;

constexpr DWORD kTag = 0x54524F50;  // "PORT" as four bytes
constexpr DWORD kWrappedFailure = 0x20000100;
constexpr DWORD kSecondJob = 0x20000101;
constexpr std::size_t kMaxRefusals = 8;

struct PortRecord {
  DWORD tag;
  PortRecord* next;
  Char* portName;
  HANDLE wrappedHandle;
  MonitorTable wrapped;
  HANDLE device;
  DWORD throughMonitor;
  DWORD oneJobBusy;
  DWORD portKind;
  DWORD jobId;
  Char* printerName;
  // Kept beside: threads whose StartDocPort the one-job rule refused, each owed one EndDocPort
  // that must not end the running document.
  DWORD refusedThreads[kMaxRefusals];
  DWORD refusedCount;
};

struct Module {
  CRITICAL_SECTION lock;
  PortRecord* ports = nullptr;
  Char* root = nullptr;
};
Module g;

// --- Small helpers ---

std::size_t Length(const Char* s) {
  std::size_t n = 0;
  if (s)
    while (s[n] && n < 0x7FFF) ++n;
  return n;
}

Char* CopyString(const Char* s) {
  std::size_t n = Length(s);
  auto* copy = static_cast<Char*>(HeapAlloc(GetProcessHeap(), 0, (n + 1) * sizeof(Char)));
  if (!copy) return nullptr;
  std::memcpy(copy, s, n * sizeof(Char));
  copy[n] = 0;
  return copy;
}

void FreeString(Char* s) {
  if (s) HeapFree(GetProcessHeap(), 0, s);
}

bool EqualNoCase(const Char* a, const Char* b) {
  std::size_t n = Length(a);
  if (n != Length(b)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string Wide(const Char* s) {
  std::u16string w;
  for (std::size_t i = 0, n = Length(s); i < n; ++i) w += char16_t(static_cast<std::make_unsigned_t<Char>>(s[i]));
  return w;
}

std::basic_string_view<Char> View(const Char* s) { return {s, Length(s)}; }

// Runs `call` keeping the last error it set (cleanup on a failure path must not replace it).
template <class F>
void KeepingLastError(F call) {
  DWORD error = GetLastError();
  call();
  SetLastError(error);
}

class Lock {
 public:
  Lock() { EnterCriticalSection(&g.lock); }
  ~Lock() { LeaveCriticalSection(&g.lock); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// The record behind a handle: one in the port list with its tag (lock held).
PortRecord* FindLocked(HANDLE handle) {
  for (PortRecord* r = g.ports; r; r = r->next)
    if (r == handle) return r->tag == kTag ? r : nullptr;
  return nullptr;
}

PortRecord* Find(HANDLE handle) {
  Lock lock;
  return FindLocked(handle);
}

void UnlinkLocked(PortRecord* record) {
  for (PortRecord** link = &g.ports; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

void FreeRecord(PortRecord* record) {
  record->tag = 0;  // a stale handle fails the check
  FreeString(record->portName);
  FreeString(record->printerName);
  HeapFree(GetProcessHeap(), 0, record);
}

void RemoveRecord(PortRecord* record) {
  {
    Lock lock;
    UnlinkLocked(record);
  }
  FreeRecord(record);
}

void NoteRefusalLocked(PortRecord* r, DWORD thread) {
  if (r->refusedCount == kMaxRefusals) {
    std::memmove(r->refusedThreads, r->refusedThreads + 1, (kMaxRefusals - 1) * sizeof(DWORD));
    --r->refusedCount;
  }
  r->refusedThreads[r->refusedCount++] = thread;
}

bool TakeRefusalLocked(PortRecord* r, DWORD thread, bool all) {
  bool found = false;
  for (DWORD i = 0; i < r->refusedCount;) {
    if (r->refusedThreads[i] == thread) {
      std::memmove(r->refusedThreads + i, r->refusedThreads + i + 1, (r->refusedCount - i - 1) * sizeof(DWORD));
      --r->refusedCount;
      found = true;
      if (!all) return true;
      continue;
    }
    ++i;
  }
  return found;
}

// Frees a one-job port for the next document, if the handle is still open; the caller's last error stays.
void ClearOneJob(HANDLE handle) {
  KeepingLastError([&] {
    Lock lock;
    if (PortRecord* r = FindLocked(handle)) r->oneJobBusy = 0;
  });
}

// A port control on the own device: the NT family sends device control codes, 95/98/Me the numbers.
BOOL DeviceControl(HANDLE device, DWORD controlId, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD got) {
  DWORD returned = 0;
  DWORD code = kMapsControlCodes ? DeviceControlCode(controlId) : controlId;
  BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, &returned, nullptr);
  if (got) *got = returned;
  return ok;
}

// --- Opening ---

DWORD ReadUsePortMonitor(const Char* portName) {
  if (!g.root) return 0;
  std::u16string path = Wide(g.root) + u"\\" + Wide(portName);
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG error = RegQueryValueExW(key, u"UsePortMonitor", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) ? value : 0;
}

bool IsCompliant(const Char* portName) {
  constexpr char16_t kMonitors[] = u"System\\CurrentControlSet\\control\\Print\\Monitors";
  HKEY monitors;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMonitors, 0, KEY_READ, &monitors) != ERROR_SUCCESS) return false;
  bool compliant = false;
  std::u16string port = Wide(portName);
  WCHAR name[260];
  for (DWORD i = 0; !compliant; ++i) {
    DWORD chars = 260;
    if (RegEnumKeyExW(monitors, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::u16string sub = std::u16string(name, chars) + u"\\" + port;
    HKEY key;
    if (RegOpenKeyExW(monitors, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD type = 0, value = 0, size = sizeof(value);
    compliant = RegQueryValueExW(key, u"TOVACompliant", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD && value == 3;
    RegCloseKey(key);
  }
  RegCloseKey(monitors);
  return compliant;
}

HANDLE OpenOwnDevice(int number) {
  char path[32];
  std::snprintf(path, sizeof(path), kDeviceFormat, number);
  std::u16string wide(path, path + std::strlen(path));
  return CreateFileW(wide.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

void SetWrappedTimeOuts(PortRecord* r, COMMTIMEOUTS timeouts) {
  if (r->wrapped.pfnSetPortTimeOuts) r->wrapped.pfnSetPortTimeOuts(r->wrappedHandle, &timeouts, 0);
}

struct OpenBlock {
  Str portName;
  Str printerName;
  PHANDLE handle;
  MonitorTable* wrapped;
  DWORD error;
};

// The work of OpenPortEx on its own thread; 1 success, 0 failure with the last error set.
DWORD OpenPortWork(OpenBlock* b) {
  auto* r = static_cast<PortRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PortRecord)));
  if (!r) return 0;
  r->portName = CopyString(b->portName);
  if (!r->portName) {
    FreeRecord(r);
    return 0;
  }
  if (b->wrapped) r->wrapped = *b->wrapped;
  r->device = INVALID_HANDLE_VALUE;
  {
    Lock lock;
    for (PortRecord* o = g.ports; o; o = o->next) {
      if (EqualNoCase(o->portName, b->portName)) {
        FreeRecord(r);
        SetLastError(ERROR_BUSY);
        return 0;
      }
    }
    r->tag = kTag;
    r->next = g.ports;
    g.ports = r;
  }
  // The slow part runs without the port-list lock; the record already keeps the name taken.
  int number = DirectPortNumber(View(b->portName));
  DWORD usePortMonitor = number ? ReadUsePortMonitor(b->portName) : 1;
  if (usePortMonitor == 0) {
    r->device = OpenOwnDevice(number);
    if (r->device == INVALID_HANDLE_VALUE) {
      KeepingLastError([&] { RemoveRecord(r); });
      return 0;
    }
    r->portKind = PORTKIND_DIRECT;
  } else {
    SetLastError(kWrappedFailure);
    if (!r->wrapped.pfnOpenPort || !r->wrapped.pfnOpenPort(b->portName, &r->wrappedHandle)) {
      KeepingLastError([&] { RemoveRecord(r); });
      return 0;
    }
    r->throughMonitor = 1;
    SetWrappedTimeOuts(r, {1, 1, 100, 1, 100});
    if (IsCompliant(b->portName)) {
      r->portKind = PORTKIND_COMPLIANT;
    } else {
      r->portKind = KindFromName(View(b->portName));
      if (r->portKind == PORTKIND_USB) SetWrappedTimeOuts(r, {0, 10, 10000, 10, 10000});
    }
  }
  *b->handle = r;
  return 1;
}

DWORD WINAPI OpenThread(LPVOID parameter) {
  auto* b = static_cast<OpenBlock*>(parameter);
  DWORD result = OpenPortWork(b);
  b->error = result ? ERROR_SUCCESS : GetLastError();
  return result;
}

// --- Monitor functions ---

// FALSE with ERROR_INVALID_PARAMETER for a missing name or handle pointer; otherwise the result of
// the open, with the open thread's last error.
BOOL OpenPortEx(Str portName, Str printerName, PHANDLE handle, MonitorTable* wrapped) {
  if (!portName || !*portName || !handle) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto* b = static_cast<OpenBlock*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(OpenBlock)));
  if (!b) return FALSE;
  *b = OpenBlock{portName, printerName, handle, wrapped, ERROR_SUCCESS};
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE thread = CreateThread(&inheritable, 0, OpenThread, b, 0, nullptr);
  if (!thread) {
    KeepingLastError([&] { HeapFree(GetProcessHeap(), 0, b); });
    return FALSE;
  }
  WaitForSingleObject(thread, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeThread(thread, &exitCode);
  CloseHandle(thread);
  DWORD error = b->error;
  HeapFree(GetProcessHeap(), 0, b);
  if (exitCode != 1) return tova::Fail(error ? error : kWrappedFailure, FALSE);
  return TRUE;
}

// FALSE with ERROR_INVALID_HANDLE for a bad handle; 0x20000101 for a second document on a one-job
// port; 0x20000100 (or the wrapped monitor's own error) when the wrapped StartDocPort fails.
BOOL StartDocPort(HANDLE handle, Str printerName, DWORD jobId, DWORD level, LPBYTE docInfo) {
  HANDLE device, wrappedHandle;
  decltype(MonitorTable::pfnStartDocPort) start;
  bool oneJob;
  {
    Lock lock;
    PortRecord* r = FindLocked(handle);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    oneJob = r->throughMonitor && IsOneJobKind(r->portKind);
    DWORD thread = GetCurrentThreadId();
    if (oneJob && r->oneJobBusy) {
      NoteRefusalLocked(r, thread);
      return tova::Fail(kSecondJob, FALSE);
    }
    TakeRefusalLocked(r, thread, true);
    r->jobId = jobId;
    if (printerName) {
      Char* copy = CopyString(printerName);
      if (copy) {
        FreeString(r->printerName);
        r->printerName = copy;
      }
    }
    // The one-job flag is taken before the wrapped call, so the lock need not be held across it.
    if (oneJob) r->oneJobBusy = 1;
    device = r->device;
    wrappedHandle = r->wrappedHandle;
    start = r->wrapped.pfnStartDocPort;
    if (!r->throughMonitor) start = nullptr;
  }
  if (device != INVALID_HANDLE_VALUE) return DeviceControl(device, PORTCTL_START_DOC, nullptr, 0, nullptr, 0, nullptr);
  SetLastError(kWrappedFailure);
  BOOL ok = start ? start(wrappedHandle, printerName, jobId, level, docInfo) : FALSE;
  if (!ok && oneJob) ClearOneJob(handle);
  return ok;
}

// The end of a document. On a one-job port, an EndDocPort from a thread whose StartDocPort was
// refused there takes back that refusal and leaves the running document alone (TRUE).
BOOL EndDocPort(HANDLE handle) {
  HANDLE device, wrappedHandle;
  decltype(MonitorTable::pfnEndDocPort) end;
  bool oneJob;
  {
    Lock lock;
    PortRecord* r = FindLocked(handle);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    oneJob = r->throughMonitor && IsOneJobKind(r->portKind);
    if (oneJob && TakeRefusalLocked(r, GetCurrentThreadId(), false)) return TRUE;
    device = r->device;
    wrappedHandle = r->wrappedHandle;
    end = r->throughMonitor ? r->wrapped.pfnEndDocPort : nullptr;
  }
  if (device != INVALID_HANDLE_VALUE) return DeviceControl(device, PORTCTL_END_DOC, nullptr, 0, nullptr, 0, nullptr);
  SetLastError(kWrappedFailure);
  BOOL ok = end ? end(wrappedHandle) : FALSE;
  if (oneJob) ClearOneJob(handle);
  return ok;
}

BOOL WritePort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD written) {
  if (written) *written = 0;
  PortRecord* r = Find(handle);
  if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (r->device != INVALID_HANDLE_VALUE) {
    BOOL ok = DeviceControl(r->device, PORTCTL_WRITE, buffer, size, nullptr, 0, nullptr);
    if (ok && written) *written = size;
    return ok;
  }
  SetLastError(kWrappedFailure);
  return r->wrapped.pfnWritePort ? r->wrapped.pfnWritePort(r->wrappedHandle, buffer, size, written) : FALSE;
}

BOOL ReadPort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read) {
  if (read) *read = 0;
  PortRecord* r = Find(handle);
  if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (r->device != INVALID_HANDLE_VALUE) return DeviceControl(r->device, PORTCTL_READ, nullptr, 0, buffer, size, read);
  SetLastError(kWrappedFailure);
  return r->wrapped.pfnReadPort ? r->wrapped.pfnReadPort(r->wrappedHandle, buffer, size, read) : FALSE;
}

BOOL ClosePort(HANDLE handle) {
  PortRecord* r;
  {
    Lock lock;
    r = FindLocked(handle);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    UnlinkLocked(r);
  }
  if (r->throughMonitor && r->wrapped.pfnClosePort) r->wrapped.pfnClosePort(r->wrappedHandle);
  if (r->device != INVALID_HANDLE_VALUE) CloseHandle(r->device);
  FreeRecord(r);
  return TRUE;
}

// A wrapped port takes a burst as one WritePort; a write that takes less than all is reported
// (FALSE, ERROR_WRITE_FAULT, the count in `returned`).
BOOL WrappedBurst(PortRecord* r, LPVOID in, DWORD inSize, LPDWORD returned) {
  SetLastError(kWrappedFailure);
  if (!r->wrapped.pfnWritePort) return FALSE;
  DWORD written = 0;
  BOOL ok = r->wrapped.pfnWritePort(r->wrappedHandle, static_cast<LPBYTE>(in), inSize, &written);
  if (returned) *returned = ok ? written : 0;
  if (ok && written < inSize) return tova::Fail(ERROR_WRITE_FAULT, FALSE);
  return ok;
}

// PORTCTL_GET_PORT_KIND is answered here (ERROR_INSUFFICIENT_BUFFER below 4 bytes); the own device
// gets every other number as a device control; a wrapped port takes 1028 as a WritePort, ignores
// 1029, gets IOCTL_PAR_QUERY_DEVICE_ID for 17 on USB ports and every other number unchanged.
BOOL GetPrinterDataFromPort(HANDLE handle, DWORD controlId, Str valueName, Str in, DWORD inSize, Str out,
                            DWORD outSize, LPDWORD returned) {
  PortRecord* r = Find(handle);
  if (!r) {
    if (returned) *returned = 0;
    return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  }
  if (controlId == PORTCTL_GET_PORT_KIND) {
    if (returned) *returned = 4;
    if (!out || outSize < 4) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    StoreLe32(reinterpret_cast<std::uint8_t*>(out), r->portKind);
    return TRUE;
  }
  if (r->device != INVALID_HANDLE_VALUE) return DeviceControl(r->device, controlId, in, inSize, out, outSize, returned);
  if (controlId == PORTCTL_WRITE_BURST) return WrappedBurst(r, in, inSize, returned);
  if (controlId == PORTCTL_SET_HEADER_LENGTH) {
    if (returned) *returned = 0;
    return TRUE;
  }
  if (controlId == PORTCTL_GET_DEVICE_ID && r->portKind == PORTKIND_USB) controlId = IOCTL_PAR_QUERY_DEVICE_ID;
  SetLastError(kWrappedFailure);
  if (!r->wrapped.pfnGetPrinterDataFromPort) return FALSE;
  return r->wrapped.pfnGetPrinterDataFromPort(r->wrappedHandle, controlId, valueName, in, inSize, out, outSize,
                                              returned);
}

BOOL SetPortTimeOuts(HANDLE handle, LPCOMMTIMEOUTS timeouts, DWORD reserved) {
  PortRecord* r = Find(handle);
  if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (r->device != INVALID_HANDLE_VALUE) return TRUE;
  SetLastError(kWrappedFailure);
  return r->wrapped.pfnSetPortTimeOuts ? r->wrapped.pfnSetPortTimeOuts(r->wrappedHandle, timeouts, reserved) : FALSE;
}

// Process attach and detach.
struct ModuleLife {
  ModuleLife() { InitializeCriticalSection(&g.lock); }
  ~ModuleLife() {
    for (;;) {
      PortRecord* r;
      {
        Lock lock;
        r = g.ports;
      }
      if (!r) break;
      ClosePort(r);
    }
    FreeString(g.root);
    g.root = nullptr;
    DeleteCriticalSection(&g.lock);
  }
};
ModuleLife g_life;

}  // namespace
}  // namespace tova::portmanager

using namespace tova::portmanager;

// Keeps a copy of the first non-empty registry root (FALSE when that copy fails) and fills the
// monitor table with the port manager's eight functions; FALSE with ERROR_INVALID_PARAMETER for a
// null table.
PM_EXPORT BOOL PM_Init(Str registryRoot, MonitorTable* monitor) {
  if (!monitor) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  {
    Lock lock;
    if (!g.root && registryRoot && *registryRoot) {
      g.root = CopyString(registryRoot);
      if (!g.root) return FALSE;
    }
  }
  std::memset(monitor, 0, sizeof(MonitorTable));
  monitor->pfnOpenPortEx = OpenPortEx;
  monitor->pfnStartDocPort = StartDocPort;
  monitor->pfnWritePort = WritePort;
  monitor->pfnReadPort = ReadPort;
  monitor->pfnEndDocPort = EndDocPort;
  monitor->pfnClosePort = ClosePort;
  monitor->pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
  monitor->pfnSetPortTimeOuts = SetPortTimeOuts;
  return TRUE;
}

PM_EXPORT BOOL InitializeMonitorEx(Str registryRoot, MonitorTable* monitor) { return PM_Init(registryRoot, monitor); }
