// The status-window side of the status manager (the SmPsw_ exports): a status window in a second
// process attached to a local printer; the status query's outcomes; and a printer shared by a print
// server (this process, with its own machine root) watched from a client (a second process with
// another machine root) over loopback, polled and pushed, with a job request crossing and the
// server's loss reported.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/status_block.h"
#include "sm_fixture.h"
#include "statusmgr/sm_net.h"
#include "statusmgr/sm_psw.h"
#include "tova/bytes.h"
#include "tova/smrpc.h"
#include "tova/test/free_port.h"
#include "tova/test/printer_change.h"
#include "win/file.h"
#include "win/mailslot.h"
#include "win/mpr.h"
#include "win/net.h"
#include "win/system.h"
#include "win/text.h"

namespace {

using tova::engine::FlatStatusBlock;

// ---- a status window and what it receives ----------------------------------------------------------

struct Seen {
  std::vector<FlatStatusBlock> blocks;
  std::vector<DWORD> controls;
  std::vector<WPARAM> senders;  // wParam of every WM_COPYDATA
};
Seen g_seen;  // touched only on the status window's thread

LRESULT StatusWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_COPYDATA) return DefWindowProcW(h, m, w, l);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(cds->lpData), cds->cbData);
  g_seen.senders.push_back(w);
  if (cds->dwData == SMCD_STATUS) {
    if (auto b = tova::engine::ReadFlatStatusBlock(payload)) g_seen.blocks.push_back(*b);
  } else if (cds->dwData == SMCD_CONTROL) {
    if (auto c = tova::sm::ParseControl(payload)) g_seen.controls.push_back(*c);
  }
  return 0;
}

HWND MakeStatusWindow(WNDPROC proc = StatusWindowProc, const char16_t* cls = u"PSWM2WindowClass") {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = cls;
  RegisterClassW(&wc);
  return CreateWindowExW(0, cls, u"status", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool SawBlock(DWORD offset, DWORD bit) {
  for (const auto& b : g_seen.blocks)
    if (b.words[offset / 4] & bit) return true;
  return false;
}
bool SawControl(DWORD code) {
  return std::find(g_seen.controls.begin(), g_seen.controls.end(), code) != g_seen.controls.end();
}

struct PswApi {
  PFN_SmPsw_OpenPrinter open = nullptr;
  PFN_SmPsw_ClosePrinter close = nullptr;
  PFN_SmPsw_GetPrinterStatus status = nullptr;
  PFN_SmPsw_JobRequest job = nullptr;
  PFN_SmPsw_ChangePrinterName rename = nullptr;
  PFN_SmPsw_StartPolling start = nullptr;
  PFN_SmPsw_StopPolling stop = nullptr;
  explicit PswApi(tova::test::Deliverable& d) {
    open = d.Proc<PFN_SmPsw_OpenPrinter>("SmPsw_OpenPrinter");
    close = d.Proc<PFN_SmPsw_ClosePrinter>("SmPsw_ClosePrinter");
    status = d.Proc<PFN_SmPsw_GetPrinterStatus>("SmPsw_GetPrinterStatus");
    job = d.Proc<PFN_SmPsw_JobRequest>("SmPsw_JobRequest");
    rename = d.Proc<PFN_SmPsw_ChangePrinterName>("SmPsw_ChangePrinterName");
    start = d.Proc<PFN_SmPsw_StartPolling>("SmPsw_StartPolling");
    stop = d.Proc<PFN_SmPsw_StopPolling>("SmPsw_StopPolling");
  }
  bool ok() const { return open && close && status && job && rename && start && stop; }
};

void SetDword(const std::u16string& key, const char16_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

using tova::test::FreeUdpPort;

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- the status-window processes -------------------------------------------------------------------

// A status window of a local printer, through SmPsw_: attach (once only), status, a job request, close.
void RunLocalWindow() {
  tova::test::Deliverable lib{u"TOVM2SMN"};
  PswApi psw(lib);
  ASSERT_TRUE(psw.ok()) << lib.error();
  HWND me = MakeStatusWindow();
  ASSERT_NE(me, nullptr);
  HANDLE h = nullptr;
  ASSERT_TRUE(psw.open(me, u"VX-20", nullptr, &h)) << GetLastError();  // the port from the printer's key
  HANDLE again = nullptr;
  EXPECT_FALSE(psw.open(me, u"vx-20", u"USB001", &again));
  ASSERT_TRUE(PumpUntil([] { return SawBlock(tova::engine::status_block::kStatusWord, PST_COVER_OPEN); }));
  // The blocks come from the spooler side: wParam is the SM window.
  EXPECT_NE(g_seen.senders.front(), WPARAM(0));
  g_seen.blocks.clear();
  ASSERT_TRUE(PumpUntil([] {
    return !g_seen.blocks.empty() &&
           !(g_seen.blocks.back().words[tova::engine::status_block::kStatusWord / 4] & PST_COVER_OPEN);
  }));
  ASSERT_TRUE(psw.job(h, JOBREQ_CLEANING, 0));
  ASSERT_TRUE(PumpUntil([] { return SawBlock(tova::engine::status_block::kEngineState, JS_CLEANING_REQUEST); }));
  EXPECT_TRUE(psw.rename(h, u"VX-20"));
  EXPECT_TRUE(psw.close(h));
  EXPECT_FALSE(psw.close(h));  // a closed handle
  DestroyWindow(me);
}

// A client computer's status window of the shared printer: in polling or push mode, status arrives,
// a cleaning page is asked for and shows in a later block, then the server goes and that is reported.
void RunNetworkWindow() {
  const std::filesystem::path flags = Env("TOVA_SM_FLAGS");
  const bool push = std::string(Env("TOVA_SM_NET")) == "push";
  ASSERT_TRUE(tova::net::SetRootComputerName(u"CLIENT1"));
  ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.1", std::uint16_t(std::atoi(Env("TOVA_SM_SERVER_PORT")))));
  ASSERT_TRUE(tova::net::SetHost(u"CLIENT1", "127.0.0.1", std::uint16_t(std::atoi(Env("TOVA_SM_CLIENT_PORT")))));
  const std::u16string printer = u"\\\\PRINTSRV\\VXSHARE";
  const std::u16string option = tova::sm::PrinterSettingsKey(printer, 2, u"OPTION");
  SetDword(option, u"PollingMode", push ? 0 : 1);
  SetDword(option, u"PollingInterval1", 200);
  SetDword(option, u"PollingInterval2", 200);
  SetDword(option, u"MessageInterval", 500);
  SetDword(option, u"RunningRetry", 2);
  SetDword(option, u"RetryInterval", 50);
  SetDword(option, u"TCPIP", 0);  // NetBIOS first: only TCP answers, and TCP is written back

  tova::test::Deliverable lib{u"TOVM2SMN"};
  PswApi psw(lib);
  ASSERT_TRUE(psw.ok()) << lib.error();
  HWND me = MakeStatusWindow();
  ASSERT_NE(me, nullptr);
  HANDLE h = nullptr;
  ASSERT_TRUE(psw.open(me, printer.c_str(), printer.c_str(), &h)) << GetLastError();
  EXPECT_TRUE(psw.status(h, TRUE));  // nothing to ask locally for a network printer
  if (!push) {
    EXPECT_TRUE(psw.start(h));
  }
  // The first block: the answer to the first poll.
  ASSERT_TRUE(PumpUntil([] { return !g_seen.blocks.empty(); }));
  EXPECT_EQ(g_seen.senders.front(), WPARAM(0));
  EXPECT_EQ(tova::sm::ReadClientSettings(printer, 2).tcpip, 1u);
  if (push) {
    std::ofstream(flags / "ready").put('1');
    ASSERT_TRUE(PumpUntil([] { return SawBlock(tova::engine::status_block::kStatusWord, PST_COVER_OPEN); }));
    std::ofstream(flags / "cover").put('1');
    g_seen.blocks.clear();
    ASSERT_TRUE(PumpUntil([] {
      return !g_seen.blocks.empty() &&
             !(g_seen.blocks.back().words[tova::engine::status_block::kStatusWord / 4] & PST_COVER_OPEN);
    }));
  }
  ASSERT_TRUE(psw.job(h, JOBREQ_CLEANING, 0));
  ASSERT_TRUE(PumpUntil([] { return SawBlock(tova::engine::status_block::kEngineState, JS_CLEANING_REQUEST); }));
  EXPECT_FALSE(SawControl(SMCTL_SERVERLOST));
  // The server stops answering: the polling thread or the watchdog reports it.
  std::ofstream(flags / "stop").put('1');
  ASSERT_TRUE(PumpUntil([] { return SawControl(SMCTL_SERVERLOST); }));
  EXPECT_FALSE(psw.job(h, JOBREQ_CLEANING, 0));
  if (!push) {
    EXPECT_TRUE(psw.stop(h));
  }
  EXPECT_TRUE(psw.close(h));
  DestroyWindow(me);
}

TEST(SmPswChild, Runs) {
  const std::string mode = Env("TOVA_SM_CHILD");
  if (mode.empty()) GTEST_SKIP();
  if (mode == "psw-local") RunLocalWindow();
  if (mode == "psw-net") RunNetworkWindow();
}

// ---- the client's receiver ------------------------------------------------------------------------

// A client whose print server "PRINTSRV" is 127.0.0.2: what reaches its receiver from that address is
// taken, the same bytes from anywhere else are not.
class SmPswReceiver : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    port_ = FreeUdpPort();
    ASSERT_TRUE(tova::net::SetRootComputerName(u"CLIENT1"));
    ASSERT_TRUE(tova::net::SetHost(u"CLIENT1", "127.0.0.1", port_));
    ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.2", FreeUdpPort()));
    g_seen = Seen{};
  }
  // One datagram to this machine's mailslot port from 127.0.0.2, as the server's relay would send it.
  void FromServer(const std::vector<std::uint8_t>& message) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto datagram = tova::mailslot::EncodeDatagram(u"PRINTSRV\\TOV\\S!!z", message);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  }
  std::uint16_t port_ = 0;
};

TEST_F(SmPswReceiver, TakesMessagesOnlyFromItsServer) {
  tova::test::Deliverable lib{u"TOVM2SMN"};
  PswApi psw(lib);
  ASSERT_TRUE(psw.ok()) << lib.error();
  HWND me = MakeStatusWindow();
  ASSERT_NE(me, nullptr);
  HANDLE h = nullptr;
  // Polling mode, polling never started: no RPC call is made.
  ASSERT_TRUE(psw.open(me, u"\\\\PRINTSRV\\S", u"\\\\PRINTSRV\\S", &h)) << GetLastError();
  // Until the machine's relay holds its port, datagrams may be lost: a control message from the
  // server until one arrives.
  ASSERT_TRUE(PumpUntil([&] {
    FromServer(tova::sm::BuildControlMessage(SMCTL_WRONGPORT));
    std::this_thread::sleep_for(20ms);
    return SawControl(SMCTL_WRONGPORT);
  }));
  StatusBlock b{};
  b.size = sizeof b;
  b.statusWord = PST_PAPER_JAM;
  const auto block = tova::engine::FlattenStatusBlock(b);
  const auto parts = tova::sm::BuildBlockMessages(block, 500);
  ASSERT_EQ(parts.size(), 1u);
  // The same part written on this machine: not from the server, refused.
  HANDLE out = CreateFileW(tova::sm::MailslotName(u".", u"PRINTSRV", u"S").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(out, parts[0].data(), DWORD(parts[0].size()), &written, nullptr));
  CloseHandle(out);
  // A message longer than a part, from the server: dropped.
  auto longer = parts[0];
  longer.resize(361);
  FromServer(longer);
  EXPECT_FALSE(PumpUntil([] { return !g_seen.blocks.empty(); }, 500ms));
  // From the server: taken.
  FromServer(parts[0]);
  ASSERT_TRUE(PumpUntil([] { return !g_seen.blocks.empty(); }));
  EXPECT_EQ(g_seen.blocks.size(), 1u);
  EXPECT_EQ(g_seen.blocks[0].words[1], PST_PAPER_JAM);
  EXPECT_EQ(g_seen.senders.back(), WPARAM(0));
  EXPECT_TRUE(psw.close(h));
  DestroyWindow(me);
}

// ---- the model-group-1 build -------------------------------------------------------------------------

struct Group1Call {
  LONG code = 0, parameter = 0;
  std::u16string share, client;
};
std::mutex g_group1Lock;
std::vector<Group1Call> g_group1Calls;
unsigned char Group1JobRequest(handle_t, LONG code, LONG parameter, const WCHAR* share, const WCHAR* client) {
  std::lock_guard l(g_group1Lock);
  g_group1Calls.push_back({code, parameter, share, client});
  return 1;
}
unsigned char Group1PollStatus(handle_t, LONG, const WCHAR*, const WCHAR*) { return 1; }
SmRpc_v1_0_epv_t g_group1{Group1JobRequest, Group1PollStatus};

class SmPswGroup1 : public tova::test::MachineRootTest {};

// TOVM1SMK binds its own interface on endpoint "1101" and keeps its settings under the TOVM1 keys.
TEST_F(SmPswGroup1, JobRequestReachesTheGroupsInterfaceOnItsEndpoint) {
  ASSERT_TRUE(tova::net::SetRootComputerName(u"CLIENT1"));
  ASSERT_TRUE(tova::net::SetHost(u"CLIENT1", "127.0.0.1", FreeUdpPort()));
  ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.1", FreeUdpPort()));
  const auto ep = tova::sm::EndpointsOf(1);
  TOVA_RPC_INTERFACE group1{ep.interfaceId, tova::smrpc::kProcedureCount, &tova::smrpc::Dispatch, nullptr};
  std::u16string protseq = ep.tcpProtseq, endpoint = ep.tcpEndpoint;
  RPC_STATUS st = RPC_S_DUPLICATE_ENDPOINT;
  for (int i = 0; i < 600 && st == RPC_S_DUPLICATE_ENDPOINT; ++i) {
    st = RpcServerUseProtseqEpW(protseq.data(), 10, endpoint.data(), nullptr);
    if (st == RPC_S_DUPLICATE_ENDPOINT) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(st, RPC_S_OK);
  ASSERT_EQ(RpcServerRegisterIf(&group1, nullptr, &g_group1), RPC_S_OK);
  ASSERT_EQ(RpcServerListen(1, 10, 1), RPC_S_OK);

  tova::test::Deliverable lib{u"TOVM1SMK"};
  PswApi psw(lib);
  ASSERT_TRUE(psw.ok()) << lib.error();
  g_seen = Seen{};
  HWND me = MakeStatusWindow();
  ASSERT_NE(me, nullptr);
  const std::u16string printer = u"\\\\PRINTSRV\\VX SHARE";
  SetDword(tova::sm::PrinterSettingsKey(printer, 1, u"OPTION"), u"TCPIP", 0);
  SetDword(tova::sm::PrinterSettingsKey(printer, 2, u"OPTION"), u"TCPIP", 0);
  HANDLE h = nullptr;
  ASSERT_TRUE(psw.open(me, printer.c_str(), printer.c_str(), &h)) << GetLastError();
  EXPECT_TRUE(psw.job(h, JOBREQ_PAUSE, 77));
  EXPECT_TRUE(psw.close(h));
  DestroyWindow(me);
  RpcMgmtStopServerListening(nullptr);
  RpcServerUnregisterIf(nullptr, nullptr, 1);
  std::lock_guard l(g_group1Lock);
  ASSERT_EQ(g_group1Calls.size(), 1u);
  EXPECT_EQ(g_group1Calls[0].code, LONG(JOBREQ_PAUSE));
  EXPECT_EQ(g_group1Calls[0].parameter, 77);
  EXPECT_EQ(g_group1Calls[0].share, u"VX SHARE");
  EXPECT_EQ(g_group1Calls[0].client, u"CLIENT1");
  // The transport that answered is written back under the group's own key.
  EXPECT_EQ(tova::sm::ReadClientSettings(printer, 1).tcpip, 1u);
  EXPECT_EQ(tova::sm::ReadClientSettings(printer, 2).tcpip, 0u);  // the other group's key is not touched
}

// ---- a printer on a port connected to a share ---------------------------------------------------------

struct ShareCall {
  LONG code = 0;
  std::u16string share, client;
};
std::mutex g_shareLock;
std::vector<ShareCall> g_shareCalls;
unsigned char RecordJobRequest(handle_t, LONG code, LONG, const WCHAR* share, const WCHAR* client) {
  std::lock_guard l(g_shareLock);
  g_shareCalls.push_back({code, share, client});
  return 1;
}
unsigned char AnswerPoll(handle_t, LONG, const WCHAR*, const WCHAR*) { return 1; }
SmRpc_v1_0_epv_t g_recordShares{RecordJobRequest, AnswerPoll};

// The job requests that reach this computer's SM window (a stand-in).
std::vector<DWORD> g_localJobRequests;
LRESULT StandInSmWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_COPYDATA) return DefWindowProcW(h, m, w, l);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
  if (cds->dwData == SMCD_JOBREQUEST && cds->cbData >= 4)
    g_localJobRequests.push_back(tova::LoadLe32(static_cast<const std::uint8_t*>(cds->lpData)));
  return 1;
}

class SmPswPortConnection : public tova::test::MachineRootTest {};

// A local printer whose port is connected to "\\server\share" (now, or only remembered) is that
// server's shared printer: its job requests go to the server's RPC interface naming the share. A port
// without a connection stays local.
TEST_F(SmPswPortConnection, APrinterOnAConnectedPortIsTheSharesNetworkPrinter) {
  ASSERT_TRUE(tova::net::SetRootComputerName(u"CLIENT1"));
  ASSERT_TRUE(tova::net::SetHost(u"CLIENT1", "127.0.0.1", FreeUdpPort()));
  ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.1", FreeUdpPort()));
  auto connect = [](const char16_t* local, const char16_t* remote) {
    NETRESOURCEW r{};
    r.dwType = RESOURCETYPE_PRINT;
    r.lpLocalName = const_cast<LPWSTR>(local);
    r.lpRemoteName = const_cast<LPWSTR>(remote);
    return WNetAddConnection2W(&r, nullptr, nullptr, CONNECT_UPDATE_PROFILE);
  };
  ASSERT_EQ(connect(u"LPT2:", u"\\\\PRINTSRV\\VXSHARE"), NO_ERROR);
  ASSERT_EQ(connect(u"LPT3:", u"\\\\PRINTSRV\\REMEMBERED"), NO_ERROR);
  ASSERT_EQ(WNetCancelConnection2W(u"LPT3:", 0, FALSE), NO_ERROR);  // remembered, not connected now

  // This computer's SM window, a stand-in.
  WNDCLASSW wc{};
  wc.lpfnWndProc = StandInSmWindowProc;
  wc.lpszClassName = u"StandInSmWindow";
  RegisterClassW(&wc);
  HWND sm = CreateWindowExW(0, wc.lpszClassName, u"sm", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(sm, nullptr);
  const DWORD smWord = DWORD(reinterpret_cast<std::uintptr_t>(sm));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tova::sm::MonitorKey(2).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, kSmWindowHandleValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&smWord), 4);
  RegCloseKey(key);

  // The print server's RPC interface, on the model group's TCP endpoint (another test of this machine
  // may hold it for a while).
  std::u16string protseq = u"ncacn_ip_tcp", endpoint = u"1104";
  RPC_STATUS st = RPC_S_DUPLICATE_ENDPOINT;
  for (int i = 0; i < 600 && st == RPC_S_DUPLICATE_ENDPOINT; ++i) {
    st = RpcServerUseProtseqEpW(protseq.data(), 10, endpoint.data(), nullptr);
    if (st == RPC_S_DUPLICATE_ENDPOINT) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(st, RPC_S_OK);
  ASSERT_EQ(RpcServerRegisterIf(tova::smrpc::ServerInterface(), nullptr, &g_recordShares), RPC_S_OK);
  ASSERT_EQ(RpcServerListen(1, 10, 1), RPC_S_OK);

  tova::test::Deliverable lib{u"TOVM2SMN"};
  PswApi psw(lib);
  ASSERT_TRUE(psw.ok()) << lib.error();
  HWND me = MakeStatusWindow();
  ASSERT_NE(me, nullptr);
  const struct {
    const char16_t* printer;
    const char16_t* port;
    LONG code;
    const char16_t* share;  // none: the printer stays local
  } cases[] = {
      {u"VX-20", u"LPT2:", JOBREQ_PAUSE, u"VXSHARE"},
      {u"VX-20 (remembered)", u"lpt3", JOBREQ_RESUME, u"REMEMBERED"},
      {u"VX-20 (local)", u"LPT4:", JOBREQ_CLEANING, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tova::ToUtf8(c.printer));
    g_shareCalls.clear();
    g_localJobRequests.clear();
    HANDLE h = nullptr;
    ASSERT_TRUE(psw.open(me, c.printer, c.port, &h)) << GetLastError();
    EXPECT_TRUE(psw.job(h, c.code, 0));
    EXPECT_TRUE(psw.close(h));
    std::lock_guard l(g_shareLock);
    if (c.share) {
      ASSERT_EQ(g_shareCalls.size(), 1u);
      EXPECT_EQ(g_shareCalls[0].code, c.code);
      EXPECT_TRUE(g_shareCalls[0].share == c.share);
      EXPECT_TRUE(g_shareCalls[0].client == u"CLIENT1");
      EXPECT_TRUE(g_localJobRequests.empty());
    } else {
      EXPECT_TRUE(g_shareCalls.empty());
      EXPECT_EQ(g_localJobRequests, std::vector<DWORD>{DWORD(c.code)});
    }
  }
  DestroyWindow(me);
  DestroyWindow(sm);
  RpcMgmtStopServerListening(nullptr);
  RpcServerUnregisterIf(nullptr, nullptr, 1);
}

// ---- the spooler side ------------------------------------------------------------------------------

// Watches the status manager's child processes while the emulated printer changes: power save on and
// off every 300 ms (each change a new status block) until the child ends; `onTick` runs each round.
template <class OnTick>
int RunWhileChanging(pid_t child, std::vector<pid_t>& children, em::ProtocolPeer& peer, OnTick onTick) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(300ms);
    if (!onTick()) peer.SetPowerSave(i % 2 == 0);
    int st = 0;
    if (waitpid(child, &st, WNOHANG) == child) {
      children.erase(std::remove(children.begin(), children.end(), child), children.end());
      return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
  }
  return -1;
}

class SmPswLocal : public StatusManager {};

TEST_F(SmPswLocal, StatusWindowProcessAttachesThroughSmPswAndGetsStatus) {
  auto& peer = *peers_.front();
  ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
  pid_t child = StartWatcher("psw-local", "alice", false, "VX-20", "USB001", "SmPswChild.Runs");
  ASSERT_NE(child, 0);
  ASSERT_TRUE(Eventually(WatcherUp));
  std::this_thread::sleep_for(200ms);
  peer.SetCoverOpen(true);
  std::this_thread::sleep_for(1s);
  peer.SetCoverOpen(false);
  EXPECT_EQ(RunWhileChanging(child, children_, peer, [] { return false; }), 0);
}

class SmPswStatusQuery : public StatusManager {
 protected:
  void SetUp() override {
    StatusManager::SetUp();
    if (HasFatalFailure()) return;
    psw_ = std::make_unique<PswApi>(sm_);
    ASSERT_TRUE(psw_->ok());
    g_seen = Seen{};
    window_ = MakeStatusWindow();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (handle_) psw_->close(handle_);
    if (window_) DestroyWindow(window_);
    UnregisterClassW(u"PSWM2WindowClass", nullptr);
    StatusManager::TearDown();
  }
  void OpenIt() { ASSERT_TRUE(psw_->open(window_, u"VX-20", u"USB001", &handle_)) << GetLastError(); }
  std::unique_ptr<PswApi> psw_;
  HWND window_ = nullptr;
  HANDLE handle_ = nullptr;
};

TEST_F(SmPswStatusQuery, StatusSenseVisibilityAndTheQuerysOutcome) {
  OpenIt();
  const std::u16string psw = tova::sm::PrinterSettingsKey(u"VX-20", 2, u"PSW");
  struct Case {
    const char* what;
    DWORD sense;
    bool visible, notify, answered;
    BOOL result;
    std::vector<DWORD> controls;
  } cases[] = {
      {"sense 0: nothing asked", 0, true, true, false, TRUE, {}},
      {"sense 2, window hidden: nothing asked", 2, false, true, false, TRUE, {}},
      {"sense 2, visible, no answer: port busy", 2, true, true, false, FALSE, {SMCTL_QUERYING, SMCTL_PORTBUSY}},
      {"sense 1, no answer, no notify: nothing shown", 1, false, false, false, FALSE, {}},
      {"sense 1, the query goes through", 1, false, true, true, TRUE, {SMCTL_QUERYING}},
  };
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(u"VX-20", &printer, &all));
  for (const auto& c : cases) {
    SetDword(psw, u"StatusSense", c.sense);
    SetWindowLongPtrW(window_, GWL_STYLE, LONG_PTR(WS_DISABLED | (c.visible ? WS_VISIBLE : 0)));
    // A language monitor that answers the status query stands in as a value of that name.
    if (c.answered) {
      DWORD one = 1;
      ASSERT_EQ(SetPrinterDataW(printer, u"GetStatus:VX-20", REG_DWORD, reinterpret_cast<LPBYTE>(&one), 4),
                DWORD(ERROR_SUCCESS));
    }
    g_seen.controls.clear();
    EXPECT_EQ(psw_->status(handle_, c.notify), c.result) << c.what;
    EXPECT_EQ(g_seen.controls, c.controls) << c.what;
  }
  ClosePrinter(printer);
  // StartPolling asks again (result ignored); StopPolling does nothing for a local printer.
  EXPECT_TRUE(psw_->start(handle_));
  EXPECT_TRUE(psw_->stop(handle_));
  // Forged and closed handles.
  EXPECT_FALSE(psw_->status(reinterpret_cast<HANDLE>(0x1234), TRUE));
  EXPECT_FALSE(psw_->job(nullptr, JOBREQ_CLEANING, 0));
}

TEST_F(SmPswStatusQuery, ALocallySharedPrinterInPushModeTellsClientsOfTheQuery) {
  std::u16string share = u"VX SHARE";
  ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20", [&](PRINTER_INFO_2W& p) {
    p.pShareName = share.data();
    p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
  })) << GetLastError();
  SetDword(tova::sm::PrinterSettingsKey(u"VX-20", 2, u"OPTION"), u"PollingMode", 0);
  // This machine on its own mailslot port, apart from other machines of this host.
  ASSERT_TRUE(tova::net::SetRootComputerName(u"PRINTSRV"));
  ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.1", FreeUdpPort()));
  WCHAR computer[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  // This computer's own slot for its share: what a client on this machine would hear.
  HANDLE slot =
      CreateMailslotW(tova::sm::MailslotName(u".", std::u16string(computer, size), share).c_str(), 0, 2000, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  // The machine's relay takes domain messages once it holds its port: probe until one arrives.
  const std::u16string domainName = tova::sm::MailslotName(u"*", std::u16string(computer, size), share);
  bool relayed = false;
  for (int i = 0; i < 100 && !relayed; ++i) {
    HANDLE out = CreateFileW(domainName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(out, "probe", 5, &written, nullptr);
    CloseHandle(out);
    std::uint8_t probe[16];
    DWORD got = 0;
    SetMailslotInfo(slot, 100);
    relayed = ReadFile(slot, probe, sizeof probe, &got, nullptr) && got == 5;
  }
  ASSERT_TRUE(relayed);
  SetMailslotInfo(slot, 5000);
  OpenIt();
  EXPECT_FALSE(psw_->status(handle_, TRUE));
  EXPECT_EQ(g_seen.controls, (std::vector<DWORD>{SMCTL_QUERYING, SMCTL_PORTBUSY}));
  for (DWORD code : {SMCTL_QUERYING, SMCTL_PORTBUSY}) {
    std::uint8_t message[64];
    DWORD got = 0;
    // Probes written while the relay was slower than one read may still come first.
    do {
      ASSERT_TRUE(ReadFile(slot, message, sizeof message, &got, nullptr));
    } while (got == 5 && std::memcmp(message, "probe", 5) == 0);
    EXPECT_EQ(std::vector<std::uint8_t>(message, message + got), tova::sm::BuildControlMessage(code));
  }
  CloseHandle(slot);
}

LRESULT QuietProc(HWND h, UINT m, WPARAM w, LPARAM l) { return m == WM_COPYDATA ? 0 : DefWindowProcW(h, m, w, l); }

// The print server's own status window for VX-20 on USB001, attached through SmPsw_ on a thread of
// this process.
struct ServerWindow {
  std::thread thread;
  std::atomic<bool> stop{false}, open{false};
  void Start(tova::test::Deliverable& sm) {
    thread = std::thread([this, &sm] {
      PswApi psw(sm);
      HWND w = MakeStatusWindow(QuietProc, u"ServerStatusClass");
      HANDLE h = nullptr;
      open = w && psw.open(w, u"VX-20", u"USB001", &h);
      while (!stop) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        std::this_thread::sleep_for(10ms);
      }
      if (h) psw.close(h);
      if (w) DestroyWindow(w);
    });
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// ---- the print server's mailslot sends ----------------------------------------------------------------

struct Received {
  std::uint32_t sequence = 0;
  std::optional<FlatStatusBlock> block;  // the block this message completed, if any
};

// The messages that arrive in `slot` within `ms`, with the blocks they complete.
std::vector<Received> Drain(HANDLE slot, int ms, tova::sm::BlockAssembler& assembler) {
  std::vector<Received> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    std::uint8_t message[512];
    DWORD got = 0;
    if (!ReadFile(slot, message, sizeof message, &got, nullptr)) continue;  // read time-out
    Received r;
    if (got >= 8) r.sequence = tova::LoadLe32(message + 4);
    auto taken = assembler.Take({message, got});
    if (taken.kind == tova::sm::BlockAssembler::Kind::Block) r.block = tova::engine::ReadFlatStatusBlock(taken.block);
    out.push_back(std::move(r));
  }
  return out;
}

// A print server (this process, "PRINTSRV") sharing VX-20 as "VXSHARE" in targeted mode; every
// computer of its host table is this machine, so whatever it sends by mailslot lands in the slot this
// test makes for the share.
class SmSplMailslot : public StatusManager {
 protected:
  void BeforeInit() override {
    const std::uint16_t port = FreeUdpPort();
    ASSERT_TRUE(tova::net::SetRootComputerName(u"PRINTSRV"));
    for (const char16_t* host : {u"PRINTSRV", u"TOVAHOST", u"CLIENT1"})
      ASSERT_TRUE(tova::net::SetHost(host, "127.0.0.1", port));
    std::u16string share = u"VXSHARE";
    ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20", [&](PRINTER_INFO_2W& p) {
      p.pShareName = share.data();
      p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    })) << GetLastError();
    administrator_ = tova::registry::CallerIsAdministrator();
    tova::registry::SetCallerIsAdministrator(true);
    slot_ = CreateMailslotW(tova::sm::MailslotName(u".", u"PRINTSRV", u"VXSHARE").c_str(), 0, 100, nullptr);
    ASSERT_NE(slot_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    window_.Stop();
    if (slot_ != INVALID_HANDLE_VALUE) CloseHandle(slot_);
    tova::registry::SetCallerIsAdministrator(administrator_);
    StatusManager::TearDown();
  }
  // The server's blocks reach client computers only while its own window watches the port.
  void Attach() {
    window_.Start(sm_);
    ASSERT_TRUE(Eventually([this] { return window_.open.load(); }));
  }
  static bool Names(const std::vector<Received>& got, std::u16string_view machine) {
    return std::any_of(got.begin(), got.end(),
                       [&](const Received& r) { return r.block && r.block->machine == machine; });
  }
  void Poll(DWORD lastSequence, std::u16string_view share = u"VXSHARE") {
    auto payload = tova::sm::BuildRpcPoll(lastSequence, share, u"CLIENT1");
    COPYDATASTRUCT cds{SMCD_RPC_POLL, DWORD(payload.size()), payload.data()};
    SendMessageW(smWindow_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  }
  std::optional<DWORD> ShareResult(const char16_t* share) {
    HKEY key = nullptr;
    DWORD value = 0, size = 4, type = 0;
    LONG rc = ERROR_FILE_NOT_FOUND;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tova::sm::ShareResultKey(2).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      rc = RegQueryValueExW(key, share, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
      RegCloseKey(key);
    }
    return rc == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
  }

  HANDLE slot_ = INVALID_HANDLE_VALUE;
  bool administrator_ = false;
  ServerWindow window_;
  tova::sm::BlockAssembler assembler_;
};

TEST_F(SmSplMailslot, AJobsBlocksGoToItsMachineOnlyWhileWatchedAndNeverToThisComputer) {
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  // Not watched: cached, sent nowhere.
  StartJob(inst, u"alice", u"\\\\TOVAHOST");
  EXPECT_TRUE(Drain(slot_, 1500, assembler_).empty());
  Attach();
  // Watched: the next change of the job's status goes to the job's machine.
  peers_.front()->SetPowerSave(true);
  EXPECT_TRUE(Names(Drain(slot_, 3000, assembler_), u"\\\\TOVAHOST"));
  // A job of this computer itself, with or without the leading backslashes: nothing by mailslot.
  ASSERT_TRUE(inst->table.EndDoc(inst->engine));
  bool on = false;
  for (const char16_t* self : {u"\\\\PRINTSRV", u"printsrv"}) {
    StartJob(inst, u"alice", self);
    peers_.front()->SetPowerSave(on = !on);
    EXPECT_FALSE(Names(Drain(slot_, 1500, assembler_), self));
    ASSERT_TRUE(inst->table.EndDoc(inst->engine));
  }
}

TEST_F(SmSplMailslot, APollIsAnsweredUnlessTheClientHoldsTheCurrentBlock) {
  ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
  // An unknown share leaves no result; a known one without its local window result 2; nothing sent.
  Poll(0, u"OTHER");
  EXPECT_EQ(ShareResult(u"OTHER"), std::nullopt);
  Poll(0);
  EXPECT_EQ(ShareResult(u"VXSHARE"), std::optional<DWORD>(SM_SHARE_NO_INSTANCE));
  EXPECT_TRUE(Drain(slot_, 500, assembler_).empty());
  Attach();
  // A client that holds nothing gets the cached block.
  std::uint32_t held = 0;
  ASSERT_TRUE(Eventually([&] {
    Poll(0);
    for (const auto& r : Drain(slot_, 300, assembler_))
      if (r.block) held = r.sequence;
    return held != 0;
  }));
  EXPECT_EQ(ShareResult(u"VXSHARE"), std::optional<DWORD>(SM_SHARE_DONE));
  // The client names the first-part sequence of the block it holds: no message carries it again.
  tova::sm::BlockAssembler fresh;
  Poll(0);
  auto again = Drain(slot_, 500, fresh);
  ASSERT_FALSE(again.empty());
  const std::uint32_t first = again.front().sequence;
  Poll(first);
  for (const auto& r : Drain(slot_, 800, fresh)) EXPECT_NE(r.sequence, first);
}

// ---- two machines ----------------------------------------------------------------------------------

unsigned char ForwardToSmWindow(ULONG_PTR code, std::vector<std::uint8_t> payload, const std::u16string& share) {
  HWND sm = ReadSmWindow();
  if (!sm) return 0;
  COPYDATASTRUCT cds{code, DWORD(payload.size()), payload.data()};
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 5000, &result)) return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tova::sm::ShareResultKey(2).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD value = 1, size = 4, type = 0;
  const LONG rc = RegQueryValueExW(key, share.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && value == SM_SHARE_DONE ? 1 : 0;
}
// The RPC server program's part, as a stand-in: each call becomes a WM_COPYDATA to the SM window and
// its SmShareResult the answer.
unsigned char StandInJobRequest(handle_t, LONG code, LONG parameter, const WCHAR* share, const WCHAR*) {
  return ForwardToSmWindow(SMCD_RPC_JOBREQUEST, tova::sm::BuildJobRequest(DWORD(code), DWORD(parameter), share), share);
}
unsigned char StandInPollStatus(handle_t, LONG lastSequence, const WCHAR* share, const WCHAR* client) {
  return ForwardToSmWindow(SMCD_RPC_POLL, tova::sm::BuildRpcPoll(DWORD(lastSequence), share, client), share);
}
SmRpc_v1_0_epv_t g_standIn{StandInJobRequest, StandInPollStatus};

class SmPswNetwork : public StatusManager {
 protected:
  void BeforeInit() override {
    serverPort_ = FreeUdpPort();
    clientPort_ = FreeUdpPort();
    ASSERT_TRUE(tova::net::SetRootComputerName(u"PRINTSRV"));
    ASSERT_TRUE(tova::net::SetHost(u"PRINTSRV", "127.0.0.1", serverPort_));
    ASSERT_TRUE(tova::net::SetHost(u"CLIENT1", "127.0.0.1", clientPort_));
    std::u16string share = u"VXSHARE";
    ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20", [&](PRINTER_INFO_2W& p) {
      p.pShareName = share.data();
      p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    })) << GetLastError();
    // Broadcast mode on the server for the push test.
    if (broadcast_) SetDword(tova::sm::PrinterSettingsKey(u"VX-20", 2, u"OPTION"), u"PollingMode", 0);
    administrator_ = tova::registry::CallerIsAdministrator();
    tova::registry::SetCallerIsAdministrator(true);  // the RPC server program runs as one
  }
  void TearDown() override {
    StopServerWindow();
    if (listening_) RpcMgmtStopServerListening(nullptr);
    if (registered_) RpcServerUnregisterIf(nullptr, nullptr, 1);
    tova::registry::SetCallerIsAdministrator(administrator_);
    StatusManager::TearDown();
    std::error_code ec;
    if (!clientRoot_.empty()) std::filesystem::remove_all(clientRoot_, ec);
  }

  // The RPC server stand-in on the model group's TCP endpoint (another test of this machine may hold
  // it for a while).
  bool StartServer() {
    std::u16string protseq = u"ncacn_ip_tcp", endpoint = u"1104";
    RPC_STATUS st = RPC_S_DUPLICATE_ENDPOINT;
    for (int i = 0; i < 600 && st == RPC_S_DUPLICATE_ENDPOINT; ++i) {
      st = RpcServerUseProtseqEpW(protseq.data(), 10, endpoint.data(), nullptr);
      if (st == RPC_S_DUPLICATE_ENDPOINT) std::this_thread::sleep_for(100ms);
    }
    if (st != RPC_S_OK) return false;
    registered_ = RpcServerRegisterIf(tova::smrpc::ServerInterface(), nullptr, &g_standIn) == RPC_S_OK;
    listening_ = registered_ && RpcServerListen(1, 10, 1) == RPC_S_OK;
    return listening_;
  }

  void StartServerWindow() { serverWindow_.Start(sm_); }
  void StopServerWindow() { serverWindow_.Stop(); }

  void Run(const char* mode) {
    auto& peer = *peers_.front();
    ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
    ASSERT_TRUE(StartServer());
    StartServerWindow();
    ASSERT_TRUE(Eventually([this] { return serverWindow_.open.load(); }));
    clientRoot_ = tova::test::FreshFolder("psw-client");
    const auto flags = clientRoot_ / "flags";
    std::filesystem::create_directories(flags);
    pid_t child = StartWatcher(
        "psw-net", "bob", false, "VX-20", "USB001", "SmPswChild.Runs",
        {"TOVA_SM_NET=" + std::string(mode), "TOVA_SM_FLAGS=" + flags.string(),
         "TOVA_SM_SERVER_PORT=" + std::to_string(serverPort_), "TOVA_SM_CLIENT_PORT=" + std::to_string(clientPort_)});
    ASSERT_NE(child, 0);
    // The cover opens when the client is ready and closes once the client has seen it open (at least
    // 9 rounds later; on a slow machine the open cover waits for the client).
    int coverRounds = 0;
    bool stopped = false;
    const int status = RunWhileChanging(child, children_, peer, [&] {
      if (coverRounds == 0 && std::filesystem::exists(flags / "ready")) peer.SetCoverOpen(true);
      if (coverRounds > 0 || std::filesystem::exists(flags / "ready")) ++coverRounds;
      if (coverRounds >= 10 && coverRounds < 1000 && std::filesystem::exists(flags / "cover")) {
        peer.SetCoverOpen(false);
        coverRounds = 1000;
      }
      if (!stopped && std::filesystem::exists(flags / "stop")) {
        RpcMgmtStopServerListening(nullptr);
        stopped = true;
      }
      return stopped;  // no more status changes once the server is gone
    });
    EXPECT_EQ(status, 0);
  }

  // The child runs in its own machine root: its TOVA_MACHINE replaces this one's.
  pid_t StartWatcher(const char* mode, const char* user, bool admin, const char* printer, const char* port,
                     const char* test, std::vector<std::string> extra) {
    const auto saved = root_;
    root_ = clientRoot_;
    pid_t pid = StatusManager::StartWatcher(mode, user, admin, printer, port, test, std::move(extra));
    root_ = saved;
    return pid;
  }

  bool broadcast_ = false;
  std::uint16_t serverPort_ = 0, clientPort_ = 0;
  bool administrator_ = false, registered_ = false, listening_ = false;
  ServerWindow serverWindow_;
  std::filesystem::path clientRoot_;
};

TEST_F(SmPswNetwork, PolledStatusAndAJobRequestCrossBetweenTwoMachines) { Run("poll"); }

class SmPswNetworkPush : public SmPswNetwork {
 protected:
  void BeforeInit() override {
    broadcast_ = true;
    SmPswNetwork::BeforeInit();
  }
};

TEST_F(SmPswNetworkPush, PushedStatusReachesTheClientAndItsWatchdogReportsTheLostServer) { Run("push"); }

}  // namespace
