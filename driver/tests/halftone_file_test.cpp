// The halftone data file: its byte layout, the reader's bounds, and the file the build generates.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halftone_file.h"
#include "resolution_table.h"

namespace ht = tova::halftone;
using tova::driver::ForResolution;
using tova::driver::kResolution300;
using tova::driver::kResolution600;
using Bytes = tova::ByteVector;

namespace {

TEST(HalftoneFile, LayoutByteForByte) {
  const std::vector<Bytes> patterns{{0xA1, 0xA2, 0xA3}, {0xB1}};
  const std::vector<Bytes> dithers{{0xC1, 0xC2}, {}};
  // Fields are 32 bits, low byte first. Two directory entries of 8 bytes after the count put block
  // 0 at 4 + 2 * 8 = 20. Dither blocks have no directory: each carries its size in front and is
  // reached past the ones before it.
  const Bytes file = ht::BuildFile(patterns, dithers);
  const Bytes expected{2,    0,    0,    0,                       // N
                       20,   0,    0,    0,    3,    0,    0, 0,  // block 0 at 20, 3 bytes
                       23,   0,    0,    0,    1,    0,    0, 0,  // block 1 at 23, 1 byte
                       0xA1, 0xA2, 0xA3, 0xB1,                    // the blocks
                       2,    0,    0,    0,                       // dither count
                       2,    0,    0,    0,    0xC1, 0xC2,        // dither block 0
                       0,    0,    0,    0};                      // dither block 1, empty
  EXPECT_EQ(file, expected);

  ht::BlockSpan pattern, dither;
  ASSERT_TRUE(ht::LocateBlocks(file, 0, &pattern, &dither));
  EXPECT_EQ(pattern.offset, 20u);
  EXPECT_EQ(pattern.size, 3u);
  // The count takes bytes 24 to 27 and the first size 28 to 31; the offset points past both, at
  // the data.
  EXPECT_EQ(dither.offset, 32u);
  EXPECT_EQ(dither.size, 2u);
  ASSERT_TRUE(ht::LocateBlocks(file, 1, &pattern, &dither));
  EXPECT_EQ(pattern.offset, 23u);
  EXPECT_EQ(dither.size, 0u);

  Bytes entry;
  std::array<std::uint8_t, ht::kPatternBytes> bits{};
  bits[0] = 0x80;
  // An entry is a six-byte head (index, width and height, 16 bits each) and then the bitmap: 32 *
  // 32 / 8 = 128 bytes, 134 in all.
  ht::PutEntry(entry, 71, bits);
  ASSERT_EQ(entry.size(), ht::kEntrySize);
  EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 7), (Bytes{71, 0, 32, 0, 32, 0, 0x80}));
}

TEST(HalftoneFile, ReaderStaysInsideTheFile) {
  // The cases below rest on this 38-byte layout: pattern blocks at 20 and 22, dither count at 24,
  // dither sizes at 28 and 33, dither bytes at 32 and 37.
  const Bytes good = ht::BuildFile(std::vector<Bytes>{{1, 2}, {3, 4}}, std::vector<Bytes>{{5}, {6}});
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t index;
    bool located;
    std::uint32_t ditherSize;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Damage to the pattern part fails the lookup; damage to the dither part still locates the
  // pattern, with dither size 0. The oversized block is block 1 although index 0 is asked for, so
  // one bad directory entry rejects the file. Cutting two bytes also breaks the second dither size
  // field, not just its data.
  const Case cases[] = {
      {"whole", good, 1, true, 1},
      {"empty file", {}, 0, false, 0},
      {"short head", {2, 0, 0}, 0, false, 0},
      {"no blocks", {0, 0, 0, 0}, 0, false, 0},
      {"directory past the end", with(0, 200), 0, false, 0},
      {"block past the end", with(ht::kOffDirectory + ht::kDirEntrySize + ht::kDirBlockSize, 200), 0, false, 0},
      {"index not below N", good, 2, false, 0},
      {"dither count differs", with(24, 3), 0, true, 0},
      {"dither list cut short", Bytes(good.begin(), good.end() - 2), 1, true, 0},
      {"dither list cut short, earlier block whole", Bytes(good.begin(), good.end() - 2), 0, true, 1},
      {"no dither list", Bytes(good.begin(), good.begin() + 24), 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ht::BlockSpan pattern, dither;
    EXPECT_EQ(ht::LocateBlocks(c.file, c.index, &pattern, &dither), c.located);
    EXPECT_EQ(dither.size, c.ditherSize);
    // The bounds are checked after a failed lookup too, so the empty file must give offset 0 and
    // size 0 in both spans.
    EXPECT_LE(std::size_t(pattern.offset) + pattern.size, c.file.size());
    EXPECT_LE(std::size_t(dither.offset) + dither.size, c.file.size());
  }
}

TEST(HalftoneFile, BlockAndEntryIndexes) {
  // The index is 2 * (style - 1), plus 1 at 600 dpi: style 3 at 600 gives 5. Style 0 is taken as
  // style 1.
  EXPECT_EQ(ht::BlockIndex(300, 1), 0u);
  EXPECT_EQ(ht::BlockIndex(600, 1), 1u);
  EXPECT_EQ(ht::BlockIndex(300, 2), 2u);
  EXPECT_EQ(ht::BlockIndex(600, 2), 3u);
  EXPECT_EQ(ht::BlockIndex(300, 3), 4u);
  EXPECT_EQ(ht::BlockIndex(600, 3), 5u);
  EXPECT_EQ(ht::BlockIndex(600, 0), 1u);
  // Level 0 is the last entry, and higher levels lie further down: at 600 dpi level 256 is entry
  // 263 - 256 = 7.
  EXPECT_EQ(ht::GreyEntry(kResolution300, 0), 71u);
  EXPECT_EQ(ht::GreyEntry(kResolution600, 0), 263u);
  EXPECT_EQ(ht::GreyEntry(kResolution600, 256), 7u);
  EXPECT_EQ(ht::PatternBlockBytes(kResolution300), 134u * 72);
  EXPECT_EQ(ForResolution(600).rowsPerBand, 104);
  EXPECT_EQ(ForResolution(300).rowsPerBand, 208);
}

// The file the build writes holds every block the driver may choose, whole.
TEST(HalftoneFile, GeneratedFileHoldsEveryBlock) {
  const char* bin = std::getenv("TOVA_BIN");
  ASSERT_NE(bin, nullptr);
  std::ifstream in(std::string(bin) + "/TOVM2HT.BIN", std::ios::binary);
  ASSERT_TRUE(in);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (int dpi : {300, 600})
    for (int style = 1; style <= 3; ++style) {
      SCOPED_TRACE(std::to_string(dpi) + " dpi, pattern " + std::to_string(style));
      const auto& r = ForResolution(dpi);
      ht::BlockSpan pattern, dither;
      ASSERT_TRUE(ht::LocateBlocks(file, ht::BlockIndex(dpi, style), &pattern, &dither));
      // The size must be right before going on, since the reads below index the block by entry
      // number without further checks.
      ASSERT_EQ(pattern.size, ht::PatternBlockBytes(r));
      EXPECT_EQ(dither.size, std::size_t(r.ditherSide) * r.ditherSide);
      const std::uint8_t* block = file.data() + pattern.offset;
      for (std::size_t e = 0; e < r.patternEntries; ++e) {
        const std::uint8_t* head = block + e * ht::kEntrySize;
        ASSERT_EQ(tova::LoadLe16(head + ht::kEntryHeadIndex), e);
        ASSERT_EQ(tova::LoadLe16(head + ht::kEntryHeadWidth), ht::kPatternSide);
        ASSERT_EQ(tova::LoadLe16(head + ht::kEntryHeadHeight), ht::kPatternSide);
      }
      // Level 0 is black, the top level white.
      const std::uint8_t* black = ht::EntryPattern(block, ht::GreyEntry(r, 0));
      const std::uint8_t* white = ht::EntryPattern(block, ht::GreyEntry(r, r.greyLevels));
      // A set bit is a black dot, so solid black is all 0xFF.
      EXPECT_EQ(Bytes(black, black + ht::kPatternBytes), Bytes(ht::kPatternBytes, 0xFF));
      EXPECT_EQ(Bytes(white, white + ht::kPatternBytes), Bytes(ht::kPatternBytes, 0x00));
    }
}

}  // namespace
