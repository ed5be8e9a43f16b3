// Events, mutexes, semaphores, critical sections, waits and interlocked operations.
//
// Every waitable object lives in the layer's handle table, so CloseHandle closes any of them; an
// object stays alive while a thread still waits on it. Named events, mutexes, semaphores and file
// mappings share one namespace per process (names are compared exactly, as on Windows); a named
// event is also shared with the other processes of the same machine root (it lives while any process
// holds it; see the limits in the layer's sync/machine_event.h: one set may release waits on one
// auto-reset event in two processes, a pulse reaches only its own process's waits reliably).
//
// All waits with a time-out, and Sleep, run on the layer's clock (win/clock.h): under the virtual
// clock of a test they end when virtual time reaches their deadline, never by wall time.
#pragma once

#include "win/base.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in win/base.h.

// Access rights (recorded, not enforced).
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;

// Events. A named create of an existing event returns a new handle to it with last error
// ERROR_ALREADY_EXISTS (the reset mode and initial state given are then ignored); a fresh create
// clears the last error. A name in use by an object of another kind: NULL, ERROR_INVALID_HANDLE.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
// NULL with ERROR_FILE_NOT_FOUND when no event has that name.
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases only the threads waiting at the moment of the call (manual reset: all of them that can be
// satisfied; auto reset: at most one) and leaves the event clear.
BOOL PulseEvent(HANDLE event);

// Mutexes: owned by a thread, recursive. A mutex whose owner thread ends is abandoned: the next
// wait that takes it returns WAIT_ABANDONED_0 + index. ReleaseMutex by a thread that does not own
// it: FALSE, ERROR_NOT_OWNER.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Semaphores. ReleaseSemaphore beyond the maximum: FALSE, ERROR_TOO_MANY_POSTS, count unchanged.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// Waits. Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with
// ERROR_INVALID_HANDLE (a handle that names no waitable object) or ERROR_INVALID_PARAMETER (count 0
// or above MAXIMUM_WAIT_OBJECTS, or one object twice in a wait for all). Wait-any takes the
// signalled object of lowest index; wait-all takes all objects at once or none.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Critical sections: recursive per owner thread, handed to waiters in arrival order. A zeroed
// CRITICAL_SECTION may be entered without InitializeCriticalSection. Leaving one that the calling
// thread does not own does nothing.
struct CRITICAL_SECTION {
  void* Impl;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Interlocked operations on LONG (sequentially consistent); each returns what Win32 returns.
inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
// Stores `exchange` when *destination equals `comparand`; returns the initial value either way.
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
