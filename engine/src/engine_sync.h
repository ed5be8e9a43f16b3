// The engine's lock and its wake-up signals.
//
// EngineLock: one critical section per engine, with a count of the threads queued for it so that
// the engine thread can step aside before a status read when another thread waits.
//
// EngineSignal: a wake-up that cannot be lost. Each one owns a manual-reset event (unnamed: no
// other module opens it). A waiter registers under the engine lock, then waits with the lock
// released; Wake() under the lock marks every registered waiter as woken and sets the event, and
// the last of those waiters to leave resets it. A waiter that was busy when Wake() came finds the
// change under the lock before it waits again, so no wake is lost the way a pulse can be.
#pragma once

#include <cstdint>

#include "win/base.h"
#include "win/sync.h"

namespace tova::engine {

class EngineLock {
 public:
  EngineLock();
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  void Enter();
  void Leave();
  // True while another thread is queued for the lock.
  bool OthersWaiting() const;

 private:
  CRITICAL_SECTION section_{};
  mutable LONG queued_ = 0;
};

// Releases the engine lock for its lifetime (port calls, sleeps).
class Unlocked {
 public:
  explicit Unlocked(EngineLock& lock) : lock_(lock) { lock_.Leave(); }
  ~Unlocked() { lock_.Enter(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  EngineLock& lock_;
};

class EngineSignal {
 public:
  EngineSignal() = default;
  ~EngineSignal();
  EngineSignal(const EngineSignal&) = delete;
  EngineSignal& operator=(const EngineSignal&) = delete;

  bool Create();
  void Close();
  // Under the engine lock.
  void Wake();
  // Under the engine lock, held once: waits up to `milliseconds` (INFINITE allowed) with the lock
  // released. Returns after a wake or the time-out; callers test their condition again.
  void Wait(EngineLock& lock, DWORD milliseconds);

 private:
  HANDLE event_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned waiting_ = 0;
  unsigned woken_ = 0;  // waiters registered before the last Wake() that have not left yet
};

}  // namespace tova::engine
