// Small helpers for tests that run code on layer threads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "win/clock.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::test {

// Runs `body` on a new layer thread; the handle is the thread's.
inline HANDLE Spawn(std::function<DWORD()> body, DWORD flags = 0) {
  auto* fn = new std::function<DWORD()>(std::move(body));
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
        return (*f)();
      },
      fn, flags, nullptr);
  if (!h) delete fn;
  return h;
}

// Waits for every thread to end and closes the handles.
inline void JoinAll(const std::vector<HANDLE>& threads) {
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

// Waits for the thread, closes its handle and returns its exit code.
inline DWORD ExitCodeOf(HANDLE thread) {
  DWORD code = 0xDEADDEAD;
  WaitForSingleObject(thread, INFINITE);
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code;
}

// Under the virtual clock: returns once every other taking part thread is blocked or has ended
// (the clock can only reach this 1 ms sleep's deadline then). Costs 1 ms of virtual time.
inline void SettleOthers() { Sleep(1); }

// Switches the test to the virtual clock and back.
class VirtualClock {
 public:
  explicit VirtualClock(std::uint64_t start = 1000) { clock::UseVirtualClock(start); }
  ~VirtualClock() { clock::UseRealClock(); }
};

}  // namespace tova::test
