// The parser across write boundaries, and what the renderer is handed and when.
#include <gtest/gtest.h>

#include "qpstream_format.h"
#include "support/umpd_support.h"
#include "umpd/qp_parser.h"

namespace tova::umpd::test {
namespace {

namespace qp = tova::qpstream;

// The real renderer, counted.
struct Counted {
  static inline RendererEntries real;
  static inline int opens = 0, writes = 0, executes = 0, closes = 0;
  static HANDLE WINAPI Open(DWORD flags) { return ++opens, real.open(flags); }
  static UINT WINAPI Write(HANDLE h, const FRAMEtag* f, UINT n) { return ++writes, real.write(h, f, n); }
  static UINT WINAPI Execute(HANDLE h, const BITMAP* b, RECT* r) { return ++executes, real.execute(h, b, r); }
  static UINT WINAPI Close(HANDLE h) { return ++closes, real.close(h); }
  static RendererEntries Entries(const RendererEntries& r) {
    real = r;
    opens = writes = executes = closes = 0;
    return {.open = Open, .write = Write, .execute = Execute, .close = Close};
  }
};

class QpParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer_.loaded());
    entries_ = Counted::Entries(renderer_.entries());
    ASSERT_TRUE(job_.Init());
    job_.UseRenderer(entries_);
  }
  DirectRenderer renderer_;
  RendererEntries entries_;
  CaptureSink sink_;
  Section section_;
  JobBlock job_{sink_, section_.cs};
  QpParser parser_{job_};
};

// A list frame cut into three writes is kept whole and rendered once its last byte arrived.
TEST_F(QpParserTest, DataFrameAcrossThreeWritesRendersOnceComplete) {
  const Geometry g;
  const rpl::Object list = rpl::ListBuilder(0, 15, 256).RectB(4, 40).Finish();
  QpWriter w;
  w.BeginJob().StartSheet(g).Object(list, 0xC0, &g);
  const std::size_t start = w.frameStarts.back(), end = w.bytes.size();
  const std::span<const std::uint8_t> s(w.bytes);
  ASSERT_EQ(parser_.Write(s.first(start + 3)), JobStatus::Ok);
  ASSERT_EQ(parser_.Write(s.subspan(start + 3, 20)), JobStatus::Ok);
  EXPECT_TRUE(parser_.InsideFrame());
  EXPECT_EQ(parser_.frameOffset(), start);
  EXPECT_EQ(Counted::executes, 0);
  ASSERT_EQ(parser_.Write(s.subspan(start + 23, end - start - 24)), JobStatus::Ok);
  EXPECT_EQ(Counted::executes, 0);
  ASSERT_EQ(parser_.Write(s.subspan(end - 1)), JobStatus::Ok);
  EXPECT_FALSE(parser_.InsideFrame());
  EXPECT_EQ(Counted::executes, 1);
  EXPECT_EQ(Counted::writes, 1);
}

TEST_F(QpParserTest, EmptyWriteChangesNothing) {
  EXPECT_EQ(parser_.Write({}), JobStatus::Ok);
  EXPECT_FALSE(parser_.InsideFrame());
  EXPECT_EQ(parser_.offset(), 0u);
}

// A resource of one band that a later band's list selects stays with the renderer until the sheet
// ends; then the handle is closed and everything the renderer held is let go.
TEST_F(QpParserTest, ResourcesStayHeldUntilTheSheetEnds) {
  const SampleDoc doc = MakeSampleDoc();
  QpWriter w;
  const Geometry& g = doc.geometry;
  w.BeginJob().StartSheet(g);
  w.Object(rpl::BrushObject(5, {}), 0x80).Object(rpl::ListBuilder(0, 15, 256).RectB(1, 1).Finish(), 0xC0, &g);
  ASSERT_EQ(parser_.Write(w.bytes), JobStatus::Ok);
  EXPECT_EQ(job_.heldForRenderer(), 1u);
  EXPECT_TRUE(job_.rendererOpen());
  QpWriter end;
  end.NullBands(g, 1, g.bands()).EndSheet();
  ASSERT_EQ(parser_.Write(end.bytes), JobStatus::Ok);
  EXPECT_EQ(job_.heldForRenderer(), 0u);
  EXPECT_FALSE(job_.rendererOpen());
  EXPECT_EQ(Counted::closes, 1);
}

// A band rendered without compression keeps its bitmap; the next list of the band draws it first
// (the redraw prelude finds it as a bitmap resource in the list's slot).
TEST_F(QpParserTest, RenderOnlyBandIsRedrawnByItsNextList) {
  const SampleDoc doc = MakeSampleDoc();
  ASSERT_EQ(parser_.Write(doc.stream), JobStatus::Ok) << job_.fault().detail;
  EXPECT_EQ(Counted::executes, 5);  // bands 0, 2 (twice) and 3, then band 0 of the second sheet
  EXPECT_EQ(Counted::opens, 2);
  EXPECT_EQ(Counted::closes, 2);
}

}  // namespace
}  // namespace tova::umpd::test
