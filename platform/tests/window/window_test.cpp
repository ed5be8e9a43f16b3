// Windows and messages: within a thread, between threads, and between two real processes of one
// machine root (the test program runs itself again as the second process).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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
constexpr UINT kAskWho = WM_USER + 8;          // answer: who the receiver takes the sender for (WhoBits)
constexpr UINT kOwnOnly = WM_USER + 9;         // taken only from the receiver's own process
constexpr uid_t kAlice = 1001;                 // a second account of the system (tests run as root)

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
    case kAskWho: {
      auto sender = tova::CurrentMessageSender();
      return (sender.administrator ? 1 : 0) | (sender.userName == u"mallory" ? 2 : 0) |
             (sender.userName == u"alice" ? 4 : 0);
    }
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

// Runs under another system account, claiming to be an administrator called "mallory": posts
// WM_CLOSE to the window named by TOVA_WINDOW_SENDER (which lets in only WM_COPYDATA from other
// accounts), then sends it one WM_COPYDATA and two messages it does not take from this account.
TEST(WindowChild, SendsAsAnotherAccount) {
  const char* target = std::getenv("TOVA_WINDOW_SENDER");
  if (!target) GTEST_SKIP();
  tova::system::SetUserName(u"mallory");
  tova::registry::SetCallerIsAdministrator(true);
  HWND h = reinterpret_cast<HWND>(std::uintptr_t(std::strtoul(target, nullptr, 16)));
  EXPECT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));  // dropped by the receiver
  std::string data = "cancel";
  COPYDATASTRUCT cds{1, DWORD(data.size()), data.data()};
  EXPECT_EQ(SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 7);
  for (UINT refused : {kAskSender, kOwnOnly, WM_CLOSE}) {
    SetLastError(0);
    EXPECT_EQ(SendMessageW(h, refused, 0, 0), 0) << refused;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << refused;
  }
}

// Runs under the account of the window named by TOVA_WINDOW_ASK and asks who it is, claiming to be
// an administrator called "mallory": the receiver goes by the machine's account table.
TEST(WindowChild, AsksWhoItIs) {
  const char* target = std::getenv("TOVA_WINDOW_ASK");
  if (!target) GTEST_SKIP();
  tova::system::SetUserName(u"mallory");
  tova::registry::SetCallerIsAdministrator(true);
  HWND h = reinterpret_cast<HWND>(std::uintptr_t(std::strtoul(target, nullptr, 16)));
  EXPECT_EQ(SendMessageW(h, kAskWho, 0, 0), 4);  // "alice", no administrator
}

// ---- fixtures ----

// The test program as the system account `uid` can start it: /proc/self/exe when that account can
// read the program and the libraries it loads from the program's folder; else (a build under a
// private home folder) a copy of them in a fresh folder that every account can read, with the
// library path `*libraryPath` to go with it. Empty when no copy can be made.
std::string ProgramForAccount(uid_t uid, std::string* libraryPath) {
  namespace fs = std::filesystem;
  libraryPath->clear();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  std::set<fs::path> files = {exe};
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at == std::string::npos) continue;
    const fs::path mapped = line.substr(at);
    if (mapped.parent_path() == exe.parent_path()) files.insert(mapped);
  }
  // Whether the account reaches every one of them, asked as that account.
  const pid_t probe = fork();
  if (probe == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    for (const auto& f : files)
      if (access(f.c_str(), R_OK | X_OK) != 0) _exit(1);
    _exit(0);
  }
  int status = 0;
  if (probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return "/proc/self/exe";
  const fs::path folder = fs::temp_directory_path() / ("tova-window-test-" + std::to_string(getpid()));
  fs::create_directories(folder, ec);
  fs::permissions(folder,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  for (const auto& f : files) {
    fs::copy_file(f, folder / f.filename(), fs::copy_options::skip_existing, ec);  // made once per test
    if (ec) return "";
  }
  *libraryPath = folder.string();
  return (folder / exe.filename()).string();
}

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
    for (pid_t c : {child_, asker_})
      if (c > 0) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
      }
    DestroyWindow(parent_);
    UnregisterClassW(u"TovaParentClass", nullptr);
    tova::system::ResetEnvironment();
    tova::registry::SetCallerIsAdministrator(administrator_);
    std::error_code ec;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("tova-window-test-" + std::to_string(getpid())), ec);
    MachineRootTest::TearDown();
  }

  // Runs this program's test `test` with the extra environment variable `var` as a new process,
  // under the system account `uid` when one is given.
  static pid_t Run(const char* test, const std::string& var, std::optional<uid_t> uid = std::nullopt) {
    std::string machine = "TOVA_MACHINE=" + tova::machine::Root().string();
    std::string flag = var;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
    env.push_back(machine.data());
    env.push_back(flag.data());
    env.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    if (!uid) return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) == 0 ? pid : 0;
    std::string libraryPath;
    const std::string program = ProgramForAccount(*uid, &libraryPath);
    if (program.empty()) return 0;
    std::string libraries = "LD_LIBRARY_PATH=" + libraryPath;
    if (!libraryPath.empty()) env.insert(env.end() - 1, libraries.data());
    pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 || setresuid(*uid, *uid, *uid) != 0) _exit(97);
      execve(program.c_str(), argv, env.data());
      _exit(98);
    }
    return pid < 0 ? 0 : pid;
  }

  // Starts the second process (under the system account `uid` when one is given) and waits for its
  // window.
  HWND StartChild(std::optional<uid_t> uid = std::nullopt) {
    child_ = Run("WindowChild.Serves", "TOVA_WINDOW_CHILD=1", uid);
    if (!child_) return nullptr;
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
    std::string libraryPath;
    const std::string program = ProgramForAccount(uid, &libraryPath);
    if (program.empty()) return false;
    std::string libraries = "LD_LIBRARY_PATH=" + libraryPath;
    if (!libraryPath.empty()) env.insert(env.end() - 1, libraries.data());
    child_ = fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(97);
      execve(program.c_str(), argv, env.data());
      _exit(98);
    }
    return true;
  }

  int WaitChild() { return Wait(child_); }
  static int Wait(pid_t& pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  HWND parent_ = nullptr;
  pid_t child_ = 0;
  pid_t asker_ = 0;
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
  // What each process says of itself is not what the other takes it for: that is the account's
  // line in the machine's table (its owner is an administrator).
  tova::system::SetUserName(u"alice");
  tova::registry::SetCallerIsAdministrator(false);
  ASSERT_TRUE(tova::SetAccount(geteuid(), u"tova", false));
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

  // WM_COPYDATA both ways, with each side seeing who sent it (the same account; the child calls
  // itself "bob"); the answer comes while this thread waits inside its own send.
  std::string hello = "hello";
  COPYDATASTRUCT cds{41, DWORD(hello.size()), hello.data()};
  EXPECT_EQ(SendMessageW(child, WM_COPYDATA, WPARAM(parent_), reinterpret_cast<LPARAM>(&cds)), 42);
  EXPECT_EQ(g_seen.copies, 1);
  EXPECT_EQ(g_seen.tag, 42u);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()),
            "olleh|tova|" + std::to_string(getpid()) + "|admin");
  EXPECT_TRUE(g_seen.sender.valid);
  EXPECT_EQ(g_seen.sender.processId, DWORD(child_));
  EXPECT_EQ(g_seen.sender.uid, getuid());
  EXPECT_EQ(Utf8(g_seen.sender.userName), "tova");

  // An empty payload arrives as no bytes.
  COPYDATASTRUCT empty{9, 0, nullptr};
  EXPECT_EQ(SendMessageW(child, WM_COPYDATA, WPARAM(parent_), reinterpret_cast<LPARAM>(&empty)), 42);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()).substr(0, 6), "|tova|");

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

// Message time-outs between processes run on real time: a virtual clock that races ahead (as a
// test's clock does while its other threads wait) neither ends a send that the window answers well
// within its time-out, nor stretches one: the layer's clock has no say in it.
TEST_F(Windows, SendTimeOutsRunOnRealTimeWhateverTheLayersClockDoes) {
  HWND child = StartChild();
  ASSERT_NE(child, nullptr);
  tova::clock::UseVirtualClock(0);
  std::atomic<bool> done{false};
  std::thread racer([&] {
    while (!done) {
      tova::clock::Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  DWORD_PTR result = 0;
  SetLastError(0);
  const LRESULT answered = SendMessageTimeoutW(child, kHang, 300, 0, SMTO_NORMAL, 60000, &result);
  const DWORD error = GetLastError();
  done = true;
  racer.join();
  tova::clock::UseRealClock();
  EXPECT_NE(answered, 0) << "error " << error;
  EXPECT_EQ(result, 1u);
}

// A sender under another system account cannot claim a user or administrator rights: the receiver
// sees the account's own name. It reaches only the messages that the window lets in from other
// accounts: the others are refused (a send with ERROR_ACCESS_DENIED, a post silently).
TEST_F(Windows, AnotherAccountIsNamedByTheSystemAndReachesOnlyWhatTheWindowLetsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  ASSERT_TRUE(tova::SetMessageSenders(parent_, WM_COPYDATA, tova::MessageSenders::kAnyAccount));
  ASSERT_TRUE(tova::SetMessageSenders(parent_, kOwnOnly, tova::MessageSenders::kOwnProcess));
  ASSERT_TRUE(StartSenderAs(65534, 65534));
  MSG msg;
  while (child_) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      child_ = 0;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_TRUE(IsWindow(parent_));  // the posted WM_CLOSE never came in
  EXPECT_EQ(g_seen.copies, 1);
  EXPECT_EQ(g_seen.asks, 0);
  EXPECT_EQ(std::string(g_seen.payload.begin(), g_seen.payload.end()), "cancel");
  EXPECT_EQ(g_seen.sender.uid, 65534u);
  EXPECT_NE(Utf8(g_seen.sender.userName), "mallory");
  EXPECT_FALSE(g_seen.sender.administrator);
  // The same messages from this process itself go in.
  EXPECT_EQ(SendMessageW(parent_, kAskSender, 0, 0), LRESULT(getpid()));
}

// Two processes of one account (not this test's): the receiver names the sender from the machine's
// account table, whatever user and rights the sender claims for itself.
TEST_F(Windows, ASenderOfTheSameAccountIsNamedByTheAccountTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  ASSERT_TRUE(tova::SetAccount(kAlice, u"alice", false));
  HWND child = StartChild(kAlice);
  ASSERT_NE(child, nullptr);
  char target[48];
  std::snprintf(target, sizeof target, "TOVA_WINDOW_ASK=%lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(child)));
  asker_ = Run("WindowChild.AsksWhoItIs", target, kAlice);
  ASSERT_NE(asker_, 0);
  EXPECT_EQ(Wait(asker_), 0);
}

// The account table counts only while the machine's owner keeps it: a line that another account
// could have written names nobody.
TEST_F(Windows, AccountTableOfTheMachinesOwnerOnly) {
  ASSERT_TRUE(tova::SetAccount(kAlice, u"alice", true));
  EXPECT_EQ(tova::AccountOf(kAlice).name, u"alice");
  EXPECT_TRUE(tova::AccountOf(kAlice).administrator);
  ASSERT_TRUE(tova::SetAccount(kAlice, u"alice", false));  // replaced, not added
  EXPECT_FALSE(tova::AccountOf(kAlice).administrator);
  EXPECT_TRUE(tova::AccountOf(geteuid()).administrator);  // the machine's owner
  for (const char16_t* bad : {u"", u"a:b", u"a\nb"}) {
    SetLastError(0);
    EXPECT_FALSE(tova::SetAccount(kAlice, bad, false));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  const auto table = root_ / "users";
  std::filesystem::permissions(table, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_NE(tova::AccountOf(kAlice).name, u"alice");
  if (geteuid() == 0) {
    std::filesystem::permissions(table, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    ASSERT_EQ(chown(table.c_str(), kAlice, kAlice), 0);
    EXPECT_NE(tova::AccountOf(kAlice).name, u"alice");
    // The owner's next line makes a table of its own.
    ASSERT_TRUE(tova::SetAccount(kAlice, u"alice", false));
    EXPECT_EQ(tova::AccountOf(kAlice).name, u"alice");
  }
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

// ---- raw frames on a thread's socket, as a hostile or broken sender writes them ----

// A connection to the message-queue socket of `window`'s thread; -1 when none can be made.
int ConnectToQueue(HWND window) {
  DWORD pid = 0;
  DWORD tid = GetWindowThreadProcessId(window, &pid);
  if (!tid) return -1;
  const auto folder = tova::machine::Root() / "windows";
  int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/q%u.%u", dir, unsigned(pid), unsigned(tid));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  close(dir);
  return fd;
}

// Writes one frame and reads until the receiver closes: whether an answer came.
bool SendRaw(HWND window, const Frame& f) {
  int fd = ConnectToQueue(window);
  if (fd < 0) return false;
  auto bytes = tova::user_wire::Encode(f);
  bool answered = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  std::uint8_t reply[256];
  ssize_t got = 0;
  for (ssize_t n; (n = recv(fd, reply, sizeof reply, 0)) > 0;) got += n;
  close(fd);
  return answered && got > 0;
}

struct RawCall {
  UINT message;
  LPARAM lParam;
};
std::vector<RawCall> g_rawCalls;

LRESULT RawProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA || m == WM_DEVMODECHANGE || m == WM_TIMER || m == WM_CREATE || m == kAskSender) {
    g_rawCalls.push_back({m, l});
    return 1;
  }
  return DefWindowProcW(h, m, w, l);
}

// Runs `body` on another thread while this one handles its messages, until `body` returns.
template <class Body>
void WhileServing(Body body) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  MSG msg;
  while (!done) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// A message whose lParam points at data comes in only with its data: a raw lParam from another
// thread's frame never reaches a window procedure, sent, posted or notified.
TEST_F(Windows, PointerMessagesComeInOnlyWithTheirData) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = RawProc;
  wc.lpszClassName = u"TovaRawClass";
  UnregisterClassW(u"TovaRawClass", nullptr);
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND raw = CreateWindowExW(0, u"TovaRawClass", u"raw", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(raw, nullptr);
  g_rawCalls.clear();
  constexpr LPARAM kWild = LPARAM(0x4141414141);
  const struct {
    Kind kind;
    UINT message;
  } cases[] = {
      {Kind::kSend, WM_COPYDATA},      {Kind::kPost, WM_COPYDATA},      {Kind::kNotify, WM_COPYDATA},
      {Kind::kSend, WM_DEVMODECHANGE}, {Kind::kPost, WM_DEVMODECHANGE}, {Kind::kSend, WM_TIMER},
      {Kind::kSend, WM_CREATE},
  };
  std::vector<bool> answered;
  bool lastAnswered = false;
  WhileServing([&] {
    for (const auto& c : cases) {
      Frame f;
      f.kind = c.kind;
      f.window = std::uint32_t(reinterpret_cast<std::uintptr_t>(raw));
      f.message = c.message;
      f.lParam = std::uint64_t(kWild);
      answered.push_back(SendRaw(raw, f));
    }
    // A message that carries no data of the layer's knowing still goes through.
    Frame f;
    f.kind = Kind::kSend;
    f.window = std::uint32_t(reinterpret_cast<std::uintptr_t>(raw));
    f.message = kAskSender;
    f.lParam = std::uint64_t(kWild);
    lastAnswered = SendRaw(raw, f);
  });
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_FALSE(answered[i]) << "case " << i;
  EXPECT_TRUE(lastAnswered);
  ASSERT_EQ(g_rawCalls.size(), 1u);
  EXPECT_EQ(g_rawCalls[0].message, kAskSender);
  DestroyWindow(raw);
  UnregisterClassW(u"TovaRawClass", nullptr);
}

// A sender that dribbles its frame a byte at a time never holds up the window's thread: a send from
// another thread is answered while the slow one is still writing.
TEST_F(Windows, ASlowSenderDelaysNoOther) {
  constexpr std::size_t kMostBytes = 100;  // one every 100 ms: longer than any whole-frame limit
  std::atomic<std::size_t> written{0};
  std::atomic<bool> answered{false};
  std::size_t writtenWhenAnswered = 0;
  LRESULT result = 0;
  WhileServing([&] {
    std::thread slow([&] {
      int fd = ConnectToQueue(parent_);
      if (fd < 0) return;
      Frame f;
      f.kind = Kind::kSend;
      f.window = std::uint32_t(reinterpret_cast<std::uintptr_t>(parent_));
      f.message = WM_COPYDATA;
      f.marshal = Marshal::kCopyData;
      f.payload.assign(4096, 0x55);
      auto bytes = tova::user_wire::Encode(f);
      for (std::size_t i = 0; i < kMostBytes && !answered; ++i) {
        if (send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(fd);
    });
    while (written < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HANDLE quick = tova::test::Spawn([&] {
      result = SendMessageW(parent_, kAskSender, 0, 0);
      writtenWhenAnswered = written;
      answered = true;
      return DWORD(0);
    });
    EXPECT_EQ(tova::test::ExitCodeOf(quick), 0u);
    slow.join();
  });
  EXPECT_EQ(result, LRESULT(getpid()));
  EXPECT_LT(writtenWhenAnswered, kMostBytes);
  EXPECT_EQ(g_seen.copies, 0);  // the slow frame never came whole
}

// ---- the wire format ----

TEST(WindowWire, RoundTripAndRefusals) {
  Frame f;
  f.kind = Kind::kSend;
  f.window = 0x10002;
  f.message = WM_COPYDATA;
  f.wParam = 0x1122334455667788ull;
  f.senderThread = 12;
  f.flags = 1;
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
  // A message whose lParam points at data, without its data; and data under another message.
  const struct {
    Kind kind;
    UINT message;
    Marshal marshal;
    std::uint64_t lParam;
    bool good;
  } pointers[] = {
      {Kind::kSend, WM_COPYDATA, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_COPYDATA, Marshal::kNone, 0, false},
      {Kind::kPost, WM_COPYDATA, Marshal::kNone, 0x4141, false},
      {Kind::kNotify, WM_COPYDATA, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_WININICHANGE, Marshal::kNone, 0x4141, false},
      {Kind::kPost, WM_DEVMODECHANGE, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_TIMER, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_CREATE, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_NCCREATE, Marshal::kNone, 0x4141, false},
      {Kind::kSend, WM_USER, Marshal::kCopyData, 0, false},
      {Kind::kSend, WM_USER, Marshal::kText, 0, false},
      {Kind::kSend, WM_DEVMODECHANGE, Marshal::kNone, 0, true},  // no text
      {Kind::kPost, WM_TIMER, Marshal::kNone, 0, true},          // no procedure
      {Kind::kSend, WM_USER, Marshal::kNone, 0x4141, true},      // the application's own business
  };
  for (const auto& c : pointers) {
    Frame p;
    p.kind = c.kind;
    p.message = c.message;
    p.marshal = c.marshal;
    p.lParam = c.lParam;
    if (c.marshal == Marshal::kText) p.payload = {0x41, 0};
    EXPECT_EQ(tova::user_wire::Decode(tova::user_wire::Encode(p)).has_value(), c.good)
        << "message " << c.message << " kind " << int(c.kind) << " marshal " << int(c.marshal);
  }

  // A text must be whole UTF-16 units; a reply carries no data.
  f.message = WM_SETTINGCHANGE;
  f.marshal = Marshal::kText;
  EXPECT_FALSE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
  f.payload = {1, 0};
  EXPECT_TRUE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
  f.kind = Kind::kReply;
  EXPECT_FALSE(tova::user_wire::Decode(tova::user_wire::Encode(f)));
}

}  // namespace
