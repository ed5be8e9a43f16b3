/*
 * Tests the Win32 synchronization and thread calls: events, semaphores, mutexes, critical
 * sections, named objects, interlocked operations and what happens to locks when threads or the
 * process end. The main thread acts as one party and Spawn supplies the others; where order
 * matters, a VirtualClock with SettleOthers lets a test go on only after those threads have
 * blocked or ended. Waits with a time-out of 0 serve as probes, but a successful probe takes an
 * auto-reset event, a semaphore count or a mutex, so the order of the checks matters. Spawned
 * bodies mostly capture locals by reference, so those locals must outlive the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "thread_helpers.h"
#include "tova/test/child.h"
#include "win/memory.h"
#include "win/sync.h"
#include "win/thread.h"

using tova::test::ExitCodeOf;
using tova::test::JoinAll;
using tova::test::SettleOthers;
using tova::test::Spawn;
using tova::test::VirtualClock;

namespace {

// One row of the table. For example {false, false, 3, 1, false} is an auto-reset event, set with
// three threads waiting: one thread gets the signal and none is left over.
struct EventCase {
  bool manual;
  bool pulse;
  int waiters;
  int released;
  // What a zero wait finds right after the set or pulse, before the waiters are joined.
  bool signaledAfter;
};

// Names the row in failure messages: {false, true, 3, 1, false} prints as "auto pulse 3 waiters".
std::ostream& operator<<(std::ostream& os, const EventCase& c) {
  return os << (c.manual ? "manual" : "auto") << (c.pulse ? " pulse " : " set ") << c.waiters << " waiters";
}

class EventSemantics : public testing::TestWithParam<EventCase> {};

// Waiters arrive one after another (so arrival order is known), then the event is set or pulsed
// once; waiters that are not released time out at 10 s of virtual time.
TEST_P(EventSemantics, ReleasesTheRightWaiters) {
  const EventCase c = GetParam();
  // Must exist before the threads start waiting, so that their 10 s time-outs pass in virtual
  // time. Its destructor brings the real clock back, also when an ASSERT leaves the test early.
  VirtualClock clock;
  HANDLE ev = CreateEventW(nullptr, c.manual, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> released{0};
  // -1 means that no waiter has been released yet; waiter indexes start at 0.
  std::atomic<int> firstReleased{-1};
  std::vector<HANDLE> threads;
  for (int i = 0; i < c.waiters; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    threads.push_back(Spawn([&, i] {
      if (WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0) {
        int none = -1;
        // Succeeds only while the value is still -1, so the first released waiter stays recorded.
        // A failed exchange writes the current value into its first argument, which is why that is
        // a local and not a shared constant.
        firstReleased.compare_exchange_strong(none, i);
        ++released;
      }
      return DWORD(0);
    }));
    // Inside the loop on purpose: waiter 0 is blocked before waiter 1 is created. A single call
    // after the loop would leave the arrival order open, and the check for the first waiter needs
    // that order.
    SettleOthers();
  }
  ASSERT_TRUE(c.pulse ? PulseEvent(ev) : SetEvent(ev));
  // Probed before the join, while unreleased threads still wait. With three waiters on an
  // auto-reset event this must time out, so the signal has to be given to a waiter within SetEvent
  // and not when that waiter next runs.
  EXPECT_EQ(WaitForSingleObject(ev, 0) == WAIT_OBJECT_0, c.signaledAfter) << c;
  // Blocking here lets virtual time reach the deadline of the waiters that got no signal; they end
  // with a time-out and do not count as released.
  JoinAll(threads);
  EXPECT_EQ(released.load(), c.released) << c;
  // Rows without waiters leave firstReleased at -1, and a manual-reset event wakes all three in no
  // fixed order, so neither kind can be checked here.
  if (!c.manual && c.released == 1) {
    EXPECT_EQ(firstReleased.load(), 0) << "auto reset goes to the first waiter";
  }
  CloseHandle(ev);
}

// Manual and auto reset, set and pulse, each with no waiter and with three. Without waiters a set
// is remembered (signaledAfter is true), while a pulse leaves nothing behind.
INSTANTIATE_TEST_SUITE_P(Table, EventSemantics,
                         testing::Values(EventCase{true, false, 0, 0, true}, EventCase{true, true, 0, 0, false},
                                         EventCase{false, false, 0, 0, true}, EventCase{false, true, 0, 0, false},
                                         EventCase{true, false, 3, 3, true}, EventCase{true, true, 3, 3, false},
                                         EventCase{false, false, 3, 1, false}, EventCase{false, true, 3, 1, false}));

TEST(Event, ResetAndInitialState) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // manual: stays set
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
  // The closed handle value is used at once, before another object is created that could be given
  // the same value.
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Wait, AllTakesEverythingAtOnceOrNothing) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);   // manual
  HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE all[] = {a, b, s};
  SetEvent(a);
  // Only one of the three objects is set. This failed wait must not take the auto event: it is not
  // set again before the next wait-all, which succeeds only if the signal is still there.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(b);
  ReleaseSemaphore(s, 1, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "auto event consumed";
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "manual event stays set";
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT) << "semaphore count taken";

  // A blocked wait-all leaves a set auto event alone until the last object comes.
  VirtualClock clock;
  // The manual event is still set from the first half. Left so, setting the auto event alone would
  // end the wait below.
  ResetEvent(b);
  // A value that the wait does not return, so an unchanged result shows that the thread is still
  // blocked.
  std::atomic<DWORD> result{0xDEAD};
  HANDLE t = Spawn([&] {
    HANDLE two[] = {a, b};
    result = WaitForMultipleObjects(2, two, TRUE, INFINITE);
    return DWORD(0);
  });
  SettleOthers();
  SetEvent(a);
  // Gives a waiter that was wrongly woken the time to store its result before the check.
  SettleOthers();
  EXPECT_EQ(result.load(), 0xDEADu);
  SetEvent(b);
  JoinAll({t});
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // The completed wait-all took the auto event together with the manual one.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  for (HANDLE h : all) CloseHandle(h);
}

TEST(Wait, AnyReturnsLowestSignalledIndex) {
  HANDLE e[3];
  // Manual reset, so that a wait does not clear an event and the signals add up: first only index
  // 2 is set, then 1 and 2, and the lower one wins.
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // The unset event fills positions 0 and 1, so the result 2 is the position in this array.
  HANDLE dup[] = {e[0], e[0], e[2]};
  EXPECT_EQ(WaitForMultipleObjects(3, dup, FALSE, 0), WAIT_OBJECT_0 + 2) << "duplicates allowed in wait-any";
  for (auto& h : e) CloseHandle(h);
}

TEST(Wait, RejectsBadArguments) {
  // Created set, so that a call which skipped its argument checks would succeed and not merely
  // time out.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE dup[] = {e, e};
  // The same handle twice is refused in a wait-all, though a wait-any accepts it.
  EXPECT_EQ(WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, dup, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One more than the 64 handles that a single wait accepts. Wait-any allows duplicates, so one
  // event can fill the array, and 64 copies of it are satisfied at index 0.
  std::vector<HANDLE> many(65, e);
  EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
  // The first handle is set, yet the call must fail because of the second: every handle is checked
  // before a signal counts.
  HANDLE bad[] = {e, reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFC))};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE heap = GetProcessHeap();  // a handle, but nothing one can wait on
  EXPECT_EQ(WaitForSingleObject(heap, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
}

TEST(Mutex, RecursionOwnershipAndAbandonment) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE t = Spawn([&] { return WaitForSingleObject(m, 0); });  // takes it and ends without releasing
  JoinAll({t});
  // An abandoned result still grants ownership. This wait brings the main thread's count to 1 and
  // the next to 2, which is why two releases succeed below and a third fails.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "recursive, abandonment reported once";
  std::atomic<BOOL> foreignRelease{TRUE};
  std::atomic<DWORD> foreignError{0};
  DWORD code = ExitCodeOf(Spawn([&] {
    foreignRelease = ReleaseMutex(m);
    // The last error belongs to the thread that made the call, so it is read here and carried out
    // through an atomic.
    foreignError = GetLastError();
    return WaitForSingleObject(m, 0);
  }));
  EXPECT_FALSE(foreignRelease.load());
  EXPECT_EQ(foreignError.load(), ERROR_NOT_OWNER);
  EXPECT_EQ(code, WAIT_TIMEOUT) << "owned by the main thread";
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(Mutex, WaiterSeesAbandonmentAtItsIndex) {
  VirtualClock clock;
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // Keeps the owner alive until the waiter is blocked, so the abandonment happens during the wait
  // and not before it.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE owner = Spawn([&] {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(go, INFINITE);
    return DWORD(0);  // ends owning the mutex
  });
  // The owner must hold the mutex before the waiter starts; otherwise the waiter could take it
  // itself and see no abandonment.
  SettleOthers();
  std::atomic<DWORD> result{0};
  HANDLE waiter = Spawn([&] {
    // The unset event comes first, so the expected result is WAIT_ABANDONED_0 + 1 and a result
    // without the index would be noticed.
    HANDLE two[] = {never, m};
    result = WaitForMultipleObjects(2, two, FALSE, INFINITE);
    return DWORD(0);
  });
  SettleOthers();
  SetEvent(go);
  JoinAll({owner, waiter});
  EXPECT_EQ(result.load(), WAIT_ABANDONED_0 + 1);
  for (HANDLE h : {m, go, never}) CloseHandle(h);
}

TEST(Mutex, InitialOwnerAndNames) {
  HANDLE m = CreateMutexW(nullptr, TRUE, u"TestMutexA");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Opens the existing mutex: the handle is valid although the last error is ERROR_ALREADY_EXISTS,
  // and the request for initial ownership has no effect.
  HANDLE again = CreateMutexW(nullptr, TRUE, u"TestMutexA");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Has to run on another thread, since the main thread owns the mutex and would simply take it
  // recursively.
  EXPECT_EQ(ExitCodeOf(Spawn([&] { return WaitForSingleObject(again, 0); })), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  // Both handles lead to one mutex whose count was 1, so the release through the first handle left
  // nothing to release.
  EXPECT_FALSE(ReleaseMutex(again)) << "the second create did not take it again";
  HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"TestMutexA");
  EXPECT_NE(opened, nullptr);
  for (HANDLE h : {m, again, opened}) CloseHandle(h);
}

TEST(Semaphore, CountsAndLimits) {
  // The initial count may not exceed the maximum, and below, a maximum of 0 is refused as well.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  LONG previous = -1;
  // 1 + 2 = 3 reaches the maximum exactly; the previous count, 1, is reported.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  // A release past the maximum adds nothing: exactly three waits succeed afterwards and the fourth
  // times out.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(previous, 0);
  CloseHandle(s);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Succeeds because this thread is the owner. The section is now held twice and needs two leaves.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // Tries from a fresh thread, because the owner's own try would succeed. It leaves again after a
  // success, so the probe does not change who holds the section.
  auto otherTries = [&] {
    return ExitCodeOf(Spawn([&] {
      BOOL got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
      return DWORD(got);
    }));
  };
  EXPECT_EQ(otherTries(), DWORD(FALSE));
  LeaveCriticalSection(&cs);
  EXPECT_EQ(otherTries(), DWORD(FALSE)) << "still held once";
  LeaveCriticalSection(&cs);
  EXPECT_EQ(otherTries(), DWORD(TRUE));

  // Contended: plain increments stay exact (TSan sees any gap in the exclusion).
  long counter = 0;
  std::vector<HANDLE> threads;
  // Four threads with 500 increments each must give exactly 2000; a lost update would make it
  // less.
  for (int i = 0; i < 4; ++i) {
    threads.push_back(Spawn([&] {
      for (int n = 0; n < 500; ++n) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
      return DWORD(0);
    }));
  }
  JoinAll(threads);
  EXPECT_EQ(counter, 2000);
  DeleteCriticalSection(&cs);

  CRITICAL_SECTION zeroed{};  // usable without InitializeCriticalSection
  EnterCriticalSection(&zeroed);
  LeaveCriticalSection(&zeroed);
  DeleteCriticalSection(&zeroed);
}

TEST(Named, SharedWithinTheProcessWhileOpen) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"TestEventShared");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks for auto reset and an initial signal, but the event already exists as manual reset and
  // unset, and that is what counts. The probes below check both.
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"TestEventShared");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TestEventShared");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the second create's initial state is ignored";
  SetEvent(c);
  // Had the event become auto reset, this wait would take the signal and the next one would time
  // out.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "manual reset from the first create";

  // Events, mutexes and semaphores share one set of names, so a name in use by another kind gives
  // ERROR_INVALID_HANDLE and not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"TestEventShared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"TestEventShared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"testeventshared"), nullptr) << "names keep their case";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // All three handles count: the name is gone only after the last of them closes.
  for (HANDLE h : {a, b, c}) CloseHandle(h);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TestEventShared"), nullptr) << "gone with its last handle";
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // MAX_PATH is 260, so this name has 261 characters.
  std::u16string tooLong(MAX_PATH + 1, u'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// The process's watcher wakes the waits of every named event whenever any named event is set; it must
// never keep an event (its name) alive past its last handle. Another thread keeps setting an event so
// the watcher passes over the events over and over while names come and go.
TEST(Named, GoneAtItsLastCloseWhileTheWatcherWakes) {
  HANDLE busy = CreateEventW(nullptr, TRUE, FALSE, u"TestEventWatcherBusy");
  ASSERT_NE(busy, nullptr);
  std::atomic<bool> stop{false};
  HANDLE setter = Spawn([&] {
    while (!stop.load()) SetEvent(busy);
    return DWORD(0);
  });
  int found = 0;
  // Whether the watcher is looking at the event at the moment of the close is a matter of timing,
  // hence the many rounds.
  for (int i = 0; i < 2000; ++i) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"TestEventComesAndGoes");
    ASSERT_NE(e, nullptr);
    CloseHandle(e);
    // An open that succeeds is counted and closed again, so that one failure does not keep the
    // name alive into the next round.
    if (HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TestEventComesAndGoes")) {
      ++found;
      CloseHandle(again);
    }
  }
  // Has to come before the join, as the setter loops until it sees this.
  stop = true;
  JoinAll({setter});
  CloseHandle(busy);
  EXPECT_EQ(found, 0) << "opened after its last handle closed";
}

// A name goes with its object's last handle even while a wait still holds the object: the name can be
// made afresh, and the new object is not the old one (its signal does not end the old wait).
TEST(Named, NameGoesWithTheLastHandleWhileAWaitHoldsTheObject) {
  // Lets the same steps run for an event and a semaphore, which differ only in how they are
  // created, opened and signalled.
  struct Kind {
    const char* what;
    std::function<HANDLE()> create;
    std::function<HANDLE()> open;
    std::function<void(HANDLE)> signal;
  };
  // Both kinds use the same name, so the second round can create its object only if the first left
  // no handle open.
  const Kind kinds[] = {
      {"event", [] { return CreateEventW(nullptr, FALSE, FALSE, u"TestNameUnderAWait"); },
       [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TestNameUnderAWait"); }, [](HANDLE h) { SetEvent(h); }},
      {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, u"TestNameUnderAWait"); },
       [] { return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, u"TestNameUnderAWait"); },
       [](HANDLE h) { ReleaseSemaphore(h, 1, nullptr); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    VirtualClock clock;
    HANDLE old = kind.create();
    ASSERT_NE(old, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = Spawn([&] {
      // Reads the handle through a reference, so the main thread may close it only after the
      // settle below.
      HANDLE both[] = {old, stop};
      return WaitForMultipleObjects(2, both, FALSE, INFINITE);
    });
    SettleOthers();  // the waiter holds the object now
    CloseHandle(old);
    EXPECT_EQ(kind.open(), nullptr) << "gone with its last handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = kind.create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "made afresh";
    // If the new object were the old one, the waiter would end here with index 0.
    kind.signal(fresh);
    // Lets such a false wake-up finish before stop is set, so that its index 0 would reach the
    // exit code.
    SettleOthers();
    SetEvent(stop);
    EXPECT_EQ(ExitCodeOf(waiter), DWORD(WAIT_OBJECT_0 + 1)) << "the old wait ends only by its other object";
    CloseHandle(fresh);
    CloseHandle(stop);
  }
}

TEST(Thread, ExitCodeSuspensionPriorityAndIdentity) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> innerId{0};
  std::atomic<bool> ran{false};
  DWORD id = 0;
  // The plus sign turns the lambda, which captures nothing, into the plain function pointer that
  // CreateThread takes.
  auto* fn = +[](LPVOID p) -> DWORD { return *static_cast<DWORD*>(p); };
  // The thread reads this through its parameter, so it must live until the wait for the thread
  // returns.
  DWORD value = 42;
  HANDLE plain = CreateThread(nullptr, 8192, fn, &value, 0, &id);
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(plain, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(plain, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(plain);

  HANDLE suspended = Spawn(
      [&] {
        ran = true;
        innerId = GetCurrentThreadId();
        WaitForSingleObject(go, INFINITE);
        return DWORD(7);
      },
      CREATE_SUSPENDED);
  EXPECT_TRUE(GetExitCodeThread(suspended, &code));
  // A thread that has not ended reports STILL_ACTIVE, even if it has not run at all yet.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(suspended, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(SetThreadPriority(suspended, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(suspended), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_FALSE(SetThreadPriority(suspended, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Returns the suspend count from before the call: 1 for the suspended thread, then 0 as it is
  // already running. The thread cannot end between the two calls because it waits for go.
  EXPECT_EQ(ResumeThread(suspended), 1u);
  EXPECT_EQ(ResumeThread(suspended), 0u);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(suspended, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(GetExitCodeThread(suspended, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_NE(innerId.load(), GetCurrentThreadId());
  CloseHandle(suspended);
  CloseHandle(go);

  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
  // Later tests run on this same thread, so its priority is put back.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(std::uintptr_t(0x7FFC)), &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

// The main thread stays a thread of the layer while the process ends: its exit handlers and the
// static destructors of its libraries run after its thread-local objects are gone, and still take
// its locks. The child makes its record with a timed wait, takes a mutex and a critical section,
// and lets the process end normally; an exit handler finds both still its own.
HANDLE g_exitMutex = nullptr;
// At namespace scope, like the mutex, because the exit handler captures nothing and runs after the
// test body has returned.
CRITICAL_SECTION g_exitSection{};

TEST(ThreadExitChild, LocksOfTheMainThreadInAnExitHandler) {
  // In an ordinary run this test skips itself; only the child process that the next test starts
  // has the variable.
  if (!std::getenv("TOVA_EXIT_CHILD")) GTEST_SKIP();
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(never, 1), DWORD(WAIT_TIMEOUT));
  g_exitMutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(g_exitMutex, nullptr);
  InitializeCriticalSection(&g_exitSection);
  EnterCriticalSection(&g_exitSection);
  // A failed step leaves through _Exit with a number of its own, so the parent can tell from the
  // exit code which one it was.
  std::atexit([] {
    // The main thread already owns the mutex once, so this wait raises the count to 2 and two
    // releases follow. The critical section below is counted the same way.
    if (WaitForSingleObject(g_exitMutex, 0) != WAIT_OBJECT_0) std::_Exit(3);  // abandoned: the thread "ended"
    if (!ReleaseMutex(g_exitMutex) || !ReleaseMutex(g_exitMutex)) std::_Exit(4);
    if (!TryEnterCriticalSection(&g_exitSection)) std::_Exit(5);
    LeaveCriticalSection(&g_exitSection);
    LeaveCriticalSection(&g_exitSection);
  });
}

TEST(ThreadExit, MainThreadLocksStayUsableWhileTheProcessEnds) {
  // The test name and the variable must match the child test: without the variable it would skip,
  // which GoogleTest does not count as a failure.
  EXPECT_EQ(tova::test::RunTestInChild("ThreadExitChild.LocksOfTheMainThreadInAnExitHandler", {"TOVA_EXIT_CHILD=1"}),
            0);
}

// A host thread that ends holding a mutex abandons it, also when its own thread-local objects use
// the layer on their way out.
struct LocksOnTheWayOut {
  HANDLE mutex = nullptr;
  ~LocksOnTheWayOut() {
    // Runs while the thread is ending. If the thread's hold on the mutex had been given up before
    // this, the destructor would take the mutex anew instead of recursing.
    if (mutex) WaitForSingleObject(mutex, INFINITE);  // recursion: it owns the mutex already
  }
};
// Each thread has its own copy. Its destructor does nothing unless that thread stored a mutex in
// it.
thread_local LocksOnTheWayOut t_onTheWayOut;

TEST(ThreadExit, HostThreadEndsItsRecordAfterItsThreadLocals) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  DWORD hostId = 0;
  // A plain std::thread and not Spawn, so the layer did not start this thread and first meets it
  // in the wait below.
  std::thread([&] {
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    hostId = GetCurrentThreadId();
    t_onTheWayOut.mutex = mutex;
  }).join();
  EXPECT_NE(hostId, 0u);
  // A time-out of 0 is enough, because join returns only after the thread's thread-local
  // destructors have finished.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(Interlocked, ReturnsWin32Values) {
  LONG v = 5;
  // Increment and decrement return the new value; exchange, compare-exchange and exchange-add
  // return the old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The new value comes before the comparand: 9 is compared with 8, so 1 is not stored and 9 is
  // returned.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9) << "no match: unchanged";
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
  EXPECT_EQ(v, 11);

  LONG shared = 0;
  std::vector<HANDLE> threads;
  // 4 threads with 5000 increments each: 20000 only if no update is lost.
  for (int i = 0; i < 4; ++i)
    threads.push_back(Spawn([&] {
      for (int n = 0; n < 5000; ++n) InterlockedIncrement(&shared);
      return DWORD(0);
    }));
  JoinAll(threads);
  EXPECT_EQ(shared, 20000);
}

}  // namespace
