// The engine's three threads: the engine thread polls status (and runs jobs), the notify thread
// hands status blocks to the status callback, the work thread runs page transforms.
#include <memory>

#include "engine/page_transform.h"
#include "engine_object.h"
#include "win/clock.h"
#include "win/thread.h"

namespace tova::engine {

namespace {

// The first polls after open always read the device, whatever StatusSense says.
constexpr unsigned kInitialFullPolls = 10;

bool TickReached(DWORD now, DWORD deadline) { return static_cast<LONG>(now - deadline) >= 0; }

// A thread's start parameter is its own counted reference to the engine; the thread keeps it until
// it ends, and the last owner to let go frees the engine.
std::shared_ptr<Engine> TakeOwnership(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<Engine>> owner(static_cast<std::shared_ptr<Engine>*>(parameter));
  return std::move(*owner);
}

}  // namespace

// A thread queued for the engine lock goes first (before a status read).
void Engine::StepAside() {
  if (lock.OthersWaiting()) {
    Unlocked unlocked(lock);
    Sleep(1);
  }
}

// One poll: open the port for status, identify the device when needed, refresh status, close the
// port. False when the port could not be opened (the next try comes after the short wait).
bool Engine::PollOnce() {
  ++polls;
  const bool full = polls <= kInitialFullPolls || statusSense != 0 || (status.engineState & JS_ACTIVE) ||
                    (status.statusWord & PST_CLEANING);
  if (!full) {
    NotifyChanges();
    return true;
  }
  if (link.Kind() == port::PORTKIND_UNSUPPORTED) {
    RefreshStatus();  // no port I/O: every step is held back by PST_UNSUPPORTED_PORT
    return true;
  }
  if (!OpenPortForStatus()) {
    NotifyChanges();
    return false;
  }
  if (!(status.engineState & JS_IDENTIFIED) && IdentifyDevice() &&
      (link.Kind() == port::PORTKIND_USBPRN || link.Kind() == port::PORTKIND_USB) &&
      (status.engineState & JS_RESERVE_MADE) && Reserve()) {
    // A reservation left over from before: clear the device's page error and give it back.
    std::array<std::uint8_t, reply::kHeadSize> r{};
    Transact(EncodeCommand(KVD_ClearError), r);
    Release();
  }
  RefreshStatus();
  ClosePortForStatus();
  return true;
}

void Engine::EngineThreadLoop() {
  DWORD nextPoll = GetTickCount();
  while (!Stopping(STOP_ENGINE)) {
    if (TickReached(GetTickCount(), nextPoll)) {
      const bool opened = PollOnce();
      nextPoll = GetTickCount() + (opened ? pollInterval : shortWait);
      continue;
    }
    // Jobs and cleaning pages start here between polls.
    if ((status.engineState & JS_JOB_PENDING) && cancelFlag != 0) {
      EndCancelledPendingJob();
      continue;
    }
    if (JobReady()) {
      RunJob();
      nextPoll = GetTickCount();
      continue;
    }
    if ((status.engineState & JS_CLEANING_REQUEST) && !(status.engineState & JS_ACTIVE)) {
      PrintCleaningPage();
      nextPoll = GetTickCount() + pollInterval;
      continue;
    }
    const DWORD now = GetTickCount();
    if (!TickReached(now, nextPoll) && !Stopping(STOP_ENGINE)) engineEvent.Wait(lock, nextPoll - now);
  }
}

void Engine::NotifyThreadLoop() {
  for (;;) {
    while (!Stopping(STOP_NOTIFY) && !status.BlockWaiting()) notifyEvent.Wait(lock, INFINITE);
    if (Stopping(STOP_NOTIFY)) break;
    const Block& block = status.TakeBlock();
    job.notifyBusy = true;
    const StatusCallback cb = callback;
    void* const ctx = context;
    {
      Unlocked unlocked(lock);
      if (cb != nullptr) cb(ctx, &block);
    }
    job.notifyBusy = false;
    // Changes that came while the callback ran are delivered now, not at the next poll.
    PublishIfIdle();
  }
}

void Engine::WorkThreadLoop() {
  for (;;) {
    while (!Stopping(STOP_WORK) && !workPending) workEvent.Wait(lock, INFINITE);
    if (Stopping(STOP_WORK)) break;
    workPending = false;
    // Each requested transform runs outside the lock; the page stays in the queue meanwhile (nobody
    // releases a page while its request is with this thread).
    while (QueuedPage* page = job.pages.Requested()) {
      if (Stopping(STOP_WORK)) break;
      workBusy = true;
      {
        Unlocked unlocked(lock);
        RunTransformRequest(memoryService, *page);
      }
      workBusy = false;
      if (page->transformState == TransformState::Requested) page->transformState = TransformState::Done;
      engineEvent.Wake();
    }
  }
}

DWORD Engine::EngineThreadProc(LPVOID parameter) {
  const std::shared_ptr<Engine> owner = TakeOwnership(parameter);
  Engine& e = *owner;
  e.lock.Enter();
  e.EngineThreadLoop();
  e.threadStop |= ENDED_ENGINE;
  e.notifyEvent.Wake();
  e.lock.Leave();
  return 0;
}

DWORD Engine::NotifyThreadProc(LPVOID parameter) {
  const std::shared_ptr<Engine> owner = TakeOwnership(parameter);
  Engine& e = *owner;
  e.notifyThreadId = GetCurrentThreadId();
  e.lock.Enter();
  e.NotifyThreadLoop();
  e.threadStop |= ENDED_NOTIFY;
  e.workEvent.Wake();
  e.lock.Leave();
  return 0;
}

DWORD Engine::WorkThreadProc(LPVOID parameter) {
  const std::shared_ptr<Engine> owner = TakeOwnership(parameter);
  Engine& e = *owner;
  e.lock.Enter();
  e.WorkThreadLoop();
  e.threadStop |= ENDED_WORK;
  e.lock.Leave();
  return 0;
}

}  // namespace tova::engine
