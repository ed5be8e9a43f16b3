// Windows and messages: within a thread, between threads, and between two real processes of one
// machine root (the test program runs itself again as the second process).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "thread_helpers.h"
#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/machine.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/user.h"
#include "win/user_wire.h"

extern char** environ;

namespace {

using tova::user_wire::Frame;
using tova::user_wire::Kind;
using tova::user_wire::Marshal;

constexpr UINT kAskRegistered = WM_USER + 10;  // answer: the receiver's id of "TovaTestMessage"
constexpr UINT kOrdered = WM_USER + 1;         // posted, wParam a sequence number
constexpr UINT kReportOrder = WM_USER + 3;     // posted: report the sequence to wParam's window
constexpr UINT kOrderReport = WM_USER + 5;     // sent back: wParam 1 when in order, lParam the count
constexpr UINT kHang = WM_USER + 6;            // the handler sleeps wParam ms
constexpr UINT kAskSender = WM_USER + 7;       // answer: the sender's process id as the receiver saw it

std::string Utf8(std::u16string_view s) { return tova::ToUtf8(s); }

// What the windows of a test saw.
struct Seen {
  std::vector<std::uint8_t> payload;
  ULONG_PTR tag = 0;
  tova::MessageSender sender;
  int copies = 0;
  WPARAM orderedFlag = 0;
  LPARAM orderedCount = -1;
  std::string text;
  int asks = 0;
};
Seen g_seen;

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_COPYDATA: {
      auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
      auto* p = static_cast<const std::uint8_t*>(cds->lpData);
      g_seen.payload.assign(p, p + cds->cbData);
      g_seen.tag = cds->dwData;
      g_seen.sender = tova::CurrentMessageSender();
      ++g_seen.copies;
      return 7;
    }
    case kOrderReport:
      g_seen.orderedFlag = w;
      g_seen.orderedCount = l;
      return 0;
    case kAskSender: ++g_seen.asks; return LRESULT(tova::CurrentMessageSender().processId);
    default: return DefWindowProcW(h, m, w, l);
  }
}

// ---- the second process ----

std::vector<WPARAM> g_sequence;

// Answers WM_COPYDATA by sending the payload back reversed to wParam's window, followed by the
// sender's user name and process id as this side saw them.
LRESULT ChildProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_COPYDATA: {
      auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
      auto* p = static_cast<const std::uint8_t*>(cds->lpData);
      std::string back(p, p + cds->cbData);
      std::reverse(back.begin(), back.end());
      auto sender = tova::CurrentMessageSender();
      back += "|" + Utf8(sender.userName) + "|" + std::to_string(sender.processId) + "|" +
              (sender.administrator ? "admin" : "user");
      COPYDATASTRUCT reply{cds->dwData + 1, DWORD(back.size()), back.data()};
      // The parent waits inside its send: it must handle this one meanwhile.
      LRESULT r = SendMessageW(reinterpret_cast<HWND>(w), WM_COPYDATA, WPARAM(h), reinterpret_cast<LPARAM>(&reply));
      return r == 7 ? 42 : 1;
    }
    case kAskRegistered: return LRESULT(RegisterWindowMessageW(u"TovaTestMessage"));
    case kOrdered: g_sequence.push_back(w); return 0;
    case kReportOrder: {
      bool inOrder = true;
      for (std::size_t i = 0; i < g_sequence.size(); ++i) inOrder = inOrder && g_sequence[i] == i;
      SendMessageW(reinterpret_cast<HWND>(w), kOrderReport, inOrder ? 1 : 0, LPARAM(g_sequence.size()));
      return 0;
    }
    case kHang: std::this_thread::sleep_for(std::chrono::milliseconds(w)); return 1;
    case kAskSender: return LRESULT(tova::CurrentMessageSender().processId);
    case WM_DESTROY: PostQuitMessage(3); return 0;
    default: return DefWindowProcW(h, m, w, l);
  }
}

TEST(WindowChild, Serves) {
  if (!std::getenv("TOVA_WINDOW_CHILD")) GTEST_SKIP();
  tova::system::SetUserName(u"bob");
  WNDCLASSW wc{};
  wc.lpfnWndProc = ChildProc;
  wc.lpszClassName = u"TovaChildClass";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND h = CreateWindowExW(0, u"TovaChildClass", u"Tova Child", WS_OVERLAPPEDWINDOW | WS_DISABLED, 0, 0, 0, 0, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  MSG msg;
  BOOL r;
  while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) DispatchMessageW(&msg);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(IsWindow(h));
}

// Sends one WM_COPYDATA to the window named by TOVA_WINDOW_SENDER, claiming to be an administrator
// called "mallory"; runs under another system account.
TEST(WindowChild, SendsAsAnotherAccount) {
  const char* target = std::getenv("TOVA_WINDOW_SENDER");
  if (!target) GTEST_SKIP();
  tova::system::SetUserName(u"mallory");
  tova::registry::SetCallerIsAdministrator(true);
  std::string data = "cancel";
  COPYDATASTRUCT cds{1, DWORD(data.size()), data.data()};
  HWND h = reinterpret_cast<HWND>(std::uintptr_t(std::strtoul(target, nullptr, 16)));
  EXPECT_EQ(SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 7);
}

// ---- fixtures ----

class Windows : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    g_seen = Seen{};
    WNDCLASSW wc{};
    wc.lpfnWndProc = ParentProc;
    wc.lpszClassName = u"TovaParentClass";
    UnregisterClassW(u"TovaParentClass", nullptr);
    ASSERT_NE(RegisterClassW(&wc), 0);
    parent_ = CreateWindowExW(0, u"TovaParentClass", u"Tova Parent", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    DestroyWindow(parent_);
    UnregisterClassW(u"TovaParentClass", nullptr);
    tova::system::ResetEnvironment();
    tova::registry::SetCallerIsAdministrator(administrator_);
    MachineRootTest::TearDown();
  }

  // Starts the second process and waits for its window.
  HWND StartChild() {
    std::string machine = "TOVA_MACHINE=" + root_.string();
    std::string flag = "TOVA_WINDOW_CHILD=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
    env.push_back(machine.data());
    env.push_back(flag.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=WindowChild.Serves";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    if (posix_spawn(&child_, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return nullptr;
    for (int i = 0; i < 2000; ++i) {
      if (HWND h = FindWindowW(u"TovaChildClass", nullptr)) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  // Runs the sender above as the system account `uid` (needs the right to change accounts).
  bool StartSenderAs(uid_t uid, gid_t gid) {
    char target[32];
    std::snprintf(target, sizeof target, "TOVA_WINDOW_SENDER=%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(parent_)));
    std::string machine = "TOVA_MACHINE=" + root_.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
    env.push_back(machine.data());
    env.push_back(target);
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=WindowChild.SendsAsAnotherAccount";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    child_ = fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(97);
      execve("/proc/self/exe", argv, env.data());
      _exit(98);
    }
    return true;
  }

  int WaitChild() {
    int status = 0;
    if (waitpid(child_, &status, 0) != child_) return -1;
    child_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  HWND parent_ = nullptr;
  pid_t child_ = 0;
  bool administrator_ = tova::registry::CallerIsAdministrator();
};

// ---- timers ----

std::atomic<int> g_timerCalls{0};
void CountTimer(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER && id == 7) ++g_timerCalls;
}

TEST_F(Windows, TimersFireOnTheWindowsThreadUntilKilledOrTheWindowEnds) {
  using namespace std::chrono_literals;
  g_timerCalls = 0;
  // Set from another thread while this one waits in GetMessage with nothing posted: the wait ends.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(SetTimer(parent_, 7, 20, CountTimer), UINT_PTR(7));
  });
  MSG msg;
  while (g_timerCalls < 3) {
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    DispatchMessageW(&msg);
  }
  setter.join();
  EXPECT_TRUE(KillTimer(parent_, 7));
  EXPECT_FALSE(KillTimer(parent_, 7));
  std::this_thread::sleep_for(60ms);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(msg.message, WM_TIMER);
  // A thread timer: no window, a new id.
  const UINT_PTR id = SetTimer(nullptr, 0, 10, nullptr);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, id);
  EXPECT_TRUE(KillTimer(nullptr, id));
  // A timer ends with its window.
  HWND other = CreateWindowExW(0, u"TovaParentClass", u"other", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(SetTimer(other, 9, 10, CountTimer), 0u);
  ASSERT_TRUE(DestroyWindow(other));
  EXPECT_FALSE(KillTimer(other, 9));
  EXPECT_EQ(SetTimer(other, 9, 10, CountTimer), 0u);
}

// ---- two processes ----

TEST_F(Windows, TwoProcessesFindAndTalk) {
  tova::system::SetUserName(u"alice");
  tova::registry::SetCallerIsAdministrator(false);
  HWND child = StartChild();
  ASSERT_NE(child, nullptr);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(child, &pid), 0u);
  EXPECT_EQ(pid, DWORD(child_));
  EXPECT_EQ(FindWindowW(nullptr, u"TOVA CHILD"), child);  // names compare without case
  EXPECT_EQ(FindWindowA("TovaChildClass", "Tova Child"), child);
  std::vector<HWND> all;
  EnumWindows(
      [](HWND h, LPARAM l) {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  EXPECT_EQ(all, (std::vector<HWND>{parent_, child}));

  // One name, one id, in both processes.
  UINT mine = RegisterWindowMessageW(u"TovaTestMessage");
  EXPECT_GE(mine, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA("tovatestmessage"), mine);
  EXPECT_EQ(SendMessageW(child, kAskRegistered, 0, 0), LRESULT(mine));
  EXPECT_NE(RegisterWindowMessageW(u"Another"), mine);

  // WM_COPYDATA both ways, with each side seeing who sent it; the answer comes while this thread
  // waits inside its own send.
  std::string hello = "hello";
  COPYDATASTRUCT cds{41, DWORD(hello.size()), hello.data()};
  EXPECT_EQ(SendMessageW(child, WM_COPYDATA, WPARAM(parent_), reinterpret_cast<LPARAM>(&cds)), 42);
  EXPECT_EQ(g_seen.copies, 1);
  EXPECT_EQ(g_seen.tag, 42u);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()),
            "olleh|alice|" + std::to_string(getpid()) + "|user");
  EXPECT_TRUE(g_seen.sender.valid);
  EXPECT_EQ(g_seen.sender.processId, DWORD(child_));
  EXPECT_EQ(g_seen.sender.uid, getuid());
  EXPECT_EQ(Utf8(g_seen.sender.userName), "bob");

  // An empty payload arrives as no bytes.
  COPYDATASTRUCT empty{9, 0, nullptr};
  EXPECT_EQ(SendMessageW(child, WM_COPYDATA, WPARAM(parent_), reinterpret_cast<LPARAM>(&empty)), 42);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()).substr(0, 7), "|alice|");

  // Posts keep their order; the report comes back as a send handled by GetMessage here.
  for (WPARAM i = 0; i < 100; ++i) ASSERT_TRUE(PostMessageW(child, kOrdered, i, 0));
  ASSERT_TRUE(PostMessageW(child, kReportOrder, WPARAM(parent_), 0));
  MSG msg;
  while (g_seen.orderedCount < 0 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) >= 0) {
    if (g_seen.orderedCount >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(g_seen.orderedFlag, 1u);
  EXPECT_EQ(g_seen.orderedCount, 100);

  // A hung window: the send times out, and the window answers again once it is back.
  DWORD_PTR result = 99;
  SetLastError(0);
  EXPECT_EQ(SendMessageTimeoutW(child, kHang, 1500, 0, SMTO_ABORTIFHUNG, 200, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(SendMessageTimeoutW(child, kAskSender, 0, 0, SMTO_NORMAL, 10000, &result), 1);
  EXPECT_EQ(result, DWORD_PTR(getpid()));

  // WM_CLOSE: the child destroys its window and leaves its loop.
  ASSERT_TRUE(PostMessageW(child, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitChild(), 0);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(FindWindowW(u"TovaChildClass", nullptr), nullptr);
}

// A sender under another system account cannot claim a user or administrator rights: the receiver
// sees the account's own name.
TEST_F(Windows, SenderOfAnotherAccountIsNamedByTheSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  ASSERT_TRUE(StartSenderAs(65534, 65534));
  MSG msg;
  while (g_seen.copies == 0) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      child_ = 0;
      FAIL() << "the sender ended first, status " << status;
    }
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(WaitChild(), 0);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()), "cancel");
  EXPECT_EQ(g_seen.sender.uid, 65534u);
  EXPECT_NE(Utf8(g_seen.sender.userName), "mallory");
  EXPECT_FALSE(g_seen.sender.administrator);
}

TEST_F(Windows, DeadProcessLeavesNoWindow) {
  HWND child = StartChild();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(IsWindow(child));
  kill(child_, SIGKILL);
  ASSERT_EQ(WaitChild(), -1);
  // Its record is still there until someone looks.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(child, kAskSender, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(PostMessageW(child, kOrdered, 0, 0));
  EXPECT_EQ(GetWindowThreadProcessId(child, nullptr), 0u);
  EXPECT_EQ(FindWindowW(u"TovaChildClass", nullptr), nullptr);
  std::size_t records = 0;
  for (auto& e : std::filesystem::directory_iterator(root_ / "windows"))
    records += e.path().filename().string()[0] == 'w';
  EXPECT_EQ(records, 1u);  // the parent's own window only
}

// ---- one process ----

TEST_F(Windows, SameThreadSendCallsTheProcedure) {
  EXPECT_EQ(SendMessageW(parent_, kAskSender, 0, 0), LRESULT(getpid()));
  DWORD_PTR r = 0;
  EXPECT_EQ(SendMessageTimeoutW(parent_, kAskSender, 0, 0, SMTO_BLOCK, 0, &r), 1);
  EXPECT_EQ(r, DWORD_PTR(getpid()));
  // A posted message waits for the loop, and names its sender when dispatched.
  ASSERT_TRUE(PostMessageW(parent_, kOrderReport, 5, 6));
  EXPECT_EQ(g_seen.orderedCount, -1);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, parent_);
  DispatchMessageW(&msg);
  EXPECT_EQ(g_seen.orderedFlag, 5u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  PostQuitMessage(4);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 4u);
}

TEST_F(Windows, ArgumentsAndOwnership) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ParentProc;
  wc.lpszClassName = u"tovaparentclass";
  SetLastError(0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_FALSE(UnregisterClassW(u"TovaParentClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  std::string data = "x";
  EXPECT_FALSE(PostMessageW(parent_, WM_COPYDATA, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(std::uintptr_t(0x7FFFFF00))));
  EXPECT_EQ(SendMessageW(reinterpret_cast<HWND>(std::uintptr_t(0x7FFFFF00)), WM_NULL, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // Only the owner thread destroys a window; the window goes when its thread ends.
  HWND other = nullptr;
  HANDLE t = tova::test::Spawn([&] {
    other = CreateWindowExW(0, u"TovaParentClass", u"other", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return DWORD(0);
  });
  EXPECT_EQ(tova::test::ExitCodeOf(t), 0u);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(IsWindow(other));

  EXPECT_EQ(SetWindowLongPtrW(parent_, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(parent_, GWLP_USERDATA), 1234);
  WCHAR name[64];
  EXPECT_EQ(GetClassNameW(parent_, name, 64), 15);
  EXPECT_EQ(std::u16string(name), u"TovaParentClass");
}

// A window on another thread of this process: sends both ways with nested dispatch, posts to the
// thread, text messages in the receiving class's width, and SMTO_BLOCK.
std::atomic<int> g_workerTexts{0};
std::string g_workerText;

LRESULT WorkerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case kAskSender:
      // Back to the asking thread's window while it waits in its send.
      return SendMessageW(reinterpret_cast<HWND>(w), kAskSender, 0, 0) + 1;
    case WM_WININICHANGE:
      g_workerText = l ? reinterpret_cast<const char*>(l) : "(null)";
      g_workerTexts.fetch_add(1);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcA(h, m, w, l);
  }
}

TEST_F(Windows, ThreadsOfOneProcess) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = WorkerProc;
  wc.lpszClassName = "TovaWorker";
  UnregisterClassA("TovaWorker", nullptr);
  ASSERT_NE(RegisterClassA(&wc), 0);
  std::atomic<HWND> worker{nullptr};
  std::atomic<DWORD> workerThread{0};
  std::atomic<int> threadMessages{0};
  HANDLE t = tova::test::Spawn([&] {
    HWND h = CreateWindowExA(0, "TovaWorker", "worker", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    workerThread = GetCurrentThreadId();
    worker = h;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      if (!msg.hwnd && msg.message == WM_APP) threadMessages.fetch_add(int(msg.wParam));
      DispatchMessageA(&msg);
    }
    return DWORD(0);
  });
  while (!worker) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HWND h = worker;
  EXPECT_EQ(SendMessageW(h, kAskSender, WPARAM(parent_), 0), LRESULT(getpid()) + 1);
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), workerThread.load());

  // A UTF-16 text reaches the 8-bit class as 8-bit text (broadcast, without waiting).
  ASSERT_TRUE(SendNotifyMessageW(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>(u"devices")));
  EXPECT_TRUE(PostThreadMessageW(workerThread, WM_APP, 5, 0));
  EXPECT_EQ(SendMessageW(h, WM_NULL, 0, 0), 0);  // the notify came first
  EXPECT_EQ(g_workerTexts.load(), 1);
  EXPECT_EQ(g_workerText, "devices");
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_APP, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

  // With SMTO_BLOCK this thread does not answer the worker's send back: both time out.
  DWORD_PTR r = 0;
  EXPECT_EQ(SendMessageTimeoutW(h, kAskSender, WPARAM(parent_), 0, SMTO_BLOCK, 300, &r), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // The worker still waits in its send back to this thread: reading the queue answers it (the
  // worker's answer to the abandoned send is dropped).
  MSG msg;
  while (g_seen.asks < 2) {
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(tova::test::ExitCodeOf(t), 0u);
  EXPECT_EQ(threadMessages.load(), 5);
  EXPECT_FALSE(IsWindow(h));
  UnregisterClassA("TovaWorker", nullptr);
}

// ---- the wire format ----

TEST(WindowWire, RoundTripAndRefusals) {
  Frame f;
  f.kind = Kind::kSend;
  f.window = 0x10002;
  f.message = WM_COPYDATA;
  f.wParam = 0x1122334455667788ull;
  f.senderThread = 12;
  f.flags = tova::user_wire::kFlagAdministrator;
  f.marshal = Marshal::kCopyData;
  f.copyDataTag = 5;
  f.user = u"alice";
  f.payload = {1, 2, 3};
  auto bytes = tova::user_wire::Encode(f);
  ASSERT_EQ(bytes.size(), tova::user_wire::kHeaderBytes + 10 + 3);
  EXPECT_EQ(bytes[0], 'T');
  EXPECT_EQ(bytes[3], '1');
  auto back = tova::user_wire::Decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->wParam, f.wParam);
  EXPECT_EQ(back->user, f.user);
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->copyDataTag, 5u);

  struct Case {
    const char* what;
    std::size_t offset;  // byte to change (u32 little-endian), or cut when value is ~0
    std::uint32_t value;
  };
  const Case cases[] = {
      {"bad magic", 0, 0x12345678},
      {"kind 0", 4, 0},
      {"kind 5", 4, 5},
      {"marshal 3", 40, 3},
      {"odd user size", 52, 9},
      {"user too long", 52, tova::user_wire::kMaxUserBytes + 2},
      {"payload longer", 56, 4},
      {"payload shorter", 56, 2},
      {"payload too big", 56, 0x7FFFFFFF},
      {"copy data on a post", 4, 2},
      {"cut header", 30, ~0u},
      {"cut body", 70, ~0u},
  };
  for (const auto& c : cases) {
    auto bad = bytes;
    if (c.value == ~0u)
      bad.resize(c.offset);
    else
      for (int i = 0; i < 4; ++i) bad[c.offset + i] = std::uint8_t(c.value >> (8 * i));
    EXPECT_FALSE(tova::user_wire::Decode(bad)) << c.what;
  }
  // A text must be whole UTF-16 units; a reply carries no data.
  f.marshal = Marshal::kText;
  EXPECT_FALSE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
  f.payload = {1, 0};
  EXPECT_TRUE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
  f.kind = Kind::kReply;
  EXPECT_FALSE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
}

}  // namespace
