// The port manager (TOVM2PTN, TOVM2PT): the port-monitor interface between the language monitor and
// the port. LPT1 to LPT3 go to the own parallel-port device by device control; every other port
// goes to the port monitor the spooler handed over, classified by PortKind.
//
// Port records live in the layer's handle table: every call looks its handle up into a counted
// reference, ClosePort marks the handle dead at once, and the record closes its port (the wrapped
// monitor's port or the own device) and gives its name back when the last reference goes, so a call
// that is still running on another thread finishes on a live record.
//
// The module's state is one Manager, made when the module is loaded and ended when it is unloaded.
// Each port record keeps a reference to it, so a call on a port handle finds it there; only the
// entries whose Windows interface carries no context of ours reach it through the one owner at the
// end of this file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build.h"
#include "port_names.h"
#include "portdriver/portctl.h"
#include "portmanager/portmanager.h"
#include "tova/bytes.h"
#include "win/export.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::portmanager {
namespace {

using portctl::DeviceControlCode;
using portctl::IOCTL_PAR_QUERY_DEVICE_ID;
using portctl::PORTCTL_END_DOC;
using portctl::PORTCTL_GET_DEVICE_ID;
using portctl::PORTCTL_GET_PORT_KIND;
using portctl::PORTCTL_READ;
using portctl::PORTCTL_SET_HEADER_LENGTH;
using portctl::PORTCTL_START_DOC;
using portctl::PORTCTL_WRITE;
using portctl::PORTCTL_WRITE_BURST;
using String = std::basic_string<Char>;

struct PortRecord;

// The port manager's state.
struct Manager {
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();  // closes every port still open

  // Guards `ports`, `root` and every record's document fields.
  std::mutex lock;
  // Every record alive, open or still finishing a call after its ClosePort: its name is taken.
  std::vector<PortRecord*> ports;
  String root;
};

using Lock = std::lock_guard<std::mutex>;

// Runs `call` keeping the last error it set (cleanup on a failure path must not replace it).
template <class F>
void KeepingLastError(F call) {
  DWORD error = GetLastError();
  call();
  tova::RecordError(error);
}

struct PortRecord final : tova::HandleObject {
  explicit PortRecord(Manager& m) : manager(m) {}

  Manager& manager;
  String portName;
  HANDLE handle = nullptr;  // its own handle once the open succeeded (manager.lock)
  HANDLE wrappedHandle = nullptr;
  MonitorTable wrapped{};
  HANDLE device = INVALID_HANDLE_VALUE;
  bool throughMonitor = false;
  DWORD portKind = PORTKIND_UNSUPPORTED;
  // Under manager.lock:
  DWORD jobId = 0;
  String printerName;
  // The document running on a one-job port (0: none) and the last number given to one. A document
  // belongs to the port record that started it, whatever thread starts or ends it.
  std::uint64_t document = 0;
  std::uint64_t lastDocument = 0;

  bool OneJob() const { return throughMonitor && IsOneJobKind(portKind); }

  ~PortRecord() override {
    KeepingLastError([&] {
      if (throughMonitor && wrapped.pfnClosePort) wrapped.pfnClosePort(wrappedHandle);
      if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
      Lock lock(manager.lock);
      std::erase(manager.ports, this);
    });
  }
};

// --- Small helpers ---

std::size_t Length(const Char* s) {
  std::size_t n = 0;
  if (s)
    while (s[n] && n < 0x7FFF) ++n;
  return n;
}

std::basic_string_view<Char> View(const Char* s) { return {s, Length(s)}; }

bool EqualNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string Wide(std::basic_string_view<Char> s) {
  std::u16string w;
  for (Char c : s) w += char16_t(static_cast<std::make_unsigned_t<Char>>(c));
  return w;
}

// The record of a live port handle (a counted reference), or null with ERROR_INVALID_HANDLE for a
// closed, stale, forged or foreign handle.
std::shared_ptr<PortRecord> Lookup(HANDLE handle) {
  auto r = tova::LookupHandleAs<PortRecord>(handle);
  if (!r) tova::RecordError(ERROR_INVALID_HANDLE);
  return r;
}

// Ends the one-job document `document` (any running one for 0) if it still runs; the caller's last
// error stays.
void EndDocument(PortRecord& r, std::uint64_t document) {
  Lock lock(r.manager.lock);
  if (document == 0 || r.document == document) r.document = 0;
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

DWORD ReadUsePortMonitor(Manager& m, const String& portName) {
  std::u16string root;
  {
    Lock lock(m.lock);
    if (m.root.empty()) return 0;
    root = Wide(m.root);
  }
  std::u16string path = root + u"\\" + Wide(portName);
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG error = RegQueryValueExW(key, u"UsePortMonitor", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) ? value : 0;
}

bool IsCompliant(const String& portName) {
  HKEY monitors;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMonitorsKey, 0, KEY_READ, &monitors) != ERROR_SUCCESS) return false;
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
    compliant = RegQueryValueExW(key, kCompliantValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof(value) && value == kCompliantValue;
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

void SetWrappedTimeOuts(PortRecord& r, COMMTIMEOUTS timeouts) {
  if (r.wrapped.pfnSetPortTimeOuts) r.wrapped.pfnSetPortTimeOuts(r.wrappedHandle, &timeouts, 0);
}

struct OpenBlock {
  Manager* manager;
  Str portName;
  Str printerName;
  PHANDLE handle;
  MonitorTable* wrapped;
  DWORD error;
};

// The work of OpenPortEx on its own thread; 1 success, 0 failure with the last error set. A record
// that fails to open is freed on the way out, which gives its name back.
DWORD OpenPortWork(OpenBlock* b) {
  Manager& m = *b->manager;
  auto r = std::make_shared<PortRecord>(m);
  r->portName = View(b->portName);
  if (b->wrapped) r->wrapped = *b->wrapped;
  {
    Lock lock(m.lock);
    for (PortRecord* o : m.ports)
      if (EqualNoCase(o->portName, r->portName)) return tova::Fail(ERROR_BUSY, DWORD(0));
    m.ports.push_back(r.get());
  }
  // The slow part runs without the lock; the record already keeps the name taken.
  int number = DirectPortNumber(std::basic_string_view<Char>(r->portName));
  DWORD usePortMonitor = number ? ReadUsePortMonitor(m, r->portName) : 1;
  if (usePortMonitor == 0) {
    r->device = OpenOwnDevice(number);
    if (r->device == INVALID_HANDLE_VALUE) return 0;
    r->portKind = PORTKIND_DIRECT;
  } else {
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    if (!r->wrapped.pfnOpenPort || !r->wrapped.pfnOpenPort(b->portName, &r->wrappedHandle)) return 0;
    r->throughMonitor = true;
    SetWrappedTimeOuts(*r, {1, 1, 100, 1, 100});
    if (IsCompliant(r->portName)) {
      r->portKind = PORTKIND_COMPLIANT;
    } else {
      r->portKind = KindFromName(std::basic_string_view<Char>(r->portName));
      if (r->portKind == PORTKIND_USB) SetWrappedTimeOuts(*r, {0, 10, 10000, 10, 10000});
    }
  }
  HANDLE handle = tova::InsertHandle(r);
  if (!handle) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(0));
  {
    Lock lock(m.lock);
    r->handle = handle;
  }
  *b->handle = handle;
  return 1;
}

DWORD WINAPI OpenThread(LPVOID parameter) {
  auto* b = static_cast<OpenBlock*>(parameter);
  DWORD result = tova::Guarded(DWORD(0), [&] { return OpenPortWork(b); });
  b->error = result ? ERROR_SUCCESS : GetLastError();
  return result;
}

// --- Monitor functions ---

// OpenPortEx of the manager `m`: FALSE with ERROR_INVALID_PARAMETER for a missing name or handle
// pointer; otherwise the result of the open, with the open thread's last error.
BOOL OpenPort(Manager& m, Str portName, Str printerName, PHANDLE handle, MonitorTable* wrapped) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (!portName || !*portName || !handle) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto* b = static_cast<OpenBlock*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(OpenBlock)));
    if (!b) return FALSE;
    *b = OpenBlock{&m, portName, printerName, handle, wrapped, ERROR_SUCCESS};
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
    if (exitCode != 1) return tova::Fail(error ? error : PM_ERROR_WRAPPED_FAILURE, FALSE);
    return TRUE;
  });
}

// FALSE with ERROR_INVALID_HANDLE for a bad handle; 0x20000101 for a second document on a one-job
// port; 0x20000100 (or the wrapped monitor's own error) when the wrapped StartDocPort fails. A
// refused start leaves the running document alone and its caller nothing to end.
BOOL StartDocPort(HANDLE handle, Str printerName, DWORD jobId, DWORD level, LPBYTE docInfo) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    const bool oneJob = r->OneJob();
    std::uint64_t document = 0;
    {
      Lock lock(r->manager.lock);
      if (oneJob && r->document) return tova::Fail(PM_ERROR_SECOND_JOB, FALSE);
      r->jobId = jobId;
      if (printerName) r->printerName = View(printerName);
      // The document is taken before the wrapped call, so the lock need not be held across it.
      if (oneJob) r->document = document = ++r->lastDocument;
    }
    if (r->device != INVALID_HANDLE_VALUE)
      return DeviceControl(r->device, PORTCTL_START_DOC, nullptr, 0, nullptr, 0, nullptr);
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    BOOL ok = r->wrapped.pfnStartDocPort
                  ? r->wrapped.pfnStartDocPort(r->wrappedHandle, printerName, jobId, level, docInfo)
                  : FALSE;
    // A start that failed gives back only its own document (another may run by now).
    if (!ok && oneJob) EndDocument(*r, document);
    return ok;
  });
}

// The end of the record's document, from whatever thread; on a one-job port the port is free for
// the next document whatever the wrapped EndDocPort answers.
BOOL EndDocPort(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->device != INVALID_HANDLE_VALUE)
      return DeviceControl(r->device, PORTCTL_END_DOC, nullptr, 0, nullptr, 0, nullptr);
    std::uint64_t document = 0;
    if (r->OneJob()) {
      Lock lock(r->manager.lock);
      document = r->document;
    }
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    BOOL ok = r->wrapped.pfnEndDocPort ? r->wrapped.pfnEndDocPort(r->wrappedHandle) : FALSE;
    if (document) EndDocument(*r, document);
    return ok;
  });
}

BOOL WritePort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD written) noexcept {
  if (written) *written = 0;
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->device != INVALID_HANDLE_VALUE) {
      BOOL ok = DeviceControl(r->device, PORTCTL_WRITE, buffer, size, nullptr, 0, nullptr);
      if (ok && written) *written = size;
      return ok;
    }
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    return r->wrapped.pfnWritePort ? r->wrapped.pfnWritePort(r->wrappedHandle, buffer, size, written) : FALSE;
  });
}

BOOL ReadPort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read) noexcept {
  if (read) *read = 0;
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->device != INVALID_HANDLE_VALUE)
      return DeviceControl(r->device, PORTCTL_READ, nullptr, 0, buffer, size, read);
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    return r->wrapped.pfnReadPort ? r->wrapped.pfnReadPort(r->wrappedHandle, buffer, size, read) : FALSE;
  });
}

// The handle is dead at once; the port closes when no call runs on the record any more (at once when
// none does), and a document still running on it ends with it.
BOOL ClosePort(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (!tova::CloseHandleAs<PortRecord>(handle)) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
  });
}

// A wrapped port takes a burst as one WritePort; a write that takes less than all is reported
// (FALSE, ERROR_WRITE_FAULT, the count in `returned`).
BOOL WrappedBurst(PortRecord& r, LPVOID in, DWORD inSize, LPDWORD returned) {
  tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
  if (!r.wrapped.pfnWritePort) return FALSE;
  DWORD written = 0;
  BOOL ok = r.wrapped.pfnWritePort(r.wrappedHandle, static_cast<LPBYTE>(in), inSize, &written);
  if (returned) *returned = ok ? written : 0;
  if (ok && written < inSize) return tova::Fail(ERROR_WRITE_FAULT, FALSE);
  return ok;
}

// PORTCTL_GET_PORT_KIND is answered here (ERROR_INSUFFICIENT_BUFFER below 4 bytes); the own device
// gets every other number as a device control; a wrapped port takes 1028 as a WritePort, ignores
// 1029, gets IOCTL_PAR_QUERY_DEVICE_ID for 17 on USB ports and every other number unchanged.
BOOL GetPrinterDataFromPort(HANDLE handle, DWORD controlId, Str valueName, Str in, DWORD inSize, Str out, DWORD outSize,
                            LPDWORD returned) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) {
      if (returned) *returned = 0;
      return FALSE;
    }
    if (controlId == PORTCTL_GET_PORT_KIND) {
      if (returned) *returned = 4;
      if (!out || outSize < 4) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      tova::StoreLe32(reinterpret_cast<std::uint8_t*>(out), r->portKind);
      return TRUE;
    }
    if (r->device != INVALID_HANDLE_VALUE)
      return DeviceControl(r->device, controlId, in, inSize, out, outSize, returned);
    if (controlId == PORTCTL_WRITE_BURST) return WrappedBurst(*r, in, inSize, returned);
    if (controlId == PORTCTL_SET_HEADER_LENGTH) {
      if (returned) *returned = 0;
      return TRUE;
    }
    if (controlId == PORTCTL_GET_DEVICE_ID && r->portKind == PORTKIND_USB) controlId = IOCTL_PAR_QUERY_DEVICE_ID;
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    if (!r->wrapped.pfnGetPrinterDataFromPort) return FALSE;
    return r->wrapped.pfnGetPrinterDataFromPort(r->wrappedHandle, controlId, valueName, in, inSize, out, outSize,
                                                returned);
  });
}

BOOL SetPortTimeOuts(HANDLE handle, LPCOMMTIMEOUTS timeouts, DWORD reserved) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->device != INVALID_HANDLE_VALUE) return TRUE;
    tova::RecordError(PM_ERROR_WRAPPED_FAILURE);
    return r->wrapped.pfnSetPortTimeOuts ? r->wrapped.pfnSetPortTimeOuts(r->wrappedHandle, timeouts, reserved) : FALSE;
  });
}

// Process detach closes every port still open (as ClosePort).
Manager::~Manager() {
  std::vector<HANDLE> open;
  {
    Lock lock(this->lock);
    for (PortRecord* r : ports)
      if (r->handle) open.push_back(r->handle);
  }
  for (HANDLE h : open) tova::CloseHandleAs<PortRecord>(h);
}

// PM_Init of the manager `m`: keeps a copy of the first non-empty registry root and fills the
// monitor table with the port manager's eight functions; FALSE with ERROR_INVALID_PARAMETER for a
// null table.
BOOL Init(Manager& m, Str registryRoot, MonitorTable* monitor,
          decltype(MonitorTable::pfnOpenPortEx) openPort) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (!monitor) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    {
      Lock lock(m.lock);
      if (m.root.empty() && registryRoot && *registryRoot) m.root = View(registryRoot);
    }
    std::memset(monitor, 0, sizeof(MonitorTable));
    monitor->pfnOpenPortEx = openPort;
    monitor->pfnStartDocPort = StartDocPort;
    monitor->pfnWritePort = WritePort;
    monitor->pfnReadPort = ReadPort;
    monitor->pfnEndDocPort = EndDocPort;
    monitor->pfnClosePort = ClosePort;
    monitor->pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
    monitor->pfnSetPortTimeOuts = SetPortTimeOuts;
    return TRUE;
  });
}

// ---- The owner -----------------------------------------------------------------------------------

// The module's one Manager: made when the module is loaded, ended when it is unloaded. The monitor
// table is process-wide and its OpenPortEx carries no context of ours, so it and the entries below
// reach the manager here; a call on a port handle finds it in the port record instead.
Manager g_manager;

BOOL OpenPortEx(Str portName, Str printerName, PHANDLE handle, MonitorTable* wrapped) noexcept {
  return OpenPort(g_manager, portName, printerName, handle, wrapped);
}

}  // namespace
}  // namespace tova::portmanager

using namespace tova::portmanager;

// Keeps a copy of the first non-empty registry root and fills the monitor table with the port
// manager's eight functions; FALSE with ERROR_INVALID_PARAMETER for a null table.
TOVA_EXPORT BOOL PM_Init(Str registryRoot, MonitorTable* monitor) noexcept {
  return Init(g_manager, registryRoot, monitor, OpenPortEx);
}

TOVA_EXPORT BOOL InitializeMonitorEx(Str registryRoot, MonitorTable* monitor) noexcept {
  return PM_Init(registryRoot, monitor);
}
