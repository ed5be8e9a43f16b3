// The spooler hosting a language monitor (the fake FAKELMN, which records its calls): the monitor is
// loaded once, a port is opened once for many jobs, each job goes StartDocPort / WritePort /
// EndDocPort with its job id, printer data the printer lacks come from the monitor, and the port is
// closed when its printer goes or moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tova/test/machine.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_monitors.h"
#include "win/spooler_umpd.h"
#include "win/system.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;

// Prints spooled jobs through a language monitor to a port within the test process and checks both
// ends: the log the monitor writes and the bytes that arrive at the port. Device collects those
// bytes; the fixture connects one to LPT1: and one to LPT2:, and adds a driver that names the
// monitor and one that names none. Print spools a job, closes its handle and then prints it with
// PrintSpooledJob, so the outcome is settled before a test reads Log or Device::bytes.
class Device final : public tova::spooler::PortDevice {
 public:
  DWORD Write(std::span<const BYTE> data, DWORD& written) override {
    // Write and bytes take the same lock, so a reader on another thread never sees a half-appended
    // string.
    std::lock_guard g(lock_);
    bytes_.append(data.begin(), data.end());
    written = DWORD(data.size());
    return ERROR_SUCCESS;
  }
  DWORD Read(std::span<BYTE>, DWORD& read) override {
    // Success with zero bytes: the device has nothing to send back.
    read = 0;
    return ERROR_SUCCESS;
  }
  std::string DeviceId() override { return "MFG:Test;"; }
  std::string bytes() {
    std::lock_guard g(lock_);
    // Returns a copy made under the lock, not a reference that a later Write could change.
    return bytes_;
  }

 private:
  std::mutex lock_;
  std::string bytes_;
};

class SpoolerMonitor : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);
    AddDriver(u"Fake Driver", u"Fake Monitor");
    AddDriver(u"Plain Driver", u"");
    AddPrinter(u"VX-20", u"Fake Driver", u"LPT1:");
    // The name must match the pMonitorName given to Fake Driver; that is what ties the driver to
    // the library.
    ASSERT_EQ(tova::spooler::RegisterLanguageMonitor(u"Fake Monitor", u"FAKELMN.DLL"), ERROR_SUCCESS);
    for (auto port : {u"LPT1:", u"LPT2:"}) {
      // Index 0 is LPT1: and index 1 is LPT2:, which the tests rely on.
      devices_.push_back(std::make_shared<Device>());
      tova::spooler::ConnectPort(u"Local Port", port, devices_.back());
    }
  }
  void TearDown() override {
    // Comes before the disconnects, so the monitor's ports close while their devices are still
    // attached.
    tova::spooler::CloseLanguageMonitors();
    for (auto port : {u"LPT1:", u"LPT2:"}) tova::spooler::DisconnectPort(port);
    tova::spooler::ClearSpooledJobs();
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  static void AddDriver(std::u16string name, std::u16string monitor) {
    std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\", file = dir + u"TOVM2N.DLL";
    DRIVER_INFO_3W di{};
    di.cVersion = 2;
    di.pName = name.data();
    di.pDriverPath = file.data();
    di.pDataFile = file.data();
    di.pConfigFile = file.data();
    // A driver without a monitor gets a null pointer, not an empty string.
    di.pMonitorName = monitor.empty() ? nullptr : monitor.data();
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di))) << GetLastError();
  }
  static void AddPrinter(std::u16string name, std::u16string driver, std::u16string port) {
    std::u16string processor = u"WinPrint";
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = name.data();
    pi.pPortName = port.data();
    pi.pDriverName = driver.data();
    pi.pPrintProcessor = processor.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h, nullptr) << GetLastError();
    ClosePrinter(h);
  }
  static HANDLE Open(std::u16string name = u"VX-20") {
    HANDLE h = nullptr;
    // Tests set printer data, move the port and delete the printer through this handle, hence full
    // access.
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, &defaults));
    return h;
  }
  // Spools a job of these writes on the printer and prints it; the job id and the print's result.
  static std::pair<DWORD, BOOL> Print(const std::vector<std::string>& writes, std::u16string printer = u"VX-20") {
    HANDLE h = Open(printer);
    std::u16string doc = u"letter";
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(id, 0u);
    for (auto w : writes) {
      DWORD written = 0;
      EXPECT_TRUE(WritePrinter(h, w.data(), DWORD(w.size()), &written));
    }
    EXPECT_TRUE(EndDocPrinter(h));
    ClosePrinter(h);
    DWORD output = 0;
    // The last call made here, so that after a failed print the caller can still read its reason
    // with GetLastError.
    const BOOL ok = tova::spooler::PrintSpooledJob(id, &output);
    return {id, ok};
  }
  std::vector<std::string> Log() const {
    // Before the monitor has logged anything the file is missing and the result is an empty list.
    std::ifstream in(root_ / "fakelm.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::shared_ptr<Device>> devices_;
};

TEST_F(SpoolerMonitor, JobsGoThroughTheDriversMonitorOnOnePortHandle) {
  const auto [first, ok1] = Print({"abc", "defg"});
  ASSERT_TRUE(ok1) << GetLastError();
  const auto [second, ok2] = Print({"hi"});
  ASSERT_TRUE(ok2) << GetLastError();
  EXPECT_EQ(devices_[0]->bytes(), "abcdefghi") << "the monitor hands the bytes to the port monitor";
  const std::string f = std::to_string(first), s = std::to_string(second);
  // One init and one open serve both jobs. The numbers after "write" are lengths: "abc" and "defg"
  // arrive as 3 and 4, not joined into 7.
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"init System\\CurrentControlSet\\Control\\Print\\Monitors\\Fake Monitor",
                                      "open LPT1: VX-20 under", "start VX-20 " + f + " 1 letter", "write 3", "write 4",
                                      "end " + f, "start VX-20 " + s + " 1 letter", "write 2", "end " + s}));
}

TEST_F(SpoolerMonitor, PrinterDataThePrinterLacksComeFromTheMonitorWhileItsPortIsOpen) {
  HANDLE h = Open();
  // The four bytes are the DWORD 1 in little-endian order; the length is given because the text
  // holds zero bytes.
  ASSERT_EQ(SetPrinterDataW(h, u"Held", REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), ERROR_SUCCESS);
  BYTE data[16] = {};
  DWORD type = 0, needed = 0;
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, sizeof data, &needed), ERROR_FILE_NOT_FOUND)
      << "no port of the monitor is open before the first job";
  ASSERT_TRUE(Print({"x"}).second);
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, sizeof data, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "FAKE");
  // Two bytes of room for a value of four: the call fails but still reports the size to ask for.
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, 2, &needed), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(GetPrinterDataW(h, u"Held", &type, data, sizeof data, &needed), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD)) << "a value the printer holds is its own";
  const auto log = Log();
  // Two of the three GetStatus calls reached the monitor, the good one and the one with the short
  // buffer. The call before the first job did not, and neither did the one for Held.
  EXPECT_EQ(std::count(log.begin(), log.end(), "data 0 GetStatus:VX-20"), 2);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("data 0 Held"); }), 0);
  ClosePrinter(h);
}

TEST_F(SpoolerMonitor, AFailedWriteFailsTheJobAndStillEndsTheDocument) {
  const auto [id, ok] = Print({"ok", "FAIL", "never"});
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // "end" directly after "fail" shows two things: the third write was not tried, and the document
  // was closed all the same.
  EXPECT_EQ(log[log.size() - 2], "fail");
  EXPECT_EQ(log.back(), "end " + std::to_string(id));
  EXPECT_EQ(devices_[0]->bytes(), "ok");
}

TEST_F(SpoolerMonitor, ThePortClosesWhenItsPrinterMovesOrGoes) {
  ASSERT_TRUE(Print({"a"}).second);
  HANDLE h = Open();
  std::u16string lpt2 = u"LPT2:";
  PRINTER_INFO_5W five{};
  five.pPortName = lpt2.data();
  ASSERT_TRUE(SetPrinterW(h, 5, reinterpret_cast<LPBYTE>(&five), 0)) << GetLastError();
  // Read without waiting: the port is closed by the time SetPrinterW returns.
  EXPECT_EQ(Log().back(), "close");
  ASSERT_TRUE(Print({"b"}).second);
  EXPECT_EQ(devices_[1]->bytes(), "b");
  EXPECT_TRUE(DeletePrinter(h));
  ClosePrinter(h);
  auto log = Log();
  EXPECT_EQ(log.back(), "close");
  // One close for the move away from LPT1: and one for the deletion on LPT2:. The single init
  // shows that the monitor stayed loaded between them.
  EXPECT_EQ(std::count(log.begin(), log.end(), "close"), 2);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("init"); }), 1);
}

TEST_F(SpoolerMonitor, WithoutARegisteredMonitorTheJobGoesStraightToThePort) {
  struct Case {
    const char16_t* driver;
    const char16_t* monitorLibrary;  // null: leave the registration as it is
    BOOL printed;
    DWORD error;
  };
  // The order matters, since a registration lasts into the next pass: the first case runs with the
  // monitor registered but not named by the driver, the second empties the library name, the third
  // names a library that does not exist.
  for (const auto& c : {Case{u"Plain Driver", nullptr, TRUE, 0}, Case{u"Fake Driver", u"", TRUE, 0},
                        Case{u"Fake Driver", u"NOSUCHLM.DLL", FALSE, ERROR_MOD_NOT_FOUND}}) {
    if (c.monitorLibrary) {
      ASSERT_EQ(tova::spooler::RegisterLanguageMonitor(u"Fake Monitor", c.monitorLibrary), ERROR_SUCCESS);
    }
    AddPrinter(u"P", c.driver, u"LPT2:");
    const auto [id, ok] = Print({"raw"}, u"P");
    EXPECT_EQ(ok, c.printed) << tova::ToUtf8(c.driver);
    if (!c.printed) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(devices_[1]->bytes(), c.printed ? "raw" : "") << "straight to the port, not through a monitor";
    // Not even an "init" line, so the fake monitor was not loaded in this test.
    EXPECT_TRUE(Log().empty());
    HANDLE h = Open(u"P");
    DeletePrinter(h);
    ClosePrinter(h);
    // A fresh device, so that the next case does not find this case's bytes.
    devices_[1] = std::make_shared<Device>();
    tova::spooler::ConnectPort(u"Local Port", u"LPT2:", devices_[1]);
  }
}

}  // namespace
