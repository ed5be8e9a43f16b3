// The job-stream side of the language monitor against an in-memory engine and spooler: packet
// assembly at every write boundary, the page buffers handed over, the job information given, the
// replay orders and the refusals.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tova::lm::test
