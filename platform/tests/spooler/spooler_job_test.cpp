// The spooler's job write path: jobs on printer handles, their data as written, injected faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tova/test/machine.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/system.h"

namespace {

using Bytes = std::vector<BYTE>;
using tova::spooler::SpooledJob;

// Drives the printer API inside one process and compares what the spooler recorded for each job
// with what was sent. The fixture installs a version-2 driver and the printer VX-20 on a fresh
// machine root; tests then go through Open, Start and Write to EndDocPrinter or AbortPrinter and
// read the result back with SpooledJobById. The recorded jobs and the injected write faults
// outlive a single handle, so SetUp clears the former and TearDown resets the latter.
class Jobs : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);  // runs version-2 drivers
    tova::spooler::ClearSpooledJobs();
    std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
    // The structures below hold plain pointers into these strings, so the strings must live until
    // the calls that use them have returned.
    std::u16string name = u"Zerak VX-20", driver = dir + u"TOVM2N.DLL", config = dir + u"TOVM2UIN.DLL";
    DRIVER_INFO_3W di{};
    di.cVersion = 2;
    di.pName = name.data();
    di.pDriverPath = driver.data();
    di.pDataFile = driver.data();
    di.pConfigFile = config.data();
    // Must come before AddPrinterW, because the printer names this driver.
    ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&di))) << GetLastError();
    std::u16string printer = u"VX-20", port = u"LPT1:", processor = u"WinPrint";
    PRINTER_INFO_2W pi{};
    pi.pPrinterName = printer.data();
    pi.pPortName = port.data();
    pi.pDriverName = name.data();
    pi.pPrintProcessor = processor.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
    ASSERT_NE(h, nullptr) << GetLastError();
    ClosePrinter(h);
  }
  void TearDown() override {
    // A fault with count left over would otherwise hit the first writes of the next test.
    tova::spooler::ResetWriteFaults();
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }
  static HANDLE Open() {
    HANDLE h = nullptr;
    std::u16string name = u"VX-20";
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, nullptr));
    return h;
  }
  static DWORD Start(HANDLE h, const char16_t* document = u"Brief") {
    std::u16string doc = document;
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    return StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
  }
  static BOOL Write(HANDLE h, const Bytes& data, DWORD* written) {
    // An empty vector goes out with size 0 and possibly a null pointer; EachWriteIsAChunk expects
    // that to succeed.
    return WritePrinter(h, const_cast<BYTE*>(data.data()), DWORD(data.size()), written);
  }
};

TEST_F(Jobs, EachWriteIsAChunk) {
  HANDLE h = Open();
  DWORD job = Start(h);
  ASSERT_NE(job, 0u);
  DWORD written = 0;
  EXPECT_TRUE(StartPagePrinter(h));
  EXPECT_TRUE(Write(h, {1, 2, 3}, &written));
  EXPECT_EQ(written, 3u);
  // An empty write succeeds but leaves no chunk: three writes here, two chunks below.
  EXPECT_TRUE(Write(h, {}, &written));
  EXPECT_TRUE(Write(h, {4}, &written));
  EXPECT_TRUE(EndPagePrinter(h));
  // Taken before EndDocPrinter, so the state is still Spooling.
  SpooledJob during = tova::spooler::SpooledJobById(job);
  EXPECT_EQ(during.state, SpooledJob::State::Spooling);
  EXPECT_TRUE(EndDocPrinter(h));
  SpooledJob done = tova::spooler::SpooledJobById(job);
  EXPECT_EQ(done.state, SpooledJob::State::Ended);
  EXPECT_EQ(done.chunks, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  EXPECT_EQ(done.Bytes(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(done.printerName, u"VX-20");
  EXPECT_EQ(done.documentName, u"Brief");
  EXPECT_EQ(done.pages, 1u);
  // A second job on the same handle gets its own id and chunks.
  DWORD second = Start(h, u"Zweiter");
  EXPECT_GT(second, job);
  EXPECT_TRUE(Write(h, {9}, &written));
  EXPECT_TRUE(EndDocPrinter(h));
  EXPECT_EQ(tova::spooler::SpooledJobs().size(), 2u);
  ClosePrinter(h);
}

TEST_F(Jobs, CallsOutsideAJobAndBadArguments) {
  HANDLE h = Open();
  // Starts at 7 so that the 0 below proves the failed call set it.
  DWORD written = 7;
  EXPECT_FALSE(Write(h, {1}, &written));
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(EndDocPrinter(h));
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  EXPECT_FALSE(AbortPrinter(h));
  EXPECT_FALSE(StartPagePrinter(h));
  std::u16string doc = u"x";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  EXPECT_EQ(StartDocPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_EQ(StartDocPrinterW(h, 1, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Start(reinterpret_cast<HANDLE>(0x7FFF0)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // With a document open, a second Start fails for the printer's state, and the null buffer is
  // judged on its own instead of being refused for lack of a document.
  ASSERT_NE(Start(h), 0u);
  EXPECT_EQ(Start(h), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_STATE);
  EXPECT_FALSE(WritePrinter(h, nullptr, 4, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ClosePrinter(h);
}

TEST_F(Jobs, AbortAndClose) {
  HANDLE h = Open();
  DWORD job = Start(h);
  DWORD written = 0;
  EXPECT_TRUE(Write(h, {1}, &written));
  EXPECT_TRUE(AbortPrinter(h));
  // The handle stays cancelled until EndDocPrinter, which still succeeds and frees it for the next
  // Start. The chunk written before the abort is kept.
  EXPECT_FALSE(Write(h, {2}, &written));
  EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
  EXPECT_TRUE(EndDocPrinter(h));
  EXPECT_EQ(tova::spooler::SpooledJobById(job).state, SpooledJob::State::Aborted);
  EXPECT_EQ(tova::spooler::SpooledJobById(job).chunks.size(), 1u);
  // A job whose handle is closed while it is open ends as abandoned.
  DWORD open = Start(h);
  ClosePrinter(h);
  EXPECT_EQ(tova::spooler::SpooledJobById(open).state, SpooledJob::State::Abandoned);
}

TEST_F(Jobs, InjectedFailuresAndShortWrites) {
  HANDLE h = Open();
  DWORD job = Start(h);
  DWORD written = 0;
  // One write passes, then two fail: {1, 1} is stored, {2, 2} and {3, 3} are refused, and {4, 4}
  // passes because the count is used up.
  tova::spooler::InjectWriteFault({.skip = 1, .count = 2, .error = ERROR_NOT_READY});
  EXPECT_TRUE(Write(h, {1, 1}, &written));
  EXPECT_FALSE(Write(h, {2, 2}, &written));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_FALSE(Write(h, {3, 3}, &written));
  EXPECT_TRUE(Write(h, {4, 4}, &written));
  // A short write returns TRUE: of {5, 5, 5} one byte is taken, so only `written` tells the caller
  // that two are missing.
  tova::spooler::InjectWriteFault({.skip = 0, .count = 1, .shortWrite = true, .accept = 1});
  EXPECT_TRUE(Write(h, {5, 5, 5}, &written));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(Write(h, {6}, &written));
  EXPECT_TRUE(EndDocPrinter(h));
  // Refused writes leave no trace, and the short one leaves just the byte that was accepted.
  EXPECT_EQ(tova::spooler::SpooledJobById(job).chunks, (std::vector<Bytes>{{1, 1}, {4, 4}, {5}, {6}}));
  ClosePrinter(h);
}

}  // namespace
