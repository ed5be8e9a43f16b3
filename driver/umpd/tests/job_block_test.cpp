// The job block and parser together: what a stream prints, goldens of the job stream, bad input,
// limits, missing renderer, memory and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>

#include "bandcode.h"
#include "qpstream_format.h"
#include "support/umpd_support.h"
#include "umpd/qp_parser.h"
#include "win/memory.h"

namespace tova::umpd::test {
namespace {

namespace js = tova::jobstream;
namespace qp = tova::qpstream;
namespace bc = tova::bandcode;

class JobBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(renderer_.loaded()) << "TOVM2RDN not found"; }
  DirectRenderer renderer_;
};

void ExpectPages(const Printed& p, const std::vector<emulator::PageImage>& want) {
  ASSERT_TRUE(p.report.ok()) << p.text;
  ASSERT_EQ(p.pages.size(), want.size()) << p.text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_GT(want[i].BlackPixels(), 0u) << "page " << i + 1 << " of the sample draws nothing";
    EXPECT_EQ(PageDiff(p.pages[i], want[i]), "") << "page " << i + 1;
  }
}

TEST_F(JobBlockTest, SamplePrintsAsItsListsRenderDirectly) {
  const SampleDoc doc = MakeSampleDoc();
  const RunResult r = RunStream(doc.stream, {}, &renderer_.entries());
  ASSERT_EQ(r.status, JobStatus::Ok) << r.detail;
  const Printed p = Print(r.jobStream);
  ExpectPages(p, doc.expected);
  for (const auto& page : p.report.pages) EXPECT_EQ(page.out_of_memory, 0);
}

TEST_F(JobBlockTest, SplittingTheStreamAnywhereGivesTheSameJobStream) {
  const SampleDoc doc = MakeSampleDoc();
  const RunResult whole = RunStream(doc.stream, {}, &renderer_.entries());
  ASSERT_EQ(whole.status, JobStatus::Ok) << whole.detail;
  for (std::size_t cut = 1; cut < doc.stream.size(); ++cut) {
    const RunResult r = RunStream(doc.stream, {cut}, &renderer_.entries());
    ASSERT_EQ(r.status, JobStatus::Ok) << "cut at " << cut << ": " << r.detail;
    ASSERT_EQ(r.jobStream, whole.jobStream) << "cut at " << cut;
  }
  std::mt19937 rng(20240605);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::size_t> cuts(1 + rng() % 40);
    for (auto& c : cuts) c = rng() % doc.stream.size();
    std::sort(cuts.begin(), cuts.end());
    const RunResult r = RunStream(doc.stream, cuts, &renderer_.entries());
    ASSERT_EQ(r.jobStream, whole.jobStream) << "seed 20240605, round " << i;
  }
  // Every byte its own write.
  std::vector<std::size_t> all(doc.stream.size());
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(RunStream(doc.stream, all, &renderer_.entries()).jobStream, whole.jobStream);
}

// One sheet of one empty band of 104 rows at 608 bytes per line: BeginJob, PageInfo, BeginPage,
// BeginData, the 114-byte empty band, "@B", EndPage, JCEndPage, EndJob, byte for byte.
TEST_F(JobBlockTest, OneEmptyPageGolden) {
  const Geometry g{.storedWidth = 4863, .storedLength = 103, .rowsPerBand = 104};
  ASSERT_EQ(g.lineBytes(), 608u);
  QpWriter w;
  w.BeginJob().StartSheet(g).NullBand(0, g.storedWidth, 104).Info().EndSheet().EndJob();
  const RunResult r = RunStream(w.bytes, {}, &renderer_.entries());
  ASSERT_EQ(r.status, JobStatus::Ok) << r.detail;

  Bytes band(bc::NullBandSize(608, 104));
  ASSERT_EQ(bc::NullBandCompress(band, 608, 104), 114u);
  Bytes want;
  auto put = [&](std::span<const std::uint8_t> b) { want.insert(want.end(), b.begin(), b.end()); };
  js::PageInfo info;
  info.page_format = 9;
  info.SetFormName(u"A4");
  put(js::EncodeBeginJob({.copies = 1, .collate = 0, .duplex = 1}));
  put(js::EncodePageInfo(info));
  put(js::EncodeBeginPage(PageSetup(g)));
  put(js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  put(js::EncodeVideoDataHead(band.size()));
  put(band);
  put(js::EncodePageEndBlock());
  put(js::EncodeHeadOnly(js::KVD_END_PAGE));
  put(js::EncodeJCEndPage(0));
  put(js::EncodeHeadOnly(js::KVD_END_JOB));
  EXPECT_EQ(r.jobStream, want);
  EXPECT_TRUE(Print(r.jobStream).report.ok()) << Print(r.jobStream).text;
}

// A data frame without the keep flag is skipped whole, whatever its body holds; a page-end marker
// object gives the page-end block once, and KVD_EndPage then adds no second one.
TEST_F(JobBlockTest, SkippedFramesAndPageEndMarker) {
  const Geometry g;
  Bytes junk(300, 0x07);
  junk[4] = 0x00;  // flag byte
  junk[5] = 0x04;
  Bytes marker = {0, 0, 0, 0, 0x80, 5, 0xEE, 0xEE};
  QpWriter a, b;
  a.BeginJob().StartSheet(g).NullBands(g, 0, g.bands()).EndSheet().EndJob();
  b.BeginJob().StartSheet(g).Frame(qp::QP_DATA, std::uint16_t(junk.size()), junk).NullBands(g, 0, g.bands());
  b.Frame(qp::QP_RESERVED5, 22, Bytes(22, 0xAB)).Frame(qp::QP_DATA, std::uint16_t(marker.size()), marker);
  b.EndSheet().EndJob();
  const RunResult ra = RunStream(a.bytes, {}, &renderer_.entries());
  const RunResult rb = RunStream(b.bytes, {}, &renderer_.entries());
  ASSERT_EQ(rb.status, JobStatus::Ok) << rb.detail;
  EXPECT_EQ(ra.jobStream, rb.jobStream);
}

struct BadCase {
  const char* name;
  std::function<void(QpWriter&, const Geometry&)> frames;  // written after the sheet start
};

rpl::Object SmallList(const Geometry& g, std::uint32_t band) {
  return rpl::ListBuilder(g.firstRow(band), g.lastRow(band), band << 16 | 300).RectB(2, 2).Finish();
}

// Each case is a sound document with one frame the driver never writes; the job ends with
// ERROR_INVALID_DATA and nothing of the broken frame reaches the job stream.
TEST_F(JobBlockTest, BadFramesEndTheJob) {
  const Geometry g;
  const std::vector<BadCase> cases = {
      {"unknown frame type", [](QpWriter& w, const Geometry&) { w.Frame(4, 0); }},
      {"list of band 80",
       [](QpWriter& w, const Geometry& g) { w.Object(rpl::ListBuilder(0, 15, 80u << 16 | 1).Finish(), 0xC0, &g); }},
      {"resource of band 80",
       [](QpWriter& w, const Geometry&) { w.Object(rpl::BrushObject(80u << 16 | 1, {}), 0x80); }},
      {"null band 80", [](QpWriter& w, const Geometry& g) { w.NullBand(80, g.storedWidth, 16); }},
      {"null band wider than the page", [](QpWriter& w, const Geometry& g) { w.NullBand(0, g.storedWidth + 32, 16); }},
      {"null band of 0 rows", [](QpWriter& w, const Geometry& g) { w.NullBand(0, g.storedWidth, 0); }},
      {"null band of 4 billion rows", [](QpWriter& w, const Geometry& g) { w.NullBand(0, g.storedWidth, 0xFFFFFFFF); }},
      {"null band of a huge width", [](QpWriter& w, const Geometry&) { w.NullBand(0, 0xFFFFFFF0, 16); }},
      {"bands past the page's rows", [](QpWriter& w, const Geometry& g) { w.NullBands(g, 0, g.bands() + 1); }},
      {"rendered band never rendered", [](QpWriter& w, const Geometry&) { w.Rendered(2); }},
      {"rendered band 300", [](QpWriter& w, const Geometry&) { w.Rendered(300); }},
      {"null band of the wrong value", [](QpWriter& w, const Geometry&) { w.Frame(qp::QP_NULL_BAND, 11, Bytes(11)); }},
      {"list rows past its band",
       [](QpWriter& w, const Geometry& g) { w.Object(rpl::ListBuilder(0, 16, 1).Finish(), 0xC0, &g); }},
      {"list ending before it starts",
       [](QpWriter& w, const Geometry& g) { w.Object(rpl::ListBuilder(5, 4, 1).Finish(), 0xC0, &g); }},
      {"list of another width",
       [](QpWriter& w, const Geometry& g) {
         Geometry other = g;
         other.storedWidth += 64;
         w.Object(SmallList(g, 0), 0xC0, &other);
       }},
      {"list of a huge band",
       [](QpWriter& w, const Geometry& g) {
         Geometry other = g;
         other.rowsPerBand = 100000;
         w.Object(SmallList(g, 0), 0xC0, &other);
       }},
      {"data frame with bytes after its segments",
       [](QpWriter& w, const Geometry& g) {
         Bytes body = DataBody(SmallList(g, 0), 0xC0, g.bandWidth(), g.rowsPerBand);
         body.push_back(0);
         w.Frame(qp::QP_DATA, std::uint16_t(body.size()), body);
       }},
      {"data frame whose segment runs past it",
       [](QpWriter& w, const Geometry& g) {
         Bytes body = DataBody(SmallList(g, 0), 0xC0, g.bandWidth(), g.rowsPerBand);
         body[16 + 8 + 2] += 1;  // the first segment's length
         w.Frame(qp::QP_DATA, std::uint16_t(body.size()), body);
       }},
      {"data frame of 0 segments",
       [](QpWriter& w, const Geometry&) {
         Bytes body = DataBody(rpl::BrushObject(1, {}), 0x80);
         body[6] = body[7] = 0;
         body.resize(8);
         w.Frame(qp::QP_DATA, std::uint16_t(body.size()), body);
       }},
      {"data frame of 3 bytes",
       [](QpWriter& w, const Geometry&) {
         w.Frame(qp::QP_DATA, 3, Bytes{0x80, 0x80, 0x80});
       }},
      {"command of unknown kind",
       [](QpWriter& w, const Geometry&) {
         w.Command(Bytes{0x77, 0x77, 4, 0});
       }},
      {"command carrying band data",
       [](QpWriter& w, const Geometry&) {
         w.Command(Bytes{0xA0, 0xC0, 6, 0, '@', 'A'});
       }},
      {"command whose length word differs",
       [](QpWriter& w, const Geometry&) {
         w.Frame(qp::QP_COMMAND, 6, Bytes{0x04, 0, 4, 0, 0, 0});
       }},
      {"command frame of 200 bytes", [](QpWriter& w, const Geometry&) { w.Frame(qp::QP_COMMAND, 200, Bytes(200)); }},
      {"page setup of 3 bytes per line",
       [](QpWriter& w, const Geometry& g) {
         js::BeginPage s = PageSetup(g);
         s.line_bytes = 3;
         w.Command(js::EncodeBeginPage(s));
       }},
      {"QPINFO without its page start",
       [](QpWriter& w, const Geometry&) { w.Raw(qp::EncodeQpInfo({})).Raw(qp::EncodePageEnd(1)); }},
  };
  for (const BadCase& c : cases) {
    QpWriter w;
    w.BeginJob().StartSheet(g);
    const std::size_t good = w.bytes.size();
    c.frames(w, g);
    w.NullBands(g, 0, g.bands()).EndSheet().EndJob();
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{good + 5}}) {
      const RunResult r = RunStream(w.bytes, cuts, &renderer_.entries());
      EXPECT_EQ(r.status, JobStatus::BadStream) << c.name;
      EXPECT_FALSE(r.detail.empty()) << c.name;
      // What was sound before the bad frame went out; nothing after it did.
      const Printed p = Print(r.jobStream);
      EXPECT_FALSE(p.report.ended) << c.name;
      EXPECT_LE(r.jobStream.size(), 24u + 100 + 38 + 4 + 1000) << c.name;
    }
  }
}

// Band numbers are checked against the page: the bands that go out must come in the page's order,
// so a band numbered past the page's bands (79 on a 4-band page) is refused even when the rows add up.
TEST_F(JobBlockTest, BandsGoOutInThePagesOrder) {
  const Geometry g;  // 4 bands: 16, 16, 16 and 8 rows
  ASSERT_EQ(g.bands(), 4u);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> bands;
    bool ok;
  };
  const Case cases[] = {
      {"0 1 2 3", {0, 1, 2, 3}, true},  {"0 1 2 79", {0, 1, 2, 79}, false}, {"79 first", {79, 1, 2, 3}, false},
      {"0 2 1 3", {0, 2, 1, 3}, false}, {"0 0 1 2", {0, 0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    QpWriter w;
    w.BeginJob().StartSheet(g);
    for (std::size_t i = 0; i < c.bands.size(); ++i)
      w.NullBand(c.bands[i], g.storedWidth, g.bandRows(std::uint32_t(i)));
    w.Info().EndSheet().EndJob();
    const RunResult r = RunStream(w.bytes, {}, &renderer_.entries());
    EXPECT_EQ(r.status, c.ok ? JobStatus::Ok : JobStatus::BadStream) << c.name << ": " << r.detail;
    // A rendered band and a list printed at once are checked the same way.
    QpWriter v;
    v.BeginJob().StartSheet(g).Object(SmallList(g, 0), 0x80, &g);
    for (std::size_t i = 0; i < c.bands.size(); ++i) {
      if (c.bands[i] == 0)
        v.Rendered(0);
      else
        v.NullBand(c.bands[i], g.storedWidth, g.bandRows(std::uint32_t(i)));
    }
    v.Info().EndSheet().EndJob();
    EXPECT_EQ(RunStream(v.bytes, {}, &renderer_.entries()).status, c.ok ? JobStatus::Ok : JobStatus::BadStream)
        << c.name << " with a rendered band";
  }
}

// A band rendered from a short list keeps that list's rows with its bitmap: when the band's next,
// taller list is lost, the rendered-band frame sends the kept bitmap's 4 rows, never the lost list's
// 16 (which would read past the bitmap), and the sheet reports the lost memory.
TEST_F(JobBlockTest, RenderedBandKeepsTheRowsOfItsBitmap) {
  const Geometry g;
  Geometry shortBand = g;
  shortBand.rowsPerBand = 4;
  const rpl::Object shortList =
      rpl::ListBuilder(0, 3, 300).RopSelectW(0xF0, rpl::kBlackBrush).RowAbs(1).ColAbs(8).RectB(2, 16).Finish();
  const rpl::Object tallList = rpl::ListBuilder(0, 15, 300).RectB(2, 2).Finish();
  const Bytes tallBody = DataBody(tallList, 0x80, g.bandWidth(), g.rowsPerBand);

  QpWriter head, tail;
  head.BeginJob().StartSheet(g).Object(shortList, 0x80, &shortBand);
  // Band 0 has 4 rows, then 16, 16, 16 and 4 fill the page's 56.
  tail.Rendered(0);
  for (std::uint16_t b = 1; b <= 3; ++b) tail.NullBand(b, g.storedWidth, 16);
  tail.NullBand(4, g.storedWidth, 4).Info().EndSheet().EndJob();

  CaptureSink sink;
  Section section;
  {
    JobBlock job(sink, section.cs);
    ASSERT_TRUE(job.Init());
    job.UseRenderer(renderer_.entries());
    QpParser parser(job);
    ASSERT_EQ(parser.Write(head.bytes), JobStatus::Ok) << job.fault().detail;
    ASSERT_EQ(job.LostObject({tallBody.data(), JobBlock::kObjectLead}), JobStatus::Ok) << job.fault().detail;
    ASSERT_EQ(parser.Write(tail.bytes), JobStatus::Ok) << job.fault().detail;
    job.Flush();
    job.SheetEnd();
  }
  const Printed p = Print(sink.bytes);
  ASSERT_TRUE(p.report.ok()) << p.text;
  ASSERT_EQ(p.pages.size(), 1u);
  EXPECT_EQ(p.report.pages[0].out_of_memory, 1);
  emulator::PageImage want = BlankPage(g);
  for (std::uint32_t row = 1; row <= 2; ++row)
    for (std::uint32_t x = 8; x < 24; ++x) want.bits[row * want.line_bytes + x / 8] |= std::uint8_t(0x80 >> (x % 8));
  EXPECT_EQ(PageDiff(p.pages[0], want), "");
}

TEST_F(JobBlockTest, StreamEndingInsideAFrameIsAFault) {
  const SampleDoc doc = MakeSampleDoc();
  const std::span<const std::uint8_t> cut(doc.stream.data(), doc.stream.size() - 3);
  EXPECT_EQ(RunStream(cut, {}, &renderer_.entries()).status, JobStatus::BadStream);
}

// More than 128 resources for one band: the full table goes to the renderer first, and a list that
// uses the first and the last of them draws both.
TEST_F(JobBlockTest, ResourceTableOverflowKeepsEveryResource) {
  const Geometry g;
  std::vector<rpl::Object> brushes;
  for (std::uint32_t id = 0; id < 300; ++id) {
    std::array<std::uint8_t, rpl::kBrushPatternBytes> pattern{};
    pattern.fill(std::uint8_t(id * 13 + 1));
    brushes.push_back(rpl::BrushObject(id, pattern));
  }
  const rpl::Object list = rpl::ListBuilder(0, 15, 1000)
                               .RopSelectW(0xF0, 0)
                               .RowAbs(0)
                               .ColAbs(0)
                               .RectB(8, 64)
                               .RopSelectW(0xF0, 299)
                               .RowAbs(8)
                               .ColAbs(0)
                               .RectB(8, 64)
                               .RopSelectW(0xF0, 150)
                               .RowAbs(0)
                               .ColAbs(100)
                               .RectB(8, 64)
                               .Finish();
  QpWriter w;
  w.BeginJob().StartSheet(g);
  for (const auto& b : brushes) w.Object(b, 0x80);
  w.Object(list, 0xC0, &g).NullBands(g, 1, g.bands()).EndSheet().EndJob();
  const RunResult r = RunStream(w.bytes, {}, &renderer_.entries());
  ASSERT_EQ(r.status, JobStatus::Ok) << r.detail;

  emulator::PageImage want = BlankPage(g);
  renderer_.Open();
  for (const auto& b : brushes) renderer_.Resource(b);
  renderer_.Band(g, 0, {list}, want);
  renderer_.Close();
  const Printed p = Print(r.jobStream);
  ExpectPages(p, {want});
}

// Without a renderer nothing is drawn, but every band still reaches the printer: whole blank pages.
TEST_F(JobBlockTest, WithoutRendererPagesGoOutBlankAndWhole) {
  const SampleDoc doc = MakeSampleDoc();
  const RunResult r = RunStream(doc.stream, {}, nullptr);
  ASSERT_EQ(r.status, JobStatus::Ok) << r.detail;
  const Printed p = Print(r.jobStream);
  ASSERT_TRUE(p.report.ok()) << p.text;
  ASSERT_EQ(p.pages.size(), 2u);
  for (const auto& page : p.pages) EXPECT_EQ(page.BlackPixels(), 0u);
  for (const auto& page : p.report.pages) EXPECT_EQ(page.out_of_memory, 0);
}

// Every single allocation failure in turn (kept frames, band bitmaps, the renderer's own memory):
// the job never breaks, pages keep all their rows, a sheet that lost something says so in
// KVD_JCEndPage, and nothing leaks.
TEST_F(JobBlockTest, EveryAllocationFailureLeavesWholePagesAndNoLeak) {
  const SampleDoc doc = MakeSampleDoc();
  const std::int64_t live = fault::LiveBlocks();
  const std::uint64_t before = fault::AllocationRequests();
  RunStream(doc.stream, {}, &renderer_.entries());
  const std::uint64_t requests = fault::AllocationRequests() - before;
  ASSERT_GT(requests, 10u);
  for (std::uint64_t skip = 0; skip < requests; ++skip) {
    fault::FailAllocations(skip, 1);
    const RunResult r = RunStream(doc.stream, {}, &renderer_.entries());
    fault::ResetAllocationFaults();
    EXPECT_EQ(fault::LiveBlocks(), live) << "skip " << skip;
    if (r.status == JobStatus::NoMemory) continue;  // the compression buffer itself
    ASSERT_EQ(r.status, JobStatus::Ok) << "skip " << skip << ": " << r.detail;
    const Printed p = Print(r.jobStream);
    EXPECT_TRUE(p.report.ok()) << "skip " << skip << "\n" << p.text;
    for (std::size_t i = 0; i < p.pages.size(); ++i) {
      if (p.report.pages[i].out_of_memory == 0) {
        EXPECT_EQ(PageDiff(p.pages[i], doc.expected[i]), "") << "skip " << skip << " page " << i + 1;
      }
    }
  }
}

// A failed or short write ends the job: the fault is reported and nothing is written after it.
TEST_F(JobBlockTest, FailedAndShortWritesEndTheJob) {
  const SampleDoc doc = MakeSampleDoc();
  for (bool shortWrite : {false, true}) {
    for (std::size_t failAfter : {0, 1, 3}) {
      CaptureSink sink;
      sink.failAfter = failAfter;
      sink.shortWrite = shortWrite;
      Section section;
      JobBlock job(sink, section.cs);
      ASSERT_TRUE(job.Init());
      job.UseRenderer(renderer_.entries());
      QpParser parser(job);
      const JobStatus s = parser.Write(doc.stream);
      EXPECT_EQ(s, JobStatus::WriteFailed) << "after " << failAfter << (shortWrite ? " short" : "");
      EXPECT_EQ(job.fault().error, shortWrite ? ERROR_WRITE_FAULT : ERROR_NOT_READY);
      const std::size_t writes = failAfter + (shortWrite ? 1 : 0);  // the short one took half
      EXPECT_EQ(sink.writes.size(), writes);
      EXPECT_EQ(job.Flush(), JobStatus::WriteFailed);
      EXPECT_EQ(parser.Write(doc.stream), JobStatus::WriteFailed);
      EXPECT_EQ(sink.writes.size(), writes);
    }
  }
}

TEST_F(JobBlockTest, AfterAbortNothingIsWrittenAndParsingGoesOn) {
  const SampleDoc doc = MakeSampleDoc();
  CaptureSink sink;
  Section section;
  const std::int64_t live = fault::LiveBlocks();
  {
    JobBlock job(sink, section.cs);
    ASSERT_TRUE(job.Init());
    job.UseRenderer(renderer_.entries());
    QpParser parser(job);
    const std::size_t half = doc.stream.size() / 2;
    ASSERT_EQ(parser.Write({doc.stream.data(), half}), JobStatus::Ok);
    const std::size_t written = sink.bytes.size();
    job.RequestAbort();
    job.ApplyAbort();
    EXPECT_EQ(parser.Write({doc.stream.data() + half, doc.stream.size() - half}), JobStatus::Ok) << job.fault().detail;
    EXPECT_EQ(job.Flush(), JobStatus::Ok);
    EXPECT_EQ(sink.bytes.size(), written);
    EXPECT_FALSE(parser.InsideFrame());
  }
  EXPECT_EQ(fault::LiveBlocks(), live);
}

}  // namespace
}  // namespace tova::umpd::test
