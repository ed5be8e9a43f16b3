// Threads and processes: creation, identity, exit codes, priorities.
//
// A thread handle is waitable and becomes signalled when the thread's routine returns. Every
// thread made by CreateThread takes part in the virtual clock's idle rule (win/clock.h).
#pragma once

#include "win/base.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The stack size is not applied (threads get the host's default stack). Flags: CREATE_SUSPENDED
// and STACK_SIZE_PARAM_IS_A_RESERVATION; others, or a NULL routine: NULL, ERROR_INVALID_PARAMETER.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Counts down the suspend count of a thread made with CREATE_SUSPENDED and starts it at 0.
// Returns the previous count, or 0xFFFFFFFF with ERROR_INVALID_HANDLE.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE until the routine returns, then its result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Priorities are recorded only (THREAD_PRIORITY_IDLE, LOWEST .. HIGHEST, TIME_CRITICAL).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);  // THREAD_PRIORITY_ERROR_RETURN on a bad handle

DWORD GetCurrentThreadId();
// Pseudo handles: (HANDLE)-2 for the calling thread, (HANDLE)-1 for the process; neither needs closing.
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
