// The dispatcher: waitable objects, blocked threads and the layer's clock under one lock.
//
// The layer's own interface for its areas. Every area whose objects can be waited on (events, mutexes,
// semaphores, threads, critical sections; later kernel events, message queues) derives them from
// Waitable and changes their state only while holding DispatcherLock(), then calls WakeWaiters().
// One lock for all of it keeps wait-all atomic, lets a signal hand an object straight to a waiter
// (no stolen wake-ups), and lets the virtual clock see at one instant whether every taking part
// thread is blocked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "win/handles.h"

namespace tova::sync {

inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;

class Waitable;
class ThreadObject;
struct Waiter;

// One per host thread that has used the layer (made by CreateThread or met on first use).
// Fields are guarded by the dispatcher lock unless said otherwise.
struct ThreadRec {
  DWORD id = 0;              // fixed at creation
  bool layerThread = false;  // made by CreateThread and not yet ended
  int joins = 0;             // ParticipantScope depth plus one while it enabled the virtual clock
  bool enabler = false;
  int blockedScopes = 0;        // BlockedScope depth
  Waiter* waiter = nullptr;     // the wait it is blocked in
  bool counted = false;         // counted as a participant
  bool countedBlocked = false;  // counted as a blocked participant
  bool ended = false;
  std::vector<std::weak_ptr<Waitable>> owned;  // mutexes it owns
  std::shared_ptr<ThreadObject> object;        // its kernel object
};

// A blocked wait, on the waiting thread's stack.
struct Waiter {
  ThreadRec* thread = nullptr;
  std::span<Waitable* const> objects;
  bool all = false;
  bool done = false;
  DWORD result = 0;
  std::uint64_t deadline = kNoDeadline;
  std::condition_variable wake;
};

class Waitable : public KernelObject {
 public:
  // Both run under the dispatcher lock.
  virtual bool IsSignaledFor(const ThreadRec& thread) const = 0;
  // Takes the object for `thread`: consumes an auto-reset signal or a semaphore count, makes the
  // thread a mutex's owner. True when the object was an abandoned mutex.
  virtual bool Acquire(ThreadRec& thread) = 0;
  // The owner thread ended (mutexes only).
  virtual void OwnerEnded(ThreadRec&) {}

  // After the state became signalled (lock held): satisfies waiters in arrival order while it can.
  void WakeWaiters();

 private:
  friend struct Dispatch;
  std::vector<Waiter*> waiters_;
};

// A thread's kernel object: signalled when the thread has ended. Fields under the dispatcher lock.
class ThreadObject : public Waitable {
 public:
  explicit ThreadObject(DWORD threadId) : id(threadId) {}
  bool IsSignaledFor(const ThreadRec&) const override { return ended; }
  bool Acquire(ThreadRec&) override { return false; }

  const DWORD id;
  bool ended = false;
  DWORD exitCode = 259;  // STILL_ACTIVE
  int priority = 0;
  DWORD suspendCount = 0;
  std::shared_ptr<Waitable> resumeGate;  // threads made suspended wait on it before they start
};

std::mutex& DispatcherLock();
// The calling thread's record, made on first use.
ThreadRec& CurrentThread();
std::shared_ptr<ThreadRec> CurrentThreadShared();

// Blocks until the objects are satisfied (all or any) or the time-out on the layer's clock ends.
// The lock must not be held. No objects: a pure sleep. Returns WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i or WAIT_TIMEOUT; the objects must outlive the call.
DWORD Wait(std::span<Waitable* const> objects, bool all, DWORD timeoutMs);

// Thread life, for the thread area (lock not held).
std::shared_ptr<ThreadRec> NewLayerThread();             // counted as taking part from now on
void BindCurrentThread(std::shared_ptr<ThreadRec> rec);  // on the new host thread
// Ends a thread's record (on that thread, when its routine returned or the host thread exits):
// abandons its mutexes, signals its object with the exit code and stops counting it. Only the
// first call per record has an effect.
void EndThread(ThreadRec& rec, DWORD exitCode);
// Undoes NewLayerThread when the host thread could not be started.
void DiscardLayerThread(const std::shared_ptr<ThreadRec>& rec);

// Clock (lock not held).
std::uint64_t ClockNow();
void ClockUseVirtual(std::uint64_t start, std::uint64_t wallFileTime);
void ClockUseReal();
bool ClockIsVirtual();
void ClockAdvance(std::uint64_t ms);
// System time in 100-ns units since 1601: the host's, or the virtual date.
std::uint64_t ClockSystemFileTime();
void ClockSetVirtualSystemTime(std::uint64_t fileTime);
void ClockJoin(int delta);          // ParticipantScope
void ClockBlockedScope(int delta);  // BlockedScope

}  // namespace tova::sync
