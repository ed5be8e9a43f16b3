// The language monitor's port calls as the spooler makes them: one open per port, pass-through
// shares, the status queries, foreign documents, a job deleted in the spooler, and unloading.
#include <atomic>

#include "lm_fixture.h"
#include "win/codepage.h"
#include "win/spooler_job.h"
#include "win/thread.h"

namespace tova::lm::test {
namespace {

class LmPort : public LmMachine {
 protected:
  BOOL GetData(const char16_t* value, DWORD* out, DWORD* needed) {
    std::u16string name = value;
    *needed = 0;
    return m_.pfnGetPrinterDataFromPort(handle_, 0, name.data(), nullptr, 0, reinterpret_cast<LPWSTR>(out), out ? 4 : 0,
                                        needed);
  }
};

TEST_F(LmPort, ASecondOpenOfAPortIsBusyUntilItCloses) {
  ASSERT_TRUE(Open()) << GetLastError();
  for (const char16_t* name : {u"USB001", u"usb001", u"USB001,extra"}) {
    std::u16string port = name, printer = kPrinter;
    HANDLE second = nullptr;
    EXPECT_FALSE(m_.pfnOpenPortEx(port.data(), printer.data(), &second, spooler::PortMonitorFor(port_)));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
  }
  EXPECT_TRUE(m_.pfnClosePort(handle_));
  handle_ = nullptr;
  EXPECT_TRUE(Open()) << GetLastError();
  // A closed handle is dead.
  HANDLE stale = handle_;
  EXPECT_TRUE(m_.pfnClosePort(stale));
  handle_ = nullptr;
  EXPECT_FALSE(m_.pfnClosePort(stale));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The status query and the code page answer only while a document is open on the port.
TEST_F(LmPort, StatusQueriesOnlyWhileADocumentIsOpen) {
  ASSERT_TRUE(Open()) << GetLastError();
  DWORD value = 0, needed = 0;
  EXPECT_FALSE(GetData(u"GetStatus:VX-20", nullptr, &needed));
  EXPECT_FALSE(GetData(u"AnsiCodePage", &value, &needed));
  ASSERT_TRUE(StartDoc()) << GetLastError();
  EXPECT_TRUE(GetData(u"GetStatus:VX-20", nullptr, &needed)) << GetLastError();
  EXPECT_TRUE(GetData(u"getstatus:vx-20", nullptr, &needed)) << GetLastError();
  EXPECT_FALSE(GetData(u"GetStatus:No such printer", nullptr, &needed));
  EXPECT_FALSE(GetData(u"GetStatus", nullptr, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(GetData(u"AnsiCodePage", &value, &needed));
  EXPECT_EQ(value, GetACP());
  EXPECT_EQ(needed, 4u);
  EXPECT_FALSE(GetData(u"ansicodepage", nullptr, &needed));
  EXPECT_EQ(needed, 4u);
  // Any other name goes to the printer's engine as the name alone.
  std::u16string sources = u"EnumSources:VX-20";
  BYTE out[64] = {};
  EXPECT_TRUE(m_.pfnGetPrinterDataFromPort(handle_, 0, sources.data(), nullptr, 0, reinterpret_cast<LPWSTR>(out),
                                           sizeof out, &needed))
      << GetLastError();
  EXPECT_EQ(needed, 64u);
  std::u16string unknown = u"NoSuchValue:VX-20";
  EXPECT_FALSE(m_.pfnGetPrinterDataFromPort(handle_, 0, unknown.data(), nullptr, 0, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(m_.pfnEndDocPort(handle_));
  EXPECT_FALSE(GetData(u"GetStatus:VX-20", nullptr, &needed));
}

// A document that is not a job stream of this system (here a first write of 7 bytes) is taken whole,
// dropped and reported; nothing reaches the printer and the port takes the next document.
TEST_F(LmPort, AForeignDocumentIsSwallowedAndReported) {
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc()) << GetLastError();
  const auto stream = JobStreamOf(Pages(1));
  std::vector<std::uint8_t> bytes = stream;
  DWORD written = 0;
  EXPECT_FALSE(m_.pfnWritePort(handle_, bytes.data(), 7, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(written, 7u);
  EXPECT_FALSE(m_.pfnWritePort(handle_, bytes.data() + 7, DWORD(bytes.size() - 7), &written));
  EXPECT_EQ(written, bytes.size() - 7);
  EXPECT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_TRUE(Printed().empty());
  ASSERT_TRUE(StartDoc(8)) << GetLastError();
  ASSERT_TRUE(WriteInPieces(stream, {4096}));
  EXPECT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_EQ(Printed().size(), 1u);
}

// Calls without a document fail cleanly; a second StartDocPort is busy.
TEST_F(LmPort, DocumentCallsOutOfOrder) {
  ASSERT_TRUE(Open()) << GetLastError();
  std::uint8_t byte = 0;
  DWORD n = 5;
  EXPECT_FALSE(m_.pfnWritePort(handle_, &byte, 1, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(m_.pfnReadPort(handle_, &byte, 1, &n));
  EXPECT_FALSE(m_.pfnEndDocPort(handle_));
  ASSERT_TRUE(StartDoc()) << GetLastError();
  EXPECT_FALSE(StartDoc());
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_FALSE(m_.pfnEndDocPort(handle_));
}

// A port monitor of shares that records what reaches it.
struct ShareMonitor {
  static inline std::atomic<int> opens{0}, starts{0}, ends{0}, closes{0}, queries{0};
  static inline std::atomic<DWORD> bytes{0};
  static inline int token = 0;
  static BOOL OpenPort(LPWSTR, PHANDLE h) {
    ++opens;
    *h = &token;
    return TRUE;
  }
  static BOOL StartDocPort(HANDLE h, LPWSTR, DWORD, DWORD, LPBYTE) { return h == &token && ++starts; }
  static BOOL WritePort(HANDLE h, LPBYTE, DWORD size, LPDWORD written) {
    bytes += size;
    *written = size;
    return h == &token;
  }
  static BOOL EndDocPort(HANDLE h) { return h == &token && ++ends; }
  static BOOL ClosePort(HANDLE h) { return h == &token && ++closes; }
  static BOOL GetData(HANDLE h, DWORD, LPWSTR, LPWSTR, DWORD, LPWSTR, DWORD, LPDWORD) {
    return h == &token && ++queries;
  }
};

// \\server\share goes to the underlying monitor untouched and never reaches the status manager: a
// printer the status manager does not know prints there all the same.
TEST_F(LmPort, ASharePassesThrough) {
  ShareMonitor::opens = ShareMonitor::starts = ShareMonitor::ends = ShareMonitor::closes = ShareMonitor::queries = 0;
  ShareMonitor::bytes = 0;
  MONITOR share{};
  share.pfnOpenPort = ShareMonitor::OpenPort;
  share.pfnStartDocPort = ShareMonitor::StartDocPort;
  share.pfnWritePort = ShareMonitor::WritePort;
  share.pfnEndDocPort = ShareMonitor::EndDocPort;
  share.pfnClosePort = ShareMonitor::ClosePort;
  share.pfnGetPrinterDataFromPort = ShareMonitor::GetData;
  std::u16string port = u"\\\\server\\share", printer = u"Not one of ours";
  ASSERT_TRUE(m_.pfnOpenPortEx(port.data(), printer.data(), &handle_, &share)) << GetLastError();
  DOC_INFO_1W info{printer.data(), nullptr, nullptr};
  EXPECT_TRUE(m_.pfnStartDocPort(handle_, printer.data(), 3, 1, reinterpret_cast<LPBYTE>(&info)));
  std::uint8_t data[5] = {1, 2, 3, 4, 5};
  DWORD written = 0;
  EXPECT_TRUE(m_.pfnWritePort(handle_, data, 5, &written));
  EXPECT_EQ(written, 5u);
  DWORD needed = 0;
  std::u16string value = u"GetStatus:Not one of ours";
  EXPECT_TRUE(m_.pfnGetPrinterDataFromPort(handle_, 0, value.data(), nullptr, 0, nullptr, 0, &needed));
  EXPECT_TRUE(m_.pfnEndDocPort(handle_));
  EXPECT_TRUE(m_.pfnClosePort(handle_));
  handle_ = nullptr;
  EXPECT_EQ(ShareMonitor::opens, 1);
  EXPECT_EQ(ShareMonitor::starts, 1);
  EXPECT_EQ(ShareMonitor::bytes, 5u);
  EXPECT_EQ(ShareMonitor::queries, 1);
  EXPECT_EQ(ShareMonitor::ends, 1);
  EXPECT_EQ(ShareMonitor::closes, 1);
  // Names that only look like shares go the way of every other port: the port manager opens them
  // through the monitor given, the status manager refuses the unknown printer, and the port manager
  // closes them again.
  for (const char16_t* name : {u"\\\\server", u"\\\\server\\share\\more", u"\\\\\\share"}) {
    std::u16string p = name;
    HANDLE h = nullptr;
    EXPECT_FALSE(m_.pfnOpenPortEx(p.data(), printer.data(), &h, &share));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  }
  EXPECT_EQ(ShareMonitor::opens, ShareMonitor::closes);
}

// A job deleted in the spooler while it prints is cancelled in the engine by the job watch: the rest
// of the job is refused and the printer stops within a page or so of the watch's next look.
TEST_F(LmPort, AJobDeletedInTheSpoolerIsCancelled) {
  const auto pages = Pages(8);
  const auto stream = JobStreamOf(pages);
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinterW(kPrinter, &printer, nullptr));
  std::u16string doc = u"Long job";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  const DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(job, 0u);
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc(job)) << GetLastError();
  // Two pages' worth, then the job is deleted.
  const std::size_t part = stream.size() / 4;
  ASSERT_TRUE(WriteInPieces(std::vector<std::uint8_t>(stream.begin(), stream.begin() + std::ptrdiff_t(part)), {4096}));
  ASSERT_TRUE(AbortPrinter(printer));
  Sleep(3500);
  const std::size_t printedAtCancel = Printed().size();
  DWORD written = 0;
  std::vector<std::uint8_t> rest(stream.begin() + std::ptrdiff_t(part), stream.end());
  EXPECT_FALSE(m_.pfnWritePort(handle_, rest.data(), DWORD(rest.size()), &written));
  m_.pfnEndDocPort(handle_);
  const std::size_t printed = Printed().size();
  EXPECT_LT(printed, pages.size());
  EXPECT_LE(printed, printedAtCancel + 1);
  ClosePrinter(printer);
}

// Unloading the monitor while its job watch waits ends the watch at once (through its wake event),
// not at the end of the watch's 3-second wait.
TEST_F(LmPort, UnloadingEndsTheJobWatchAtOnce) {
  Sleep(100);  // the watch has looked once and waits
  const std::uint64_t before = clock::Now();
  lm_.reset();
  EXPECT_LT(clock::Now() - before, 500u);
}

}  // namespace
}  // namespace tova::lm::test
