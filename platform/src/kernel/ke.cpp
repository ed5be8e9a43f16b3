// Kernel time, dispatcher objects (events, semaphores, threads) and their waits, fast mutexes and
// spin locks, on the layer's dispatcher and clock (sync/dispatcher.h).
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "kernel/kernel_p.h"
#include "tova/platform/base_fault.h"
#include "tova/platform/sync_dispatcher.h"
#include "win/clock.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::kernel {
namespace {

// Emulates kernel time, waits, threads and locks on top of the layer's dispatcher and clock.
// Virtual time is the layer's millisecond count plus a remainder kept here, and timed waits
// measure their deadlines against that sum. Events and semaphores keep their state in their own
// header. A waiting thread attaches a shared, temporary waitable to that header, and the
// signalling calls look it up by address to wake its waiters. System threads are reference-counted
// records whose waits go to the layer's thread handle, and fast mutexes are built on the events.
constexpr UCHAR kEventNotification = 0;
// The type stored in the header decides what a satisfied wait consumes; see
// KernelWaitable::Acquire.
constexpr UCHAR kEventSynchronization = 1;
constexpr UCHAR kSemaphoreType = 5;
constexpr UCHAR kThreadType = 6;

// 1 January 2001, in 100 ns units since 1601: the base of the virtual system time.
constexpr LONGLONG kVirtualEpoch = 126227808000000000LL;

// Bus time below one millisecond, not yet handed to the virtual clock.
struct BusClock {
  // Held across both the remainder and the layer's clock, so that a carry into milliseconds is
  // never seen half done.
  std::mutex lock;
  LONGLONG sub = 0;     // 100 ns units, 0 .. 9999
  ULONGLONG nanos = 0;  // below 100 ns
};
// Allocated once and never destroyed, so threads that still run during process exit can use it.
BusClock& busClock() {
  static BusClock* b = new BusClock;
  return *b;
}

// The level is only recorded per thread. Raising it does not keep other threads from running.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

// The length of a kernel interval in 100 ns: negative values are relative, positive ones an
// absolute system time (already past: 0).
LONGLONG IntervalUnits(const LARGE_INTEGER& interval) {
  // For example, -25000 gives 25000, a relative wait of 2.5 ms.
  LONGLONG units = interval.QuadPart;
  return units > 0 ? std::max<LONGLONG>(0, units - SystemTime100ns()) : -units;
}

// 100 ns units as whole milliseconds, rounded up, below INFINITE.
DWORD UnitsToMs(LONGLONG units) { return DWORD(std::min<LONGLONG>((units + 9999) / 10000, INFINITE - 1)); }

// Runs `wait(ms)` (a layer wait returning WAIT_TIMEOUT when its time is up) until it ends otherwise or
// `units` of 100 ns have passed: an interval longer than one layer wait can take (2^32 - 2 ms) is
// waited in several.
template <class Wait>
DWORD WaitUnits(LONGLONG units, Wait wait) {
  // The deadline is fixed once, so neither rounding nor splitting into several waits adds up.
  const LONGLONG deadline = SystemTime100ns() + units;
  for (;;) {
    LONGLONG left = deadline - SystemTime100ns();
    // With no time left, `wait(0)` still runs once, which makes a zero time-out a plain test of
    // the object.
    DWORD ms = left > 0 ? UnitsToMs(left) : 0;
    DWORD result = wait(ms);
    // A time-out before the deadline only means that this slice is used up, so the loop goes on
    // with what is left.
    if (result != WAIT_TIMEOUT || ms == 0 || SystemTime100ns() >= deadline) return result;
  }
}

}  // namespace

LONGLONG SystemTime100ns() {
  if (!tova::clock::IsVirtual()) {
    using namespace std::chrono;
    // The steady clock counts from an arbitrary origin, so on the real clock only differences
    // between two results mean anything, not the date.
    auto ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    return kVirtualEpoch + ns / 100;
  }
  auto& b = busClock();
  std::lock_guard g(b.lock);
  // With the clock at 5 ms and `sub` at 2500, this is the base plus 52500 units.
  return kVirtualEpoch + LONGLONG(tova::clock::Now()) * 10000 + b.sub;
}

void ChargeBusTime(ULONGLONG nanoseconds) {
  if (!tova::clock::IsVirtual()) return;
  auto& b = busClock();
  std::lock_guard g(b.lock);
  // Remainders carry upwards so that short charges are not lost. With `nanos` 60 and `sub` 9990, a
  // charge of 1250 ns makes 1310: 13 units and 10 ns left. `sub` becomes 10003, which advances the
  // clock by 1 ms and leaves 3.
  b.nanos += nanoseconds;
  b.sub += LONGLONG(b.nanos / 100);
  b.nanos %= 100;
  if (b.sub >= 10000) {
    // Runs with the bus clock locked, so nothing reached from here may call SystemTime100ns or
    // ChargeBusTime on this thread.
    tova::clock::Advance(std::uint64_t(b.sub / 10000));
    b.sub %= 10000;
  }
}

LiveCounters& Live() {
  static LiveCounters* l = new LiveCounters;
  return *l;
}

}  // namespace tova::kernel

using namespace tova::kernel;

// --- IRQL ---

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  if (oldIrql) *oldIrql = t_irql;
  t_irql = newIrql;
}
void KeLowerIrql(KIRQL newIrql) { t_irql = newIrql; }
KIRQL KeGetCurrentIrql() { return t_irql; }

// --- Time ---

void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = SystemTime100ns(); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  // 10 MHz, matching a counter that moves in 100 ns units.
  if (frequency) frequency->QuadPart = 10000000;
  LARGE_INTEGER now;
  now.QuadPart = SystemTime100ns();
  return now;
}

// One tick is 10000 units, or 1 ms, which agrees with KeQueryTickCount returning the millisecond
// clock.
ULONG KeQueryTimeIncrement() { return 10000; }

void KeQueryTickCount(PLARGE_INTEGER tickCount) { tickCount->QuadPart = LONGLONG(tova::clock::Now()); }

// Picks one of three ways by length: zero gives up the time slice, less than 1 ms is handled
// without rounding, and longer delays go through WaitUnits.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  LONGLONG units = IntervalUnits(*interval);
  if (units == 0) {
    Sleep(0);
  } else if (units < 10000) {
    if (tova::clock::IsVirtual()) {
      // Sleep takes whole milliseconds, so a shorter delay is charged as bus time instead: 5000
      // units become 500000 ns.
      ChargeBusTime(ULONGLONG(units) * 100);
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(units * 100));
    }
  } else {
    WaitUnits(units, [](DWORD ms) {
      Sleep(ms);
      // A sleep just uses up its time, so it reports a time-out and lets WaitUnits decide whether
      // the deadline is reached.
      return DWORD(WAIT_TIMEOUT);
    });
  }
  return STATUS_SUCCESS;
}

// On the virtual clock this moves time forward and returns at once. On the real clock it spins
// without yielding, as a stall must not hand the processor over.
void KeStallExecutionProcessor(ULONG microseconds) {
  if (tova::clock::IsVirtual()) {
    ChargeBusTime(ULONGLONG(microseconds) * 1000);
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {}
}

// --- Dispatcher objects ---

namespace tova::kernel {
namespace {

// The layer's view of a kernel dispatcher object while threads wait on it. The object's state
// (SignalState) is read and changed only under the dispatcher lock.
class KernelWaitable : public sync::Waitable {
 public:
  explicit KernelWaitable(DISPATCHER_HEADER* header) : header_(header) {}
  // One test serves events (0 or 1) and semaphores (the remaining count).
  bool IsSignaledFor(const sync::ThreadRec&) const override { return header_->SignalState > 0; }
  // A notification event matches neither case and stays signalled, so it releases each waiter
  // until it is cleared.
  bool Acquire(sync::ThreadRec&) override {
    if (header_->Type == kEventSynchronization) header_->SignalState = 0;
    if (header_->Type == kSemaphoreType) --header_->SignalState;
    return false;
  }
  // Calls of KeWaitForSingleObject now using this waitable, counted under the dispatcher lock. The
  // one that brings it to 0 removes the map entry.
  int users = 0;

 private:
  // Not owned: the kernel object must outlive the waits on it.
  DISPATCHER_HEADER* header_;
};

// Objects with waiters, by address (under the dispatcher lock).
std::unordered_map<DISPATCHER_HEADER*, std::shared_ptr<KernelWaitable>>& waitables() {
  static auto* m = new std::unordered_map<DISPATCHER_HEADER*, std::shared_ptr<KernelWaitable>>;
  return *m;
}

// After a state change (lock held): hand the object to its waiters.
void WakeLocked(DISPATCHER_HEADER* header) {
  auto& m = waitables();
  auto it = m.find(header);
  // No entry means that nobody is waiting; the new state stays in the header for the next wait to
  // find.
  if (it != m.end()) it->second->WakeWaiters();
}

// Runs `wait(ms)` for a kernel time-out: none waits without end.
template <class Wait>
DWORD WaitFor(PLARGE_INTEGER timeout, Wait wait) {
  return timeout ? WaitUnits(IntervalUnits(*timeout), wait) : wait(INFINITE);
}

}  // namespace
}  // namespace tova::kernel

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard g(tova::sync::DispatcherLock());
  event->Header = DISPATCHER_HEADER{};
  // Any type other than SynchronizationEvent becomes a notification event.
  event->Header.Type = type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
  event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  std::lock_guard g(tova::sync::DispatcherLock());
  LONG previous = event->Header.SignalState;
  // Must be set before the wake, because waiters are matched against SignalState. A
  // synchronization event may be back at 0 by the time this returns, if a waiter took it.
  event->Header.SignalState = 1;
  WakeLocked(&event->Header);
  return previous;
}

void KeClearEvent(PRKEVENT event) {
  std::lock_guard g(tova::sync::DispatcherLock());
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
  std::lock_guard g(tova::sync::DispatcherLock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
  std::lock_guard g(tova::sync::DispatcherLock());
  return event->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  std::lock_guard g(tova::sync::DispatcherLock());
  semaphore->Header = DISPATCHER_HEADER{};
  semaphore->Header.Type = kSemaphoreType;
  semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
  semaphore->Header.SignalState = count;
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
  std::lock_guard g(tova::sync::DispatcherLock());
  LONG previous = semaphore->Header.SignalState;
  // Comparing with `Limit - adjustment` avoids overflow in the sum. With limit 5 and count 4,
  // releasing 2 is refused since 4 > 3, and the count stays as it was.
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment) return previous;
  semaphore->Header.SignalState = previous + adjustment;
  WakeLocked(&semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  std::lock_guard g(tova::sync::DispatcherLock());
  return semaphore->Header.SignalState;
}

// --- Threads ---

struct KTHREAD {
  // Must stay the first member: KeWaitForSingleObject reads any object through a DISPATCHER_HEADER
  // pointer to find its type.
  DISPATCHER_HEADER Header;  // Type kThreadType; the state lives in the layer's thread object
  HANDLE thread = nullptr;   // the layer's thread handle (waitable)
  // Held by the open handle, by the running thread, and by callers of ObReferenceObjectByHandle
  // and ReferenceThread.
  std::atomic<long> references{1};
  KPRIORITY priority = 8;
  PKSTART_ROUTINE start = nullptr;
  PVOID context = nullptr;
};

namespace tova::kernel {
namespace {

// Carries the status from PsTerminateSystemThread to ThreadStart as an exception, so the stack
// unwinds and destructors run.
struct ThreadExit {
  NTSTATUS status;
};

thread_local PKTHREAD t_current = nullptr;

struct KernelHandles {
  std::mutex lock;
  std::map<std::uintptr_t, PKTHREAD> threads;
  // Handles are numbers made up by this table, rising in steps of 4 and not reused after a close.
  // They are not handles of the layer.
  std::uintptr_t next = 0x7FF00000;
};
KernelHandles& kernelHandles() {
  static auto* h = new KernelHandles;
  return *h;
}

void ReleaseThread(PKTHREAD thread) {
  // The last reference may be the running thread's own. Closing its layer handle does not end the
  // thread, so ThreadStart can still return.
  if (--thread->references != 0) return;
  UnregisterObject(thread);
  if (thread->thread) CloseHandle(thread->thread);
  --Live().threadObjects;
  delete thread;
}

DWORD ThreadStart(LPVOID parameter) {
  auto* thread = static_cast<PKTHREAD>(parameter);
  t_current = thread;
  NTSTATUS status = STATUS_SUCCESS;
  try {
    thread->start(thread->context);
  } catch (const ThreadExit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;  // a failure of the thread, never of the process
  } catch (...) {
    status = STATUS_UNSUCCESSFUL;
  }
  // Cleared before the release below, which may delete the record.
  t_current = nullptr;
  --Live().threads;
  ReleaseThread(thread);  // the running thread's own reference
  // The status becomes the exit code of the layer's thread.
  return DWORD(status);
}

}  // namespace
}  // namespace tova::kernel

POBJECT_TYPE PsThreadType = nullptr;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE start, PVOID context) {
  if (!threadHandle || !start) return STATUS_INVALID_PARAMETER;
  auto* thread = new (std::nothrow) KTHREAD;
  if (!thread) return STATUS_INSUFFICIENT_RESOURCES;
  thread->Header.Type = kThreadType;
  thread->start = start;
  thread->context = context;
  thread->references = 2;  // the handle's and the running thread's
  ++Live().threadObjects;
  ++Live().threads;
  // The handle is made first, so that nothing that can fail comes after the thread exists.
  auto& handles = kernelHandles();
  std::uintptr_t value = 0;
  try {
    RegisterObject(thread, ObjectKind::Thread);
    std::lock_guard g(handles.lock);
    handles.threads[handles.next] = thread;
    value = handles.next;
    handles.next += 4;
  } catch (const std::bad_alloc&) {
    value = 0;
  }
  // Created suspended so that `thread->thread` is set before the routine runs. Otherwise a quick
  // thread could drop its reference, or be waited on, while the handle is still null.
  HANDLE h = value ? CreateThread(nullptr, 0, ThreadStart, thread, CREATE_SUSPENDED, nullptr) : nullptr;
  if (!h) {
    if (value) {
      std::lock_guard g(handles.lock);
      handles.threads.erase(value);
    }
    --Live().threads;
    // The thread never ran and its handle was never given out, so both references collapse into
    // this last one.
    thread->references = 1;
    ReleaseThread(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  thread->thread = h;
  *threadHandle = reinterpret_cast<HANDLE>(value);
  // The caller's handle is already stored here, so the start routine can rely on it.
  ResumeThread(h);
  return STATUS_SUCCESS;
}

// Does not return. ThreadStart catches the exception, so this belongs on threads made by
// PsCreateSystemThread.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) { throw ThreadExit{exitStatus}; }

PKTHREAD KeGetCurrentThread() {
  if (t_current) return t_current;
  thread_local KTHREAD self;  // threads not made by PsCreateSystemThread
  return &self;
}

// The priority is only stored and does not affect scheduling.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY old = thread->priority;
  thread->priority = priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object, PVOID) {
  auto& handles = kernelHandles();
  std::lock_guard g(handles.lock);
  auto it = handles.threads.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles.threads.end()) return STATUS_INVALID_HANDLE;
  // Counted while the table is locked, so a concurrent ZwClose cannot drop the handle's reference
  // between lookup and increment. The caller owns the new reference.
  ++it->second->references;
  *object = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  PKTHREAD thread = nullptr;
  {
    auto& handles = kernelHandles();
    std::lock_guard g(handles.lock);
    auto it = handles.threads.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles.threads.end()) return STATUS_INVALID_HANDLE;
    thread = it->second;
    handles.threads.erase(it);
  }
  // Released outside the table lock, as this may close the layer handle and delete the record. A
  // thread still running lives on through its own reference.
  ReleaseThread(thread);
  return STATUS_SUCCESS;
}

namespace tova::kernel {
void DereferenceThread(PKTHREAD thread) { ReleaseThread(thread); }
void ReferenceThread(PKTHREAD thread) { ++thread->references; }
}  // namespace tova::kernel

// --- Waits ---

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  tova::fault::ExemptScope exempt;  // a wait never fails for memory
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Type == kThreadType) {
    HANDLE thread = static_cast<PKTHREAD>(object)->thread;
    DWORD r = WaitFor(timeout, [thread](DWORD ms) { return WaitForSingleObject(thread, ms); });
    return r == WAIT_OBJECT_0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  std::shared_ptr<KernelWaitable> waitable;
  {
    std::lock_guard g(tova::sync::DispatcherLock());
    auto& slot = waitables()[header];
    if (!slot) slot = std::make_shared<KernelWaitable>(header);
    // Counting under the same lock as the lookup keeps another waiter from erasing the entry in
    // between.
    ++slot->users;
    waitable = slot;
  }
  tova::sync::Waitable* objects[] = {waitable.get()};
  DWORD r = WaitFor(timeout, [&objects](DWORD ms) { return tova::sync::Wait(objects, false, ms); });
  {
    std::lock_guard g(tova::sync::DispatcherLock());
    // The last user removes the entry, so a later object at the same address does not meet an old
    // one. The local shared pointer keeps the waitable alive until return.
    if (--waitable->users == 0) waitables().erase(header);
  }
  return r == WAIT_OBJECT_0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// --- Fast mutexes and spin locks ---

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
  // 1 is free, 0 is held, and below 0 is held with waiters. An owner and two waiters take it 1, 0,
  // -1, -2; a release then gives -1, which is not 1, so the event is set and one waiter gets in.
  mutex->Count = 1;
  mutex->Owner = nullptr;
  mutex->Contention = 0;
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
  if (InterlockedDecrement(&mutex->Count) != 0) {
    __atomic_fetch_add(&mutex->Contention, 1, __ATOMIC_RELAXED);
    // Being woken hands over ownership: the synchronization event lets one waiter through, and
    // that waiter has already counted itself.
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  mutex->Owner = KeGetCurrentThread();
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
  // Cleared while still owned; after the increment another thread may have written its own name
  // here.
  mutex->Owner = nullptr;
  if (InterlockedIncrement(&mutex->Count) != 1) KeSetEvent(&mutex->Event, 0, FALSE);
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  KSPIN_LOCK expected = 0;
  while (!__atomic_compare_exchange_n(lock, &expected, KSPIN_LOCK(1), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange stores the value it found here. Without the reset, the next try would
    // expect 1 and succeed on a held lock.
    expected = 0;
    std::this_thread::yield();
  }
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  // The release store makes the holder's writes visible to the next owner before the level drops.
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  KeLowerIrql(newIrql);
}
