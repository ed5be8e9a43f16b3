// The language monitor (TOVM2LMN, TOVM2LMK, TOVM2LM): the spooler's print monitor for the system's
// printers. Every port is opened through the port manager and bound to an engine through the status
// manager; a document's job stream goes to the engine page by page (job_stream.h); the status
// window's status queries are answered; a job deleted in the spooler is cancelled in the engine.
// Ports named \\server\share go to the underlying port monitor untouched.
//
// The module's state is one Monitor, made when the module is loaded and ended when it is unloaded;
// InitializeMonitorEx binds it to the status manager and the port manager. Port records live in the
// layer's handle table and each keeps a reference to the monitor, so a call on a port handle finds
// it there; only the entries whose Windows interface carries no context of ours reach it through
// the one owner at the end of this file. The port list and every record's printer name, job id,
// flags and instance pointer are guarded by the monitor's lock. No lock is held while the status
// manager opens a printer (it may call back into this module from its own thread): a port being
// opened is already in the list, so a second open of it is refused while the first runs.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "job_stream.h"
#include "tova/bytes.h"
#include "win/codepage.h"
#include "win/export.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/module.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"

namespace tova::lm {
namespace {

constexpr DWORD kRecordSignature = 0x5051;
// Record flags.
constexpr DWORD kDocStarted = 0x1;
constexpr DWORD kFirstWrite = 0x2;
constexpr DWORD kDocOpen = 0x40;
constexpr DWORD kJobActive = 0x80;
constexpr DWORD kPassThrough = 0x1000;

constexpr DWORD kWatchPeriod = 3000;

// Texts of the build's kind as UTF-16 and back (the 8-bit build's are in the ANSI code page).
#if defined(TOVA_OS_9X)
std::u16string Wide(View s) {
  if (s.empty()) return {};
  std::u16string out(s.size(), u'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), out.data(), int(out.size()));
  out.resize(std::size_t(std::max(n, 0)));
  return out;
}

String FromWide(std::u16string_view s) {
  if (s.empty()) return {};
  std::string out(s.size() * 2 + 1, '\0');
  const int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), out.data(), int(out.size()), nullptr, nullptr);
  out.resize(std::size_t(std::max(n, 0)));
  return out;
}
#else
std::u16string Wide(View s) { return std::u16string(s); }
String FromWide(std::u16string_view s) { return String(s); }
#endif

bool SameName(View a, View b) { return tova::EqualNoCase(Wide(a), Wide(b)); }

// \\server\share: two backslashes, a server name, one backslash, a share name, nothing more.
bool IsShareName(View s) {
  if (s.size() < 5 || s[0] != '\\' || s[1] != '\\') return false;
  const std::size_t slash = s.find('\\', 2);
  if (slash == View::npos || slash == 2 || slash + 1 == s.size()) return false;
  return s.find('\\', slash + 1) == View::npos;
}

struct PortRecord;

// The monitor's state.
struct Monitor {
  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();  // detaches

  // Guards the port list and every record's fields marked below.
  std::mutex lock;
  std::vector<std::shared_ptr<PortRecord>> ports;

  std::mutex initLock;  // InitializeMonitorEx and the module's end
  bool initialised = false;
  HMODULE statusManager = nullptr;
  HMODULE portManager = nullptr;
  PFN_SmInit smInit = nullptr;
  PFN_SmOpenPrinter smOpenPrinter = nullptr;
  PFN_SmClosePort smClosePort = nullptr;
  PFN_SmTerminate smTerminate = nullptr;
  MonitorTable pm{};  // the port manager's table
  String root;

  HANDLE watchThread = nullptr;
  HANDLE wake = nullptr;
  std::atomic<bool> run{false};

  bool exitHookSet = false;  // under initLock
};

using Lock = std::lock_guard<std::mutex>;

template <class F>
void KeepingLastError(F call) {
  const DWORD error = GetLastError();
  call();
  tova::RecordError(error);
}

class Host;

struct PortRecord final : tova::HandleObject {
  explicit PortRecord(Monitor& m) : monitor(m) {}

  Monitor& monitor;
  DWORD signature = kRecordSignature;
  String portName;  // up to the first ","
  HANDLE self = nullptr;
  HANDLE portHandle = nullptr;  // the port manager's, or the underlying monitor's for a pass-through port
  MonitorTable underlying{};
  bool passThrough = false;  // a \\server\share port (flag 0x1000, kept apart: it never changes)
  // Under monitor.lock:
  DWORD flags = 0;
  String printerName;
  DWORD jobId = 0;
  SmPort* instance = nullptr;
  // The engine of the document, written under monitor.lock at StartDocPort; the document's own
  // calls read them, other threads copy them under monitor.lock:
  HANDLE engine = nullptr;
  EngineTable table{};
  std::unique_ptr<Host> host;
  std::unique_ptr<JobStream> stream;
};

std::shared_ptr<PortRecord> Lookup(HANDLE h) {
  auto r = tova::LookupHandleAs<PortRecord>(h);
  if (!r) tova::RecordError(ERROR_INVALID_HANDLE);
  return r;
}

// The instance's spooler printer handle, opened when it is not (the monitor's lock held).
HANDLE SpoolerPrinterLocked(SmPort* inst) {
  if (inst == nullptr) return nullptr;
  if (inst->spoolerPrinter == nullptr && inst->printerName != nullptr) {
    std::u16string name = Wide(inst->printerName);
    HANDLE h = nullptr;
    if (OpenPrinterW(name.c_str(), &h, nullptr)) inst->spoolerPrinter = h;
  }
  return inst->spoolerPrinter;
}

// GetJob level 1 of `jobId` (the layer's spooler answers that level; its status and page count are
// the fields the monitor reads).
std::optional<std::vector<BYTE>> ReadJobRecord(HANDLE printer, DWORD jobId) {
  if (printer == nullptr) return std::nullopt;
  DWORD needed = 0;
  GetJobW(printer, jobId, 1, nullptr, 0, &needed);
  if (needed < sizeof(JOB_INFO_1W)) return std::nullopt;
  std::vector<BYTE> buffer(needed);
  if (!GetJobW(printer, jobId, 1, buffer.data(), needed, &needed)) return std::nullopt;
  return buffer;
}

// A temporary file of spool mode: created by GetTempFileName (a new file, never an existing one),
// opened without sharing, deleted when closed.
class TempFile final : public SpoolFile {
 public:
  static std::unique_ptr<TempFile> Create(const char16_t* prefix) {
    WCHAR folder[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    WCHAR name[MAX_PATH + 1] = {};
    if (GetTempFileNameW(folder, prefix, 0, name) == 0) return nullptr;
    HANDLE h =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      KeepingLastError([&] { DeleteFileW(name); });
      return nullptr;
    }
    return std::unique_ptr<TempFile>(new TempFile(h, name));
  }
  ~TempFile() override {
    KeepingLastError([&] {
      CloseHandle(handle_);
      DeleteFileW(name_.c_str());
    });
  }
  bool Append(const std::uint8_t* data, std::size_t size) override {
    if (SetFilePointer(handle_, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER) return false;
    DWORD written = 0;
    if (!WriteFile(handle_, data, DWORD(size), &written, nullptr)) return false;
    if (written != size) return tova::Fail(ERROR_WRITE_FAULT, false);
    size_ += size;
    return true;
  }
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset > 0x7FFFFFFF) return tova::Fail(ERROR_INVALID_DATA, false);
    if (SetFilePointer(handle_, LONG(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    DWORD read = 0;
    if (!ReadFile(handle_, out, DWORD(size), &read, nullptr)) return false;
    if (read != size) return tova::Fail(ERROR_INVALID_DATA, false);
    return true;
  }
  const std::u16string& name() const { return name_; }

 private:
  TempFile(HANDLE h, std::u16string name) : handle_(h), name_(std::move(name)) {}
  HANDLE handle_;
  std::u16string name_;
  std::uint64_t size_ = 0;
};

// What the job stream reaches: the engine bound at StartDocPort, the spooler and the temp folder.
class Host final : public JobHost {
 public:
  explicit Host(PortRecord& r) : r_(r) {}

  void* Alloc(void* address, std::size_t size, DWORD type) override {
    return r_.table.Alloc(r_.engine, address, size, type, PAGE_READWRITE);
  }
  void Free(void* address) override {
    {
      Lock lock(r_.monitor.lock);
      if (r_.instance == nullptr) return;  // the printer is gone, and with it the engine's memory
    }
    KeepingLastError([&] { r_.table.Free(r_.engine, address, 0, MEM_RELEASE); });
  }
  bool WritePage(void* buffer, DWORD size) override { return r_.table.WritePage(r_.engine, buffer, size); }
  bool SetJobInfo(DWORD expectedPages, bool withJob, const std::uint8_t* beginJob) override {
    return r_.table.SetJobInfo(r_.engine, expectedPages, withJob && job_ ? &info_ : nullptr,
                               const_cast<LPBYTE>(beginJob));
  }
  std::optional<JobFacts> ReadJob() override {
    HANDLE printer;
    DWORD jobId;
    {
      Lock lock(r_.monitor.lock);
      printer = SpoolerPrinterLocked(r_.instance);
      jobId = r_.jobId;
    }
    job_ = ReadJobRecord(printer, jobId);
    if (!job_) return std::nullopt;
    const auto* j = reinterpret_cast<const JOB_INFO_1W*>(job_->data());
    texts_[0] = FromWide(j->pPrinterName ? j->pPrinterName : u"");
    texts_[1] = FromWide(j->pMachineName ? j->pMachineName : u"");
    texts_[2] = FromWide(j->pUserName ? j->pUserName : u"");
    texts_[3] = FromWide(j->pDocument ? j->pDocument : u"");
    texts_[4] = FromWide(j->pDatatype ? j->pDatatype : u"");
    info_ = JobInfo2{};
    info_.JobId = j->JobId;
    info_.pPrinterName = texts_[0].data();
    info_.pMachineName = texts_[1].data();
    info_.pUserName = texts_[2].data();
    info_.pDocument = texts_[3].data();
    info_.pDatatype = texts_[4].data();
    info_.Status = j->Status;
    info_.Priority = j->Priority;
    info_.Position = j->Position;
    info_.TotalPages = j->TotalPages;
    info_.Submitted = j->Submitted;
    info_.PagesPrinted = j->PagesPrinted;
    return JobFacts{j->Status, j->TotalPages};
  }
  std::optional<bool> PrinterQueued() override {
    HANDLE printer;
    {
      Lock lock(r_.monitor.lock);
      printer = SpoolerPrinterLocked(r_.instance);
    }
    if (printer == nullptr) return std::nullopt;
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2W)) return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(printer, 2, buffer.data(), needed, &needed)) return std::nullopt;
    return (reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Attributes & PRINTER_ATTRIBUTE_QUEUED) != 0;
  }
  std::unique_ptr<SpoolFile> CreateSpoolFile(const char16_t* prefix) override { return TempFile::Create(prefix); }
  void SetJobActive(bool active) override {
    Lock lock(r_.monitor.lock);
    if (active)
      r_.flags |= kJobActive;
    else
      r_.flags &= ~kJobActive;
  }
  void ConvertFormName(std::uint8_t* name) override {
#if defined(TOVA_OS_9X)
    {
      constexpr std::size_t kBytes = 64;
      char16_t wide[kBytes / 2 + 1] = {};
      std::size_t n = 0;
      while (n < kBytes / 2 && (wide[n] = char16_t(LoadLe16(name + 2 * n))) != 0) ++n;
      char narrow[kBytes] = {};
      const int m = n ? WideCharToMultiByte(CP_ACP, 0, wide, int(n), narrow, int(kBytes - 1), nullptr, nullptr) : 0;
      std::memset(name, 0, kBytes);
      std::memcpy(name, narrow, std::size_t(std::clamp(m, 0, int(kBytes - 1))));
    }
#else
    (void)name;  // the NT-family engine reads the name as UTF-16
#endif
  }

 private:
  PortRecord& r_;
  std::optional<std::vector<BYTE>> job_;
  JobInfo2 info_{};
  String texts_[5];
};

void RemoveRecord(const std::shared_ptr<PortRecord>& r) {
  Monitor& m = r->monitor;
  Lock lock(m.lock);
  std::erase(m.ports, r);
}

// Opens (or finds) the instance of (printer, port), no lock held.
bool OpenInstance(const Char* printer, PortRecord& r, SmPort** inst) {
  *inst = nullptr;
  Monitor& m = r.monitor;
  if (m.smOpenPrinter == nullptr) return tova::Fail(ERROR_NOT_READY, false);
  return m.smOpenPrinter(printer, r.portName.c_str(), r.portHandle, &m.pm, inst) && *inst != nullptr;
}

// DeleteJob with the monitor's lock held.
bool DeleteJobLocked(Monitor& m, DWORD jobId) {
  for (auto& r : m.ports) {
    if (r->jobId != jobId || r->instance == nullptr || r->passThrough) continue;
    r->flags &= ~kJobActive;
    HANDLE printer = SpoolerPrinterLocked(r->instance);
    return printer != nullptr && SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_CANCEL);
  }
  return false;
}

// The status manager's callbacks: a job deleted, a printer deleted, a printer renamed.
void DeleteJob(Monitor& m, DWORD jobId) {
  tova::GuardedVoid([&] {
    Lock lock(m.lock);
    DeleteJobLocked(m, jobId);
  });
}

void DeletePrinter(Monitor& m, const Char* printerName) {
  tova::GuardedVoid([&] {
    if (printerName == nullptr) return;
    const View name(printerName);
    Lock lock(m.lock);
    for (auto& r : m.ports) {
      if (!SameName(r->printerName, name)) continue;
      if ((r->flags & kJobActive) && r->instance) {
        r->flags &= ~kJobActive;
        DeleteJobLocked(m, r->jobId);
        r->instance->table.Control(r->instance->engine, JOBREQ_CANCEL, r->jobId);
      }
      r->instance = nullptr;
    }
  });
}

void PrinterNameChange(Monitor& m, const Char* oldName, const Char* newName) {
  tova::GuardedVoid([&] {
    if (oldName == nullptr || newName == nullptr) return;
    Lock lock(m.lock);
    for (auto& r : m.ports)
      if (SameName(r->printerName, oldName)) r->printerName = newName;
  });
}

// The job watch: every 3 s (or when woken) a job active on a port whose spooler job is being deleted
// is cancelled in the engine. Its parameter is the monitor.
DWORD WINAPI JobWatch(LPVOID parameter) {
  Monitor& m = *static_cast<Monitor*>(parameter);
  while (m.run.load()) {
    tova::GuardedVoid([&] {
      Lock lock(m.lock);
      for (auto& r : m.ports) {
        if (!(r->flags & kJobActive) || r->instance == nullptr || r->instance->spoolerPrinter == nullptr) continue;
        const auto job = ReadJobRecord(r->instance->spoolerPrinter, r->jobId);
        if (!job || !(reinterpret_cast<const JOB_INFO_1W*>(job->data())->Status & JOB_STATUS_DELETING)) continue;
        r->flags &= ~kJobActive;
        r->instance->table.Control(r->instance->engine, JOBREQ_CANCEL, r->jobId);
      }
    });
    if (!m.run.load()) break;
    WaitForSingleObject(m.wake, kWatchPeriod);
  }
  return 0;
}

// Ends the job-watch thread: at once through the wake event, waiting at most 20 x 500 ms.
void StopWatch(Monitor& m) {
  if (m.watchThread == nullptr) return;
  m.run.store(false);
  if (m.wake) SetEvent(m.wake);
  for (int i = 0; i < 20; ++i)
    if (WaitForSingleObject(m.watchThread, 500) == WAIT_OBJECT_0) break;
  CloseHandle(m.watchThread);
  m.watchThread = nullptr;
  if (m.wake) CloseHandle(m.wake);
  m.wake = nullptr;
}

void UnloadLibraries(Monitor& m) {
  if (m.statusManager) {
    if (m.smTerminate) m.smTerminate();
    FreeLibrary(m.statusManager);
  }
  m.statusManager = nullptr;
  m.smInit = nullptr;
  m.smOpenPrinter = nullptr;
  m.smClosePort = nullptr;
  m.smTerminate = nullptr;
  if (m.portManager) FreeLibrary(m.portManager);
  m.portManager = nullptr;
  m.pm = MonitorTable{};
  m.root.clear();
}

// ---- Port calls ----------------------------------------------------------------------------------

// OpenPortEx of the monitor `m`.
BOOL OpenPort(Monitor& m, Str portName, Str printerName, PHANDLE handle, MonitorTable* underlying) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (portName == nullptr || handle == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    *handle = nullptr;
    const View full(portName);
    auto r = std::make_shared<PortRecord>(m);
    r->portName = String(full.substr(0, full.find(',')));
    if (printerName) r->printerName = printerName;
    if (underlying) r->underlying = *underlying;
    const bool share = IsShareName(full);
    {
      Lock lock(m.lock);
      if (!m.initialised) return tova::Fail(ERROR_NOT_READY, FALSE);
      for (auto& other : m.ports)
        if (SameName(other->portName, r->portName)) return tova::Fail(ERROR_BUSY, FALSE);
      if (share) {
        r->flags |= kPassThrough;
        r->passThrough = true;
      }
      m.ports.push_back(r);  // taken: a second open of this port is refused from here on
    }
    bool ok;
    if (share) {
      ok = r->underlying.pfnOpenPort && r->underlying.pfnOpenPort(portName, &r->portHandle);
      if (!ok && !r->underlying.pfnOpenPort) tova::RecordError(ERROR_INVALID_FUNCTION);
    } else {
      ok = m.pm.pfnOpenPortEx(r->portName.data(), printerName, &r->portHandle, underlying);
      SmPort* inst = nullptr;
      if (ok && !(ok = printerName != nullptr && OpenInstance(printerName, *r, &inst))) {
        if (printerName == nullptr) tova::RecordError(ERROR_INVALID_PARAMETER);
        KeepingLastError([&] { m.pm.pfnClosePort(r->portHandle); });
      }
      Lock lock(m.lock);
      r->instance = inst;
    }
    if (!ok) {
      RemoveRecord(r);
      return FALSE;
    }
    r->self = tova::InsertHandle(r);
    *handle = r->self;
    return TRUE;
  });
}

BOOL StartDocPort(HANDLE handle, Str printerName, DWORD jobId, DWORD level, LPBYTE docInfo) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->passThrough) {
      {
        Lock lock(r->monitor.lock);
        r->jobId = jobId;
      }
      if (!r->underlying.pfnStartDocPort) return tova::Fail(ERROR_INVALID_FUNCTION, FALSE);
      return r->underlying.pfnStartDocPort(r->portHandle, printerName, jobId, level, docInfo);
    }
    if (printerName == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    {
      Lock lock(r->monitor.lock);
      if (r->flags & kDocStarted) return tova::Fail(ERROR_BUSY, FALSE);
      r->flags |= kDocStarted;
    }
    auto undo = [&] {
      Lock lock(r->monitor.lock);
      r->flags &= ~kDocStarted;
      return FALSE;
    };
    // The packet buffer first: when it cannot be had, the engine has not been asked for anything.
    std::unique_ptr<Host> host;
    std::unique_ptr<JobStream> stream;
    try {
      host = std::make_unique<Host>(*r);
      stream = std::make_unique<JobStream>(*host);
    } catch (const std::bad_alloc&) {
      tova::RecordError(ERROR_NOT_ENOUGH_MEMORY);
      return undo();
    }
    SmPort* inst = nullptr;
    if (!OpenInstance(printerName, *r, &inst)) return undo();
    const HANDLE engine = inst->engine;
    const EngineTable table = inst->table;
    if (!table.StartDoc || !table.StartDoc(engine, printerName, jobId, level, docInfo)) return undo();
    r->host = std::move(host);
    r->stream = std::move(stream);
    Lock lock(r->monitor.lock);
    r->engine = engine;
    r->table = table;
    r->instance = inst;
    if (!SameName(r->printerName, printerName)) r->printerName = printerName;
    r->jobId = jobId;
    r->flags = (r->flags & ~kJobActive) | kFirstWrite | kDocOpen;
    return TRUE;
  });
}

BOOL WritePort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD written) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (written) *written = 0;
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (written == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (r->passThrough) {
      if (!r->underlying.pfnWritePort) return tova::Fail(ERROR_INVALID_FUNCTION, FALSE);
      return r->underlying.pfnWritePort(r->portHandle, buffer, size, written);
    }
    {
      Lock lock(r->monitor.lock);
      if (r->instance == nullptr || !(r->flags & kDocOpen) || !r->stream) return tova::Fail(ERROR_NOT_READY, FALSE);
      if (r->flags & kFirstWrite) {
        if (SpoolerPrinterLocked(r->instance) == nullptr) return FALSE;
        r->flags &= ~kFirstWrite;
      }
    }
    return r->stream->Write(buffer, size, written);
  });
}

BOOL ReadPort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (read) *read = 0;
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->passThrough) {
      if (!r->underlying.pfnReadPort) return tova::Fail(ERROR_INVALID_FUNCTION, FALSE);
      return r->underlying.pfnReadPort(r->portHandle, buffer, size, read);
    }
    HANDLE engine;
    EngineTable table;
    {
      Lock lock(r->monitor.lock);
      if (r->instance == nullptr || !(r->flags & kDocOpen)) return tova::Fail(ERROR_NOT_READY, FALSE);
      engine = r->engine;
      table = r->table;
    }
    return table.ReadPort(engine, buffer, size, read);
  });
}

// Ends the document: the job stream's buffers and files go first, on every path.
BOOL EndDocument(PortRecord& r) {
  SmPort* inst;
  {
    Lock lock(r.monitor.lock);
    if (!(r.flags & kDocStarted)) return tova::Fail(ERROR_NOT_READY, FALSE);
    inst = r.instance;
    r.flags &= ~kDocOpen;
  }
  if (r.stream) r.stream->Close();
  r.stream.reset();
  r.host.reset();
  BOOL ok = TRUE;
  if (inst == nullptr)
    ok = tova::Fail(ERROR_NOT_READY, FALSE);
  else if (!r.table.EndDoc(r.engine))
    ok = FALSE;
  Lock lock(r.monitor.lock);
  r.flags &= ~(kJobActive | kFirstWrite | kDocStarted);
  if (r.instance && r.instance->spoolerPrinter) {
    KeepingLastError([&] { ClosePrinter(r.instance->spoolerPrinter); });
    r.instance->spoolerPrinter = nullptr;
  }
  return ok;
}

BOOL EndDocPort(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->passThrough) {
      if (r->underlying.pfnEndDocPort) r->underlying.pfnEndDocPort(r->portHandle);
      return TRUE;
    }
    return EndDocument(*r);
  });
}

BOOL ClosePort(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = tova::CloseHandleAs<PortRecord>(handle);
    if (!r) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (r->passThrough) {
      if (r->underlying.pfnClosePort) r->underlying.pfnClosePort(r->portHandle);
    } else {
      bool docOpen;
      {
        Lock lock(r->monitor.lock);
        docOpen = r->flags & kDocStarted;
      }
      if (docOpen) EndDocument(*r);  // a port closed in mid-document leaves nothing behind
      if (r->monitor.smClosePort) r->monitor.smClosePort(r->portName.c_str());
      if (r->monitor.pm.pfnClosePort) r->monitor.pm.pfnClosePort(r->portHandle);
    }
    RemoveRecord(r);
    return TRUE;
  });
}

BOOL GetPrinterDataFromPort(HANDLE handle, DWORD controlId, Str valueName, Str in, DWORD inSize, Str out, DWORD outSize,
                            LPDWORD needed) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto r = Lookup(handle);
    if (!r) return FALSE;
    if (r->passThrough) {
      if (!r->underlying.pfnGetPrinterDataFromPort) return tova::Fail(ERROR_INVALID_FUNCTION, FALSE);
      return r->underlying.pfnGetPrinterDataFromPort(r->portHandle, controlId, valueName, in, inSize, out, outSize,
                                                     needed);
    }
    HANDLE engine;
    EngineTable table;
    {
      Lock lock(r->monitor.lock);
      if (r->instance == nullptr || !(r->flags & kDocOpen)) return tova::Fail(ERROR_NOT_READY, FALSE);
      engine = r->engine;
      table = r->table;
    }
    auto* inBytes = reinterpret_cast<LPBYTE>(in);
    auto* outBytes = reinterpret_cast<LPBYTE>(out);
    if (controlId != 0)
      return table.GetPrinterData(engine, controlId, valueName, inBytes, inSize, outBytes, outSize, needed);
    if (valueName == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    const View value(valueName);
    if (SameName(value, FromWide(u"AnsiCodePage"))) {
      if (needed) *needed = 4;
      if (out == nullptr || outSize < 4) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      StoreLe32(outBytes, GetACP());
      return TRUE;
    }
    const std::size_t colon = value.find(':');
    if (colon == View::npos) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    const String name(value.substr(0, colon)), printer(value.substr(colon + 1));
    SmPort* target = nullptr;
    const bool opened = OpenInstance(printer.c_str(), *r, &target);
    if (SameName(name, FromWide(u"GetStatus"))) return opened;
    if (!opened) return FALSE;
    return target->table.GetPrinterData(target->engine, 0, name.c_str(), inBytes, inSize, outBytes, outSize, needed);
  });
}

void FillTable(MonitorTable* table);

// Detach: the job watch ends at once, the status manager terminates, both libraries go. A second
// call finds nothing left to do.
//
// Runs under the loader's lock with no other call in the module (the spooler unloads a monitor it
// no longer calls), so the initialisation lock is not taken: Initialize holds it while it loads
// libraries, which takes the loader's lock.
void Detach(Monitor& m) {
  StopWatch(m);
  std::vector<std::shared_ptr<PortRecord>> left;
  {
    Lock lock(m.lock);
    left.swap(m.ports);
    m.initialised = false;
  }
  for (auto& r : left)
    if (r->self) tova::CloseHandleAs<PortRecord>(r->self);
  left.clear();
  UnloadLibraries(m);
}

// Detach when the module is unloaded. A monitor still loaded when the process exits (a spooler keeps
// its monitors) detaches from an exit hook that Initialize sets once it has loaded its libraries:
// exit hooks and the destructors of libraries run in the reverse order of their making, so the hook
// runs while the status manager and the port manager still stand, where this destructor would run
// after theirs.
Monitor::~Monitor() { Detach(*this); }

// InitializeMonitorEx of the monitor `m`: binds the status manager and the port manager, starts the
// job watch and fills the spooler's table (all or nothing). A second call only fills the table
// again. `callbacks` go to the status manager; `exitHook` detaches `m` when the process exits.
BOOL Initialize(Monitor& m, Str registryRoot, MonitorTable* monitor, const SmCallbacks& callbacks,
                void (*exitHook)()) noexcept {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (monitor == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    Lock init(m.initLock);
    if (m.initialised) {
      FillTable(monitor);
      return TRUE;
    }
    m.statusManager = LoadLibraryW(kStatusManager);
    if (m.statusManager == nullptr) return FALSE;
    m.smInit = reinterpret_cast<PFN_SmInit>(GetProcAddress(m.statusManager, "SmSpl_Init"));
    m.smOpenPrinter = reinterpret_cast<PFN_SmOpenPrinter>(GetProcAddress(m.statusManager, "SmSpl_OpenPrinter"));
    m.smClosePort = reinterpret_cast<PFN_SmClosePort>(GetProcAddress(m.statusManager, "SmSpl_ClosePort"));
    m.smTerminate = reinterpret_cast<PFN_SmTerminate>(GetProcAddress(m.statusManager, "SmSpl_Terminate"));
    if (!m.smInit || !m.smOpenPrinter || !m.smClosePort || !m.smTerminate) {
      m.smTerminate = nullptr;  // never initialised: nothing to terminate
      UnloadLibraries(m);
      return tova::Fail(ERROR_PROC_NOT_FOUND, FALSE);
    }
    auto fail = [&] {
      KeepingLastError([&] {
        StopWatch(m);
        UnloadLibraries(m);
      });
      return FALSE;
    };
    m.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m.run.store(true);
    m.watchThread = m.wake ? CreateThread(nullptr, 0, JobWatch, &m, 0, nullptr) : nullptr;
    if (m.watchThread == nullptr) {
      m.smTerminate = nullptr;
      KeepingLastError([&] {
        m.run.store(false);
        if (m.wake) CloseHandle(m.wake);
        m.wake = nullptr;
        UnloadLibraries(m);
      });
      return FALSE;
    }
    if (registryRoot && *registryRoot) m.root = registryRoot;
    m.portManager = LoadLibraryW(kPortManager);
    auto pmInit = m.portManager
                      ? reinterpret_cast<PFN_InitializeMonitorEx>(GetProcAddress(m.portManager, "InitializeMonitorEx"))
                      : nullptr;
    if (m.portManager && !pmInit) tova::RecordError(ERROR_PROC_NOT_FOUND);
    m.pm = MonitorTable{};
    if (!pmInit || !pmInit(m.root.empty() ? nullptr : m.root.data(), &m.pm) || !m.pm.pfnOpenPortEx ||
        !m.pm.pfnClosePort)
      return fail();
    if (!m.smInit(&callbacks)) return fail();
    {
      Lock lock(m.lock);
      m.initialised = true;
    }
    if (!m.exitHookSet) m.exitHookSet = std::atexit(exitHook) == 0;
    FillTable(monitor);
    return TRUE;
  });
}

// ---- The owner -----------------------------------------------------------------------------------

// The module's one Monitor: made when the module is loaded, detached and ended when it is unloaded.
// The spooler's table and the status manager's callbacks are process-wide and carry no context of
// ours, so the entries below reach the monitor here; a call on a port handle finds it in the port
// record instead.
Monitor g_monitor;

BOOL OpenPortEx(Str portName, Str printerName, PHANDLE handle, MonitorTable* underlying) noexcept {
  return OpenPort(g_monitor, portName, printerName, handle, underlying);
}

void TOVMON_DeleteJob(DWORD jobId) { DeleteJob(g_monitor, jobId); }
void TOVMON_DeletePrinter(const Char* printerName) { DeletePrinter(g_monitor, printerName); }
void TOVMON_PrinterNameChange(const Char* oldName, const Char* newName) {
  PrinterNameChange(g_monitor, oldName, newName);
}

const SmCallbacks kCallbacks = {TOVMON_DeleteJob, TOVMON_DeletePrinter, TOVMON_PrinterNameChange};

void DetachAtExit() { Detach(g_monitor); }

void FillTable(MonitorTable* table) {
  std::memset(table, 0, sizeof(MonitorTable));
  table->pfnOpenPortEx = OpenPortEx;
  table->pfnStartDocPort = StartDocPort;
  table->pfnWritePort = WritePort;
  table->pfnReadPort = ReadPort;
  table->pfnEndDocPort = EndDocPort;
  table->pfnClosePort = ClosePort;
  table->pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
}

}  // namespace
}  // namespace tova::lm

using namespace tova::lm;

// Binds the status manager and the port manager, starts the job watch and fills the spooler's table
// (all or nothing). A second call only fills the table again.
TOVA_EXPORT BOOL InitializeMonitorEx(Str registryRoot, MonitorTable* monitor) noexcept {
  return Initialize(g_monitor, registryRoot, monitor, kCallbacks, DetachAtExit);
}
