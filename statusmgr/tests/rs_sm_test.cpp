// The RPC server program TOVM2RS as the status manager runs it on one machine: installed in the system
// directory, started by SmSpl_Init, told to listen when the printer is shared, passing each call to the
// real SM window and reporting the share's result, and ended by the status manager's terminate.

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>

#include "sm_fixture.h"
#include "tova/smrpc.h"
#include "tova/test/free_port.h"
#include "tova/test/printer_change.h"
#include "win/machine.h"
#include "win/net.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"

namespace {

void WriteValue(const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The values under a key (0 when it does not exist).
DWORD ValueCount(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  const LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                   nullptr, nullptr);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? values : 0;
}

// The values the status manager and the program keep about shares: under the monitor key and the
// share-result key together.
DWORD ShareValues() { return ValueCount(tova::sm::MonitorKey(2)) + ValueCount(tova::sm::ShareResultKey(2)); }

// A status window of this process on its own thread, so that the status manager's sends to it are
// answered while the test waits in an RPC call.
constexpr UINT kQuit = WM_USER + 1;
std::atomic<HWND> g_statusWindow{nullptr};

LRESULT StatusWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kQuit) {
    PostQuitMessage(0);
    return 0;
  }
  return m == WM_COPYDATA ? 0 : DefWindowProcW(h, m, w, l);
}

DWORD WINAPI StatusWindowThread(LPVOID) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = StatusWindowProc;
  wc.lpszClassName = u"RsStatusWindow";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(0, u"RsStatusWindow", u"", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  g_statusWindow = h;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(h);
  UnregisterClassW(u"RsStatusWindow", nullptr);
  return 0;
}

class RpcServerWithStatusManager : public StatusManager {
 protected:
  void BeforeInit() override {
    // The program where the status manager starts it, listening at once on a free port.
    const char* bin = std::getenv("TOVA_BIN");
    ASSERT_NE(bin, nullptr);
    const auto program = tova::machine::MapPath(tova::machine::SystemDirectory() + u"\\TOVM2RS.EXE");
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_symlink(std::filesystem::path(bin) / "TOVM2RS", program);
    port_ = tova::test::FreeTcpPort();
    ASSERT_NE(port_, 0);
    const std::u16string settings = u"SOFTWARE\\Zerak\\TOVM2\\RPC Server";
    const std::u16string endpoint = tova::ToUtf16(std::to_string(port_));
    WriteValue(settings, u"Endpoint", REG_SZ, endpoint.c_str(), DWORD((endpoint.size() + 1) * 2));
    const DWORD noDelay = 0;
    WriteValue(settings, u"ListenDelay", REG_DWORD, &noDelay, sizeof noDelay);
    ASSERT_TRUE(tova::net::SetHost(u"CLIENT", "127.0.0.1"));  // the computer the calls name: this one
    // The printer shared before the status manager starts.
    std::u16string share = u"VXSHARE";
    ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20", [&](PRINTER_INFO_2W& p) {
      p.pShareName = share.data();
      p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    })) << GetLastError();
  }
  void TearDown() override {
    if (windowThread_) {
      PostMessageW(g_statusWindow.load(), kQuit, 0, 0);
      WaitForSingleObject(windowThread_, INFINITE);
      CloseHandle(windowThread_);
      g_statusWindow = nullptr;
    }
    StatusManager::TearDown();
  }

  // The server's answer to "do you listen" on a new connection.
  RPC_STATUS Listening() {
    RPC_BINDING_HANDLE b = nullptr;
    std::u16string text = u"ncacn_ip_tcp:127.0.0.1[" + tova::ToUtf16(std::to_string(port_)) + u"]";
    if (RpcBindingFromStringBindingW(text.data(), &b) != RPC_S_OK) return RPC_S_INVALID_BINDING;
    TovaRpcBindingSetTimeouts(b, 2000, 10000);
    const RPC_STATUS s = RpcMgmtIsServerListening(b);
    RpcBindingFree(&b);
    return s;
  }
  unsigned char Call(bool job, const char16_t* share) {
    RPC_BINDING_HANDLE b = nullptr;
    std::u16string text = u"ncacn_ip_tcp:127.0.0.1[" + tova::ToUtf16(std::to_string(port_)) + u"]";
    EXPECT_EQ(RpcBindingFromStringBindingW(text.data(), &b), RPC_S_OK);
    unsigned char result = 0xFF;
    const RPC_STATUS s = job ? tova::smrpc::CallJobRequest(b, JOBREQ_CLEANING, 0, share, u"CLIENT", &result)
                             : tova::smrpc::CallPollStatus(b, 0, share, u"CLIENT", &result);
    EXPECT_EQ(s, RPC_S_OK);
    RpcBindingFree(&b);
    return result;
  }
  void AttachStatusWindow() {
    windowThread_ = CreateThread(nullptr, 0, StatusWindowThread, nullptr, 0, nullptr);
    ASSERT_TRUE(Eventually([] { return g_statusWindow.load() != nullptr; }));
    auto attach =
        tova::sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(g_statusWindow.load())), u"VX-20", u"USB001");
    COPYDATASTRUCT cds{SMCD_ATTACH, DWORD(attach.size()), attach.data()};
    SendMessageW(smWindow_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  }

  int port_ = 0;
  HANDLE windowThread_ = nullptr;
};

TEST_F(RpcServerWithStatusManager, StartedAndToldToListenByTheStatusManagerPassesCallsAndEndsWithIt) {
  ASSERT_TRUE(Eventually([&] { return Listening() == RPC_S_OK; }));
  const DWORD before = ShareValues();
  // A share the status manager does not know.
  EXPECT_EQ(Call(true, u"NOSUCH"), 0);
  // The shared printer, but no status window attached to a port of it.
  EXPECT_EQ(Call(false, u"VXSHARE"), 0);
  // Its port open and a status window attached: the poll and the cleaning page go through.
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  AttachStatusWindow();
  EXPECT_EQ(Call(false, u"vxshare"), 1);
  EXPECT_EQ(Call(true, u"VXSHARE"), 1);
  EXPECT_EQ(ShareValues(), before) << "every result was removed when read";
  // The status manager ends: so does the program, and nothing answers on its endpoint.
  ASSERT_TRUE(terminate_());
  terminate_ = nullptr;
  EXPECT_TRUE(Eventually([&] {
    const RPC_STATUS s = Listening();
    return s != RPC_S_OK && s != RPC_S_NOT_LISTENING;
  }));
}

// A client that polls for shares nobody has cannot grow the registry: the status manager stores no
// result for them, and the program touches nothing else.
TEST_F(RpcServerWithStatusManager, PollsForUnknownSharesLeaveNothingBehind) {
  ASSERT_TRUE(Eventually([&] { return Listening() == RPC_S_OK; }));
  const DWORD before = ShareValues();
  std::mt19937 random(26);
  for (int i = 0; i < 300; ++i) {
    std::u16string share = u"S";
    for (int c = 0; c < 12; ++c) share.push_back(char16_t(u'A' + random() % 26));
    ASSERT_EQ(Call(false, share.c_str()), 0) << tova::ToUtf8(share);
  }
  EXPECT_EQ(ShareValues(), before);
}

}  // namespace
