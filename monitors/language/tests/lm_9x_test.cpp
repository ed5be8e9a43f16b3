// The Windows 95/98/Me build (TOVM2LM): 8-bit names and the 13-slot table. Without its status
// manager TOVM2SM, or with a TOVM2SM that lacks the SmSpl_ entries, it refuses to start, cleanly and
// every time. With it, a whole job of 8-bit names prints through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lm_fixture.h"
#include "testbed.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/spooler_job.h"
#include "win/spooler_monitors.h"
#include "win/spooler_umpd.h"
#include "win/system.h"
#include "win/text.h"

#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "tova/test/printer_install.h"
#include "win/monitor.h"

namespace {

using InitializeMonitorExA = BOOL (*)(LPSTR registryRoot, MONITOR_9X* monitor);

class Lm9x : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::Win9x);
  }
  void TearDown() override {
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }
};

// The bin folder (where bare module names end after the program's and the system folder) pointed
// elsewhere for the scope, so that only what the machine's folders hold can be loaded.
class ScopedBinFolder {
 public:
  explicit ScopedBinFolder(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TOVA_BIN")) old_ = old;
    setenv("TOVA_BIN", folder.c_str(), 1);
  }
  ~ScopedBinFolder() {
    if (old_)
      setenv("TOVA_BIN", old_->c_str(), 1);
    else
      unsetenv("TOVA_BIN");
  }
  ScopedBinFolder(const ScopedBinFolder&) = delete;
  ScopedBinFolder& operator=(const ScopedBinFolder&) = delete;

 private:
  std::optional<std::string> old_;
};

// Starts TOVM2LM (installed into the system folder) twice; each start must fail with `error` and hand
// out nothing, and a missing table is refused before anything is loaded.
void ExpectRefusedStart(DWORD error) {
  const std::u16string lmPath = tova::machine::SystemDirectory() + u"\\TOVM2LM.DLL";
  for (int attempt = 0; attempt < 2; ++attempt) {
    tova::test::Deliverable lm(lmPath);
    ASSERT_TRUE(lm.loaded()) << lm.error();
    auto init = lm.Proc<InitializeMonitorExA>("InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    MONITOR_9X table{};
    char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
    EXPECT_FALSE(init(root, &table));
    EXPECT_EQ(GetLastError(), error);
    const MONITOR_9X empty{};
    EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0);  // nothing handed out
    EXPECT_FALSE(init(root, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Lm9x, WithoutItsStatusManagerItDoesNotStart) {
  const auto bin = tova::testbed::BuildBinFolder();
  ASSERT_TRUE(tova::InstallModuleFile(tova::machine::SystemDirectory() + u"\\TOVM2LM.DLL", bin / "TOVM2LM.so"));
  {
    // A machine whose folders hold no TOVM2SM at all.
    const auto emptyBin = tova::test::FreshFolder("lm9x-empty-bin");
    {
      ScopedBinFolder empty(emptyBin);
      ExpectRefusedStart(ERROR_MOD_NOT_FOUND);
    }
    std::error_code ec;
    std::filesystem::remove_all(emptyBin, ec);
  }
  // A TOVM2SM.DLL that is some other library: it loads, but lacks the status manager's entries.
  ASSERT_TRUE(tova::InstallModuleFile(tova::machine::SystemDirectory() + u"\\TOVM2SM.DLL", bin / "TOVM2EM.so"));
  ExpectRefusedStart(ERROR_PROC_NOT_FOUND);
}

// A port monitor of 8-bit names that records what reaches it.
struct Monitor9x {
  static inline int opens = 0, closes = 0, starts = 0, ends = 0, queries = 0;
  static inline DWORD bytes = 0;
  static inline std::string lastOpen, lastPrinter, lastValue;
  static inline int token = 0;
  static BOOL OpenPort(LPSTR name, PHANDLE h) {
    ++opens;
    lastOpen = name;
    *h = &token;
    return TRUE;
  }
  static BOOL StartDocPort(HANDLE h, LPSTR printer, DWORD, DWORD, LPBYTE) {
    lastPrinter = printer;
    return h == &token && ++starts;
  }
  static BOOL WritePort(HANDLE h, LPBYTE, DWORD size, LPDWORD written) {
    bytes += size;
    *written = size;
    return h == &token;
  }
  static BOOL EndDocPort(HANDLE h) { return h == &token && ++ends; }
  static BOOL ClosePort(HANDLE h) { return h == &token && ++closes; }
  static BOOL GetData(HANDLE h, DWORD, LPSTR value, LPSTR, DWORD, LPSTR, DWORD, LPDWORD) {
    lastValue = value;
    return h == &token && ++queries;
  }
  static MONITOR_9X Table() {
    opens = closes = starts = ends = queries = 0;
    bytes = 0;
    MONITOR_9X m{};
    m.pfnOpenPort = OpenPort;
    m.pfnStartDocPort = StartDocPort;
    m.pfnWritePort = WritePort;
    m.pfnEndDocPort = EndDocPort;
    m.pfnClosePort = ClosePort;
    m.pfnGetPrinterDataFromPort = GetData;
    return m;
  }
};

// With its status manager the 8-bit build starts, fills the 13-slot table, passes a share through
// untouched and sends every other port through the port manager TOVM2PT to the status manager (which,
// knowing no such printer, refuses it; the port is closed again).
TEST_F(Lm9x, WithAStatusManagerSharesPassThrough) {
  tova::test::Deliverable lm(u"TOVM2LM");
  ASSERT_TRUE(lm.loaded()) << lm.error();
  auto init = lm.Proc<InitializeMonitorExA>("InitializeMonitorEx");
  MONITOR_9X m{};
  char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
  ASSERT_TRUE(init(root, &m)) << GetLastError();
  EXPECT_NE(m.pfnOpenPortEx, nullptr);
  EXPECT_NE(m.pfnGetPrinterDataFromPort, nullptr);
  EXPECT_EQ(m.pfnSetPortTimeOuts, nullptr);
  EXPECT_EQ(m.pfnOpenPort, nullptr);

  MONITOR_9X share = Monitor9x::Table();
  char port[] = "\\\\server\\share", printer[] = "Caf\xe9 printer";
  HANDLE h = nullptr;
  ASSERT_TRUE(m.pfnOpenPortEx(port, printer, &h, &share)) << GetLastError();
  EXPECT_EQ(Monitor9x::lastOpen, port);
  EXPECT_TRUE(m.pfnStartDocPort(h, printer, 1, 1, nullptr));
  EXPECT_EQ(Monitor9x::lastPrinter, printer);
  BYTE data[3] = {1, 2, 3};
  DWORD written = 0;
  EXPECT_TRUE(m.pfnWritePort(h, data, 3, &written));
  char value[] = "GetStatus:Caf\xe9 printer";
  DWORD needed = 0;
  EXPECT_TRUE(m.pfnGetPrinterDataFromPort(h, 0, value, nullptr, 0, nullptr, 0, &needed));
  EXPECT_EQ(Monitor9x::lastValue, value);
  EXPECT_TRUE(m.pfnEndDocPort(h));
  EXPECT_TRUE(m.pfnClosePort(h));
  EXPECT_EQ(Monitor9x::bytes, 3u);
  EXPECT_EQ(Monitor9x::ends, 1);
  EXPECT_EQ(Monitor9x::closes, 1);

  char other[] = "NET9:";
  EXPECT_FALSE(m.pfnOpenPortEx(other, printer, &h, &share));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(Monitor9x::opens, Monitor9x::closes);
}

}  // namespace

namespace tova::lm::test {
namespace {

// The USB port monitor's table seen in 8-bit names, as a 95/98/Me spooler hands it to the monitor.
MONITOR* g_usb = nullptr;
std::u16string Wide(LPSTR s) { return s ? tova::ToUtf16(s) : std::u16string(); }
MONITOR_9X UsbMonitor9x() {
  g_usb = spooler::UsbPortMonitor();
  MONITOR_9X t{};
  t.pfnOpenPort = [](LPSTR name, PHANDLE h) -> BOOL {
    auto n = Wide(name);
    return g_usb->pfnOpenPort(n.data(), h);
  };
  t.pfnStartDocPort = [](HANDLE port, LPSTR printer, DWORD job, DWORD level, LPBYTE info) -> BOOL {
    auto p = Wide(printer);
    return g_usb->pfnStartDocPort(port, p.data(), job, level, info);
  };
  t.pfnWritePort = [](HANDLE port, LPBYTE b, DWORD n, LPDWORD w) -> BOOL { return g_usb->pfnWritePort(port, b, n, w); };
  t.pfnReadPort = [](HANDLE port, LPBYTE b, DWORD n, LPDWORD r) -> BOOL { return g_usb->pfnReadPort(port, b, n, r); };
  t.pfnEndDocPort = [](HANDLE port) -> BOOL { return g_usb->pfnEndDocPort(port); };
  t.pfnClosePort = [](HANDLE port) -> BOOL { return g_usb->pfnClosePort(port); };
  t.pfnGetPrinterDataFromPort = [](HANDLE port, DWORD control, LPSTR value, LPSTR in, DWORD inSize, LPSTR out,
                                   DWORD outSize, LPDWORD returned) -> BOOL {
    auto v = Wide(value);
    return g_usb->pfnGetPrinterDataFromPort(port, control, value ? v.data() : nullptr, reinterpret_cast<LPWSTR>(in),
                                            inSize, reinterpret_cast<LPWSTR>(out), outSize, returned);
  };
  t.pfnSetPortTimeOuts = [](HANDLE port, LPCOMMTIMEOUTS timeouts, DWORD reserved) -> BOOL {
    return g_usb->pfnSetPortTimeOuts ? g_usb->pfnSetPortTimeOuts(port, timeouts, reserved) : TRUE;
  };
  return t;
}

// A Windows 95/98/Me machine with the VX-20 on USB001 (its driver TOVM2.DRV under "Windows 4.0" names
// "TOVM2 Monitor") and the emulated printer at the far end; the 8-bit monitor TOVM2LM loaded by name.
class Lm9xJob : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    system::SetFlavour(system::Flavour::Win9x);
    clock::UseVirtualClock(0);
    peer_->SetPageSink([this](const em::PrintedPage& p) {
      std::lock_guard lock(mutex_);
      printed_.push_back(p);
    });
    device_ = std::make_shared<em::StreamPortDevice>();
    device_->AttachPeer(peer_);
    ASSERT_TRUE(spooler::AddPortForMonitor(u"USB001", spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE));
    spooler::ConnectUsbPort(u"USB001", device_);
    ASSERT_TRUE(tova::test::RegisterDriver(tova::test::Win9xDriver())) << GetLastError();
    ASSERT_TRUE(tova::test::AddPrinter({.name = kPrinterW, .port = u"USB001"})) << GetLastError();
    usb_ = UsbMonitor9x();
    lm_ = std::make_unique<tova::test::Deliverable>(u"TOVM2LM");
    ASSERT_TRUE(lm_->loaded()) << lm_->error();
    auto init = lm_->Proc<InitializeMonitorExA>("InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
    ASSERT_TRUE(init(root, &m_)) << GetLastError();
  }
  void TearDown() override {
    if (handle_) m_.pfnClosePort(handle_);
    handle_ = nullptr;
    spooler::UnloadLanguageMonitors();  // while the machine root stands
    lm_.reset();
    spooler::DisconnectPort(u"USB001");
    peer_->SetPageSink(nullptr);
    clock::UseRealClock();
    system::ResetFlavour();
    MachineRootTest::TearDown();
  }

  // Open, start, write `stream` in pieces cycling through `pieces`, end: the pages printed.
  std::vector<em::PrintedPage> PrintJob(const std::vector<std::uint8_t>& stream,
                                        const std::vector<std::size_t>& pieces) {
    char port[] = "USB001";
    std::string printer = kPrinterA, doc = "Dokument \xE4";
    if (!handle_) {
      EXPECT_TRUE(m_.pfnOpenPortEx(port, printer.data(), &handle_, &usb_)) << GetLastError();
    }
    if (!handle_) return {};
    DOC_INFO_1A info{doc.data(), nullptr, nullptr};
    EXPECT_TRUE(m_.pfnStartDocPort(handle_, printer.data(), 9, 1, reinterpret_cast<LPBYTE>(&info))) << GetLastError();
    std::size_t at = 0, i = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min(pieces[i++ % pieces.size()], stream.size() - at);
      std::vector<std::uint8_t> piece(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
      DWORD written = 0;
      if (!m_.pfnWritePort(handle_, piece.data(), DWORD(n), &written)) {
        ADD_FAILURE() << "write refused at " << at << ": " << GetLastError();
        break;
      }
      EXPECT_EQ(written, n);
      at += n;
    }
    EXPECT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
    std::lock_guard lock(mutex_);
    return printed_;
  }

  static constexpr char kPrinterA[] = "VX-20 \xE4";
  static constexpr char16_t kPrinterW[] = u"VX-20 \u00E4";

  std::shared_ptr<em::ProtocolPeer> peer_ = std::make_shared<em::ProtocolPeer>();
  std::shared_ptr<em::StreamPortDevice> device_;
  MONITOR_9X usb_{};
  std::unique_ptr<tova::test::Deliverable> lm_;
  MONITOR_9X m_{};
  HANDLE handle_ = nullptr;
  std::mutex mutex_;
  std::vector<em::PrintedPage> printed_;
};

// A whole job with 8-bit names, through TOVM2LM, TOVM2PT, TOVM2SM and TOVM2EM to the printer: direct
// pages come out pixel for pixel in order, and collated copies in collated order.
TEST_F(Lm9xJob, PagesPrintPixelForPixel) {
  const auto pages = Pages(3);
  const auto printed = PrintJob(JobStreamOf(pages), {9, 1, 7, 3, 1000, 2, 65537, 5});
  ASSERT_EQ(printed.size(), pages.size());
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(printed[i].fault, "");
    EXPECT_EQ(printed[i].image.line_bytes, pages[i].line_bytes);
    EXPECT_EQ(printed[i].image.rows, pages[i].rows);
    EXPECT_EQ(printed[i].image.bits, pages[i].bits);
  }
  // The next job on the port still open: two collated copies.
  const auto two = Pages(2);
  const auto copies = PrintJob(JobStreamOf(two, {.copies = 2, .collate = 1}), {10000});
  std::vector<int> order;
  for (std::size_t i = pages.size(); i < copies.size(); ++i) {
    int which = 0;
    for (std::size_t k = 0; k < two.size(); ++k)
      if (copies[i].image.bits == two[k].bits) which = int(k) + 1;
    order.push_back(which);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
}

// The spooler of a 95/98/Me machine hosts TOVM2LM, registered for the printer's "Windows 4.0" driver:
// it initialises the 8-bit table, opens the port with 8-bit names over its own port monitors, and
// spooled jobs print through it pixel for pixel, on the one port handle.
TEST_F(Lm9xJob, TheSpoolerHostsTheEightBitMonitor) {
  ASSERT_EQ(spooler::RegisterLanguageMonitor(u"TOVM2 Monitor", u"TOVM2LM.DLL"), ERROR_SUCCESS);
  const auto pages = Pages(2);
  for (int job = 0; job < 2; ++job) {
    HANDLE h = nullptr;
    std::u16string printer = kPrinterW, doc = u"Brief \u00E4";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    ASSERT_TRUE(OpenPrinterW(printer.data(), &h, &defaults)) << GetLastError();
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(id, 0u) << GetLastError();
    auto stream = JobStreamOf(pages);
    DWORD written = 0;
    EXPECT_TRUE(WritePrinter(h, stream.data(), DWORD(stream.size()), &written));
    EXPECT_TRUE(EndDocPrinter(h));
    ClosePrinter(h);
    DWORD output = 0;
    EXPECT_TRUE(spooler::PrintSpooledJob(id, &output)) << GetLastError();
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(printed_.size(), 2 * pages.size());
  for (std::size_t i = 0; i < printed_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(printed_[i].fault, "");
    EXPECT_EQ(printed_[i].image.bits, pages[i % pages.size()].bits);
  }
}

}  // namespace
}  // namespace tova::lm::test
