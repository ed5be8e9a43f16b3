/*
 * Checks the layer's clock in virtual and in real time, and the conversions between calendar dates
 * and file times. A VirtualClock sets the starting tick for its scope; when the threads taking
 * part are all blocked, time jumps to the next deadline, so tests can expect exact ticks. Threads
 * made with Spawn take part, while a plain std::thread can wait on the clock without holding it
 * back. Tests can also move time by hand with Advance, and SettleOthers lets the other threads
 * reach their waits first. The real-clock test needs no virtual clock to be in force.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "thread_helpers.h"
#include "win/clock.h"
#include "win/sync.h"
#include "win/thread.h"

using tova::test::ExitCodeOf;
using tova::test::JoinAll;
using tova::test::SettleOthers;
using tova::test::Spawn;
using tova::test::VirtualClock;

namespace {

TEST(VirtualClock, SleepersWakeInDeadlineOrderAtTheirTicks) {
  VirtualClock clock(5000);
  std::mutex lock;
  std::vector<std::pair<int, ULONGLONG>> wakes;
  auto sleeper = [&](int who, DWORD ms) {
    // who and ms are copied because they are parameters of the sleeper call, which returns before
    // the thread is done with them.
    return Spawn([&, who, ms] {
      Sleep(ms);
      // Three threads append to the same vector.
      std::lock_guard g(lock);
      wakes.emplace_back(who, GetTickCount64());
      return DWORD(0);
    });
  };
  JoinAll({sleeper(1, 300), sleeper(2, 100), sleeper(3, 200)});
  ASSERT_EQ(wakes.size(), 3u);
  // Start 5000 plus the 100 ms sleep; the other two follow at 5200 and 5300, whatever order the
  // threads were started in.
  EXPECT_EQ(wakes[0], std::make_pair(2, ULONGLONG(5100)));
  EXPECT_EQ(wakes[1], std::make_pair(3, ULONGLONG(5200)));
  EXPECT_EQ(wakes[2], std::make_pair(1, ULONGLONG(5300)));
}

TEST(VirtualClock, EventBeforeTimeOutEndsTheWaitAtTheSignal) {
  VirtualClock clock(0);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<ULONGLONG> wokeAt{0};
  HANDLE waiter = Spawn([&] {
    DWORD r = WaitForSingleObject(ev, 30000);
    wokeAt = GetTickCount64();
    return r;
  });
  // The setter's deadline at 500 comes long before the waiter's at 30000, so time stops there
  // first and the signal ends the wait.
  HANDLE setter = Spawn([&] {
    Sleep(500);
    SetEvent(ev);
    return DWORD(0);
  });
  EXPECT_EQ(ExitCodeOf(waiter), WAIT_OBJECT_0);
  EXPECT_EQ(wokeAt.load(), 500u);
  JoinAll({setter});
  CloseHandle(ev);
}

TEST(VirtualClock, ThirtySecondWaitTakesNoWallTime) {
  VirtualClock clock(0);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto wallStart = std::chrono::steady_clock::now();
  // Nothing sets this event and no other thread is running, so the clock can jump straight to the
  // deadline.
  EXPECT_EQ(WaitForSingleObject(never, 30000), WAIT_TIMEOUT);
  auto wall = std::chrono::steady_clock::now() - wallStart;
  EXPECT_EQ(tova::clock::Now(), 30000u);
  EXPECT_LT(wall, std::chrono::seconds(5)) << "virtual waits never sleep for real";
  CloseHandle(never);
}

// The engine's pattern: a thread polls in bounded waits until told to stop by a pulse.
TEST(VirtualClock, PollingLoopCountsExactTimeOuts) {
  VirtualClock clock(0);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  HANDLE poller = Spawn([&] {
    DWORD timeouts = 0;
    while (!stop) {
      if (WaitForSingleObject(ev, 1000) == WAIT_TIMEOUT) ++timeouts;
    }
    return timeouts;
  });
  // The poller's waits end at 1000, 2000 and so on to 10000, which makes ten time-outs. Waking at
  // 10500, between two deadlines, keeps the count free of ties.
  Sleep(10500);
  // Set before the pulse: a poller woken first could find stop still false and begin another wait.
  // The pulse frees only the threads waiting at that moment and leaves the event unsignalled.
  stop = true;
  PulseEvent(ev);
  EXPECT_EQ(ExitCodeOf(poller), 10u);
  EXPECT_EQ(GetTickCount64(), 10500u);
  CloseHandle(ev);
}

TEST(VirtualClock, BlockedMeansEveryKindOfLayerWait) {
  VirtualClock clock(0);
  // A thread waiting for a critical section and a thread not yet resumed both count as blocked,
  // so the holder's sleep still ends.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  HANDLE holder = Spawn([&] {
    EnterCriticalSection(&cs);
    Sleep(2000);
    LeaveCriticalSection(&cs);
    return DWORD(0);
  });
  // Lets the holder enter the section and fall asleep before the contender exists; otherwise the
  // contender might get in first and return 0.
  SettleOthers();
  HANDLE contender = Spawn([&] {
    EnterCriticalSection(&cs);
    DWORD at = GetTickCount();
    LeaveCriticalSection(&cs);
    return at;
  });
  HANDLE suspended = Spawn([] { return GetTickCount(); }, CREATE_SUSPENDED);
  EXPECT_EQ(ExitCodeOf(contender), 2000u);
  // From 2000 to 7000, with the suspended thread still not started; it reads the tick only once it
  // is resumed.
  Sleep(5000);
  ResumeThread(suspended);
  EXPECT_EQ(ExitCodeOf(suspended), 7000u);
  JoinAll({holder});
  DeleteCriticalSection(&cs);
}

TEST(VirtualClock, ExplicitAdvance) {
  VirtualClock clock(100);
  HANDLE sleeper = Spawn([] {
    Sleep(1000);  // from tick 100 to 1100
    return GetTickCount();
  });
  SettleOthers();  // tick 101
  // 101 + 998 = 1099, one tick short of the sleeper's deadline, so the zero wait below must find
  // the thread still running.
  tova::clock::Advance(998);
  EXPECT_EQ(WaitForSingleObject(sleeper, 0), WAIT_TIMEOUT);
  tova::clock::Advance(1);
  EXPECT_EQ(ExitCodeOf(sleeper), 1100u);
}

TEST(VirtualClock, OutsideThreadsWaitOnItWithoutHoldingItBack) {
  VirtualClock clock(0);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{0};
  std::atomic<bool> done{false};
  std::thread outside([&] {
    // Stored before done is set, so the result is there once the loop below sees done.
    result = WaitForSingleObject(never, 250);
    done = true;
  });
  while (!done) {  // the test thread is the only one taking part; it moves time by hand
    // Five steps cover 250 ticks, but more may pass before the outside thread begins its wait, so
    // the final tick is checked only as a lower bound.
    tova::clock::Advance(50);
    std::this_thread::yield();
  }
  outside.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  EXPECT_GE(tova::clock::Now(), 250u);
  CloseHandle(never);
}

TEST(VirtualClock, TickCountWrapsAt32Bits) {
  // Starts at 0xFFFFFFF5. Twenty ticks later the full count is 0x100000009, whose low 32 bits are
  // 9.
  VirtualClock clock(0xFFFFFFFFull - 10);
  DWORD before = GetTickCount();
  Sleep(20);
  DWORD after = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFF5u);
  EXPECT_EQ(after, 9u);
  // Unsigned subtraction wraps as well, so the elapsed time comes out right across the wrap.
  EXPECT_EQ(DWORD(after - before), 20u);
  EXPECT_EQ(GetTickCount64(), 0x100000009ull);
}

TEST(VirtualClock, SystemTimeMovesWithTheClock) {
  VirtualClock clock(0);
  // The third field is the day of the week, given as 0 and not needed for the conversion. 14 March
  // 23:59:59.500 plus 1500 ms is 15 March 00:00:01.000, with the weekday worked out anew.
  SYSTEMTIME st{2001, 3, 0, 14, 23, 59, 59, 500};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
  tova::clock::SetVirtualSystemTime((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  Sleep(1500);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 2001);
  EXPECT_EQ(now.wMonth, 3);
  EXPECT_EQ(now.wDay, 15);
  EXPECT_EQ(now.wHour, 0);
  EXPECT_EQ(now.wSecond, 1);
  EXPECT_EQ(now.wMilliseconds, 0);
  EXPECT_EQ(now.wDayOfWeek, 4);  // Thursday
}

TEST(RealClock, SleepLastsAtLeastItsTime) {
  ASSERT_FALSE(tova::clock::IsVirtual());
  ULONGLONG start = GetTickCount64();
  Sleep(20);
  // Only a lower bound, since a real sleep may run over by any amount.
  EXPECT_GE(GetTickCount64() - start, 20u);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 10), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(TimeConversion, KnownDatesBothWays) {
  struct Case {
    SYSTEMTIME st;
    ULONGLONG ft;
  };
  // File times count 100 ns steps from the start of 1601, so the first case is 0 and 1970 is
  // 11644473600 seconds times 10000000.
  const Case cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.ft) << c.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    // Compares the weekday too, so each case must carry the right one.
    EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0) << c.st.wYear;
  }
  // In turn: a year before 1601, 29 February in 1900, which is no leap year, month 13, 31 April,
  // hour 24 and millisecond 1000.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0}, {2001, 13, 0, 1, 0, 0, 0, 0},
      {2001, 4, 0, 31, 0, 0, 0, 0},  {2001, 1, 0, 1, 24, 0, 0, 0}, {2001, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& st : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The low half comes first, so this sets the top bit of the 64-bit value, which is out of range.
  FILETIME tooBig{0xFFFFFFFF, 0x80000000};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
  // a is 1 and b is 2 to the power 32: the high halves must decide, since a has the larger low
  // half.
  FILETIME a{1, 0}, b{0, 1};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

}  // namespace
