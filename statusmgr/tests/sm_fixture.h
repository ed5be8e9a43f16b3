// The spooler side of the status manager for tests: TOVM2SMN loaded by name in this process (the
// spooler's), its engines running on emulated printers behind the port manager, the language
// monitor's callbacks recorded, and status-window processes started from this test binary.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "engine/engine_table.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_spl.h"
#include "tova/bytes.h"
#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/text.h"
#include "win/user.h"

extern char** environ;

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

struct Recorded {
  std::mutex lock;
  std::vector<DWORD> deletedJobs;
  std::vector<std::u16string> deletedPrinters;
  std::vector<std::pair<std::u16string, std::u16string>> renames;
};
Recorded g_rec;

void DeleteJob(DWORD id) {
  std::lock_guard l(g_rec.lock);
  g_rec.deletedJobs.push_back(id);
}
void DeletePrinterCb(const WCHAR* name) {
  std::lock_guard l(g_rec.lock);
  g_rec.deletedPrinters.push_back(name);
}
void NameChange(const WCHAR* from, const WCHAR* to) {
  std::lock_guard l(g_rec.lock);
  g_rec.renames.emplace_back(from, to);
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

class StatusManager : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    {
      std::lock_guard l(g_rec.lock);
      g_rec.deletedJobs.clear();
      g_rec.deletedPrinters.clear();
      g_rec.renames.clear();
    }
    AddPrinterOnPort(u"VX-20", u"USB001");
    BeforeInit();
    ASSERT_TRUE(pm_.loaded()) << pm_.error();
    auto init = pm_.Proc<BOOL (*)(LPWSTR, MONITOR*)>("InitializeMonitorEx");
    std::u16string root;
    ASSERT_TRUE(init && init(root.data(), &pmTable_));
    ASSERT_TRUE(sm_.loaded()) << sm_.error();
    open_ = sm_.Proc<PFN_SmSpl_OpenPrinter>("SmSpl_OpenPrinter");
    close_ = sm_.Proc<PFN_SmSpl_ClosePort>("SmSpl_ClosePort");
    terminate_ = sm_.Proc<PFN_SmSpl_Terminate>("SmSpl_Terminate");
    auto smInit = sm_.Proc<PFN_SmSpl_Init>("SmSpl_Init");
    ASSERT_TRUE(open_ && close_ && terminate_ && smInit);
    SMSPL_CALLBACKS callbacks{DeleteJob, DeletePrinterCb, NameChange};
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
    for (auto& [port, handle] : ports_) pmTable_.pfnClosePort(handle);
    for (auto& [port, handle] : ports_) tova::spooler::DisconnectPort(port);
    MachineRootTest::TearDown();
  }

  // Set-up of a test's machine that the status manager reads when it starts.
  virtual void BeforeInit() {}

  em::ProtocolPeer& AddPrinterOnPort(const std::u16string& printer, const std::u16string& port) {
    auto& peer = *peers_.emplace_back(std::make_shared<em::ProtocolPeer>());
    EXPECT_TRUE(tova::spooler::AddPortForMonitor(port, tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE));
    ConnectPeer(port, peers_.back());
    if (!installed_) {
      // The NT 4.0 driver as the installation registers it (its files are not needed here).
      std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
      std::u16string driver = dir + u"TOVM2N.DLL", config = dir + u"TOVM2UIN.DLL";
      DRIVER_INFO_3W d{};
      d.cVersion = 2;
      d.pName = const_cast<LPWSTR>(u"Zerak VX-20");
      d.pDriverPath = driver.data();
      d.pDataFile = driver.data();
      d.pConfigFile = config.data();
      d.pMonitorName = const_cast<LPWSTR>(u"TOVM2 Monitor");
      d.pDefaultDataType = const_cast<LPWSTR>(u"RAW");
      EXPECT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&d))) << GetLastError();
      installed_ = true;
    }
    PRINTER_INFO_2W p{};
    p.pPrinterName = const_cast<LPWSTR>(printer.c_str());
    p.pPortName = const_cast<LPWSTR>(port.c_str());
    p.pDriverName = const_cast<LPWSTR>(u"Zerak VX-20");
    p.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&p));
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h) ClosePrinter(h);
    return peer;
  }

  // Opens the port through the port manager and the instance of (printer, port).
  SmSplPort* Open(const std::u16string& printer, const std::u16string& port) {
    HANDLE h = nullptr;
    auto it = ports_.find(port);
    if (it == ports_.end()) {
      std::u16string p = port, n = printer;
      if (!pmTable_.pfnOpenPortEx(p.data(), n.data(), &h, tova::spooler::UsbPortMonitor())) return nullptr;
      ports_[port] = h;
    } else {
      h = it->second;
    }
    SmSplPort* inst = nullptr;
    if (!open_(printer.c_str(), port.c_str(), h, &pmTable_, &inst)) return nullptr;
    return inst;
  }

  pid_t StartWatcher(const char* mode, const char* user, bool admin = false, const char* printer = "VX-20",
                     const char* port = "USB001", const char* test = "SmWatcherChild.Runs",
                     std::vector<std::string> extra = {}, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> vars = {"TOVA_MACHINE=" + root_.string(), std::string("TOVA_SM_CHILD=") + mode,
                                     std::string("TOVA_SM_USER=") + user, std::string("TOVA_SM_PRINTER=") + printer,
                                     std::string("TOVA_SM_PORT=") + port};
    if (admin) vars.push_back("TOVA_SM_ADMIN=1");
    for (auto& e : extra) vars.push_back(e);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.push_back(*e);
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    if (!uid) {
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return 0;
    } else {
      pid = fork();
      if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 || setresuid(*uid, *uid, *uid) != 0)
          _exit(97);
        execve("/proc/self/exe", argv, env.data());
        _exit(98);
      }
      if (pid < 0) return 0;
    }
    children_.push_back(pid);
    return pid;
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
  int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  std::deque<std::shared_ptr<em::ProtocolPeer>> peers_;
  tova::test::Deliverable pm_{u"TOVM2PTN"};
  tova::test::Deliverable sm_{u"TOVM2SMN"};
  MONITOR pmTable_{};
  PFN_SmSpl_OpenPrinter open_ = nullptr;
  PFN_SmSpl_ClosePort close_ = nullptr;
  PFN_SmSpl_Terminate terminate_ = nullptr;
  HWND smWindow_ = nullptr;
  std::map<std::u16string, HANDLE> ports_;
  std::vector<pid_t> children_;
  bool installed_ = false;
};

}  // namespace
