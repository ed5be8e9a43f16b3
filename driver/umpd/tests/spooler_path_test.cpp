// TOVM2UMN as the spooler runs it: a job of an NT 4.0 printer whose printer data name TOVM2UMN goes
// through the DrvSpl entry points, and the job stream reaches the printer's port. Also the exports'
// own contracts: bad handles, null buffers, abort from another thread, no leak per job.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/umpd_support.h"
#include "tova/test/machine.h"
#include "tova/test/printer_install.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"
#include "win/system.h"

namespace tova::umpd::test {
namespace {

// Prints whole jobs on an emulated NT 4.0 machine, then drives the driver's entry points by hand.
// SpoolerPath sets up the modules, port and printer; its tests queue a stream with Spool, convert
// and send it with PrintSpooledJob, and compare the resulting job with the bytes TestPort
// received. DrvSpl builds on that fixture, starts an output job on the same printer and reads it
// back with Output after calling the exports. In those tests a job runs from startDoc through
// write and endDoc to close, and its handle is refused after close.
constexpr const char16_t* kPrinterName = u"VX-20";
constexpr const char16_t* kPort = u"USB001";

// The far end of the printer's port: keeps what it is sent, or refuses, or takes a few bytes a write.
class TestPort final : public spooler::PortDevice {
 public:
  Bytes received;
  // Any other value makes Write return it at once, with nothing received and written left as it
  // was.
  DWORD refuse = ERROR_SUCCESS;
  // The most bytes one write takes; 0 means no limit.
  std::size_t limit = 0;
  bool stall = false;  // takes nothing
  DWORD Write(std::span<const BYTE> data, DWORD& written) override {
    if (refuse) return refuse;
    // stall wins over limit. A limited or stalled write still returns ERROR_SUCCESS, so the sender
    // has to look at written: with limit 333, a write of 1000 bytes takes 333 and leaves 667 to be
    // sent again.
    const std::size_t n = stall ? 0 : limit ? std::min(limit, data.size()) : data.size();
    received.insert(received.end(), data.begin(), data.begin() + n);
    written = DWORD(n);
    return ERROR_SUCCESS;
  }
  DWORD Read(std::span<BYTE>, DWORD& read) override {
    read = 0;
    return ERROR_SUCCESS;
  }
  std::string DeviceId() override { return "MFG:Zerak;CMD:TOVA;MDL:VX-20;"; }
};

class SpoolerPath : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    system::SetFlavour(system::Flavour::NT4);
    spooler::ClearSpooledJobs();

    WCHAR dir[260];
    DWORD needed = 0;
    // The size is passed in bytes, 520 for these 260 characters.
    ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
    // NT 4.0 drivers are version 2 and live in the subfolder of that number.
    driverDir_ = std::u16string(dir) + u"\\2\\";
    ASSERT_TRUE(InstallModuleFile(driverDir_ + u"TOVM2UMN.DLL", BinFolder() / "TOVM2UMN.so"));
    ASSERT_TRUE(InstallModuleFile(driverDir_ + u"TOVM2RDN.DLL", BinFolder() / "TOVM2RDN.so"));

    ASSERT_TRUE(tova::test::RegisterDriver(
        {.driverPath = driverDir_ + u"TOVM2N.DLL", .configFile = driverDir_ + u"TOVM2UIN.DLL"}))
        << GetLastError();
    ASSERT_TRUE(
        spooler::AddPortForMonitor(kPort, spooler::kUsbMonitorName, u"USB port", PORT_TYPE_WRITE | PORT_TYPE_READ));
    // The spooler and the fixture share this object, so a test changes how the connected port
    // behaves by setting its members.
    spooler::ConnectUsbPort(kPort, device_);
    ASSERT_TRUE(tova::test::AddPrinter({.name = kPrinterName, .port = kPort}, &printer_)) << GetLastError();
    // Comes last because it writes through printer_, which AddPrinter has just filled in.
    SetDriverValue(u"TOVM2UMN.DLL");
  }
  // Also runs when an assertion stopped SetUp half way, hence the check of printer_. Faults a test
  // injected are cleared here so that they cannot reach the next test.
  void TearDown() override {
    spooler::DisconnectPort(kPort);
    spooler::ResetWriteFaults();
    fault::ResetAllocationFaults();
    if (printer_) ClosePrinter(printer_);
    spooler::ClearSpooledJobs();
    system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  void SetDriverValue(std::u16string_view name) {
    const std::u16string v(name);
    // The byte count takes in the closing null: 12 characters make (12 + 1) * 2 = 26 bytes.
    ASSERT_EQ(SetPrinterDataW(printer_, kSplUserModePrinterDriverValue, REG_SZ,
                              reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2)),
              ERROR_SUCCESS);
  }

  // Spools `stream` as the kernel-mode driver writes it: in pieces of `piece` bytes.
  DWORD Spool(std::span<const std::uint8_t> stream, std::size_t piece = 1000) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The job is only queued here; nothing is converted until PrintSpooledJob
    // gets the returned id.
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(kPrinterName, &h, nullptr));
    std::u16string name = u"Testseite";
    DOC_INFO_1W info{name.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&info));
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      DWORD written = 0;
      // The last piece may be shorter: 2500 bytes in pieces of 1000 go out as 1000, 1000 and 500.
      const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
      EXPECT_TRUE(WritePrinter(h, const_cast<std::uint8_t*>(part.data()), DWORD(part.size()), &written));
    }
    EXPECT_TRUE(EndDocPrinter(h));
    ClosePrinter(h);
    return id;
  }

  std::u16string driverDir_;
  HANDLE printer_ = nullptr;
  std::shared_ptr<TestPort> device_ = std::make_shared<TestPort>();
  // Refers into the object device_ points to, so it must be declared after device_. Assign a new
  // value to that object to reset it; pointing device_ at another one would leave this reference
  // on the old port.
  Bytes& port_ = device_->received;
};

TEST_F(SpoolerPath, JobGoesThroughTheSpoolerSideDriverToThePort) {
  const SampleDoc doc = MakeSampleDoc();
  // Pieces of 7 bytes cut frames across writes, so the parser has to carry a partial frame from
  // one call to the next.
  for (std::size_t piece : {1000, 7, 4096}) {
    port_.clear();
    device_->limit = piece == 7 ? 333 : 0;  // a port that takes part of each write
    const DWORD id = Spool(doc.stream, piece);
    DWORD out = 0;
    ASSERT_TRUE(spooler::PrintSpooledJob(id, &out)) << GetLastError();
    // The converted stream goes into a job of its own, so a new id shows that the driver ran. A
    // job sent as it is keeps its id.
    ASSERT_NE(out, id);
    const spooler::SpooledJob job = spooler::SpooledJobById(out);
    EXPECT_EQ(job.state, spooler::SpooledJob::State::Ended);
    EXPECT_EQ(job.datatype, u"RAW");
    // Even when the port takes 333 bytes at a time, nothing may be lost or sent twice.
    EXPECT_EQ(job.Bytes(), port_);
    const Printed p = Print(port_);
    ASSERT_TRUE(p.report.ok()) << p.text;
    ASSERT_EQ(p.pages.size(), doc.expected.size());
    for (std::size_t i = 0; i < p.pages.size(); ++i) EXPECT_EQ(PageDiff(p.pages[i], doc.expected[i]), "") << piece;
  }
}

TEST_F(SpoolerPath, PrinterWithoutTheValueSendsTheJobAsItIs) {
  ASSERT_EQ(DeletePrinterDataW(printer_, kSplUserModePrinterDriverValue), ERROR_SUCCESS);
  const Bytes raw = {1, 2, 3, 4, 5};
  const DWORD id = Spool(raw, 2);
  DWORD out = 0;
  ASSERT_TRUE(spooler::PrintSpooledJob(id, &out));
  EXPECT_EQ(out, id);
  EXPECT_EQ(port_, raw);
}

// A port that no port monitor of the spooler serves gets nothing; the job stream stays in the job.
TEST_F(SpoolerPath, PortWithoutMonitorKeepsTheJobStreamInTheJob) {
  spooler::DisconnectPort(kPort);
  const SampleDoc doc = MakeSampleDoc();
  DWORD out = 0;
  ASSERT_TRUE(spooler::PrintSpooledJob(Spool(doc.stream), &out)) << GetLastError();
  EXPECT_TRUE(port_.empty());
  const Printed p = Print(spooler::SpooledJobById(out).Bytes());
  EXPECT_TRUE(p.report.ok()) << p.text;
  EXPECT_EQ(p.pages.size(), 2u);
}

TEST_F(SpoolerPath, JobsThatCannotPrintFailAndSendNothing) {
  const SampleDoc doc = MakeSampleDoc();
  Bytes broken = doc.stream;
  // The fault sits in the last four bytes, so the pages before it are already converted when it is
  // found, and the port must still get nothing.
  broken[broken.size() - 4] = 0x77;  // KVD_EndJob becomes a packet of an unknown kind
  struct Case {
    const char* name;
    std::function<void()> prepare;
    DWORD error;
    const Bytes* stream;
    bool reachesPort;  // the job stream was complete; the port failed on the way
  };
  // The first three cases fail while the driver is looked up, the next three during conversion and
  // the last two at the port. Only those last two leave a complete output job. TOVM2RDN.DLL serves
  // as a module that loads but has no DrvSpl exports.
  const std::vector<Case> cases = {
      {"driver without the entry points", [&] { SetDriverValue(u"TOVM2RDN.DLL"); }, ERROR_PROC_NOT_FOUND, &doc.stream,
       false},
      {"missing driver", [&] { SetDriverValue(u"NOSUCH.DLL"); }, ERROR_MOD_NOT_FOUND, &doc.stream, false},
      {"value that is no name",
       [&] {
         const DWORD v = 7;
         SetPrinterDataW(printer_, kSplUserModePrinterDriverValue, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       },
       ERROR_INVALID_DATA, &doc.stream, false},
      {"stream the driver never writes", [] {}, ERROR_INVALID_DATA, &broken, false},
      {"failed write", [] { spooler::InjectWriteFault({.skip = 1, .count = 1, .error = ERROR_NOT_READY}); },
       ERROR_NOT_READY, &doc.stream, false},
      {"short write", [] { spooler::InjectWriteFault({.skip = 0, .count = 1, .shortWrite = true, .accept = 3}); },
       ERROR_WRITE_FAULT, &doc.stream, false},
      {"port refuses", [&] { device_->refuse = ERROR_NOT_READY; }, ERROR_NOT_READY, &doc.stream, true},
      {"port stops taking bytes", [&] { device_->stall = true; }, ERROR_WRITE_FAULT, &doc.stream, true},
  };
  for (const Case& c : cases) {
    // Undoes what the case before changed. The port is reset by assigning to the object, which
    // keeps both port_ and the spooler's connection on it.
    SetDriverValue(u"TOVM2UMN.DLL");
    *device_ = TestPort{};
    const DWORD id = Spool(*c.stream);
    // Runs after Spool, so that an injected write fault hits the converted output and not the
    // spooling of the input.
    c.prepare();
    DWORD out = 0;
    EXPECT_FALSE(spooler::PrintSpooledJob(id, &out)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_TRUE(port_.empty()) << c.name;
    // Stays 0 when no output job was started, as there is then no state to check.
    if (out) {
      EXPECT_EQ(spooler::SpooledJobById(out).state,
                c.reachesPort ? spooler::SpooledJob::State::Ended : spooler::SpooledJob::State::Aborted)
          << c.name;
    }
    spooler::ResetWriteFaults();
  }
  DWORD out = 0;
  EXPECT_FALSE(spooler::PrintSpooledJob(9999, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- the exports themselves ----------------------------------------------------------------------

struct Exports {
  // Must stay the first member: the ones below are initialised in order and look up their entry
  // points in it. It is freed only in the destructor, so the pointers hold for the whole test.
  HMODULE module = LoadLibraryW(u"TOVM2UMN.DLL");
  template <class F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
  PFN_DrvSplStartDoc startDoc = Get<PFN_DrvSplStartDoc>("DrvSplStartDoc");
  PFN_DrvSplStartPage startPage = Get<PFN_DrvSplStartPage>("DrvSplStartPage");
  PFN_DrvSplEndPage endPage = Get<PFN_DrvSplEndPage>("DrvSplEndPage");
  PFN_DrvSplWritePrinter write = Get<PFN_DrvSplWritePrinter>("DrvSplWritePrinter");
  PFN_DrvSplEndDoc endDoc = Get<PFN_DrvSplEndDoc>("DrvSplEndDoc");
  PFN_DrvSplClose close = Get<PFN_DrvSplClose>("DrvSplClose");
  PFN_DrvSplAbort abort = Get<PFN_DrvSplAbort>("DrvSplAbort");
  ~Exports() {
    if (module) FreeLibrary(module);
  }
};

// Plays the spooler's part: it owns the printer handle and the started output job that the driver
// writes into, and hands that handle to startDoc.
class DrvSpl : public SpoolerPath {
 protected:
  void SetUp() override {
    SpoolerPath::SetUp();
    // Stops the test here if the lookup gave null, before anything is called through the pointers.
    ASSERT_NE(x_.abort, nullptr);
    ASSERT_TRUE(OpenPrinterW(kPrinterName, &out_, nullptr));
    std::u16string name = u"Ausgabe";
    DOC_INFO_1W info{name.data(), nullptr, nullptr};
    outId_ = StartDocPrinterW(out_, 1, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(outId_, 0u);
  }
  void TearDown() override {
    // The results are ignored because SetUp may have stopped before out_ was opened. The document
    // ends before the base class clears the spooled jobs.
    EndDocPrinter(out_);
    ClosePrinter(out_);
    SpoolerPath::TearDown();
  }
  Bytes Output() const { return spooler::SpooledJobById(outId_).Bytes(); }
  Exports x_;
  HANDLE out_ = nullptr;
  DWORD outId_ = 0;
};

TEST_F(DrvSpl, HandlesBuffersAndLengths) {
  HANDLE job = x_.startDoc(out_, 1);
  ASSERT_NE(job, nullptr);
  // A value no call here should give, so the 0 below shows that an empty write sets the count.
  DWORD written = 99;
  EXPECT_TRUE(x_.write(job, const_cast<char*>(""), 0, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(x_.write(job, nullptr, 17, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The count equals the requested length although the call failed, so callers must go by the
  // return value.
  EXPECT_EQ(written, 17u);
  HANDLE bogus = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_FALSE(x_.write(bogus, const_cast<char*>("x"), 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(x_.startPage(bogus));
  EXPECT_TRUE(x_.startPage(job));
  EXPECT_TRUE(x_.endPage(job));
  // Ending the document does not release the handle: writes are refused from here on, but close
  // must still succeed, and only once.
  EXPECT_TRUE(x_.endDoc(job));
  EXPECT_FALSE(x_.write(job, const_cast<char*>("x"), 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(x_.close(job));
  EXPECT_FALSE(x_.close(job));
  EXPECT_FALSE(x_.endDoc(job));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Job handles live in the layer's handle table: a handle of another kind is refused and left alone,
// and CloseHandle cannot end a job.
TEST_F(DrvSpl, HandlesOfAnotherKindAreRefused) {
  // A live handle from the same table, so the exports have to check its kind and not just whether
  // it exists.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  DWORD written = 0;
  EXPECT_FALSE(x_.write(event, const_cast<char*>("x"), 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(x_.abort(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(x_.close(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SetEvent(event)) << "the event survived";
  EXPECT_TRUE(CloseHandle(event));

  HANDLE job = x_.startDoc(out_, 1);
  ASSERT_NE(job, nullptr);
  EXPECT_FALSE(CloseHandle(job));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(x_.startPage(job)) << "CloseHandle left the job alone";
  EXPECT_TRUE(x_.endDoc(job));
  EXPECT_TRUE(x_.close(job));
  EXPECT_FALSE(x_.startPage(job));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DrvSpl, StartFailsWhenMemoryRunsOut) {
  // Fails the first allocation, then the second; startDoc has to give up cleanly at either.
  for (std::uint64_t skip : {0, 1}) {
    fault::FailAllocations(skip, 1);
    EXPECT_EQ(x_.startDoc(out_, 1), nullptr) << skip;
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    fault::ResetAllocationFaults();
  }
}

// Every job frees what it allocated, whether it ends, fails or is aborted half way.
TEST_F(DrvSpl, NoLeakPerJob) {
  const SampleDoc doc = MakeSampleDoc();
  Bytes broken = doc.stream;
  broken[300] ^= 0xFF;
  for (int variant = 0; variant < 3; ++variant) {
    // Counted before startDoc, so the job's own block is part of the balance too.
    const std::int64_t live = fault::LiveBlocks();
    HANDLE job = x_.startDoc(out_, 1);
    ASSERT_NE(job, nullptr);
    const Bytes& s = variant == 1 ? broken : doc.stream;
    // Stopping at half the stream leaves the job with unfinished work that close has to free.
    const std::size_t half = variant == 2 ? s.size() / 2 : s.size();
    DWORD written = 0;
    // The result is ignored since the damaged stream of variant 1 may be refused; only the block
    // count matters here.
    x_.write(job, const_cast<std::uint8_t*>(s.data()), DWORD(half), &written);
    if (variant == 2) x_.abort(job);
    x_.endDoc(job);
    EXPECT_TRUE(x_.close(job));
    EXPECT_EQ(fault::LiveBlocks(), live) << "variant " << variant;
  }
}

// An abort from another thread while a write is in progress: the write finishes without writing
// more, and nothing reaches the job stream after the abort returned.
TEST_F(DrvSpl, AbortFromAnotherThread) {
  const SampleDoc doc = MakeSampleDoc();
  Bytes stream;
  // Twenty documents in writes of 64 bytes give the abort time to land while the writer is still
  // busy.
  for (int i = 0; i < 20; ++i) stream.insert(stream.end(), doc.stream.begin(), doc.stream.end());
  HANDLE job = x_.startDoc(out_, 1);
  ASSERT_NE(job, nullptr);
  std::atomic<bool> started{false};
  std::atomic<bool> writesOk{true};
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size(); at += 64) {
      DWORD written = 0;
      const DWORD n = DWORD(std::min<std::size_t>(64, stream.size() - at));
      // Writes after the abort must still succeed and report their full length, as SpoolBuffer
      // drops the data and returns true.
      if (!x_.write(job, stream.data() + at, n, &written) || written != n) writesOk = false;
      // Set after a write has returned, so the abort meets a job that is already under way.
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(x_.abort(job));
  // Read before the join, while the writer may still be calling write. The equal size at the end
  // then shows that neither those calls nor endDoc added anything.
  const std::size_t atAbort = Output().size();
  writer.join();
  EXPECT_TRUE(writesOk);
  EXPECT_TRUE(x_.endDoc(job));
  EXPECT_EQ(Output().size(), atAbort);
  EXPECT_TRUE(x_.close(job));
}

// Jobs on several threads at once share the renderer (its calls run under the library's one lock)
// and each still gets exactly the job stream it gets alone.
TEST_F(DrvSpl, JobsOnSeveralThreadsAtOnce) {
  const SampleDoc doc = MakeSampleDoc();
  // Each call has its own printer handle and driver job, so threads share only the loaded module
  // and its renderer. A failed ASSERT leaves just this lambda and its output empty, which the
  // final comparison catches.
  auto run = [&](Bytes* out) {
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(kPrinterName, &printer, nullptr));
    std::u16string name = u"parallel";
    DOC_INFO_1W info{name.data(), nullptr, nullptr};
    const DWORD id = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    HANDLE job = x_.startDoc(printer, id);
    ASSERT_NE(job, nullptr);
    // One job carries the document three times, so the driver also has to start afresh after each
    // end of job in the stream.
    for (int copy = 0; copy < 3; ++copy) {
      for (std::size_t at = 0; at < doc.stream.size(); at += 100) {
        DWORD written = 0;
        const DWORD n = DWORD(std::min<std::size_t>(100, doc.stream.size() - at));
        ASSERT_TRUE(x_.write(job, const_cast<std::uint8_t*>(doc.stream.data() + at), n, &written));
      }
    }
    // The driver's job is ended and closed before the printer handle it was started on.
    EXPECT_TRUE(x_.endDoc(job));
    EXPECT_TRUE(x_.close(job));
    EndDocPrinter(printer);
    ClosePrinter(printer);
    *out = spooler::SpooledJobById(id).Bytes();
  };
  Bytes alone;
  run(&alone);
  // Without this, runs that all produced nothing would compare equal.
  ASSERT_FALSE(alone.empty());
  // Sized before the threads start, because each one keeps a pointer to its element.
  std::vector<Bytes> outs(4);
  std::vector<std::thread> threads;
  for (auto& o : outs) threads.emplace_back(run, &o);
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, alone);
}

}  // namespace
}  // namespace tova::umpd::test
