// Job-stream format: golden packets, decoders, page geometry and the packet readers.
#include "jobstream_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace tova::jobstream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the encoders' fixed-size arrays into vectors, so packets of different sizes compare with
// one Bytes type and a wrong size shows up as a test failure.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(JobStreamGolden, BeginJob) {
  const auto p =
      EncodeBeginJob({.copies = 3,
                      .collate = 1,
                      .duplex = 2,
                      .features = begin_job::FEATURE_NUP | begin_job::FEATURE_REVERSE | begin_job::FEATURE_RESERVED});
  const Bytes expected{0x01, 0x00, 0x18, 0x00, 0xCE, 0xDA, 0xDE, 0xFA, 0x03, 0x00, 0x00, 0x00,
                       0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00};
  EXPECT_EQ(B(p), expected);  // bit 0 of the feature word is never set
  EXPECT_TRUE(HasJobSignature(p));
  // Seven bytes cut off the last byte of the magic, which fills bytes 4 to 7.
  EXPECT_FALSE(HasJobSignature(std::span(p).first(7)));
  auto wrong = p;
  wrong[4] = 0xCF;
  EXPECT_FALSE(HasJobSignature(wrong));
  // The decoded features are 0x30, not the value passed in, because the encoder dropped the
  // reserved bit.
  EXPECT_EQ(DecodeBeginJob(p), (BeginJob{3, 1, 2, 0x30}));
}

TEST(JobStreamGolden, PageInfo) {
  PageInfo v;
  v.page_format = 9;
  // The two non-ASCII letters show that the name is stored as 16-bit units: they become F6 00 and
  // DF 00, with no multi-byte encoding.
  v.SetFormName(u"Größe 1");
  v.paper_source = 15;
  Bytes expected(100, 0);
  const Bytes head{0x02, 0x00, 0x64, 0x00, 0x09, 0x00, 0x00, 0x00, 0x47, 0x00, 0x72,
                   0x00, 0xF6, 0x00, 0xDF, 0x00, 0x65, 0x00, 0x20, 0x00, 0x31, 0x00};
  std::copy(head.begin(), head.end(), expected.begin());
  expected[76] = 0x0F;
  // The test sets no field for this byte; the 1 comes from a default value in PageInfo.
  expected[84] = 0x01;
  const auto p = EncodePageInfo(v);
  EXPECT_EQ(B(p), expected);
  EXPECT_EQ(DecodePageInfo(p), v);
  EXPECT_EQ(DecodePageInfo(p)->FormName(), u"Größe 1");

  // A name of 33 characters reaches the packet as its first 32, without a terminator, and nothing of
  // it lands beyond the 64-byte field.
  v.SetFormName(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456");
  const auto q = EncodePageInfo(v);
  // The 26 letters and the digits 0 to 5 make 32 characters, so '5' is the last one kept, at byte
  // 62 of the field.
  EXPECT_EQ(LoadLe16(q.data() + page_info::kFormName + 62), u'5');
  EXPECT_EQ(LoadLe32(q.data() + page_info::kFormNameEncoding), 0u);
  EXPECT_EQ(DecodePageInfo(q)->FormName(), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  // One byte short of the 100-byte packet is already refused.
  EXPECT_FALSE(DecodePageInfo(std::span(q).first(99)));
}

TEST(JobStreamGolden, BeginPageA4At600Dpi) {
  const BeginPage v{.density = 31,
                    .media_type = 0,
                    .resolution = begin_page::kRes600,
                    .enhancement = 2,
                    .toner_save = 0,
                    .left_margin = 112,
                    .top_margin = 120,
                    .line_bytes = static_cast<std::uint16_t>(LineBytes(4736)),
                    .stored_length = 6775,
                    .paper_width = 4960,
                    .paper_length = 7015};
  // Multi-byte fields are little-endian: 592 line bytes appear as 50 02 and stored length 6775 as
  // 77 1A.
  const Bytes expected{0xA0, 0xD0, 0x26, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F,
                       0x1F, 0x1F, 0x1F, 0x00, 0x11, 0x03, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00,
                       0x70, 0x00, 0x78, 0x00, 0x50, 0x02, 0x77, 0x1A, 0x60, 0x13, 0x67, 0x1B};
  const auto p = EncodeBeginPage(v);
  EXPECT_EQ(B(p), expected);
  EXPECT_EQ(DecodeBeginPage(p), v);
  EXPECT_TRUE(BeginPageConstantsValid(p));
  auto bad = p;
  // Damages the second byte of the 3, 1, 1, 1 group, so the check has to compare beyond the first
  // byte.
  bad[begin_page::kConst3111 + 1] = 2;
  EXPECT_FALSE(BeginPageConstantsValid(bad));
  // The stored length is the row count minus one, so 6775 stands for 6776 rows.
  EXPECT_EQ(v.Rows(), 6776u);
}

TEST(JobStreamGolden, SmallPacketsAndPageEnd) {
  EXPECT_EQ(B(EncodeJCEndPage(1)), (Bytes{0x04, 0x00, 0x06, 0x00, 0x01, 0x00}));
  EXPECT_EQ(B(EncodeHeadOnly(KVD_BEGIN_DATA)), (Bytes{0xA1, 0xD0, 0x04, 0x00}));
  EXPECT_EQ(B(EncodeHeadOnly(KVD_END_PAGE)), (Bytes{0xA2, 0xD0, 0x04, 0x00}));
  EXPECT_EQ(B(EncodeHeadOnly(KVD_END_JOB)), (Bytes{0x03, 0x00, 0x04, 0x00}));
  EXPECT_EQ(B(EncodePageEndBlock()), (Bytes{0xA0, 0xC0, 0x06, 0x00, 0x40, 0x42}));
  EXPECT_TRUE(IsPageEndBlock(EncodePageEndBlock()));
  // The length covers head and data: 114 + 4 = 118, or 0x76.
  EXPECT_EQ(B(EncodeVideoDataHead(114)), (Bytes{0xA0, 0xC0, 0x76, 0x00}));
  for (std::uint16_t k : {KVD_BEGIN_JOB, KVD_PAGE_INFO, KVD_BEGIN_PAGE, KVD_BEGIN_DATA, KVD_END_PAGE, KVD_JC_END_PAGE,
                          KVD_END_JOB, KVD_VIDEO_DATA})
    EXPECT_TRUE(IsKnownKind(k)) << KindName(k);
  // 0x0005 is the value just above the highest of the low-numbered kinds, so a plain range check
  // with a loose upper bound would be caught.
  EXPECT_FALSE(IsKnownKind(0x0005));
}

TEST(JobStreamGeometry, OneLineBytesRuleAndBandsCoverEveryRow) {
  EXPECT_EQ(LineBytes(4736), 592u);  // A4 at 600 dpi
  EXPECT_EQ(LineBytes(32), 4u);
  // A width one past a word boundary needs the next word: the 33rd dot must not be cut off.
  EXPECT_EQ(LineBytes(33), 8u);
  // The stored width is also one less than the real one: 32 means 33 dots, which need two 4-byte
  // words.
  EXPECT_EQ(LineBytesFromStored(32), 8u);
  // The two bounds together pin the rounding: a line holds every dot, yet pads by less than one
  // 32-bit word. For w = 33, 8 bytes give 64 dots, which is at least 33 and below 65.
  for (std::uint32_t w = 1; w < 200; ++w) {
    EXPECT_GE(LineBytes(w) * 8, w);
    EXPECT_LT(LineBytes(w) * 8, w + 32);
  }
  // 6776 rows in bands of 104 make 65 full bands (6760 rows) and a last one of 16, hence 66 bands.
  EXPECT_EQ(BandCount(6775, 104), 66u);
  EXPECT_EQ(BandRows(65, 6775, 104), 16u);
  // The values sit on both sides of band edges. 103 means 104 rows, exactly one band; 104 means
  // 105 rows, so a second band with a single row; 207 and 208 repeat this one band later.
  for (std::uint32_t stored : {0u, 1u, 103u, 104u, 207u, 208u, 6775u}) {
    std::uint32_t total = 0;
    for (std::uint32_t b = 0; b < BandCount(stored, 104); ++b) {
      EXPECT_GE(BandRows(b, stored, 104), 1u);
      total += BandRows(b, stored, 104);
    }
    EXPECT_EQ(total, stored + 1) << "stored length " << stored;
  }
}

// ---- readers -------------------------------------------------------------------------------------

Bytes SampleStream() {
  Bytes s;
  auto add = [&](auto a) { s.insert(s.end(), a.begin(), a.end()); };
  add(EncodeBeginJob({}));
  add(EncodePageInfo({}));
  add(EncodeBeginPage({}));
  add(EncodeHeadOnly(KVD_BEGIN_DATA));
  // The head announces 4 data bytes and the next line supplies them, so both calls together form
  // one packet of 8 bytes.
  add(EncodeVideoDataHead(4));
  add(Bytes{0x40, 0x08, 0x00, 0x40});
  add(EncodePageEndBlock());
  add(EncodeHeadOnly(KVD_END_PAGE));
  add(EncodeJCEndPage(0));
  add(EncodeHeadOnly(KVD_END_JOB));
  return s;
}

// Keeps plain values and no view of the bytes, so results from the reader and the assembler can be
// compared after their buffers have changed.
struct Seen {
  std::uint16_t kind;
  std::uint16_t length;
  std::uint64_t offset;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> ReadAll(const Bytes& s, ReaderOptions o = {}) {
  std::vector<Seen> seen;
  PacketReader r(s, o);
  while (auto p = r.Next()) seen.push_back({p->kind, p->length(), p->offset});
  // Next() ends the loop the same way on an error as at the end of the stream, so this check is
  // what shows that the whole input was read.
  EXPECT_EQ(r.error(), PacketError::None);
  return seen;
}

TEST(JobStreamReader, SpanReaderWalksEveryPacket) {
  const Bytes s = SampleStream();
  const auto seen = ReadAll(s);
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0], (Seen{KVD_BEGIN_JOB, 24, 0}));
  // The packets before it take 24 + 100 + 38 + 4 = 166 bytes.
  EXPECT_EQ(seen[4], (Seen{KVD_VIDEO_DATA, 8, 166}));
  EXPECT_EQ(seen[8], (Seen{KVD_END_JOB, 4, s.size() - 4}));
}

TEST(JobStreamReader, SpanReaderRefusesMalformedPackets) {
  // The offset is where the bad packet begins. In "head cut" a valid 4-byte packet comes first, so
  // the error belongs at 4 and not at the end of the input.
  struct Case {
    const char* what;
    Bytes bytes;
    PacketError error;
    std::uint64_t offset;
  } cases[] = {
      {"head cut", {0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x04}, PacketError::TruncatedHead, 4},
      {"body cut", {0xA0, 0xC0, 0x08, 0x00, 0x40, 0x40}, PacketError::TruncatedBody, 0},
      {"length 3", {0xA0, 0xC0, 0x03, 0x00, 0x40, 0x40}, PacketError::LengthTooSmall, 0},
      {"length 0", {0x01, 0x00, 0x00, 0x00}, PacketError::LengthTooSmall, 0},
  };
  for (const auto& c : cases) {
    PacketReader r(c.bytes, {}, 0);
    while (r.Next()) {}
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(r.error_offset(), c.offset) << c.what;
  }
}

TEST(JobStreamReader, ZeroWordsAreRecordsOfTheirOwnWhenAllowed) {
  Bytes s = SampleStream();
  // Offset 24 is the boundary between KVD_BeginJob and KVD_PageInfo; anywhere else the zero word
  // would fall inside a packet.
  s.insert(s.begin() + 24, {0x00, 0x00});
  const auto seen = ReadAll(s, {.zero_words = true});
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[1], (Seen{0, 2, 24}));
  EXPECT_EQ(seen[2].kind, KVD_PAGE_INFO);

  PacketReader strict(s);
  while (strict.Next()) {}
  EXPECT_EQ(strict.error(), PacketError::LengthTooSmall);  // {0, 0x0002} is a head of length 2
}

TEST(JobStreamReader, AssemblerGivesTheSamePacketsForEverySplit) {
  Bytes s = SampleStream();
  s.insert(s.begin() + 24, {0x00, 0x00});
  const ReaderOptions o{.zero_words = true};
  // The span reader's result serves as the reference for each split below.
  const auto expected = ReadAll(s, o);
  auto run = [&](const std::vector<std::size_t>& cuts) {
    PacketAssembler a(o);
    std::vector<Seen> seen;
    std::vector<Bytes> bodies;
    std::size_t from = 0;
    auto cut_points = cuts;
    // The cut points must be in ascending order, since to - from is unsigned. Adding the stream's
    // size makes the last piece reach the end.
    cut_points.push_back(s.size());
    for (std::size_t to : cut_points) {
      std::span<const std::uint8_t> in(s.data() + from, to - from);
      // One piece can hold several packets while Push returns one at a time, so it is called until
      // the piece is used up. An empty piece, as with a cut at 0, skips the loop.
      while (!in.empty()) {
        auto step = a.Push(in);
        in = in.subspan(step.consumed);
        EXPECT_EQ(step.error, PacketError::None);
        if (step.packet) {
          seen.push_back({step.packet->kind, step.packet->length(), step.packet->offset});
          // The bytes are copied at once because the view may point into the assembler's buffer,
          // which later pushes overwrite.
          bodies.emplace_back(step.packet->bytes.begin(), step.packet->bytes.end());
        }
      }
      from = to;
    }
    EXPECT_FALSE(a.InsidePacket());
    Bytes joined;
    for (const auto& b : bodies) joined.insert(joined.end(), b.begin(), b.end());
    // Kinds, lengths and offsets alone would not reveal wrong contents; the joined bodies must
    // give back the stream with no byte lost, doubled or changed.
    EXPECT_EQ(joined, s);
    return seen;
  };
  for (std::size_t cut = 0; cut <= s.size(); ++cut) EXPECT_EQ(run({cut}), expected) << "cut at " << cut;
  std::vector<std::size_t> every;
  // Cutting at each position makes pieces of one byte, too short for the in-place path, so each
  // packet goes through the buffer.
  for (std::size_t i = 1; i < s.size(); ++i) every.push_back(i);
  EXPECT_EQ(run(every), expected) << "byte by byte";
}

TEST(JobStreamReader, AssemblerStopsAtABadLengthAndReportsItsOffset) {
  Bytes s = SampleStream();
  StoreLe16(s.data() + 24 + kHeadLength, 2);  // KVD_PageInfo claims length 2
  // Pieces of 1 and 3 bytes never hold a full head, so the bad length is found in the buffer. 1000
  // exceeds the stream, so it is found in place. Both paths must report the same offset.
  for (std::size_t piece : {1u, 3u, 1000u}) {
    PacketAssembler a;
    std::span<const std::uint8_t> in(s);
    PacketError error = PacketError::None;
    std::uint64_t at = 0;
    int packets = 0;
    while (!in.empty() && error == PacketError::None) {
      auto step = a.Push(in.first(std::min(piece, in.size())));
      in = in.subspan(step.consumed);
      packets += step.packet ? 1 : 0;
      error = step.error;
      at = step.error_offset;
      // Ends the loop if a push neither takes a byte nor reports an error, so such a failure shows
      // up in the checks below instead of hanging the test.
      if (step.consumed == 0 && error == PacketError::None) break;
    }
    EXPECT_EQ(error, PacketError::LengthTooSmall) << "pieces of " << piece;
    EXPECT_EQ(at, 24u) << "pieces of " << piece;
    // Only KVD_BeginJob, the packet before the damaged one, may come out.
    EXPECT_EQ(packets, 1) << "pieces of " << piece;
    EXPECT_EQ(a.Push(in).consumed, 0u);  // nothing more is taken
  }
}

}  // namespace
}  // namespace tova::jobstream
