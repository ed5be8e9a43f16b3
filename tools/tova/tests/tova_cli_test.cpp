// The tova command line as a user meets it: bad paths and options get a clear message and exit 1 (2
// for a wrong command line), never an abort; the demo leaves a folder that is not its own alone;
// print-stream writes each page it can and reports the ones it cannot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "jobstream_format.h"
#include "page_job.h"
#include "testbed.h"
#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "tova/test/program.h"

namespace {

namespace fs = std::filesystem;
namespace em = tova::emulator;
namespace js = tova::jobstream;

using Outcome = tova::test::ProgramRun;

// `s` as one word of a shell command.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs tova (or `program` with `args` as its whole command line).
Outcome Tova(std::vector<std::string> args, const std::string& program = TOVA_EXE) {
  args.insert(args.begin(), program);
  return tova::test::RunProgram(args);
}

class TovaCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process and test alone: runs of the suite at once never share one.
    dir_ = tova::test::FreshFolder("tova_cli_" +
                                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void WritePage(const std::string& name, std::uint32_t width, std::uint32_t rows) const {
    em::PageImage p;
    p.line_bytes = (width + 7) / 8;
    p.rows = rows;
    p.bits.assign(std::size_t(p.line_bytes) * rows, 0x81);
    ASSERT_TRUE(em::WritePbm(p, Path(name)));
  }
  fs::path dir_;
};

TEST_F(TovaCli, BadPathsGetAMessageAndExit1) {
  fs::create_directories(dir_ / "folder");
  Write("text.pbm", {'h', 'e', 'l', 'l', 'o'});
  WritePage("page.pbm", 64, 8);
  WritePage("wide.pbm", 5200, 8);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"print-stream", Path("folder")}, "is a folder, not a file"},
      {{"print-stream", Path("missing.prn")}, "no such file"},
      {{"print-stream", Path("text.pbm"), "--out", Path("text.pbm")}, "cannot make the folder"},
      {{"encode-page", Path("folder"), Path("out.prn")}, "is a folder, not a file"},
      {{"encode-page", Path("missing.pbm"), Path("out.prn")}, "no such file"},
      {{"encode-page", Path("text.pbm"), Path("out.prn")}, "not a 1-bit PBM page"},
      {{"encode-page", Path("page.pbm"), Path("folder")}, "is a folder, not a file"},
      {{"encode-page", Path("wide.pbm"), Path("out.prn")}, "the VX-20 takes pages of at most 5120 dots"},
  };
  for (const Case& c : cases) {
    const Outcome o = Tova(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + ": " + o.output);
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.output.find(c.says), std::string::npos);
    EXPECT_EQ(o.output.find("no 1-bit PBM page"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.prn"));
}

TEST_F(TovaCli, OptionsACommandDoesNotTakeAreRefused) {
  const std::vector<std::string> cases[] = {
      {"devmode", "--pbm"},
      {"devmode", "--out", "x"},
      {"devmode", "file"},
      {"print-stream", "x", "--dpi", "300"},
      {"encode-page", "a.pbm", "b.prn", "--dpi", "400"},
      {"demo", "--letter"},
      {"nonsense"},
  };
  for (const auto& args : cases) {
    const Outcome o = Tova(args);
    SCOPED_TRACE(args[0] + ": " + o.output);
    EXPECT_EQ(o.exit, 2);
    EXPECT_NE(o.output.find("usage:"), std::string::npos);
  }
  EXPECT_NE(Tova({"devmode", "--pbm"}).output.find("--pbm is not an option of devmode"), std::string::npos);
  EXPECT_EQ(Tova({"devmode", "--letter"}).exit, 0);
}

TEST_F(TovaCli, TheDemoLeavesAFolderThatIsNotItsOwnAlone) {
  fs::create_directories(dir_ / "documents");
  Write("documents/letter.txt", {'D', 'e', 'a', 'r'});
  const Outcome o = Tova({"demo", "--root", Path("documents"), "--out", Path("out")});
  EXPECT_EQ(o.exit, 1) << o.output;
  EXPECT_NE(o.output.find("is not a machine root made here"), std::string::npos) << o.output;
  EXPECT_TRUE(fs::exists(dir_ / "documents" / "letter.txt"));

  Write("a-file", {'x'});
  const Outcome file = Tova({"demo", "--root", Path("a-file")});
  EXPECT_EQ(file.exit, 1);
  EXPECT_NE(file.output.find("is not a folder"), std::string::npos) << file.output;
  EXPECT_TRUE(fs::exists(dir_ / "a-file"));
}

TEST_F(TovaCli, MachineRootsAreMarkedAndOnlyTheyMayBeEmptied) {
  namespace tb = tova::testbed;
  std::string why;
  EXPECT_TRUE(tb::MayEmptyMachineRoot(dir_ / "new", &why));
  fs::create_directories(dir_ / "empty");
  EXPECT_TRUE(tb::MayEmptyMachineRoot(dir_ / "empty", &why));
  fs::create_directories(dir_ / "user");
  Write("user/notes", {'n'});
  EXPECT_FALSE(tb::MayEmptyMachineRoot(dir_ / "user", &why));
  EXPECT_NE(why.find("holds files"), std::string::npos) << why;
  Write("file", {'f'});
  EXPECT_FALSE(tb::MayEmptyMachineRoot(dir_ / "file", &why));

  tb::UseMachineRoot(dir_ / "machine");
  EXPECT_TRUE(fs::exists(dir_ / "machine" / tb::kMachineRootMarker));
  Write("machine/registry.db", {'r'});
  Write("machine/registry.changes", {'r'});
  fs::create_directories(dir_ / "machine" / "c" / "winnt");
  fs::create_directories(dir_ / "machine" / "kobj");
  EXPECT_TRUE(tb::MayEmptyMachineRoot(dir_ / "machine", &why)) << why;

  // A marker alone does not make a folder a machine root: what it holds must be a machine root's.
  Write("machine/thesis.tex", {'t'});
  EXPECT_FALSE(tb::MayEmptyMachineRoot(dir_ / "machine", &why));
  EXPECT_NE(why.find("\"thesis.tex\""), std::string::npos) << why;
  fs::remove(dir_ / "machine" / "thesis.tex");
  fs::create_symlink(dir_ / "user", dir_ / "machine" / "d");
  EXPECT_FALSE(tb::MayEmptyMachineRoot(dir_ / "machine", &why));
  fs::remove(dir_ / "machine" / "d");
  Write("machine/windows", {'w'});  // a file where the machine has a folder
  EXPECT_FALSE(tb::MayEmptyMachineRoot(dir_ / "machine", &why));
  fs::remove(dir_ / "machine" / "windows");
  EXPECT_TRUE(tb::MayEmptyMachineRoot(dir_ / "machine", &why)) << why;

  // Using a root never marks a folder that holds files of its own, and never writes into it.
  EXPECT_FALSE(tb::UseExistingMachineRoot(dir_ / "user", &why));
  EXPECT_FALSE(fs::exists(dir_ / "user" / tb::kMachineRootMarker));
  EXPECT_FALSE(tb::UseExistingMachineRoot(dir_ / "empty", &why, false));
  EXPECT_FALSE(fs::exists(dir_ / "empty" / tb::kMachineRootMarker));
  EXPECT_THROW(tb::UseMachineRoot(dir_ / "user", false), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_ / "user" / tb::kMachineRootMarker));
  EXPECT_TRUE(tb::UseExistingMachineRoot(dir_ / "empty", &why)) << why;
  EXPECT_TRUE(fs::exists(dir_ / "empty" / tb::kMachineRootMarker));
}

// Every path under `dir` with a digest of its content, to tell whether a command touched a folder.
std::map<std::string, std::size_t> Snapshot(const fs::path& dir) {
  std::map<std::string, std::size_t> seen;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::size_t digest = 0;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      digest = std::hash<std::string>()(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    seen[fs::relative(e.path(), dir).string()] = digest;
  }
  return seen;
}

// A user's folder named as the machine root, with or without a marker someone left in it: every
// command that makes or uses a root refuses it and leaves it exactly as it was.
TEST_F(TovaCli, NoCommandTouchesAUsersFolderNamedAsTheRoot) {
  struct Folder {
    const char* name;
    bool marked;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"demo", "--out", Path("out")},
      {"status", "--demo", "--seconds", "1"},
      {"job", "pause"},
      {"spooler", "--keep", "--out", Path("out")},
      {"spooler", "--out", Path("out")},
      {"print", "--out", Path("out")},
      {"print-job", Path("missing.prn"), "--out", Path("out")},
  };
  for (const Folder folder : {Folder{"user", false}, Folder{"marked", true}}) {
    const fs::path user = dir_ / folder.name;
    fs::create_directories(user / "chapters");
    Write(std::string(folder.name) + "/thesis.tex", {'\\', 'b', 'e', 'g', 'i', 'n'});
    Write(std::string(folder.name) + "/chapters/one.tex", {'1'});
    if (folder.marked) Write(std::string(folder.name) + "/" + tova::testbed::kMachineRootMarker, {'m'});
    const auto before = Snapshot(user);
    for (auto args : commands) {
      args.insert(args.begin() + 1, {"--root", user.string()});
      // A command that took the folder for a root might serve it without end; it is stopped.
      args.insert(args.begin(), {"60", TOVA_EXE});
      const Outcome o = Tova(args, "timeout");
      SCOPED_TRACE(std::string(folder.name) + ": tova " + args[2] + " " + args[5] + "\n" + o.output);
      EXPECT_EQ(o.exit, 1);
      EXPECT_EQ(Snapshot(user), before);
    }
  }
}

// A damaged registry is reported as such, naming its file and the damage, not as what it breaks further
// on (no status manager, a port that cannot be added).
TEST_F(TovaCli, ADamagedRegistryIsNamed) {
  // Machine roots as an earlier run left them (marked), whose registry was damaged since.
  for (const char* root : {"machine", "logged"}) {
    fs::create_directories(dir_ / root);
    std::ofstream(dir_ / root / ".tova-machine-root") << "made by an earlier run\n";
  }
  std::vector<std::uint8_t> garbage(8192);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(i * 131 + 7);
  Write("machine/registry.db", garbage);
  const std::vector<std::string> commands[] = {
      {"job", "pause", "--root", Path("machine")},
      {"spooler", "--keep", "--root", Path("machine"), "--emulate", "usb", "--out", Path("out")},
  };
  for (const auto& args : commands) {
    const Outcome o = Tova(args);
    SCOPED_TRACE(args[0] + ": " + o.output);
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.output.find("the registry database " + Path("machine/registry.db") + " is damaged"), std::string::npos);
    EXPECT_EQ(o.output.find("status manager"), std::string::npos);
    EXPECT_EQ(o.output.find("error 1015"), std::string::npos);
  }
  std::ifstream kept(dir_ / "machine" / "registry.db", std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), garbage);

  // A damaged log is named with the name it is kept under; the next command goes on.
  EXPECT_NE(Tova({"job", "pause", "--root", Path("logged")}).output.find("no status manager"), std::string::npos);
  ASSERT_TRUE(fs::exists(dir_ / "logged" / "registry.db"));
  Write("logged/registry.db-wal", garbage);
  const Outcome o = Tova({"job", "pause", "--root", Path("logged")});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.output.find("the log " + Path("logged/registry.db-wal")), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("kept as " + Path("logged/registry.db-wal.damaged")), std::string::npos) << o.output;
  EXPECT_TRUE(fs::exists(dir_ / "logged" / "registry.db-wal.damaged"));
  EXPECT_NE(Tova({"job", "pause", "--root", Path("logged")}).output.find("no status manager"), std::string::npos);
}

// A stream whose first page the printer cannot hold: that page is reported and not written, the
// second is written, the exit is 1.
TEST_F(TovaCli, PrintStreamWritesThePagesItCanAndReportsTheRest) {
  em::PageImage page;
  page.line_bytes = 8;
  page.rows = 20;
  page.bits.assign(8 * 20, 0x18);
  std::string error;
  std::vector<std::uint8_t> stream = tova::demo::EncodePageJob({page, page}, 600, &error);
  ASSERT_FALSE(stream.empty()) << error;
  // The first KVD_BeginPage announces 9000 rows on paper that long.
  js::PacketReader reader(stream);
  while (auto p = reader.Next()) {
    if (p->kind != js::KVD_BEGIN_PAGE) continue;
    std::uint8_t* b = stream.data() + p->offset;
    tova::StoreLe16(b + js::begin_page::kStoredLength, 8999);
    tova::StoreLe16(b + js::begin_page::kPaperLength, 9200);
    break;
  }
  Write("job.prn", stream);
  const Outcome o = Tova({"print-stream", Path("job.prn"), "--out", Path("pages")});
  EXPECT_EQ(o.exit, 1) << o.output;
  EXPECT_NE(o.output.find("page 1 not printed"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("at most 8400"), std::string::npos) << o.output;
  EXPECT_FALSE(fs::exists(dir_ / "pages" / "page-1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "pages" / "page-2.png"));
}

// print-stream reads its input in pieces and stops where the printer stops reading: 128 MB of zeros
// through a pipe are refused at the first packet, and the writer is cut off instead of the whole
// input being read.
TEST_F(TovaCli, PrintStreamStopsWhereThePrinterStopsReading) {
  const std::string script = "head -c 134217728 /dev/zero | " + Quote(TOVA_EXE) + " print-stream /dev/stdin --out " +
                             Quote(Path("out")) + "; echo \"writer ${PIPESTATUS[0]}\"";
  const Outcome o = Tova({"-c", script}, "bash");
  EXPECT_NE(o.output.find("not a job stream"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("writer 141"), std::string::npos) << o.output;  // SIGPIPE: its reader was gone
}

// encode-page reads, codes and writes one page at a time: many pages of several widths (rows whole
// words and not) give the same stream as the whole job coded at once; a page refused part-way leaves
// an earlier output as it was and no partial file behind.
TEST_F(TovaCli, EncodePageWritesManyPagesAsTheWholeJobCodes) {
  std::vector<em::PageImage> pages;
  std::vector<std::string> args = {"encode-page"};
  for (std::uint32_t n = 0; n < 24; ++n) {
    em::PageImage p;
    const std::uint32_t width = 64 + 40 * n + (n % 3) * 7;
    p.line_bytes = (width + 7) / 8;
    p.rows = 30 + 25 * n;
    p.bits.assign(std::size_t(p.line_bytes) * p.rows, 0);
    for (std::size_t i = 0; i < p.bits.size(); ++i)
      if ((i / p.line_bytes) % 7 < 4) p.bits[i] = std::uint8_t((i * 2654435761u) >> (n % 5 + 3));
    if (width % 8)
      for (std::uint32_t y = 0; y < p.rows; ++y)
        p.bits[std::size_t(y + 1) * p.line_bytes - 1] &= std::uint8_t(0xFF << (8 - width % 8));
    const std::string name = "page-" + std::to_string(n) + ".pbm";
    ASSERT_TRUE(em::WritePbm(p, Path(name)));
    em::PageImage read = *em::ReadPbmFile(Path(name));
    pages.push_back(std::move(read));
    args.push_back(Path(name));
  }
  std::string error;
  const auto want = tova::demo::EncodePageJob(pages, 600, &error);
  ASSERT_FALSE(want.empty()) << error;
  args.push_back(Path("out/job.prn"));
  const Outcome o = Tova(args);
  ASSERT_EQ(o.exit, 0) << o.output;
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(em::ReadFileBytes(Path("out/job.prn"), &got, &error)) << error;
  EXPECT_TRUE(got == want) << got.size() << " bytes written, " << want.size() << " coded";
  EXPECT_NE(o.output.find("24 page(s)"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find(std::to_string(want.size()) + " bytes"), std::string::npos) << o.output;

  WritePage("wide.pbm", 5121, 4);
  const Outcome refused = Tova({"encode-page", Path("page-0.pbm"), Path("wide.pbm"), Path("out/job.prn")});
  EXPECT_EQ(refused.exit, 1) << refused.output;
  EXPECT_NE(refused.output.find("page 2 is 5128 dots wide"), std::string::npos) << refused.output;
  ASSERT_TRUE(em::ReadFileBytes(Path("out/job.prn"), &got, &error)) << error;
  EXPECT_TRUE(got == want);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
}

}  // namespace

// encode-page writes through a temporary file of its own: a user's file named like the output with
// ".partial" survives both a written and a refused job, and the output gets an ordinary file's mode.
TEST_F(TovaCli, EncodePageTouchesNoFileButItsOutput) {
  WritePage("page.pbm", 64, 8);
  WritePage("wide.pbm", 5121, 4);
  fs::create_directories(dir_ / "out");
  Write("out/job.prn.partial", {'m', 'i', 'n', 'e'});
  Write("out/ordinary", {'o'});
  const auto mine = [&] {
    std::vector<std::uint8_t> bytes;
    std::string error;
    em::ReadFileBytes(Path("out/job.prn.partial"), &bytes, &error);
    return std::string(bytes.begin(), bytes.end());
  };
  const Outcome o = Tova({"encode-page", Path("page.pbm"), Path("out/job.prn")});
  ASSERT_EQ(o.exit, 0) << o.output;
  EXPECT_EQ(mine(), "mine");
  EXPECT_EQ(fs::status(dir_ / "out" / "job.prn").permissions(), fs::status(dir_ / "out" / "ordinary").permissions());
  const auto written = fs::file_size(dir_ / "out" / "job.prn");

  const Outcome refused = Tova({"encode-page", Path("page.pbm"), Path("wide.pbm"), Path("out/job.prn")});
  EXPECT_EQ(refused.exit, 1) << refused.output;
  EXPECT_EQ(mine(), "mine");
  EXPECT_EQ(fs::file_size(dir_ / "out" / "job.prn"), written);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 3);
}
