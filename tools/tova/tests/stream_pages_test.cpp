// The pages of a job stream as the spooler service resumes a job by them: where each page starts and
// where the last ends, found through zero words and band data; streams whose pages do not come out one
// for one, or that are not whole job streams, give nothing.
#include "stream_pages.h"

#include <gtest/gtest.h>

#include <vector>

#include "jobstream_format.h"

namespace {

namespace js = tova::jobstream;
using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& out, std::span<const std::uint8_t> packet) { out.insert(out.end(), packet.begin(), packet.end()); }

// A job of `pages` pages; `starts` and `end` get where the pages lie.
Bytes Job(int pages, const js::BeginJob& job, std::vector<std::size_t>* starts = nullptr, std::size_t* end = nullptr) {
  Bytes out;
  Put(out, js::EncodeBeginJob(job));
  out.insert(out.end(), {0, 0});  // a zero word between packets
  for (int p = 0; p < pages; ++p) {
    if (starts) starts->push_back(out.size());
    Put(out, js::EncodePageInfo({}));
    Put(out, js::EncodeBeginPage({}));
    Put(out, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
    // Band data whose bytes look like packet heads of other kinds, page starts among them.
    const Bytes band = {2, 0, 4, 0, 4, 0, 6, 0};
    Put(out, js::EncodeVideoDataHead(band.size()));
    Put(out, band);
    Put(out, js::EncodePageEndBlock());
    Put(out, js::EncodeHeadOnly(js::KVD_END_PAGE));
    Put(out, js::EncodeJCEndPage(0));
    if (end) *end = out.size();
    out.insert(out.end(), {0, 0});
  }
  Put(out, js::EncodeHeadOnly(js::KVD_END_JOB));
  return out;
}

TEST(JobStreamPages, EachPageRunsFromItsPageInfoToItsPageEnd) {
  for (int pages : {1, 3}) {
    std::vector<std::size_t> starts;
    std::size_t end = 0;
    const Bytes stream = Job(pages, {}, &starts, &end);
    const auto found = tova::demo::JobStreamPages(stream);
    ASSERT_TRUE(found) << pages;
    EXPECT_EQ(found->starts, starts);
    EXPECT_EQ(found->end, end);
  }
  std::vector<std::size_t> starts;
  const auto nup = tova::demo::JobStreamPages(Job(2, {.features = js::begin_job::FEATURE_NUP}, &starts));
  ASSERT_TRUE(nup) << "an N-up sheet is one page that comes out";
  EXPECT_EQ(nup->starts, starts);
}

TEST(JobStreamPages, PagesThatDoNotComeOutOneForOneOrBrokenStreamsGiveNothing) {
  struct Case {
    const char* what;
    Bytes stream;
  };
  Bytes cut = Job(2, {});
  cut.resize(cut.size() - 7);
  Bytes unended = Job(1, {});
  unended.resize(unended.size() - 4 - 2 - 6);  // KVD_EndJob, zero word, KVD_JCEndPage
  Bytes runsPast = Job(1, {});
  runsPast[2] = 0xff;  // KVD_BeginJob's length past the end
  Bytes headless = Job(2, {});
  headless.erase(headless.begin(), headless.begin() + js::begin_job::kSize);
  Bytes shortLength = Job(1, {});
  shortLength[js::begin_job::kSize + 2 + 2] = 3;  // KVD_PageInfo's length below its head
  shortLength[js::begin_job::kSize + 2 + 3] = 0;
  const Case cases[] = {
      {"two copies", Job(2, {.copies = 2})},
      {"collated copies", Job(2, {.copies = 2, .collate = 1})},
      {"two-sided", Job(2, {.duplex = 2})},
      {"two-sided, short edge", Job(2, {.duplex = 3})},
      {"reverse order", Job(2, {.features = js::begin_job::FEATURE_REVERSE})},
      {"no page", Job(0, {})},
      {"cut inside a packet", cut},
      {"a page that never ends", unended},
      {"a length past the end", runsPast},
      {"no job start", headless},
      {"a length below the head", shortLength},
      {"one odd byte", {0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(tova::demo::JobStreamPages(c.stream)) << c.what;
}

}  // namespace
