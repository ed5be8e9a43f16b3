// The intermediate stream's frames: golden layouts, decoding of bad input, write boundaries and the
// document view's order rules.
#include <gtest/gtest.h>

#include "qpstream_format.h"
#include "qpstream_reader.h"
#include "tova/bytes.h"

using namespace tova::qpstream;
namespace js = tova::jobstream;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Wraps one packet as a command frame, the packet's size going into the head's length field. The
// size is narrowed to 16 bits, so a packet has to stay within 65535 bytes.
Bytes Command(std::span<const std::uint8_t> packet) {
  Bytes f(kHeadSize);
  StoreHead(f.data(), QP_COMMAND, std::uint16_t(packet.size()));
  Append(f, packet);
  return f;
}

// A brush data frame: header {uid, flag, class 2}, two segments.
Bytes BrushFrame(std::uint16_t band, std::uint16_t id, std::uint8_t flag) {
  // The body comes to 6 header bytes, 2 for the segment count, 2 for the pattern's length and 128
  // pattern bytes: 138, or 142 with the four-byte head. Offsets in the tests below rest on these
  // sizes.
  static const Bytes pattern(128, 0xAA);
  Bytes header;
  tova::PutBe16(header, band);
  tova::PutBe16(header, id);
  header.insert(header.end(), {flag, 2});
  const FRAMEtag segments[2] = {{0, 6, header.data()}, {0, 128, pattern.data()}};
  return EncodeDataFrame(segments, std::nullopt);
}

// The data frame's one layout, byte for byte: head {3, body length}, the header, a list's geometry,
// the segment count, then each further segment behind its length. The pieces handed out are the lead
// (head to count) and per segment its length and its bytes.
TEST(QpFormat, DataFrameEncoderGolden) {
  const Bytes header = {0x00, 0x02, 0x01, 0x03, 0xC0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // list, band 2, id 259
  const Bytes a = {0x11, 0x22}, b = {}, c = {0x33};
  // The first entry is the header and counts as a segment. The third has a null pointer, which is
  // accepted because its length is 0.
  const FRAMEtag segments[4] = {{0, 16, header.data()}, {0, 2, a.data()}, {0, 0, nullptr}, {0, 1, c.data()}};
  Bytes want = {3, 0, 35, 0};  // 16 + 8 + 2 + 3 * 2 + 3 segment bytes
  Append(want, header);
  Append(want, Bytes{0x40, 0x01, 0, 0, 16, 0, 0, 0});  // width 320, height 16
  Append(want, Bytes{4, 0, 2, 0, 0x11, 0x22, 0, 0, 1, 0, 0x33});
  EXPECT_EQ(EncodeDataFrame(segments, ListGeometry{320, 16}), want);
  std::vector<std::size_t> pieces;
  EXPECT_TRUE(EncodeDataFrame(segments, ListGeometry{320, 16}, [&](std::span<const std::uint8_t> p) {
    pieces.push_back(p.size());
    return true;
  }));
  // The lead is 4 head + 16 header + 8 geometry + 2 count = 30 bytes. The empty segment hands out
  // its length but no piece for its bytes, hence three 2s in a row after the first segment's
  // length; the sum is 39, the head plus the 35-byte body.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{30, 2, 2, 2, 2, 1}));
  EXPECT_GE(pieces[0], data::kDataFrameLead) << "head and class word in the first piece";

  // The decoder takes the body alone, so the head is cut off first.
  const auto f = DecodeDataFrame(std::span(want).subspan(kHeadSize));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bandWidth, 320u);
  EXPECT_EQ(f->bandHeight, 16u);
  ASSERT_EQ(f->segments.size(), 4u);
  EXPECT_EQ(Bytes(f->segments[1].begin(), f->segments[1].end()), a);
  EXPECT_TRUE(f->segments[2].empty());
  EXPECT_EQ(Bytes(f->segments[3].begin(), f->segments[3].end()), c);

  // A put that refuses stops the encoding.
  int calls = 0;
  // The callback accepts two pieces and refuses the third, the first segment's bytes. The count
  // must stay at 3: nothing more may be put after a refusal.
  EXPECT_FALSE(
      EncodeDataFrame(segments, ListGeometry{320, 16}, [&](std::span<const std::uint8_t>) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(QpFormat, DataFrameEncoderRefusesWhatNoReaderTakes) {
  // The brush header carries class 2 in its last byte. The big buffer really holds the 65530 bytes
  // that the oversized case announces, so only the length limit can refuse it.
  const Bytes brush = {0, 0, 0, 1, 0x80, 2}, list(16, 0), big(0xFFFF, 0);
  Bytes listHeader = list;
  listHeader[5] = 4;
  Bytes unknown = brush;
  unknown[5] = 9;
  const FRAMEtag pattern{0, 128, big.data()};
  struct Case {
    const char* name;
    std::vector<FRAMEtag> segments;
    std::optional<ListGeometry> geometry;
  };
  const Case cases[] = {
      {"no segments", {}, std::nullopt},
      {"unknown class", {{0, 6, unknown.data()}, pattern}, std::nullopt},
      {"header of the wrong size", {{0, 8, brush.data()}, pattern}, std::nullopt},
      {"header without data", {{0, 6, nullptr}, pattern}, std::nullopt},
      {"segment without data", {{0, 6, brush.data()}, {0, 4, nullptr}}, std::nullopt},
      {"list without geometry", {{0, 16, listHeader.data()}}, std::nullopt},
      {"geometry for a brush", {{0, 6, brush.data()}, pattern}, ListGeometry{8, 8}},
      {"body over 65535 bytes", {{0, 6, brush.data()}, {0, 0xFFFA, big.data()}}, std::nullopt},  // 6 + 4 + 65530
  };
  // The whole-frame encoder and the lead encoder have to refuse the same input; otherwise a lead
  // could go out for a frame that can never be completed.
  for (const Case& c : cases) {
    EXPECT_TRUE(EncodeDataFrame(c.segments, c.geometry).empty()) << c.name;
    EXPECT_FALSE(EncodeDataFrameLead(c.segments, c.geometry)) << c.name;
  }
  // The control: the same brush header and pattern encode when nothing is altered, so the refusals
  // above come from each case's own change.
  EXPECT_FALSE(EncodeDataFrame(std::vector<FRAMEtag>{{0, 6, brush.data()}, pattern}, std::nullopt).empty());
}

TEST(QpFormat, HeaderAndBandFramesByteForByte) {
  QpInfo info{.copies = 3,
              .trayOrder1 = 1,
              .trayOrder2 = 1,
              .paperCode = 0x1A,
              .model = 2,
              .flags = qpinfo::FLAG_LANDSCAPE | qpinfo::FLAG_COLLATE};
  const Bytes expected = {0x00, 0xF0, 0x01, 0x01, 4,    0,  24,   0,    3, 0, 0x2F, 0x01,
                          3,    0,    1,    1,    0x1A, 24, 0xF2, 0x03, 2, 0, 0x0C, 0};
  auto encoded = EncodeQpInfo(info);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), expected);
  EXPECT_EQ(DecodeQpInfo(encoded), info);

  // The null band repeats its type as the first body word, then holds the band in 16 bits and two
  // 32-bit values, low byte first: 4959 is 0x135F, stored as 5F 13 00 00. That makes 2 + 2 + 4 + 4
  // = 12 body bytes.
  auto nb = EncodeNullBand(65, 4959, 16);
  EXPECT_EQ(Bytes(nb.begin(), nb.end()), (Bytes{8, 0, 12, 0, 8, 0, 65, 0, 0x5F, 0x13, 0, 0, 16, 0, 0, 0}));
  auto rh = EncodeRplWHeader(7);
  EXPECT_EQ(Bytes(rh.begin(), rh.end()), (Bytes{9, 0, 4, 0, 9, 0, 7, 0}));
  // A page end is a bare head: its value, 3 here, sits where other frames carry their body length,
  // so a reader must not skip that many bytes.
  auto pe = EncodePageEnd(PageEndValue(3, false, 0));
  EXPECT_EQ(Bytes(pe.begin(), pe.end()), (Bytes{6, 0, 3, 0}));
}

// The copy count is held to 255 so that it fits the low byte. Unclamped, 300 would be 0x012C and
// put a 1 into the high byte, which belongs to the last argument. A true second argument or a
// nonzero third one brings the count down to 1.
TEST(QpFormat, PageEndCopiesNeverSpillIntoTheHighByte) {
  EXPECT_EQ(PageEndValue(3, false, 0), 3);
  EXPECT_EQ(PageEndValue(3, true, 0), 1);
  EXPECT_EQ(PageEndValue(3, false, 1), 1);
  EXPECT_EQ(PageEndValue(255, false, 0), 255);
  EXPECT_EQ(PageEndValue(300, false, 0), 255);
  EXPECT_EQ(PageEndValue(999, false, 0, 2), 0x02FF);
}

TEST(QpFormat, NullBandLineBytesMatchTheBandBitmaps) {
  // A stored width of 4959 is 4960 pixels: 620 bytes; 4960 stored is 4961 pixels, 624 bytes.
  EXPECT_EQ(NullBandLineBytes(4959), 620u);
  EXPECT_EQ(NullBandLineBytes(4960), 624u);
  // The same rule at its smallest step: 31 stored is 32 pixels and fills one 4-byte unit exactly,
  // while 32 stored is 33 pixels and needs a second unit.
  EXPECT_EQ(NullBandLineBytes(31), 4u);
  EXPECT_EQ(NullBandLineBytes(32), 8u);
}

TEST(QpFormat, DataFramesDecodeOrFailCleanly) {
  Bytes good = BrushFrame(3, 90, 0x80);
  auto f = DecodeDataFrame(std::span(good).subspan(kHeadSize));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->band(), 3);
  EXPECT_EQ(f->id(), 90);
  EXPECT_EQ(f->flag, 0x80);
  EXPECT_EQ(f->cls, kClassBrush);
  ASSERT_EQ(f->segments.size(), 2u);
  EXPECT_EQ(f->segments[1].size(), 128u);
  // The header counts here too: 6 + 128.
  EXPECT_EQ(f->SegmentBytes(), 134u);

  struct Case {
    const char* name;
    Bytes body;
    DataError error;
  };
  // Offsets in this body: header at 0 to 5 with the class last, segment count at 6 and 7, pattern
  // length at 8 and 9, pattern from 10. Each bad copy below changes one of these places.
  Bytes body(good.begin() + kHeadSize, good.end());
  Bytes badClass = body;
  badClass[5] = 7;
  Bytes zero = body;
  zero[6] = zero[7] = 0;
  Bytes longSegment = body;
  longSegment[8] = 0x81;  // 129 bytes announced, 128 there
  Bytes trailing = body;
  trailing.push_back(0);
  // The cut bodies end one byte short: 5 of 6 header bytes, and 7 bytes where the count needs 8.
  // The list body has a whole 16-byte header but just 2 of the 8 geometry bytes.
  const Case cases[] = {
      {"short header", Bytes(body.begin(), body.begin() + 5), DataError::ShortHeader},
      {"bad class", badClass, DataError::BadClass},
      {"no count", Bytes(body.begin(), body.begin() + 7), DataError::ShortCount},
      {"zero segments", zero, DataError::NoSegments},
      {"segment past the end", longSegment, DataError::ShortSegment},
      {"trailing byte", trailing, DataError::TrailingBytes},
      {"list without geometry", Bytes{0, 0, 0, 1, 0x80, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2},
       DataError::ShortGeometry},
  };
  for (const Case& c : cases) {
    DataError e;
    EXPECT_FALSE(DecodeDataFrame(c.body, &e)) << c.name;
    EXPECT_EQ(e, c.error) << c.name;
  }
  // The count and one further length add 4 bytes, so 65535 no longer fits the 16-bit length and
  // there is no result. For 134 bytes the sum is 138, and 146 with 8 bytes of geometry.
  EXPECT_FALSE(DataBodyLength(0xFFFF, 2, false));
  EXPECT_EQ(DataBodyLength(134, 2, false), 138);
  EXPECT_EQ(DataBodyLength(134, 2, true), 146);
}

TEST(QpFormat, FrameReaderStopsAtMalformedFrames) {
  Bytes stream;
  Append(stream, EncodePageEnd(1));
  Append(stream, EncodeRplWHeader(2));
  Bytes truncated = stream;
  truncated.push_back(8);
  truncated.push_back(0);
  truncated.push_back(12);
  FrameError e;
  // The frames before the fault are still returned; three bytes are too few for a four-byte head.
  EXPECT_EQ(ReadFrames(truncated, &e).size(), 2u);
  EXPECT_EQ(e, FrameError::TruncatedHead);

  Bytes unknown = stream;
  Append(unknown, EncodePageStart(0));
  unknown.insert(unknown.end(), {2, 0, 0, 0});
  EXPECT_EQ(ReadFrames(unknown, &e).size(), 3u);
  EXPECT_EQ(e, FrameError::UnknownType);

  Bytes badValue = stream;
  // The five announced body bytes are all there, so the frame is not cut short. It is refused
  // because this type has a body of exactly four bytes.
  badValue.insert(badValue.end(), {9, 0, 5, 0, 9, 0, 1, 0, 0});
  ReadFrames(badValue, &e);
  EXPECT_EQ(e, FrameError::BadValue);

  Bytes reserved = stream;
  // Type 5 has a fixed size and its length field stays 0 here. The reader must step over
  // kReserved5Size bytes by type alone to end without an error.
  reserved.resize(reserved.size() + kReserved5Size, 0);
  reserved[stream.size()] = 5;
  EXPECT_EQ(ReadFrames(reserved, &e).size(), 3u);
  EXPECT_EQ(e, FrameError::None);
}

TEST(QpFormat, WriteBoundaries) {
  ChunkedStream s;
  Bytes a = BrushFrame(0, 80, 0x80);  // 146 bytes
  // Data frame split after its first 10 bytes: fine. A page end split in two: not.
  s.Add(std::span(a).first(10));
  s.Add(std::span(a).subspan(10));
  auto pe = EncodePageEnd(1);
  s.Add(std::span(pe).first(2));
  s.Add(std::span(pe).subspan(2));
  // Frames are read from the joined bytes, so decoding does not depend on where the writes fell.
  // FramesAcrossWrites then compares the frames' places with the write boundaries.
  auto frames = ReadFrames(s.bytes());
  ASSERT_EQ(frames.size(), 2u);
  auto bad = FramesAcrossWrites(s, frames);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].type, QP_PAGE_END);

  ChunkedStream t;
  // One byte fewer than above: the class at offset 9 (4 head bytes + 5) falls into the second
  // write, so the frame is reported.
  t.Add(std::span(a).first(9));
  t.Add(std::span(a).subspan(9));
  auto tf = ReadFrames(t.bytes());
  EXPECT_EQ(FramesAcrossWrites(t, tf).size(), 1u);
  EXPECT_TRUE(t.WithinOneWrite(0, 9));
  // Bytes 8 and 9 lie on either side of the boundary at 9. The next range starts past the end of
  // the stream and belongs to no write.
  EXPECT_FALSE(t.WithinOneWrite(8, 2));
  EXPECT_FALSE(t.WithinOneWrite(1000, 1));
}

TEST(QpFormat, DocumentViewFollowsTheOrderRules) {
  Bytes doc;
  Append(doc, Command(js::EncodeBeginJob({.copies = 2})));
  Append(doc, Command(js::EncodePageInfo({})));
  Append(doc, Command(js::EncodeBeginPage({})));
  Append(doc, Command(js::EncodeHeadOnly(js::KVD_BEGIN_DATA)));
  Append(doc, BrushFrame(0, 80, 0x80));
  Append(doc, EncodeNullBand(1, 100, 104));
  Append(doc, EncodeQpInfo({.copies = 2}));
  Append(doc, EncodePageStart(0));
  Append(doc, EncodePageEnd(2));
  Append(doc, Command(js::EncodeHeadOnly(js::KVD_END_PAGE)));
  Append(doc, Command(js::EncodeJCEndPage(1)));
  Append(doc, Command(js::EncodeHeadOnly(js::KVD_END_JOB)));
  DocumentView v = ReadDocument(doc);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(v.problems.empty()) << v.problems.front();
  ASSERT_EQ(v.sheets.size(), 1u);
  EXPECT_EQ(v.sheets[0].DataFrames(kClassBrush), 1u);
  EXPECT_EQ(v.sheets[0].Count(QP_NULL_BAND), 1u);
  EXPECT_TRUE(v.sheets[0].infoReleased);
  EXPECT_EQ(v.sheets[0].pageEndValue, 2);
  EXPECT_EQ(v.sheets[0].outOfMemory, 1);
  EXPECT_EQ(v.beginJobs.at(0).copies, 2u);
  EXPECT_TRUE(v.endJob);

  // A sheet without its page-end frame, and a band frame after the page end.
  Bytes broken;
  Append(broken, Command(js::EncodeBeginJob({})));
  Append(broken, Command(js::EncodePageInfo({})));
  Append(broken, Command(js::EncodeBeginPage({})));
  Append(broken, Command(js::EncodeHeadOnly(js::KVD_BEGIN_DATA)));
  Append(broken, Command(js::EncodeHeadOnly(js::KVD_END_PAGE)));
  Append(broken, EncodeNullBand(0, 100, 104));
  // A lower bound, because one broken rule may lead to more than one reported problem.
  EXPECT_GE(ReadDocument(broken).problems.size(), 3u);
}

TEST(QpFormat, RendererObjectsLoseFlagAndBand) {
  Bytes frame = BrushFrame(5, 300, 0xC0);
  auto f = DecodeDataFrame(std::span(frame).subspan(kHeadSize));
  ASSERT_TRUE(f);
  RendererObject o = ToRendererObject(*f);
  // Band 5 and flag 0xC0 become zero, while the id stays high byte first, 300 being 0x012C, and
  // the class stays 2.
  EXPECT_EQ(o.header, (Bytes{0, 0, 0x01, 0x2C, 0, 2}));
  auto gather = o.Gather();
  ASSERT_EQ(gather.size(), 2u);
  // The first gather entry points into the object's own header instead of a copy, so the object
  // has to outlive the gather list.
  EXPECT_EQ(gather[0].data, o.header.data());
  EXPECT_EQ(gather[1].length, 128);
}

}  // namespace
