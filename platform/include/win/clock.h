// Time: tick counts, Sleep, system and local time, FILETIME/SYSTEMTIME conversion, and the
// injectable clock that every time-out of the layer runs on.
//
// The clock. By default it is the host's monotonic clock (milliseconds). A test can switch the
// whole process to a virtual clock, in which time moves only
//   - by tova::clock::Advance, or
//   - by auto-advance: when every thread that takes part is blocked, the clock jumps to the earliest
//     deadline of any blocked wait or Sleep, and the waits due then end with WAIT_TIMEOUT.
// Taking part are: the thread that called UseVirtualClock, every thread made by CreateThread (from
// its creation, even while suspended, until its routine returns) and any thread inside a
// ParticipantScope. Blocked means: inside a layer wait (WaitForSingleObject/MultipleObjects, Sleep,
// EnterCriticalSection, a suspended thread waiting for ResumeThread), with or without a deadline,
// or inside a BlockedScope. A thread woken by a signal counts as running from the moment it is
// woken, so the clock never jumps past work that is about to happen. When every taking part thread
// waits without a deadline, the clock stands still (the program is deadlocked, virtual or not).
// Threads that do not take part (std::thread, host callbacks) may still wait on the virtual clock,
// but the clock does not wait for them: such a thread doing work that a test depends on should
// open a ParticipantScope, and a taking part thread that blocks outside the layer (a socket read)
// should wrap that call in a BlockedScope.
#pragma once

#include "win/base.h"

DWORD GetTickCount();  // milliseconds of the layer's clock, wrapping at 2^32
ULONGLONG GetTickCount64();
DWORD timeGetTime();  // same clock as GetTickCount
// Blocks for at least `milliseconds` of the layer's clock; 0 only yields; INFINITE never returns.
void Sleep(DWORD milliseconds);

void GetSystemTime(LPSYSTEMTIME time);  // UTC
void GetLocalTime(LPSYSTEMTIME time);   // host time zone
void GetSystemTimeAsFileTime(LPFILETIME time);
// FALSE with ERROR_INVALID_PARAMETER for a date outside 1601..30827 or a field out of range
// (day of week is ignored on input and computed on output).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);  // -1, 0, 1

namespace tova::clock {

// Milliseconds on the layer's clock (the value GetTickCount64 reports).
std::uint64_t Now();
// Switches the process to the virtual clock, starting at `start` ms. Waits already running carry
// their remaining time over. Calling it again restarts the virtual clock at `start`.
void UseVirtualClock(std::uint64_t start = 0);
// Back to the host clock; waits carry their remaining time over.
void UseRealClock();
bool IsVirtual();
// Moves the virtual clock forward and ends the waits that fall due (no effect on the real clock).
void Advance(std::uint64_t milliseconds);
// Under the virtual clock, system time is this date (UTC, 100-ns units since 1601) at the current
// virtual tick and moves with it; by default the host's date when the virtual clock was started.
void SetVirtualSystemTime(std::uint64_t fileTime);

// Makes the calling thread take part in the idle rule while it lives.
class ParticipantScope {
 public:
  ParticipantScope();
  ~ParticipantScope();
  ParticipantScope(const ParticipantScope&) = delete;
  ParticipantScope& operator=(const ParticipantScope&) = delete;
};

// Counts the calling thread as blocked (without deadline) while it lives; wrap a blocking call
// outside the layer in it, and nothing else.
class BlockedScope {
 public:
  BlockedScope();
  ~BlockedScope();
  BlockedScope(const BlockedScope&) = delete;
  BlockedScope& operator=(const BlockedScope&) = delete;
};

}  // namespace tova::clock
