// The status manager loaded by name in the spooler's process (this test process), its engines
// running on emulated printers behind the port manager, and status windows in second processes that
// reach the SM window through the handle published in the registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "engine/engine_table.h"
#include "engine/protocol.h"
#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_spl.h"
#include "tova/bytes.h"
#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "tova/test/printer_change.h"
#include "win/machine.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"
#include "win/user.h"

#include "sm_fixture.h"

namespace {

// ---- the status window in the second process ------------------------------------------------------

std::vector<tova::engine::FlatStatusBlock> g_blocks;

LRESULT WatcherProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
    if (cds->dwData == SMCD_STATUS)
      if (auto b = tova::engine::ReadFlatStatusBlock({static_cast<const std::uint8_t*>(cds->lpData), cds->cbData}))
        g_blocks.push_back(*b);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

bool Send(HWND sm, ULONG_PTR code, std::vector<std::uint8_t> payload) {
  COPYDATASTRUCT cds{code, DWORD(payload.size()), payload.data()};
  SetLastError(0);
  SendMessageW(sm, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  return GetLastError() == 0;
}

// Pumps messages until a block satisfies `pred` (20 s at most).
template <class Pred>
bool WaitForBlock(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    for (const auto& b : g_blocks)
      if (pred(b)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

DWORD Word(const tova::engine::FlatStatusBlock& b, std::size_t offset) { return b.words[offset / 4]; }

// The second process: TOVA_SM_CHILD names what it does, TOVA_SM_USER who it is.
TEST(SmWatcherChild, Runs) {
  const char* mode = std::getenv("TOVA_SM_CHILD");
  if (!mode) GTEST_SKIP();
  if (const char* user = std::getenv("TOVA_SM_USER")) tova::system::SetUserName(tova::ToUtf16(user));
  tova::registry::SetCallerIsAdministrator(std::getenv("TOVA_SM_ADMIN") != nullptr);
  const std::u16string printer = tova::ToUtf16(std::getenv("TOVA_SM_PRINTER"));
  const std::u16string port = tova::ToUtf16(std::getenv("TOVA_SM_PORT"));
  // A watcher of another account is given the SM window's handle.
  const char* given = std::getenv("TOVA_SM_WINDOW");
  HWND sm = given ? reinterpret_cast<HWND>(std::uintptr_t(std::strtoul(given, nullptr, 16))) : ReadSmWindow();
  ASSERT_NE(sm, nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = WatcherProc;
  wc.lpszClassName = u"PSWM2WindowClass";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND me =
      CreateWindowExW(0, u"PSWM2WindowClass", u"watcher", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(me, nullptr);
  const DWORD word = DWORD(reinterpret_cast<std::uintptr_t>(me));
  const std::string m = mode;
  if (m == "detach-only") {
    ASSERT_TRUE(Send(sm, SMCD_DETACH, tova::sm::BuildDetach(printer)));
    return;
  }
  if (m == "control") {
    // Ending the window, the session or the RPC server is not for another account: the post is
    // dropped, each send refused.
    EXPECT_TRUE(PostMessageW(sm, WM_CLOSE, 0, 0));
    const struct {
      UINT message;
      WPARAM wParam;
    } refused[] = {{WM_CLOSE, 0}, {WM_ENDSESSION, TRUE}, {SMWM_STOPSERVER, 0}, {SMWM_STARTSERVER, 0}};
    for (const auto& r : refused) {
      SetLastError(0);
      EXPECT_EQ(SendMessageW(sm, r.message, r.wParam, 0), 0) << r.message;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << r.message;
    }
    // Requests still come in (and are checked by their sender).
    ASSERT_TRUE(Send(sm, SMCD_DETACH, tova::sm::BuildDetach(printer)));
    return;
  }
  ASSERT_TRUE(Send(sm, SMCD_ATTACH, tova::sm::BuildAttach(word, printer, port)));
  if (m == "attach-only") return;
  if (m == "hang") {
    std::this_thread::sleep_for(60s);  // never reads its messages; ended by the test
    return;
  }
  if (m == "watch") {
    // Status arrives; the printer's cover is opened by the test after it sees this process attached.
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return (Word(b, 4) & PST_COVER_OPEN) != 0; }));
    g_blocks.clear();
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return (Word(b, 4) & PST_COVER_OPEN) == 0; }));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CLEANING, 0, printer)));
    // The engine took the request: its state says so in the next block.
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return (Word(b, 8) & JS_CLEANING_REQUEST) != 0; }));
  } else if (m == "cancel") {
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return Word(b, 52) == kJobId; }));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CANCEL, kJobId - 1, printer)));  // stale
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CANCEL, kJobId, printer)));
  } else if (m == "cancel-current") {
    // The status window's cancel without an id, and a continue that names no job or an earlier one.
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return Word(b, 52) == kJobId; }));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CONTINUE, 0, printer)));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CONTINUE, kJobId - 1, printer)));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CANCEL, 0, printer)));
    // The engine took the cancel as its document's.
    ASSERT_TRUE(WaitForBlock([](const auto& b) { return (Word(b, 8) & (JS_CANCELLING | JS_CANCELLED)) != 0; }));
  } else if (m == "malformed") {
    // A table of broken payloads, each answered and ignored; then one good job request.
    auto job = tova::sm::BuildJobRequest(JOBREQ_CANCEL, kJobId, printer);
    auto noTerminator = job;
    noTerminator.resize(job.size() - 2);
    auto badOffset = job;
    tova::StoreLe32(badOffset.data() + 8, 0x7FFFFFF0);
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, noTerminator));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, badOffset));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, {1, 2, 3}));
    ASSERT_TRUE(Send(sm, SMCD_ATTACH, {}));
    ASSERT_TRUE(Send(sm, SMCD_RPC_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CANCEL, kJobId, u"LP Window handle")));
    ASSERT_TRUE(Send(sm, 99, job));
    // Another process's window cannot be attached in this one's name.
    ASSERT_TRUE(
        Send(sm, SMCD_ATTACH, tova::sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(sm)), printer, port)));
    ASSERT_TRUE(Send(sm, SMCD_JOBREQUEST, tova::sm::BuildJobRequest(JOBREQ_CLEANING, 0, printer)));
  }
  ASSERT_TRUE(Send(sm, SMCD_DETACH, tova::sm::BuildDetach(printer)));
  DestroyWindow(me);
}

TEST_F(StatusManager, OneInstancePerPrinterAndPortWithItsEngine) {
  SmSplPort* a = Open(u"VX-20", u"USB001");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag, SMSPL_PORT_TAG);
  EXPECT_NE(a->engine, nullptr);
  SmSplPort* again = nullptr;
  EXPECT_TRUE(open_(u"vx-20", u"usb001", ports_[u"USB001"], &pmTable_, &again));
  EXPECT_EQ(again, a);
  EXPECT_TRUE(close_(u"USB001"));
  EXPECT_EQ(a->engine, nullptr);
  EXPECT_NE(a->flags & SMSPL_FLAG_CLOSING, 0u);
  // The next open opens a new engine on the same instance.
  EXPECT_EQ(Open(u"VX-20", u"USB001"), a);
  EXPECT_NE(a->engine, nullptr);
  EXPECT_EQ(a->flags & SMSPL_FLAG_CLOSING, 0u);
  // A printer that is not this system's is refused.
  EXPECT_EQ(Open(u"Other,Printer", u"USB001"), nullptr);
}

TEST_F(StatusManager, NoEngineLibraryNameWithoutADotInTheDriverFile) {
  // A driver of this system whose file name has no '.': no engine library name can be made from it.
  const std::u16string file = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\TOVM2N";
  ASSERT_TRUE(tova::test::RegisterDriver(
      {.name = u"Zerak NoDot", .driverPath = file, .configFile = file, .monitor = tova::test::kVx20MonitorName}))
      << GetLastError();
  tova::spooler::AddPortForMonitor(u"USB009", tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE);
  ASSERT_TRUE(tova::test::AddPrinter({.name = u"NoDot", .port = u"USB009", .driver = u"Zerak NoDot"}))
      << GetLastError();
  SmSplPort* inst = nullptr;
  EXPECT_FALSE(open_(u"NoDot", u"USB009", nullptr, &pmTable_, &inst));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(inst, nullptr);
}

TEST_F(StatusManager, ConcurrentOpensMakeOneEngine) {
  std::vector<SmSplPort*> got(8, nullptr);
  std::vector<std::thread> threads;
  HANDLE h = nullptr;
  std::u16string p = u"USB001", n = u"VX-20";
  ASSERT_TRUE(pmTable_.pfnOpenPortEx(p.data(), n.data(), &h, tova::spooler::UsbPortMonitor()));
  ports_[p] = h;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { open_(u"VX-20", u"USB001", h, &pmTable_, &got[i]); });
  for (auto& t : threads) t.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_NE(got[0]->engine, nullptr);
}

TEST_F(StatusManager, WatcherInAnotherProcessGetsStatusAndItsJobRequestReachesTheEngine) {
  auto& peer = *peers_.front();
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  pid_t child = StartWatcher("watch", "alice");
  ASSERT_NE(child, 0);
  ASSERT_TRUE(Eventually(WatcherUp));
  std::this_thread::sleep_for(200ms);  // let the attach land before the change
  peer.SetCoverOpen(true);
  std::this_thread::sleep_for(1s);
  peer.SetCoverOpen(false);
  // Power save on and off until the watcher has seen its request in a block.
  int status = -1;
  for (int i = 0; i < 60 && status < 0; ++i) {
    std::this_thread::sleep_for(300ms);
    peer.SetPowerSave(i % 2 == 0);
    int st = 0;
    if (waitpid(child, &st, WNOHANG) == child) {
      children_.clear();
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
  }
  EXPECT_EQ(status, 0);
}

TEST_F(StatusManager, CancelOnlyFromTheJobsOwnerAndNeverForAStaleJob) {
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  StartJob(inst, u"alice");
  // Another account cannot cancel by calling itself the job's owner (or an administrator).
  pid_t mallory = StartWatcherAs(kMallory, "mallory", "cancel", "alice");
  EXPECT_EQ(WaitChild(mallory), 0);
  {
    std::lock_guard l(g_rec.lock);
    EXPECT_TRUE(g_rec.deletedJobs.empty());
  }
  pid_t alice = StartWatcherAs(kAlice, "alice", "cancel", "alice");
  EXPECT_EQ(WaitChild(alice), 0);
  // Only the current job's cancel went on (the stale id before it did nothing).
  std::lock_guard l(g_rec.lock);
  EXPECT_EQ(g_rec.deletedJobs, std::vector<DWORD>{kJobId});
}

// Cancel, pause and resume act on the current job, so a request without an id names it: the job's
// owner cancels it, and the language monitor is told the job's own id.
TEST_F(StatusManager, ACancelWithoutAnIdGoesToTheCurrentJobWithItsId) {
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  StartJob(inst, u"alice");
  pid_t alice = StartWatcherAs(kAlice, "alice", "cancel-current", "alice");
  EXPECT_EQ(WaitChild(alice), 0);
  std::lock_guard l(g_rec.lock);
  EXPECT_EQ(g_rec.deletedJobs, std::vector<DWORD>{kJobId});
}

TEST_F(StatusManager, MalformedPayloadsAreRefused) {
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  StartJob(inst, u"alice");
  pid_t child = StartWatcher("malformed", "alice", /*admin=*/true);
  EXPECT_EQ(WaitChild(child), 0);
  // Only the last, well-formed request (a cleaning page) did anything: no cancel reached the
  // language monitor, and "LP Window handle" still names the SM window.
  {
    std::lock_guard l(g_rec.lock);
    EXPECT_TRUE(g_rec.deletedJobs.empty());
  }
  EXPECT_EQ(ReadSmWindow(), smWindow_);
}

TEST_F(StatusManager, AHungStatusWindowNeverStopsTheStatusManager) {
  auto& peer = *peers_.front();
  SmSplPort* inst = Open(u"VX-20", u"USB001");
  ASSERT_NE(inst, nullptr);
  pid_t child = StartWatcher("hang", "alice");
  ASSERT_TRUE(Eventually(WatcherUp));
  std::this_thread::sleep_for(200ms);
  peer.SetCoverOpen(true);
  peer.SetCoverOpen(false);
  peer.SetJam(true);
  std::this_thread::sleep_for(1500ms);  // the engine's notify thread is now sending to the hung window
  // The SM window still answers, and closing the port (which waits for the engine's notify thread,
  // stuck in sends to the hung window) comes back.
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(smWindow_, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result), 0);
  EXPECT_TRUE(close_(u"USB001"));
  EXPECT_EQ(inst->engine, nullptr);
  kill(child, SIGKILL);
  WaitChild(child);
}

TEST_F(StatusManager, TwoPrintersOnTwoPortsRenameAndDelete) {
  AddPrinterOnPort(u"VX-20 second", u"USB002");
  SmSplPort* a = Open(u"VX-20", u"USB001");
  SmSplPort* b = Open(u"VX-20 second", u"USB002");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_NE(a->engine, b->engine);

  // Rename: the spooler tells every window; the status manager tells the language monitor and the
  // instance follows the new name.
  ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20 second", [&](PRINTER_INFO_2W& p) {
    p.pPrinterName = const_cast<LPWSTR>(u"VX-20 renamed");
  })) << GetLastError();
  ASSERT_TRUE(Eventually([] {
    std::lock_guard l(g_rec.lock);
    return !g_rec.renames.empty();
  }));
  {
    std::lock_guard l(g_rec.lock);
    EXPECT_EQ(g_rec.renames.front(), (std::pair<std::u16string, std::u16string>{u"VX-20 second", u"VX-20 renamed"}));
  }
  EXPECT_EQ(Open(u"VX-20 renamed", u"USB002"), b);

  // Delete: the language monitor is told, the engine goes; the other printer keeps its engine.
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(u"VX-20 renamed", &printer, &all));
  ASSERT_TRUE(DeletePrinter(printer));
  ClosePrinter(printer);
  ASSERT_TRUE(Eventually([] {
    std::lock_guard l(g_rec.lock);
    return !g_rec.deletedPrinters.empty();
  }));
  {
    std::lock_guard l(g_rec.lock);
    EXPECT_EQ(g_rec.deletedPrinters.front(), u"VX-20 renamed");
  }
  EXPECT_NE(a->engine, nullptr);
  EXPECT_EQ(Open(u"VX-20", u"USB001"), a);
}

TEST_F(StatusManager, RpcServerStartedOnceAndSignalledWhenTheFirstPrinterIsShared) {
  // A server program that counts its starts.
  const auto server = tova::machine::MapPath(tova::machine::SystemDirectory() + u"\\TOVM2RS.EXE");
  std::filesystem::create_directories(server.parent_path());
  const auto starts = root_ / "server-starts";
  {
    std::ofstream script(server);
    script << "#!/bin/sh\necho started >> '" << starts.string() << "'\n";
  }
  chmod(server.c_str(), 0755);
  auto countStarts = [&] {
    std::ifstream in(starts);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // Started again from the beginning with the program in place.
  ASSERT_TRUE(terminate_());
  SMSPL_CALLBACKS callbacks{DeleteJob<char16_t>, DeletePrinterCb<char16_t>, NameChange<char16_t>};
  ASSERT_TRUE(sm_.Proc<PFN_SmSpl_Init>("SmSpl_Init")(&callbacks));
  HWND sm = ReadSmWindow();
  ASSERT_NE(sm, nullptr);
  EXPECT_TRUE(Eventually([&] { return countStarts() == 1; }));
  HANDLE start = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TOVM2SM_EVENT_RPC_START");
  HANDLE stop = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TOVM2SM_EVENT_RPC_STOP");
  HANDLE end = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TOVM2SM_EVENT_RPC_TERMINATE");
  ASSERT_TRUE(start && stop && end);

  auto share = [&](bool on) {
    ASSERT_TRUE(tova::test::ChangePrinter(u"VX-20", [&](PRINTER_INFO_2W& p) {
      p.Attributes = on ? (p.Attributes | PRINTER_ATTRIBUTE_SHARED) : (p.Attributes & ~PRINTER_ATTRIBUTE_SHARED);
      p.pShareName = const_cast<LPWSTR>(u"VX20");
    })) << GetLastError();
  };
  share(true);
  EXPECT_EQ(WaitForSingleObject(start, 10000), WAIT_OBJECT_0);
  share(false);
  EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0);
  share(true);
  EXPECT_EQ(WaitForSingleObject(start, 10000), WAIT_OBJECT_0);

  // The tray asks for the server while it runs: nothing happens. It ends: the server is told.
  SendMessageW(sm, SMWM_STARTSERVER, 0, 0);
  EXPECT_EQ(countStarts(), 1);
  EXPECT_EQ(WaitForSingleObject(start, 0), DWORD(WAIT_TIMEOUT));
  SendMessageW(sm, SMWM_STOPSERVER, 0, 0);
  EXPECT_EQ(WaitForSingleObject(end, 0), WAIT_OBJECT_0);
  // Asked again: started anew, and the shared printer signals the start event again.
  SendMessageW(sm, SMWM_STARTSERVER, 0, 0);
  EXPECT_TRUE(Eventually([&] { return countStarts() == 2; }));
  EXPECT_EQ(WaitForSingleObject(start, 10000), WAIT_OBJECT_0);
  for (HANDLE h : {start, stop, end}) CloseHandle(h);
}

// The model-group-1 build keeps its window handle under its own key and takes only printers whose
// driver names its own monitor.
class ModelGroupOne : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::XP);
  }
  void TearDown() override {
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }
};

TEST_F(ModelGroupOne, PublishesUnderItsOwnKeyAndRefusesOtherGroupsPrinters) {
  tova::test::Deliverable sm(u"TOVM1SMK");
  ASSERT_TRUE(sm.loaded()) << sm.error();
  auto init = sm.Proc<PFN_SmSpl_Init>("SmSpl_Init");
  auto open = sm.Proc<PFN_SmSpl_OpenPrinter>("SmSpl_OpenPrinter");
  auto terminate = sm.Proc<PFN_SmSpl_Terminate>("SmSpl_Terminate");
  ASSERT_TRUE(init && open && terminate);
  ASSERT_TRUE(tova::test::RegisterDriver(tova::test::W2kDriver())) << GetLastError();
  ASSERT_TRUE(tova::test::AddPrinter({.name = u"VX-20", .port = u"LPT1:"})) << GetLastError();
  SMSPL_CALLBACKS callbacks{};
  ASSERT_TRUE(init(&callbacks));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, tova::sm::MonitorKey(1).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD word = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, kSmWindowHandleValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&word), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(IsWindow(reinterpret_cast<HWND>(std::uintptr_t(word))));
  EXPECT_EQ(ReadSmWindow(), nullptr);  // nothing under the model-group-2 key
  SmSplPort* inst = nullptr;
  EXPECT_FALSE(open(u"VX-20", u"LPT1:", nullptr, nullptr, &inst));
  EXPECT_EQ(inst, nullptr);
  EXPECT_TRUE(terminate());
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(std::uintptr_t(word))));
}

TEST_F(StatusManager, PortChangeStartsTheLauncherWithAnArgumentVector) {
  // A launcher that writes the arguments it got, one a line.
  const auto launcher = tova::machine::MapPath(tova::machine::SystemDirectory() + u"\\TOVM2LA.EXE");
  std::filesystem::create_directories(launcher.parent_path());
  const auto record = root_ / "launcher-args";
  {
    std::ofstream script(launcher);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part' && mv '" << record.string()
           << ".part' '" << record.string() << "'\n";
  }
  chmod(launcher.c_str(), 0755);
  const std::u16string name = u"VX \"20\"; $(touch pwned) `id` 'q'";
  AddPrinterOnPort(name, u"USB002");
  tova::spooler::AddPortForMonitor(u"USB003", tova::spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE);
  // A status window of this process watches the printer.
  HWND mine = QuietWindow();
  ASSERT_NE(mine, nullptr);
  AttachWindow(mine, name, u"USB002");
  // The printer moves to another port.
  ASSERT_TRUE(tova::test::ChangePrinter(name, [&](PRINTER_INFO_2W& p) { p.pPortName = const_cast<LPWSTR>(u"USB003"); }))
      << GetLastError();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); }));
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"=D" + tova::ToUtf8(name), "=PUSB003"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  // The window was told to close.
  EXPECT_TRUE(Holds(TakeMessages(mine), PSWM_CLOSE));
}

TEST_F(StatusManager, ClosingThePortAsksTheAttachedWindowToRefreshAndDetachGoesOnlyForItsOwner) {
  ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
  HWND mine = QuietWindow();
  ASSERT_NE(mine, nullptr);
  AttachWindow(mine, u"VX-20", u"USB001");
  // Another user's process cannot detach this window: the refresh still comes to it.
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  pid_t other = StartWatcherAs(kMallory, "mallory", "detach-only", "mallory");
  EXPECT_EQ(WaitChild(other), 0);
  EXPECT_TRUE(close_(u"USB001"));
  EXPECT_TRUE(Holds(TakeMessages(mine), PSWM_REFRESH));
}

// Another account can neither end the SM window nor the session's printers nor the RPC server.
TEST_F(StatusManager, ClosingAndServerMessagesOnlyFromItsOwnProcessOrAnAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  pid_t other = StartWatcherAs(kMallory, "mallory", "control", "mallory");
  EXPECT_EQ(WaitChild(other), 0);
  // Twice: a posted WM_CLOSE, had it come in, would have been handled after the first.
  DWORD_PTR result = 0;
  for (int i = 0; i < 2; ++i) EXPECT_NE(SendMessageTimeoutW(smWindow_, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result), 0);
  EXPECT_TRUE(IsWindow(smWindow_));
  std::lock_guard l(g_rec.lock);
  EXPECT_TRUE(g_rec.deletedPrinters.empty());
}

// One window per printer: a window of another account never takes over the attached one; a window
// of the same account does, and the one it displaces is told to close.
TEST_F(StatusManager, AttachTakesOverOnlyFromTheSameAccountAndTellsTheDisplacedWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to run a process as another account";
  ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
  auto attach = [&](HWND w) { AttachWindow(w, u"VX-20", u"USB001"); };
  // What came to a window: PSWM_REFRESH and PSWM_CLOSE (from the SM window).
  auto taken = [&](HWND w) {
    const auto messages = TakeMessages(w);
    return std::make_pair(Holds(messages, PSWM_REFRESH), Holds(messages, PSWM_CLOSE, true));
  };
  HWND first = QuietWindow();
  ASSERT_NE(first, nullptr);
  attach(first);
  pid_t other = StartWatcherAs(kMallory, "mallory", "attach-only", "mallory");
  EXPECT_EQ(WaitChild(other), 0);
  EXPECT_TRUE(close_(u"USB001"));
  EXPECT_EQ(taken(first), std::make_pair(true, false));  // still attached, not told to close

  HWND second = QuietWindow();
  ASSERT_NE(second, nullptr);
  attach(second);
  EXPECT_EQ(taken(first), std::make_pair(false, true));
  ASSERT_NE(Open(u"VX-20", u"USB001"), nullptr);
  EXPECT_TRUE(close_(u"USB001"));
  EXPECT_EQ(taken(second), std::make_pair(true, false));
  EXPECT_EQ(taken(first), std::make_pair(false, false));
}

}  // namespace
