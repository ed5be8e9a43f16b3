// A document printed by a separate program through the spooler service, as real processes: the
// service (`tova spooler`, the emulated VX-20 at the far end of its printer's port) prints what a
// client (`tova print`) submits. On an NT 4.0 machine the client draws the pages through the GDI front
// into TOVM2N and the service prints them through the spooler-side half TOVM2UMN; on a 2000/XP machine
// the client draws them through the user-mode driver TOVM2K in its own process and submits the job
// stream as a RAW job. Either way the job goes, when it is built, through the language monitor
// (TOVM2LMN or TOVM2LMK) and the engine. Every page that comes out equals, pixel for pixel, the page
// `tova demo` prints in one process on NT 4.0. Job control from a third process: a paused printer
// holds the job; a job deleted while it prints is cancelled.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/page_image.h"
#include "testbed.h"
#include "tova/test/machine.h"
#include "tova/test/program.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_service.h"

namespace {

namespace fs = std::filesystem;
namespace em = tova::emulator;
using namespace std::chrono_literals;

// Whether the language monitor of the machine's flavour ("nt4" or "w2k") is built.
bool MonitorBuilt(const std::string& os = "nt4") {
  std::error_code ec;
  return fs::exists(tova::testbed::BuildBinFolder() / (os == "nt4" ? "TOVM2LMN.so" : "TOVM2LMK.so"), ec);
}

pid_t Spawn(const std::vector<std::string>& args, const fs::path& log) {
  return tova::test::StartProgram(args, {}, log);
}

// The service the test runs now (-1: none).
pid_t gService = -1;

// Waits for a program as tova::test::WaitForProgram does. A client that hangs most likely waits on
// the service: the service's stacks are shown first, while both still stand.
int Wait(pid_t pid) {
  if (gService > 0 && pid != gService) {
    const auto deadline = std::chrono::steady_clock::now() + tova::test::kHangBound - 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto code = tova::test::ProgramEnded(pid)) return *code;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "program %d still runs; the stacks of the service (process %d):\n", int(pid), int(gService));
    tova::test::PrintStacks(gService);
  }
  return tova::test::WaitForProgram(pid);
}

bool Answers(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

class SpoolerPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short tag: the service's socket path in the machine root must fit a socket address.
    dir_ = tova::test::FreshFolder("tsp");
    log_ = dir_ / "log.txt";
  }
  void TearDown() override {
    StopService();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void StartService(const std::string& port, const std::string& os = "nt4", const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {TOVA_EXE,    "spooler", "--root", Root().string(), "--os", os,
                                     "--emulate", port,      "--out",  Out().string(),  "--pbm"};
    args.insert(args.end(), more.begin(), more.end());
    gService = service_ = Spawn(args, log_);
    ASSERT_GT(service_, 0);
    for (int i = 0; i < 2000 && !Answers(Root() / "spooler.sock"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Answers(Root() / "spooler.sock")) << Log();
  }
  void StopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    EXPECT_EQ(Wait(service_), 0) << Log();
    service_ = gService = -1;
  }
  void KillService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGKILL);
    Wait(service_);
    service_ = gService = -1;
  }
  int Tova(const std::vector<std::string>& args) {
    std::vector<std::string> all = {TOVA_EXE};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = Spawn(all, log_);
    return pid > 0 ? Wait(pid) : -1;
  }
  // The page `tova demo` prints in one process (made once per test program).
  static const em::PageImage& Reference() {
    static std::optional<em::PageImage> page;
    if (!page) {
      const fs::path ref = fs::path("/tmp") / ("tsp-" + std::to_string(::getpid()) + "-reference");
      fs::remove_all(ref);
      const pid_t pid = Spawn({TOVA_EXE, "demo", "--root", (ref / "m").string(), "--out", ref.string(), "--pbm"},
                              ref.string() + ".log");
      EXPECT_EQ(Wait(pid), 0);
      page = em::ReadPbmFile((ref / "page-1.pbm").string()).value_or(em::PageImage{});
      fs::remove_all(ref);
      fs::remove(ref.string() + ".log");
    }
    return *page;
  }
  std::size_t Pages() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Out(), ec)) n += e.path().extension() == ".pbm";
    return n;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path Root() const { return dir_ / "m"; }
  fs::path Out() const { return dir_ / "out"; }

  fs::path dir_, log_;
  pid_t service_ = -1;
};

// A machine's flavour and its printer's port.
struct Path {
  const char* os;
  const char* port;
};
void PrintTo(const Path& p, std::ostream* out) { *out << p.os << " " << p.port; }

// Each path in a test of its own, so each stays within a test's time on a slow (sanitised) build.
class SpoolerPrintOn : public SpoolerPrint, public ::testing::WithParamInterface<Path> {};

TEST_P(SpoolerPrintOn, ThreePagesFromAnotherProgramComeOutAsPrintedInProcess) {
  const std::string port = GetParam().port, os = GetParam().os;
  if (port != "usb" && !MonitorBuilt(os)) GTEST_SKIP() << "the raw job stream is read on USB only";
  const em::PageImage& reference = Reference();
  ASSERT_GT(reference.rows, 0u);
  StartService(port, os);
  ASSERT_EQ(Tova({"print", "--root", Root().string(), "--os", os, "--pages", "3", "--emulate", port, "--out",
                  Out().string(), "--seconds", "300"}),
            0)
      << Log();
  ASSERT_EQ(Pages(), 3u) << Log();
  if (os != "nt4") {
    EXPECT_NE(Log().find("drawn through TOVM2K (a RAW job)"), std::string::npos) << Log();
    if (MonitorBuilt(os)) {
      EXPECT_NE(Log().find("(TOVM2LMK)"), std::string::npos) << Log();
    }
  }
  for (int n = 1; n <= 3; ++n) {
    const auto page = em::ReadPbmFile((Out() / ("page-" + std::to_string(n) + ".pbm")).string());
    ASSERT_TRUE(page) << n;
    EXPECT_EQ(page->line_bytes, reference.line_bytes) << n;
    EXPECT_EQ(page->rows, reference.rows) << n;
    EXPECT_TRUE(page->bits == reference.bits) << "page " << n << " differs from the page printed in process";
  }
}

// A client joining a service draws for the machine the service set up: a different --os is refused
// before anything is submitted; without --os it takes the service's flavour.
TEST_F(SpoolerPrint, AClientDrawsForTheMachineTheServiceServes) {
  const em::PageImage& reference = Reference();
  ASSERT_GT(reference.rows, 0u);
  StartService("usb", "w2k");
  EXPECT_EQ(Tova({"print", "--root", Root().string(), "--os", "nt4", "--pages", "1", "--emulate", "usb", "--out",
                  Out().string(), "--seconds", "30"}),
            1);
  EXPECT_NE(Log().find("serves a w2k machine, not nt4"), std::string::npos) << Log();
  ASSERT_EQ(Tova({"print", "--root", Root().string(), "--pages", "1", "--emulate", "usb", "--out", Out().string(),
                  "--seconds", "300"}),
            0)
      << Log();
  EXPECT_NE(Log().find("drawn through TOVM2K"), std::string::npos) << Log();
  ASSERT_EQ(Pages(), 1u) << "only the second client's job printed\n" << Log();
  const auto page = em::ReadPbmFile((Out() / "page-1.pbm").string());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->bits == reference.bits);
}

// The marks `tova print --numbered` draws: page k has k black squares in its top margin.
constexpr int kMarkTop = 8, kMarkSize = 24, kMarkStep = 48, kMarkLeft = 48, kMarkBand = 40;

int Marks(const em::PageImage& page) {
  int n = 0;
  while (n < 8 &&
         page.Pixel(std::uint32_t(kMarkLeft + n * kMarkStep + kMarkSize / 2), std::uint32_t(kMarkTop + kMarkSize / 2)))
    ++n;
  return n;
}

TEST_P(SpoolerPrintOn, TwoCollatedCopiesOfThreePagesComeOutAsSixPagesInOrder) {
  const std::string port = GetParam().port, os = GetParam().os;
  if (!MonitorBuilt(os)) GTEST_SKIP() << "collated copies are replayed by the language monitor";
  const em::PageImage& reference = Reference();
  ASSERT_GT(reference.rows, std::uint32_t(kMarkBand));
  ASSERT_EQ(Marks(reference), 0) << "the test page leaves the marks' place white";
  StartService(port, os);
  ASSERT_EQ(Tova({"print", "--root", Root().string(), "--os", os, "--pages", "3", "--copies", "2", "--collate",
                  "--numbered", "--emulate", port, "--out", Out().string(), "--seconds", "500"}),
            0)
      << Log();
  ASSERT_EQ(Pages(), 6u) << Log();
  for (int n = 1; n <= 6; ++n) {
    const auto page = em::ReadPbmFile((Out() / ("page-" + std::to_string(n) + ".pbm")).string());
    ASSERT_TRUE(page) << n;
    ASSERT_EQ(page->bits.size(), reference.bits.size()) << n;
    EXPECT_EQ(Marks(*page), (n - 1) % 3 + 1) << "page " << n << " is out of order";
    const std::size_t below = std::size_t(kMarkBand) * reference.line_bytes;
    EXPECT_TRUE(std::equal(page->bits.begin() + std::ptrdiff_t(below), page->bits.end(),
                           reference.bits.begin() + std::ptrdiff_t(below)))
        << "page " << n << " differs from the page printed in process below its mark";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SpoolerPrintOn,
                         ::testing::Values(Path{"nt4", "usb"}, Path{"nt4", "lpt1"}, Path{"nt4", "network"},
                                           Path{"w2k", "usb"}, Path{"w2k", "lpt1"}),
                         [](const auto& info) { return std::string(info.param.os) + "_" + info.param.port; });

class SpoolerJobControl : public SpoolerPrint {
 protected:
  // This process joins the service's machine root as a third program (it never empties it).
  void Join() {
    tova::testbed::UseMachineRoot(Root(), false);
    tova::spooler::SetServiceUse(tova::spooler::ServiceUse::Service);
  }
  static HANDLE Open() {
    HANDLE h = nullptr;
    std::u16string name = u"VX-20";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, &defaults)) << GetLastError();
    return h;
  }
  static std::vector<DWORD> Jobs(HANDLE h) {
    std::vector<std::uint64_t> buffer(4096);
    DWORD needed = 0, returned = 0;
    std::vector<DWORD> ids;
    if (!EnumJobsW(h, 0, 100, 1, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed, &returned))
      return ids;
    auto* jobs = reinterpret_cast<JOB_INFO_1W*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) ids.push_back(jobs[i].JobId);
    return ids;
  }
};

TEST_F(SpoolerJobControl, APausedPrinterHoldsTheJobUntilResumed) {
  StartService("usb");
  Join();
  HANDLE h = Open();
  ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
  const pid_t client = Spawn({TOVA_EXE, "print", "--root", Root().string(), "--pages", "2", "--emulate", "usb", "--out",
                              Out().string(), "--seconds", "300"},
                             log_);
  std::vector<DWORD> jobs;
  for (int i = 0; i < 6000 && (jobs = Jobs(h)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(jobs.size(), 1u) << Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Pages(), 0u) << "nothing prints while the printer is paused";
  ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_RESUME));
  EXPECT_EQ(Wait(client), 0) << Log();
  EXPECT_EQ(Pages(), 2u);
  ClosePrinter(h);
}

// On each machine flavour ("nt4", "w2k").
class SpoolerJobDelete : public SpoolerJobControl, public ::testing::WithParamInterface<const char*> {};

TEST_P(SpoolerJobDelete, AJobDeletedWhilePrintingIsCancelledInTheEngine) {
  const std::string os = GetParam();
  if (!MonitorBuilt(os)) GTEST_SKIP() << "needs the language monitor";
  StartService("usb", os);
  Join();
  HANDLE h = Open();
  const pid_t client = Spawn({TOVA_EXE, "print", "--root", Root().string(), "--os", os, "--pages", "12", "--emulate",
                              "usb", "--out", Out().string(), "--seconds", "300"},
                             log_);
  for (int i = 0; i < 12000 && Pages() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(Pages(), 0u) << Log();
  auto jobs = Jobs(h);
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(SetJobW(h, jobs[0], 0, nullptr, JOB_CONTROL_DELETE)) << GetLastError();
  for (int i = 0; i < 2000 && !Jobs(h).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Jobs(h).empty()) << "the job ends once the monitor has ended its document";
  const std::size_t after = Pages();
  // The client ends once it has seen the job go; the pages out by then are all there will be.
  EXPECT_NE(Wait(client), 0) << "the client sees its pages did not all come out";
  EXPECT_EQ(Pages(), after) << "the engine prints no more of the job";
  EXPECT_LT(Pages(), 12u);
  EXPECT_NE(Log().find("cancelling"), std::string::npos) << "the engine's status shows the job cancelling\n" << Log();
  ClosePrinter(h);
}

INSTANTIATE_TEST_SUITE_P(Os, SpoolerJobDelete, ::testing::Values("nt4", "w2k"));

// ---- a service stopped or killed and started again on its root --------------------------------------

// On each port ("usb", "network", "lpt1").
class SpoolerRestart : public SpoolerJobControl, public ::testing::WithParamInterface<const char*> {
 protected:
  // The marks of the page files in the output folder, in the order of their numbers.
  std::vector<int> MarksInOrder() const {
    std::vector<int> marks;
    for (std::size_t n = 1; n <= Pages(); ++n) {
      const auto page = em::ReadPbmFile((Out() / ("page-" + std::to_string(n) + ".pbm")).string());
      marks.push_back(page ? Marks(*page) : -1);
    }
    return marks;
  }
  // Runs `tova queue` with the words; its exit code, and its output appended to the log.
  int Queue(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"queue"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--root", Root().string()});
    return Tova(args);
  }
  pid_t Client(unsigned pages) {
    return Spawn({TOVA_EXE, "print", "--root", Root().string(), "--pages", std::to_string(pages), "--numbered",
                  "--emulate", GetParam(), "--out", Out().string(), "--seconds", "300"},
                 log_);
  }
  bool WaitFor(const std::function<bool()>& done, int tenths = 600) {
    for (int i = 0; i < tenths && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
  }
  std::size_t Count(const std::string& text) const {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// Stopped, then killed, the service starts again on its root (the port its last run added is taken
// over) and prints; every run after the first finds the root as the last one left it.
TEST_P(SpoolerRestart, TheServiceStartsAgainOnItsRootAfterAStopAndAKill) {
  const std::string port = GetParam();
  if (port != "usb" && !MonitorBuilt()) GTEST_SKIP() << "the raw job stream is read on USB only";
  StartService(port);
  StopService();
  StartService(port);
  KillService();
  StartService(port);
  ASSERT_EQ(Tova({"print", "--root", Root().string(), "--pages", "1", "--emulate", port, "--out", Out().string(),
                  "--seconds", "300"}),
            0)
      << Log();
  EXPECT_EQ(Pages(), 1u);
  EXPECT_EQ(Log().find("cannot be added"), std::string::npos) << Log();
}

// A job queued when the service is killed stays in the root: a plain start (as `tova print` makes
// when no service answers) takes it up, `tova queue` shows it, and its client, which lost contact,
// follows it to the end.
TEST_P(SpoolerRestart, AKilledServicesQueuedJobPrintsOnceItComesBackAndTheClientFollowsIt) {
  const std::string port = GetParam();
  if (port != "usb" && !MonitorBuilt()) GTEST_SKIP() << "the raw job stream is read on USB only";
  StartService(port);
  Join();
  HANDLE h = Open();
  ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
  const pid_t client = Client(2);
  // Wholly submitted (a job still being written goes with its client's connection).
  ASSERT_TRUE(WaitFor([&] { return Count("submitted to the spooler") == 1; })) << Log();
  ASSERT_EQ(Jobs(h).size(), 1u);
  const DWORD id = Jobs(h)[0];
  KillService();
  ASSERT_TRUE(WaitFor([&] { return Count("lost contact with the spooler") == 1; })) << Log();
  EXPECT_EQ(Count("has left the queue"), 0u) << "a service gone is no job gone\n" << Log();
  StartService(port);
  ASSERT_EQ(Queue({"list"}), 0);
  EXPECT_NE(Log().find("job " + std::to_string(id) + "  queued"), std::string::npos) << Log();
  ASSERT_TRUE(SetPrinterW(h, 0, nullptr, PRINTER_CONTROL_RESUME));
  EXPECT_EQ(Wait(client), 0) << Log();
  EXPECT_NE(Log().find("answers again"), std::string::npos) << Log();
  EXPECT_EQ(MarksInOrder(), (std::vector<int>{1, 2})) << Log();
  ClosePrinter(h);
}

// Killed (SIGKILL) or stopped (SIGTERM) while it prints, the service holds the job when it starts
// again and says why; `tova queue restart` prints it again from its first page. No page file is
// written over: the pages of the cut print stay, the full print follows them in order.
TEST_P(SpoolerRestart, AJobCutShortByAKillOrAStopIsHeldAndRestartedFromItsFirstPage) {
  const std::string port = GetParam();
  if (!MonitorBuilt()) GTEST_SKIP() << "needs the language monitor";
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    fs::remove_all(Root());
    fs::remove_all(Out());
    std::ofstream(log_, std::ios::trunc);
    StartService(port);
    const pid_t client = Client(2);
    // Page 1's files are whole once the service has told it.
    ASSERT_TRUE(WaitFor([&] { return Count("page 1 delivered") == 1; })) << Log();
    ::kill(service_, signal);
    const int code = Wait(service_);
    service_ = gService = -1;
    if (signal == SIGTERM) {
      EXPECT_EQ(code, 0) << Log();
    }
    const std::size_t cut = Pages();  // the pages that came out before the print ended
    StartService(port);
    ASSERT_TRUE(WaitFor([&] { return Count("holding job 1 ") > 0; })) << Log();
    EXPECT_NE(Log().find(signal == SIGKILL ? "interrupted while printing" : "stopped while printing"),
              std::string::npos)
        << Log();
    ASSERT_EQ(Queue({"list"}), 0);
    EXPECT_NE(Log().find("job 1  held ("), std::string::npos) << Log();
    ASSERT_EQ(Queue({"restart", "1"}), 0);
    EXPECT_EQ(Wait(client), 0) << Log();
    std::vector<int> expected;
    for (std::size_t n = 1; n <= cut; ++n) expected.push_back(int(n));
    expected.insert(expected.end(), {1, 2});
    EXPECT_EQ(MarksInOrder(), expected) << Log();
    StopService();
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, SpoolerRestart, ::testing::Values("usb", "network", "lpt1"));

// On each machine flavour and port ("nt4 usb", "nt4 lpt1", "w2k usb").
class SpoolerResume : public SpoolerRestart {};

// Killed (SIGKILL) or stopped (SIGTERM) while it prints, then started again on its root, the service
// holds the job with the pages that came out counted; `tova queue resume` prints the rest, so every
// page comes out once, in order, and the client sees its job through.
TEST_P(SpoolerResume, AJobCutShortByAKillOrAStopResumesWithThePageAfterThoseThatCameOut) {
  const std::string which = GetParam(), os = which.substr(0, which.find(' ')), port = which.substr(which.find(' ') + 1);
  if (!MonitorBuilt(os)) GTEST_SKIP() << "needs the language monitor";
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    fs::remove_all(Root());
    fs::remove_all(Out());
    std::ofstream(log_, std::ios::trunc);
    StartService(port, os);
    const pid_t client = Spawn({TOVA_EXE, "print", "--root", Root().string(), "--pages", "3", "--numbered", "--emulate",
                                port, "--out", Out().string(), "--seconds", "400"},
                               log_);
    // The service keeps a page printed before it says the page was delivered.
    ASSERT_TRUE(WaitFor([&] { return Count("page 1 delivered") == 1; }, 3000)) << Log();
    ::kill(service_, signal);
    const int code = Wait(service_);
    service_ = gService = -1;
    if (signal == SIGTERM) {
      EXPECT_EQ(code, 0) << Log();
    }
    const std::size_t cut = Pages();
    ASSERT_GE(cut, 1u) << Log();
    ASSERT_LT(cut, 3u) << "the job was cut short\n" << Log();
    StartService(port, os);
    ASSERT_TRUE(WaitFor([&] { return Count("holding job 1 ") > 0; })) << Log();
    EXPECT_NE(Log().find(std::to_string(cut) + " of its 3 page(s) came out"), std::string::npos) << Log();
    ASSERT_EQ(Queue({"list"}), 0);
    EXPECT_NE(Log().find("3 page(s), " + std::to_string(cut) + " printed"), std::string::npos) << Log();
    ASSERT_EQ(Queue({"resume", "1"}), 0);
    EXPECT_EQ(Wait(client), 0) << Log();
    EXPECT_NE(Log().find("job 1 resumes with page " + std::to_string(cut + 1) + " of 3"), std::string::npos) << Log();
    EXPECT_EQ(MarksInOrder(), (std::vector<int>{1, 2, 3})) << "every page once, in order\n" << Log();
    StopService();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SpoolerResume, ::testing::Values("nt4 usb", "nt4 lpt1", "w2k usb"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A root that `tova demo` made is taken up as it is: its printer prints as the demo set it up.
TEST_F(SpoolerPrint, TheServiceTakesUpARootTheDemoMade) {
  const pid_t demo = Spawn({TOVA_EXE, "demo", "--root", Root().string(), "--out", (dir_ / "demo").string()}, log_);
  ASSERT_EQ(Wait(demo), 0) << Log();
  StartService("usb", "nt4", {"--keep"});
  ASSERT_EQ(Tova({"print", "--root", Root().string(), "--pages", "1", "--emulate", "usb", "--out", Out().string(),
                  "--seconds", "300"}),
            0)
      << Log();
  EXPECT_EQ(Pages(), 1u);
}

}  // namespace
