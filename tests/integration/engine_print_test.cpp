// Whole jobs through the engine manager to the emulated VX-20: a saved job stream handed to TOVM2EMN
// (loaded by name, opened through the port manager TOVM2PTN) page buffer by page buffer, as the
// language monitor hands it, and sent by the engine on LPT1 (through the parallel-port driver TOVM2LP),
// a USB port or a compliant network port (with the last-page handshake) to the printer, which prints
// on the virtual clock. The pages delivered are the pages sent, pixel for pixel, also when a page
// jams or a source runs empty on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "engine/status_block.h"
#include "engine_job.h"
#include "jobstream_format.h"
#include "page_job.h"
#include "tova/bytes.h"

namespace {

namespace em = tova::emulator;
namespace demo = tova::demo;

// Five portrait pages of a little over a square inch at 600 dpi, each with its own pattern.
std::vector<em::PageImage> FivePages() {
  std::vector<em::PageImage> pages;
  std::mt19937 random(20261217);
  for (unsigned n = 0; n < 5; ++n) {
    em::PageImage p;
    p.line_bytes = 96;
    p.rows = 900;
    p.bits.assign(std::size_t(p.line_bytes) * p.rows, 0);
    for (std::uint32_t y = 0; y < p.rows; ++y) {
      std::uint8_t* row = p.bits.data() + std::size_t(y) * p.line_bytes;
      if ((y / 50) % 5 == n) {
        for (std::uint32_t x = 0; x < p.line_bytes; ++x) row[x] = std::uint8_t(random());
      } else if (y % 9 == n) {
        for (std::uint32_t x = n; x < p.line_bytes; x += 5) row[x] = 0xFF;
      }
    }
    pages.push_back(std::move(p));
  }
  return pages;
}

class WholeJob : public ::testing::TestWithParam<demo::PortChoice> {
 protected:
  void SetUp() override {
    std::string error;
    stream_ = demo::EncodePageJob(FivePages(), 600, &error);
    ASSERT_FALSE(stream_.empty()) << error;
    // What the job carries, as the printer reads the stream itself.
    const em::JobReport report = em::ReadJobStream(stream_, {}, &sent_);
    ASSERT_TRUE(report.ok()) << em::FormatReport(report);
    ASSERT_EQ(sent_.size(), 5u);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = std::filesystem::temp_directory_path() / ("tova-engine-print-" + std::to_string(::getpid()) + "-" + name);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  demo::EngineJobResult Print(std::vector<em::PageFault> faults = {}) {
    demo::EngineJobOptions o;
    o.port = GetParam();
    o.root = root_ / "machine";
    o.keepPages = true;
    o.timeLimit = 600000;
    o.faults = std::move(faults);
    return demo::PrintThroughEngine(stream_, o);
  }

  // Every page delivered exactly once, in order, equal to the page sent.
  void ExpectPagesAsSent(const demo::EngineJobResult& r) {
    ASSERT_EQ(r.pages.size(), sent_.size()) << Lines(r);
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      const em::PrintedPage& p = r.pages[i];
      EXPECT_EQ(p.sequence, i + 1);
      EXPECT_EQ(p.number, i + 1);
      EXPECT_EQ(p.fault, "");
      EXPECT_EQ(p.image.line_bytes, sent_[i].line_bytes);
      EXPECT_EQ(p.image.rows, sent_[i].rows);
      EXPECT_TRUE(p.image.bits == sent_[i].bits);
    }
  }

  static std::string Lines(const demo::EngineJobResult& r) {
    std::string text = r.error + "\n";
    for (const auto& l : r.statusLines) text += l + "\n";
    return text;
  }

  std::vector<std::uint8_t> stream_;
  std::vector<em::PageImage> sent_;
  std::filesystem::path root_;
};

TEST_P(WholeJob, FivePagesArriveAsSent) {
  const demo::EngineJobResult r = Print();
  EXPECT_TRUE(r.ok) << Lines(r);
  ExpectPagesAsSent(r);
  EXPECT_TRUE(r.lastState & JS_COMPLETED) << Lines(r);
  EXPECT_EQ(r.pagesReceived, 5u);  // none sent twice
  // Only a compliant network port asks for the last-page handshake, once for every page sent.
  EXPECT_EQ(r.lastPageCommands, GetParam() == demo::PortChoice::Network ? 5u : 0u);
  // 12 pages a minute: five pages take at least four page periods.
  EXPECT_GE(r.virtualMs, 4u * 5000u);
}

// The third page jams as it is fed: the jam shows in the status, and once it is cleared the engine
// sends again from page 3; every page is delivered exactly once.
TEST_P(WholeJob, AJamOnPageThreeResendsFromPageThree) {
  const demo::EngineJobResult r = Print({{.kind = em::FaultKind::Jam, .page = 3, .clearAfter = 20000}});
  EXPECT_TRUE(r.ok) << Lines(r);
  ExpectPagesAsSent(r);
  EXPECT_GT(r.pagesReceived, 5u);  // page 3 (and what followed it) sent again
  bool jamShown = false;
  for (const auto& l : r.statusLines) jamShown = jamShown || l.find("paper jam") != std::string::npos;
  EXPECT_TRUE(jamShown) << Lines(r);
}

// The drawer runs empty as page 2 is due and is refilled 30 s later: the status shows the empty
// source while the job waits (page 1 delivered, page 2 not yet), and the job goes on by itself.
TEST_P(WholeJob, PaperOutThenRefilledContinues) {
  const demo::EngineJobResult r =
      Print({{.kind = em::FaultKind::PaperOut, .page = 2, .source = 1, .clearAfter = 30000}});
  EXPECT_TRUE(r.ok) << Lines(r);
  ExpectPagesAsSent(r);
  EXPECT_GE(r.virtualMs, 30000u);
  bool shownWhileWaiting = false, shownAfterRefill = false;
  for (const auto& l : r.statusLines) {
    const bool empty = l.find("source empty") != std::string::npos || l.find("out of paper") != std::string::npos;
    if (empty && l.find("delivered 1 of") != std::string::npos) shownWhileWaiting = true;
    if (empty && l.find("delivered 5 of") != std::string::npos) shownAfterRefill = true;
  }
  EXPECT_TRUE(shownWhileWaiting) << Lines(r);
  EXPECT_FALSE(shownAfterRefill) << Lines(r);
}

// The printer's counters stand still from page 2's pick for 12 s and then jump several pages at once:
// the engine takes the steps over, the job ends, and every page is delivered once, none sent twice.
TEST_P(WholeJob, CountersThatJumpStillEndTheJob) {
  const demo::EngineJobResult r = Print({{.kind = em::FaultKind::CounterJump, .page = 2, .clearAfter = 12000}});
  EXPECT_TRUE(r.ok) << Lines(r);
  ExpectPagesAsSent(r);
  EXPECT_EQ(r.pagesReceived, 5u);
  EXPECT_TRUE(r.lastState & JS_COMPLETED) << Lines(r);
  // The status blocks show the pages fed moving by more than one at a time (on the network port the
  // last-page handshake keeps the next page back until the printer reports the last one printing).
  std::size_t largestStep = 0, fed = 0;
  for (const auto& l : r.statusLines) {
    const auto at = l.find("pages fed ");
    if (at == std::string::npos) continue;
    const std::size_t now = std::stoul(l.substr(at + 10));
    if (now > fed) largestStep = std::max(largestStep, now - fed);
    fed = now;
  }
  EXPECT_GE(largestStep, GetParam() == demo::PortChoice::Network ? 1u : 2u) << Lines(r);
}

// A write on the port comes up one byte short as page 2 is picked, leaving the printer with half a
// command. On LPT1 the port reset (nInit) and on the network port the printer's packet time-out drop
// it, and the job goes on: every page is delivered exactly once, well within the job's own pace of
// printer time. On a USB port the communication error cancels the job at once; the pages delivered
// before are the pages sent.
TEST_P(WholeJob, AShortWriteOnPageTwoRecoversSoon) {
  const demo::EngineJobResult r = Print({{.kind = em::FaultKind::ShortWrites, .page = 2, .count = 1}});
  EXPECT_LT(r.virtualMs, 120000u) << Lines(r);
  if (GetParam() == demo::PortChoice::Usb) {
    // The job ends cancelled: a block shows it, or the engine refuses the pages still to come.
    EXPECT_TRUE(r.cancelled) << Lines(r);
    EXPECT_FALSE(r.lastState & JS_COMPLETED) << Lines(r);
    ASSERT_LT(r.pages.size(), sent_.size()) << Lines(r);
    for (std::size_t i = 0; i < r.pages.size(); ++i) {
      EXPECT_EQ(r.pages[i].number, i + 1);
      EXPECT_TRUE(r.pages[i].image.bits == sent_[i].bits);
    }
    return;
  }
  EXPECT_TRUE(r.ok) << Lines(r);
  ExpectPagesAsSent(r);
  EXPECT_TRUE(r.lastState & JS_COMPLETED) << Lines(r);
}

// Copies: the second sheet asks for three; every copy is a page of the device's counters, delivered
// once, and the job ends after the last of them.
TEST_P(WholeJob, CopiesAreDeliveredOnceEach) {
  std::string error;
  demo::SplitJob job;
  ASSERT_TRUE(demo::SplitJobStream(stream_, &job, &error)) << error;
  // KVD_PageInfo opens each page buffer; its copies word goes from 1 to 3 on the second sheet.
  const std::size_t at = std::size_t(
      std::search(stream_.begin(), stream_.end(), job.pages[1].begin(), job.pages[1].end()) - stream_.begin());
  ASSERT_EQ(tova::LoadLe32(stream_.data() + at + tova::jobstream::page_info::kCopies), 1u);
  tova::StoreLe32(stream_.data() + at + tova::jobstream::page_info::kCopies, 3);
  const demo::EngineJobResult r = Print();
  EXPECT_TRUE(r.ok) << Lines(r);
  const std::size_t expected[] = {1, 2, 2, 2, 3, 4, 5};
  ASSERT_EQ(r.pages.size(), std::size(expected)) << Lines(r);
  for (std::size_t i = 0; i < r.pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(r.pages[i].number, i + 1);
    EXPECT_EQ(r.pages[i].fault, "");
    EXPECT_TRUE(r.pages[i].image.bits == sent_[expected[i] - 1].bits);
  }
  EXPECT_TRUE(r.lastState & JS_COMPLETED) << Lines(r);
}

INSTANTIATE_TEST_SUITE_P(Ports, WholeJob,
                         ::testing::Values(demo::PortChoice::Lpt1, demo::PortChoice::Usb, demo::PortChoice::Network),
                         [](const ::testing::TestParamInfo<demo::PortChoice>& info) {
                           switch (info.param) {
                             case demo::PortChoice::Lpt1: return std::string("Lpt1");
                             case demo::PortChoice::Usb: return std::string("Usb");
                             case demo::PortChoice::Network: return std::string("Network");
                           }
                           return std::string("?");
                         });

// The job stream is cut as the language monitor cuts it.
TEST(SplitJobStream, OnePageBufferPerSheet) {
  std::string error;
  const auto stream = demo::EncodePageJob(FivePages(), 600, &error);
  ASSERT_FALSE(stream.empty()) << error;
  demo::SplitJob job;
  ASSERT_TRUE(demo::SplitJobStream(stream, &job, &error)) << error;
  EXPECT_EQ(job.beginJob.size(), 24u);
  EXPECT_EQ(job.expectedPages, 5u);
  ASSERT_EQ(job.pages.size(), 5u);
  for (const auto& page : job.pages) {
    EXPECT_EQ(page[0], 2);                // KVD_PageInfo
    EXPECT_EQ(page[page.size() - 6], 4);  // ... to KVD_JCEndPage
  }
  std::vector<std::uint8_t> cut(stream.begin(), stream.end() - 4);  // without KVD_EndJob
  EXPECT_FALSE(demo::SplitJobStream(cut, &job, &error));
  EXPECT_NE(error.find("KVD_EndJob"), std::string::npos) << error;
}

// Cut while the stream arrives: pieces of any size give the pages SplitJobStream gives, each handed on
// as soon as it ends; a page buffer that grows past what the engine takes is refused where it grows,
// before the rest of the stream is read.
TEST(SplitJobStream, PiecesGiveThePagesAsTheyEnd) {
  namespace js = tova::jobstream;
  std::string error;
  const auto stream = demo::EncodePageJob(FivePages(), 600, &error);
  ASSERT_FALSE(stream.empty()) << error;
  demo::SplitJob whole;
  ASSERT_TRUE(demo::SplitJobStream(stream, &whole, &error)) << error;
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4099}, stream.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::vector<std::uint8_t>> pages;
    demo::JobStreamSplitter splitter([&](std::span<const std::uint8_t> page, std::string*) {
      pages.emplace_back(page.begin(), page.end());
      return true;
    });
    for (std::size_t at = 0; at < stream.size(); at += piece)
      ASSERT_TRUE(splitter.Feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), &error)) << error;
    ASSERT_TRUE(splitter.Finish(&error)) << error;
    EXPECT_EQ(pages, whole.pages);
    EXPECT_EQ(splitter.beginJob(), whole.beginJob);
    EXPECT_EQ(splitter.expectedPages(), 5u);
  }

  // 128 band data blocks of 64 KB in the first page: 8 MB.
  std::vector<std::uint8_t> big;
  js::PacketReader reader(stream);
  while (auto p = reader.Next()) {
    big.insert(big.end(), p->bytes.begin(), p->bytes.end());
    if (p->kind != js::KVD_BEGIN_DATA || big.size() > stream.size()) continue;
    for (int i = 0; i < 128; ++i) {
      const auto head = js::EncodeVideoDataHead(js::video_data::kMaxData);
      big.insert(big.end(), head.begin(), head.end());
      big.push_back('@');
      big.insert(big.end(), js::video_data::kMaxData - 1, 0);
    }
  }
  std::size_t handed = 0, fed = 0;
  demo::JobStreamSplitter splitter([&](std::span<const std::uint8_t>, std::string*) { return ++handed, true; });
  bool ok = true;
  for (; fed < big.size() && ok; fed += 65536)
    ok = splitter.Feed(std::span(big).subspan(fed, std::min<std::size_t>(65536, big.size() - fed)), &error);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("page 1 (from byte 24) is larger than the 6 MB a page buffer may have"), std::string::npos)
      << error;
  EXPECT_EQ(handed, 0u);
  EXPECT_LE(fed, demo::kMaxPageBuffer + 3 * 65536);
  EXPECT_FALSE(splitter.Finish(&error));
}

}  // namespace
