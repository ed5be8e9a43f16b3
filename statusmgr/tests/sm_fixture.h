// The spooler side of the status manager for tests: the status manager loaded by name in this process
// (the spooler's), in either text width (TOVM2SMN with UTF-16 texts, the 95/98/Me build TOVM2SM with
// 8-bit texts), its engines running on emulated printers behind the port manager, the language
// monitor's callbacks recorded, and status-window processes started from this test binary.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "engine/engine_table.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_spl.h"
#include "tova/bytes.h"
#include "tova/test/child.h"
#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "tova/test/printer_install.h"
#include "win/codepage.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"
#include "win/text.h"
#include "win/user.h"

namespace {

using namespace std::chrono_literals;
namespace em = tova::emulator;

inline constexpr DWORD kJobId = 42;
// Second and third accounts of the system for status windows of other users (tests run as root).
inline constexpr uid_t kAlice = 1001;
inline constexpr uid_t kMallory = 1002;

inline HWND ReadSmWindow() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tova::sm::MonitorKey(2).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return nullptr;
  DWORD word = 0, size = 4, type = 0;
  LONG rc = RegQueryValueExW(key, kSmWindowHandleValue, nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != 4) return nullptr;
  return reinterpret_cast<HWND>(std::uintptr_t(word));
}

// ---- the spooler side ------------------------------------------------------------------------------

// Puts the emulated printer's protocol side at the far end of a USB port.
inline void ConnectPeer(const std::u16string& port, std::shared_ptr<em::ProtocolPeer> peer) {
  auto device = std::make_shared<em::StreamPortDevice>();
  device->KeepReceived(false);
  device->AttachPeer(std::move(peer));
  tova::spooler::ConnectUsbPort(port, device);
}

// What the status manager told the language monitor through its callbacks, in its text width.
template <class C>
struct Recorded {
  std::mutex lock;
  std::vector<DWORD> deletedJobs;
  std::vector<std::basic_string<C>> deletedPrinters;
  std::vector<std::pair<std::basic_string<C>, std::basic_string<C>>> renames;
};
Recorded<char16_t> g_rec;
Recorded<char> g_rec9x;

template <class C>
Recorded<C>& Records() {
  if constexpr (std::is_same_v<C, char>)
    return g_rec9x;
  else
    return g_rec;
}

template <class C>
void DeleteJob(DWORD id) {
  std::lock_guard l(Records<C>().lock);
  Records<C>().deletedJobs.push_back(id);
}
template <class C>
void DeletePrinterCb(const C* name) {
  std::lock_guard l(Records<C>().lock);
  Records<C>().deletedPrinters.emplace_back(name);
}
template <class C>
void NameChange(const C* from, const C* to) {
  std::lock_guard l(Records<C>().lock);
  Records<C>().renames.emplace_back(from, to);
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The NT family's build: UTF-16 texts at every edge, the engines given the port manager's own table.
struct WideTexts {
  using Char = char16_t;
  using Port = SmSplPort;
  using Monitor = MONITOR;
  using Callbacks = SMSPL_CALLBACKS;
  using Init = PFN_SmSpl_Init;
  using OpenPrinter = PFN_SmSpl_OpenPrinter;
  using ClosePort = PFN_SmSpl_ClosePort;
  static constexpr char16_t kModule[] = u"TOVM2SMN";
  static constexpr std::optional<tova::system::Flavour> kFlavour = std::nullopt;
  static tova::test::DriverRecord Driver() { return tova::test::Nt4Driver(); }
  static std::u16string Wide(const std::u16string& text) { return text; }
};

// The Windows 95/98/Me build: 8-bit texts in the ANSI code page at every edge, the engines given an
// 8-bit table over the port manager's (`ForEngines`).
struct AnsiTexts {
  using Char = char;
  using Port = SmSplPortA;
  using Monitor = MONITOR_9X;
  using Callbacks = SMSPL_CALLBACKSA;
  using Init = PFN_SmSpl_InitA;
  using OpenPrinter = PFN_SmSpl_OpenPrinterA;
  using ClosePort = PFN_SmSpl_ClosePortA;
  static constexpr char16_t kModule[] = u"TOVM2SM";
  static constexpr std::optional<tova::system::Flavour> kFlavour = tova::system::Flavour::Win9x;
  static tova::test::DriverRecord Driver() { return tova::test::Win9xDriver(); }
  static std::u16string Wide(const std::string& text) { return tova::codepage::FromAnsi(text); }

  // The 8-bit monitor table over `nt` (one at a time), for the engines' I/O.
  static MONITOR_9X ForEngines(MONITOR* nt) {
    target = nt;
    MONITOR_9X t{};
    t.pfnStartDocPort = [](HANDLE port, LPSTR printer, DWORD job, DWORD level, LPBYTE info) -> BOOL {
      auto p = WideOrEmpty(printer);
      return target->pfnStartDocPort(port, p.data(), job, level, info);
    };
    t.pfnWritePort = [](HANDLE port, LPBYTE b, DWORD n, LPDWORD w) -> BOOL {
      return target->pfnWritePort(port, b, n, w);
    };
    t.pfnReadPort = [](HANDLE port, LPBYTE b, DWORD n, LPDWORD r) -> BOOL {
      return target->pfnReadPort(port, b, n, r);
    };
    t.pfnEndDocPort = [](HANDLE port) -> BOOL { return target->pfnEndDocPort(port); };
    t.pfnGetPrinterDataFromPort = [](HANDLE port, DWORD control, LPSTR value, LPSTR in, DWORD inSize, LPSTR out,
                                     DWORD outSize, LPDWORD returned) -> BOOL {
      auto v = WideOrEmpty(value);
      return target->pfnGetPrinterDataFromPort(port, control, value ? v.data() : nullptr, reinterpret_cast<LPWSTR>(in),
                                               inSize, reinterpret_cast<LPWSTR>(out), outSize, returned);
    };
    t.pfnSetPortTimeOuts = [](HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved) -> BOOL {
      return target->pfnSetPortTimeOuts(port, timeouts, reserved);
    };
    return t;
  }
  static std::u16string WideOrEmpty(LPSTR s) { return s ? tova::ToUtf16(s) : std::u16string(); }
  static inline MONITOR* target = nullptr;
};

// The status manager of width `W` on a fresh machine with printer "VX-20" on USB001 (in the build's
// own text, see AddPrinterOnPort), started with the callbacks recorded in Records<W::Char>().
template <class W>
class StatusManagerOf : public tova::test::MachineRootTest {
 protected:
  using Char = typename W::Char;
  using Text = std::basic_string<Char>;

  void SetUp() override {
    MachineRootTest::SetUp();
    if (W::kFlavour) tova::system::SetFlavour(*W::kFlavour);
    {
      auto& rec = Records<Char>();
      std::lock_guard l(rec.lock);
      rec.deletedJobs.clear();
      rec.deletedPrinters.clear();
      rec.renames.clear();
    }
    AddPrinterOnPort(FirstPrinter(), u"USB001");
    BeforeInit();
    ASSERT_TRUE(pm_.loaded()) << pm_.error();
    auto init = pm_.Proc<BOOL (*)(LPWSTR, MONITOR*)>("InitializeMonitorEx");
    std::u16string root;
    ASSERT_TRUE(init && init(root.data(), &pmTable_));
    if constexpr (std::is_same_v<typename W::Monitor, MONITOR_9X>) engineTable_ = W::ForEngines(&pmTable_);
    ASSERT_TRUE(sm_.loaded()) << sm_.error();
    open_ = sm_.template Proc<typename W::OpenPrinter>("SmSpl_OpenPrinter");
    close_ = sm_.template Proc<typename W::ClosePort>("SmSpl_ClosePort");
    terminate_ = sm_.template Proc<PFN_SmSpl_Terminate>("SmSpl_Terminate");
    auto smInit = sm_.template Proc<typename W::Init>("SmSpl_Init");
    ASSERT_TRUE(open_ && close_ && terminate_ && smInit);
    typename W::Callbacks callbacks{DeleteJob<Char>, DeletePrinterCb<Char>, NameChange<Char>};
    ASSERT_TRUE(smInit(&callbacks));
    smWindow_ = ReadSmWindow();
    ASSERT_NE(smWindow_, nullptr);
  }
  void TearDown() override {
    for (pid_t c : children_) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
    if (terminate_) terminate_();
    std::set<std::u16string> disconnect = connected_;
    for (auto& [port, handle] : ports_) {
      pmTable_.pfnClosePort(handle);
      disconnect.insert(W::Wide(port));
    }
    for (auto& port : disconnect) tova::spooler::DisconnectPort(port);
    if (W::kFlavour) tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }

  // Set-up of a test's machine that the status manager reads when it starts.
  virtual void BeforeInit() {}
  // The name of the printer the machine starts with.
  virtual std::u16string FirstPrinter() const { return u"VX-20"; }

  // Adds `printer` with `driver` (registered again only when it differs from the last one registered)
  // on `port`; a USB port is added and the emulated printer's protocol side put at its far end the
  // first time it is named (LPT ports are the spooler service's). The new emulated printer.
  em::ProtocolPeer& AddPrinterOnPort(const std::u16string& printer, const std::u16string& port,
                                     const tova::test::DriverRecord& driver = W::Driver()) {
    auto& peer = *peers_.emplace_back(std::make_shared<em::ProtocolPeer>());
    if (!port.starts_with(u"LPT") && !connected_.count(port)) {
      EXPECT_TRUE(tova::spooler::AddPortForMonitor(port, tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE));
      ConnectPeer(port, peers_.back());
      connected_.insert(port);
    }
    if (registered_ != driver) {
      EXPECT_TRUE(tova::test::RegisterDriver(driver)) << GetLastError();
      registered_ = driver;
    }
    EXPECT_TRUE(tova::test::AddPrinter({.name = printer, .port = port, .driver = driver.name})) << GetLastError();
    return peer;
  }

  // Opens the port through the port manager and the instance of (printer, port).
  typename W::Port* Open(const Text& printer, const Text& port) {
    HANDLE h = nullptr;
    auto it = ports_.find(port);
    if (it == ports_.end()) {
      std::u16string p = W::Wide(port), n = W::Wide(printer);
      if (!pmTable_.pfnOpenPortEx(p.data(), n.data(), &h, tova::spooler::UsbPortMonitor())) return nullptr;
      ports_[port] = h;
    } else {
      h = it->second;
    }
    typename W::Port* inst = nullptr;
    if (!open_(printer.c_str(), port.c_str(), h, EngineTable(), &inst)) return nullptr;
    return inst;
  }

  // The table the engines get for their I/O.
  typename W::Monitor* EngineTable() {
    if constexpr (std::is_same_v<typename W::Monitor, MONITOR>)
      return &pmTable_;
    else
      return &engineTable_;
  }

  // Starts the test `test` of this binary in a child on this machine with `environment` (under the
  // system account `uid` when given); the child is killed at the end of the test unless waited for.
  pid_t StartChild(const char* test, std::vector<std::string> environment, std::optional<uid_t> uid = std::nullopt) {
    environment.push_back("TOVA_MACHINE=" + root_.string());
    const pid_t pid = tova::test::StartTestInChild(test, environment, uid);
    if (pid) children_.push_back(pid);
    return pid;
  }
  int WaitChild(pid_t pid) {
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return tova::test::WaitForChild(pid);
  }

  std::deque<std::shared_ptr<em::ProtocolPeer>> peers_;
  tova::test::Deliverable pm_{u"TOVM2PTN"};
  tova::test::Deliverable sm_{W::kModule};
  MONITOR pmTable_{};
  typename W::Monitor engineTable_{};
  typename W::OpenPrinter open_ = nullptr;
  typename W::ClosePort close_ = nullptr;
  PFN_SmSpl_Terminate terminate_ = nullptr;
  HWND smWindow_ = nullptr;
  std::map<Text, HANDLE> ports_;
  std::set<std::u16string> connected_;
  std::vector<pid_t> children_;
  std::optional<tova::test::DriverRecord> registered_;
};

// The NT family's status manager, TOVM2SMN, with watcher processes of its status window.
class StatusManager : public StatusManagerOf<WideTexts> {
 protected:
  void TearDown() override {
    for (HWND w : quiet_) DestroyWindow(w);
    if (!quiet_.empty()) UnregisterClassW(kQuietClass, nullptr);
    StatusManagerOf::TearDown();
  }

  // A window of this process that handles nothing itself: what is posted to it waits in its queue for
  // TakeMessages. Destroyed at the end of the test.
  HWND QuietWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = kQuietClass;
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, kQuietClass, u"", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (w) quiet_.push_back(w);
    return w;
  }
  // Attaches `window` to the SM window as the status window of `printer` on `port`.
  void AttachWindow(HWND window, const std::u16string& printer, const std::u16string& port) {
    auto attach = tova::sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(window)), printer, port);
    COPYDATASTRUCT cds{SMCD_ATTACH, DWORD(attach.size()), attach.data()};
    SendMessageW(smWindow_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  }
  // The messages waiting in `window`'s queue, taken from it.
  static std::vector<MSG> TakeMessages(HWND window) {
    std::vector<MSG> taken;
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) taken.push_back(msg);
    return taken;
  }
  // Whether `messages` hold `message` (from the SM window when `fromSmWindow`).
  bool Holds(const std::vector<MSG>& messages, UINT message, bool fromSmWindow = false) const {
    return std::any_of(messages.begin(), messages.end(), [&](const MSG& m) {
      return m.message == message && (!fromSmWindow || m.wParam == WPARAM(smWindow_));
    });
  }

  pid_t StartWatcher(const char* mode, const char* user, bool admin = false, const char* printer = "VX-20",
                     const char* port = "USB001", const char* test = "SmWatcherChild.Runs",
                     std::vector<std::string> extra = {}, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> vars = {std::string("TOVA_SM_CHILD=") + mode, std::string("TOVA_SM_USER=") + user,
                                     std::string("TOVA_SM_PRINTER=") + printer, std::string("TOVA_SM_PORT=") + port};
    if (admin) vars.push_back("TOVA_SM_ADMIN=1");
    for (auto& e : extra) vars.push_back(e);
    return StartChild(test, vars, uid);
  }
  // A watcher under the system account `uid`, which the machine's account table names `account`;
  // it calls itself `claimed` (and an administrator), which the status manager must not believe.
  pid_t StartWatcherAs(uid_t uid, const char* account, const char* mode, const char* claimed) {
    if (!tova::SetAccount(uid, tova::ToUtf16(account), false)) return 0;
    char window[48];
    std::snprintf(window, sizeof window, "TOVA_SM_WINDOW=%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(smWindow_)));
    return StartWatcher(mode, claimed, true, "VX-20", "USB001", "SmWatcherChild.Runs", {window}, uid);
  }
  // Whether a window of the watcher class is attached (its window exists).
  static bool WatcherUp() { return FindWindowW(u"PSWM2WindowClass", nullptr) != nullptr; }

  void StartJob(SmSplPort* inst, const char16_t* user, const char16_t* machineName = u"\\\\TOVAHOST") {
    ASSERT_TRUE(inst->table.StartDoc(inst->engine, u"VX-20", kJobId, 1, nullptr)) << GetLastError();
    std::array<std::uint8_t, 24> packet{};
    tova::StoreLe16(packet.data(), 1);
    tova::StoreLe16(packet.data() + 2, 24);
    tova::StoreLe32(packet.data() + 4, 0xFADEDACE);
    std::u16string u = user, machine = machineName, doc = u"Letter";
    JOB_INFO_2W job{};
    job.JobId = kJobId;
    job.pUserName = u.data();
    job.pMachineName = machine.data();
    job.pDocument = doc.data();
    ASSERT_TRUE(inst->table.SetJobInfo(inst->engine, 1, &job, packet.data())) << GetLastError();
  }

 private:
  static constexpr char16_t kQuietClass[] = u"SmQuietWindow";
  std::vector<HWND> quiet_;
};

}  // namespace
