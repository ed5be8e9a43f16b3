// The job-stream side of the language monitor against an in-memory engine and spooler: packet
// assembly at every write boundary, the page buffers handed over, the job information given, the
// replay orders and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_host.h"
#include "lm_fixture.h"

namespace tova::lm::test {
namespace {

// The page buffers of a job stream cut as the engine should get them (KVD_PageInfo to KVD_JCEndPage).
std::vector<std::vector<std::uint8_t>> PagesOf(const std::vector<std::uint8_t>& stream) {
  tova::demo::SplitJob job;
  std::string error;
  EXPECT_TRUE(tova::demo::SplitJobStream(stream, &job, &error)) << error;
  return job.pages;
}

bool WriteAll(JobStream& s, const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(at == 0 ? std::max<std::size_t>(piece, 8) : piece, bytes.size() - at);
    DWORD written = 0;
    if (!s.Write(bytes.data() + at, DWORD(n), &written)) return false;
    EXPECT_EQ(written, n);
    at += n;
  }
  return true;
}

TEST(JobStreamSplit, EveryWriteBoundaryGivesTheSamePages) {
  const auto stream = JobStreamOf(Pages(2));
  const auto expected = PagesOf(stream);
  for (std::size_t piece : {1u, 2u, 3u, 5u, 13u, 100u, 4096u, 1u << 20}) {
    SCOPED_TRACE(piece);
    FakeHost host;
    JobStream s(host);
    ASSERT_TRUE(WriteAll(s, stream, piece)) << GetLastError();
    EXPECT_EQ(host.pages, expected);
    EXPECT_TRUE(host.reserved.empty());
    EXPECT_EQ(host.badCommits, 0);
  }
}

// The page number (from 1) a handed-over buffer carries, 0 for a blank page, -1 for none; its copies.
std::pair<int, std::uint32_t> Identify(const std::vector<std::uint8_t>& buffer,
                                       const std::vector<std::vector<std::uint8_t>>& sent) {
  const std::uint32_t copies = LoadLe32(buffer.data() + js::page_info::kCopies);
  if (LoadLe32(buffer.data() + js::page_info::kBlankMode) == 1) return {0, copies};
  for (std::size_t k = 0; k < sent.size(); ++k) {
    auto page = sent[k];
    StoreLe32(page.data() + js::page_info::kCopies, copies);
    if (page == buffer) return {int(k + 1), copies};
  }
  return {-1, copies};
}

struct OrderCase {
  unsigned pages;
  JobOptions job;
  std::vector<int> order;
  std::uint32_t copies;  // on every buffer
  DWORD expected;        // the replay's expected page count
};

class JobStreamReplay : public ::testing::TestWithParam<OrderCase> {};

TEST_P(JobStreamReplay, PagesReachTheEngineInReplayOrder) {
  const OrderCase& c = GetParam();
  const auto stream = JobStreamOf(Pages(c.pages), c.job);
  const auto sent = PagesOf(stream);
  FakeHost host;
  JobStream s(host);
  const std::vector<std::uint8_t> head(stream.begin(), stream.end() - 4), endJob(stream.end() - 4, stream.end());
  ASSERT_TRUE(WriteAll(s, head, 777)) << GetLastError();
  EXPECT_TRUE(host.pages.empty());  // spooled until the job's end
  EXPECT_EQ(host.openFiles.size(), 2u);
  EXPECT_TRUE(host.active);
  ASSERT_TRUE(WriteAll(s, endJob, 4)) << GetLastError();
  std::vector<int> order;
  for (const auto& p : host.pages) {
    const auto [page, copies] = Identify(p, sent);
    order.push_back(page);
    EXPECT_EQ(copies, c.copies);
  }
  EXPECT_EQ(order, c.order);
  ASSERT_EQ(host.jobInfo.size(), 2u);  // the set-up and the replay
  EXPECT_TRUE(host.jobInfo[0].withBeginJob);
  EXPECT_EQ(host.jobInfo[1].expected, c.expected);
  EXPECT_FALSE(host.jobInfo[1].withBeginJob);
  s.Close();
  EXPECT_TRUE(host.openFiles.empty());
  EXPECT_TRUE(host.reserved.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, JobStreamReplay,
    ::testing::Values(OrderCase{5, {.duplex = 2}, {1, 3, 5, 0, 4, 2}, 1, 6},
                      OrderCase{4, {.copies = 2, .collate = 1, .duplex = 3}, {1, 3, 1, 3, 4, 2, 4, 2}, 1, 8},
                      OrderCase{3, {.copies = 2, .duplex = 2}, {1, 3, 0, 2}, 2, 8},
                      OrderCase{4, {.duplex = 2}, {1, 3, 4, 2}, 1, 4},
                      OrderCase{3, {.copies = 2, .collate = 1, .features = kJobReverse}, {3, 2, 1, 3, 2, 1}, 1, 6},
                      OrderCase{3, {.features = kJobReverse}, {3, 2, 1}, 1, 3},
                      OrderCase{2, {.copies = 3, .collate = 1}, {1, 2, 1, 2, 1, 2}, 1, 6}));

// Zero words between packets and inside a page are records of their own and change nothing (the page
// keeps the one inside it, as the engine reads zero words).
TEST(JobStreamSplit, ZeroWordsChangeNothing) {
  auto stream = JobStreamOf(Pages(2));
  std::vector<std::uint8_t> withZeros;
  tova::jobstream::PacketReader reader(stream, {});
  std::size_t packets = 0;
  while (auto p = reader.Next()) {
    withZeros.insert(withZeros.end(), p->bytes.begin(), p->bytes.end());
    if (withZeros.size() > js::begin_job::kSize) withZeros.insert(withZeros.end(), {0, 0});
    ++packets;
  }
  ASSERT_EQ(withZeros.size(), stream.size() + 2 * (packets - 1));
  const auto expected = PagesOf(withZeros);
  FakeHost host;
  JobStream s(host);
  ASSERT_TRUE(WriteAll(s, withZeros, 3)) << GetLastError();
  EXPECT_EQ(host.pages, expected);
  EXPECT_EQ(host.pages.size(), 2u);
}

// Packets before the first KVD_PageInfo of a job, other than KVD_BeginJob, are dropped; so is a
// KVD_PageInfo before any KVD_BeginJob.
TEST(JobStreamSplit, PacketsOutsideAPageAreDropped) {
  const auto stream = JobStreamOf(Pages(1));
  const auto expected = PagesOf(stream);
  std::vector<std::uint8_t> bytes(stream.begin(), stream.begin() + js::begin_job::kSize);
  for (std::uint16_t kind : {js::KVD_BEGIN_DATA, js::KVD_VIDEO_DATA, js::KVD_JC_END_PAGE, std::uint16_t(0x1234)}) {
    PutLe16(bytes, kind);
    PutLe16(bytes, 6);
    PutLe16(bytes, 0xABCD);
  }
  bytes.insert(bytes.end(), stream.begin() + js::begin_job::kSize, stream.end());
  FakeHost host;
  JobStream s(host);
  ASSERT_TRUE(WriteAll(s, bytes, 50)) << GetLastError();
  EXPECT_EQ(host.pages, expected);
}

struct BadInput {
  const char* name;
  std::vector<std::uint8_t> bytes;  // after a valid job-start packet
  std::size_t consumed;             // bytes of them taken by the refused write
};

// Heads that are not packets and packets too short to be patched are refused: the write fails with
// ERROR_INVALID_DATA, written counts up to the refused packet, and nothing reaches the engine.
TEST(JobStreamSplit, MalformedPacketsAreRefused) {
  const auto stream = JobStreamOf(Pages(1));
  const std::vector<std::uint8_t> job(stream.begin(), stream.begin() + js::begin_job::kSize);
  std::vector<std::uint8_t> shortPageInfo = {2, 0, 50, 0};
  shortPageInfo.resize(50, 0x11);
  std::vector<BadInput> cases = {
      {"length 1", {0xA0, 0xD0, 1, 0, 9, 9, 9, 9}, 4},
      {"length 2", {0x05, 0x00, 2, 0}, 4},
      {"length 3", {0x05, 0x00, 3, 0, 7}, 4},
      {"short KVD_PageInfo", shortPageInfo, 50},
      {"short KVD_BeginJob", {1, 0, 8, 0, 0xCE, 0xDA, 0xDE, 0xFA}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    JobStream s(host);
    std::vector<std::uint8_t> bytes = job;
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    DWORD written = 0;
    EXPECT_FALSE(s.Write(bytes.data(), DWORD(bytes.size()), &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(written, job.size() + c.consumed);
    EXPECT_TRUE(host.pages.empty());
    EXPECT_TRUE(host.reserved.empty());
  }
}

// After a refused head the stream cannot be framed again: later writes of the document are refused.
TEST(JobStreamSplit, ARefusedHeadRefusesTheRestOfTheDocument) {
  const auto stream = JobStreamOf(Pages(1));
  FakeHost host;
  JobStream s(host);
  std::vector<std::uint8_t> bytes(stream.begin(), stream.begin() + js::begin_job::kSize);
  bytes.insert(bytes.end(), {0x05, 0x00, 2, 0});
  DWORD written = 0;
  EXPECT_FALSE(s.Write(bytes.data(), DWORD(bytes.size()), &written));
  EXPECT_FALSE(s.Write(stream.data() + js::begin_job::kSize, 100, &written));
  EXPECT_EQ(written, 0u);
}

// A KVD_BeginJob inside a set-up job changes nothing; one before the first page replaces the kept one.
TEST(JobStreamSplit, AJobStartInMidJob) {
  const auto stream = JobStreamOf(Pages(2), {.copies = 2});
  const auto pages = PagesOf(stream);
  const std::vector<std::uint8_t> other = [&] {
    std::vector<std::uint8_t> b(stream.begin(), stream.begin() + js::begin_job::kSize);
    StoreLe32(b.data() + js::begin_job::kCopies, 5);
    return b;
  }();
  const std::size_t secondPage = js::begin_job::kSize + pages[0].size();
  std::vector<std::uint8_t> mid(stream.begin(), stream.begin() + std::ptrdiff_t(secondPage));
  mid.insert(mid.end(), other.begin(), other.end());
  mid.insert(mid.end(), stream.begin() + std::ptrdiff_t(secondPage), stream.end());
  std::vector<std::uint8_t> early(stream.begin(), stream.begin() + js::begin_job::kSize);
  early.insert(early.end(), other.begin(), other.end());
  early.insert(early.end(), stream.begin() + js::begin_job::kSize, stream.end());
  for (const auto& [bytes, copies] : {std::pair{mid, 2u}, std::pair{early, 5u}}) {
    FakeHost host;
    JobStream s(host);
    ASSERT_TRUE(WriteAll(s, bytes, 300));
    ASSERT_EQ(host.pages.size(), 2u);
    for (const auto& p : host.pages) EXPECT_EQ(LoadLe32(p.data() + js::page_info::kCopies), copies);
  }
}

// The largest packet (65535 bytes) fits the packet buffer and goes into the page whole.
TEST(JobStreamSplit, TheLargestPacketFits) {
  auto stream = JobStreamOf(Pages(1));
  const auto pages = PagesOf(stream);
  // Behind KVD_PageInfo (the page's first packet), a private packet of the largest length.
  const std::size_t pageStart =
      std::size_t(std::search(stream.begin(), stream.end(), pages[0].begin(), pages[0].begin() + 16) - stream.begin());
  std::vector<std::uint8_t> big;
  PutLe16(big, 0x7777);
  PutLe16(big, 0xFFFF);
  big.resize(0xFFFF, 0x5A);
  stream.insert(stream.begin() + std::ptrdiff_t(pageStart + js::page_info::kSize), big.begin(), big.end());
  FakeHost host;
  JobStream s(host);
  ASSERT_TRUE(WriteAll(s, stream, 40000)) << GetLastError();
  ASSERT_EQ(host.pages.size(), 1u);
  EXPECT_EQ(host.pages[0].size(), pages[0].size() + 0xFFFF);
}

// A first write under 8 bytes, or one that does not start with the job-start head, marks the stream
// foreign: every byte of the document is taken and dropped, and every write reports the failure.
TEST(JobStreamSplit, AForeignStreamIsSwallowedAndReported) {
  const auto stream = JobStreamOf(Pages(1));
  {
    // An empty write is not the first write.
    FakeHost host;
    JobStream s(host);
    DWORD written = 5;
    EXPECT_TRUE(s.Write(stream.data(), 0, &written));
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(WriteAll(s, stream, 64));
    EXPECT_FALSE(s.foreign());
    EXPECT_EQ(host.pages.size(), 1u);
  }
  for (std::size_t first : {7u, 1u}) {
    FakeHost host;
    JobStream s(host);
    DWORD written = 0;
    EXPECT_FALSE(s.Write(stream.data(), DWORD(first), &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(written, first);
    EXPECT_FALSE(s.Write(stream.data() + first, DWORD(stream.size() - first), &written));
    EXPECT_EQ(written, stream.size() - first);
    EXPECT_TRUE(s.foreign());
    EXPECT_TRUE(host.pages.empty());
    EXPECT_TRUE(host.jobInfo.empty());
  }
  FakeHost host;
  JobStream s(host);
  const char text[] = "%!PS-Adobe-3.0\n";
  DWORD written = 0;
  EXPECT_FALSE(s.Write(reinterpret_cast<const std::uint8_t*>(text), sizeof text, &written));
  EXPECT_EQ(written, sizeof text);
}

// Direct mode: each page carries the job's copies; with the whole job spooled by the spooler the
// engine is told the pages times the copies at set-up; a page the engine refuses stays with the
// monitor until the next page or the document's end gives it back.
TEST(JobStreamDirect, CopiesExpectedPagesAndRefusedPages) {
  const auto stream = JobStreamOf(Pages(2), {.copies = 3});
  FakeHost host;
  host.job = JobFacts{0, 2};
  host.queued = true;
  {
    JobStream s(host);
    ASSERT_TRUE(WriteAll(s, stream, 1000));
    EXPECT_FALSE(s.spoolFilesOpen());
  }
  ASSERT_EQ(host.pages.size(), 2u);
  for (const auto& p : host.pages) EXPECT_EQ(LoadLe32(p.data() + js::page_info::kCopies), 3u);
  ASSERT_FALSE(host.jobInfo.empty());
  EXPECT_EQ(host.jobInfo[0].expected, 6u);
  EXPECT_TRUE(host.jobInfo[0].withJob && host.jobInfo[0].withBeginJob);

  FakeHost refusing;
  refusing.refusePages = true;
  JobStream s(refusing);
  DWORD written = 0;
  EXPECT_FALSE(s.Write(stream.data(), DWORD(stream.size()), &written));
  EXPECT_LT(written, stream.size());
  EXPECT_TRUE(s.pageHeld());
  EXPECT_EQ(refusing.reserved.size(), 1u);
  s.Close();
  EXPECT_TRUE(refusing.reserved.empty());
  EXPECT_EQ(refusing.badFrees, 0);
}

// A page that fails to be committed (memory refused) fails the write and its reservation is given
// back when the next page starts or the document ends: never two held at once.
TEST(JobStreamDirect, ARefusedCommitLeaksNoReservation) {
  const auto stream = JobStreamOf(Pages(2));
  FakeHost host;
  host.failAllocAfter = 1;  // the reserve succeeds, the first commit fails
  JobStream s(host);
  DWORD written = 0;
  EXPECT_FALSE(s.Write(stream.data(), DWORD(stream.size()), &written));
  EXPECT_EQ(host.reserved.size(), 1u);
  host.failAllocAfter = -1;
  // The rest of the stream: the next page starts and the refused one's reserve goes back.
  const auto rest = std::vector<std::uint8_t>(stream.begin() + written, stream.end());
  EXPECT_TRUE(s.Write(rest.data(), DWORD(rest.size()), &written));
  EXPECT_LE(host.reserved.size(), 1u);
  s.Close();
  EXPECT_TRUE(host.reserved.empty());
  EXPECT_EQ(host.badFrees, 0);
}

// Job set-up: expected pages only when the spooler holds the whole job; 0 with N-up; rounded up to
// even for two-sided; no job record when the job cannot be read.
TEST(JobStreamDirect, ExpectedPagesAtSetUp) {
  struct Case {
    std::optional<JobFacts> job;
    std::optional<bool> queued;
    JobOptions options;
    DWORD expected;
    bool withJob;
  };
  const Case cases[] = {
      {JobFacts{0, 3}, true, {.copies = 2}, 6, true},
      {JobFacts{0, 3}, false, {.copies = 2}, 0, true},
      {JobFacts{0, 0}, true, {.copies = 2}, 0, true},
      {JobFacts{0, 3}, true, {.features = kJobNup}, 0, true},
      {JobFacts{0, 3}, true, {.copies = 2, .duplex = 2}, 8, true},
      {std::nullopt, true, {}, 0, false},
      {JobFacts{0, 3}, std::nullopt, {}, 0, false},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.job = c.job;
    host.queued = c.queued;
    JobStream s(host);
    const auto stream = JobStreamOf(Pages(1), c.options);
    ASSERT_TRUE(WriteAll(s, stream, 4096));
    ASSERT_FALSE(host.jobInfo.empty());
    EXPECT_EQ(host.jobInfo[0].expected, c.expected);
    EXPECT_EQ(host.jobInfo[0].withJob, c.withJob);
  }
}

}  // namespace
}  // namespace tova::lm::test
