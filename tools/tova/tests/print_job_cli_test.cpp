// tova print-job as a user meets it: wrong ports, faults and files get a clear message and exit 2 or
// 1; a job stream goes through the engine to the emulated printer, one line per status change and
// per delivered page, the pages written as PNG.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/page_image.h"
#include "page_job.h"

namespace {

namespace fs = std::filesystem;
namespace em = tova::emulator;

struct Outcome {
  int exit = -1;
  std::string output;  // stdout and stderr
};

Outcome Tova(const std::vector<std::string>& args) {
  std::string command = "'" + std::string(TOVA_EXE) + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  Outcome o;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return o;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) o.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

class PrintJobCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tova_print_job_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    em::PageImage page;
    page.line_bytes = 32;
    page.rows = 300;
    page.bits.assign(std::size_t(page.line_bytes) * page.rows, 0);
    for (std::uint32_t y = 0; y < page.rows; y += 3) page.bits[std::size_t(y) * page.line_bytes + y % 32] = 0x81;
    std::string error;
    const auto stream = tova::demo::EncodePageJob({page, page}, 600, &error);
    ASSERT_FALSE(stream.empty()) << error;
    std::ofstream(Path("job.prn"), std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(PrintJobCli, WrongCommandLinesAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {{"print-job"}, 2, "one job stream file, please"},
      {{"print-job", "job.prn", "--port", "com1"}, 2, "--port is lpt1, usb or network, not com1"},
      {{"print-job", "job.prn", "--fault", "jam"}, 2, "a fault is KIND@PAGE"},
      {{"print-job", "job.prn", "--fault", "smoke@2"}, 2, "no fault \"smoke\""},
      {{"print-job", "job.prn", "--fault", "jam@0"}, 2, "the page of a fault is a number from 1"},
      {{"print-job", "job.prn", "--fault", "paper-out@2,source=9"}, 2, "\"source=9\" is not"},
      {{"print-job", "job.prn", "--speed", "2"}, 2, "--speed is not an option of print-job"},
      {{"print-job", "job.prn", "--out"}, 2, "--out needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "job.prn") a = Path("job.prn");
    const Outcome o = Tova(args);
    EXPECT_EQ(o.exit, c.exit) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
  }
  const Outcome missing = Tova({"print-job", Path("none.prn"), "--root", Path("machine")});
  EXPECT_EQ(missing.exit, 1) << missing.output;
  EXPECT_NE(missing.output.find("no such file"), std::string::npos) << missing.output;
}

// Through the engine on a USB port with a jam on page 2: the jam is shown, both pages are written.
TEST_F(PrintJobCli, PrintsThroughTheEngineAndShowsTheStatus) {
  const Outcome o = Tova({"print-job", Path("job.prn"), "--port", "usb", "--out", Path("out"), "--root",
                          Path("machine"), "--fault", "jam@2,clear=20", "--pbm"});
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("fault: jam at page 2, clears after 20 s"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("paper jam"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("2 page(s) delivered"), std::string::npos) << o.output;
  for (const char* file : {"page-1.png", "page-2.png", "page-1.pbm", "page-2.pbm"})
    EXPECT_TRUE(fs::exists(dir_ / "out" / file)) << file << "\n" << o.output;
}

// On a compliant network port the engine and the printer go through the last-page handshake.
TEST_F(PrintJobCli, PrintsOnACompliantNetworkPort) {
  const Outcome o =
      Tova({"print-job", Path("job.prn"), "--port", "network", "--out", Path("out"), "--root", Path("machine")});
  EXPECT_EQ(o.exit, 0) << o.output;
  EXPECT_NE(o.output.find("on the network port"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("2 page(s) delivered"), std::string::npos) << o.output;
  for (const char* file : {"page-1.png", "page-2.png"}) EXPECT_TRUE(fs::exists(dir_ / "out" / file)) << file;
}

}  // namespace
