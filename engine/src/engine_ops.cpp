// The twelve engine operations: open and close with the engine's threads, documents, job
// information, port reads, printer data, job requests and the printer name.
#include "engine_ops.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine_object.h"
#include "settings.h"
#include "text.h"
#include "win/clock.h"
#include "win/thread.h"

namespace tova::engine {

DWORD EngineThreadProc(LPVOID parameter);
DWORD NotifyThreadProc(LPVOID parameter);
DWORD WorkThreadProc(LPVOID parameter);

Engine::Engine() = default;
Engine::~Engine() { tag = 0; }

namespace {

constexpr SIZE_T kThreadStack = 8192;
constexpr DWORD kStopAll = STOP_ENGINE | STOP_NOTIFY | STOP_WORK;

Engine* FromHandle(HANDLE handle) {
  auto* e = static_cast<Engine*>(handle);
  return (e != nullptr && e->tag == kEngineTag) ? e : nullptr;
}

// A table call running on a caller's thread owns the engine until it returns.
class Call {
 public:
  explicit Call(Engine& e) : e_(e) { ++e_.owners; }
  ~Call() { ReleaseEngine(&e_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Engine& e_;
};

class Locked {
 public:
  explicit Locked(Engine& e) : e_(e) { e_.lock.Enter(); }
  ~Locked() { e_.lock.Leave(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Engine& e_;
};

// Exported operations never throw: an allocation failure becomes ERROR_NOT_ENOUGH_MEMORY.
template <class R, class F>
R Guarded(R failure, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, failure);
  } catch (...) {
    return tova::Fail(ERROR_GEN_FAILURE, failure);
  }
}

// A table call on an engine: the handle is checked, the call owns the engine until it returns and
// holds its lock while `body` runs, and nothing is thrown out of it.
template <class F>
BOOL OnEngine(HANDLE handle, F&& body) {
  Engine* e = FromHandle(handle);
  if (e == nullptr) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  Call call(*e);
  return Guarded(FALSE, [&]() -> BOOL {
    Locked locked(*e);
    return body(e);
  });
}

// Reads the port information and keeps its link mode and capability flags as the port's
// CurrentMode and Attribute.
bool StorePortInfo(Engine& e, std::span<std::uint8_t, port::port_info::kSize> info) {
  DWORD n = 0;
  if (!e.PortControl(port::PORTCTL_GET_PORT_INFO, {}, info, &n)) return false;
  if (n < port::port_info::kSize) return tova::Fail(ERROR_INVALID_DATA, false);
  const TString key = settings::PortKey(e.portName);
  return settings::WriteDword(HKEY_LOCAL_MACHINE, key, Widen("CurrentMode"), LoadLe32(info.data() + port::port_info::kLinkMode)) &&
         settings::WriteDword(HKEY_LOCAL_MACHINE, key, Widen("Attribute"), LoadLe32(info.data() + port::port_info::kCapabilities));
}

bool ApplyPortMode(Engine& e) {
  std::array<std::uint8_t, port::port_info::kSize> info{};
  DWORD n = 0;
  if (!e.PortControl(port::PORTCTL_GET_PORT_INFO, {}, info, &n)) return false;
  if (n < info.size()) return tova::Fail(ERROR_INVALID_DATA, false);
  StoreLe32(info.data() + port::port_info::kLinkMode, settings::PortMode(e.portName));
  if (!e.PortControl(port::PORTCTL_SET_PORT_INFO, info, {}, nullptr)) return false;
  return StorePortInfo(e, info);
}

void ClassifyPort(Engine& e) {
  std::array<std::uint8_t, 4> kind{};
  DWORD n = 0;
  e.portKind = (e.PortControl(port::PORTCTL_GET_PORT_KIND, {}, kind, &n) && n == kind.size())
                   ? LoadLe32(kind.data())
                   : port::PORTKIND_UNSUPPORTED;
  switch (e.portKind) {
    case port::PORTKIND_UNSUPPORTED:
      e.status |= PST_UNSUPPORTED_PORT;
      break;
    case port::PORTKIND_COMPLIANT:
      e.errorClass = PST_NETWORK_ERROR;
      break;
    case port::PORTKIND_LPT_USB:
    case port::PORTKIND_USBPRN:
    case port::PORTKIND_USB:
      e.errorClass = PST_COMM_ERROR;
      break;
    default:  // the own parallel-port device
      e.errorClass = PST_COMM_ERROR;
      if (kNtFamily) {
        std::array<std::uint8_t, port::port_info::kSize> info{};
        StorePortInfo(e, info);
      }
      break;
  }
}

void RequestCancel(Engine& e) {
  if (e.cancelFlag == 0 && (e.state & JS_ACTIVE)) {
    e.cancelFlag = 1;
    e.state |= JS_HOLD | JS_PAUSE_REQUEST | JS_CANCELLING;
  }
  e.engineEvent.Wake();
}

// How long close waits for the threads: five seconds, forty on a compliant network port that is
// unreachable (its monitor's calls take long to fail).
DWORD CloseWait(const Engine& e) {
  return (e.Compliant() && (e.status & PST_NETWORK_ERROR)) ? 40000 : 5000;
}

// Stops the threads of an engine already off the list and gives up the opener's ownership. A thread
// that is still inside a port call when the wait runs out keeps the engine alive and frees it when
// it ends; no status callback starts after this returns. At unload the wait has no limit, since
// the module's code goes with it.
void CloseEngine(Engine* e, bool unbounded) {
  e->lock.Enter();
  e->threadStop |= kStopAll;
  e->callback = nullptr;
  e->engineEvent.Wake();
  e->notifyEvent.Wake();
  e->workEvent.Wake();
  e->memoryEvent.Wake();
  const DWORD limit = unbounded ? INFINITE : CloseWait(*e);
  e->lock.Leave();
  // Closing from the engine's own status callback: the notify thread ends when the callback returns.
  const bool onNotifyThread = e->notifyThreadId.load() == GetCurrentThreadId();
  std::vector<HANDLE> waits;
  for (HANDLE t : {e->engineThread, e->notifyThread, e->workThread}) {
    if (t == nullptr) continue;
    ResumeThread(t);  // a thread left suspended by a failed open runs straight to its end
    if (!(onNotifyThread && t == e->notifyThread)) waits.push_back(t);
  }
  if (!waits.empty()) WaitForMultipleObjects(DWORD(waits.size()), waits.data(), TRUE, limit);
  ReleaseEngine(e);
}

BOOL StartThreads(Engine& e) {
  LPTHREAD_START_ROUTINE procs[3] = {EngineThreadProc, NotifyThreadProc, WorkThreadProc};
  HANDLE* slots[3] = {&e.engineThread, &e.notifyThread, &e.workThread};
  for (int i = 0; i < 3; ++i) {
    ++e.owners;
    *slots[i] = CreateThread(nullptr, kThreadStack, procs[i], &e, CREATE_SUSPENDED, nullptr);
    if (*slots[i] == nullptr) {
      --e.owners;
      return FALSE;
    }
  }
  for (HANDLE* t : slots) ResumeThread(*t);
  return TRUE;
}

// ---- the operations -------------------------------------------------------------------------------

BOOL Open(const TChar* portName, HANDLE portHandle, MonitorTable* monitor, HANDLE* engine, void* context,
          StatusCallback callback, const TChar* printerName) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (engine == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto e = std::make_unique<Engine>();
    e->portName = CopyText(portName);
    e->printerName = CopyText(printerName);
    e->driverName = settings::DriverName(e->printerName);
    e->profile = FindModelProfile(e->driverName);
    if (e->profile == nullptr) return tova::Fail(EMON_ERROR_NO_PROFILE, FALSE);
    if (!e->memoryEvent.Create() || !e->engineEvent.Create() || !e->notifyEvent.Create() || !e->workEvent.Create())
      return FALSE;
    e->portHandle = portHandle;
    if (monitor != nullptr) std::memcpy(&e->monitor, monitor, sizeof(MonitorTable));
    e->context = context;
    e->callback = callback;
    e->replyWaitLimit = settings::ReplyWaitLimit(e->printerName);
    e->statusSense = settings::StatusSense(e->printerName);
    e->printGuard = settings::PrintGuard(e->printerName);
    ClassifyPort(*e);

    LockEngineList();
    for (Engine* other = EngineListHead(); other != nullptr; other = other->next) {
      if (other->context == context) {
        UnlockEngineList();
        return tova::Fail(ERROR_BUSY, FALSE);
      }
    }
    PushEngine(e.get());
    UnlockEngineList();

    Engine* opened = e.release();
    if (!StartThreads(*opened)) {
      const DWORD error = GetLastError();
      LockEngineList();
      UnlinkEngine(opened);
      UnlockEngineList();
      CloseEngine(opened, true);
      return tova::Fail(error, FALSE);
    }
    *engine = opened;
    return TRUE;
  });
}

BOOL Close(HANDLE handle) {
  Engine* e = FromHandle(handle);
  if (e == nullptr) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  LockEngineList();
  const bool listed = UnlinkEngine(e);
  UnlockEngineList();
  if (!listed) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  CloseEngine(e, false);
  return TRUE;
}

BOOL StartDoc(HANDLE handle, const TChar* /*printerName*/, DWORD jobId, DWORD level, LPBYTE docInfo) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (e->state & JS_DOC_STARTED) return tova::Fail(EMON_ERROR_DOC_STARTED, FALSE);
    e->job.jobId = jobId;
    e->job.docLevel = level;
    if (docInfo != nullptr) {
      const auto* d = reinterpret_cast<const DocInfo1*>(docInfo);
      DocInfoCopy copy{CopyText(d->pDocName), CopyText(d->pOutputFile), CopyText(d->pDatatype)};
      if (level >= 2) {
        const auto* d2 = reinterpret_cast<const DocInfo2*>(docInfo);
        copy.mode = d2->dwMode;
        copy.jobId = d2->JobId;
      }
      e->job.doc = std::move(copy);
    }
    e->job.expectedGiven = 0;
    e->state |= JS_DOC_STARTED | JS_PORT_REOPEN;
    e->cancelFlag = 0;
    e->docPortOpened = false;
    return TRUE;
  });
}

// A job that never became active ends with its document: nothing is queued that could run it.
void EndPendingJob(Engine& e) {
  e.state = (e.state & ~JS_JOB_PENDING) | JS_ENDED;
  e.job.beginJob.clear();
  e.job.expectedGiven = 0;
  e.job.pagesSubmitted = 0;
}

BOOL EndDoc(HANDLE handle) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
    if (e->state & (JS_JOB_PENDING | JS_ACTIVE)) {
      e->job.expectedGiven = std::max(e->job.expectedGiven, e->job.pagesSubmitted);
      if (e->job.expectedGiven == 0 || (!(e->state & JS_ACTIVE) && e->job.pagesQueued == 0)) EndPendingJob(*e);
      e->engineEvent.Wake();
      while (!(e->state & JS_ENDED) && !e->Stopping(STOP_ENGINE)) e->memoryEvent.Wait(e->lock, 1000);
    }
    while (e->job.pendingMemoryRequests > 0 && !e->Stopping(STOP_ENGINE)) e->engineEvent.Wait(e->lock, 100);
    if (e->docPortOpened) {
      e->docPortOpened = false;
      e->ClosePortForStatus();
    }
    e->state &= ~(JS_DOC_STARTED | JS_PORT_REOPEN | JS_RUN_ENDED | JS_ENDED);
    return TRUE;
  });
}

BOOL WritePage(HANDLE handle, LPVOID /*pageBuffer*/, DWORD /*size*/) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
    if (e->status & PST_UNSUPPORTED_PORT) return tova::Fail(EMON_ERROR_UNSUPPORTED_PORT, FALSE);
    return tova::Fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);  // page buffers come with page scheduling
  });
}

BOOL Control(HANDLE handle, DWORD code, DWORD /*parameter*/) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    switch (code) {
      case JOBREQ_CANCEL:
        if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
        RequestCancel(*e);
        return TRUE;
      case JOBREQ_PAUSE:
        if (e->state & JS_ACTIVE) {
          e->status |= PST_PAUSED;
          e->state |= JS_HOLD | JS_PAUSE_REQUEST;
        }
        break;
      case JOBREQ_RESUME:
        if (e->status & (PST_PAUSED | PST_PAGE_STOPPED | PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE))
          e->state |= JS_RESUME_REQUEST;
        break;
      case JOBREQ_CONTINUE:
        if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
        if (e->status & (PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE)) e->state |= JS_HOLD | JS_CONTINUE_REQUEST;
        break;
      case JOBREQ_CLEANING:
        if (!(e->status & 0xBDF02062)) e->state |= JS_HOLD | JS_CLEANING_REQUEST;
        break;
      case JOBREQ_STATUSSENSE:
        e->statusSense = settings::StatusSense(e->printerName);
        return TRUE;
      case JOBREQ_PORTMODE:
        if (kNtFamily) return ApplyPortMode(*e) ? TRUE : FALSE;
        return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
      default:
        return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
    }
    e->engineEvent.Wake();
    return TRUE;
  });
}

BOOL SetJobInfo(HANDLE handle, DWORD expectedPages, JobInfo2* jobInfo, LPBYTE packet) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
    if (e->status & PST_UNSUPPORTED_PORT) return tova::Fail(EMON_ERROR_UNSUPPORTED_PORT, FALSE);
    JobRecord& job = e->job;
    if (packet != nullptr && job.beginJob.empty()) {
      e->state |= JS_STATUS_CHANGED;
      if (job.jobInfo) {
        job.jobInfo.reset();
        e->state |= JS_JOB_CHANGED;
      }
      const std::uint16_t code = LoadLe16(packet), length = LoadLe16(packet + 2);
      if (code != 1 || length < 4) return tova::Fail(EMON_ERROR_BAD_DATA, FALSE);
      job.beginJob.assign(packet, packet + length);
      if (job.beginJob.size() < 24) job.beginJob.resize(24, 0);
    }
    if (expectedPages != 0 && job.expectedGiven == 0) {
      job.expectedGiven = expectedPages;
      e->state |= JS_STATUS_CHANGED | JS_SEND_JOB_INFO;
    }
    if (jobInfo != nullptr && !job.jobInfo) {
      JobInfoCopy c{CopyText(jobInfo->pPrinterName), CopyText(jobInfo->pMachineName), CopyText(jobInfo->pUserName),
                    CopyText(jobInfo->pDocument), CopyText(jobInfo->pNotifyName)};
      DWORD submitted[4];
      static_assert(sizeof(submitted) == sizeof(jobInfo->Submitted));
      std::memcpy(submitted, &jobInfo->Submitted, sizeof(submitted));
      c.numbers = {jobInfo->Status,     jobInfo->Priority,   jobInfo->Position, jobInfo->StartTime, jobInfo->UntilTime,
                   jobInfo->TotalPages, jobInfo->Size,       submitted[0],      submitted[1],       submitted[2],
                   submitted[3],        jobInfo->Time,       jobInfo->PagesPrinted};
      job.jobInfo = std::move(c);
      e->state |= JS_JOB_CHANGED | JS_SEND_JOB_INFO;
    }
    if (!(e->state & (JS_JOB_PENDING | JS_ACTIVE))) e->state |= JS_JOB_PENDING;
    e->engineEvent.Wake();
    return TRUE;
  });
}

BOOL ReadPort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (read != nullptr) *read = 0;
    if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
    if (e->state & JS_PORT_REOPEN) {
      if (!e->OpenPortForStatus()) return FALSE;
      e->state &= ~JS_PORT_REOPEN;
      e->docPortOpened = true;
    }
    if (e->monitor.pfnReadPort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
    DWORD got = 0;
    BOOL ok;
    {
      Unlocked unlocked(e->lock);
      ok = e->monitor.pfnReadPort(e->portHandle, buffer, size, &got);
    }
    if (read != nullptr) *read = got;
    return ok;
  });
}

BOOL GetPrinterData(HANDLE handle, DWORD controlId, const TChar* valueName, LPBYTE /*in*/, DWORD /*inSize*/, LPBYTE out,
                    DWORD outSize, LPDWORD needed) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    if (!(e->state & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
    if (controlId == EMON_CONTROL_CANCEL) {
      RequestCancel(*e);
      return TRUE;
    }
    if (controlId != 0) {
      if (needed != nullptr) *needed = 0;
      return TRUE;
    }
    if (!EqualNoCase(CopyText(valueName), Widen("EnumSources"))) return tova::Fail(ERROR_FILE_NOT_FOUND, FALSE);
    // Wait for the first full status refresh, but not for ever (a port that never opens).
    const DWORD start = GetTickCount();
    while (!(e->state & JS_STATUS_READ) && !e->Stopping(STOP_ENGINE) && GetTickCount() - start < e->jobTimeout)
      e->memoryEvent.Wait(e->lock, 100);
    if (needed != nullptr) *needed = 64;
    if (out == nullptr || outSize < 64) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::array<std::uint8_t, 64> records{};
    e->profile->enumSources(*e, records);
    std::memcpy(out, records.data(), records.size());
    return TRUE;
  });
}

LPVOID Alloc(HANDLE handle, LPVOID /*address*/, SIZE_T /*size*/, DWORD /*type*/, DWORD /*protection*/) {
  if (FromHandle(handle) == nullptr) return tova::Fail(ERROR_INVALID_HANDLE, static_cast<LPVOID>(nullptr));
  return tova::Fail(ERROR_CALL_NOT_IMPLEMENTED, static_cast<LPVOID>(nullptr));  // page memory comes with page buffers
}

BOOL Free(HANDLE handle, LPVOID /*address*/, SIZE_T /*size*/, DWORD /*freeType*/) {
  if (FromHandle(handle) == nullptr) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  return tova::Fail(ERROR_CALL_NOT_IMPLEMENTED, FALSE);
}

BOOL SetPrinterName(HANDLE handle, const TChar* printerName) {
  return OnEngine(handle, [&](Engine* e) -> BOOL {
    e->printerName = CopyText(printerName);
    return TRUE;
  });
}

}  // namespace

void ReleaseEngine(Engine* e) {
  if (e->owners.fetch_sub(1) != 1) return;
  // The last owner: no thread or call runs in the engine any more.
  if (e->state & JS_PORT_OPEN) {
    e->state &= ~JS_PORT_OPEN;
    if (e->monitor.pfnEndDocPort != nullptr) e->monitor.pfnEndDocPort(e->portHandle);
  }
  for (HANDLE t : {e->engineThread, e->notifyThread, e->workThread})
    if (t != nullptr) CloseHandle(t);
  delete e;
}

void FillOperationTable(OperationTable& t) {
  t.size = sizeof(OperationTable);
  t.Open = Open;
  t.Close = Close;
  t.StartDoc = StartDoc;
  t.EndDoc = EndDoc;
  t.WritePage = WritePage;
  t.Control = Control;
  t.SetJobInfo = SetJobInfo;
  t.ReadPort = ReadPort;
  t.GetPrinterData = GetPrinterData;
  t.Alloc = Alloc;
  t.Free = Free;
  t.SetPrinterName = SetPrinterName;
}

void CloseAllEngines() {
  for (;;) {
    LockEngineList();
    Engine* e = EngineListHead();
    if (e != nullptr) UnlinkEngine(e);
    UnlockEngineList();
    if (e == nullptr) break;
    CloseEngine(e, true);
  }
  DeleteEngineListLock();
}

}  // namespace tova::engine
