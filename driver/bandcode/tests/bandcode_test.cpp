// Band code: golden codes, the compressor against the independent decoder on random and structured
// bands, block cutting, and the decoder's refusal of malformed data.
#include "bandcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference_coder.h"

namespace tova::bandcode {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Collect {
  std::vector<Bytes> blocks;
  bool operator()(std::span<const std::uint8_t> b) {
    blocks.emplace_back(b.begin(), b.end());
    return true;
  }
  Bytes Joined() const {
    Bytes all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

std::vector<Bytes> Compress(const Bytes& band, std::size_t W, std::size_t rows, BandResult* result = nullptr) {
  Collect sink;
  Bytes out(kOutputBufferSize);
  const BandResult r = KVD_Compress(sink, band.data(), out, W, rows);
  if (result) *result = r;
  EXPECT_EQ(r.status, Status::Ok);
  EXPECT_EQ(r.rows, rows);
  return sink.blocks;
}

DecodeError Decode(const std::vector<Bytes>& blocks, std::size_t W, std::size_t rows, Bytes& out) {
  std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  out.assign(W * rows, 0xEE);
  return DecodeBand(spans, W, rows, out);
}

Bytes RowCode(const Bytes& row, const Bytes* above) {
  Bytes out(MaxRowCode(row.size()));
  out.resize(CompressRow(row.data(), above ? above->data() : nullptr, row.size(), out.data()));
  return out;
}

std::string Hex(std::span<const std::uint8_t> b, std::size_t max = 64) {
  std::ostringstream s;
  for (std::size_t i = 0; i < b.size() && i < max; ++i) {
    static const char* d = "0123456789ABCDEF";
    s << d[b[i] >> 4] << d[b[i] & 15] << ' ';
  }
  if (b.size() > max) s << "... (" << b.size() << " bytes)";
  return s.str();
}

// ---- goldens -------------------------------------------------------------------------------------

TEST(BandCodeGolden, EmptyBand608x104Is114Bytes) {
  Bytes expected{0x40, 0xBF, 0xB8, 0x00, 0xBF, 0xB8, 0x00, 0xAC, 0x90, 0x00};
  expected.insert(expected.end(), 103, 0x41);
  expected.push_back(0x40);
  ASSERT_EQ(expected.size(), 114u);

  Bytes out(kOutputBufferSize);
  const std::size_t n = NullBandCompress(out, 608, 104);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
  EXPECT_EQ(NullBandSize(608, 104), 114u);

  // The general compressor gives the same code for a band of zero bytes.
  const auto blocks = Compress(Bytes(608 * 104, 0), 608, 104);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], expected);
}

TEST(BandCodeGolden, RowCodes) {
  Bytes above(301);
  for (std::size_t i = 0; i < above.size(); ++i) above[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes last_differs = above;
  last_differs[300] = 0x99;

  struct Case {
    const char* what;
    Bytes row;
    const Bytes* above;
    Bytes code;
  } cases[] = {
      {"row equal to the row above", above, &above, {0x41}},
      {"300 equal then one different: 248, 48, then s=4", last_differs, &above, {0x9F, 0x86, 0x0C, 0x99}},
      {"three 0x43", {0x43, 0x43, 0x43}, nullptr, {0xD8}},
      {"one 0x43 and two literals", {0x43, 0x12, 0x34}, nullptr, {0xCA, 0x12, 0x34}},
      {"run of ten 0x55", Bytes(10, 0x55), nullptr, {0xA1, 0x90, 0x55}},
      {"one literal", {0x00}, nullptr, {0x08, 0x00}},
      {"run of three then two literals", {7, 7, 7, 1, 2}, nullptr, {0xDA, 7, 1, 2}},
      {"run of nine then literals", {5, 5, 5, 5, 5, 5, 5, 5, 5, 1, 2}, nullptr, {0xA1, 0x0A, 5, 1, 2}},
      {"run of two then nine literals",
       {5, 5, 1, 2, 3, 4, 6, 7, 8, 9, 10},
       nullptr,
       {0xA1, 0x51, 5, 1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"ten 0x43", Bytes(10, 0x43), nullptr, {0xA1, 0x10}},
      {"one 0x43 and nine literals",
       {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       nullptr,
       {0xA1, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(RowCode(c.row, c.above)), Hex(c.code)) << c.what;
}

TEST(BandCodeGolden, CopyCountsFoldIntoTheNextCode) {
  // Two bytes equal to the row above, then a run of 0x43 and a run of 0x11.
  const Bytes above{9, 9, 0, 0, 0, 0, 0};
  const Bytes row{9, 9, 0x43, 0x43, 0x11, 0x11, 0x11};
  // 0xC2 copies 2, 0xD0 is 0x43 twice, 0x58 0x11 is 0x11 three times (s = 0).
  EXPECT_EQ(Hex(RowCode(row, &above)), Hex(Bytes{0xC2, 0xD0, 0x58, 0x11}));
  const Bytes row2{9, 9, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  const Bytes above2(12, 9);
  // Copy 2 then ten 0x11: long 10jjjsss with H = 1, j = 2, s = 2.
  EXPECT_EQ(Hex(RowCode(row2, &above2)), Hex(Bytes{0xA1, 0x92, 0x11}));
}

TEST(BandCodeGolden, PageEndAndSingleRowBand) {
  Collect sink;
  EXPECT_EQ(Compress_PageEnd(sink), Status::Ok);
  ASSERT_EQ(sink.blocks.size(), 1u);
  EXPECT_EQ(sink.blocks[0], (Bytes{0x40, 0x42}));

  const auto blocks = Compress({0x43, 0x43, 0x43}, 3, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (Bytes{0x40, 0xD8}));
}

TEST(BandCodeCountRaw, StopsWhereACodeDoesBetter) {
  const Bytes zero(16, 0);
  struct Case {
    const char* what;
    Bytes row;
    bool with_above;
    std::size_t p, limit, expected;
  } cases[] = {
      {"stops at 0x43", {1, 2, 0x43, 4}, false, 0, 255, 2},
      {"0x43 first", {0x43, 2}, false, 0, 255, 0},
      {"run at the first byte", {1, 1, 2}, false, 0, 255, 0},
      {"a pair inside literals is taken", {1, 2, 2, 3}, false, 0, 255, 4},
      {"a run of three ends the literals", {1, 2, 2, 2}, false, 0, 255, 1},
      {"limit", {1, 2, 3, 4, 5}, false, 0, 3, 3},
      {"end of row", {1, 2, 3}, false, 1, 255, 2},
      {"equal to above within the first eight", {1, 2, 0, 4, 5}, true, 0, 255, 2},
      {"equal to above as the eighth", {1, 2, 3, 4, 5, 6, 7, 0, 9, 10}, true, 0, 255, 7},
      {"equal to above after eight literals, next differs", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11}, true, 0, 255, 12},
      {"equal to above after eight literals, next too", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 11}, true, 0, 255, 9},
      {"equal to above after eight literals at the row end", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, true, 0, 255, 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_raw(c.row.data(), c.with_above ? zero.data() : nullptr, c.p, c.row.size(), c.limit), c.expected)
        << c.what;
}

// ---- blocks --------------------------------------------------------------------------------------

Bytes NoisyBand(std::size_t W, std::size_t rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes band(W * rows);
  for (auto& b : band) b = static_cast<std::uint8_t>(rng());
  // Rows after the first keep a third of the row above, so continuation blocks copy from above.
  for (std::size_t r = 1; r < rows; ++r)
    for (std::size_t i = 0; i < W; i += 3) band[r * W + i] = band[(r - 1) * W + i];
  return band;
}

void ExpectBlockShape(const std::vector<Bytes>& blocks, std::size_t W, const std::string& where) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Bytes& b = blocks[i];
    ASSERT_FALSE(b.empty()) << where;
    EXPECT_EQ(b[0], kBandStart) << where << " block " << i;
    EXPECT_EQ(b.size() % 2, 0u) << where << " block " << i;
    EXPECT_LE(b.size(), kOutputBufferSize) << where << " block " << i;
    if (i + 1 < blocks.size() && MaxRowCode(W) + kBlockThreshold <= kOutputBufferSize) {
      EXPECT_GE(b.size(), kBlockThreshold) << where << " block " << i << " closed early";
    }
  }
}

TEST(BandCodeBlocks, LongBandContinuesAgainstTheRowAbove) {
  const std::size_t W = 640, rows = 104;
  const Bytes band = NoisyBand(W, rows, 7);
  const auto blocks = Compress(band, W, rows);
  ASSERT_GE(blocks.size(), 2u);
  ExpectBlockShape(blocks, W, "noisy 640x104");

  Bytes out;
  ASSERT_EQ(Decode(blocks, W, rows, out), DecodeError::None);
  EXPECT_EQ(out, band);

  // The second block's first row is coded against the last row of the first block: decoding it as a
  // band of its own finds a copy from above without a row above.
  Bytes lone(W * rows);
  PageDecoder alone(lone, W, rows);
  EXPECT_EQ(alone.DecodeBlock(blocks[1]).error, DecodeError::NoRowAbove);
}

TEST(BandCodeBlocks, WideRowsNeverOverflowTheBuffer) {
  // A3 at 600 dpi: 848 line bytes; noise codes near two bytes per byte.
  for (std::size_t W : {std::size_t{657}, std::size_t{848}, std::size_t{2000}, kMaxLineBytes}) {
    const std::size_t rows = W > 1000 ? 40 : 120;
    Bytes band(W * rows);
    for (std::size_t i = 0; i < band.size(); ++i) band[i] = (i & 1) ? 0x00 : static_cast<std::uint8_t>(0x10 + (i % 7));
    for (std::size_t r = 1; r < rows; r += 2)  // every other row alternates with the row above
      for (std::size_t i = 1; i < W; i += 2) band[r * W + i] = band[(r - 1) * W + i];
    const auto blocks = Compress(band, W, rows);
    ExpectBlockShape(blocks, W, "W=" + std::to_string(W));
    Bytes out;
    ASSERT_EQ(Decode(blocks, W, rows, out), DecodeError::None) << "W=" << W;
    EXPECT_EQ(out, band) << "W=" << W;
  }
}

// Wide lines whose rows code small: the worst case of a row (2 W bytes) no longer fits behind a block
// of 31456 bytes, but the rows themselves do, so every block but the last still reaches the threshold.
TEST(BandCodeBlocks, WideLinesThatCodeSmallFollowTheThreshold) {
  for (std::size_t W : {std::size_t{848}, std::size_t{2000}, kMaxLineBytes}) {
    const std::size_t rows = 400;
    std::mt19937 rng{static_cast<std::uint32_t>(W)};
    Bytes band(W * rows);
    // Each row repeats the one above but for 200 fresh bytes at a place of its own.
    for (auto& b : std::span(band).first(W)) b = static_cast<std::uint8_t>(rng() | 1);
    for (std::size_t r = 1; r < rows; ++r) {
      std::copy_n(band.begin() + (r - 1) * W, W, band.begin() + r * W);
      const std::size_t at = (r * 97) % (W - 200);
      for (std::size_t i = 0; i < 200; ++i) band[r * W + at + i] = static_cast<std::uint8_t>(rng() | 1);
    }
    const auto blocks = Compress(band, W, rows);
    ASSERT_GE(blocks.size(), 2u) << "W=" << W;
    ExpectBlockShape(blocks, W, "W=" + std::to_string(W));
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
      EXPECT_GE(blocks[i].size(), kBlockThreshold) << "W=" << W << " block " << i << " closed early";
    EXPECT_EQ(blocks, reference::Blocks(band.data(), W, rows)) << "W=" << W;
    Bytes out;
    ASSERT_EQ(Decode(blocks, W, rows, out), DecodeError::None) << "W=" << W;
    EXPECT_EQ(out, band) << "W=" << W;
  }
}

TEST(BandCodeRows, RowCodeSizeIsTheSizeCompressRowWrites) {
  std::mt19937 rng(11);
  for (std::size_t W : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{2000}}) {
    Bytes above(W), row(W);
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < W; ++i) {
        above[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? kImplied : rng() % 3);
        row[i] = rng() % 2 ? above[i] : static_cast<std::uint8_t>(rng() % 5 + 0x40);
      }
      EXPECT_EQ(RowCodeSize(row.data(), above.data(), W), RowCode(row, &above).size()) << "W=" << W;
      EXPECT_EQ(RowCodeSize(row.data(), nullptr, W), RowCode(row, nullptr).size()) << "W=" << W;
    }
  }
}

// Two rows coded side by side give the bytes of two single rows, narrow or wider than a pair takes,
// with rows that are equal, white, or mixed with runs, 0x43 and bytes from above.
TEST(BandCodeRows, RowPairsCodeAsTwoSingleRows) {
  std::mt19937 rng(12);
  for (std::size_t W : {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{884}, kPairWidth, kPairWidth + 1,
                        std::size_t{2000}}) {
    Bytes above(W), a(W), b(W);
    for (int round = 0; round < 24; ++round) {
      for (std::size_t i = 0; i < W; ++i) {
        above[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? kImplied : rng() % 3);
        a[i] = rng() % 2 ? above[i] : static_cast<std::uint8_t>(rng() % 5 + 0x40);
        b[i] = round % 3 == 0 ? a[i] : round % 3 == 1 ? 0 : rng() % 3 ? a[i] : static_cast<std::uint8_t>(rng());
      }
      Bytes outA(MaxRowCode(W)), outB(MaxRowCode(W));
      const auto [sizeA, sizeB] = CompressRowPair(above.data(), a.data(), b.data(), W, outA.data(), outB.data());
      EXPECT_EQ(Bytes(outA.begin(), outA.begin() + std::ptrdiff_t(sizeA)), RowCode(a, &above)) << "W=" << W;
      EXPECT_EQ(Bytes(outB.begin(), outB.begin() + std::ptrdiff_t(sizeB)), RowCode(b, &a)) << "W=" << W;
    }
  }
}

TEST(BandCodeBlocks, NullBandDecodesToZeroForEveryWidth) {
  Bytes out(kOutputBufferSize), decoded;
  for (std::size_t W = 1; W <= 700; ++W) {
    for (std::size_t rows : {1u, 2u, 5u}) {
      const std::size_t n = NullBandCompress(out, W, rows);
      ASSERT_EQ(n, NullBandSize(W, rows));
      const std::vector<Bytes> null_band{Bytes(out.begin(), out.begin() + n)};
      ASSERT_EQ(Decode(null_band, W, rows, decoded), DecodeError::None) << "W=" << W << " rows=" << rows;
      ASSERT_EQ(decoded, Bytes(W * rows, 0)) << "W=" << W << " rows=" << rows;
      // The general compressor codes a zero band the same way, except that it takes a lone zero
      // behind a 255-run into the run's code as a literal.
      if (W % kMaxRun != 1 || W == 1) {
        const auto blocks = Compress(Bytes(W * rows, 0), W, rows);
        ASSERT_EQ(blocks, null_band) << "W=" << W << " rows=" << rows;
      }
    }
  }
}

TEST(BandCodeBlocks, RefusesAndStops) {
  Bytes out(kOutputBufferSize);
  Collect sink;
  const Bytes band(4 * 3, 1);
  EXPECT_EQ(KVD_Compress(sink, band.data(), out, 0, 3).status, Status::BadArguments);
  EXPECT_EQ(KVD_Compress(sink, nullptr, out, 4, 3).status, Status::BadArguments);
  EXPECT_EQ(KVD_Compress(sink, band.data(), std::span(out).first(9), 4, 3).status, Status::BadArguments);
  EXPECT_EQ(KVD_Compress(sink, band.data(), out, kMaxLineBytes + 1, 1).status, Status::BadArguments);
  EXPECT_TRUE(sink.blocks.empty());

  // Null bands: nothing for W or rows 0; a band too large for the buffer is refused.
  EXPECT_EQ(Null_Band(sink, out, 0, 10), Status::Ok);
  EXPECT_EQ(Null_Band(sink, out, 608, 0), Status::Ok);
  EXPECT_TRUE(sink.blocks.empty());
  EXPECT_EQ(Null_Band(sink, out, 608, 40000), Status::BadArguments);
  EXPECT_EQ(NullBandCompress(std::span(out).first(10), 608, 104), 0u);
  EXPECT_EQ(Null_Band(sink, out, 608, 104), Status::Ok);
  ASSERT_EQ(sink.blocks.size(), 1u);

  // A sink that refuses the second block: the rows of the first block are reported done.
  const std::size_t W = 640, rows = 104;
  const Bytes noisy = NoisyBand(W, rows, 3);
  int calls = 0;
  auto refuse_second = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  const BandResult r = KVD_Compress(refuse_second, noisy.data(), out, W, rows);
  EXPECT_EQ(r.status, Status::SinkFailed);
  EXPECT_GT(r.rows, 0u);
  EXPECT_LT(r.rows, rows);
  EXPECT_EQ(calls, 2);
}

// ---- round trip ----------------------------------------------------------------------------------

// Band generators. Each band comes from (seed, case) alone, so a failure names its reproducer.
enum class Kind { Noise, Runs, CRuns, PartlyAbove, Text, Uniform, Count };

void FillRuns(std::mt19937& rng, std::uint8_t* row, std::size_t W, bool c_heavy) {
  std::size_t p = 0;
  while (p < W) {
    const std::size_t len = std::min<std::size_t>(W - p, rng() % 4 == 0 ? 1 + rng() % 6 : 2 + rng() % 299);
    std::uint8_t v = static_cast<std::uint8_t>(rng());
    if (c_heavy && rng() % 2 == 0) v = kImplied;
    if (rng() % 3 == 0) {  // literals, with stray 0x43 and pairs
      for (std::size_t i = 0; i < len; ++i)
        row[p + i] = c_heavy && rng() % 5 == 0 ? kImplied : static_cast<std::uint8_t>(rng() % 8 == 0 ? v : rng());
    } else {
      std::fill_n(row + p, len, v);
    }
    p += len;
  }
}

Bytes MakeBand(std::mt19937& rng, Kind kind, std::size_t W, std::size_t rows) {
  Bytes band(W * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* row = band.data() + r * W;
    const std::uint8_t* above = r ? row - W : nullptr;
    switch (kind) {
      case Kind::Noise:
        for (std::size_t i = 0; i < W; ++i) row[i] = static_cast<std::uint8_t>(rng());
        break;
      case Kind::Runs: FillRuns(rng, row, W, false); break;
      case Kind::CRuns: FillRuns(rng, row, W, true); break;
      case Kind::PartlyAbove:
        if (!above || rng() % 4 == 0) {
          FillRuns(rng, row, W, rng() % 2 == 0);
        } else {  // the row above with a few spans changed
          std::copy_n(above, W, row);
          for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
            const std::size_t at = rng() % W, len = std::min<std::size_t>(W - at, 1 + rng() % 40);
            const std::uint8_t v = static_cast<std::uint8_t>(rng() % 2 ? rng() : kImplied);
            for (std::size_t i = 0; i < len; ++i) row[at + i] = rng() % 3 ? v : static_cast<std::uint8_t>(rng());
          }
        }
        break;
      case Kind::Text:  // white with sparse glyph bytes; rows often repeat
        if (above && rng() % 3 == 0) {
          std::copy_n(above, W, row);
        } else {
          std::fill_n(row, W, 0);
          for (std::size_t i = 0; i < W; ++i)
            if (rng() % 10 == 0) row[i] = static_cast<std::uint8_t>(rng());
        }
        break;
      case Kind::Uniform: std::fill_n(row, W, static_cast<std::uint8_t>(r % 2 ? 0x43 : 0xFF)); break;
      case Kind::Count: break;
    }
  }
  return band;
}

TEST(BandCodeRoundTrip, RandomAndStructuredBands) {
  constexpr std::uint32_t kSeed = 20240611;
  constexpr int kCases = 600;
  const std::size_t edge_widths[] = {1, 2, 3, 7, 8, 9, 255, 256, 257, 511, 640};
  Bytes out;
  for (int c = 0; c < kCases; ++c) {
    std::mt19937 rng(kSeed + static_cast<std::uint32_t>(c));
    const auto kind = static_cast<Kind>(c % static_cast<int>(Kind::Count));
    const std::size_t W = c < 66 ? edge_widths[c % std::size(edge_widths)] : 1 + rng() % 640;
    const std::size_t rows = 1 + rng() % (c % 10 == 0 ? 104 : 24);
    const Bytes band = MakeBand(rng, kind, W, rows);
    const std::string repro = "reproduce: seed=" + std::to_string(kSeed) + " case=" + std::to_string(c) +
                              " kind=" + std::to_string(static_cast<int>(kind)) + " W=" + std::to_string(W) +
                              " rows=" + std::to_string(rows);
    const auto blocks = Compress(band, W, rows);
    ExpectBlockShape(blocks, W, repro);
    const DecodeError e = Decode(blocks, W, rows, out);
    ASSERT_EQ(e, DecodeError::None) << repro << " error=" << DecodeErrorText(e)
                                    << " code=" << Hex(blocks.empty() ? Bytes{} : blocks[0]);
    if (out != band) {
      const auto at = static_cast<std::size_t>(std::mismatch(out.begin(), out.end(), band.begin()).first - out.begin());
      const std::size_t r = at / W;
      FAIL() << repro << " first difference at row " << r << " byte " << at % W
             << "\n row:   " << Hex(std::span(band).subspan(r * W, W))
             << "\n above: " << (r ? Hex(std::span(band).subspan((r - 1) * W, W)) : std::string("none"))
             << "\n code:  " << Hex(blocks[0], 200);
    }
  }
}

// ---- the fast coder against the plain reference ---------------------------------------------------

// Compares CompressRow and RowCodeSize with the reference on every row of a band, each row once with
// the row above and once as a band's first row; each row sits at the end of its own buffer so a read
// past the row shows under the address sanitizer. Returns the first difference, if any.
std::optional<std::string> DiffersFromReference(const Bytes& band, std::size_t W, std::size_t rows) {
  Bytes row(W), above(W), code(MaxRowCode(W));
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(band.begin() + static_cast<std::ptrdiff_t>(r * W), W, row.begin());
    if (r > 0) std::copy_n(band.begin() + static_cast<std::ptrdiff_t>((r - 1) * W), W, above.begin());
    for (const bool with_above : {false, true}) {
      if (with_above && r == 0) continue;
      const std::uint8_t* a = with_above ? above.data() : nullptr;
      const Bytes expected = reference::CodeRow(row.data(), a, W);
      code.resize(MaxRowCode(W));
      code.resize(CompressRow(row.data(), a, W, code.data()));
      if (code != expected || RowCodeSize(row.data(), a, W) != expected.size())
        return "row " + std::to_string(r) + (with_above ? " with above" : " first of band") +
               "\n row:       " + Hex(row, 96) + "\n above:     " + (with_above ? Hex(above, 96) : "none") +
               "\n fast:      " + Hex(code, 96) + "\n reference: " + Hex(expected, 96);
    }
  }
  return std::nullopt;
}

// Rows from a few byte values (pairs, triples and 0x43 everywhere), each either fresh or the row above
// with some bytes changed, so the literal stops (0x43, runs, bytes equal to the one above) fall at
// every position of a word.
Bytes FewValuesBand(std::mt19937& rng, std::size_t W, std::size_t rows) {
  const std::uint8_t values[] = {0x00, 0xFF, 0x43, 0x5A, 0x81};
  const std::size_t n = 2 + rng() % 4;
  Bytes band(W * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* row = band.data() + r * W;
    const unsigned mode = r == 0 ? 0 : rng() % 4;
    const unsigned change = 1 + rng() % 400;  // per mille of the bytes changed, when the row above is kept
    for (std::size_t i = 0; i < W; ++i) {
      const auto fresh = values[rng() % n];
      row[i] = mode == 0 || rng() % 1000 < change ? fresh : band[(r - 1) * W + i];
    }
  }
  return band;
}

TEST(BandCodeReference, FastCoderMatchesTheReferenceOnRandomBands) {
  constexpr std::uint32_t kSeed = 20261217;
  constexpr int kCases = 700;
  const std::size_t edge_widths[] = {1,  2,  3,  7,  8,  9,  15,  16,  17,  18,  19,
                                     31, 32, 33, 63, 64, 65, 255, 256, 257, 592, 620};
  for (int c = 0; c < kCases; ++c) {
    std::mt19937 rng(kSeed + static_cast<std::uint32_t>(c));
    const int kinds = static_cast<int>(Kind::Count) + 1;  // the last: few byte values
    const int kind = c % kinds;
    const std::size_t W = c < 2 * kinds * 11 ? edge_widths[(c / kinds) % std::size(edge_widths)] : 1 + rng() % 700;
    const std::size_t rows = 2 + rng() % 12;
    const Bytes band = kind == static_cast<int>(Kind::Count) ? FewValuesBand(rng, W, rows)
                                                             : MakeBand(rng, static_cast<Kind>(kind), W, rows);
    if (const auto diff = DiffersFromReference(band, W, rows))
      FAIL() << "reproduce: seed=" << kSeed << " case=" << c << " kind=" << kind << " W=" << W << "\n" << *diff;
    // The whole band through the block coder, which codes rows two at a time.
    ASSERT_EQ(Compress(band, W, rows), reference::Blocks(band.data(), W, rows))
        << "reproduce: seed=" << kSeed << " case=" << c << " kind=" << kind << " W=" << W;
  }
}

// A binary PBM (P4) page: line bytes, rows and the bits, or nothing when the file is missing.
struct Page {
  std::size_t W = 0, rows = 0;
  Bytes bits;
};
std::optional<Page> ReadPbm(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  const Bytes all{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::size_t at = 0, fields[2] = {0, 0};
  auto skip_space = [&] {
    while (at < all.size() && (std::isspace(all[at]) || all[at] == '#'))
      if (all[at] == '#')
        while (at < all.size() && all[at] != '\n') ++at;
      else
        ++at;
  };
  if (all.size() < 2 || all[0] != 'P' || all[1] != '4') return std::nullopt;
  at = 2;
  for (auto& v : fields) {
    skip_space();
    while (at < all.size() && std::isdigit(all[at])) v = v * 10 + (all[at++] - '0');
  }
  ++at;  // the one white space before the bits
  Page p{(fields[0] + 7) / 8, fields[1], {}};
  if (p.W == 0 || at + p.W * p.rows > all.size()) return std::nullopt;
  p.bits.assign(all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(at + p.W * p.rows));
  return p;
}

// The real text and graphics pages of the benchmark (unpacked into the build folder), band by band.
TEST(BandCodeReference, FastCoderMatchesTheReferenceOnTheBenchPages) {
#ifndef TOVA_BANDCODE_PAGES
  GTEST_SKIP() << "no folder of bench pages";
#else
  int found = 0;
  for (const char* name : {"text-a4-600.pbm", "graphics-a4-600.pbm"}) {
    const auto page = ReadPbm(std::string(TOVA_BANDCODE_PAGES) + "/" + name);
    if (!page) continue;
    ++found;
    constexpr std::size_t kBand = 104;
    std::size_t coded = 0;
    for (std::size_t r = 0; r < page->rows; r += kBand) {
      const std::size_t rows = std::min(kBand, page->rows - r);
      const Bytes band(page->bits.begin() + static_cast<std::ptrdiff_t>(r * page->W),
                       page->bits.begin() + static_cast<std::ptrdiff_t>((r + rows) * page->W));
      if (const auto diff = DiffersFromReference(band, page->W, rows))
        FAIL() << name << " band at row " << r << ": " << *diff;
      // The whole band through the block coder, as the reference blocks it and decoded again.
      Bytes out;
      const auto blocks = Compress(band, page->W, rows);
      ASSERT_EQ(blocks, reference::Blocks(band.data(), page->W, rows)) << name << " band at row " << r;
      ASSERT_EQ(Decode(blocks, page->W, rows, out), DecodeError::None) << name << " band at row " << r;
      ASSERT_EQ(out, band) << name << " band at row " << r;
      for (const auto& b : blocks) coded += b.size();
    }
    EXPECT_LT(coded, page->bits.size() / 3) << name;  // real pages compress
  }
  if (found == 0) GTEST_SKIP() << "bench pages not found in " << TOVA_BANDCODE_PAGES;
#endif
}

// ---- decoder refusals ----------------------------------------------------------------------------

TEST(BandCodeDecoder, RefusesMalformedData) {
  struct Case {
    const char* what;
    Bytes block;
    std::size_t W, rows;
    DecodeError expected;
  } cases[] = {
      {"good", {0x40, 0x20, 1, 2, 3, 4, 0x41, 0x40}, 4, 2, DecodeError::None},
      {"00000sss is no code", {0x40, 0x00}, 4, 1, DecodeError::UndefinedCode},
      {"0x80 is no code", {0x40, 0x80}, 8, 1, DecodeError::UndefinedCode},
      {"0xA0 is no code", {0x40, 0xA0}, 8, 1, DecodeError::UndefinedCode},
      {"0xC0 is no code", {0x40, 0xC0}, 8, 1, DecodeError::UndefinedCode},
      {"01001sss is no code", {0x40, 0x48}, 8, 1, DecodeError::UndefinedCode},
      {"long 01000lll is no code", {0x40, 0xA1, 0x41, 5, 0x40, 0x40}, 16, 1, DecodeError::UndefinedCode},
      {"'@' inside a row", {0x40, 0x08, 1, 0x40}, 4, 1, DecodeError::UndefinedCode},
      {"'B' inside a row", {0x40, 0x08, 1, 0x42}, 4, 1, DecodeError::UndefinedCode},
      {"literals cut off", {0x40, 0x20, 1, 2}, 4, 1, DecodeError::Truncated},
      {"extension without its second byte", {0x40, 0xA1}, 16, 1, DecodeError::Truncated},
      {"block ends inside a row", {0x40, 0x40, 0x50, 5}, 4, 1, DecodeError::Truncated},
      {"run past the row end", {0x40, 0x78, 5, 0x40}, 4, 1, DecodeError::RowOverflow},
      {"long run past the row end", {0x40, 0xBF, 0x38, 5, 0x40, 0x40}, 100, 1, DecodeError::RowOverflow},
      {"literals past the row end", {0x40, 0x10, 1, 2, 0x40, 0x40}, 1, 1, DecodeError::RowOverflow},
      {"copy 8 in a row of 1", {0x40, 0x08, 1, 0x81, 0x40, 0x40}, 1, 2, DecodeError::RowOverflow},
      {"'A' in the first row", {0x40, 0x41}, 4, 1, DecodeError::NoRowAbove},
      {"copy in the first row", {0x40, 0xC1}, 4, 1, DecodeError::NoRowAbove},
      {"literal 0x43", {0x40, 0x08, 0x43, 0x40}, 1, 1, DecodeError::LiteralC},
      {"repeated 0x43", {0x40, 0x50, 0x43, 0x40}, 2, 1, DecodeError::LiteralC},
      {"rows past the band", {0x40, 0x08, 1, 0x41, 0x41, 0x40}, 1, 2, DecodeError::PastLastRow},
      {"too few rows", {0x40, 0x08, 1, 0x41}, 1, 3, DecodeError::TooFewRows},
      {"odd block", {0x40, 0x08, 1}, 1, 1, DecodeError::BadBlock},
      {"block without '@'", {0x08, 1}, 1, 1, DecodeError::BadBlock},
  };
  Bytes out;
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeErrorText(Decode({c.block}, c.W, c.rows, out)), DecodeErrorText(c.expected)) << c.what;
  }
}

TEST(BandCodeDecoder, PageDecoderRunsRowsOnAcrossBlocksAndStopsAtB) {
  // Two bands of one row each, then the page end: "above" carries across the band edge.
  Bytes page(2 * 4, 0xEE);
  PageDecoder d(page, 4, 2);
  EXPECT_EQ(d.DecodeBlock(Bytes{0x40, 0x20, 1, 2, 3, 4}).error, DecodeError::None);
  EXPECT_EQ(d.DecodeBlock(Bytes{0x40, 0x41}).error, DecodeError::None);  // decoders accept a copy here
  EXPECT_TRUE(d.full());
  EXPECT_EQ(page, (Bytes{1, 2, 3, 4, 1, 2, 3, 4}));
  const PageDecoder::Result end = d.DecodeBlock(Bytes{0x40, 0x42});
  EXPECT_TRUE(end.page_end);
  EXPECT_EQ(end.at, 1u);
  EXPECT_EQ(d.DecodeBlock(Bytes{0x40, 0x08, 1, 0x40}).error, DecodeError::PastLastRow);
}

}  // namespace
}  // namespace tova::bandcode
