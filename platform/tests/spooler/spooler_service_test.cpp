// The spooler service as a real process: jobs from client processes over the root's socket, printed in
// order through the printer's port; job control; restart with jobs queued; another user's control
// refused; malformed messages refused. The wire format alone first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_monitors.h"
#include "win/spooler_service.h"
#include "win/system.h"
#include "win/text.h"

// Checks the spooler's message format alone, then the service as a separate process.
// SpoolerService prepares a machine root with one printer, starts the service on it and waits
// until its socket accepts; LPT1: is a plain file that Printed reads back. Clients are the test
// itself through the printer API, raw socket connections, and this same test program run again by
// RunChild, where SpoolerServiceChild.Run takes its part from the environment. Job records are
// edited only after the service has been killed. SpoolerServiceMonitor adds a language monitor
// whose log shows what the service asked of it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace wire = tova::spooler::wire;
using Bytes = std::vector<std::uint8_t>;

// ---- the wire format -----------------------------------------------------------------------------

std::vector<wire::Request> SampleRequests() {
  // Each request sets only the fields its operation carries. The round trip compares whole
  // requests, so a field that is set here but not carried on the wire would come back with its
  // default value and fail the comparison.
  std::vector<wire::Request> out;
  wire::Request q;
  q.op = wire::Op::StartDoc;
  q.printer = u"VX-20";
  q.document = u"Brief \u00e4";
  q.datatype = u"RAW";
  out.push_back(q);
  q = {};
  q.op = wire::Op::Write;
  // The 0 in the middle shows that data is counted, not ended by a zero byte.
  q.data = {1, 2, 3, 0, 255};
  out.push_back(q);
  // These four carry nothing beyond the operation itself.
  for (auto op : {wire::Op::StartPage, wire::Op::EndPage, wire::Op::EndDoc, wire::Op::Abort}) {
    q = {};
    q.op = op;
    out.push_back(q);
  }
  q = {};
  q.op = wire::Op::EnumJobs;
  q.printer = u"P";
  q.first = 2;
  q.count = 7;
  out.push_back(q);
  q = {};
  q.op = wire::Op::GetJob;
  q.printer = u"P";
  q.jobId = 9;
  out.push_back(q);
  q = {};
  q.op = wire::Op::SetJob;
  q.printer = u"P";
  q.jobId = 9;
  q.command = JOB_CONTROL_CANCEL;
  out.push_back(q);
  q = {};
  q.op = wire::Op::GetPrinterData;
  q.printer = u"P";
  q.valueName = u"GetStatus:P";
  q.count = 64;
  out.push_back(q);
  q = {};
  q.op = wire::Op::SetJobInfo;
  q.printer = u"P";
  q.jobId = 9;
  q.pagesPrinted = 0x01020304;
  out.push_back(q);
  return out;
}

// A job record carries its pages printed last, after the status text.
TEST(SpoolerWire, AJobRecordEndsWithItsPagesPrinted) {
  wire::JobRecord j{1, u"P", u"root", u"D", u"RAW", JOB_STATUS_PAUSED, 1, 3, 9, 1700000000, u"held"};
  j.pagesPrinted = 0x0A0B0C0D;
  const Bytes frame = wire::EncodeReply({0, 0, {j}});
  ASSERT_GE(frame.size(), 4u);
  // 0x0A0B0C0D lies in the last four bytes, lowest byte first. RecordsOfEarlierLayoutsAreTakenUp
  // relies on this place when it cuts a record from the end.
  EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
  const auto back = wire::DecodeReply(std::span(frame).subspan(4));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->jobs.size(), 1u);
  EXPECT_EQ(back->jobs[0], j);
}

TEST(SpoolerWire, SetJobFrameBytes) {
  wire::Request q;
  q.op = wire::Op::SetJob;
  q.printer = u"P";
  q.jobId = 0x0102;
  q.command = 3;
  // The length counts what follows it: 2 for the operation, 4 for the text count, 2 for 'P', 4 for
  // the job id and 4 for the command make 16. Text is counted in 16-bit units, so one letter has
  // count 1 and takes two bytes.
  const Bytes expected = {16, 0, 0, 0,          // body length
                          9,  0,                // operation
                          1,  0, 0, 0, 'P', 0,  // printer
                          2,  1, 0, 0,          // job id
                          3,  0, 0, 0};         // command
  EXPECT_EQ(wire::EncodeRequest(q), expected);
}

TEST(SpoolerWire, EveryMessageRoundTripsAndEveryCutOrExtraByteIsRefused) {
  for (const auto& q : SampleRequests()) {
    const Bytes frame = wire::EncodeRequest(q);
    // The first four bytes hold the body length and do not count themselves; the decoders are
    // given the body alone.
    ASSERT_EQ(tova::LoadLe32(frame.data()), frame.size() - 4);
    const std::span<const std::uint8_t> body(frame.data() + 4, frame.size() - 4);
    auto back = wire::DecodeRequest(body);
    ASSERT_TRUE(back) << int(q.op);
    EXPECT_EQ(*back, q);
    // From the empty body up to one byte short of the whole, so a length check missing on any
    // field shows up here.
    for (std::size_t n = 0; n < body.size(); ++n)
      EXPECT_FALSE(wire::DecodeRequest(body.first(n))) << int(q.op) << " cut at " << n;
    Bytes longer(body.begin(), body.end());
    longer.push_back(0);
    EXPECT_FALSE(wire::DecodeRequest(longer)) << int(q.op);
  }
  wire::Reply a{5, 6, {{1, u"P", u"root", u"D", u"RAW", JOB_STATUS_PAUSED, 1, 2, 3, 1700000000}}};
  const Bytes frame = wire::EncodeReply(a);
  const std::span<const std::uint8_t> body(frame.data() + 4, frame.size() - 4);
  ASSERT_TRUE(wire::DecodeReply(body));
  EXPECT_EQ(*wire::DecodeReply(body), a);
  // DecodeReply takes no shortened reply, even though the service does take up job records cut by
  // 4 or 8 bytes, as RecordsOfEarlierLayoutsAreTakenUp shows. Leniency for records must not find
  // its way in here.
  for (std::size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(wire::DecodeReply(body.first(n))) << n;
  EXPECT_FALSE(wire::DecodeRequest(body));  // a reply is no request
  // A reply with printer data: every cut is refused or reads as another reply (none that has the data).
  a.data = wire::PrinterData{REG_BINARY, {'F', 'A', 'K', 'E'}};
  const Bytes withData = wire::EncodeReply(a);
  const std::span<const std::uint8_t> dataBody(withData.data() + 4, withData.size() - 4);
  ASSERT_EQ(wire::DecodeReply(dataBody), a);
  for (std::size_t n = 0; n < dataBody.size(); ++n) {
    auto cut = wire::DecodeReply(dataBody.first(n));
    // A cut just where the jobs end can be a complete reply without data, so demanding a refusal
    // at every length would be too strict.
    EXPECT_TRUE(!cut || !cut->data) << n;
  }
  Bytes longer(dataBody.begin(), dataBody.end());
  longer.push_back(0);
  EXPECT_FALSE(wire::DecodeReply(longer));
}

TEST(SpoolerWire, LengthsAboveTheLimitsAreRefused) {
  struct Case {
    const char* what;
    Bytes body;
  };
  // Each body is wrong in one way. The second text case announces 5 units, 10 bytes, where 2
  // follow. The write block announces 0xffffffff bytes where 2 follow: added to an offset of 6 in
  // 32 bits that wraps round to 5, so a limit checked by adding would let it pass.
  const Case cases[] = {
      {"unknown operation", {0x77, 0}},
      {"no operation", {}},
      {"text longer than the limit", {7, 0, 0x01, 0x04, 0, 0}},  // EnumJobs, text of 1025 units
      {"text count past the body", {8, 0, 5, 0, 0, 0, 'P', 0}},
      {"write block past the body", {4, 0, 0xff, 0xff, 0xff, 0xff, 1, 2}},
      {"odd text bytes", {8, 0, 1, 0, 0, 0, 'P'}},
  };
  for (const auto& c : cases) EXPECT_FALSE(wire::DecodeRequest(c.body)) << c.what;
  // A reply claiming more jobs than a reply may carry.
  Bytes reply = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The job count is the last of these 14 bytes' fields, at offset 10. It is one above the limit
  // with no job behind it.
  tova::StoreLe32(reply.data() + 10, wire::kMaxJobsPerReply + 1);
  EXPECT_FALSE(wire::DecodeReply(reply));
  // A frame whose length is above the limit: nothing of its body is read.
  int fds[2];
  // Only the four length bytes are sent and the sending end stays open, so a reader that waited
  // for the body would hang here instead of failing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Bytes frame(4);
  tova::StoreLe32(frame.data(), wire::kMaxFrameBody + 1);
  ASSERT_TRUE(wire::WriteAll(fds[0], frame));
  Bytes body;
  EXPECT_FALSE(wire::ReadFrame(fds[1], body));
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- the service as a process --------------------------------------------------------------------

// The child halves of the tests below: they run only when a test starts them.
//   TOVA_SPOOL_CHILD=submit:DOC:DATA  submits one job through the library
//   TOVA_SPOOL_CHILD=die:DOC:DATA     starts a job, writes, and ends without EndDocPrinter
//   TOVA_SPOOL_CHILD=other:JOB        as user 65534: SetJob on JOB refused, then a job of its own
std::vector<std::string> Split(const std::string& s) {
  // "submit:first:AAAA" gives three parts. A text without a colon gives one, and a colon at the
  // end gives an empty last part. DATA must hold no colon itself, since Run asks for exactly three
  // parts.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t cut; (cut = s.find(':', start)) != std::string::npos; start = cut + 1)
    out.push_back(s.substr(start, cut - start));
  out.push_back(s.substr(start));
  return out;
}

int RawConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The caller owns the returned descriptor. A refused connection closes its socket and gives -1,
  // which StartService reads as "not up yet".
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One request over a raw connection; the reply, or nothing when the service closed the connection.
std::optional<wire::Reply> RawCall(int fd, const wire::Request& q) {
  Bytes body;
  // Also nothing when the answer does not decode, so a caller that needs the reason must read the
  // frame itself.
  if (!wire::WriteAll(fd, wire::EncodeRequest(q)) || !wire::ReadFrame(fd, body)) return std::nullopt;
  return wire::DecodeReply(body);
}

TEST(SpoolerServiceChild, Run) {
  const char* spec = std::getenv("TOVA_SPOOL_CHILD");
  // In an ordinary run the variable is not set and the test is skipped; only RunChild sets it.
  if (!spec) GTEST_SKIP();
  const auto parts = Split(spec);
  if (parts[0] == "other") {
    // Groups go first: once setuid has given up root, the process may no longer change them.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setuid(65534), 0);
    const int fd = RawConnect(std::getenv("TOVA_SPOOL_SOCKET"));
    ASSERT_GE(fd, 0);
    wire::Request q;
    q.op = wire::Op::SetJob;
    q.printer = u"VX-20";
    q.jobId = std::uint32_t(std::stoul(parts[1]));
    // The same command codes that the job's owner may use. A refusal is an ordinary answer and the
    // connection stays open for the next command.
    for (DWORD command : {JOB_CONTROL_CANCEL, JOB_CONTROL_DELETE, JOB_CONTROL_PAUSE, JOB_CONTROL_RESTART}) {
      q.command = command;
      auto a = RawCall(fd, q);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->error, ERROR_ACCESS_DENIED) << command;
    }
    wire::Request start;
    start.op = wire::Op::StartDoc;
    start.printer = u"VX-20";
    start.document = u"nobody's";
    auto a = RawCall(fd, start);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->error, 0u);
    // The reply to StartDoc carries the new job's id in its value.
    const std::uint32_t own = a->value;
    wire::Request write;
    write.op = wire::Op::Write;
    write.data = {'N'};
    // Write and EndDoc name no job: they go to the document opened on this connection.
    ASSERT_EQ(RawCall(fd, write)->error, 0u);
    wire::Request end;
    end.op = wire::Op::EndDoc;
    ASSERT_EQ(RawCall(fd, end)->error, 0u);
    q.jobId = own;  // its own job it may control
    // The pause refused above succeeds on the user's own job, so the refusals came from ownership
    // and not from the command.
    q.command = JOB_CONTROL_PAUSE;
    EXPECT_EQ(RawCall(fd, q)->error, 0u);
    ::close(fd);
    return;
  }
  // "submit" and "die" share the steps down to the write and differ only in how they end.
  ASSERT_EQ(parts.size(), 3u);
  HANDLE h = nullptr;
  std::u16string printer = u"VX-20", doc = tova::ToUtf16(parts[1]);
  ASSERT_TRUE(OpenPrinterW(printer.data(), &h, nullptr));
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  ASSERT_NE(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info)), 0u) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(h, const_cast<char*>(parts[2].data()), DWORD(parts[2].size()), &written));
  EXPECT_EQ(written, parts[2].size());
  // _Exit runs no destructors and no exit handlers, so nothing can end the document on the way
  // out; the system just closes the socket. Status 0 is reached only if the checks above held,
  // since a failed ASSERT returns from the test and the run then reports failure.
  if (parts[0] == "die") std::_Exit(0);  // no EndDocPrinter, no ClosePrinter: the client is gone
  ASSERT_TRUE(EndDocPrinter(h));
  ClosePrinter(h);
}

// Each test gets its own root with the driver, the printer VX-20 on LPT1: and, when monitor_ is
// set, a registered language monitor. SetUp does not start the service; a test calls StartService
// itself, as often as it needs, with StopService in between.
class SpoolerService : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);
    std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
    std::u16string name = u"Zerak VX-20", driver = dir + u"TOVM2N.DLL", config = dir + u"TOVM2UIN.DLL";
    DRIVER_INFO_3W di{};
    di.cVersion = 2;
    di.pName = name.data();
    di.pDriverPath = driver.data();
    di.pDataFile = driver.data();
    di.pConfigFile = config.data();
    std::u16string monitor = monitor_;
    if (!monitor.empty()) {
      di.pMonitorName = monitor.data();
      ASSERT_EQ(tova::spooler::RegisterLanguageMonitor(monitor, u"FAKELMN.DLL"), ERROR_SUCCESS);
    }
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
    out_ = root_ / "lpt1.out";
    // The socket path is asked for once the base SetUp has put the root in place.
    socket_ = tova::spooler::ServiceSocketPath();
  }
  void TearDown() override {
    // Comes first, while the root still exists. It also makes a clean exit part of each test that
    // leaves its service running.
    StopService(SIGTERM);
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  void StartService() {
    std::string portFile = "LPT1:=" + out_.string(), root = root_.string();
    std::vector<std::string> args = {TOVA_SPOOLER_SERVICE, "--root", root, "--port-file", portFile};
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What the service says on its console goes to "service.log" in the root.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appends, because some tests start the service several times and look for messages across all
    // runs in one log.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error joins standard output, so this must follow the action that opens the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&service_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // Tries for about ten seconds, 1000 times 10 ms. The probing connection is closed at once, so
    // the service sees a client that says nothing.
    for (int i = 0; i < 1000; ++i) {
      if (const int fd = RawConnect(socket_.string()); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL leaves only this helper; the calling test goes on and fails at its next step.
    FAIL() << "the service did not come up";
  }
  // Ends the service: SIGTERM lets it finish, SIGKILL stops it dead.
  void StopService(int signal) {
    // Nothing to do when no service runs. The check also keeps -1 away from kill, which would take
    // it as every process the caller may signal.
    if (service_ <= 0) return;
    ::kill(service_, signal);
    int status = 0;
    ::waitpid(service_, &status, 0);
    // Only SIGTERM promises an orderly exit. In both cases waitpid has returned by now, so the
    // files in the root no longer change under the test.
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "status " << status << "; the service said: " << TextOf(root_ / "service.log");
    }
    // Marks the service as gone, so that TearDown does not stop it a second time.
    service_ = -1;
  }

  // Runs a child half to its end; its exit status.
  int RunChild(const std::string& spec) {
    std::vector<std::string> env;
    // An inherited TOVA_MACHINE is left out, so that the child does not find two values for it;
    // its own is added below.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TOVA_MACHINE=", 13) != 0) env.emplace_back(*e);
    env.push_back("TOVA_MACHINE=" + root_.string());
    env.push_back("TOVA_SPOOL_CHILD=" + spec);
    env.push_back("TOVA_SPOOL_SOCKET=" + socket_.string());
    env.push_back("TOVA_SPOOLER=service");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SpoolerServiceChild.Run";
    // The link still points to this test program when the new process is started, so the child
    // runs the same binary, with the filter picking out the one test.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 0 only if the child's checks passed. A child ended by a signal gives -1, as does one that
    // could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Printed() const {
    // A port file that does not exist yet reads as empty.
    std::ifstream in(out_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (ten seconds at most) until the port has received `expected`; what it received.
  std::string WaitPrinted(const std::string& expected) const {
    // Waits for the number of bytes, not for their content, and returns what is there, so the
    // caller has to compare. With "free;" expected it stops at five bytes, whichever they are.
    for (int i = 0; i < 1000 && Printed().size() < expected.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Printed();
  }

  // No special access is needed to submit and list jobs; changing the printer needs
  // PRINTER_ALL_ACCESS.
  static HANDLE Open(ACCESS_MASK access = 0) {
    HANDLE h = nullptr;
    std::u16string name = u"VX-20";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    EXPECT_TRUE(OpenPrinterW(name.data(), &h, &defaults));
    return h;
  }
  static void PausePrinter(bool pause) {
    HANDLE h = Open(PRINTER_ALL_ACCESS);
    // Works without the service too: several tests resume the printer between StopService and
    // StartService, and the next run finds it resumed.
    EXPECT_TRUE(SetPrinterW(h, 0, nullptr, pause ? PRINTER_CONTROL_PAUSE : PRINTER_CONTROL_RESUME));
    ClosePrinter(h);
  }
  // Returns once the document is ended, not once it is printed; callers wait with WaitPrinted or
  // poll Status.
  static DWORD Submit(HANDLE h, const std::string& data, bool pausedFirst = false) {
    std::u16string doc = u"doc";
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(id, 0u) << GetLastError();
    // Paused while it is still spooling. After EndDocPrinter the service could already have begun
    // to print it.
    if (pausedFirst) {
      EXPECT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_PAUSE));
    }
    DWORD written = 0;
    EXPECT_TRUE(WritePrinter(h, const_cast<char*>(data.data()), DWORD(data.size()), &written));
    EXPECT_TRUE(EndDocPrinter(h));
    return id;
  }
  static std::vector<JOB_INFO_1W> Jobs(HANDLE h, std::vector<std::uint64_t>& storage) {
    DWORD needed = 0, returned = 0;
    // Asks for the size only, so its failure is expected and not checked.
    EnumJobsW(h, 0, 100, 1, nullptr, 0, &needed, &returned);
    // Rounds up to whole 8-byte units, which also aligns the structures: 100 bytes need 100 / 8 +
    // 1 = 13 units, 104 bytes. An empty queue still gets one unit and so a real buffer.
    storage.assign(needed / 8 + 1, 0);
    EXPECT_TRUE(EnumJobsW(h, 0, 100, 1, reinterpret_cast<LPBYTE>(storage.data()), needed, &needed, &returned))
        << GetLastError();
    auto* p = reinterpret_cast<JOB_INFO_1W*>(storage.data());
    // The copied structures keep pointers to text inside `storage`. They hold only while the
    // caller keeps it and does not pass it to Jobs again.
    return std::vector<JOB_INFO_1W>(p, p + returned);
  }
  static DWORD Status(HANDLE h, DWORD id) {
    std::vector<std::uint64_t> storage(512);
    DWORD needed = 0;
    // ~0u stands for a failed lookup, which the tests take as "the job has left the queue".
    if (!GetJobW(h, id, 1, reinterpret_cast<LPBYTE>(storage.data()), DWORD(storage.size() * 8), &needed)) return ~0u;
    return reinterpret_cast<JOB_INFO_1W*>(storage.data())->Status;
  }
  std::string TextOf(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path SpoolFolder() const { return root_ / "c/winnt/system32/spool/printers"; }
  // A queued job has two files, its data (.SPL) and its record (.SHD), so two jobs count as 4.
  // Files set aside end in ".damaged" and are not counted, and a folder that cannot be read counts
  // as 0.
  std::size_t SpoolFiles() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root_ / "c/winnt/system32/spool/printers", ec))
      n += e.path().extension() == ".SPL" || e.path().extension() == ".SHD";
    return n;
  }

  // The running service, or -1.
  pid_t service_ = -1;
  fs::path out_;
  fs::path socket_;
  std::u16string monitor_;  // the language monitor the driver names (the fake one), or none
};

// The same service with the driver naming a language monitor (FAKELMN, which records its calls in
// the root's "fakelm.log" and holds a write that begins with "HOLD" until the job shows as deleting).
class SpoolerServiceMonitor : public SpoolerService {
 protected:
  // Set in the constructor because SetUp, which runs after it, already reads the name when it adds
  // the driver.
  SpoolerServiceMonitor() { monitor_ = u"Fake Monitor"; }
  std::vector<std::string> Log() const {
    std::ifstream in(root_ / "fakelm.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (ten seconds at most) until the monitor has recorded `line`.
  bool WaitLogged(const std::string& line) const {
    for (int i = 0; i < 1000; ++i) {
      const auto log = Log();
      // Compares whole lines, so waiting for "end 1" is not satisfied by "end 12".
      if (std::find(log.begin(), log.end(), line) != log.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(SpoolerService, WithoutTheServiceJobsStayInProcessAndControlIsRefused) {
  tova::spooler::ClearSpooledJobs();
  HANDLE h = Open();
  const DWORD id = Submit(h, "local;");
  EXPECT_EQ(tova::spooler::SpooledJobById(id).Bytes(), (std::vector<BYTE>{'l', 'o', 'c', 'a', 'l', ';'}));
  std::vector<std::uint64_t> storage;
  const auto jobs = Jobs(h, storage);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobId, id);
  EXPECT_EQ(std::u16string(jobs[0].pDocument), u"doc");
  EXPECT_FALSE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_CANCEL));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Now the service is required, so the same StartDocPrinterW that worked above fails instead of
  // keeping the job in the process.
  tova::spooler::SetServiceUse(tova::spooler::ServiceUse::Service);
  std::u16string doc = u"d";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  EXPECT_EQ(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // The setting was made without a handle and would carry over into later tests.
  tova::spooler::SetServiceUse(tova::spooler::ServiceUse::Auto);
  ClosePrinter(h);
  tova::spooler::ClearSpooledJobs();
}

TEST_F(SpoolerService, JobsOfTwoClientProcessesPrintInOrderAndAHalfJobNever) {
  StartService();
  // Held back so that all jobs can be seen in the queue before the first one prints.
  PausePrinter(true);
  ASSERT_EQ(RunChild("submit:first:AAAA"), 0);
  ASSERT_EQ(RunChild("die:half:XXXX"), 0);
  ASSERT_EQ(RunChild("submit:second:BB"), 0);
  HANDLE h = Open();
  std::vector<std::uint64_t> storage;
  std::vector<JOB_INFO_1W> jobs;
  // The child's exit and the service's noticing of it are not tied together, so the queue is
  // polled until only the two whole jobs remain.
  for (int i = 0; i < 500 && (jobs = Jobs(h, storage)).size() != 2; ++i)  // the half job goes with its client
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(std::u16string(jobs[0].pDocument), u"first");
  EXPECT_EQ(std::u16string(jobs[1].pDocument), u"second");
  EXPECT_EQ(jobs[0].Position, 1u);
  EXPECT_EQ(jobs[1].Position, 2u);
  EXPECT_EQ(std::u16string(jobs[0].pUserName), u"root") << "the peer's user owns the job";
  EXPECT_EQ(Printed(), "") << "a paused printer holds its jobs";
  // Two jobs with two files each; nothing of the half job is left.
  EXPECT_EQ(SpoolFiles(), 4u);
  PausePrinter(false);
  EXPECT_EQ(WaitPrinted("AAAABB"), "AAAABB");
  // The last bytes reach the port before the files are removed, so this has to wait as well.
  for (int i = 0; i < 500 && SpoolFiles() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SpoolFiles(), 0u) << "a printed job leaves nothing in the spool folder";
  ClosePrinter(h);
}

TEST_F(SpoolerService, PauseResumeCancelAndAbortThroughJobControl) {
  StartService();
  HANDLE h = Open();
  // Paused jobs do not block the queue: "free;" is submitted last and yet printed first.
  const DWORD held = Submit(h, "held;", true);
  const DWORD cancelled = Submit(h, "cancelled;", true);
  ASSERT_TRUE(SetJobW(h, cancelled, 0, nullptr, JOB_CONTROL_CANCEL));
  const DWORD free = Submit(h, "free;");
  EXPECT_EQ(WaitPrinted("free;"), "free;");
  EXPECT_EQ(Status(h, held) & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED);
  // A cancelled job is gone at once, and looking it up fails like an id that never existed.
  EXPECT_EQ(Status(h, cancelled), ~0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The bytes reach the port before the job's document ends; the job leaves the queue after that.
  for (int i = 0; i < 500 && Status(h, free) != ~0u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Status(h, free), ~0u) << "a printed job leaves the queue";

  // Aborted: later writes fail, nothing prints.
  std::u16string doc = u"aborted";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  ASSERT_NE(StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info)), 0u);
  DWORD written = 0;
  char data[] = "aborted;";
  EXPECT_TRUE(WritePrinter(h, data, 8, &written));
  EXPECT_TRUE(AbortPrinter(h));
  EXPECT_FALSE(WritePrinter(h, data, 8, &written));
  EXPECT_EQ(GetLastError(), ERROR_PRINT_CANCELLED);
  EXPECT_TRUE(EndDocPrinter(h));

  struct Refused {
    DWORD job, level, command, error;
  };
  // A wrong command, a wrong job and a wrong level each have their own error.
  for (const auto& r : {Refused{held, 0, 99, ERROR_INVALID_PRINTER_COMMAND},
                        Refused{9999, 0, JOB_CONTROL_PAUSE, ERROR_INVALID_PARAMETER},
                        Refused{held, 2, JOB_CONTROL_PAUSE, ERROR_INVALID_LEVEL}}) {
    EXPECT_FALSE(SetJobW(h, r.job, r.level, nullptr, r.command));
    EXPECT_EQ(GetLastError(), r.error) << r.command;
  }
  ASSERT_TRUE(SetJobW(h, held, 0, nullptr, JOB_CONTROL_RESUME));
  // The whole output is compared, so it also shows that neither "cancelled;" nor "aborted;" went
  // out.
  EXPECT_EQ(WaitPrinted("free;held;"), "free;held;");
  ClosePrinter(h);
}

TEST_F(SpoolerService, AJobQueuedWhenTheServiceDiesPrintsOnceWhenItComesBack) {
  StartService();
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD first = Submit(h, "survivor;");
  StopService(SIGKILL);
  EXPECT_EQ(SpoolFiles(), 2u);
  // The printer is resumed while no service runs, so the next one starts printing as soon as it
  // has read the queue.
  PausePrinter(false);
  StartService();
  EXPECT_EQ(WaitPrinted("survivor;"), "survivor;");
  for (int i = 0; i < 500 && SpoolFiles() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SpoolFiles(), 0u);
  // A second restart after the job is done shows that it does not come back from the spool folder.
  StopService(SIGTERM);
  StartService();
  std::vector<std::uint64_t> storage;
  EXPECT_TRUE(Jobs(h, storage).empty());
  EXPECT_EQ(Printed(), "survivor;") << "printed exactly once";
  EXPECT_GT(Submit(h, "next;"), first) << "job ids are not given again after a restart";
  ClosePrinter(h);
}

TEST_F(SpoolerService, AJobInterruptedMidPrintIsHeldUntilRestarted) {
  StartService();
  // The pause keeps the job from printing, so that its record is still there to be edited after
  // the kill.
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD id = Submit(h, "interrupted;");
  StopService(SIGKILL);
  // Its record as the worker leaves it just before the first byte goes to the port.
  const fs::path record = root_ / "c/winnt/system32/spool/printers" / (std::to_string(id) + ".SHD");
  std::ifstream in(record, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // A record file is the body of a reply, without the four length bytes that a frame has in front.
  auto saved = wire::DecodeReply(bytes);
  ASSERT_TRUE(saved);
  saved->error = 3;  // printing
  // EncodeReply puts the length in front, so the write below starts 4 bytes in and is 4 bytes
  // shorter.
  const Bytes frame = wire::EncodeReply(*saved);
  std::ofstream(record, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(frame.data() + 4), std::streamsize(frame.size() - 4));
  PausePrinter(false);
  StartService();
  // Held with both flags: the service cannot know how much went out, so it leaves the decision to
  // the user.
  EXPECT_EQ(Status(h, id) & (JOB_STATUS_ERROR | JOB_STATUS_PAUSED), JOB_STATUS_ERROR | JOB_STATUS_PAUSED);
  // A job queued behind it prints alone: the worker, which takes jobs in order, has looked at the
  // held one and passed it by.
  Submit(h, "behind;");
  EXPECT_EQ(WaitPrinted("behind;"), "behind;") << "not printed again by itself";
  // The restart alone releases the held job; no separate resume is needed.
  ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_RESTART));
  EXPECT_EQ(WaitPrinted("behind;interrupted;"), "behind;interrupted;");
  ClosePrinter(h);
}

// A record cut short (as a failing disk leaves it) is kept aside with the job's data and named on the
// console and in the root's event log; the other jobs print, and ids go on past the damaged one.
TEST_F(SpoolerService, AnUnreadableJobRecordIsKeptAsideAndReportedNeverDeleted) {
  StartService();
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD damaged = Submit(h, "damaged;");
  const DWORD intact = Submit(h, "intact;");
  StopService(SIGKILL);
  const fs::path record = SpoolFolder() / (std::to_string(damaged) + ".SHD");
  ASSERT_TRUE(fs::exists(record));
  fs::resize_file(record, 40);
  // Kept from before the restart, to prove below that the file set aside has the same bytes.
  const Bytes cut = [&] {
    std::ifstream in(record, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }();
  PausePrinter(false);
  StartService();
  EXPECT_EQ(WaitPrinted("intact;"), "intact;");
  const fs::path aside = SpoolFolder() / (std::to_string(damaged) + ".SHD.damaged");
  const fs::path data = SpoolFolder() / (std::to_string(damaged) + ".SPL.damaged");
  ASSERT_TRUE(fs::exists(aside)) << "the record is kept aside";
  EXPECT_EQ(TextOf(aside), std::string(cut.begin(), cut.end())) << "as it was found";
  EXPECT_TRUE(fs::exists(data)) << "and so is the job's data";
  // The record was moved, not copied, so a later start does not meet the damaged one again.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_NE(TextOf(root_ / "service.log").find(aside.string()), std::string::npos) << TextOf(root_ / "service.log");
  EXPECT_NE(TextOf(root_ / "events.log").find(record.string()), std::string::npos) << "the event log names it";
  EXPECT_NE(TextOf(root_ / "events.log").find(aside.string()), std::string::npos);
  EXPECT_EQ(Status(h, damaged), ~0u);
  // Waits until the intact job has left the queue. No queued job then holds the highest id, and
  // the next one must still be above it.
  for (int i = 0; i < 500 && Status(h, intact) != ~0u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(Submit(h, "next;"), intact);
  EXPECT_EQ(WaitPrinted("intact;next;"), "intact;next;");
  StopService(SIGTERM);
  StartService();
  EXPECT_TRUE(fs::exists(aside)) << "a later start leaves it too";
  EXPECT_TRUE(fs::exists(data));
  ClosePrinter(h);
}

// A record an earlier build wrote (before jobs carried a status text) is taken up like any other.
TEST_F(SpoolerService, ARecordWithoutAStatusTextIsTakenUp) {
  StartService();
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD job = Submit(h, "older;");
  StopService(SIGKILL);
  const fs::path record = SpoolFolder() / (std::to_string(job) + ".SHD");
  ASSERT_TRUE(fs::exists(record));
  ASSERT_EQ(TextOf(record).substr(TextOf(record).size() - 4), std::string(4, '\0')) << "ends with an empty text";
  fs::resize_file(record, fs::file_size(record) - 4);
  PausePrinter(false);
  StartService();
  EXPECT_EQ(WaitPrinted("older;"), "older;");
  EXPECT_FALSE(fs::exists(SpoolFolder() / (std::to_string(job) + ".SHD.damaged")));
  ClosePrinter(h);
}

// Records of the two earlier layouts: without pages printed (cut 4 bytes), and also without a status
// text (cut 8 bytes); each is taken up and printed, none kept aside as damaged.
TEST_F(SpoolerService, RecordsOfEarlierLayoutsAreTakenUp) {
  // Four bytes are the count of pages printed. Eight also take the length of the status text,
  // which is empty here and so has no bytes of its own.
  for (const std::size_t cut : {4u, 8u}) {
    SCOPED_TRACE(cut);
    StartService();
    PausePrinter(true);
    HANDLE h = Open();
    const std::string data = "older" + std::to_string(cut) + ";";
    const DWORD job = Submit(h, data);
    StopService(SIGKILL);
    const fs::path record = SpoolFolder() / (std::to_string(job) + ".SHD");
    ASSERT_TRUE(fs::exists(record));
    fs::resize_file(record, fs::file_size(record) - cut);
    PausePrinter(false);
    // The port file grows from pass to pass: the first ends with "older4;", the second expects
    // "older4;older8;".
    const std::string before = Printed();
    StartService();
    EXPECT_EQ(WaitPrinted(before + data), before + data);
    EXPECT_FALSE(fs::exists(SpoolFolder() / (std::to_string(job) + ".SHD.damaged")));
    // Each pass starts its own service, so this one must be gone before the next begins.
    StopService(SIGTERM);
    ClosePrinter(h);
  }
}

// The printer side's count of a job's pages that came out (SetJobW level 1) is kept in the job's
// record: a kill loses none that was answered, the queue shows it, and a restart counts from 0 again.
TEST_F(SpoolerService, PagesPrintedAreKeptWithTheJobAcrossAKill) {
  StartService();
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD id = Submit(h, "counted;");
  // Reads the count from the queue listing as any program would; ~0u when the job is not listed.
  auto printed = [&]() -> DWORD {
    std::vector<std::uint64_t> storage;
    for (const auto& j : Jobs(h, storage))
      if (j.JobId == id) return j.PagesPrinted;
    return ~0u;
  };
  JOB_INFO_1W info{};
  info.JobId = id;
  info.PagesPrinted = 2;
  // Level 1 with command 0 sets the count and controls nothing.
  ASSERT_TRUE(SetJobW(h, id, 1, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();
  EXPECT_EQ(printed(), 2u);
  EXPECT_FALSE(SetJobW(h, id, 1, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetJobW(h, 9999, 1, reinterpret_cast<LPBYTE>(&info), 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "no such job";
  StopService(SIGKILL);
  // The printer is still paused, so the job stays in the queue and its count can be read again.
  StartService();
  EXPECT_EQ(printed(), 2u) << "kept across the kill";
  ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_RESTART));
  EXPECT_EQ(printed(), 0u) << "a restart prints the job from its first page";
  ClosePrinter(h);
}

// A job cut short after some of its pages came out, resumed by a service that cannot tell the pages of
// its stream apart (no splitter): it prints whole, and the service says why.
TEST_F(SpoolerService, AResumedJobWhosePagesCannotBeToldApartPrintsWholeAndSaysSo) {
  StartService();
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD id = Submit(h, "whole;");
  JOB_INFO_1W info{};
  // One page counts as out before the kill, which is what would let a resumed job go on from page
  // 2.
  info.PagesPrinted = 1;
  ASSERT_TRUE(SetJobW(h, id, 1, reinterpret_cast<LPBYTE>(&info), 0));
  StopService(SIGKILL);
  // The record as a kill mid-print leaves it.
  const fs::path record = SpoolFolder() / (std::to_string(id) + ".SHD");
  std::ifstream in(record, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  auto saved = wire::DecodeReply(bytes);
  ASSERT_TRUE(saved);
  saved->error = 3;  // printing
  const Bytes frame = wire::EncodeReply(*saved);
  std::ofstream(record, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(frame.data() + 4), std::streamsize(frame.size() - 4));
  PausePrinter(false);
  StartService();
  EXPECT_EQ(Status(h, id) & (JOB_STATUS_ERROR | JOB_STATUS_PAUSED), JOB_STATUS_ERROR | JOB_STATUS_PAUSED);
  // The event log repeats the count, so the user can tell how far the job got.
  EXPECT_NE(TextOf(root_ / "events.log").find("; 1 page(s) came out"), std::string::npos)
      << TextOf(root_ / "events.log");
  // Resumed and not restarted: a resume would go on after the pages that came out. As these cannot
  // be found in the stream, the job starts over and the log must say so.
  ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_RESUME));
  EXPECT_EQ(WaitPrinted("whole;"), "whole;");
  EXPECT_NE(TextOf(root_ / "events.log").find("job " + std::to_string(id) + " prints again from its first page"),
            std::string::npos)
      << TextOf(root_ / "events.log");
  ClosePrinter(h);
}

TEST_F(SpoolerService, AnotherUsersJobControlIsRefusedTheAdministratorsIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  StartService();
  // Keeps both users' jobs in the queue until their states have been compared.
  PausePrinter(true);
  HANDLE h = Open();
  const DWORD mine = Submit(h, "mine;");
  // All refusals are checked inside the child; 0 means that each of them held.
  ASSERT_EQ(RunChild("other:" + std::to_string(mine)), 0);
  std::vector<std::uint64_t> storage;
  auto jobs = Jobs(h, storage);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].JobId, mine);
  EXPECT_EQ(jobs[0].Status & JOB_STATUS_PAUSED, 0u) << "the other user's pause was refused";
  EXPECT_EQ(std::u16string(jobs[1].pUserName), u"nobody");
  EXPECT_EQ(jobs[1].Status & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << "its owner paused it";
  // Copied out now, so the id does not depend on the listing any more.
  const DWORD theirs = jobs[1].JobId;
  EXPECT_TRUE(SetJobW(h, theirs, 0, nullptr, JOB_CONTROL_CANCEL)) << "the root's owner administers it";
  PausePrinter(false);
  // "mine;" alone comes out, because the other user's job was cancelled before the printer was
  // resumed.
  EXPECT_EQ(WaitPrinted("mine;"), "mine;");
  ClosePrinter(h);
}

TEST_F(SpoolerService, MalformedMessagesAreRefusedAndTheServiceGoesOn) {
  StartService();
  struct Case {
    const char* what;
    Bytes frame;
    bool answered;  // an answer ERROR_INVALID_DATA before the connection ends
  };
  Bytes huge(4);
  tova::StoreLe32(huge.data(), wire::kMaxFrameBody + 1);
  // The first four bytes announce the body's length. In the answered cases the frame is whole and
  // only its body is wrong: the trailing byte has length 3 where the operation takes 2, and the
  // text count of 9 would need 18 bytes where 2 follow. In the last two the frame itself cannot be
  // read, so no answer comes.
  const Case cases[] = {
      {"unknown operation", {2, 0, 0, 0, 0x55, 0}, true},
      {"text count past the body", {8, 0, 0, 0, 8, 0, 9, 0, 0, 0, 'P', 0}, true},
      {"trailing byte", {3, 0, 0, 0, 5, 0, 0}, true},
      {"write count past the body", {8, 0, 0, 0, 4, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2}, true},
      {"frame above the limit", huge, false},
      {"frame cut short", {100, 0, 0, 0, 1, 0}, false},
  };
  for (const auto& c : cases) {
    const int fd = RawConnect(socket_.string());
    ASSERT_GE(fd, 0);
    // The sending side is then shut down, so for the frame cut short the service meets the end of
    // input instead of waiting for the other 98 bytes. The receiving side stays open for the
    // answer.
    ASSERT_TRUE(wire::WriteAll(fd, c.frame));
    ::shutdown(fd, SHUT_WR);
    Bytes body;
    const bool got = wire::ReadFrame(fd, body);
    EXPECT_EQ(got, c.answered) << c.what;
    if (got) {
      auto a = wire::DecodeReply(body);
      ASSERT_TRUE(a) << c.what;
      EXPECT_EQ(a->error, ERROR_INVALID_DATA) << c.what;
      EXPECT_FALSE(wire::ReadFrame(fd, body)) << c.what << ": the connection ends";
    }
    ::close(fd);
  }
  // Calls out of order are errors, not crashes.
  const int fd = RawConnect(socket_.string());
  wire::Request q;
  // Unlike a body that does not decode, a call out of order leaves the connection open: all four
  // go over the same one, and so does the StartDoc below.
  for (auto op : {wire::Op::Write, wire::Op::EndDoc, wire::Op::Abort, wire::Op::StartPage}) {
    q.op = op;
    auto a = RawCall(fd, q);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error, ERROR_SPL_NO_STARTDOC) << int(op);
  }
  q = {};
  q.op = wire::Op::StartDoc;
  q.printer = u"no such printer";
  EXPECT_EQ(RawCall(fd, q)->error, ERROR_INVALID_PRINTER_NAME);
  ::close(fd);
  HANDLE h = Open();
  // An ordinary job at the end shows that none of the above stopped the service.
  Submit(h, "still serving;");
  EXPECT_EQ(WaitPrinted("still serving;"), "still serving;");
  ClosePrinter(h);
}

}  // namespace

namespace {

TEST_F(SpoolerServiceMonitor, CancelWhilePrintingReachesTheMonitor) {
  StartService();
  HANDLE h = Open();
  const DWORD id = Submit(h, "HOLD;");
  const std::string n = std::to_string(id);
  // The monitor now sits inside the write, so the cancel is sure to arrive in the middle of the
  // print.
  ASSERT_TRUE(WaitLogged("hold " + n));
  EXPECT_EQ(Status(h, id) & (JOB_STATUS_PRINTING | JOB_STATUS_DELETING), JOB_STATUS_PRINTING);
  ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_CANCEL));
  EXPECT_TRUE(WaitLogged("deleting " + n)) << "the monitor sees the job deleting at levels 1 and 2";
  EXPECT_TRUE(WaitLogged("end " + n));
  std::vector<std::uint64_t> storage;
  // The service removes the job some time after the monitor has logged its end, hence the polling.
  for (int i = 0; i < 500 && !Jobs(h, storage).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Jobs(h, storage).empty()) << "the job ends when the monitor's document ends";
  const DWORD next = Submit(h, "next;");
  EXPECT_EQ(WaitPrinted("next;"), "next;") << "the port handle serves the next job";
  const auto log = Log();
  // Still a single open, so the cancelled job did not cost the port its handle.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("open LPT1: VX-20"); }), 1);
  EXPECT_TRUE(WaitLogged("end " + std::to_string(next)));
  ClosePrinter(h);
}

// SIGTERM while the monitor holds a write: the monitor sees the job end as a cancel at once, no later
// write of the job goes out, the service ends, and the next run holds the job and says why.
TEST_F(SpoolerServiceMonitor, AStopEndsThePrintUnderWayAndTheNextRunHoldsTheJob) {
  StartService();
  HANDLE h = Open();
  std::u16string doc = u"long";
  DOC_INFO_1W info{doc.data(), nullptr, nullptr};
  const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(id, 0u) << GetLastError();
  DWORD written = 0;
  // Two separate writes of 5 and 6 bytes. If the second got through, the monitor would log "write
  // 6", which is looked for below.
  for (const char* part : {"HOLD;", "after;"}) {
    std::string bytes = part;
    ASSERT_TRUE(WritePrinter(h, bytes.data(), DWORD(bytes.size()), &written));
  }
  ASSERT_TRUE(EndDocPrinter(h));
  const std::string n = std::to_string(id);
  // The stop has to come while the first write is held, with the second still waiting.
  ASSERT_TRUE(WaitLogged("hold " + n));
  ::kill(service_, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  // Not StopService, whose wait has no end: here the service gets about 30 seconds, 3000 times 10
  // ms, and is then killed, so that a hanging service fails the test instead of blocking it.
  for (int i = 0; i < 3000 && (ended = ::waitpid(service_, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended == 0) {
    ::kill(service_, SIGKILL);
    ::waitpid(service_, &status, 0);
  }
  // Set before the ASSERT below. The process has been waited for, and TearDown must not signal a
  // number the system may have given to another process.
  service_ = -1;
  ASSERT_NE(ended, 0) << "the service ends without waiting for the job";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(WaitLogged("deleting " + n)) << "the monitor sees the print end";
  const auto log = Log();
  EXPECT_EQ(std::find(log.begin(), log.end(), "write 6"), log.end()) << "the write after it never went out";
  EXPECT_EQ(SpoolFiles(), 2u) << "the job stays";

  StartService();
  // Read directly and not through Status, because pStatus points into this buffer, which has to
  // live as long as the text is used.
  std::vector<std::uint64_t> storage(512);
  DWORD needed = 0;
  ASSERT_TRUE(GetJobW(h, id, 1, reinterpret_cast<LPBYTE>(storage.data()), DWORD(storage.size() * 8), &needed));
  const auto* job = reinterpret_cast<const JOB_INFO_1W*>(storage.data());
  EXPECT_EQ(job->Status & (JOB_STATUS_ERROR | JOB_STATUS_PAUSED), JOB_STATUS_ERROR | JOB_STATUS_PAUSED);
  ASSERT_NE(job->pStatus, nullptr);
  EXPECT_NE(tova::ToUtf8(job->pStatus).find("stopped"), std::string::npos) << tova::ToUtf8(job->pStatus);
  // The message may reach the log later than the socket starts to answer, so it is polled for.
  for (int i = 0; i < 500 && TextOf(root_ / "service.log").find("holding job " + n) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(TextOf(root_ / "service.log").find("holding job " + n + " \"long\""), std::string::npos)
      << TextOf(root_ / "service.log");
  EXPECT_NE(TextOf(root_ / "events.log").find("holding job " + n), std::string::npos);
  ASSERT_TRUE(SetJobW(h, id, 0, nullptr, JOB_CONTROL_CANCEL));
  // Nothing is printing now, so the cancel takes effect at once: job and files are gone without
  // waiting.
  EXPECT_EQ(Status(h, id), ~0u);
  EXPECT_EQ(SpoolFiles(), 0u);
  ClosePrinter(h);
}

TEST_F(SpoolerServiceMonitor, PrinterDataAProgramLacksComeFromTheServicesMonitor) {
  StartService();
  HANDLE h = Open();
  BYTE data[16] = {};
  DWORD type = 0, needed = 0;
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, sizeof data, &needed), ERROR_FILE_NOT_FOUND)
      << "no port of the monitor is open before the first job";
  const DWORD id = Submit(h, "first;");
  // The port stays open after the job's end, and that is what lets the monitor answer the next
  // call.
  ASSERT_TRUE(WaitLogged("end " + std::to_string(id)));
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, sizeof data, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "FAKE");
  // Three bytes of room for a value of four; the size needed comes back through the service as
  // well.
  EXPECT_EQ(GetPrinterDataW(h, u"GetStatus:VX-20", &type, data, 3, &needed), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 4u);
  const auto log = Log();
  // The good call and the one with the short buffer. The call before the first job did not reach
  // the monitor.
  EXPECT_EQ(std::count(log.begin(), log.end(), "data 0 GetStatus:VX-20"), 2) << "asked in the service's monitor";
  ClosePrinter(h);
}

TEST_F(SpoolerServiceMonitor, PortMovedAwayClosesBeforeNextJob) {
  StartService();
  // Moving the printer to another port needs full access, which Open does not ask for by default.
  HANDLE h = Open(PRINTER_ALL_ACCESS);
  const DWORD first = Submit(h, "first;");
  ASSERT_TRUE(WaitLogged("end " + std::to_string(first)));
  std::u16string lpt2 = u"LPT2:";
  PRINTER_INFO_5W five{};
  five.pPortName = lpt2.data();
  ASSERT_TRUE(SetPrinterW(h, 5, reinterpret_cast<LPBYTE>(&five), 0)) << GetLastError();
  // LPT2: has no file behind it in StartService, so this job is followed in the monitor's log and
  // not with WaitPrinted.
  const DWORD second = Submit(h, "second;");
  ASSERT_TRUE(WaitLogged("end " + std::to_string(second)));
  const auto log = Log();
  const auto close = std::find(log.begin(), log.end(), "close");
  const auto open2 = std::find_if(log.begin(), log.end(), [](auto& l) { return l.starts_with("open LPT2: VX-20"); });
  ASSERT_NE(close, log.end()) << "the service closes LPT1 that no printer of the monitor uses now";
  // The order counts: the old port must be closed before the new one is opened.
  EXPECT_LT(close, open2);
  ClosePrinter(h);
}

TEST_F(SpoolerServiceMonitor, PausedPrinterHoldsJobsFromTheMonitor) {
  // A second printer of the driver on the same port, never paused.
  std::u16string probe = u"Probe", port = u"LPT1:", driver = u"Zerak VX-20", processor = u"WinPrint";
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = probe.data();
  pi.pPortName = port.data();
  pi.pDriverName = driver.data();
  pi.pPrintProcessor = processor.data();
  HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  ASSERT_NE(added, nullptr) << GetLastError();
  ClosePrinter(added);
  StartService();
  // Pauses VX-20 only; Probe shares its port and driver but keeps printing.
  PausePrinter(true);
  HANDLE h = Open();
  HANDLE other = nullptr;
  ASSERT_TRUE(OpenPrinterW(probe.data(), &other, nullptr)) << GetLastError();
  const DWORD id = Submit(h, "paused;");
  // A job for the other printer, queued behind it, prints alone: the worker, which takes jobs in
  // order, has looked at the paused printer's job and passed it by.
  const DWORD behind = Submit(other, "behind;");
  EXPECT_EQ(WaitPrinted("behind;"), "behind;");
  ASSERT_TRUE(WaitLogged("end " + std::to_string(behind)));
  // A "start" line names its printer, so one for VX-20 would show that its job had been handed
  // over too early.
  for (const auto& line : Log())
    EXPECT_FALSE(line.starts_with("start VX-20 ")) << "nothing of the paused printer reaches the monitor: " << line;
  ClosePrinter(other);
  PausePrinter(false);
  // The job submitted first comes out last, since it had to wait for the resume while the port
  // served the other printer.
  EXPECT_EQ(WaitPrinted("behind;paused;"), "behind;paused;");
  EXPECT_TRUE(WaitLogged("end " + std::to_string(id)));
  EXPECT_EQ(Log().front(), "init System\\CurrentControlSet\\Control\\Print\\Monitors\\Fake Monitor");
  ClosePrinter(h);
}

}  // namespace
