// The status callback at its edges, driven through an engine library of the tests (FAKEEMN) that
// calls it on a thread the test chooses: it never throws into the engine, and a close waits a bounded
// time for a callback that does not return.
#include <atomic>

#include "sm_fixture.h"
#include "tova/test/printer_change.h"
#include "win/clock.h"
#include "win/memory.h"
#include "win/sync.h"
#include "win/thread.h"

namespace {

using FireFn = int (*)(const StatusBlock*);
using ClosesFn = int (*)();

constexpr char16_t kFakePrinter[] = u"Fake";
constexpr char16_t kFakePort[] = u"USB002";

// A window of the calling thread, attached to the fake printer: the callback's sends to it run its
// window procedure on the thread that fires.
struct Watcher {
  static inline std::atomic<int> statusBlocks{0};
  static inline HANDLE entered = nullptr;  // set when a status block arrives, if made
  static inline HANDLE release = nullptr;  // waited for before a status block is taken, if made
  HWND window = nullptr;

  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_COPYDATA && reinterpret_cast<const COPYDATASTRUCT*>(l)->dwData == SMCD_STATUS) {
      if (entered) SetEvent(entered);
      if (release) WaitForSingleObject(release, INFINITE);
      ++statusBlocks;
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }
  bool Attach(HWND sm) {
    static const ATOM atom = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = u"FakeWatcherClass";
      return RegisterClassW(&wc);
    }();
    if (!atom) return false;
    window = CreateWindowExW(0, u"FakeWatcherClass", u"watcher", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
    if (!window) return false;
    auto payload = tova::sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(window)), kFakePrinter, kFakePort);
    COPYDATASTRUCT cds{SMCD_ATTACH, DWORD(payload.size()), payload.data()};
    SetLastError(0);
    SendMessageW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
    return GetLastError() == 0;
  }
  ~Watcher() {
    if (window) DestroyWindow(window);
  }
};

class StatusCallbackEdges : public StatusManager {
 protected:
  // A shared printer in broadcast mode whose driver names the fake engine library ("FAKEN.DLL" gives
  // "FAKEEMN.DLL").
  void BeforeInit() override {
    peers_.push_back(std::make_shared<em::ProtocolPeer>());
    ASSERT_TRUE(tova::spooler::AddPortForMonitor(kFakePort, tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE));
    ConnectPeer(kFakePort, peers_.back());
    auto driver = tova::test::Nt4Driver();
    driver.name = u"Zerak VX-20 fake";
    driver.driverPath = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\FAKEN.DLL";
    ASSERT_TRUE(tova::test::RegisterDriver(driver)) << GetLastError();
    ASSERT_TRUE(
        tova::test::AddPrinter({.name = kFakePrinter, .port = kFakePort, .driver = driver.name, .shareName = u"FAKE"}))
        << GetLastError();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zerak\\TOVM2\\Fake\\OPTION", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD broadcast = 0;
    RegSetValueExW(key, u"PollingMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&broadcast), sizeof broadcast);
    RegCloseKey(key);
  }
  void SetUp() override {
    StatusManager::SetUp();
    if (HasFatalFailure()) return;
    fire_ = fake_.Proc<FireFn>("FakeEngine_Fire");
    closes_ = fake_.Proc<ClosesFn>("FakeEngine_Closes");
    ASSERT_TRUE(fire_ && closes_);
    ASSERT_NE(Open(kFakePrinter, kFakePort), nullptr);
  }

  // A status with every text the block carries.
  static StatusBlock Status() {
    StatusBlock b{};
    b.size = sizeof b;
    b.deviceId = u"MFG:Zerak;CMD:TOVA;MDL:VX-20;";
    b.defaults24 = 2;
    b.defaults28 = 1;
    b.jobId = 3;
    b.formName = u"A4";
    b.machine = u"\\\\CLIENT";
    b.user = u"alice";
    b.document = u"Letter";
    b.notifyName = u"alice";
    return b;
  }

  tova::test::Deliverable fake_{u"FAKEEMN"};  // the status manager's own reference keeps it loaded
  FireFn fire_ = nullptr;
  ClosesFn closes_ = nullptr;
};

// Every allocation of the callback may fail, in its own work, in the send to the attached window and
// in the mail to clients: the callback then drops the block and returns 0, and never throws into the
// engine's thread; the next status goes through.
TEST_F(StatusCallbackEdges, NothingThrowsIntoTheEnginesThreadAtAnyAllocation) {
  if (!tova::fault::OperatorNewReachable()) GTEST_SKIP() << "operator new is the sanitizer's";
  Watcher watcher;
  ASSERT_TRUE(watcher.Attach(smWindow_));
  const StatusBlock status = Status();
  ASSERT_EQ(fire_(&status), 1);
  ASSERT_EQ(Watcher::statusBlocks.load(), 1);
  for (std::uint64_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    tova::fault::ReachOperatorNew(tova::fault::NewFaults::ThisThread);
    const auto requests = tova::fault::AllocationRequests();
    tova::fault::FailAllocations(k, 1);
    int result = -2;
    EXPECT_NO_THROW(result = fire_(&status));
    tova::fault::ResetAllocationFaults();
    tova::fault::ReachOperatorNew(tova::fault::NewFaults::Off);
    EXPECT_TRUE(result == 0 || result == 1) << result;
    if (tova::fault::AllocationRequests() - requests <= k) break;  // no allocation failed
    ASSERT_LT(k, 2000u);
  }
  const int before = Watcher::statusBlocks.load();
  EXPECT_EQ(fire_(&status), 1);
  EXPECT_EQ(Watcher::statusBlocks.load(), before + 1);
}

// A callback that does not return (its window procedure never comes back) holds a close up for at
// most five seconds. The instance and the engine library stay until the callback is done, and the
// callback then returns into the library and changes nothing.
TEST_F(StatusCallbackEdges, CloseWaitsABoundedTimeForACallbackThatDoesNotReturn) {
  Watcher::entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Watcher::release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Firing {
    HWND sm;
    FireFn fire;
    std::atomic<int> result{-2};
    std::atomic<bool> attached{false};
  } firing{smWindow_, fire_};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto& f = *static_cast<Firing*>(p);
        Watcher watcher;
        f.attached = watcher.Attach(f.sm);
        if (!f.attached) return 1;
        const StatusBlock status = Status();
        f.result = f.fire(&status);
        return 0;
      },
      &firing, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(Watcher::entered, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(firing.attached.load());

  // Closing the port and then ending the status manager both come back while the callback still runs.
  std::atomic<int> steps{0};
  std::thread closer([&] {
    close_(kFakePort);
    ++steps;
    terminate_();
    terminate_ = nullptr;
    ++steps;
  });
  EXPECT_TRUE(Eventually([&] { return steps.load() == 2; }, 60s));
  EXPECT_EQ(closes_(), 1);
  EXPECT_EQ(firing.result.load(), -2);  // still inside
  SetEvent(Watcher::release);
  EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  closer.join();
  EXPECT_EQ(firing.result.load(), 0);  // closing: nothing more was sent
  CloseHandle(thread);
  for (HANDLE* h : {&Watcher::entered, &Watcher::release}) {
    CloseHandle(*h);
    *h = nullptr;
  }
}

}  // namespace
