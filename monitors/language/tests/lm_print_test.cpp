// The language monitor NT 4.0 build (TOVM2LMN) as the spooler drives it, with the status manager,
// the engine, the port manager and the emulated printer all real: the pages that come out are the
// pages of the job stream, in the order the job asks for.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "lm_fixture.h"
#include "tova/test/printer_change.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/thread.h"
#include "win/user.h"

namespace tova::lm::test {
namespace {

class LmPrint : public LmMachine {};

// A job stream written in odd-sized pieces (packets cut anywhere after the first 8 bytes, also inside
// a head) prints every
// page pixel for pixel, once, in order.
TEST_F(LmPrint, DirectModePagesPrintAsSent) {
  const auto pages = Pages(3);
  const auto printed = PrintJob(JobStreamOf(pages), {9, 1, 7, 3, 1000, 2, 65537, 5});
  ASSERT_EQ(printed.size(), 3u);
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(printed[i].fault, "");
    EXPECT_EQ(printed[i].image.line_bytes, pages[i].line_bytes);
    EXPECT_EQ(printed[i].image.rows, pages[i].rows);
    EXPECT_EQ(WhichPage(printed[i].image, pages), int(i));
  }
}

// The spool files of the monitor in the machine's temp folder.
std::vector<std::string> SpoolFiles() {
  WCHAR folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, folder);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(machine::MapPath(folder), ec)) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (name.starts_with("QPT") || name.starts_with("QPP")) names.push_back(name);
  }
  return names;
}

// Copies not collated, no reverse, one side: each page goes to the engine at once with the job's
// copies, and no spool file is made.
TEST_F(LmPrint, UncollatedCopiesRideOnEachPage) {
  const auto pages = Pages(2);
  const auto stream = JobStreamOf(pages, {.copies = 3});
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc()) << GetLastError();
  ASSERT_TRUE(WriteInPieces(stream, {5000}));
  EXPECT_TRUE(SpoolFiles().empty());
  ASSERT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_EQ(Order(Printed(), pages), (std::vector<int>{1, 1, 1, 2, 2, 2}));
}

struct ReplayCase {
  const char* name;
  unsigned pages;
  JobOptions job;
  std::vector<int> order;  // page numbers as printed, 0 for a blank back
};

class LmReplay : public LmMachine, public ::testing::WithParamInterface<ReplayCase> {};

// Spooled jobs: nothing reaches the engine before the job's end, both spool files exist until the
// document ends, and the printer prints the pages in the replay order.
TEST_P(LmReplay, PagesComeOutInReplayOrder) {
  const ReplayCase& c = GetParam();
  const auto pages = Pages(c.pages);
  const auto stream = JobStreamOf(pages, c.job);
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc()) << GetLastError();
  const std::vector<std::uint8_t> head(stream.begin(), stream.end() - 4), endJob(stream.end() - 4, stream.end());
  ASSERT_EQ(LoadLe16(endJob.data()), js::KVD_END_JOB);
  ASSERT_TRUE(WriteInPieces(head, {333, 4097}));
  Sleep(3000);
  EXPECT_TRUE(Printed().empty());
  EXPECT_EQ(SpoolFiles().size(), 2u);
  ASSERT_TRUE(WriteInPieces(endJob, {4})) << GetLastError();
  ASSERT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_TRUE(SpoolFiles().empty());
  const auto printed = Printed();
  EXPECT_EQ(Order(printed, pages), c.order);
  // A blank back has the size of the job's last page and nothing on it.
  for (const auto& p : printed) {
    if (WhichPage(p.image, pages) != -1) continue;
    EXPECT_EQ(p.fault, "");
    EXPECT_EQ(p.image.line_bytes, pages.back().line_bytes);
    EXPECT_EQ(p.image.rows, pages.back().rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LmReplay,
    ::testing::Values(
        ReplayCase{"TwoSidedFivePages", 5, {.duplex = 2}, {1, 3, 5, 0, 4, 2}},
        ReplayCase{
            "TwoSidedFourPagesTwoCollated", 4, {.copies = 2, .collate = 1, .duplex = 3}, {1, 3, 1, 3, 4, 2, 4, 2}},
        ReplayCase{"TwoSidedThreePagesTwoUncollated", 3, {.copies = 2, .duplex = 2}, {1, 1, 3, 3, 0, 0, 2, 2}},
        ReplayCase{
            "ReverseThreePagesTwoCollated", 3, {.copies = 2, .collate = 1, .features = 0x20}, {3, 2, 1, 3, 2, 1}},
        ReplayCase{"CollatedTwoPagesThreeCopies", 2, {.copies = 3, .collate = 1}, {1, 2, 1, 2, 1, 2}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// The printer is deleted in mid-job: the status manager drops the port's instance, later writes fail
// without touching the engine, and the end of the document still removes both spool files.
TEST_F(LmPrint, APrinterDeletedInMidJobLeavesNothingBehind) {
  const auto pages = Pages(2);
  const auto stream = JobStreamOf(pages, {.copies = 2, .collate = 1});
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc()) << GetLastError();
  const std::vector<std::uint8_t> head(stream.begin(), stream.end() - 4), endJob(stream.end() - 4, stream.end());
  ASSERT_TRUE(WriteInPieces(head, {4096}));
  ASSERT_EQ(SpoolFiles().size(), 2u);
  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(kPrinter, &printer, &admin));
  ASSERT_TRUE(DeletePrinter(printer)) << GetLastError();
  ClosePrinter(printer);
  // The status manager hears of it on its own thread. An empty write probes the port without calling
  // into the status manager (which is busy closing the engine then).
  std::vector<std::uint8_t> rest = endJob;
  DWORD written = 7;
  // The clock is virtual: each round lets virtual time and real time pass (up to 10 s of the latter).
  for (int i = 0; i < 200 && m_.pfnWritePort(handle_, rest.data(), 0, &written); ++i) {
    Sleep(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::u16string status = u"GetStatus:VX-20";
  DWORD needed = 0;
  EXPECT_FALSE(m_.pfnGetPrinterDataFromPort(handle_, 0, status.data(), nullptr, 0, nullptr, 0, &needed));
  EXPECT_FALSE(m_.pfnWritePort(handle_, rest.data(), DWORD(rest.size()), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(m_.pfnEndDocPort(handle_));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(Printed().empty());
  // The document is over: once the status manager has let the printer go, a new one is refused for
  // want of the printer, not as busy.
  Sleep(5000);
  EXPECT_FALSE(StartDoc(9));
  EXPECT_NE(GetLastError(), ERROR_BUSY);
}

// The printer is renamed in mid-job and then deleted under its new name: the status manager's rename
// reaches the port's record, so the deletion finds the job's port and lets its instance go as above.
TEST_F(LmPrint, APrinterRenamedInMidJobIsFoundUnderItsNewName) {
  const auto pages = Pages(2);
  const auto stream = JobStreamOf(pages, {.copies = 2, .collate = 1});
  ASSERT_TRUE(Open()) << GetLastError();
  ASSERT_TRUE(StartDoc()) << GetLastError();
  const std::vector<std::uint8_t> head(stream.begin(), stream.end() - 4);
  ASSERT_TRUE(WriteInPieces(head, {4096}));

  std::u16string renamed = u"VX-20 (office)";
  ASSERT_TRUE(tova::test::ChangePrinter(kPrinter, [&](PRINTER_INFO_2W& p) { p.pPrinterName = renamed.data(); }))
      << GetLastError();
  // The status manager takes in the new name when it rescans the printers: once more here, on its
  // window's thread, so that the rename is done before the printer goes.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD word = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"LP Window handle", nullptr, &type, reinterpret_cast<LPBYTE>(&word), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendMessageTimeoutW(reinterpret_cast<HWND>(std::uintptr_t(word)), WM_WININICHANGE, 0,
                                  reinterpret_cast<LPARAM>(u"devices"), SMTO_BLOCK, 10000, &result));

  HANDLE printer = nullptr;
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(renamed.c_str(), &printer, &admin)) << GetLastError();
  ASSERT_TRUE(DeletePrinter(printer)) << GetLastError();
  ClosePrinter(printer);
  // The status manager hears of it on its own thread; an empty write probes the port.
  std::vector<std::uint8_t> endJob(stream.end() - 4, stream.end());
  DWORD written = 7;
  bool refused = false;
  // The clock is virtual: each round lets virtual time and real time pass (up to a minute of the
  // latter, which a loaded machine cannot miss).
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = !m_.pfnWritePort(handle_, endJob.data(), 0, &written);
    if (refused) break;
    Sleep(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(refused) << "the port still holds the renamed printer's instance";
  EXPECT_FALSE(m_.pfnWritePort(handle_, endJob.data(), DWORD(endJob.size()), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(m_.pfnEndDocPort(handle_));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(Printed().empty());
}

// The Windows 2000/XP build and the parallel port: the same pages come out, direct and replayed.
struct BuildAndPort {
  const char16_t* module;
  Port port;
  const char* name;
};

class LmBuilds : public LmMachine, public ::testing::WithParamInterface<BuildAndPort> {
 protected:
  Port PortKind() const override { return GetParam().port; }
  const char16_t* Module() const override { return GetParam().module; }
};

TEST_P(LmBuilds, DirectAndCollatedJobsPrint) {
  const auto pages = Pages(2);
  EXPECT_EQ(Order(PrintJob(JobStreamOf(pages), {8, 999}), pages), (std::vector<int>{1, 2}));
  ASSERT_TRUE(StartDoc(8)) << GetLastError();
  ASSERT_TRUE(WriteInPieces(JobStreamOf(pages, {.copies = 2, .collate = 1}), {10000}));
  ASSERT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
  EXPECT_EQ(Order(Printed(), pages), (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Builds, LmBuilds,
                         ::testing::Values(BuildAndPort{u"TOVM2LMK", Port::Usb, "Tovm2lmkUsb"},
                                           BuildAndPort{u"TOVM2LMN", Port::Lpt1, "Tovm2lmnLpt1"}),
                         [](const ::testing::TestParamInfo<BuildAndPort>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tova::lm::test
