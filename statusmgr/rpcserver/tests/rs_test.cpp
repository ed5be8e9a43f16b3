// TOVM2RS and TOVM1RSK as real processes of a machine root: driven by the three named events that the
// status manager creates, listening on a test endpoint, and passing each call to an SM window (a
// stand-in in this process, which records what arrives and leaves the share's result as told).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_table.h"
#include "statusmgr/sm_messages.h"
#include "tova/smrpc.h"
#include "tova/test/free_port.h"
#include "tova/test/machine.h"
#include "tova/test/program.h"
#include "win/net.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"
#include "win/user.h"

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

void SetValue(const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}
void SetText(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  SetValue(path, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * 2));
}
void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
  SetValue(path, name, REG_DWORD, &value, sizeof value);
}
std::optional<DWORD> ReadDword(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD value = 0, size = sizeof value, type = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// ---- the SM window stand-in ----------------------------------------------------------------------------

struct Arrival {
  ULONG_PTR code;
  std::vector<std::uint8_t> payload;
};
struct StandIn {
  std::mutex lock;
  std::vector<Arrival> arrivals;
  std::optional<DWORD> reply;  // the SmShareResult it leaves for the share; none: it writes nothing
  int modelGroup = 2;
  tova::sm::TextWidth width = tova::sm::TextWidth::Utf16;  // of the texts the window reads
};
StandIn g_sm;

constexpr UINT kQuit = WM_USER + 1;

LRESULT StandInProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kQuit) {
    PostQuitMessage(0);
    return 0;
  }
  if (m != WM_COPYDATA) return DefWindowProcW(h, m, w, l);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
  const auto* bytes = static_cast<const std::uint8_t*>(cds->lpData);
  std::vector<std::uint8_t> payload(bytes, bytes + cds->cbData);
  std::optional<DWORD> reply;
  {
    std::lock_guard g(g_sm.lock);
    g_sm.arrivals.push_back({cds->dwData, payload});
    reply = g_sm.reply;
  }
  std::u16string share;
  const auto width = g_sm.width;
  if (auto r = tova::sm::ParseJobRequest(payload, width); r && cds->dwData == SMCD_RPC_JOBREQUEST) share = r->name;
  if (auto r = tova::sm::ParseRpcPoll(payload, width); r && cds->dwData == SMCD_RPC_POLL) share = r->share;
  if (reply && !share.empty()) SetDword(tova::sm::ShareResultKey(g_sm.modelGroup), share.c_str(), *reply);
  return 0;
}

std::atomic<HWND> g_window{nullptr};

DWORD WINAPI StandInThread(LPVOID) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = StandInProc;
  wc.lpszClassName = kSmWindowClass;
  RegisterClassW(&wc);
  HWND h =
      CreateWindowExW(0, kSmWindowClass, kSmWindowName, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  g_window = h;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(h);
  UnregisterClassW(kSmWindowClass, nullptr);
  return 0;
}

// ---- the fixture -----------------------------------------------------------------------------------

class RpcServerProgram : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The computers a poll may name: the test's own (the caller) and one elsewhere.
    ASSERT_TRUE(tova::net::SetHost(u"CLIENT", "127.0.0.1"));
    ASSERT_TRUE(tova::net::SetHost(u"OTHER", "10.9.9.9"));
    {
      std::lock_guard g(g_sm.lock);
      g_sm.arrivals.clear();
      g_sm.reply = SM_SHARE_DONE;
      g_sm.modelGroup = group_;
      g_sm.width = windows_ == "9x" ? tova::sm::TextWidth::Ansi : tova::sm::TextWidth::Utf16;
    }
    const std::u16string prefix = group_ == 1 ? u"TOVM1SM_EVENT_RPC_" : u"TOVM2SM_EVENT_RPC_";
    // As the status manager creates them: auto-reset, clear.
    start_ = CreateEventW(nullptr, FALSE, FALSE, (prefix + u"START").c_str());
    stop_ = CreateEventW(nullptr, FALSE, FALSE, (prefix + u"STOP").c_str());
    end_ = CreateEventW(nullptr, FALSE, FALSE, (prefix + u"TERMINATE").c_str());
    ASSERT_TRUE(start_ && stop_ && end_);
    port_ = tova::test::FreeTcpPort();
    ASSERT_NE(port_, 0);
    settings_ = group_ == 1 ? u"SOFTWARE\\Zerak\\TOVM1\\RPC Server" : u"SOFTWARE\\Zerak\\TOVM2\\RPC Server";
    SetText(settings_, u"Endpoint", tova::ToUtf16(std::to_string(port_)));
    SetDword(settings_, u"ListenDelay", 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (binding_) RpcBindingFree(&binding_);
    StopSmWindow();
    for (HANDLE h : {start_, stop_, end_})
      if (h) CloseHandle(h);
    MachineRootTest::TearDown();
  }

  // Started by a shell that stays (`pid_` is the shell's) when `throughShell`, as the status manager
  // starts it otherwise.
  void StartProgram(bool throughShell = false) {
    const char* bin = std::getenv("TOVA_BIN");
    ASSERT_NE(bin, nullptr);
    const std::string path = std::string(bin) + (group_ == 1 ? "/TOVM1RSK" : "/TOVM2RS");
    const std::vector<std::string> environment = {"TOVA_MACHINE=" + root_.string(),
                                                  windows_.empty() ? "TOVA_WINDOWS" : "TOVA_WINDOWS=" + windows_};
    // The shell writes the program's process id to `pidFile_`.
    pidFile_ = (root_ / "program.pid").string();
    pid_ = throughShell ? tova::test::StartProgram({"/bin/sh", "-c", "\"$0\" & echo $! > \"$1\"; wait", path, pidFile_},
                                                   environment)
                        : tova::test::StartProgram({path}, environment);
    ASSERT_GT(pid_, 0);
  }
  // The program's exit code, or -1 when it has not ended within `limit`.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    std::optional<int> status;
    if (!Eventually([&] { return (status = tova::test::ProgramEnded(pid_)).has_value(); }, limit)) return -1;
    pid_ = 0;
    return *status < 0 ? -2 : *status;
  }

  // The SM window stand-in, published as the status manager publishes its window.
  void StartSmWindow() {
    thread_ = CreateThread(nullptr, 0, StandInThread, nullptr, 0, nullptr);
    ASSERT_TRUE(Eventually([] { return g_window.load() != nullptr; }));
    const DWORD word = DWORD(reinterpret_cast<std::uintptr_t>(g_window.load()));
    SetValue(tova::sm::MonitorKey(group_), kSmWindowHandleValue, REG_BINARY, &word, sizeof word);
  }

  void StopSmWindow() {
    if (!thread_) return;
    PostMessageW(g_window.load(), kQuit, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    g_window = nullptr;
  }

  RPC_BINDING_HANDLE Binding() {
    if (!binding_) {
      std::u16string text = u"ncacn_ip_tcp:127.0.0.1[" + tova::ToUtf16(std::to_string(port_)) + u"]";
      EXPECT_EQ(RpcBindingFromStringBindingW(text.data(), &binding_), RPC_S_OK);
      TovaRpcBindingSetTimeouts(binding_, 2000, 20000);
    }
    return binding_;
  }
  RPC_STATUS Listening() { return RpcMgmtIsServerListening(Binding()); }
  bool Listens() {
    return Eventually([&] { return Listening() == RPC_S_OK; });
  }

  unsigned char JobRequest(LONG code, LONG parameter, const char16_t* share) {
    unsigned char result = 0xFF;
    EXPECT_EQ(tova::smrpc::CallJobRequest(Binding(), code, parameter, share, u"CLIENT", &result), RPC_S_OK);
    return result;
  }
  unsigned char Poll(LONG sequence, const char16_t* share, const char16_t* client = u"CLIENT") {
    unsigned char result = 0xFF;
    EXPECT_EQ(tova::smrpc::CallPollStatus(Binding(), sequence, share, client, &result), RPC_S_OK);
    return result;
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard g(g_sm.lock);
    return g_sm.arrivals;
  }
  void Reply(std::optional<DWORD> value) {
    std::lock_guard g(g_sm.lock);
    g_sm.reply = value;
    g_sm.arrivals.clear();
  }

  int group_ = 2;
  std::string windows_;  // the machine's flavour for the program (TOVA_WINDOWS); empty: the default
  HANDLE start_ = nullptr, stop_ = nullptr, end_ = nullptr, thread_ = nullptr;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string pidFile_;
  std::u16string settings_;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

TEST_F(RpcServerProgram, TerminateEndsAtOnceWhileIdleOrStillWaitingToListen) {
  StartProgram();
  ASSERT_TRUE(SetEvent(end_));
  EXPECT_EQ(WaitExit(), 0);
  // Started, but still in the wait before listening (an hour here): the terminate ends that wait too.
  SetDword(settings_, u"ListenDelay", 3600 * 1000);
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(SetEvent(end_));
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(RpcServerProgram, EndsWhenTheStatusManagersEventsDoNotExist) {
  for (HANDLE* h : {&start_, &stop_, &end_}) CloseHandle(*h), *h = nullptr;
  StartProgram();
  EXPECT_EQ(WaitExit(), 1);
}

// The status manager's process is killed (no terminate event ever comes): the program that process
// started stops listening and ends by itself, leaving the endpoint free for the next start.
TEST_F(RpcServerProgram, EndsWhenTheProcessThatStartedItIsGone) {
  StartProgram(true);
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  pid_t program = 0;
  ASSERT_TRUE(Eventually([&] { return (std::ifstream(pidFile_) >> program) && program > 0; }));
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  // Ended: no such process, or one that has ended and waits to be reaped by its new parent.
  const auto ended = [program] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const bool gone = Eventually(ended);
  if (!gone) kill(program, SIGKILL);
  ASSERT_TRUE(gone);
  EXPECT_NE(Listening(), RPC_S_OK);
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  EXPECT_TRUE(Listens());
}

TEST_F(RpcServerProgram, ListensOnStartStopsOnStopAndListensAgainOnTheSameEndpoint) {
  StartProgram();
  EXPECT_NE(Listening(), RPC_S_OK);
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  ASSERT_TRUE(SetEvent(stop_));
  EXPECT_TRUE(Eventually([&] { return Listening() == RPC_S_NOT_LISTENING; }));
  // Two starts in a row: one listen thread; the server listens and stops as before.
  ASSERT_TRUE(SetEvent(start_));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  ASSERT_TRUE(SetEvent(stop_));
  EXPECT_TRUE(Eventually([&] { return Listening() == RPC_S_NOT_LISTENING; }));
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  ASSERT_TRUE(SetEvent(end_));
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(RpcServerProgram, AStopDuringTheWaitBeforeListeningKeepsTheServerFromListening) {
  SetDword(settings_, u"ListenDelay", 1500);
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(SetEvent(stop_));
  std::this_thread::sleep_for(3s);
  EXPECT_NE(Listening(), RPC_S_OK);
  ASSERT_TRUE(SetEvent(start_));
  EXPECT_TRUE(Listens());
}

TEST_F(RpcServerProgram, CallsGoToTheSmWindowAndTheShareResultDecides) {
  StartSmWindow();
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  const std::u16string monitor = tova::sm::MonitorKey(2), results = tova::sm::ShareResultKey(2);
  // A value of the share's name under the monitor key is none of the program's business.
  SetDword(monitor, u"VX20", 77);

  // A share whose result was never written: the SM window's 0 makes the request succeed, and it got the
  // request's code, parameter and share (the client's name is not passed on).
  ASSERT_FALSE(ReadDword(results, u"VX20").has_value());
  EXPECT_EQ(JobRequest(JOBREQ_PAUSE, 42, u"VX20"), 1);
  EXPECT_FALSE(ReadDword(results, u"VX20").has_value()) << "a result is removed when read";
  auto got = Arrivals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, SMCD_RPC_JOBREQUEST);
  EXPECT_EQ(got[0].payload, tova::sm::BuildJobRequest(JOBREQ_PAUSE, 42, u"VX20"));

  // A poll carries the last sequence, the share and the client's name.
  Reply(SM_SHARE_DONE);
  EXPECT_EQ(Poll(0x10203, u"VX20"), 1);
  got = Arrivals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, SMCD_RPC_POLL);
  EXPECT_EQ(got[0].payload, tova::sm::BuildRpcPoll(0x10203, u"VX20", u"CLIENT"));

  // The SM window's results: unknown share and no port instance fail; a window that leaves no result
  // fails too, even with an earlier call's 0 still stored.
  struct Case {
    std::optional<DWORD> reply;
    unsigned char expected;
  };
  for (const Case& c :
       {Case{SM_SHARE_UNKNOWN, 0}, Case{SM_SHARE_NO_INSTANCE, 0}, Case{std::nullopt, 0}, Case{SM_SHARE_DONE, 1}}) {
    SCOPED_TRACE(c.reply ? int(*c.reply) : -1);
    SetDword(results, u"VX20", SM_SHARE_DONE);
    Reply(c.reply);
    EXPECT_EQ(JobRequest(JOBREQ_CANCEL, 7, u"VX20"), c.expected);
    EXPECT_EQ(Poll(1, u"VX20"), c.expected);
    EXPECT_EQ(Arrivals().size(), 2u);
    EXPECT_FALSE(ReadDword(results, u"VX20").has_value());
  }
  EXPECT_EQ(ReadDword(monitor, u"VX20"), std::optional<DWORD>(77));

  // Names that are no share names never reach the SM window, and its own value stays.
  Reply(SM_SHARE_DONE);
  for (const char16_t* bad : {u"LP Window handle", u"", u"a\\b", u"x,y"}) {
    SCOPED_TRACE(tova::ToUtf8(bad));
    EXPECT_EQ(JobRequest(JOBREQ_CANCEL, 7, bad), 0);
    EXPECT_EQ(Poll(1, bad), 0);
  }
  EXPECT_TRUE(Arrivals().empty());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, monitor.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD word = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, kSmWindowHandleValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&word), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(word, DWORD(reinterpret_cast<std::uintptr_t>(g_window.load())));

  // Job requests only from the clients the setting names (by their address); polls from anyone.
  SetText(settings_, u"AllowedClients", u"10.1.2.3, 10.1.2.4");
  EXPECT_EQ(JobRequest(JOBREQ_CANCEL, 7, u"VX20"), 0);
  EXPECT_EQ(Poll(1, u"VX20"), 1);
  EXPECT_EQ(Arrivals().size(), 1u);
  SetText(settings_, u"AllowedClients", u"10.1.2.3;127.0.0.1");
  EXPECT_EQ(JobRequest(JOBREQ_CANCEL, 7, u"VX20"), 1);

  // A poll answers by mailslot to the computer it names: naming another computer, or one that cannot
  // be resolved, is refused before it reaches the SM window.
  Reply(SM_SHARE_DONE);
  EXPECT_EQ(Poll(1, u"VX20", u"OTHER"), 0);
  EXPECT_EQ(Poll(1, u"VX20", u"NOWHERE"), 0);
  EXPECT_TRUE(Arrivals().empty());
  EXPECT_EQ(Poll(1, u"VX20", u"127.0.0.1"), 1);
}

TEST_F(RpcServerProgram, CallsFailWhileTheSmWindowIsMissing) {
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  // No "LP Window handle" at all.
  EXPECT_EQ(JobRequest(JOBREQ_PAUSE, 1, u"VX20"), 0);
  EXPECT_EQ(Poll(0, u"VX20"), 0);
  // A handle left behind by a window that is gone.
  StartSmWindow();
  EXPECT_EQ(Poll(0, u"VX20"), 1);
  StopSmWindow();
  EXPECT_EQ(JobRequest(JOBREQ_PAUSE, 1, u"VX20"), 0);
  EXPECT_EQ(Poll(0, u"VX20"), 0);
}

// The model-group-1 build: its own events, key and interface id.
class RpcServerProgramGroupOne : public RpcServerProgram {
 protected:
  RpcServerProgramGroupOne() { group_ = 1; }
};

TEST_F(RpcServerProgramGroupOne, ServesItsOwnInterfaceWithItsOwnEventsAndKey) {
  StartSmWindow();
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  // The model-group-2 interface is not served here.
  unsigned char result = 0xFF;
  EXPECT_EQ(tova::smrpc::CallPollStatus(Binding(), 0, u"VX20", u"CLIENT", &result), RPC_S_UNKNOWN_IF);
  TOVA_RPC_INTERFACE groupOne = {
      {{0x7F0A5240, 0x0C1F, 0x11D5, {0x80, 0xEF, 0x00, 0x20, 0xC5, 0xE1, 0x4F, 0xF9}}, {1, 0}}, 2, nullptr, nullptr};
  const auto request = tova::smrpc::EncodePollStatus({5, u"VX20", u"CLIENT"});
  std::vector<BYTE> out;
  RPC_BINDING_HANDLE fresh = nullptr;
  std::u16string text = u"ncacn_ip_tcp:127.0.0.1[" + tova::ToUtf16(std::to_string(port_)) + u"]";
  ASSERT_EQ(RpcBindingFromStringBindingW(text.data(), &fresh), RPC_S_OK);
  EXPECT_EQ(TovaRpcCall(fresh, &groupOne, tova::smrpc::kOpPollStatus, request.data(), ULONG(request.size()), &out),
            RPC_S_OK);
  RpcBindingFree(&fresh);
  ASSERT_TRUE(tova::smrpc::DecodeResult(out, result));
  EXPECT_EQ(result, 1);
  auto got = Arrivals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, tova::sm::BuildRpcPoll(5, u"VX20", u"CLIENT"));
  EXPECT_FALSE(ReadDword(tova::sm::ShareResultKey(1), u"VX20").has_value()) << "read and removed";
  ASSERT_TRUE(SetEvent(end_));
  EXPECT_EQ(WaitExit(), 0);
}

// On a Windows 95/98/Me machine the program tells the status manager's window in 8-bit text, the
// width that window reads.
class RpcServerProgram9x : public RpcServerProgram {
 protected:
  RpcServerProgram9x() { windows_ = "9x"; }
};

TEST_F(RpcServerProgram9x, PayloadsGoToTheSmWindowInEightBitText) {
  StartSmWindow();
  StartProgram();
  ASSERT_TRUE(SetEvent(start_));
  ASSERT_TRUE(Listens());
  EXPECT_EQ(JobRequest(JOBREQ_PAUSE, 42, u"VX20\u00C4"), 1);
  EXPECT_EQ(Poll(5, u"VX20\u00C4"), 1);
  const auto got = Arrivals();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, tova::sm::BuildJobRequest(JOBREQ_PAUSE, 42, u"VX20\u00C4", tova::sm::TextWidth::Ansi));
  EXPECT_EQ(got[1].payload, tova::sm::BuildRpcPoll(5, u"VX20\u00C4", u"CLIENT", tova::sm::TextWidth::Ansi));
}

}  // namespace
