// Language monitors hosted by the spooler (win/spooler_monitors.h): loading a driver's monitor by
// name, one port handle per port, jobs and printer data through them.
//
// The hosting state has its own lock, never held while a monitor runs: a monitor calls back into the
// spooler from its own threads. A port's handle is used under a reader lock (jobs, printer data) and
// closed under the writer lock, so ClosePort waits for a job on that port to end.
//
// On a Windows 95/98/Me machine the monitor is an 8-bit one: InitializeMonitorEx takes an 8-bit
// registry root and fills the 13-slot table, and every name it is handed is in the ANSI code page.
// Its OpenPortEx gets an 8-bit view of the spooler's port monitors.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "spooler/spooler_p.h"
#include "win/codepage.h"
#include "win/export.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/portmonitors.h"
#include "win/spooler_monitors.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::spooler {

namespace {

constexpr int kMaxStalls = 1000;
using PFN_InitializeMonitorEx = BOOL (*)(LPWSTR registryRoot, MONITOR* monitor);
using PFN_InitializeMonitorExA = BOOL (*)(LPSTR registryRoot, MONITOR_9X* monitor);

struct LoadedMonitor {
  std::u16string name;
  HMODULE module = nullptr;
  bool eightBit = false;  // a Windows 95/98/Me monitor: `table9x` holds its entries
  MONITOR table{};
  MONITOR_9X table9x{};
  ~LoadedMonitor() {
    if (module) FreeLibrary(module);
  }

  // The calls on the monitor, in its width.
  BOOL OpenPortEx(std::u16string_view port, std::u16string_view printer, HANDLE* handle) const;
  BOOL StartDoc(HANDLE port, std::u16string_view printer, DWORD jobId, std::u16string_view document) const;
  BOOL Write(HANDLE port, BYTE* bytes, DWORD size, DWORD* written) const {
    return eightBit ? table9x.pfnWritePort(port, bytes, size, written) : table.pfnWritePort(port, bytes, size, written);
  }
  BOOL EndDoc(HANDLE port) const { return eightBit ? table9x.pfnEndDocPort(port) : table.pfnEndDocPort(port); }
  BOOL ClosePort(HANDLE port) const { return eightBit ? table9x.pfnClosePort(port) : table.pfnClosePort(port); }
  bool HasPrinterData() const {
    return eightBit ? table9x.pfnGetPrinterDataFromPort != nullptr : table.pfnGetPrinterDataFromPort != nullptr;
  }
  BOOL PrinterData(HANDLE port, std::u16string_view value, BYTE* out, DWORD size, DWORD* returned) const;
};

// ---- the 8-bit view of the port monitors ----------------------------------------------------------
// A port opened through it: the port monitor that serves the port and that monitor's handle.
struct BridgedPort {
  MONITOR* monitor = nullptr;
  HANDLE handle = nullptr;
};
BridgedPort* Bridged(HANDLE h) { return static_cast<BridgedPort*>(h); }

BOOL BridgeOpenPort(LPSTR name, PHANDLE handle) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!name || !handle) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::u16string wide = codepage::FromAnsi(name);
    MONITOR* m = PortMonitorFor(wide);
    if (!m || !m->pfnOpenPort) return Fail(ERROR_UNKNOWN_PORT, FALSE);
    auto bridged = std::make_unique<BridgedPort>();
    bridged->monitor = m;
    if (!m->pfnOpenPort(wide.data(), &bridged->handle)) return FALSE;
    *handle = bridged.release();
    return TRUE;
  });
}
BOOL BridgeStartDocPort(HANDLE port, LPSTR printer, DWORD jobId, DWORD level, LPBYTE info) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto* b = Bridged(port);
    std::u16string wide = printer ? codepage::FromAnsi(printer) : std::u16string();
    std::u16string doc, file, type;
    DOC_INFO_1W wideInfo{};
    if (info && level == 1) {
      const auto* a = reinterpret_cast<const DOC_INFO_1A*>(info);
      doc = a->pDocName ? codepage::FromAnsi(a->pDocName) : u"";
      file = a->pOutputFile ? codepage::FromAnsi(a->pOutputFile) : u"";
      type = a->pDatatype ? codepage::FromAnsi(a->pDatatype) : u"";
      wideInfo = {a->pDocName ? doc.data() : nullptr, a->pOutputFile ? file.data() : nullptr,
                  a->pDatatype ? type.data() : nullptr};
      info = reinterpret_cast<LPBYTE>(&wideInfo);
    }
    return b->monitor->pfnStartDocPort(b->handle, printer ? wide.data() : nullptr, jobId, level, info);
  });
}
BOOL BridgeWritePort(HANDLE port, LPBYTE bytes, DWORD size, LPDWORD written) {
  auto* b = Bridged(port);
  return b->monitor->pfnWritePort(b->handle, bytes, size, written);
}
BOOL BridgeReadPort(HANDLE port, LPBYTE bytes, DWORD size, LPDWORD read) {
  auto* b = Bridged(port);
  return b->monitor->pfnReadPort ? b->monitor->pfnReadPort(b->handle, bytes, size, read)
                                 : Fail(ERROR_NOT_SUPPORTED, FALSE);
}
BOOL BridgeEndDocPort(HANDLE port) {
  auto* b = Bridged(port);
  return b->monitor->pfnEndDocPort(b->handle);
}
BOOL BridgeClosePort(HANDLE port) {
  std::unique_ptr<BridgedPort> b(Bridged(port));
  return b->monitor->pfnClosePort(b->handle);
}
BOOL BridgeGetPrinterDataFromPort(HANDLE port, DWORD control, LPSTR value, LPSTR in, DWORD inSize, LPSTR out,
                                  DWORD outSize, LPDWORD returned) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto* b = Bridged(port);
    if (!b->monitor->pfnGetPrinterDataFromPort) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    std::u16string wide = value ? codepage::FromAnsi(value) : std::u16string();
    return b->monitor->pfnGetPrinterDataFromPort(b->handle, control, value ? wide.data() : nullptr,
                                                 reinterpret_cast<LPWSTR>(in), inSize, reinterpret_cast<LPWSTR>(out),
                                                 outSize, returned);
  });
}
BOOL BridgeSetPortTimeOuts(HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved) {
  auto* b = Bridged(port);
  return b->monitor->pfnSetPortTimeOuts ? b->monitor->pfnSetPortTimeOuts(b->handle, timeouts, reserved) : TRUE;
}

MONITOR_9X* PortMonitors9x() {
  static MONITOR_9X table = [] {
    MONITOR_9X t{};
    t.pfnOpenPort = BridgeOpenPort;
    t.pfnStartDocPort = BridgeStartDocPort;
    t.pfnWritePort = BridgeWritePort;
    t.pfnReadPort = BridgeReadPort;
    t.pfnEndDocPort = BridgeEndDocPort;
    t.pfnClosePort = BridgeClosePort;
    t.pfnGetPrinterDataFromPort = BridgeGetPrinterDataFromPort;
    t.pfnSetPortTimeOuts = BridgeSetPortTimeOuts;
    return t;
  }();
  return &table;
}

BOOL LoadedMonitor::OpenPortEx(std::u16string_view port, std::u16string_view printer, HANDLE* handle) const {
  MONITOR* underlying = PortMonitorFor(port);
  if (!eightBit) {
    std::u16string portName(port), printerName(printer);
    return table.pfnOpenPortEx(portName.data(), printerName.data(), handle, underlying);
  }
  std::string portName = codepage::ToAnsi(port), printerName = codepage::ToAnsi(printer);
  return table9x.pfnOpenPortEx(portName.data(), printerName.data(), handle, underlying ? PortMonitors9x() : nullptr);
}

BOOL LoadedMonitor::StartDoc(HANDLE port, std::u16string_view printer, DWORD jobId,
                             std::u16string_view document) const {
  if (!eightBit) {
    std::u16string printerName(printer), doc(document), datatype = u"RAW";
    DOC_INFO_1W info{doc.data(), nullptr, datatype.data()};
    return table.pfnStartDocPort(port, printerName.data(), jobId, 1, reinterpret_cast<LPBYTE>(&info));
  }
  std::string printerName = codepage::ToAnsi(printer), doc = codepage::ToAnsi(document), datatype = "RAW";
  DOC_INFO_1A info{doc.data(), nullptr, datatype.data()};
  return table9x.pfnStartDocPort(port, printerName.data(), jobId, 1, reinterpret_cast<LPBYTE>(&info));
}

BOOL LoadedMonitor::PrinterData(HANDLE port, std::u16string_view value, BYTE* out, DWORD size, DWORD* returned) const {
  if (!eightBit) {
    std::u16string name(value);
    return table.pfnGetPrinterDataFromPort(port, 0, name.data(), nullptr, 0, reinterpret_cast<LPWSTR>(out), size,
                                           returned);
  }
  std::string name = codepage::ToAnsi(value);
  return table9x.pfnGetPrinterDataFromPort(port, 0, name.data(), nullptr, 0, reinterpret_cast<LPSTR>(out), size,
                                           returned);
}

struct MonitorPort {
  std::shared_ptr<LoadedMonitor> monitor;
  std::u16string port;
  HANDLE handle = nullptr;
  std::shared_mutex use;  // shared: a call on the handle; exclusive: closing it
  std::mutex jobs;        // one job at a time on a port
  bool closed = false;    // under `use`
};

struct Hosted {
  std::mutex opening;  // held while a monitor is loaded or a port opened (no other lock is then held)
  std::mutex lock;
  unsigned generation = 0;
  std::map<std::u16string, std::shared_ptr<LoadedMonitor>> monitors;  // upper-cased monitor name
  std::map<std::u16string, std::shared_ptr<MonitorPort>> ports;       // upper-cased port name
};
Hosted& hosted() {
  static auto* h = new Hosted;
  return *h;
}

void Close(MonitorPort& p) {
  std::unique_lock g(p.use);
  if (p.closed) return;
  p.closed = true;
  if (p.handle) p.monitor->ClosePort(p.handle);
  p.handle = nullptr;
}

// Takes every port (and, with `monitorsToo`, every monitor) out of the state; the caller closes them
// without the lock.
void TakeAll(Hosted& h, std::vector<std::shared_ptr<MonitorPort>>& ports,
             std::vector<std::shared_ptr<LoadedMonitor>>* monitors) {
  for (auto& [name, p] : h.ports) ports.push_back(p);
  h.ports.clear();
  if (!monitors) return;
  for (auto& [name, m] : h.monitors) monitors->push_back(m);
  h.monitors.clear();
}

// When the machine root changed, what was hosted for the old one is closed.
void FollowRoot() {
  auto& h = hosted();
  std::vector<std::shared_ptr<MonitorPort>> ports;
  std::vector<std::shared_ptr<LoadedMonitor>> monitors;
  {
    std::lock_guard g(h.lock);
    const unsigned now = machine::RootGeneration();
    if (h.generation == now) return;
    h.generation = now;
    TakeAll(h, ports, &monitors);
  }
  for (auto& p : ports) Close(*p);
}

// The monitor that the printer's driver names and that is registered: its name and library.
struct MonitorName {
  std::u16string name;
  std::u16string library;
  std::u16string port;
};
std::optional<MonitorName> MonitorOf(std::u16string_view printerName) {
  Session session;
  auto printer = LoadPrinter(printerName);
  if (!printer) return std::nullopt;
  auto driver = FindDriver(LocalEnvironment(), printer->driver);
  if (!driver || driver->monitor.empty()) return std::nullopt;
  registry::Key key;
  const std::u16string path = std::u16string(kLanguageMonitorsKey) + u"\\" + driver->monitor;
  if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  auto library = key.String(u"Driver");
  if (!library || library->empty()) return std::nullopt;
  const auto comma = printer->port.find(u',');
  return MonitorName{driver->monitor, *library, printer->port.substr(0, comma)};
}

// Loads and initialises a monitor once per machine root; null (last error set) when it cannot be.
std::shared_ptr<LoadedMonitor> Load(const MonitorName& which) {
  auto& h = hosted();
  const std::u16string key = Upper(which.name);
  {
    std::lock_guard g(h.lock);
    if (auto it = h.monitors.find(key); it != h.monitors.end()) return it->second;
  }
  auto m = std::make_shared<LoadedMonitor>();
  m->name = which.name;
  m->module = LoadLibraryW(which.library.c_str());
  if (!m->module) return nullptr;
  FARPROC entry = GetProcAddress(m->module, "InitializeMonitorEx");
  if (!entry) return nullptr;
  std::u16string root = std::u16string(kLanguageMonitorsKey) + u"\\" + which.name;
  m->eightBit = system::CurrentFlavour() == system::Flavour::Win9x;
  if (m->eightBit) {
    std::string root8 = codepage::ToAnsi(root);
    if (!reinterpret_cast<PFN_InitializeMonitorExA>(entry)(root8.data(), &m->table9x)) return nullptr;
    const MONITOR_9X& t = m->table9x;
    if (!t.pfnOpenPortEx || !t.pfnStartDocPort || !t.pfnWritePort || !t.pfnEndDocPort || !t.pfnClosePort)
      return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  } else {
    if (!reinterpret_cast<PFN_InitializeMonitorEx>(entry)(root.data(), &m->table)) return nullptr;
    const MONITOR& t = m->table;
    if (!t.pfnOpenPortEx || !t.pfnStartDocPort || !t.pfnWritePort || !t.pfnEndDocPort || !t.pfnClosePort)
      return Fail(ERROR_PROC_NOT_FOUND, nullptr);
  }
  std::lock_guard g(h.lock);
  auto [it, added] = h.monitors.emplace(key, m);
  return it->second;  // another thread may have come first: its copy wins, this one unloads
}

// The open port of a monitor for a printer, opened at first use; null (last error set) when the
// monitor does not open it.
std::shared_ptr<MonitorPort> PortOf(const std::shared_ptr<LoadedMonitor>& monitor, std::u16string_view port,
                                    std::u16string_view printer) {
  auto& h = hosted();
  const std::u16string key = Upper(port);
  std::shared_ptr<MonitorPort> old;
  {
    std::lock_guard g(h.lock);
    if (auto it = h.ports.find(key); it != h.ports.end()) {
      if (it->second->monitor == monitor) return it->second;
      old = it->second;  // the port went to another monitor
      h.ports.erase(it);
    }
  }
  if (old) Close(*old);
  auto p = std::make_shared<MonitorPort>();
  p->monitor = monitor;
  p->port = port;
  if (!monitor->OpenPortEx(port, printer, &p->handle)) return nullptr;
  std::lock_guard g(h.lock);
  h.ports[key] = p;
  return p;
}

// Closes the handles of ports that no printer uses any more with their monitor: printers deleted or
// moved by another process (this one closes at once, Session::ClosePortLater).
void Prune() {
  std::set<std::pair<std::u16string, std::u16string>> used;  // upper-cased port and monitor
  {
    Session session;
    for (const auto& name : PrinterNames()) {
      auto printer = LoadPrinter(name);
      if (!printer) continue;
      auto driver = FindDriver(LocalEnvironment(), printer->driver);
      if (!driver || driver->monitor.empty()) continue;
      used.emplace(Upper(printer->port.substr(0, printer->port.find(u','))), Upper(driver->monitor));
    }
  }
  auto& h = hosted();
  std::vector<std::shared_ptr<MonitorPort>> unused;
  {
    std::lock_guard g(h.lock);
    for (auto it = h.ports.begin(); it != h.ports.end();) {
      if (used.count({it->first, Upper(it->second->monitor->name)})) {
        ++it;
      } else {
        unused.push_back(it->second);
        it = h.ports.erase(it);
      }
    }
  }
  for (auto& p : unused) Close(*p);
}

// The port of the printer's language monitor; nullopt when the printer has none (no error), null
// when it has one that cannot be loaded or opened (last error set).
std::optional<std::shared_ptr<MonitorPort>> MonitorPortFor(std::u16string_view printer) {
  FollowRoot();
  Prune();
  auto which = MonitorOf(printer);
  if (!which) return std::nullopt;
  std::lock_guard opening(hosted().opening);
  auto monitor = Load(*which);
  if (!monitor) return std::shared_ptr<MonitorPort>();
  return PortOf(monitor, which->port, printer);
}

// The printer's port when its language monitor has it open now; null otherwise. Never loads or
// opens, so it may be called from a monitor's own open.
std::shared_ptr<MonitorPort> OpenMonitorPortFor(std::u16string_view printer) {
  FollowRoot();
  auto& h = hosted();
  {
    // No port open, none of the printer's: its records are not read (every printer-data value the
    // printer lacks asks here).
    std::lock_guard g(h.lock);
    if (h.ports.empty()) return nullptr;
  }
  auto which = MonitorOf(printer);
  if (!which) return nullptr;
  std::lock_guard g(h.lock);
  auto it = h.ports.find(Upper(which->port));
  if (it == h.ports.end() || !EqualNoCase(it->second->monitor->name, which->name)) return nullptr;
  return it->second;
}

BOOL WriteAllTo(const LoadedMonitor& m, HANDLE port, std::span<const BYTE> bytes,
                const std::function<bool()>& cancelled) {
  for (int stalls = 0; !bytes.empty();) {
    if (cancelled && cancelled()) return TRUE;
    DWORD written = 0;
    if (!m.Write(port, const_cast<BYTE*>(bytes.data()), DWORD(bytes.size()), &written)) return FALSE;
    if (written == 0 && ++stalls == kMaxStalls) return Fail(ERROR_WRITE_FAULT, FALSE);
    if (written) stalls = 0;
    bytes = bytes.subspan(std::min<std::size_t>(written, bytes.size()));
  }
  return TRUE;
}

}  // namespace

std::optional<BOOL> SendThroughLanguageMonitor(const MonitorJob& job) {
  auto found = MonitorPortFor(job.printer);
  if (!found) return std::nullopt;
  auto p = *found;
  if (!p) return FALSE;
  std::lock_guard jobs(p->jobs);
  std::shared_lock use(p->use);
  if (p->closed) return Fail(ERROR_INVALID_HANDLE, FALSE);
  const LoadedMonitor& m = *p->monitor;
  if (!m.StartDoc(p->handle, job.printer, job.jobId, job.document)) return FALSE;
  BOOL ok = TRUE;
  for (const auto& chunk : *job.chunks) {
    if (!ok || (job.cancelled && job.cancelled())) break;
    ok = WriteAllTo(m, p->handle, chunk, job.cancelled);
  }
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!m.EndDoc(p->handle) && ok) {
    ok = FALSE;
    error = GetLastError();
  }
  if (ok) return TRUE;
  return Fail(error ? error : ERROR_WRITE_FAULT, FALSE);
}

std::optional<DWORD> PrinterDataFromMonitor(std::u16string_view printer, std::u16string_view value, LPDWORD type,
                                            LPBYTE data, DWORD size, LPDWORD needed) {
  auto p = OpenMonitorPortFor(printer);
  if (!p) return std::nullopt;
  std::shared_lock use(p->use);
  if (p->closed || !p->monitor->HasPrinterData()) return std::nullopt;
  DWORD returned = 0;
  SetLastError(ERROR_SUCCESS);
  const BOOL ok = p->monitor->PrinterData(p->handle, value, data, size, &returned);
  if (type) *type = REG_BINARY;
  *needed = returned;
  if (ok) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  return error ? error : ERROR_FILE_NOT_FOUND;
}

void CloseMonitorPort(std::u16string_view port) {
  auto& h = hosted();
  std::shared_ptr<MonitorPort> p;
  {
    std::lock_guard g(h.lock);
    auto it = h.ports.find(Upper(port));
    if (it == h.ports.end()) return;
    p = it->second;
    h.ports.erase(it);
  }
  Close(*p);
}

LONG RegisterLanguageMonitor(std::u16string_view name, std::u16string_view library) {
  if (!ValidKeyName(name)) return ERROR_INVALID_PARAMETER;
  registry::Key key;
  const std::u16string path = std::u16string(kLanguageMonitorsKey) + u"\\" + std::u16string(name);
  if (LONG rc = key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS); rc != ERROR_SUCCESS) return rc;
  return key.SetString(u"Driver", library);
}

void CloseLanguageMonitors() {
  auto& h = hosted();
  std::vector<std::shared_ptr<MonitorPort>> ports;
  {
    std::lock_guard g(h.lock);
    TakeAll(h, ports, nullptr);
  }
  for (auto& p : ports) Close(*p);
}

void UnloadLanguageMonitors() {
  auto& h = hosted();
  std::lock_guard opening(h.opening);
  std::vector<std::shared_ptr<MonitorPort>> ports;
  std::vector<std::shared_ptr<LoadedMonitor>> monitors;
  {
    std::lock_guard g(h.lock);
    TakeAll(h, ports, &monitors);
  }
  for (auto& p : ports) Close(*p);
  ports.clear();
  monitors.clear();  // each is freed with its last port
}

}  // namespace tova::spooler
