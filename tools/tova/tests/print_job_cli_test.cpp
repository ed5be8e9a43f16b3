// tova print-job as a user meets it: wrong ports, faults and files get a clear message and exit 2 or
// 1; a job stream goes through the engine to the emulated printer, one line per status change and
// per delivered page, the pages written as PNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/page_image.h"
#include "jobstream_format.h"
#include "page_job.h"
#include "tova/bytes.h"
#include "tova/test/program.h"

namespace {

namespace fs = std::filesystem;
namespace em = tova::emulator;

using Outcome = tova::test::ProgramRun;

Outcome Tova(std::vector<std::string> args) {
  args.insert(args.begin(), TOVA_EXE);
  return tova::test::RunProgram(args);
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
    stream_ = tova::demo::EncodePageJob({page, page}, 600, &error);
    ASSERT_FALSE(stream_.empty()) << error;
    Write("job.prn", stream_);
  }
  void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::vector<std::uint8_t> stream_;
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

// A page the engine cannot take is refused; the reason is named as print-stream names it, not given
// as the engine's error number.
TEST_F(PrintJobCli, ARefusedPageIsNamedByItsFault) {
  namespace js = tova::jobstream;
  struct Case {
    const char* name;
    int page;
    void (*edit)(std::uint8_t* beginPage);
    const char* says;
  };
  // The second page refused after the first was taken: the job is cancelled, not waited for.
  const Case cases[] = {
      {"no-line-bytes", 1, [](std::uint8_t* b) { tova::StoreLe16(b + js::begin_page::kLineBytes, 0); },
       "refused page 1: bad page setup: line bytes 0 not a positive multiple of 4"},
      {"resolution", 2, [](std::uint8_t* b) { b[js::begin_page::kResolution] = 7; },
       "refused page 2: bad field: resolution 7"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> stream = stream_;
    js::PacketReader reader(stream);
    int seen = 0;
    while (auto p = reader.Next())
      if (p->kind == js::KVD_BEGIN_PAGE && ++seen == c.page) c.edit(stream.data() + p->offset);
    const std::string name = std::string(c.name) + ".prn";
    Write(name, stream);
    const Outcome o = Tova({"print-job", Path(name), "--out", Path(c.name), "--root", Path("machine")});
    EXPECT_EQ(o.exit, 1) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("error 536870916"), std::string::npos) << o.output;
  }
}

// The stream is read in pieces and checked before anything is printed: a device that never ends is
// refused without being read, a stream that is not one job is refused at its first fault.
TEST_F(PrintJobCli, StreamsThatAreNotOneSavedJobAreRefused) {
  std::vector<std::uint8_t> twice = stream_;
  twice.insert(twice.end(), stream_.begin(), stream_.end());
  Write("twice.prn", twice);
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  Write("zeros.prn", zeros);
  struct Case {
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {"/dev/zero", "is not a saved job stream file"},
      {Path("zeros.prn"), "the stream does not start with KVD_BeginJob at byte 0"},
      {Path("twice.prn"), "data after KVD_EndJob at byte " + std::to_string(stream_.size())},
  };
  for (const Case& c : cases) {
    const Outcome o = Tova({"print-job", c.file, "--root", Path("machine"), "--out", Path("out")});
    EXPECT_EQ(o.exit, 1) << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "page-1.png")) << c.file;
  }
}

}  // namespace
