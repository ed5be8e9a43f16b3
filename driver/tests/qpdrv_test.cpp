// The intermediate-stream writer's state table: what it holds back and when it lets go.
#include <gtest/gtest.h>

#include <algorithm>

#include "../src/docflow/qpdrv.h"
#include "../src/docflow/spool.h"
#include "support/device_fixture.h"

using namespace tova::driver;
using tova::driver::test_support::FixtureDevice;
namespace qp = tova::qpstream;

namespace {

// A data frame of `size` bytes in two segments.
struct Gather {
  // The first segment is the first six bytes and the second is the rest, so size must be at least
  // 6 or the second length wraps. Bytes 4 and 5 are what the decoder later returns as flag 0x80
  // and the brush class. For size 200 the segments are 6 and 194 bytes.
  explicit Gather(std::size_t size) : bytes(size, 0x5A) {
    bytes[4] = 0x80;
    bytes[5] = 2;
    list[0] = FRAMEtag{0, 6, bytes.data()};
    list[1] = FRAMEtag{0, WORD(size - 6), bytes.data() + 6};
  }
  std::vector<BYTE> bytes;
  // Both entries point into this object's own bytes, so a copy would still refer to the original's
  // buffer.
  FRAMEtag list[2];
};

enum Step { kStart, kSheetEnd, kSmallData, kLargeData, kCopies5 };

std::string RunSteps(std::initializer_list<Step> steps, WORD copies = 3, DWORD collate = 0) {
  FixtureDevice dev;
  dev->copies = copies;
  dev->collate = collate;
  // The header fields are taken from the device here, so copies and collate have to be set before
  // this line.
  QPDrv q(dev.get(), QpInfoFields(*dev.get()));
  Gather small(200), large(3000);
  for (Step s : steps) {
    switch (s) {
      case kStart: EXPECT_TRUE(q.Page(0, qp::kPageKindStart)); break;
      case kSheetEnd: EXPECT_TRUE(q.Page(0, qp::kPageKindSheetEnd)); break;
      case kSmallData: EXPECT_TRUE(q.WriteGather(small.list, 2, 200)); break;
      case kLargeData: EXPECT_TRUE(q.WriteGather(large.list, 2, 3000)); break;
      case kCopies5: EXPECT_TRUE(q.ChangeCopyCount(5)); break;
    }
  }
  // What still sits in the write buffer reaches the job only through this flush. Frames that the
  // writer itself is holding back stay out of the result.
  SpoolFlush(dev.get());
  std::string out;
  for (const qp::Frame& f : dev.Frames()) {
    switch (f.type) {
      case qp::QP_INFO: out += "I" + std::to_string(qp::DecodeQpInfo(f.bytes)->copies) + " "; break;
      case qp::QP_PAGE_START: out += "S "; break;
      case qp::QP_DATA: out += "D" + std::to_string(f.value) + " "; break;
      case qp::QP_PAGE_END: out += "E" + std::to_string(f.value) + " "; break;
      // An unexpected frame type leaves a mark in the text, so the comparison fails instead of
      // passing over it.
      default: out += "? ";
    }
  }
  return out;
}

TEST(QPDrv, StateTable) {
  struct Case {
    const char* name;
    std::initializer_list<Step> steps;
    const char* frames;
  };
  const Case cases[] = {
      {"nothing before the first sheet end", {kStart}, ""},
      {"header and page start released at the sheet end", {kStart, kSheetEnd, kSheetEnd}, "I3 S E3 E3 "},
      {"a small data frame waits with them", {kStart, kSmallData}, ""},
      // Data frames carry their segment count and lengths: 200 segment bytes in 2 segments, 204.
      {"and goes out behind them", {kStart, kSmallData, kSheetEnd}, "I3 S D204 E3 "},
      {"a second data frame releases all", {kStart, kSmallData, kSmallData}, "I3 S D204 D204 "},
      {"a large data frame releases first", {kStart, kLargeData}, "I3 S D3004 "},
      {"without a held page start only the header", {kSmallData, kStart}, "I3 D204 S "},
      {"a copy change releases the header with the new count", {kStart, kCopies5}, "I5 S "},
      {"and later sheet ends carry it", {kStart, kCopies5, kSheetEnd}, "I5 S E5 "},
      {"after the release only the sheet ends change", {kStart, kSheetEnd, kCopies5, kSheetEnd}, "I3 S E3 E5 "},
      {"page starts after the release go out at once", {kStart, kSheetEnd, kStart, kSheetEnd}, "I3 S E3 S E3 "},
  };
  for (const Case& c : cases) EXPECT_EQ(RunSteps(c.steps), c.frames) << c.name;
}

TEST(QPDrv, PageEndCopies) {
  EXPECT_EQ(RunSteps({kStart, kSheetEnd}, 3, 0), "I3 S E3 ");
  // With collate set the sheet end asks for one copy, while the header still carries all three.
  EXPECT_EQ(RunSteps({kStart, kSheetEnd}, 3, 1), "I3 S E1 ");
  EXPECT_EQ(RunSteps({kStart, kSheetEnd}, 300, 0), "I300 S E255 ") << "the header keeps the count, the byte is capped";
}

// The gathered writes (a frame held back with the page start, and one written at once) give data
// frames the intermediate stream's decoder reads back segment for segment.
TEST(QPDrv, GatheredWritesDecodeAsDataFrames) {
  FixtureDevice dev;
  QPDrv q(dev.get(), QpInfoFields(*dev.get()));
  Gather small(200), large(3000);
  ASSERT_TRUE(q.Page(0, qp::kPageKindStart));
  ASSERT_TRUE(q.WriteGather(small.list, 2, 200));
  ASSERT_TRUE(q.WriteGather(large.list, 2, 3000));
  ASSERT_TRUE(q.Page(0, qp::kPageKindSheetEnd));
  SpoolFlush(dev.get());
  // Expected order is the order of the calls: the small frame is held with the page start, and the
  // large one releases it before being written itself.
  std::vector<const Gather*> sent = {&small, &large};
  std::size_t seen = 0;
  for (const qp::Frame& f : dev.Frames()) {
    if (f.type != qp::QP_DATA) continue;
    // Stops before sent is indexed past its end if more data frames arrive than were written.
    ASSERT_LT(seen, sent.size());
    qp::DataError error{};
    const auto data = qp::DecodeDataFrame(f.body(), &error);
    ASSERT_TRUE(data) << "frame " << seen << ": " << qp::DataErrorText(error);
    EXPECT_EQ(data->cls, qp::kClassBrush);
    EXPECT_EQ(data->flag, 0x80);
    ASSERT_EQ(data->segments.size(), 2u);
    const std::vector<BYTE>& bytes = sent[seen]->bytes;
    // The form with two end iterators also compares lengths, so a segment cut at the wrong place
    // fails even if its bytes match.
    EXPECT_TRUE(std::equal(data->segments[0].begin(), data->segments[0].end(), bytes.begin(), bytes.begin() + 6));
    EXPECT_TRUE(std::equal(data->segments[1].begin(), data->segments[1].end(), bytes.begin() + 6, bytes.end()));
    ++seen;
  }
  // Without this count, a lost data frame would simply shorten the loop and go unnoticed.
  EXPECT_EQ(seen, 2u);
  // A list never goes this way: it needs its band geometry.
  Gather list(100);
  // The segments become 16 and 84 bytes, which still add up to the 100 passed, so a wrong total
  // cannot be the reason for the refusal.
  list.bytes[5] = qp::kClassList;
  list.list[0].length = 16;
  list.list[1] = FRAMEtag{0, 84, list.bytes.data() + 16};
  EXPECT_FALSE(q.WriteGather(list.list, 2, 100));
}

TEST(QPDrv, HeaderAndPageStartShareOneWrite) {
  FixtureDevice dev;
  QPDrv q(dev.get(), QpInfoFields(*dev.get()));
  // Fill the buffer so that the 28 bytes do not fit behind what is there.
  std::vector<BYTE> filler(4080, 0);
  // The filler is no valid frame sequence, so this test looks at the raw writes and not at decoded
  // frames.
  ASSERT_TRUE(SpoolWrite(dev.get(), filler.data(), filler.size()));
  ASSERT_TRUE(q.Page(0, qp::kPageKindStart));
  ASSERT_TRUE(q.Page(0, qp::kPageKindSheetEnd));
  SpoolFlush(dev.get());
  auto chunks = dev.Chunks();
  // Expected are the filler, the pair, and the 4-byte sheet end that follows separately. The count
  // is asserted first because the lines below index the chunks.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 4080u);
  EXPECT_EQ(chunks[1].size(), 28u) << "header and page start in one write";
  EXPECT_EQ(chunks[2].size(), 4u);
}

}  // namespace
