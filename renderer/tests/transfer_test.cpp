// Raster-operation transfers: all 256 codes against the per-pixel rule, conversion of the list's
// code, and the transfer goldens (hollow brush, glyph shift, clipping, pattern rows, white/black).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "renderer/rpl_format.h"
#include "rop.h"
#include "test_band.h"
#include "transfer.h"

namespace tova::hre {
namespace {

using test::TestBand;
using Bytes = std::vector<std::uint8_t>;

TEST(Rop, ConversionToInkSense) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0x88, 0xEE}, {0xCC, 0xCC}, {0xF0, 0xF0}, {0xB8, 0xE2},
                                                         {0xFF, 0x00}, {0x00, 0xFF}, {0xAA, 0xAA}, {0x66, 0x99}};
  for (auto [gdi, ink] : cases) EXPECT_EQ(ConvertRop(gdi, false), ink) << std::hex << int(gdi);
  // Under the hollow brush, operations are replaced by ones that do not read the pattern.
  EXPECT_EQ(kNullBrushRopTranslate[0xF0], 0xAA);
  EXPECT_EQ(ConvertRop(0xF0, true), 0xAA);
  EXPECT_EQ(kNullBrushRopTranslate[0x0F], 0xAA);
  EXPECT_EQ(kNullBrushRopTranslate[0x5A], 0xAA);
  EXPECT_EQ(kNullBrushRopTranslate[0xB8], 0x88);
  EXPECT_EQ(kNullBrushRopTranslate[0xE2], 0x22);
  EXPECT_EQ(kNullBrushRopTranslate[0xFF], 0xFF);
  for (int r = 0; r < 256; ++r) {
    const std::uint8_t t = kNullBrushRopTranslate[r];
    EXPECT_EQ(t >> 4, t & 15) << "translation of " << r << " reads the pattern";
  }
}

// Every code over random rectangles (clipped on all sides), source skips and strides, patterns,
// pattern phases and band row lengths; the band and source buffers are exact, so the sanitizers
// catch any access past them.
TEST(Transfer, AllCodesMatchThePixelRule) {
  const unsigned seed = 77031;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int code = 0; code < 256; ++code) {
    for (int i = 0; i < 16; ++i) {
      const int w = pick(1, 200), h = pick(1, 12);
      TestBand fast(w, h, (w + 7) / 8 + pick(0, 9));
      fast.Randomize(rng);
      TestBand ref = fast;
      const int width = pick(1, i % 3 ? 70 : 260), height = pick(1, 9);
      const int column = pick(-width - 5, w + 5), row = pick(-height - 2, h + 2);
      Bytes pattern(128);
      for (auto& b : pattern) b = std::uint8_t(rng());
      const Pattern pat{pattern.data(), pick(0, 31)};
      const bool withSource = i % 4 != 0;
      const int skip = pick(0, 40);
      const std::size_t stride = rpl::RowWords(std::uint32_t(skip + width)) * 4;
      Bytes bits(stride * std::size_t(height));
      for (auto& b : bits) b = std::uint8_t(rng());
      const Source src{bits.data(), stride, skip};
      Transfer(fast.band(), row, column, height, width, withSource ? &src : nullptr, pat, std::uint8_t(code));
      TransferReference(ref.band(), row, column, height, width, withSource ? &src : nullptr, pat, std::uint8_t(code));
      ASSERT_EQ(fast.Picture(), ref.Picture())
          << "seed " << seed << " code " << code << " case " << i << " band " << w << "x" << h << " at (" << column
          << "," << row << ") " << width << "x" << height << " skip " << skip << " source " << withSource;
      // The one-row routine of spans and line runs.
      FillSpan(fast.band(), row, column, column + width, pat, std::uint8_t(code));
      TransferReference(ref.band(), row, column, 1, width, nullptr, pat, std::uint8_t(code));
      ASSERT_EQ(fast.Picture(), ref.Picture()) << "seed " << seed << " code " << code << " case " << i << " span";
    }
  }
}

TEST(Transfer, HollowBrushLeavesASpanAndBlackBrushFillsIt) {
  std::array<std::uint8_t, 128> black;
  black.fill(0xFF);
  TestBand b(40, 1);
  b.Set(10, 0, true);
  const std::string before = b.Picture();
  FillRow(b.band(), 0, 4, 20, ConvertRop(0xF0, true));
  EXPECT_EQ(b.Picture(), before);
  Transfer(b.band(), 0, 4, 1, 20, nullptr, Pattern{black.data(), 0}, ConvertRop(0xF0, false));
  EXPECT_EQ(b.Picture(), "....####################................\n");
}

TEST(Transfer, GlyphAtColumnFiveShiftsItsBytes) {
  TestBand b(32, 1);
  std::fill(b.bytes().begin(), b.bytes().end(), 0xAA);
  const Bytes glyph = {0xFF, 0x00, 0x00, 0x00};  // one row of 16 pixels: 8 black, 8 white
  const Source src{glyph.data(), 4, 0};
  Transfer(b.band(), 0, 5, 1, 16, &src, Pattern{}, ConvertRop(0xCC, false));
  // The first byte keeps its 5 leftmost pixels; columns 21 to 23 keep theirs.
  EXPECT_EQ(b.bytes(), (Bytes{0xAF, 0xF8, 0x02, 0xAA}));
}

TEST(Transfer, RowsCutAtTheTopSkipSourceRows) {
  TestBand b(8, 8);
  std::fill(b.bytes().begin(), b.bytes().end(), 0x5A);
  Bytes src(40);
  for (int r = 0; r < 10; ++r) src[4 * std::size_t(r)] = std::uint8_t(0x10 + r);
  const Source s{src.data(), 4, 0};
  Transfer(b.band(), -3, 0, 10, 8, &s, Pattern{}, 0xCC);
  EXPECT_EQ(b.bytes(), (Bytes{0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x5A}));
}

TEST(Transfer, PatternRowsFollowThePageRow) {
  Bytes pattern(128);
  for (int r = 0; r < 32; ++r) pattern[4 * std::size_t(r)] = std::uint8_t(r);
  // Band rows 0 and 32 use the same pattern row; a band whose first row is 104 starts at row 8.
  TestBand b(8, 40);
  Transfer(b.band(), 0, 0, 40, 8, nullptr, Pattern{pattern.data(), 0}, 0xF0);
  EXPECT_EQ(b.bytes()[0], 0);
  EXPECT_EQ(b.bytes()[32], 0);
  EXPECT_EQ(b.bytes()[33], 1);
  TestBand c(8, 3);
  Transfer(c.band(), 0, 0, 3, 8, nullptr, Pattern{pattern.data(), 104 & 31}, 0xF0);
  EXPECT_EQ(c.bytes(), (Bytes{8, 9, 10}));
  // Pattern columns are page columns: column 32 shows pattern bit 0 again.
  Bytes stripes(128);
  for (int r = 0; r < 32; ++r) stripes[4 * std::size_t(r)] = 0x80;
  TestBand d(70, 1);
  Transfer(d.band(), 0, 3, 1, 67, nullptr, Pattern{stripes.data(), 0}, 0xF0);
  std::string expect(70, '.');
  expect[32] = expect[64] = '#';
  EXPECT_EQ(d.Picture(), expect + "\n");
}

TEST(Transfer, ListCodesFFAndZeroSetWhiteAndBlack) {
  TestBand b(20, 2);
  std::fill(b.bytes().begin(), b.bytes().end(), 0x3C);
  Transfer(b.band(), 0, 2, 2, 9, nullptr, Pattern{}, ConvertRop(0x00, false));
  EXPECT_EQ(b.Picture(), "..############....##\n..############....##\n");
  Transfer(b.band(), 1, 0, 1, 20, nullptr, Pattern{}, ConvertRop(0xFF, false));
  EXPECT_EQ(b.Picture(), "..############....##\n....................\n");
}

}  // namespace
}  // namespace tova::hre
