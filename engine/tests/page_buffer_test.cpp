// Parsing page buffers: checks, re-packing into chunks, blank pages, the rewritten setup bytes.
#include <gtest/gtest.h>

#include <functional>

#include "page_buffer.h"
#include "page_test_support.h"
#include "tova/bytes.h"

namespace tova::engine::test {
namespace {

namespace bp = js::begin_page;

Bytes Head(std::uint16_t kind) {
  auto a = js::EncodeHeadOnly(kind);
  return Bytes(a.begin(), a.end());
}
Bytes JCEnd() {
  auto a = js::EncodeJCEndPage(0);
  return Bytes(a.begin(), a.end());
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}
// The step of 7 is odd, so values repeat only after 256 bytes, and different seeds start
// differently: Filled(4, 3) is 3, 10, 17, 24. This makes a block that re-packing lost or moved
// show up in a byte comparison.
Bytes Filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

constexpr std::size_t kW = 8;
constexpr std::size_t kRows = 20;

// The width stays below the height, so the parser leaves the page as it lies; the 300 x 200 page
// further down is turned instead.
PageSpec Portrait() {
  PageSpec s;
  s.pageWidth = 200;
  s.pageHeight = 300;
  return s;
}

DWORD Parse(PageObject& page) {
  DirectPageMemory memory;
  return ParsePageBuffer(memory, kFixups, page);
}

TEST(PageBuffer, GoodPageIsRepackedInPlaceByteForByte) {
  const PageSpec s = Portrait();
  const Bytes d1 = Filled(10, 1), d2 = Filled(6, 50), d3 = Filled(4, 90);
  const Bytes info = PageInfoPacket(s);
  const Bytes setup = BeginPagePacket(s, kW, kRows);
  const Bytes zero{0, 0};
  // Zero words ahead of the setup packet are kept, while those between the band blocks and around
  // the end packets are dropped. The blocks of 10, 6 and 4 bytes come out as one packet of 20.
  const Bytes submitted = Concat({zero, info, zero, zero, setup, Head(js::KVD_BEGIN_DATA), VideoData(d1), zero,
                                  VideoData(d2), VideoData(d3), zero, Head(js::KVD_END_PAGE), zero, JCEnd(), zero});
  Submitted sub(submitted);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);

  Bytes setupOut = setup;
  setupOut[bp::kEnginePaper] = 2;  // A4
  setupOut[bp::kEngineFlags] = 0;
  setupOut[bp::kEngineSource] = 1;
  setupOut[bp::kEngineSetup] = 1;
  const Bytes expected = Concat({zero, info, zero, zero, setupOut, Head(js::KVD_BEGIN_DATA),
                                 VideoData(Concat({d1, d2, d3})), Head(js::KVD_END_PAGE), JCEnd()});
  EXPECT_EQ(sub.Contents(), expected);

  const PageObject& p = sub.page;
  // Offsets count from the start of the buffer, zero words included: one word (2) before the page
  // info, two words (4) before the setup, then the 4-byte head that begins the data. The end of
  // data lies past the chunk's own head and its 20 bytes.
  EXPECT_EQ(p.pageInfo, 2u);
  EXPECT_EQ(p.beginPage, 2 + info.size() + 4);
  EXPECT_EQ(p.firstChunk, p.beginPage + setup.size() + 4);
  EXPECT_EQ(p.endOfData, p.firstChunk + 4 + 20);
  EXPECT_EQ(p.size, expected.size());
  EXPECT_EQ(p.copies, 2u);
  EXPECT_EQ(p.bandDataBytes, 20u);
  EXPECT_EQ(p.resolutionCode, 17);
  EXPECT_EQ(p.paperKey, (PaperKey{2, 100, 150}));  // 600 dpi: both shifted by one
}

// Each row gives the submitted values, then the setup bytes and the key they must lead to. The key
// depends on the resolution: 200 x 300 becomes 100 x 150 at 17 and stays 200 x 300 at 0.
TEST(PageBuffer, SetupBytesRewritten) {
  struct Case {
    std::uint32_t format, source;
    std::uint8_t media, resolution;
    std::uint8_t paper, engineSource, mediaOut;
    PaperKey key;
  } cases[] = {
      {1, 1, 4, 17, 13, 1, 4, {13, 100, 150}},     // Letter, media kept
      {11, 4, 5, 17, 3, 0, 0, {3, 100, 150}},      // A5 from the manual feed, media 5 -> 0
      {12345, 2, 0, 0, 19, 1, 0, {19, 200, 300}},  // unknown format: user defined; 300 dpi unshifted
  };
  for (const auto& c : cases) {
    PageSpec s = Portrait();
    s.pageFormat = c.format;
    s.paperSource = c.source;
    s.mediaType = c.media;
    s.resolution = c.resolution;
    Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, kW, kRows), Head(js::KVD_BEGIN_DATA),
                         VideoData(Filled(4, 3)), Head(js::KVD_END_PAGE), JCEnd()});
    // With no zero words in front, the setup packet starts right after the page info. The flags
    // byte is preset to 0xFF because a byte that was 0 already would not show that the parser
    // writes it.
    page[js::page_info::kSize + bp::kEngineFlags] = 0xFF;
    Submitted sub(page);
    ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS) << c.format;
    const std::uint8_t* b = sub.page.BeginPageBytes();
    EXPECT_EQ(b[bp::kEnginePaper], c.paper) << c.format;
    EXPECT_EQ(b[bp::kEngineFlags], 0) << c.format;
    EXPECT_EQ(b[bp::kEngineSource], c.engineSource) << c.format;
    EXPECT_EQ(b[bp::kEngineSetup], 1) << c.format;
    EXPECT_EQ(b[bp::kMediaType], c.mediaOut) << c.format;
    EXPECT_EQ(b[bp::kResolution], c.resolution) << c.format;
    EXPECT_EQ(sub.page.paperKey, c.key) << c.format;
  }
}

// The cases vary one good page made of the packets below. Missing or reordered packets come from
// Concat, wrong lengths and fields from the lambdas.
TEST(PageBuffer, MalformedBuffersAreRefusedUntouched) {
  const PageSpec s = Portrait();
  const Bytes info = PageInfoPacket(s);
  const Bytes setup = BeginPagePacket(s, kW, kRows);
  const Bytes data = Head(js::KVD_BEGIN_DATA);
  const Bytes block = VideoData(Filled(8, 1));
  const Bytes end = Head(js::KVD_END_PAGE);
  const Bytes jc = JCEnd();
  // Changes just the length word at offset 2, not the number of bytes present, so a 12-byte block
  // can claim 3 or 400 bytes.
  auto withLength = [](Bytes p, std::uint16_t length) {
    StoreLe16(p.data() + 2, length);
    return p;
  };
  // Drops bytes but leaves the length word alone. Cases that need a consistent packet of the wrong
  // size, such as the 37-byte setup, wrap it in withLength, so that the size itself is what gets
  // refused.
  auto cut = [](Bytes p, std::size_t n) {
    p.resize(n);
    return p;
  };
  auto setupWith = [&](std::size_t at, std::uint8_t v) {
    Bytes p = setup;
    p[at] = v;
    return p;
  };
  PageSpec blank = s;
  blank.blankMode = 2;
  const Bytes blankInfo = PageInfoPacket(blank);
  Bytes info99 = cut(info, 99);
  StoreLe16(info99.data() + 2, 99);
  // Wider than high, so the page has to be turned and its dots per line become lines: 8193 x 8 =
  // 65544, more than the 65536 that a 16-bit count less one can state.
  PageSpec wide = s;
  wide.pageWidth = 65535;
  wide.pageHeight = 100;
  const Bytes wideSetup = BeginPagePacket(wide, 8193, 10);
  Bytes setupW0 = setup;
  StoreLe16(setupW0.data() + bp::kLineBytes, 0);

  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"only zero words", {0, 0, 0, 0}},
      {"KVD_PageInfo of 99 bytes", Concat({info99, setup, data, block, end, jc})},
      {"KVD_BeginPage of 37 bytes", Concat({info, withLength(cut(setup, 37), 37), data, block, end, jc})},
      {"KVD_BeginPage first", Concat({setup, info, data, block, end, jc})},
      {"no KVD_BeginData", Concat({info, setup, block, end, jc})},
      {"KVD_BeginData of 3 bytes", Concat({info, setup, withLength(data, 3), block, end, jc})},
      {"Video_Data of 3 bytes", Concat({info, setup, data, withLength(block, 3), end, jc})},
      {"Video_Data past the end", Concat({info, setup, data, withLength(block, 400), end, jc})},
      {"Video_Data of 32509 bytes of data", Concat({info, setup, data, VideoData(Bytes(32509, 1)), end, jc})},
      {"other packet among band data", Concat({info, setup, data, block, Head(js::KVD_BEGIN_DATA), end, jc})},
      {"no KVD_EndPage", Concat({info, setup, data, block, jc})},
      {"no KVD_JCEndPage", Concat({info, setup, data, block, end})},
      {"KVD_JCEndPage of 5 bytes", Concat({info, setup, data, block, end, withLength(cut(jc, 5), 5)})},
      {"KVD_JCEndPage before KVD_EndPage", Concat({info, setup, data, block, jc, end})},
      {"resolution byte 5", Concat({info, setupWith(bp::kResolution, 5), data, block, end, jc})},
      {"resolution byte 1", Concat({info, setupWith(bp::kResolution, 1), data, block, end, jc})},
      {"no bytes per line", Concat({info, setupW0, data, block, end, jc})},
      {"landscape page of 65544 dots", Concat({info, wideSetup, data, block, end, jc})},
      {"blank page with band data", Concat({blankInfo, setup, data, block, end, jc})},
      {"blank page without KVD_JCEndPage", Concat({blankInfo, setup, end})},
  };
  // Contents() takes its length from page.size, so the comparison covers the size as well as the
  // bytes. The empty case reserves a range and commits nothing.
  for (const auto& c : cases) {
    Submitted sub(c.bytes);
    EXPECT_EQ(Parse(sub.page), kPageBadData) << c.name;
    EXPECT_EQ(sub.Contents(), c.bytes) << c.name << ": rewritten although refused";
  }
}

TEST(PageBuffer, EveryShortenedBufferIsRefused) {
  const Bitmap b = PatternBitmap(kW, kRows, 7);
  const Bytes page = PageBytes(Portrait(), b);
  // The cuts run from 0 bytes to one less than the page and so fall inside heads and bodies as
  // well as between packets. Parsing the whole page afterwards shows that the cut causes the
  // refusals.
  for (std::size_t n = 0; n < page.size(); ++n) {
    Bytes shortened(page.begin(), page.begin() + n);
    Submitted sub(shortened);
    EXPECT_EQ(Parse(sub.page), kPageBadData) << n;
  }
  Submitted whole(page);
  EXPECT_EQ(Parse(whole.page), ERROR_SUCCESS);
}

TEST(PageBuffer, TenBlocksOf4000BytesBecomeTwoChunks) {
  const PageSpec s = Portrait();
  Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, kW, kRows), Head(js::KVD_BEGIN_DATA)});
  Bytes all;
  // Each block is 3996 bytes of data and a 4-byte head. Eight of them put 31968 data bytes into
  // the first chunk, the other two 7992 into the second; the seeds 0 to 9 keep the blocks apart.
  for (int i = 0; i < 10; ++i) {
    const Bytes d = Filled(3996, static_cast<std::uint8_t>(i));
    Append(page, VideoData(d));
    Append(all, d);
  }
  Append(page, Head(js::KVD_END_PAGE));
  Append(page, JCEnd());
  Submitted sub(page);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);
  const ReadBack r = Read(sub.page);
  ASSERT_EQ(r.chunkLengths, (std::vector<std::size_t>{4 + 8 * 3996, 4 + 2 * 3996}));
  // The setup word counts whole units of 32768 data bytes, rounded down, so 39960 gives 1.
  EXPECT_EQ(LoadLe16(sub.page.BeginPageBytes() + bp::kBandDataUnits), 39960u >> 15);
  EXPECT_EQ(sub.page.bandDataBytes, 39960u);
  // The data follow each other unchanged across the chunks.
  const std::uint8_t* c1 = sub.page.buffer + sub.page.firstChunk;
  EXPECT_EQ(0, std::memcmp(c1 + 4, all.data(), 8 * 3996));
  EXPECT_EQ(0, std::memcmp(c1 + 4 + 8 * 3996 + 4, all.data() + 8 * 3996, 2 * 3996));
}

TEST(PageBuffer, ChunksStayWithinTheChunkBuffer) {
  // Blocks whose sizes land on and around the fill limit: no chunk is larger than the buffer, the
  // largest block taken fills a chunk alone, and the data survive in order.
  const PageSpec s = Portrait();
  // Blocks are taken in order and are neither split nor moved to fill a gap. The first fills a
  // chunk; 2 and 32000 share one; 508 no longer fits there and opens the next, with 4 and 1; then
  // comes another full one, then 3.
  const std::size_t sizes[] = {chunk::kMaxBlock - 4, 2, 32000, 508, 4, 1, chunk::kMaxBlock - 4, 3};
  Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, kW, kRows), Head(js::KVD_BEGIN_DATA)});
  Bytes all;
  std::uint8_t seed = 0;
  for (std::size_t n : sizes) {
    const Bytes d = Filled(n, seed++);
    Append(page, VideoData(d));
    Append(all, d);
  }
  Append(page, Head(js::KVD_END_PAGE));
  Append(page, JCEnd());
  Submitted sub(page);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);
  const ReadBack r = Read(sub.page);
  EXPECT_EQ(r.chunkLengths,
            (std::vector<std::size_t>{chunk::kMaxBlock, 4 + 2 + 32000, 4 + 508 + 4 + 1, chunk::kMaxBlock, 4 + 3}));
  Bytes joined;
  // Walks the chunks by their own length words instead of the packet reader, so anything lying
  // between two chunks would upset the comparison.
  for (std::size_t pos = sub.page.firstChunk; pos < sub.page.endOfData;) {
    const std::size_t len = LoadLe16(sub.page.buffer + pos + 2);
    EXPECT_LE(len, chunk::kBufferSize);
    joined.insert(joined.end(), sub.page.buffer + pos + 4, sub.page.buffer + pos + len);
    pos += len;
  }
  EXPECT_EQ(joined, all);
}

void ExpectBlankPage(const PageObject& page, std::size_t W, std::size_t rows) {
  const ReadBack r = Read(page);
  EXPECT_EQ(r.error, bandcode::DecodeError::None);
  EXPECT_TRUE(r.pageEnd) << "the page end \"@B\" after the last line";
  EXPECT_EQ(r.image, Bitmap(W, rows));
  // Six packets are the least: page info, setup, begin data, one chunk and the two end packets.
  // The submitted blank pages carry no KVD_BEGIN_DATA, so the one at index 2 was put in by the
  // parser.
  ASSERT_GE(r.kinds.size(), 6u);
  EXPECT_EQ(r.kinds[2], js::KVD_BEGIN_DATA);
  EXPECT_EQ(r.kinds[r.kinds.size() - 2], js::KVD_END_PAGE);
  EXPECT_EQ(r.kinds.back(), js::KVD_JC_END_PAGE);
  for (std::size_t len : r.chunkLengths) {
    EXPECT_LE(len, chunk::kBufferSize);
    EXPECT_EQ(len % 2, 0u);
  }
  EXPECT_EQ(LoadLe32(page.buffer + page.pageInfo + js::page_info::kBlankMode), 0u);
}

// The three modes must give the same bytes. The 620-byte lines are wider than the 200-dot page,
// which the parser accepts. 30 lines take 9 bytes for the first, 29 for the repeats and 2 for the
// end, 40 together.
TEST(PageBuffer, BlankModesSynthesiseBandData) {
  for (std::uint32_t mode : {1u, 2u, 3u}) {
    PageSpec s = Portrait();
    s.blankMode = mode;
    const Bytes page = Concat(
        {PageInfoPacket(s), BeginPagePacket(s, 620, 30), Bytes{0, 0}, Head(js::KVD_END_PAGE), Bytes{0, 0}, JCEnd()});
    Submitted sub(page);
    ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS) << mode;
    ExpectBlankPage(sub.page, 620, 30);
    // The zero line as runs of 255 (0xBF 0xB8 0x00) and the rest of 110 bytes, 29 'A', "@B".
    const std::uint8_t* data = sub.page.buffer + sub.page.firstChunk + 4;
    const Bytes firstLine{0xBF, 0xB8, 0x00, 0xBF, 0xB8, 0x00, 0xAD, 0xB0, 0x00};
    EXPECT_EQ(Bytes(data, data + 9), firstLine);
    EXPECT_EQ(Bytes(data + 9, data + 9 + 29), Bytes(29, 'A'));
    EXPECT_EQ(Bytes(data + 38, data + 40), (Bytes{'@', 'B'}));
  }
}

TEST(PageBuffer, BlankPageOf7000LinesIsOneZeroLineAndAs) {
  PageSpec s;
  s.blankMode = 1;
  s.pageWidth = 4960;
  s.pageHeight = 7016;
  const Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, 608, 7000), Head(js::KVD_END_PAGE), JCEnd()});
  Submitted sub(page);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);
  ExpectBlankPage(sub.page, 608, 7000);
  const std::uint8_t* data = sub.page.buffer + sub.page.firstChunk + 4;
  // 608 = 2 x 255 + 98: 0xAC 0x90 0x00 for the rest.
  EXPECT_EQ(Bytes(data + 6, data + 9), (Bytes{0xAC, 0x90, 0x00}));
  EXPECT_EQ(std::count(data + 9, data + 9 + 6999, 'A'), 6999);
  EXPECT_EQ(Bytes(data + 9 + 6999, data + 9 + 6999 + 2), (Bytes{'@', 'B'}));
  EXPECT_EQ(sub.page.bandDataBytes, 9u + 6999 + 2);
}

TEST(PageBuffer, LongBlankPageSpreadsOverChunks) {
  PageSpec s;
  s.blankMode = 3;
  s.pageWidth = 100;
  s.pageHeight = 65535;
  // 65536 lines are the most a setup packet can state, since it stores the count less one in 16
  // bits. At one byte for each repeated line, the data pass 65535 bytes and need three chunks.
  const Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, 12, 65536), Head(js::KVD_END_PAGE), JCEnd()});
  Submitted sub(page);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);
  ExpectBlankPage(sub.page, 12, 65536);
  EXPECT_EQ(Read(sub.page).chunkLengths.size(), 3u);
}

TEST(PageBuffer, BlankLandscapePageIsTurnedUpright) {
  PageSpec s;
  s.blankMode = 1;
  s.left = 10;
  s.top = 20;
  s.pageWidth = 300;
  s.pageHeight = 200;
  // 32 bytes are 256 dots, which become the 256 lines of the turned page, and the old top margin
  // of 20 becomes the left one. The new top margin is what the old width leaves after the image
  // and the old left margin, 34.
  const Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, 32, 150), Head(js::KVD_END_PAGE), JCEnd()});
  Submitted sub(page);
  ASSERT_EQ(Parse(sub.page), ERROR_SUCCESS);
  const ReadBack r = Read(sub.page);
  EXPECT_EQ(r.setup.line_bytes, 20);  // 150 lines rounded up to 160, / 8
  EXPECT_EQ(r.setup.Rows(), 256u);
  EXPECT_EQ(r.setup.paper_width, 200);
  EXPECT_EQ(r.setup.paper_length, 300);
  EXPECT_EQ(r.setup.left_margin, 20);
  EXPECT_EQ(r.setup.top_margin, 300 - 256 - 10);
  ExpectBlankPage(sub.page, 20, 256);
}

TEST(PageBuffer, BlankPageNeedsMemoryForItsData) {
  PageSpec s = Portrait();
  s.blankMode = 1;
  const Bytes page = Concat({PageInfoPacket(s), BeginPagePacket(s, 620, 7000), Head(js::KVD_END_PAGE), JCEnd()});
  Submitted sub(page);
  // The limit is what is committed now, so it must be set after Submitted has committed the page.
  // The blank data come to 9 + 6999 + 2 = 7010 bytes, which need a further commit. It goes back to
  // 0 before the check, so later tests do not run under it.
  tova::fault::SetVirtualCommitLimit(tova::fault::VirtualCommittedBytes());
  const DWORD e = Parse(sub.page);
  tova::fault::SetVirtualCommitLimit(0);
  EXPECT_EQ(e, ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace tova::engine::test
