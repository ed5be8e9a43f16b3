// The page transforms against references computed pixel by pixel here, at every strip height the
// memory granted allows, and their failures.
#include <gtest/gtest.h>

#include "engine/page_transform.h"
#include "page_test_support.h"
#include "tova/bytes.h"

namespace tova::engine::test {
namespace {

namespace bp = js::begin_page;

// Turned 90 degrees counter-clockwise: the source's top edge becomes the left edge, its rightmost
// column the first line; lines padded to whole 32-pixel words.
Bitmap RotateReference(const Bitmap& src) {
  // Width and height change places. The source lines become dots, rounded up to a multiple of 32,
  // so 5 lines give 4 bytes and 2040 lines give 256.
  Bitmap out((src.rows + 31) / 32 * 4, src.W * 8);
  for (std::size_t y = 0; y < out.rows; ++y)
    for (std::size_t x = 0; x < src.rows; ++x)
      if (src.Get(src.W * 8 - 1 - y, x)) out.Set(x, y);
  return out;
}

// Lines y & ~1 and y | 1 form a pair, and both get the OR of the two. Get() returns false below
// the last line, so the last of 101 lines is paired with a blank one.
Bitmap MergeReference(const Bitmap& src) {
  Bitmap out(src.W, src.rows);
  for (std::size_t y = 0; y < src.rows; ++y)
    for (std::size_t x = 0; x < src.W * 8; ++x)
      if (src.Get(x, y & ~std::size_t(1)) || src.Get(x, y | 1)) out.Set(x, y);
  return out;
}

Bitmap HalveReference(const Bitmap& src) {
  // Bytes per line are rounded up to a multiple of 8 before halving, so 523 gives 264 and 1 gives
  // 4. An odd line count rounds up, 101 to 51, and Get() supplies blank dots outside the source.
  Bitmap out((src.W + 7) / 8 * 8 / 2, (src.rows + 1) / 2);
  for (std::size_t y = 0; y < out.rows; ++y)
    for (std::size_t x = 0; x < out.W * 8; ++x)
      if (src.Get(2 * x, 2 * y) || src.Get(2 * x + 1, 2 * y) || src.Get(2 * x, 2 * y + 1) ||
          src.Get(2 * x + 1, 2 * y + 1))
        out.Set(x, y);
  return out;
}

// The page must be wider than high to be turned. For a narrow bitmap the second term of the max
// sees to that: 8 bytes by 2040 lines gives a height of 2080 and a width of 2081, not 114. The
// margins differ so that a mix-up shows.
PageSpec Landscape(const Bitmap& b) {
  PageSpec s;
  s.left = 6;
  s.top = 9;
  s.pageHeight = static_cast<std::uint16_t>(b.rows + 40);
  s.pageWidth = static_cast<std::uint16_t>(std::max<std::size_t>(b.W * 8 + 50, s.pageHeight + 1));
  return s;
}

// Compares the decoded image with a reference, then the page's own figures with the chunks read
// back: bandDataBytes is their data without the 4-byte heads, and the setup word is that sum in
// whole units of 32768.
void ExpectPage(const PageObject& page, const Bitmap& expected) {
  const ReadBack r = Read(page);
  EXPECT_EQ(r.error, bandcode::DecodeError::None);
  EXPECT_TRUE(r.pageEnd);
  ASSERT_EQ(r.image.W, expected.W);
  ASSERT_EQ(r.image.rows, expected.rows);
  EXPECT_TRUE(r.image == expected) << "pixels differ";
  EXPECT_EQ(r.kinds.back(), js::KVD_JC_END_PAGE);
  std::uint64_t data = 0;
  for (std::size_t len : r.chunkLengths) {
    EXPECT_EQ(len % 2, 0u);
    data += len - 4;
  }
  EXPECT_EQ(page.bandDataBytes, data);
  EXPECT_EQ(LoadLe16(page.BeginPageBytes() + bp::kBandDataUnits), data >> 15);
}

TEST(PageRotation, KnownPatternLandsWhereItShould) {
  Bitmap b(2, 5);  // 16 pixels x 5 lines
  b.Set(15, 0);    // top right -> first line, first pixel
  b.Set(0, 0);     // top left -> last line, first pixel
  b.Set(0, 4);     // bottom left -> last line, fifth pixel
  b.Set(9, 2);     // -> line 6, pixel 2
  const PageSpec s = Landscape(b);
  Submitted sub(PageBytes(s, b));
  const std::uint8_t* submitted = sub.page.buffer;
  DirectPageMemory memory;
  ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
  EXPECT_NE(sub.page.buffer, submitted) << "a new buffer holds the upright page";
  const ReadBack r = Read(sub.page);
  ASSERT_EQ(r.image.W, 4u);
  ASSERT_EQ(r.image.rows, 16u);
  for (std::size_t y = 0; y < 16; ++y)
    for (std::size_t x = 0; x < 32; ++x) {
      const bool set = (y == 0 && x == 0) || (y == 15 && (x == 0 || x == 4)) || (y == 6 && x == 2);
      EXPECT_EQ(r.image.Get(x, y), set) << x << "," << y;
    }
  EXPECT_TRUE(r.pageEnd);
  // The page here is 66 x 45. The new left margin is the old top, 9, and the new top margin is 66
  // - 16 - 6 = 44. The key is taken from the turned page: 45 >> 1 = 22 by 66 >> 1 = 33.
  EXPECT_EQ(r.setup.paper_width, s.pageHeight);
  EXPECT_EQ(r.setup.paper_length, s.pageWidth);
  EXPECT_EQ(r.setup.left_margin, s.top);
  EXPECT_EQ(r.setup.top_margin, s.pageWidth - 16 - s.left);
  EXPECT_EQ(sub.page.paperKey,
            (PaperKey{2, static_cast<std::uint16_t>(s.pageHeight >> 1), static_cast<std::uint16_t>(s.pageWidth >> 1)}));
  EXPECT_EQ(sub.page.copies, 2u);
  EXPECT_EQ(r.setupBytes[bp::kEngineSetup], 1);
}

TEST(PageRotation, EveryStripHeightGivesTheSamePage) {
  // 64 source pixels become 64 lines of 256 bytes; work buffers of 4096 to 32768 bytes give strips of
  // 8 to 64 lines.
  const Bitmap b = PatternBitmap(8, 2040, 3);
  const Bitmap expected = RotateReference(b);
  const Bytes bytes = PageBytes(Landscape(b), b);
  // A strip line costs 512 bytes of work buffer, twice its length, so 4096 bytes give 8 lines and
  // 32768 the whole 64. Each round submits a fresh copy, because parsing replaces the buffer.
  for (std::size_t cap = 4096; cap <= 32768; cap += 4096) {
    SCOPED_TRACE(cap);
    Submitted sub(bytes);
    CappedMemory memory;
    memory.cap = cap;
    ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
    // One work buffer was taken, at exactly the capped size; otherwise the round would not
    // exercise the strip height it stands for.
    ASSERT_EQ(memory.workGranted, std::vector<std::size_t>{cap});
    ExpectPage(sub.page, expected);
  }
}

TEST(PageRotation, RunsWithASixteenthOfItsWorkBuffer) {
  const Bitmap b = PatternBitmap(32, 2048, 5);  // ideal work buffer 256 x 2 x 256 bytes
  Submitted sub(PageBytes(Landscape(b), b));
  CappedMemory memory;
  memory.cap = 131072 / 16;
  ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
  EXPECT_EQ(memory.workGranted, std::vector<std::size_t>{131072 / 16});
  ExpectPage(sub.page, RotateReference(b));
}

TEST(PageRotation, WithoutMemoryThePageStaysAsSubmitted) {
  const Bitmap b = PatternBitmap(4, 60, 9);
  const PageSpec s = Landscape(b);
  Submitted sub(PageBytes(s, b));
  const auto ranges = tova::fault::VirtualReservedRanges();
  CappedMemory memory;
  // With a cap of 0 the service refuses a work buffer whose floor is above 0. The parser does not
  // treat this as an error: it reports success and leaves the page lying, width and height
  // unchanged.
  memory.cap = 0;
  ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges) << "nothing of the new page is left";
  const ReadBack r = Read(sub.page);
  EXPECT_EQ(r.setup.paper_width, s.pageWidth);
  ExpectPage(sub.page, b);

  // The same through the machine's commit limit: even the new page's first commit fails.
  Submitted again(PageBytes(s, b));
  DirectPageMemory direct;
  // Set after the second page is committed, so that parsing is what runs into it, and put back
  // before the checks. The one range more than before is that second page's own.
  tova::fault::SetVirtualCommitLimit(tova::fault::VirtualCommittedBytes());
  const DWORD e = ParsePageBuffer(direct, kFixups, again.page);
  tova::fault::SetVirtualCommitLimit(0);
  EXPECT_EQ(e, ERROR_SUCCESS);
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges + 1);
  ExpectPage(again.page, b);
}

// The page's band data end ("@B") after 32 of its 40 lines.
Bytes PageEndingEarly(const PageSpec& s, const Bitmap& b) {
  // The setup packet states b.rows lines, but the band data hold just the first 32, as two bands
  // of 16. DriverBlocks adds the "@B" behind them. b must have at least 32 lines for the copy.
  Bytes page = PageInfoPacket(s);
  Append(page, BeginPagePacket(s, b.W, b.rows));
  Append(page, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  Bitmap first(b.W, 32);
  std::memcpy(first.bits.data(), b.bits.data(), first.bits.size());
  for (const auto& block : DriverBlocks(first, 16)) Append(page, block);
  Append(page, js::EncodeHeadOnly(js::KVD_END_PAGE));
  Append(page, js::EncodeJCEndPage(0));
  return page;
}

TEST(PageTransforms, PageEndBeforeTheLastLineIsRefused) {
  const Bitmap b = PatternBitmap(4, 40, 11);
  DirectPageMemory memory;
  const auto ranges = tova::fault::VirtualReservedRanges();
  {
    // Turning has to decode the band data, so the early end is found while parsing. The upright
    // page in the next block is queued undecoded and fails only when it is lowered.
    Submitted sub(PageEndingEarly(Landscape(b), b));
    EXPECT_EQ(ParsePageBuffer(memory, kFixups, sub.page), kPageBadData);
  }
  {
    PageSpec s;
    s.pageWidth = 40;
    s.pageHeight = 60;
    Submitted sub(PageEndingEarly(s, b));
    ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);  // not decoded when queued
    // Not released in this test: the failed call must leave no range behind, or the count at the
    // end would differ.
    PageObject lowered;
    EXPECT_EQ(LowerResolution(memory, sub.page, &lowered), kPageBadData);
    sub.page.transformType = kTransformLowerResolution;
    const std::uint8_t* buffer = sub.page.buffer;
    EXPECT_FALSE(RunTransformRequest(memory, sub.page));
    EXPECT_EQ(sub.page.transformError, kPageBadData);
    EXPECT_EQ(sub.page.buffer, buffer);
  }
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges);
}

TEST(PageTransforms, LoweringMergesLinePairsThenHalves) {
  const Bitmap b = PatternBitmap(523, 101, 13);  // odd bytes per line, odd lines
  const Bitmap merged = MergeReference(b);
  // Halving ORs the same line pairs that merging has already joined, so merging first does not
  // change the result. The next check confirms this on the references alone.
  const Bitmap halved = HalveReference(merged);
  EXPECT_EQ(halved, HalveReference(b));
  PageSpec s;
  s.left = 31;
  s.top = 17;
  s.pageWidth = 4300;
  s.pageHeight = 4401;
  const Bytes bytes = PageBytes(s, b);
  // Work buffers of 4096 bytes up: strips of 6, 14, 22, ... lines, up to the whole page at once.
  for (std::size_t cap = 4096; cap <= 53248; cap += 4096) {
    SCOPED_TRACE(cap);
    Submitted sub(bytes);
    CappedMemory memory;
    memory.cap = cap;
    ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
    // The key must survive both steps. At 600 dpi 4300 x 4401 is shifted to 2150 x 2200; after
    // halving, the setup words hold 2150 x 2200 themselves and count unshifted.
    const PaperKey key = sub.page.paperKey;
    sub.page.transformType = kTransformLowerResolution;
    sub.page.transformState = TransformState::Requested;
    ASSERT_TRUE(RunTransformRequest(memory, sub.page));
    EXPECT_EQ(sub.page.transformState, TransformState::Done);
    EXPECT_EQ(sub.page.transformError, ERROR_SUCCESS);
    // Merging lowers the page's own code from 17 to 1, while the setup byte stays 17 and the image
    // keeps its size.
    EXPECT_EQ(sub.page.resolutionCode, 1);
    EXPECT_EQ(sub.page.BeginPageBytes()[bp::kResolution], 17);
    EXPECT_EQ(sub.page.paperKey, key);
    ExpectPage(sub.page, merged);

    // The second request halves, and now the setup packet follows: its resolution becomes 0, and
    // margins and sizes are halved and rounded down, 31 to 15, 17 to 8 and 4401 to 2200.
    ASSERT_TRUE(RunTransformRequest(memory, sub.page));
    EXPECT_EQ(sub.page.resolutionCode, 0);
    const ReadBack r = Read(sub.page);
    EXPECT_EQ(r.setupBytes[bp::kResolution], 0);
    EXPECT_EQ(r.setup.left_margin, 15);
    EXPECT_EQ(r.setup.top_margin, 8);
    EXPECT_EQ(r.setup.paper_width, 2150);
    EXPECT_EQ(r.setup.paper_length, 2200);
    EXPECT_EQ(sub.page.paperKey, key);
    EXPECT_EQ(sub.page.copies, 2u);
    ExpectPage(sub.page, halved);

    const std::uint8_t* buffer = sub.page.buffer;
    EXPECT_FALSE(RunTransformRequest(memory, sub.page));
    EXPECT_EQ(sub.page.transformError, kPageCannotLower);
    EXPECT_EQ(sub.page.buffer, buffer);
  }
}

TEST(PageTransforms, OneWideLine) {
  const Bitmap b = PatternBitmap(3000, 1, 2);
  PageSpec s;
  s.pageWidth = 24000;
  s.pageHeight = 30000;
  Submitted sub(PageBytes(s, b));
  CappedMemory memory;
  ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
  sub.page.transformType = kTransformLowerResolution;
  ASSERT_TRUE(RunTransformRequest(memory, sub.page));
  ExpectPage(sub.page, MergeReference(b));
  ASSERT_TRUE(RunTransformRequest(memory, sub.page));
  ExpectPage(sub.page, HalveReference(b));
  // The page is upright, so parsing takes no work buffer; merging and halving take one each.
  EXPECT_EQ(memory.workGranted, (std::vector<std::size_t>{8192, 8192}));
}

TEST(PageTransforms, HalvingNarrowLines) {
  for (std::size_t W : {1u, 2u, 3u, 7u, 8u, 9u}) {
    SCOPED_TRACE(W);
    const Bitmap b = PatternBitmap(W, 7, static_cast<unsigned>(W));
    PageSpec s;
    s.pageWidth = 100;
    s.pageHeight = 200;
    Submitted sub(PageBytes(s, b));
    DirectPageMemory memory;
    ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
    // Makes LowerResolution skip the merging and halve at once. The result goes to a separate
    // page, so sub keeps its buffer and halved has to be released by hand.
    sub.page.resolutionCode = 1;  // as after merging
    PageObject halved;
    ASSERT_EQ(LowerResolution(memory, sub.page, &halved), ERROR_SUCCESS);
    ExpectPage(halved, HalveReference(b));
    ReleasePageBuffer(memory, halved);
  }
}

TEST(PageTransforms, CoderClosesChunksPastTheLimitAndEndsThePage) {
  // Noise lines code to about their own size: many chunks, each closed after the line that took its
  // data past the limit.
  Bitmap noise(600, 400);
  std::mt19937 rng(1);
  for (auto& x : noise.bits) x = static_cast<std::uint8_t>(rng());
  PageSpec s;
  s.pageWidth = 4800;
  s.pageHeight = 6000;
  Submitted sub(PageBytes(s, noise));
  DirectPageMemory memory;
  ASSERT_EQ(ParsePageBuffer(memory, kFixups, sub.page), ERROR_SUCCESS);
  PageObject merged;
  ASSERT_EQ(LowerResolution(memory, sub.page, &merged), ERROR_SUCCESS);
  const ReadBack r = Read(merged);
  ASSERT_GT(r.chunkLengths.size(), 2u);
  // The last chunk is left out because it holds whatever remains. The others are closed only after
  // a whole line has been added, so they end above the limit, by less than 2 x 600 + 2 = 1202
  // bytes.
  for (std::size_t i = 0; i + 1 < r.chunkLengths.size(); ++i) {
    EXPECT_GT(r.chunkLengths[i] - 4, chunk::kCodedDataLimit);
    EXPECT_LT(r.chunkLengths[i] - 4, chunk::kCodedDataLimit + 2 * 600 + 2);
  }
  ExpectPage(merged, MergeReference(noise));
  ReleasePageBuffer(memory, merged);
}

}  // namespace
}  // namespace tova::engine::test

namespace tova::engine::test {
namespace {

// Lines added in pairs give the bytes of lines added one by one, chunk ends included: narrow lines
// (coded side by side) and lines wider than a pair takes, over two strips.
TEST(BandCompressor, PairsCodeAsSingleLines) {
  std::mt19937 rng(7);
  for (std::size_t W : {std::size_t{300}, bandcode::kPairWidth + 4}) {
    SCOPED_TRACE(W);
    const std::size_t lines = 240;
    Bytes bits(W * lines);
    // The choice is made for each byte: below the first line, about a third copy the byte above
    // and the rest are 0 to 6, so the lines partly match their predecessors.
    for (std::size_t y = 0; y < lines; ++y)
      for (std::size_t x = 0; x < W; ++x)
        bits[y * W + x] = y > 0 && rng() % 3 == 0 ? bits[(y - 1) * W + x] : static_cast<std::uint8_t>(rng() % 7);
    DirectPageMemory memory;
    auto code = [&](bool pairs) {
      PageObject page;
      page.buffer = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE));
      BandCompressor coder(memory, page, W);
      for (std::size_t strip = 0; strip < 2; ++strip) {
        EXPECT_EQ(coder.BeginStrip(lines / 2), DWORD(ERROR_SUCCESS));
        const std::uint8_t* s = bits.data() + strip * (lines / 2) * W;
        for (std::size_t y = 0; y < lines / 2; y += pairs ? 2 : 1)
          EXPECT_EQ(pairs ? coder.AddPair(s + y * W, s + (y + 1) * W) : coder.Add(s + y * W), DWORD(ERROR_SUCCESS));
      }
      EXPECT_EQ(coder.Finish(), DWORD(ERROR_SUCCESS));
      // Copied after Finish, once the page's size is final, and before the release takes the
      // buffer away.
      Bytes out(page.buffer, page.buffer + page.size);
      ReleasePageBuffer(memory, page);
      return out;
    };
    const Bytes single = code(false);
    EXPECT_GT(single.size(), chunk::kBufferSize);  // more than one chunk
    EXPECT_EQ(code(true), single);
  }
}

TEST(BandDecompressor, DecodesOnlyWithinTheBandData) {
  // Two lines of 4 bytes: "@", a literal line, 'A'; chunks with zero words between them.
  auto chunk = [](Bytes data) { return VideoData(data); };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
  };
  const struct {
    const char* name;
    Bytes data;
    std::size_t lines;  // decoded before the error, or all 2 when good
    bool good;
  } cases[] = {
      {"one chunk", chunk({'@', 0x20, 1, 2, 3, 4, 'A', '@'}), 2, true},
      {"two chunks and zero words", join({Bytes{0, 0}, chunk({'@', 0x20, 1, 2, 3, 4}), Bytes{0, 0}, chunk({'A', '@'})}),
       2, true},
      {"page end before the last line", chunk({'@', 0x20, 1, 2, 3, 4, '@', 'B'}), 1, false},
      {"data end before the last line", chunk({'@', 0x20, 1, 2, 3, 4}), 1, false},
      {"a line cut by the chunk's end", join({chunk({'@', 0x20, 1, 2}), chunk({3, 4, 'A', '@'})}), 0, false},
      {"a chunk longer than the data",
       [&] {
         Bytes b = chunk({'@', 0x20, 1, 2, 3, 4, 'A', '@'});
         b[2] = 40;
         return b;
       }(),
       0, false},
      {"a chunk shorter than its head", join({chunk({'@', 0x20, 1, 2, 3, 4}), Bytes{0xA0, 0xC0, 3, 0}}), 1, false},
      {"a head cut short", join({chunk({'@', 0x20, 1, 2, 3, 4}), Bytes{0xA0, 0xC0, 8}}), 1, false},
      {"another packet", join({chunk({'@', 0x20, 1, 2, 3, 4}), Bytes{0xA2, 0xD0, 4, 0}}), 1, false},
      {"a copy in the first line", chunk({'@', 'A', 'A', '@'}), 0, false},
      {"a line longer than 4 bytes", chunk({'@', 0x28, 1, 2, 3, 4, 5, '@'}), 0, false},
  };
  for (const auto& c : cases) {
    // The data alone in a buffer of their own size: a read past them is a fault under ASan.
    std::vector<std::uint8_t> exact(c.data.begin(), c.data.end());
    BandDecompressor d(exact, 4);
    const std::uint8_t* line = nullptr;
    DWORD e = ERROR_SUCCESS;
    std::size_t n = 0;
    // n counts good lines, since a failing Next leaves the loop before ++n. After two lines the
    // test of n ends it first, so e is still ERROR_SUCCESS and the '@' that closes the good data
    // is not asked for a third line.
    while (n < 2 && (e = d.Next(&line)) == ERROR_SUCCESS) {
      EXPECT_EQ(Bytes(line, line + 4), (Bytes{1, 2, 3, 4})) << c.name;
      ++n;
    }
    EXPECT_EQ(e == ERROR_SUCCESS, c.good) << c.name;
    if (!c.good) {
      EXPECT_EQ(e, kPageBadData) << c.name;
    }
    EXPECT_EQ(n, c.lines) << c.name;
    d.Restart();
    if (c.good) {
      EXPECT_EQ(d.Next(&line), ERROR_SUCCESS) << c.name << ": again from the first line";
    }
  }
}

// The new top offset is width - lines - left, where lines is 8 x line bytes: 300 - 256 - 10 = 34.
// A left offset of 50 would make it -6, so it is held at 0.
TEST(PageGeometry, UprightGeometryOfUntrustedWords) {
  struct Case {
    PageGeometry in;
    bool ok;
    PageGeometry out;
  } cases[] = {
      // left, top, line bytes, lines, width, height
      {{10, 20, 32, 150, 300, 200}, true, {20, 34, 20, 256, 200, 300}},
      {{10, 20, 32, 160, 300, 200}, true, {20, 34, 20, 256, 200, 300}},  // lines on a word: no padding
      {{50, 0, 32, 1, 300, 200}, true, {0, 0, 4, 256, 200, 300}},        // image past the page: top offset 0
      {{0, 0, 8192, 65536, 65535, 100}, true, {0, 0, 8192, 65536, 100, 65535}},
      {{0, 0, 8193, 10, 65535, 100}, false, {}},  // 65544 lines do not fit the row word
      {{0, 0, 0, 10, 300, 200}, false, {}},
  };
  for (const auto& c : cases) {
    PageGeometry out;
    ASSERT_EQ(UprightGeometry(c.in, &out), c.ok) << c.in.lineBytes;
    if (!c.ok) continue;
    EXPECT_EQ(out.leftOffset, c.out.leftOffset);
    EXPECT_EQ(out.topOffset, c.out.topOffset);
    EXPECT_EQ(out.lineBytes, c.out.lineBytes);
    EXPECT_EQ(out.lines, c.out.lines);
    EXPECT_EQ(out.pageWidth, c.out.pageWidth);
    EXPECT_EQ(out.pageHeight, c.out.pageHeight);
    std::uint8_t setup[js::begin_page::kSize] = {};
    // A geometry accepted above must also fit the setup packet; 65536 lines do, because the count
    // is stored less one.
    EXPECT_TRUE(WriteGeometry(setup, out));
  }
}

}  // namespace
}  // namespace tova::engine::test
