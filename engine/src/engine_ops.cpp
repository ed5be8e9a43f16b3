// The twelve engine operations: open and close with the engine's threads, documents, job
// information, port reads, printer data, job requests and the printer name.
#include "engine_ops.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/page_buffer.h"
#include "engine_object.h"
#include "settings.h"
#include "text.h"
#include "win/clock.h"
#include "win/export.h"
#include "win/handles.h"
#include "win/thread.h"

namespace tova::engine {

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::Bind(TString portName, HANDLE portHandle, const MonitorTable* monitor, TString printer, void* ctx,
                  StatusCallback cb) {
  link.Bind(std::move(portName), portHandle, monitor);
  printerName = std::move(printer);
  context = ctx;
  callback = cb;
}

void Engine::LoadSettings() {
  driverName = settings::DriverName(printerName);
  profile = FindModelProfile(driverName);
  replyWaitLimit = settings::ReplyWaitLimit(printerName);
  statusSense = settings::StatusSense(printerName);
  printGuard = settings::PrintGuard(printerName);
}

EngineFacts Engine::Facts() const {
  EngineFacts f;
  f.status = status.statusWord;
  f.state = status.engineState;
  f.warning = status.WarningWord();
  f.openFailures = openFailures;
  f.replyWaitLimit = replyWaitLimit;
  f.statusSense = statusSense;
  f.printGuard = printGuard;
  f.deviceId = status.DeviceId();
  f.lastStatus = status.LastReply();
  return f;
}

// The table operations and their helpers, with the engine's start and end: the engine's one friend
// besides its list.
struct EngineOps {
  static constexpr SIZE_T kThreadStack = 8192;
  static constexpr DWORD kStopAll = STOP_ENGINE | STOP_NOTIFY | STOP_WORK;

  class ListLocked {
   public:
    ListLocked() { EngineList::Lock(); }
    ~ListLocked() { EngineList::Unlock(); }
    ListLocked(const ListLocked&) = delete;
    ListLocked& operator=(const ListLocked&) = delete;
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

  // A table call on an engine: the handle is looked up into a counted reference that keeps the engine
  // while the call runs, the engine lock is held while `body` runs, and nothing is thrown out of it.
  template <class F>
  static BOOL OnEngine(HANDLE handle, F&& body) {
    return tova::Guarded(FALSE, [&]() -> BOOL {
      const std::shared_ptr<Engine> e = tova::LookupHandleAs<Engine>(handle);
      if (!e) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
      Locked locked(*e);
      return body(e.get());
    });
  }

  // Whether an engine of this caller context is on the list (the list lock is re-entrant).
  static bool ContextTaken(const void* context) {
    ListLocked listed;
    for (Engine* other = EngineList::Head(); other != nullptr; other = EngineList::Next(other))
      if (other->context == context) return true;
    return false;
  }

  // Closes the handle of a listed engine and takes it off the list, both under the list lock, so a
  // listed engine always has a live handle. Null when `handle` is not a live engine handle.
  static std::shared_ptr<Engine> Withdraw(HANDLE handle) {
    ListLocked listed;
    std::shared_ptr<Engine> e = tova::CloseHandleAs<Engine>(handle);
    if (e) {
      EngineList::Unlink(e.get());
      e->self = nullptr;
    }
    return e;
  }

  // Reads the port information and keeps its link mode and capability flags as the port's
  // CurrentMode and Attribute.
  static bool StorePortInfo(Engine& e, std::span<std::uint8_t, port::port_info::kSize> info) {
    DWORD n = 0;
    if (!e.PortControl(port::PORTCTL_GET_PORT_INFO, {}, info, &n)) return false;
    if (n < port::port_info::kSize) return tova::Fail(ERROR_INVALID_DATA, false);
    const TString key = settings::PortKey(e.link.Name());
    return settings::WriteDword(HKEY_LOCAL_MACHINE, key, Widen("CurrentMode"),
                                LoadLe32(info.data() + port::port_info::kLinkMode)) &&
           settings::WriteDword(HKEY_LOCAL_MACHINE, key, Widen("Attribute"),
                                LoadLe32(info.data() + port::port_info::kCapabilities));
  }

  static bool ApplyPortMode(Engine& e) {
    std::array<std::uint8_t, port::port_info::kSize> info{};
    DWORD n = 0;
    if (!e.PortControl(port::PORTCTL_GET_PORT_INFO, {}, info, &n)) return false;
    if (n < info.size()) return tova::Fail(ERROR_INVALID_DATA, false);
    StoreLe32(info.data() + port::port_info::kLinkMode, settings::PortMode(e.link.Name()));
    if (!e.PortControl(port::PORTCTL_SET_PORT_INFO, info, {}, nullptr)) return false;
    return StorePortInfo(e, info);
  }

  static void ClassifyPort(Engine& e) {
    std::array<std::uint8_t, 4> kind{};
    DWORD n = 0;
    e.link.SetKind((e.PortControl(port::PORTCTL_GET_PORT_KIND, {}, kind, &n) && n == kind.size())
                       ? LoadLe32(kind.data())
                       : port::PORTKIND_UNSUPPORTED);
    switch (e.link.Kind()) {
      case port::PORTKIND_UNSUPPORTED: e.status.statusWord |= PST_UNSUPPORTED_PORT; break;
      case port::PORTKIND_COMPLIANT: e.status.SetErrorClass(PST_NETWORK_ERROR); break;
      case port::PORTKIND_LPT_USB:
      case port::PORTKIND_USBPRN:
      case port::PORTKIND_USB: e.status.SetErrorClass(PST_COMM_ERROR); break;
      default:  // the own parallel-port device
        e.status.SetErrorClass(PST_COMM_ERROR);
        if (kNtFamily) {
          std::array<std::uint8_t, port::port_info::kSize> info{};
          StorePortInfo(e, info);
        }
        break;
    }
  }

  // A cancel of the document's job, whether it runs, waits to run or has not been described yet: a
  // job that has not run yet never starts. A cancel while a cleaning page waits or prints ends it.
  static void RequestCancel(Engine& e) {
    if (e.cancelFlag == 0 && (e.status.engineState & JS_DOC_STARTED)) {
      e.cancelFlag = 1;
      e.status.engineState |= JS_HOLD | JS_PAUSE_REQUEST | JS_CANCELLING;
    } else if (e.status.engineState & JS_CLEANING_REQUEST) {
      e.status.engineState |= JS_CANCELLING;
    }
    e.engineEvent.Wake();
    e.memoryEvent.Wake();
  }

  // Job requests carry the job id, and another id than the document's is refused, so that a request
  // meant for an earlier job never reaches this one. Cancel, pause and resume act on whatever job
  // runs now: for them 0 names it. A continue answers the paper question of one job and must name
  // that job.
  static bool ForThisJob(const Engine& e, DWORD code, DWORD jobId) {
    if (jobId == 0) return code != JOBREQ_CONTINUE;
    return jobId == e.job.jobId;
  }

  // How long close waits for the threads: five seconds, forty on a compliant network port that is
  // unreachable (its monitor's calls take long to fail).
  static DWORD CloseWait(const Engine& e) {
    return (e.Compliant() && (e.status.statusWord & PST_NETWORK_ERROR)) ? 40000 : 5000;
  }

  // Stops the threads of an engine already off the list and drops the handle's ownership. A thread
  // that is still inside a port call when the wait runs out keeps the engine alive and frees it when
  // it ends; no status callback starts after this returns. At unload the wait has no limit, since
  // the module's code goes with it.
  static void CloseEngine(std::shared_ptr<Engine> e, bool unbounded) {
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
  }

  // Each thread owns the engine while it runs: it gets its own counted reference.
  static BOOL StartThreads(const std::shared_ptr<Engine>& e) {
    LPTHREAD_START_ROUTINE procs[3] = {Engine::EngineThreadProc, Engine::NotifyThreadProc, Engine::WorkThreadProc};
    HANDLE* slots[3] = {&e->engineThread, &e->notifyThread, &e->workThread};
    for (int i = 0; i < 3; ++i) {
      auto owner = std::make_unique<std::shared_ptr<Engine>>(e);
      *slots[i] = CreateThread(nullptr, kThreadStack, procs[i], owner.get(), CREATE_SUSPENDED, nullptr);
      if (*slots[i] == nullptr) return FALSE;
      owner.release();  // the thread takes it over
    }
    for (HANDLE* t : slots) ResumeThread(*t);
    return TRUE;
  }

  // The end of an engine's life, run by its last owner: ends a status document it left open,
  // closes its thread handles and deletes it.
  static void FreeEngine(Engine* e) {
    // The last owner: no thread or call runs in the engine any more.
    if (e->status.engineState & JS_PORT_OPEN) {
      e->status.engineState &= ~JS_PORT_OPEN;
      e->link.EndDoc();
    }
    for (HANDLE t : {e->engineThread, e->notifyThread, e->workThread})
      if (t != nullptr) CloseHandle(t);
    for (auto& page : e->job.pages.TakeAll()) e->FreePageBuffer(*page);
    delete e;
  }

  // Module unload: every engine still open is closed, without a limit on the wait.
  static void CloseAll() {
    for (;;) {
      HANDLE handle = nullptr;
      {
        ListLocked listed;
        if (Engine* e = EngineList::Head()) handle = e->self;
      }
      if (handle == nullptr) break;
      if (std::shared_ptr<Engine> e = Withdraw(handle)) CloseEngine(std::move(e), true);
    }
    EngineList::DeleteLock();
  }

  // ---- the operations -------------------------------------------------------------------------------

  static BOOL Open(const TChar* portName, HANDLE portHandle, MonitorTable* monitor, HANDLE* engine, void* context,
                   StatusCallback callback, const TChar* printerName) noexcept {
    return tova::Guarded(FALSE, [&]() -> BOOL {
      if (engine == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
      // A caller context has one engine: a second open is refused before anything else is done.
      if (ContextTaken(context)) return tova::Fail(ERROR_BUSY, FALSE);
      std::shared_ptr<Engine> e = MakeEngine();
      e->Bind(CopyText(portName), portHandle, monitor, CopyText(printerName), context, callback);
      e->LoadSettings();
      if (e->profile == nullptr) return tova::Fail(EMON_ERROR_NO_PROFILE, FALSE);
      if (!e->memoryEvent.Create() || !e->engineEvent.Create() || !e->notifyEvent.Create() || !e->workEvent.Create())
        return FALSE;

      // The engine takes its context on the list (and its handle) before the first port call, so
      // that a second open for the context, however close in time, is refused without port I/O.
      {
        ListLocked listed;
        if (ContextTaken(context)) return tova::Fail(ERROR_BUSY, FALSE);
        e->self = tova::InsertHandle(e);
        if (e->self == nullptr) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        EngineList::Push(e.get());
      }
      const HANDLE handle = e->self;
      // Until the threads run, a failure (or an exception) takes the engine back off the list.
      struct Undo {
        HANDLE handle;
        bool armed = true;
        ~Undo() {
          if (!armed) return;
          const DWORD error = GetLastError();
          if (std::shared_ptr<Engine> taken = Withdraw(handle)) CloseEngine(std::move(taken), true);
          SetLastError(error);
        }
      } undo{handle};

      e->ClassifyPort();
      if (!StartThreads(e)) return FALSE;
      undo.armed = false;
      *engine = handle;
      return TRUE;
    });
  }

  static BOOL Close(HANDLE handle) noexcept {
    return tova::Guarded(FALSE, [&]() -> BOOL {
      std::shared_ptr<Engine> e = Withdraw(handle);
      if (!e) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
      CloseEngine(std::move(e), false);
      return TRUE;
    });
  }

  static BOOL StartDoc(HANDLE handle, const TChar* /*printerName*/, DWORD jobId, DWORD level, LPBYTE docInfo) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      if (e->status.engineState & JS_DOC_STARTED) return tova::Fail(EMON_ERROR_DOC_STARTED, FALSE);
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
      e->status.engineState = (e->status.engineState & ~JS_CANCELLING) | JS_DOC_STARTED | JS_PORT_REOPEN;
      e->cancelFlag = 0;
      e->docPortOpened = false;
      return TRUE;
    });
  }

  // A job that never became active ends with its document: nothing is queued that could run it.
  static void EndPendingJob(Engine& e) {
    if (e.cancelFlag != 0) return e.EndCancelledPendingJob();
    e.ReleaseQueuedPages();
    e.status.engineState = (e.status.engineState & ~JS_JOB_PENDING) | JS_ENDED;
    e.job.beginJob.clear();
    e.job.expectedGiven = 0;
    e.job.pagesSubmitted = 0;
  }

  static BOOL EndDoc(HANDLE handle) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      if (!(e->status.engineState & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
      if (e->status.engineState & (JS_JOB_PENDING | JS_ACTIVE)) {
        e->job.expectedGiven = std::max(e->job.expectedGiven, e->job.pagesSubmitted);
        if (e->job.expectedGiven == 0 || (!(e->status.engineState & JS_ACTIVE) && e->job.pages.Empty()))
          EndPendingJob(*e);
        e->engineEvent.Wake();
        while (!(e->status.engineState & JS_ENDED) && !e->Stopping(STOP_ENGINE)) e->memoryEvent.Wait(e->lock, 1000);
      }
      while (e->job.pendingMemoryRequests > 0 && !e->Stopping(STOP_ENGINE)) e->engineEvent.Wait(e->lock, 100);
      if (e->docPortOpened) {
        e->docPortOpened = false;
        e->ClosePortForStatus();
      }
      e->status.engineState &= ~(JS_DOC_STARTED | JS_PORT_REOPEN | JS_RUN_ENDED | JS_ENDED | JS_CANCELLING);
      e->cancelFlag = 0;
      return TRUE;
    });
  }

  // Why a page cannot be taken now: 0 when it can.
  static DWORD RefusePage(const Engine& e) {
    if (!(e.status.engineState & JS_DOC_STARTED)) return EMON_ERROR_NO_DOC;
    if (e.status.statusWord & PST_UNSUPPORTED_PORT) return EMON_ERROR_UNSUPPORTED_PORT;
    if (e.cancelFlag != 0 || (e.status.engineState & JS_CANCELLING)) return ERROR_CANCELLED;
    if (!(e.status.engineState & (JS_JOB_PENDING | JS_ACTIVE))) return EMON_ERROR_NO_DOC;  // no job to print it
    if (e.Stopping(STOP_ENGINE)) return ERROR_OPERATION_ABORTED;
    return 0;
  }

  // FALSE means the page is not printed. A page refused before it was taken (no document, no job, a
  // cancel, a malformed buffer) stays the caller's; a page taken and then dropped while it waited for
  // room in the queue (cancel, end of the run, close) has been released.
  static BOOL WritePage(HANDLE handle, LPVOID pageBuffer, DWORD size) noexcept {
    return tova::Guarded(FALSE, [&]() -> BOOL {
      const std::shared_ptr<Engine> e = tova::LookupHandleAs<Engine>(handle);
      if (!e) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
      auto page = std::make_unique<QueuedPage>();
      PageFixups fixups;
      {
        Locked locked(*e);
        if (const DWORD refused = RefusePage(*e)) return tova::Fail(refused, FALSE);
        page->firstPage = e->job.pagesSubmitted + 1;
        fixups.source = e->profile->pageFixup1;
        fixups.setup = e->profile->pageFixup2;
      }
      if (pageBuffer == nullptr || size == 0) return tova::Fail(EMON_ERROR_BAD_DATA, FALSE);
      page->buffer = static_cast<std::uint8_t*>(pageBuffer);
      page->size = page->committed = size;
      // Parsed outside the lock (a landscape page is turned upright here).
      if (const DWORD error = ParsePageBuffer(e->memoryService, fixups, *page); error != ERROR_SUCCESS)
        return tova::Fail(error, FALSE);
      if (const auto info = jobstream::DecodePageInfo({page->buffer + page->pageInfo, jobstream::page_info::kSize})) {
        page->paperFormat = info->page_format;
        page->formName = std::u16string(info->FormName());
      }
      Locked locked(*e);
      for (;;) {
        if (const DWORD refused = RefusePage(*e)) {
          e->FreePageBuffer(*page);
          return tova::Fail(refused, FALSE);
        }
        if (!e->job.pages.Full()) {
          e->job.pagesSubmitted += page->copies;
          e->job.pages.Append(std::move(page));
          e->engineEvent.Wake();
          return TRUE;
        }
        e->memoryEvent.Wait(e->lock, e->pollInterval);
      }
    });
  }

  static BOOL Control(HANDLE handle, DWORD code, DWORD parameter) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      const bool jobRequest =
          code == JOBREQ_CANCEL || code == JOBREQ_PAUSE || code == JOBREQ_RESUME || code == JOBREQ_CONTINUE;
      if (jobRequest && !ForThisJob(*e, code, parameter)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
      switch (code) {
        case JOBREQ_CANCEL:
          if (!(e->status.engineState & JS_DOC_STARTED) && !(e->status.engineState & JS_CLEANING_REQUEST))
            return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
          RequestCancel(*e);
          return TRUE;
        case JOBREQ_PAUSE:
          if (e->status.engineState & JS_ACTIVE) {
            e->status.statusWord |= PST_PAUSED;
            e->status.engineState |= JS_HOLD | JS_PAUSE_REQUEST;
          }
          break;
        case JOBREQ_RESUME:
          if (e->status.StatusForRequests() &
              (PST_PAUSED | PST_PAGE_STOPPED | PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE))
            e->status.engineState |= JS_RESUME_REQUEST;
          break;
        case JOBREQ_CONTINUE:
          if (!(e->status.engineState & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
          if (e->status.StatusForRequests() & (PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE))
            e->status.engineState |= JS_HOLD | JS_CONTINUE_REQUEST;
          break;
        case JOBREQ_CLEANING:
          if (!(e->status.statusWord & 0xBDF02062)) e->status.engineState |= JS_HOLD | JS_CLEANING_REQUEST;
          break;
        case JOBREQ_STATUSSENSE: e->statusSense = settings::StatusSense(e->printerName); return TRUE;
        case JOBREQ_PORTMODE:
          if (kNtFamily) return ApplyPortMode(*e) ? TRUE : FALSE;
          return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
        default: return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
      }
      e->engineEvent.Wake();
      return TRUE;
    });
  }

  static BOOL SetJobInfo(HANDLE handle, DWORD expectedPages, JobInfo2* jobInfo, LPBYTE packet) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      if (!(e->status.engineState & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
      if (e->status.statusWord & PST_UNSUPPORTED_PORT) return tova::Fail(EMON_ERROR_UNSUPPORTED_PORT, FALSE);
      JobRecord& job = e->job;
      if (packet != nullptr && job.beginJob.empty()) {
        e->status.engineState |= JS_STATUS_CHANGED;
        if (job.jobInfo) {
          job.jobInfo.reset();
          e->status.engineState |= JS_JOB_CHANGED;
        }
        const std::uint16_t code = LoadLe16(packet), length = LoadLe16(packet + 2);
        if (code != 1 || length < 4) return tova::Fail(EMON_ERROR_BAD_DATA, FALSE);
        job.beginJob.assign(packet, packet + length);
        if (job.beginJob.size() < 24) job.beginJob.resize(24, 0);
      }
      if (expectedPages != 0 && job.expectedGiven == 0) {
        job.expectedGiven = expectedPages;
        e->status.engineState |= JS_STATUS_CHANGED | JS_SEND_JOB_INFO;
      }
      if (jobInfo != nullptr && !job.jobInfo) {
        JobInfoCopy c{CopyText(jobInfo->pPrinterName), CopyText(jobInfo->pMachineName), CopyText(jobInfo->pUserName),
                      CopyText(jobInfo->pDocument), CopyText(jobInfo->pNotifyName)};
        DWORD submitted[4];
        static_assert(sizeof(submitted) == sizeof(jobInfo->Submitted));
        std::memcpy(submitted, &jobInfo->Submitted, sizeof(submitted));
        c.numbers = {jobInfo->Status,      jobInfo->Priority,   jobInfo->Position, jobInfo->StartTime,
                     jobInfo->UntilTime,   jobInfo->TotalPages, jobInfo->Size,     submitted[0],
                     submitted[1],         submitted[2],        submitted[3],      jobInfo->Time,
                     jobInfo->PagesPrinted};
        job.jobInfo = std::move(c);
        e->status.engineState |= JS_JOB_CHANGED | JS_SEND_JOB_INFO;
      }
      if (!(e->status.engineState & (JS_JOB_PENDING | JS_ACTIVE))) e->status.engineState |= JS_JOB_PENDING;
      e->engineEvent.Wake();
      return TRUE;
    });
  }

  static BOOL ReadPort(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      if (read != nullptr) *read = 0;
      if (!(e->status.engineState & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
      if (e->status.engineState & JS_PORT_REOPEN) {
        if (!e->OpenPortForStatus()) return FALSE;
        e->status.engineState &= ~JS_PORT_REOPEN;
        e->docPortOpened = true;
      }
      if (!e->link.CanRead()) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
      DWORD got = 0;
      BOOL ok;
      {
        Unlocked unlocked(e->lock);
        ok = e->link.Read(buffer, size, &got);
      }
      if (read != nullptr) *read = got;
      return ok;
    });
  }

  static BOOL GetPrinterData(HANDLE handle, DWORD controlId, const TChar* valueName, LPBYTE /*in*/, DWORD /*inSize*/,
                             LPBYTE out, DWORD outSize, LPDWORD needed) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      if (!(e->status.engineState & JS_DOC_STARTED)) return tova::Fail(EMON_ERROR_NO_DOC, FALSE);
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
      while (!(e->status.engineState & JS_STATUS_READ) && !e->Stopping(STOP_ENGINE) &&
             GetTickCount() - start < e->jobTimeout)
        e->memoryEvent.Wait(e->lock, 100);
      if (needed != nullptr) *needed = 64;
      if (out == nullptr || outSize < 64) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      std::array<std::uint8_t, 64> records{};
      e->profile->enumSources(*e, records);
      std::memcpy(out, records.data(), records.size());
      return TRUE;
    });
  }

  static LPVOID Alloc(HANDLE handle, LPVOID address, SIZE_T size, DWORD type, DWORD protection) noexcept {
    return tova::Guarded(static_cast<LPVOID>(nullptr), [&]() -> LPVOID {
      const std::shared_ptr<Engine> e = tova::LookupHandleAs<Engine>(handle);
      if (!e) return tova::Fail(ERROR_INVALID_HANDLE, static_cast<LPVOID>(nullptr));
      Locked locked(*e);
      return e->AllocPageMemory(kEmonAllocKey, address, size, size, type, protection, nullptr);
    });
  }

  static BOOL Free(HANDLE handle, LPVOID address, SIZE_T size, DWORD freeType) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL { return e->FreePageMemory(address, size, freeType); });
  }

  static BOOL SetPrinterName(HANDLE handle, const TChar* printerName) noexcept {
    return OnEngine(handle, [&](Engine* e) -> BOOL {
      e->printerName = CopyText(printerName);
      return TRUE;
    });
  }
};

void Engine::ClassifyPort() { EngineOps::ClassifyPort(*this); }

std::shared_ptr<Engine> MakeEngine() { return std::shared_ptr<Engine>(new Engine(), EngineOps::FreeEngine); }

void CloseAllEngines() { EngineOps::CloseAll(); }

void FillOperationTable(OperationTable& t) {
  t.size = sizeof(OperationTable);
  t.Open = EngineOps::Open;
  t.Close = EngineOps::Close;
  t.StartDoc = EngineOps::StartDoc;
  t.EndDoc = EngineOps::EndDoc;
  t.WritePage = EngineOps::WritePage;
  t.Control = EngineOps::Control;
  t.SetJobInfo = EngineOps::SetJobInfo;
  t.ReadPort = EngineOps::ReadPort;
  t.GetPrinterData = EngineOps::GetPrinterData;
  t.Alloc = EngineOps::Alloc;
  t.Free = EngineOps::Free;
  t.SetPrinterName = EngineOps::SetPrinterName;
}

}  // namespace tova::engine
