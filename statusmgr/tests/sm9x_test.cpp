// The Windows 95/98/Me build, TOVM2SM, on a machine of that flavour: 8-bit texts in the ANSI code page
// at every edge, drivers under the "Windows 4.0" environment with their "EM.DLL" engine library, the
// LanMan share keys, the Overlay settings moved on a rename, and a status window in a second process
// attached through the build's own SmPsw_ functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/protocol.h"
#include "engine/status_block.h"
#include "statusmgr/sm_net.h"
#include "statusmgr/sm_psw.h"
#include "win/codepage.h"
#include "win/file.h"
#include "win/machine.h"
#include "win/mailslot.h"
#include "win/net.h"
#include "win/spooler_job.h"
#include "win/spooler_service.h"
#include "win/sync.h"
#include "win/system.h"
#include "win/text.h"

#include "sm_fixture.h"
#include "tova/test/free_port.h"
#include "tova/test/printer_change.h"
#include "tova/test/program.h"

namespace {

// "Drucker ä" in the ANSI code page: the conversions at the edges are seen in every test.
constexpr char kPrinterA[] = "Drucker \xE4";
constexpr char16_t kPrinterW[] = u"Drucker \u00E4";
constexpr char16_t kDriver[] = u"Zerak VX-20";

std::u16string SettingsKey(std::u16string_view printer) {
  return u"SOFTWARE\\Zerak\\TOVM2\\" + std::u16string(printer);
}

LONG WriteDefault(const std::u16string& path, const std::u16string& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      DWORD(2 * (value.size() + 1)));
  RegCloseKey(key);
  return rc;
}

std::optional<std::u16string> ReadDefault(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char16_t buffer[256] = {};
  DWORD type = 0, size = sizeof buffer;
  const LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::u16string(buffer);
}

bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The 95/98/Me status manager TOVM2SM on a machine of that flavour with printer kPrinterA on USB001.
class Sm9x : public StatusManagerOf<AnsiTexts> {
 protected:
  std::u16string FirstPrinter() const override { return kPrinterW; }

  // A printer whose 95/98/Me driver `driver` (one per name under "Windows 4.0") has the file
  // `driverFile` and names `monitor`.
  em::ProtocolPeer& AddPrinter(const std::u16string& printer, const std::u16string& port,
                               const std::u16string& driverFile, const std::u16string& driver = kDriver,
                               const std::u16string& monitor = u"TOVM2 Monitor") {
    auto record = tova::test::Win9xDriver(driverFile, monitor);
    record.name = driver;
    return AddPrinterOnPort(printer, port, record);
  }

  // Changes the printer's level-2 information with `change`.
  template <class F>
  void ChangePrinter(const std::u16string& name, F change) {
    ASSERT_TRUE(tova::test::ChangePrinter(name, change)) << GetLastError();
  }

  pid_t StartChild(const char* mode) {
    return StatusManagerOf::StartChild("Sm9xChild.Runs", {std::string("TOVA_SM9X_CHILD=") + mode, "TOVA_WINDOWS=9x"});
  }
};

// ---- the status window in the second process ------------------------------------------------------

constexpr char16_t kChildAttachedClass[] = u"Sm9xChildAttached";
std::vector<tova::engine::FlatStatusBlockA> g_blocks9x;
std::vector<std::string> g_newNames;

LRESULT Watcher9xProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(cds->lpData), cds->cbData);
    if (cds->dwData == SMCD_STATUS)
      if (auto b = tova::engine::ReadFlatStatusBlockA(bytes)) g_blocks9x.push_back(*b);
    if (cds->dwData == SMCD_NEWNAME && !bytes.empty() && bytes.back() == 0)
      g_newNames.emplace_back(reinterpret_cast<const char*>(bytes.data()));
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

template <class Pred>
bool Pump(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A 95/98/Me status window: it attaches through TOVM2SM's SmPsw_OpenPrinter with 8-bit names, takes
// 8-bit status blocks, and sends a job request through SmPsw_JobRequest.
TEST(Sm9xChild, Runs) {
  const char* mode = std::getenv("TOVA_SM9X_CHILD");
  if (!mode) GTEST_SKIP();
  tova::test::Deliverable sm(u"TOVM2SM");
  ASSERT_TRUE(sm.loaded()) << sm.error();
  auto open = sm.Proc<PFN_SmPsw_OpenPrinterA>("SmPsw_OpenPrinter");
  auto close = sm.Proc<PFN_SmPsw_ClosePrinter>("SmPsw_ClosePrinter");
  auto job = sm.Proc<PFN_SmPsw_JobRequest>("SmPsw_JobRequest");
  ASSERT_TRUE(open && close && job);
  WNDCLASSW wc{};
  wc.lpfnWndProc = Watcher9xProc;
  wc.lpszClassName = u"PSWM2WindowClass";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND me =
      CreateWindowExW(0, u"PSWM2WindowClass", u"watcher", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(me, nullptr);
  HANDLE printer = nullptr;
  ASSERT_TRUE(open(me, kPrinterA, "USB001", &printer)) << GetLastError();
  // A window of its own class tells the test that this one is attached.
  WNDCLASSW ready{};
  ready.lpfnWndProc = DefWindowProcW;
  ready.lpszClassName = kChildAttachedClass;
  ASSERT_NE(RegisterClassW(&ready), 0);
  HWND attached =
      CreateWindowExW(0, kChildAttachedClass, u"attached", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(attached, nullptr);
  const std::string m = mode;
  if (m == "watch") {
    // The cached block arrives at once, in 8-bit text: the device ID and the tray names.
    ASSERT_TRUE(Pump([] {
      for (const auto& b : g_blocks9x)
        if (b.deviceId && b.deviceId->starts_with("MFG:") && !b.paperNames.empty()) return true;
      return false;
    }));
    ASSERT_TRUE(job(printer, JOBREQ_CLEANING, 0));
    ASSERT_TRUE(Pump([] {
      for (const auto& b : g_blocks9x)
        if (b.words[tova::engine::status_block::kEngineState / 4] & JS_CLEANING_REQUEST) return true;
      return false;
    }));
  } else if (m == "rename") {
    // Told the new name in 8-bit text; the test waits for this process to exit.
    ASSERT_TRUE(Pump([] { return !g_newNames.empty(); }));
    EXPECT_EQ(g_newNames.back(), "Laser \xF6");
  }
  EXPECT_TRUE(close(printer));
  DestroyWindow(attached);
  DestroyWindow(me);
}

// ---- tests ----------------------------------------------------------------------------------------

// Which printers the 95/98/Me build takes: the driver under "Windows 4.0" names "TOVM2 Monitor", and
// its file name cut at the first '.' with "EM.DLL" appended names the engine library.
TEST_F(Sm9x, TakesItsOwnDriversAndLoadsTheEngineNamedByTheEmDllRule) {
  struct Case {
    const char16_t* printer;
    const char16_t* driverFile;
    const char16_t* monitor;
    bool opens;
    DWORD error;
  };
  // One 95/98/Me driver per name: each row registers the model's driver again with its own file.
  const Case cases[] = {
      {u"P-drv", u"TOVM2.DRV", u"TOVM2 Monitor", true, 0},                         // TOVM2EM.DLL
      {u"P-path", u"C:\\WINDOWS\\SYSTEM\\TOVM2.DRV", u"TOVM2 Monitor", true, 0},   // folder dropped
      {u"P-ntname", u"TOVM2N.DLL", u"TOVM2 Monitor", false, ERROR_MOD_NOT_FOUND},  // TOVM2NEM.DLL
      {u"P-nodot", u"TOVM2", u"TOVM2 Monitor", false, ERROR_MOD_NOT_FOUND},        // no name to make
      {u"P-other", u"TOVM2.DRV", u"Other Monitor", false, ERROR_INVALID_PRINTER_NAME},
  };
  for (const auto& c : cases) {
    const std::u16string driver = c.opens || c.error == ERROR_MOD_NOT_FOUND ? kDriver : u"Other Driver";
    AddPrinter(c.printer, u"USB001", c.driverFile, driver, c.monitor);
    SCOPED_TRACE(tova::ToUtf8(c.printer));
    SetLastError(0);
    SmSplPortA* inst = Open(tova::ToUtf8(c.printer), "USB001");
    EXPECT_EQ(inst != nullptr, c.opens);
    if (inst) {
      EXPECT_NE(inst->engine, nullptr);
      EXPECT_STREQ(inst->printerName, tova::ToUtf8(c.printer).c_str());
      EXPECT_STREQ(inst->portName, "USB001");
      close_("USB001");
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // The window handle is published under the TOVM2 monitor key, the events carry the TOVM2SM names.
  EXPECT_NE(ReadSmWindow(), nullptr);
  for (const char16_t* name : {u"TOVM2SM_EVENT_RPC_START", u"TOVM2SM_EVENT_RPC_STOP", u"TOVM2SM_EVENT_RPC_TERMINATE"}) {
    HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    EXPECT_NE(e, nullptr) << tova::ToUtf8(name);
    if (e) CloseHandle(e);
  }
}

TEST_F(Sm9x, StatusWindowProcessAttachesWithEightBitNamesAndItsJobRequestReachesTheEngine) {
  SmSplPortA* inst = Open(kPrinterA, "USB001");
  ASSERT_NE(inst, nullptr) << GetLastError();
  EXPECT_STREQ(inst->printerName, kPrinterA);
  pid_t child = StartChild("watch");
  ASSERT_NE(child, 0);
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(Sm9x, RenameMovesTheOverlaySettingsAndTellsTheWindowInEightBitText) {
  ASSERT_NE(Open(kPrinterA, "USB001"), nullptr);
  const std::u16string oldOverlay = SettingsKey(kPrinterW) + u"\\Overlay";
  ASSERT_EQ(WriteDefault(oldOverlay + u"\\First", u"C:\\FORMS\\ONE.OVL"), ERROR_SUCCESS);
  ASSERT_EQ(WriteDefault(oldOverlay + u"\\Second", u"C:\\FORMS\\TWO.OVL"), ERROR_SUCCESS);
  pid_t child = StartChild("rename");
  ASSERT_NE(child, 0);
  // Renamed only once the window is attached (before, it would attach under a name that is gone).
  ASSERT_TRUE(Eventually([] { return FindWindowW(kChildAttachedClass, nullptr) != nullptr; }));
  const std::u16string newName = u"Laser \u00F6";
  ChangePrinter(kPrinterW, [&](PRINTER_INFO_2W& p) { p.pPrinterName = const_cast<LPWSTR>(newName.c_str()); });
  EXPECT_EQ(WaitChild(child), 0);
  ASSERT_TRUE(Eventually([] {
    std::lock_guard l(g_rec9x.lock);
    return !g_rec9x.renames.empty();
  }));
  {
    std::lock_guard l(g_rec9x.lock);
    EXPECT_EQ(g_rec9x.renames[0], (std::pair<std::string, std::string>(kPrinterA, "Laser \xF6")));
  }
  const std::u16string newOverlay = SettingsKey(newName) + u"\\Overlay";
  EXPECT_EQ(ReadDefault(newOverlay + u"\\First"), u"C:\\FORMS\\ONE.OVL");
  EXPECT_EQ(ReadDefault(newOverlay + u"\\Second"), u"C:\\FORMS\\TWO.OVL");
  EXPECT_FALSE(KeyExists(oldOverlay));
  // The engine's instance goes on under the new name, in 8-bit text.
  SmSplPortA* inst = Open("Laser \xF6", "USB001");
  ASSERT_NE(inst, nullptr);
  EXPECT_STREQ(inst->printerName, "Laser \xF6");
}

// The share comes from the LanMan keys (the "Path" compared without case), not from the printer's
// attributes: a key made by hand counts, and its removal uncounts it.
TEST_F(Sm9x, ShareKeysUnderLanManCountTheSharedPrinters) {
  // A server program that is started, so that the start and stop events are signalled.
  const auto server = tova::machine::MapPath(tova::machine::SystemDirectory() + u"\\TOVM2RS.EXE");
  std::filesystem::create_directories(server.parent_path());
  {
    std::ofstream script(server);
    script << "#!/bin/sh\nexit 0\n";
  }
  chmod(server.c_str(), 0755);
  ASSERT_TRUE(terminate_());
  SMSPL_CALLBACKSA callbacks{};
  ASSERT_TRUE(sm_.Proc<PFN_SmSpl_InitA>("SmSpl_Init")(&callbacks));
  HWND sm = ReadSmWindow();
  ASSERT_NE(sm, nullptr);
  HANDLE start = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TOVM2SM_EVENT_RPC_START");
  HANDLE stop = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"TOVM2SM_EVENT_RPC_STOP");
  ASSERT_TRUE(start && stop);
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan\\VXLAN";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::u16string path = tova::Upper(kPrinterW);
  ASSERT_EQ(
      RegSetValueExW(k, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), DWORD(2 * (path.size() + 1))),
      ERROR_SUCCESS);
  RegCloseKey(k);
  SendMessageW(sm, WM_DEVICECHANGE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(start, 10000), WAIT_OBJECT_0);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
  SendMessageW(sm, WM_DEVICECHANGE, 0, 0);
  EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0);
  // The spooler's own share keys count the same way.
  ChangePrinter(kPrinterW, [](PRINTER_INFO_2W& p) {
    p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    p.pShareName = const_cast<LPWSTR>(u"VX20");
  });
  EXPECT_EQ(WaitForSingleObject(start, 10000), WAIT_OBJECT_0);
  for (HANDLE h : {start, stop}) CloseHandle(h);
}

// A port change sets the printer's bidirectional-support attribute.
TEST_F(Sm9x, PortChangeSetsTheBidirectionalAttribute) {
  AddPrinter(u"Other", u"USB002", u"TOVM2.DRV");
  auto attributes = [&]() -> DWORD {
    HANDLE printer = nullptr;
    if (!OpenPrinterW(kPrinterW, &printer, nullptr)) return 0;
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<BYTE> info(needed);
    DWORD value = 0;
    if (needed && GetPrinterW(printer, 2, info.data(), needed, &needed))
      value = reinterpret_cast<PRINTER_INFO_2W*>(info.data())->Attributes;
    ClosePrinter(printer);
    return value;
  };
  ASSERT_EQ(attributes() & PRINTER_ATTRIBUTE_ENABLE_BIDI, 0u);
  ChangePrinter(kPrinterW, [](PRINTER_INFO_2W& p) { p.pPortName = const_cast<LPWSTR>(u"USB002"); });
  EXPECT_TRUE(Eventually([&] { return (attributes() & PRINTER_ATTRIBUTE_ENABLE_BIDI) != 0; }));
}

}  // namespace

// ---- the busy-port test of the status query ---------------------------------------------------------

std::vector<DWORD> g_controls;

LRESULT ControlsProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
    if (cds->dwData == SMCD_CONTROL)
      if (auto code = tova::sm::ParseControl({static_cast<const std::uint8_t*>(cds->lpData), cds->cbData}))
        g_controls.push_back(*code);
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

// While another printer on the same port prints a job, a status query is not made: the window is
// told the port is busy (and not that a query started); once that job has printed, the query runs.
TEST_F(Sm9x, StatusQueryWhileAnotherPrinterPrintsOnThePortReportsTheBusyPort) {
  // The spooler service prints to LPT3:, a pipe this test reads only when it lets the job end.
  const auto fifo = root_ / "lpt3.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Service {
    pid_t pid = 0;
    ~Service() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } service;
  {
    const std::string root = root_.string();
    service.pid =
        tova::test::StartProgram({TOVA_SPOOLER_SERVICE, "--root", root, "--port-file", "LPT3:=" + fifo.string()},
                                 {"TOVA_MACHINE=" + root, "TOVA_WINDOWS=9x"});
    ASSERT_GT(service.pid, 0);
    ASSERT_TRUE(Eventually([] { return std::filesystem::exists(tova::spooler::ServiceSocketPath()); }));
  }
  AddPrinter(u"Busy A", u"LPT3:", u"TOVM2.DRV");
  ASSERT_TRUE(tova::test::RegisterDriver({.name = u"Plain",
                                          .version = 0,
                                          .environment = u"Windows 4.0",
                                          .driverPath = u"PLAIN.DRV",
                                          .configFile = u"TOVM2UI.DLL",
                                          .defaultDataType = u"RAW"}))
      << GetLastError();
  PRINTER_INFO_2W info{};
  info.pPrinterName = const_cast<LPWSTR>(u"busy b");
  info.pPortName = const_cast<LPWSTR>(u"lpt3:");  // the same port, compared without case
  info.pDriverName = const_cast<LPWSTR>(u"Plain");
  info.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
  HANDLE b = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(b, nullptr) << GetLastError();

  WNDCLASSW wc{};
  wc.lpfnWndProc = ControlsProc;
  wc.lpszClassName = u"Sm9xStatusWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND window = CreateWindowExW(0, u"Sm9xStatusWindow", u"status", WS_DISABLED | WS_VISIBLE, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  auto openPsw = sm_.Proc<PFN_SmPsw_OpenPrinterA>("SmPsw_OpenPrinter");
  auto status = sm_.Proc<PFN_SmPsw_GetPrinterStatus>("SmPsw_GetPrinterStatus");
  auto closePsw = sm_.Proc<PFN_SmPsw_ClosePrinter>("SmPsw_ClosePrinter");
  ASSERT_TRUE(openPsw && status && closePsw);
  HANDLE psw = nullptr;
  ASSERT_TRUE(openPsw(window, "Busy A", "LPT3:", &psw)) << GetLastError();

  // A job of 1 MiB on the other printer: more than the pipe holds, so it stays printing.
  std::u16string doc = u"long", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  ASSERT_NE(StartDocPrinterW(b, 1, reinterpret_cast<LPBYTE>(&di)), 0u) << GetLastError();
  std::vector<BYTE> data(1 << 20, 'x');
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(b, data.data(), DWORD(data.size()), &written));
  ASSERT_TRUE(EndDocPrinter(b));
  auto printing = [&] {
    DWORD needed = 0, count = 0;
    EnumJobsW(b, 0, 16, 1, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    if (!needed || !EnumJobsW(b, 0, 16, 1, buffer.data(), needed, &needed, &count)) return false;
    return count == 1 && (reinterpret_cast<JOB_INFO_1W*>(buffer.data())->Status & JOB_STATUS_PRINTING) != 0;
  };
  ASSERT_TRUE(Eventually(printing));

  g_controls.clear();
  EXPECT_FALSE(status(psw, TRUE));
  EXPECT_EQ(g_controls, (std::vector<DWORD>{SMCTL_PORTBUSY}));
  g_controls.clear();
  EXPECT_FALSE(status(psw, FALSE));
  EXPECT_TRUE(g_controls.empty());

  // The job prints to its end; the next query starts.
  std::vector<char> sink(65536);
  ASSERT_TRUE(Eventually([&] {
    while (::read(reader, sink.data(), sink.size()) > 0) {}
    DWORD needed = 0, count = 0;
    return EnumJobsW(b, 0, 16, 1, nullptr, 0, &needed, &count) && needed == 0;
  }));
  g_controls.clear();
  status(psw, TRUE);
  ASSERT_FALSE(g_controls.empty());
  EXPECT_EQ(g_controls[0], SMCTL_QUERYING);
  EXPECT_TRUE(closePsw(psw));
  ClosePrinter(b);
  DestroyWindow(window);
  ::close(reader);
}

// ---- the network form --------------------------------------------------------------------------------

// A 95/98/Me print server ("PRINTSRV") sharing the printer as "VXSHARE"; a poll of client CLIENT1
// (this machine too) is answered into the slot this test makes.
class Sm9xMailslot : public Sm9x {
 protected:
  void BeforeInit() override {
    const std::uint16_t port = tova::test::FreeUdpPort();
    ASSERT_TRUE(tova::net::SetRootComputerName(u"PRINTSRV"));
    for (const char16_t* host : {u"PRINTSRV", u"CLIENT1"}) ASSERT_TRUE(tova::net::SetHost(host, "127.0.0.1", port));
    ChangePrinter(kPrinterW, [](PRINTER_INFO_2W& p) {
      p.Attributes |= PRINTER_ATTRIBUTE_SHARED;
      p.pShareName = const_cast<LPWSTR>(u"VXSHARE");
    });
    administrator_ = tova::registry::CallerIsAdministrator();
    tova::registry::SetCallerIsAdministrator(true);
    slot_ = CreateMailslotW(tova::sm::MailslotName(u".", u"PRINTSRV", u"VXSHARE").c_str(), 0, 100, nullptr);
    ASSERT_NE(slot_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (slot_ != INVALID_HANDLE_VALUE) CloseHandle(slot_);
    tova::registry::SetCallerIsAdministrator(administrator_);
    Sm9x::TearDown();
  }
  HANDLE slot_ = INVALID_HANDLE_VALUE;
  bool administrator_ = false;
};

// The block is held in 8-bit text and leaves by mailslot in the UTF-16 network form.
TEST_F(Sm9xMailslot, APolledBlockLeavesInTheUtf16NetworkForm) {
  SmSplPortA* inst = Open(kPrinterA, "USB001");
  ASSERT_NE(inst, nullptr);
  // This process's own window watches the port (8-bit attach); the SM window sends it the cached block
  // and every later one.
  WNDCLASSW wc{};
  wc.lpfnWndProc = Watcher9xProc;
  wc.lpszClassName = u"Sm9xServerWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND me =
      CreateWindowExW(0, u"Sm9xServerWindow", u"server", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(me, nullptr);
  auto attach = tova::sm::BuildAttach(DWORD(reinterpret_cast<std::uintptr_t>(me)), kPrinterW, u"USB001",
                                      tova::sm::TextWidth::Ansi);
  COPYDATASTRUCT cds{SMCD_ATTACH, DWORD(attach.size()), attach.data()};
  SendMessageW(smWindow_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  ASSERT_TRUE(Pump([] { return !g_blocks9x.empty(); }));
  EXPECT_TRUE(g_blocks9x.back().deviceId && g_blocks9x.back().deviceId->starts_with("MFG:"));

  auto poll = tova::sm::BuildRpcPoll(0, u"VXSHARE", u"CLIENT1", tova::sm::TextWidth::Ansi);
  COPYDATASTRUCT p{SMCD_RPC_POLL, DWORD(poll.size()), poll.data()};
  std::optional<tova::engine::FlatStatusBlock> got;
  tova::sm::BlockAssembler assembler;
  ASSERT_TRUE(Eventually([&] {
    SendMessageW(smWindow_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&p));
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (!got && std::chrono::steady_clock::now() < end) {
      std::uint8_t message[512];
      DWORD n = 0;
      if (!ReadFile(slot_, message, sizeof message, &n, nullptr)) continue;
      auto taken = assembler.Take({message, n});
      if (taken.kind == tova::sm::BlockAssembler::Kind::Block) got = tova::engine::ReadFlatStatusBlock(taken.block);
    }
    return got.has_value();
  }));
  ASSERT_TRUE(got->deviceId);
  EXPECT_EQ(*got->deviceId, tova::codepage::FromAnsi(*g_blocks9x.back().deviceId));
  ASSERT_EQ(got->paperNames.size(), g_blocks9x.back().paperNames.size());
  EXPECT_EQ(got->words[tova::engine::status_block::kStatusWord / 4],
            g_blocks9x.back().words[tova::engine::status_block::kStatusWord / 4]);
  DestroyWindow(me);
}
