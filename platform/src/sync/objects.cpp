// Events, mutexes, semaphores and the wait functions.
#include <algorithm>
#include <array>
#include <utility>

#include "sync/machine_event.h"
#include "tova/platform/sync_dispatcher.h"
#include "tova/platform/sync_named.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::sync {
namespace {

// Implements the Win32 event, mutex, semaphore and wait calls on top of Waitable objects. A create
// or open call yields a handle; later calls look the object up again and change it under
// DispatcherLock(), and a change that may release a thread is followed by WakeWaiters().
// WaitForMultipleObjects resolves handles to objects and passes them to Wait, for which these
// classes supply IsSignaledFor and Acquire. Acquire takes what the wait earned and returns true
// just for an abandoned mutex. A named event keeps its state in a MachineEvent instead of its own
// flag, so its signal reaches other processes.
class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}
  // A named event: its state is the machine root's, shared with other processes.
  explicit EventObject(std::unique_ptr<MachineEvent> shared)
      : manual_(shared->manual()), signaled_(false), shared_(std::move(shared)) {}
  ~EventObject() override {
    // Members are destroyed after this body, so the watcher lets go of the raw pointer while
    // shared_ is still intact.
    if (shared_) UnwatchMachineEvent(this);
  }
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
  void OnLastHandleClosed() override {
    // The hold ends with the last handle and not in the destructor, since a wait may still own a
    // reference to this object.
    if (shared_) shared_->Release();
  }
  bool IsSignaledFor(const ThreadRec&) const override { return shared_ ? shared_->Signaled() : signaled_; }
  bool Acquire(ThreadRec&) override {
    if (!manual_) {
      if (shared_) {
        shared_->TryTake();
      } else {
        signaled_ = false;
      }
    }
    return false;
  }
  void Set() {
    if (shared_) {
      shared_->Set();
    } else {
      signaled_ = true;
    }
    WakeWaiters();
  }
  void Reset() {
    if (shared_) {
      shared_->Reset();
    } else {
      signaled_ = false;
    }
  }
  void Pulse() {
    Set();
    Reset();
  }

 private:
  const bool manual_;
  // Counts for an unshared event only; with shared_ set it stays false and is not read.
  bool signaled_;
  std::unique_ptr<MachineEvent> shared_;
};

// Makes the event of `name` shared with the machine's other processes (null with the reason recorded).
std::shared_ptr<EventObject> MakeMachineEvent(const std::u16string& name, bool create, bool manual, bool initial,
                                              bool& existed) {
  DWORD error = 0;
  auto shared = MachineEvent::Open(name, create, manual, initial, existed, error);
  if (!shared) return Fail(error, std::shared_ptr<EventObject>());
  auto e = std::make_shared<EventObject>(std::move(shared));
  WatchMachineEvent(e.get());
  return e;
}

class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
 public:
  // An owned mutex counts as signalled for its owner too, so a thread that waits on it again does
  // not block itself.
  bool IsSignaledFor(const ThreadRec& t) const override { return owner_ == nullptr || owner_ == &t; }
  bool Acquire(ThreadRec& t) override {
    if (owner_ == nullptr) {
      owner_ = &t;
      recursion_ = 1;
      // The thread's record lists what it owns, so a mutex can be found when its owner ends; the
      // weak reference does not keep the mutex alive. Recursive acquires add no entry, so one
      // stands for any depth.
      t.owned.push_back(std::weak_ptr<Waitable>(shared_from_this()));
    } else {
      ++recursion_;
    }
    // Hands out the abandoned mark once: the first acquire after OwnerEnded returns true and the
    // next ones false.
    return std::exchange(abandoned_, false);
  }
  void OwnerEnded(ThreadRec& t) override {
    if (owner_ != &t) return;
    owner_ = nullptr;
    recursion_ = 0;
    abandoned_ = true;
    WakeWaiters();
  }
  bool Release(ThreadRec& t) {
    if (owner_ != &t) return false;
    // After two acquires recursion_ is 2: the first release leaves 1 and the owner in place, the
    // second reaches 0 and frees the mutex.
    if (--recursion_ == 0) {
      owner_ = nullptr;
      std::weak_ptr<Waitable> self(shared_from_this());
      // Weak pointers have no equality operator; two refer to the same object when neither orders
      // before the other.
      std::erase_if(t.owned,
                    [&](const std::weak_ptr<Waitable>& w) { return !w.owner_before(self) && !self.owner_before(w); });
      WakeWaiters();
    }
    return true;
  }

 private:
  ThreadRec* owner_ = nullptr;
  LONG recursion_ = 0;
  bool abandoned_ = false;
};

class SemaphoreObject : public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  bool IsSignaledFor(const ThreadRec&) const override { return count_ > 0; }
  bool Acquire(ThreadRec&) override {
    --count_;
    return false;
  }
  // False when the count would pass the maximum (nothing changes then).
  bool Release(LONG n, LONG& previous) {
    previous = count_;
    // Written as a subtraction so that a large n cannot overflow LONG. With count_ 3 and max_ 5, n
    // 2 passes and n 3 fails, since 3 > 2.
    if (n > max_ - count_) return false;
    count_ += n;
    WakeWaiters();
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
};

// The current process as a waitable object: signalled never (the process is running).
class ProcessObject : public Waitable {
 public:
  bool IsSignaledFor(const ThreadRec&) const override { return false; }
  bool Acquire(ThreadRec&) override { return false; }
};

std::shared_ptr<Waitable> ResolveWaitable(HANDLE h) {
  if (h == GetCurrentThread()) return CurrentThread().object;
  if (h == GetCurrentProcess()) {
    static auto* process = new std::shared_ptr<ProcessObject>(std::make_shared<ProcessObject>());
    return *process;
  }
  return LookupHandleAs<Waitable>(h);
}

template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  auto object = LookupHandleAs<T>(h);
  if (!object) RecordError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace
}  // namespace tova::sync

using namespace tova::sync;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  bool bad = false;
  const auto named = ReadObjectName(name, bad);
  if (bad) return nullptr;
  bool elsewhere = false;  // another process holds the event
  HANDLE h = CreateOrOpen<EventObject>(name, [&] {
    if (named) return MakeMachineEvent(*named, true, manualReset != FALSE, initialState != FALSE, elsewhere);
    return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
  });
  // Set last, so nothing in CreateOrOpen overwrites it: the object is new in this process, yet the
  // event was already held by another one. elsewhere stays false unless the lambda ran.
  if (h && elsewhere) SetLastError(ERROR_ALREADY_EXISTS);
  return h;
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  bool bad = false;
  const auto named = ReadObjectName(name, bad);
  if (bad) return nullptr;
  if (!named) return tova::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  // An object this process already has under the name is opened directly; else the machine root is
  // asked with create false, which fails with ERROR_FILE_NOT_FOUND when no process holds the
  // event.
  if (FindNamed(*named)) return OpenNamed<EventObject>(name);
  bool elsewhere = false;
  HANDLE h = CreateOrOpen<EventObject>(name, [&] { return MakeMachineEvent(*named, false, false, false, elsewhere); });
  if (h) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto e = Lookup<EventObject>(event);
  if (!e) return FALSE;
  // The guard is declared after e and so unlocks first; if e is the last reference, the destructor
  // runs without the dispatcher lock.
  std::lock_guard g(DispatcherLock());
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = Lookup<EventObject>(event);
  if (!e) return FALSE;
  std::lock_guard g(DispatcherLock());
  e->Reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto e = Lookup<EventObject>(event);
  if (!e) return FALSE;
  std::lock_guard g(DispatcherLock());
  e->Pulse();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  bool existed = false;
  std::shared_ptr<MutexObject> made;
  HANDLE h = CreateOrOpen<MutexObject>(
      name,
      [&] {
        made = std::make_shared<MutexObject>();
        return made;
      },
      &existed);
  // Only the creator of a new mutex takes it as initial owner.
  if (h && made && !existed && initialOwner) {
    std::lock_guard g(DispatcherLock());
    made->Acquire(CurrentThread());
  }
  return h;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return OpenNamed<MutexObject>(name); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = Lookup<MutexObject>(mutex);
  if (!m) return FALSE;
  ThreadRec& self = CurrentThread();
  std::lock_guard g(DispatcherLock());
  if (!m->Release(self)) return tova::Fail(ERROR_NOT_OWNER, FALSE);
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  // Establishes 0 <= count <= maximum, which Release relies on for its overflow check. An initial
  // count of 0 is allowed.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
    return tova::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  return CreateOrOpen<SemaphoreObject>(name,
                                       [&] { return std::make_shared<SemaphoreObject>(initialCount, maximumCount); });
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return OpenNamed<SemaphoreObject>(name); }

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto s = Lookup<SemaphoreObject>(semaphore);
  if (!s) return FALSE;
  if (releaseCount <= 0) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  LONG previous = 0;
  bool ok;
  {
    std::lock_guard g(DispatcherLock());
    ok = s->Release(releaseCount, previous);
  }
  if (!ok) return tova::Fail(ERROR_TOO_MANY_POSTS, FALSE);
  if (previousCount) *previousCount = previous;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return tova::Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::array<std::shared_ptr<Waitable>, MAXIMUM_WAIT_OBJECTS> held;  // keeps the objects alive
  std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> objects{};
  for (DWORD i = 0; i < count; ++i) {
    held[i] = ResolveWaitable(handles[i]);
    if (!held[i]) return tova::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    objects[i] = held[i].get();
    // Compares objects, not handles, so two handles to one object are caught as well. Only the
    // slots before i are searched; a repeat is refused for wait-all and allowed for wait-any.
    if (waitAll && std::find(objects.begin(), objects.begin() + i, objects[i]) != objects.begin() + i)
      return tova::Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  return Wait(std::span<Waitable* const>(objects.data(), count), waitAll != FALSE, milliseconds);
}
