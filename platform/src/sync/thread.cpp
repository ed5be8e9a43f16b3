// Threads: host threads that carry a layer record, so they take part in waits, mutex ownership
// and the virtual clock from the moment they are created.
#include <unistd.h>
#include <thread>

#include "tova/platform/base_hooks.h"
#include "tova/platform/sync_dispatcher.h"
#include "tova/platform/sync_thread_end.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::sync {
namespace {

// Runs Win32 threads on detached host threads, each paired with a ThreadRec and a ThreadObject.
// CreateThread builds the record, and for a suspended start a gate, before the host thread exists;
// RunThread then binds the record, waits on the gate if there is one, calls the routine, runs the
// end hooks and hands the exit code to EndThread. ResumeThread opens the gate. The calls for exit
// code and priority resolve a handle and use the ThreadObject under DispatcherLock().
constinit HookList<void()> g_routineEndHooks;

// Open while the thread's suspend count is 0.
class ResumeGate : public Waitable {
 public:
  explicit ResumeGate(ThreadObject& thread) : thread_(thread) {}
  bool IsSignaledFor(const ThreadRec&) const override { return thread_.suspendCount == 0; }
  bool Acquire(ThreadRec&) override { return false; }

 private:
  // The thread object owns the gate, so a shared pointer back to it would make a cycle that is
  // never freed.
  ThreadObject& thread_;
};

std::shared_ptr<ThreadObject> ResolveThread(HANDLE h) {
  if (h == GetCurrentThread()) return CurrentThread().object;
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) RecordError(ERROR_INVALID_HANDLE);
  return t;
}

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

void RunThread(std::shared_ptr<ThreadRec> rec, LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  // Bound first, so that CurrentThread() gives this record in the gate wait, the routine and the
  // end hooks.
  BindCurrentThread(rec);
  if (Waitable* gate = rec->object->resumeGate.get()) Wait(std::span<Waitable* const>(&gate, 1), false, INFINITE);
  DWORD code = routine(parameter);
  g_routineEndHooks.Run();
  EndThread(*rec, code);
}

}  // namespace

void OnThreadRoutineEnd(void (*hook)()) { g_routineEndHooks.Add(hook); }

}  // namespace tova::sync

using namespace tova::sync;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!startAddress || (creationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0)
    return tova::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  std::shared_ptr<ThreadRec> rec;
  HANDLE h = nullptr;
  try {
    rec = NewLayerThread();
    auto object = rec->object;
    if (creationFlags & CREATE_SUSPENDED) {
      object->suspendCount = 1;  // not yet visible to any other thread
      object->resumeGate = std::make_shared<ResumeGate>(*object);
    }
    // The handle comes before the host thread: if either step throws, the catch block can undo
    // everything, whereas a started thread could not be taken back.
    h = tova::InsertHandle(object);
    std::thread(RunThread, rec, startAddress, parameter).detach();
    if (threadId) *threadId = object->id;
    return h;
  } catch (...) {  // out of memory or threads: nothing of the thread stays
    if (h) tova::RemoveHandle(h);
    if (rec) DiscardLayerThread(rec);
    return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
  }
}

DWORD ResumeThread(HANDLE thread) {
  auto t = ResolveThread(thread);
  if (!t) return 0xFFFFFFFF;
  std::lock_guard g(DispatcherLock());
  DWORD previous = t->suspendCount;
  // The count moves only while above 0. From 1 it drops to 0, opens the gate and returns 1; from 0
  // nothing changes and 0 is returned.
  if (previous > 0 && --t->suspendCount == 0 && t->resumeGate) t->resumeGate->WakeWaiters();
  return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = ResolveThread(thread);
  if (!t) return FALSE;
  if (!exitCode) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard g(DispatcherLock());
  *exitCode = t->exitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t = ResolveThread(thread);
  if (!t) return FALSE;
  if (!ValidPriority(priority)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard g(DispatcherLock());
  // Recorded in the object; this call does not change the host thread's scheduling.
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = ResolveThread(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard g(DispatcherLock());
  return t->priority;
}

DWORD GetCurrentThreadId() { return CurrentThread().id; }
// A fixed pseudo handle: it means whichever thread passes it, so it names a different thread once
// handed to another.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }
DWORD GetCurrentProcessId() { return DWORD(::getpid()); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
