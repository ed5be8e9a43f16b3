// Jobs through the operation table against the emulator's protocol side: page buffers from the
// engine's memory, the page queue, the job run, scheduling, sending, job requests and the cleaning
// page. The emulator takes the page records and advances its page counters one step per status read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/page_transform.h"
#include "engine_fixture.h"
#include "page_test_support.h"
#include "win/clock.h"
#include "win/sync.h"
#include "win/thread.h"
#include "win/virtual_memory.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::ProtocolPeer;

DWORD StateOf(const FlatBlock& b) { return b.words[status_block::kEngineState / 4]; }
DWORD StatusOf(const FlatBlock& b) { return b.words[status_block::kStatusWord / 4]; }

// What the device received: the page records in order.
class Received {
 public:
  explicit Received(ProtocolPeer& peer) {
    peer.SetRecordSink([this](std::span<const std::uint8_t> r) {
      std::lock_guard lock(mutex_);
      records_.emplace_back(r.begin(), r.end());
    });
  }
  std::vector<Bytes> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::size_t Count(std::uint16_t code) {
    std::size_t n = 0;
    for (const auto& r : Records()) n += LoadLe16(r.data()) == code;
    return n;
  }
  // Every record concatenated.
  Bytes Stream() {
    Bytes all;
    for (const auto& r : Records()) Append(all, r);
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> records_;
};

// The records a page sends, from KVD_BeginPage to KVD_EndPage, as parsed by the page code.
Bytes ExpectedRecords(const Bytes& pageBytes, std::uint32_t copies = 1) {
  Submitted s(pageBytes);
  DirectPageMemory memory;
  PageFixups fixups{FixSource, FixSetup};
  EXPECT_EQ(ParsePageBuffer(memory, fixups, s.page), DWORD(ERROR_SUCCESS));
  Bytes one;
  std::size_t at = s.page.beginPage;
  while (at + 4 <= s.page.size) {
    const std::uint16_t code = LoadLe16(s.page.buffer + at);
    if (code == 0) {
      at += 2;
      continue;
    }
    const std::size_t length = LoadLe16(s.page.buffer + at + 2);
    if (code != js::KVD_PAGE_INFO && code != js::KVD_JC_END_PAGE) Append(one, {s.page.buffer + at, length});
    if (code == js::KVD_END_PAGE) break;
    at += length;
  }
  Bytes all;
  for (std::uint32_t i = 0; i < copies; ++i) Append(all, one);
  return all;
}

Bytes SmallPage(unsigned seed, std::uint32_t copies = 1, std::uint32_t source = 1) {
  PageSpec spec;
  spec.copies = copies;
  spec.paperSource = source;
  return PageBytes(spec, PatternBitmap(16, 48, seed));
}

class Job : public EngineTest {
 protected:
  struct Opened {
    ProtocolPeer& peer;
    PeerPort& port;
    HANDLE h;
  };
  Opened OpenOn(DWORD kind, std::string_view portName = "USB001") {
    auto& peer = NewPeer();
    auto& port = NewPort(peer, kind);
    HANDLE h = Open(port, portName);
    EXPECT_NE(h, nullptr);
    return {peer, port, h};
  }

  // StartDoc and SetJobInfo with a KVD_BeginJob.
  void StartJob(HANDLE h, DWORD expectedPages, DWORD jobId = 7, DWORD features = 0) {
    ASSERT_TRUE(table_.StartDoc(h, nullptr, jobId, 1, nullptr));
    js::BeginJob bj;
    bj.features = features;
    auto packet = js::EncodeBeginJob(bj);
    ASSERT_TRUE(table_.SetJobInfo(h, expectedPages, nullptr, packet.data()));
  }

  // A page buffer in the engine's memory, as the language monitor builds it.
  LPVOID PageBuffer(HANDLE h, const Bytes& bytes) {
    LPVOID base = table_.Alloc(h, nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE);
    EXPECT_NE(base, nullptr);
    if (base == nullptr) return nullptr;
    EXPECT_NE(table_.Alloc(h, base, bytes.size(), MEM_COMMIT, PAGE_READWRITE), nullptr);
    std::memcpy(base, bytes.data(), bytes.size());
    return base;
  }
  BOOL Write(HANDLE h, const Bytes& bytes) {
    LPVOID buffer = PageBuffer(h, bytes);
    const BOOL ok = table_.WritePage(h, buffer, DWORD(bytes.size()));
    if (!ok && buffer != nullptr) {
      const DWORD error = GetLastError();
      table_.Free(h, buffer, 0, MEM_RELEASE);  // a refused page stays the caller's
      SetLastError(error);
    }
    return ok;
  }
  bool Ended() {
    return WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_ENDED) != 0; });
  }
};

// ---- whole jobs --------------------------------------------------------------------------------------

TEST_F(Job, FivePagesReachTheDeviceOnceEachByteForByte) {
  struct Case {
    const char* name;
    DWORD kind;
    bool burst;
  };
  const Case cases[] = {
      {"USB, WritePort until all is taken", port::PORTKIND_USB, false},
      {"own parallel port, burst writes", port::PORTKIND_DIRECT, true},
      {"USB-like kind 4, one WritePort", port::PORTKIND_LPT_USB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened = OpenOn(c.kind, c.kind == port::PORTKIND_DIRECT ? "LPT1:" : "USB001");
    [[maybe_unused]] auto& peer = opened.peer;
    [[maybe_unused]] auto& port = opened.port;
    HANDLE h = opened.h;
    Received received(peer);
    StartJob(h, 5);
    Bytes expected;
    for (unsigned i = 0; i < 5; ++i) {
      const Bytes page = SmallPage(i + 1);
      Append(expected, ExpectedRecords(page));
      ASSERT_TRUE(Write(h, page)) << i;
    }
    ASSERT_TRUE(table_.EndDoc(h));
    EXPECT_EQ(received.Stream(), expected);
    EXPECT_EQ(peer.Counters()[3], 5u);
    EXPECT_EQ(peer.CountOf(KVD_Reserve), 1u);
    EXPECT_EQ(peer.CountOf(KVD_Release), 1u);
    EXPECT_FALSE(peer.ReservedByHost());
    EXPECT_EQ(port.bursts.load() > 0, c.burst);
    EXPECT_EQ(port.headerLengths.load(), c.burst ? 1 : 0);
    EXPECT_EQ(peer.ProtocolErrors(), 0u);
    // The job shows completed with its five pages. (Its end may not show: when the notify thread is
    // still busy with the block before, the run's end goes out with the next block, and by then
    // EndDoc has cleared JS_ENDED.)
    ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) {
      return (StateOf(b) & JS_COMPLETED) && b.words[status_block::kPagesDelivered / 4] == 5;
    }));
    Close(h);
  }
}

TEST_F(Job, CopiesAreSentAndCountedAsPages) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  Received received(peer);
  StartJob(h, 3);
  const Bytes page = SmallPage(3, 3);
  ASSERT_TRUE(Write(h, page));
  ASSERT_TRUE(table_.EndDoc(h));
  EXPECT_EQ(received.Stream(), ExpectedRecords(page, 3));
  EXPECT_EQ(peer.Counters()[3], 3u);
}

// A fourth page waits until the first queued page has left the queue: after its delivery, or after
// the delivery of its last copy.
TEST_F(Job, AFourthPageWaitsForTheFirstPageToLeaveTheQueue) {
  for (std::uint32_t copies : {1u, 5u}) {
    SCOPED_TRACE(copies);
    Opened opened = OpenOn(port::PORTKIND_USB);
    [[maybe_unused]] auto& peer = opened.peer;
    [[maybe_unused]] auto& port = opened.port;
    HANDLE h = opened.h;
    peer.SetCoverOpen(true);  // nothing prints yet
    StartJob(h, copies + 3);
    ASSERT_TRUE(Write(h, SmallPage(1, copies)));
    ASSERT_TRUE(Write(h, SmallPage(2)));
    ASSERT_TRUE(Write(h, SmallPage(3)));
    std::atomic<bool> done{false};
    std::atomic<std::uint16_t> deliveredAtReturn{0};
    LPVOID fourth = PageBuffer(h, SmallPage(4));
    std::thread writer([&] {
      tova::clock::ParticipantScope participant;  // the clock waits for this thread too
      EXPECT_TRUE(table_.WritePage(h, fourth, DWORD(SmallPage(4).size())));
      deliveredAtReturn = peer.Counters()[3];
      done = true;
    });
    Sleep(5000);
    EXPECT_FALSE(done.load());
    peer.SetCoverOpen(false);
    // A guard against a hang only (real time; the engine's own waits run in virtual time).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done.load() && std::chrono::steady_clock::now() < giveUp) Sleep(100);
    if (!done.load()) {
      ADD_FAILURE() << "the fourth page was not taken; delivered " << peer.Counters()[3] << ", reads "
                    << peer.CountOf(KVD_ReadStatus) << "+" << peer.CountOf(KVD_QuickStatus);
      table_.Control(h, JOBREQ_CANCEL, 0);  // lets the writer return
    }
    writer.join();
    EXPECT_GE(deliveredAtReturn.load(), copies);
    ASSERT_TRUE(table_.EndDoc(h));
    EXPECT_EQ(peer.Counters()[3], copies + 3);
    Close(h);
  }
}

// A page error stops the job; after a resume the job goes on from the first undelivered page, which
// the work thread first lowers in resolution (600 dpi line pairs merged).
TEST_F(Job, PageErrorResendsFromTheFirstUndeliveredPageAtLowerResolution) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  Received received(peer);
  peer.Update([](DeviceState& s) { s.pageErrors = 0x01; });
  StartJob(h, 2);
  const Bytes first = SmallPage(1), second = SmallPage(2);
  ASSERT_TRUE(Write(h, first));
  ASSERT_TRUE(Write(h, second));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StatusOf(b) & PST_PAGE_STOPPED) != 0; }));
  ASSERT_TRUE(table_.Control(h, JOBREQ_RESUME, 0));
  ASSERT_TRUE(table_.EndDoc(h));
  EXPECT_GE(peer.CountOf(KVD_ClearError), 1u);
  EXPECT_EQ(peer.Counters()[3], 2u);

  // The expected stream: the first page lowered by the page code, then the second as submitted.
  Submitted s(first);
  DirectPageMemory memory;
  ASSERT_EQ(ParsePageBuffer(memory, PageFixups{FixSource, FixSetup}, s.page), DWORD(ERROR_SUCCESS));
  PageObject lowered;
  ASSERT_EQ(LowerResolution(memory, s.page, &lowered), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(lowered.resolutionCode, 1);
  Bytes expected(lowered.buffer, lowered.buffer + lowered.size);
  ReleasePageBuffer(memory, lowered);
  expected = ExpectedRecords(expected);
  Append(expected, ExpectedRecords(second));
  EXPECT_EQ(received.Stream(), expected);
}

// ---- requests ----------------------------------------------------------------------------------------

TEST_F(Job, CancelBeforeTheJobRunsIsKept) {
  for (bool afterJobInfo : {false, true}) {
    SCOPED_TRACE(afterJobInfo);
    Opened opened = OpenOn(port::PORTKIND_USB);
    [[maybe_unused]] auto& peer = opened.peer;
    [[maybe_unused]] auto& port = opened.port;
    HANDLE h = opened.h;
    const Bytes page = SmallPage(1);
    LPVOID buffer = PageBuffer(h, page);
    ASSERT_TRUE(table_.StartDoc(h, nullptr, 7, 1, nullptr));
    auto packet = js::EncodeBeginJob({});
    if (afterJobInfo) {
      ASSERT_TRUE(table_.SetJobInfo(h, 2, nullptr, packet.data()));
    }
    ASSERT_TRUE(table_.Control(h, JOBREQ_CANCEL, 0));
    if (!afterJobInfo) {
      ASSERT_TRUE(table_.SetJobInfo(h, 2, nullptr, packet.data()));
    }
    // The language monitor learns at once that pages are not wanted.
    EXPECT_EQ(table_.Alloc(h, nullptr, 4096, MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), EMON_ERROR_MEMORY_REFUSED);
    EXPECT_FALSE(table_.WritePage(h, buffer, DWORD(page.size())));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANCELLED));
    EXPECT_TRUE(table_.Free(h, buffer, 0, MEM_RELEASE));  // still the caller's
    ASSERT_TRUE(table_.EndDoc(h));
    EXPECT_EQ(peer.CountOf(KVD_Reserve), 0u);
    EXPECT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_CANCELLED) != 0; }));
    // The next document is not cancelled.
    StartJob(h, 1);
    ASSERT_TRUE(Write(h, SmallPage(2)));
    ASSERT_TRUE(table_.EndDoc(h));
    EXPECT_EQ(peer.Counters()[3], 1u);
    Close(h);
  }
}

TEST_F(Job, CancelMidJobEndsTheRunAndReleasesTheDevice) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  StartJob(h, 5);
  ASSERT_TRUE(Write(h, SmallPage(1)));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_ACTIVE) != 0; }));
  // A request for another job is refused and changes nothing; a continue must name the job, even
  // while no paper question is open (so that it cannot linger for a later one).
  const struct {
    DWORD code, jobId;
  } refused[] = {
      {JOBREQ_CANCEL, 99}, {JOBREQ_PAUSE, 6}, {JOBREQ_RESUME, 8}, {JOBREQ_CONTINUE, 0}, {JOBREQ_CONTINUE, 99}};
  for (const auto& r : refused) {
    SetLastError(0);
    EXPECT_FALSE(table_.Control(h, r.code, r.jobId)) << std::hex << r.code << " " << r.jobId;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << std::hex << r.code << " " << r.jobId;
  }
  EXPECT_TRUE(table_.Control(h, JOBREQ_CONTINUE, 7));  // nothing to go on with: no effect
  ASSERT_TRUE(table_.Control(h, JOBREQ_CANCEL, 7));
  ASSERT_TRUE(table_.EndDoc(h));
  // JS_CANCELLED comes with the run's end (JS_ENDED itself may be cleared by EndDoc before it shows).
  EXPECT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_CANCELLED) != 0; }));
  EXPECT_FALSE(peer.ReservedByHost());
  EXPECT_LT(peer.Counters()[3], 5u);
}

TEST_F(Job, PauseHoldsTheJobAndResumeLetsItFinish) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  StartJob(h, 3);
  peer.SetCoverOpen(true);
  ASSERT_TRUE(Write(h, SmallPage(1)));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_ACTIVE) != 0; }));
  ASSERT_TRUE(table_.Control(h, JOBREQ_PAUSE, 0));
  peer.SetCoverOpen(false);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StatusOf(b) & PST_PAUSED) != 0; }));
  ASSERT_TRUE(WaitForBlock([&](const FlatBlock&) { return peer.CountOf(KVD_Pause) > 0; }));
  ASSERT_TRUE(Write(h, SmallPage(2)));
  Sleep(5000);
  EXPECT_EQ(peer.Counters()[3], 0u);  // nothing goes while paused
  const std::size_t from = BlockCount();
  ASSERT_TRUE(table_.Control(h, JOBREQ_RESUME, 0));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return !(StatusOf(b) & PST_PAUSED); }, from));
  ASSERT_TRUE(Write(h, SmallPage(3)));
  ASSERT_TRUE(table_.EndDoc(h));
  EXPECT_EQ(peer.Counters()[3], 3u);
}

TEST_F(Job, AnEmptySourceIsReportedAndRefillingItLetsTheJobGoOn) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  peer.SetPaperOut(1, true);  // the drawer; the manual feed still has paper
  StartJob(h, 2);
  ASSERT_TRUE(Write(h, SmallPage(1)));
  ASSERT_TRUE(Write(h, SmallPage(2)));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StatusOf(b) & PST_SOURCE_EMPTY) != 0; }));
  EXPECT_EQ(peer.Counters()[0], 0u);
  peer.SetPaperOut(1, false);
  ASSERT_TRUE(table_.EndDoc(h));
  EXPECT_EQ(peer.Counters()[3], 2u);
  EXPECT_TRUE(WaitForBlock(
      [](const FlatBlock& b) { return (StateOf(b) & JS_COMPLETED) && !(StatusOf(b) & PST_SOURCE_EMPTY); }));
}

// On a network port, the drawer runs empty as the device is about to pick page 2, with pages 2 and 3
// already sent (the last one held by the last-page handshake): no
// page is left to check, yet the empty source shows while page 1 is the last delivered, and a
// refill lets the job end with every page.
TEST_F(Job, ASourceRunningEmptyUnderPagesAlreadySentIsReported) {
  Opened opened = OpenOn(port::PORTKIND_COMPLIANT);
  auto& peer = opened.peer;
  HANDLE h = opened.h;
  peer.PlanFault({.kind = emulator::FaultKind::PaperOut, .page = 2, .source = 1});
  StartJob(h, 3);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(Write(h, SmallPage(n)));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) {
    return (StatusOf(b) & PST_SOURCE_EMPTY) && b.words[status_block::kPagesDelivered / 4] == 1;
  }));
  peer.ClearFault(emulator::FaultKind::PaperOut);
  ASSERT_TRUE(table_.EndDoc(h));
  EXPECT_EQ(peer.Counters()[3], 3u);
  EXPECT_TRUE(WaitForBlock(
      [](const FlatBlock& b) { return (StateOf(b) & JS_COMPLETED) && !(StatusOf(b) & PST_SOURCE_EMPTY); }));
}

TEST_F(Job, PagesWithoutAJobAreRefusedAndStayTheCallers) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  const Bytes page = SmallPage(1);
  LPVOID buffer = PageBuffer(h, page);
  EXPECT_FALSE(table_.WritePage(h, buffer, DWORD(page.size())));
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 7, 1, nullptr));
  EXPECT_FALSE(table_.WritePage(h, buffer, DWORD(page.size())));  // a document, but no job
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  // Still the caller's: its bytes are intact and it can be freed.
  EXPECT_EQ(std::memcmp(buffer, page.data(), page.size()), 0);
  EXPECT_TRUE(table_.Free(h, buffer, 0, MEM_RELEASE));
  // A malformed buffer is refused with the page code's reason.
  auto packet = js::EncodeBeginJob({});
  ASSERT_TRUE(table_.SetJobInfo(h, 1, nullptr, packet.data()));
  Bytes bad = page;
  StoreLe16(bad.data() + 2, 99);  // KVD_PageInfo shorter than 100
  EXPECT_FALSE(Write(h, bad));
  EXPECT_EQ(GetLastError(), EMON_ERROR_BAD_DATA);
  ASSERT_TRUE(table_.EndDoc(h));
}

TEST_F(Job, UsbWritesThatTakeNothingEndInAnErrorNotASpin) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  port.zeroWrites = true;
  StartJob(h, 1);
  // The commands go nowhere either: the port is dead, and the job ends cancelled.
  ASSERT_TRUE(Write(h, SmallPage(1)));
  ASSERT_TRUE(table_.EndDoc(h));
  // The first record that went nowhere ended the page, and the port's error ended the job.
  EXPECT_LT(port.writes.load(), 100);
  EXPECT_EQ(peer.Counters()[0], 0u);
  EXPECT_EQ(peer.CountOf(KVD_Release), 1u);
  EXPECT_FALSE(peer.ReservedByHost());
}

// ---- status while a job runs -------------------------------------------------------------------------

TEST_F(Job, StatusTableWhilePrinting) {
  struct Case {
    const char* name;
    std::function<void(DeviceState&)> change;
    DWORD absent;  // not raised while the job runs
  };
  const Case cases[] = {
      {"toner empty while printing", [](DeviceState& s) { s.tonerEmpty = true; }, PST_TONER_EMPTY},
      {"another host's reservation, not while printing", [](DeviceState& s) { s.reservedByOtherHost = true; },
       PST_DEVICE_BUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened = OpenOn(port::PORTKIND_USB);
    [[maybe_unused]] auto& peer = opened.peer;
    [[maybe_unused]] auto& port = opened.port;
    HANDLE h = opened.h;
    peer.SetCoverOpen(true);  // the job waits, active
    StartJob(h, 1);
    ASSERT_TRUE(Write(h, SmallPage(1)));
    ASSERT_TRUE(WaitForBlock([&](const FlatBlock& b) { return (StateOf(b) & JS_ACTIVE) && peer.ReservedByHost(); }));
    const std::size_t from = BlockCount();
    peer.Update(c.change);
    Sleep(5000);
    const auto blocks = Blocks();
    for (std::size_t i = from; i < blocks.size(); ++i) {
      if (StateOf(blocks[i]) & JS_ACTIVE) {
        EXPECT_EQ(StatusOf(blocks[i]) & c.absent, 0u);
      }
    }
    ASSERT_TRUE(table_.Control(h, JOBREQ_CANCEL, 0));
    ASSERT_TRUE(table_.EndDoc(h));
    Close(h);
  }
}

TEST_F(Job, PauseIsSentOnlyToAReadyEngine) {
  for (std::uint16_t engineState : {std::uint16_t(3), std::uint16_t(1)}) {
    SCOPED_TRACE(engineState);
    Opened opened = OpenOn(port::PORTKIND_USB);
    [[maybe_unused]] auto& peer = opened.peer;
    [[maybe_unused]] auto& port = opened.port;
    HANDLE h = opened.h;
    peer.Update([&](DeviceState& s) { s.engineState = engineState; });
    peer.SetCoverOpen(true);
    StartJob(h, 1);
    ASSERT_TRUE(Write(h, SmallPage(1)));
    ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_ACTIVE) != 0; }));
    ASSERT_TRUE(table_.Control(h, JOBREQ_PAUSE, 0));
    Sleep(5000);
    EXPECT_EQ(peer.CountOf(KVD_Pause), engineState == 3 ? 1u : 0u);  // asked once, not again at each read
    ASSERT_TRUE(table_.Control(h, JOBREQ_CANCEL, 0));
    ASSERT_TRUE(table_.EndDoc(h));
    Close(h);
  }
}

TEST_F(Job, IdleErrorClearingEndsTheLastJobsResult) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  StartJob(h, 1);
  ASSERT_TRUE(Write(h, SmallPage(1)));
  ASSERT_TRUE(table_.EndDoc(h));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StateOf(b) & JS_COMPLETED) != 0; }));
  auto after = [&](auto change, auto pred) {
    const std::size_t from = BlockCount();
    change();
    EXPECT_TRUE(WaitForBlock(pred, from));
  };
  after([&] { peer.SetJam(true); }, [](const FlatBlock& b) { return (StatusOf(b) & PST_PAPER_JAM) != 0; });
  after([&] { peer.SetJam(false); }, [](const FlatBlock& b) { return !(StatusOf(b) & PST_PAPER_JAM); });
  EXPECT_TRUE(StateOf(Blocks().back()) & JS_COMPLETED);  // a jam is not one of the idle errors
  after([&] { peer.SetCoverOpen(true); }, [](const FlatBlock& b) { return (StatusOf(b) & PST_COVER_OPEN) != 0; });
  EXPECT_TRUE(StateOf(Blocks().back()) & JS_COMPLETED);
  after([&] { peer.SetCoverOpen(false); }, [](const FlatBlock& b) { return !(StatusOf(b) & PST_COVER_OPEN); });
  EXPECT_EQ(StateOf(Blocks().back()) & (JS_COMPLETED | JS_CANCELLED), 0u);
}

TEST_F(Job, FedPageFieldsAndBoundedFormName) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  StartJob(h, 1);
  PageSpec spec;
  spec.pageFormat = 11;  // A5, engine paper code 3
  spec.copies = 1;
  spec.pageHeight = 4960;
  Bytes page = PageBytes(spec, PatternBitmap(16, 48, 5));
  js::PageInfo info = *js::DecodePageInfo(page);
  info.SetFormName(std::u16string(40, u'F'));  // no terminator within the 32-character field
  auto infoBytes = js::EncodePageInfo(info);
  std::copy(infoBytes.begin(), infoBytes.end(), page.begin());
  ASSERT_TRUE(Write(h, page));
  ASSERT_TRUE(table_.EndDoc(h));
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return b.words[21] == 11; }));
  FlatBlock b;
  for (const auto& x : Blocks())
    if (x.words[21] == 11) b = x;
  EXPECT_EQ(b.words[8], 1u);
  EXPECT_EQ(b.words[9], 1u);
  EXPECT_EQ(b.words[18], 5700u);
  EXPECT_EQ(b.words[19], 2480u * 1129 / 1000 + 878);
  EXPECT_EQ(b.words[20], 2322u);
  EXPECT_EQ(b.formName, TString(32, 'F'));
}

// ---- memory ------------------------------------------------------------------------------------------

TEST_F(Job, AllocWaitsForMemoryAndShowsHostMemoryLow) {
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  StartJob(h, 1);
  LPVOID range = table_.Alloc(h, nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(range, nullptr);
  LPVOID held = table_.Alloc(h, nullptr, 64 << 10, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(held, nullptr);
  tova::fault::SetVirtualCommitLimit(tova::fault::VirtualCommittedBytes() + 16384);
  // The waiting alloc runs on a thread made by CreateThread: it takes part in the virtual clock from its
  // creation, so the clock does not run out the waits below while that thread still heads for the
  // memory queue (a std::thread is not waited for, and the block's time-out passed in a few real ms).
  struct AllocCall {
    const OperationTable* table;
    HANDLE engine;
    LPVOID range;
    std::atomic<LPVOID> got{nullptr};
  } call{&table_, h, range};
  auto alloc = [](LPVOID parameter) -> DWORD {
    auto& c = *static_cast<AllocCall*>(parameter);
    c.got = c.table->Alloc(c.engine, c.range, 32768, MEM_COMMIT, PAGE_READWRITE);
    return 0;
  };
  HANDLE t = CreateThread(nullptr, 0, alloc, &call, 0, nullptr);
  ASSERT_NE(t, nullptr);
  std::atomic<LPVOID>& got = call.got;
  EXPECT_TRUE(WaitForBlock([](const FlatBlock& b) { return (StatusOf(b) & PST_HOST_MEMORY_LOW) != 0; }));
  EXPECT_EQ(got.load(), nullptr);
  const std::size_t from = BlockCount();
  EXPECT_TRUE(table_.Free(h, held, 0, MEM_RELEASE));
  for (DWORD waited = 0; got.load() == nullptr && waited < 10000; waited += 100) Sleep(100);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  tova::fault::SetVirtualCommitLimit(0);
  EXPECT_EQ(got.load(), range);
  EXPECT_TRUE(WaitForBlock([](const FlatBlock& b) { return !(StatusOf(b) & PST_HOST_MEMORY_LOW); }, from));
  EXPECT_TRUE(table_.Free(h, range, 0, MEM_RELEASE));
  ASSERT_TRUE(table_.EndDoc(h));
}

// ---- cleaning page -----------------------------------------------------------------------------------

TEST_F(Job, CleaningPageCarriesTheGuardAndCanBeCancelled) {
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1", "PrintGuard", 0x1234);
  Opened opened = OpenOn(port::PORTKIND_USB);
  [[maybe_unused]] auto& peer = opened.peer;
  [[maybe_unused]] auto& port = opened.port;
  HANDLE h = opened.h;
  peer.Update([](DeviceState& s) { s.guard = 0x1234; });
  Sleep(3000);  // the first polls
  // Marks are taken before the request: the engine may publish its block before Control returns.
  auto cleaning = [](const FlatBlock& b) { return (StatusOf(b) & PST_CLEANING) != 0; };
  std::size_t mark = BlockCount();
  ASSERT_TRUE(table_.Control(h, JOBREQ_CLEANING, 0));
  ASSERT_TRUE(WaitForBlock([&](const FlatBlock&) { return peer.CountOf(KVD_CleaningPage) == 1; }));
  ASSERT_TRUE(WaitForBlock(cleaning, mark));
  const auto blocks = Blocks();
  while (!cleaning(blocks[mark])) ++mark;
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return !(StatusOf(b) & PST_CLEANING); }, mark + 1));
  EXPECT_FALSE(peer.ReservedByHost());

  // A cleaning page that does not end is cancelled; without a cancel its wait is bounded too.
  peer.Update([](DeviceState& s) { s.cleaningReads = 100000; });
  mark = BlockCount();
  ASSERT_TRUE(table_.Control(h, JOBREQ_CLEANING, 0));
  EXPECT_TRUE(WaitForBlock(cleaning, mark));
  ASSERT_TRUE(table_.Control(h, JOBREQ_CANCEL, 0));
  EXPECT_TRUE(WaitForBlock([&](const FlatBlock&) { return !peer.ReservedByHost(); }, 0, 5000));
  EXPECT_EQ(peer.CountOf(KVD_CleaningPage), 2u);
}

}  // namespace
}  // namespace tova::engine::test
