// Pages coded into a job stream by `tova encode-page` read back on the emulator as the same pages.
#include "page_job.h"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "emulator/jobreader.h"
#include "jobstream_format.h"

namespace tova::demo {
namespace {

namespace em = tova::emulator;

// A page `width` dots wide (line bytes = width rounded up to bytes, as a PBM gives it): noise, runs
// of the implied byte, a solid block, and empty stretches longer than a band.
em::PageImage MakePage(std::uint32_t width, std::uint32_t rows, unsigned seed) {
  em::PageImage p;
  p.line_bytes = (width + 7) / 8;
  p.rows = rows;
  p.bits.assign(std::size_t(p.line_bytes) * rows, 0);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < rows; ++y) {
    if ((y / 150) % 3 == 1) continue;
    std::uint8_t* row = p.bits.data() + std::size_t(y) * p.line_bytes;
    for (std::uint32_t i = 0; i < p.line_bytes; ++i) {
      const unsigned r = rng() % 10;
      row[i] = r < 5 ? 0 : r < 7 ? 0x43 : r < 8 ? 0xFF : std::uint8_t(rng());
    }
    if (width % 8) row[p.line_bytes - 1] &= std::uint8_t(0xFF << (8 - width % 8));  // PBM padding bits stay 0
  }
  return p;
}

TEST(EncodePageJob, PagesReadBackAsCoded) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // width, rows per page
    unsigned dpi;
  };
  const Case cases[] = {
      {{{4736, 700}}, 600},           // whole words, bands of 104 and a short last band
      {{{1001, 417}, {33, 1}}, 600},  // widths off the word, a one-row page
      {{{2400, 900}}, 300},           // bands of 208
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::vector<em::PageImage> pages;
    for (auto [w, r] : c.sizes) pages.push_back(MakePage(w, r, seed++));
    std::string error;
    const auto stream = EncodePageJob(pages, c.dpi, &error);
    ASSERT_FALSE(stream.empty()) << error;
    std::vector<em::PageImage> read;
    const em::JobReport report = em::ReadJobStream(stream, {}, &read);
    ASSERT_TRUE(report.ok()) << em::FormatReport(report);
    ASSERT_EQ(read.size(), pages.size());
    for (std::size_t n = 0; n < pages.size(); ++n) {
      SCOPED_TRACE("page " + std::to_string(n + 1) + " of the " + std::to_string(c.dpi) + " dpi case");
      EXPECT_EQ(read[n].line_bytes, tova::jobstream::LineBytes(pages[n].line_bytes * 8));
      EXPECT_EQ(report.pages[n].setup.Dpi(), c.dpi);
      ASSERT_EQ(read[n].rows, pages[n].rows);
      for (std::uint32_t y = 0; y < pages[n].rows; ++y) {
        const auto want = pages[n].row(y), got = read[n].row(y);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "row " << y;
        ASSERT_TRUE(std::all_of(got.begin() + want.size(), got.end(), [](auto b) { return b == 0; })) << "row " << y;
      }
    }
  }
}

std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// A job of many pages of mixed sizes codes to the same bytes as the whole-job coder wrote before pages
// were coded one at a time and rows already whole words coded where they lie (size and checksum taken
// from that coder).
TEST(EncodePageJob, ManyPagesCodeToTheSameBytesAsBefore) {
  std::vector<em::PageImage> pages;
  for (unsigned n = 0; n < 40; ++n) pages.push_back(MakePage(800 + 37 * n, 120 + 53 * n, 100 + n));
  std::string error;
  const auto stream = EncodePageJob(pages, 600, &error);
  ASSERT_FALSE(stream.empty()) << error;
  EXPECT_EQ(stream.size(), 5575908u);
  EXPECT_EQ(Fnv1a(stream), 0x334dd2f1db248ef7ull);
}

TEST(EncodePageJob, RefusesWhatAJobStreamCannotCarry) {
  std::string error;
  EXPECT_TRUE(EncodePageJob({}, 600, &error).empty());
  EXPECT_TRUE(EncodePageJob({MakePage(64, 10, 1)}, 400, &error).empty());
  EXPECT_TRUE(EncodePageJob({MakePage(64, 0, 1)}, 600, &error).empty());
  EXPECT_TRUE(EncodePageJob({MakePage(64, 70000, 1)}, 600, &error).empty());
  EXPECT_FALSE(error.empty());
  em::PageImage truncated = MakePage(64, 10, 1);
  truncated.bits.resize(7);
  EXPECT_TRUE(EncodePageJob({truncated}, 600, &error).empty());
}

// The printer's largest page at each resolution is coded; one more word of width, or one more row, is
// refused with the limit named.
TEST(EncodePageJob, RefusesPagesLargerThanThePrinterTakes) {
  struct Case {
    std::uint32_t width, rows;
    unsigned dpi;
    const char* refusal;  // nullptr: coded
  };
  const Case cases[] = {
      {5120, 16, 600, nullptr},
      {5121, 16, 600, "at most 5120 dots (640 bytes a line) at 600 dpi"},
      {2560, 16, 300, nullptr},
      {2561, 16, 300, "at most 2560 dots (320 bytes a line) at 300 dpi"},
      {64, em::kMaxRows600 + 1, 600, "at most 8400 rows at 600 dpi"},
      {64, em::kMaxRows600 / 2 + 1, 300, "at most 4200 rows at 300 dpi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.rows) + " at " + std::to_string(c.dpi));
    std::string error;
    const auto stream = EncodePageJob({MakePage(c.width, c.rows, 3)}, c.dpi, &error);
    if (!c.refusal) {
      ASSERT_FALSE(stream.empty()) << error;
      EXPECT_TRUE(em::ReadJobStream(stream).ok());
    } else {
      EXPECT_TRUE(stream.empty());
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace tova::demo
