// Byte layouts of resources and lists as the builder writes them, byte for byte.
#include <gtest/gtest.h>

#include "renderer/rpl_builder.h"
#include "renderer/rpl_format.h"

namespace tova::rpl {
namespace {

// Builds small glyph sets, brushes, bitmaps and lists and compares their segments with literal
// bytes, multi-byte values most significant byte first. The segmented form is checked piece by
// piece, then the one-frame form, which must hold the same bytes in the same order.
TEST(Format, GlyphSetWithAnOddCountPadsItsOffsetTable) {
  // Each glyph gives its rows, then its width: 33 pixels take two 32-bit words a row, so 2 rows
  // need 16 bytes. The empty glyph has a record but no bits.
  const std::vector<Glyph> glyphs = {
      {1, 3, {0xE0, 0, 0, 0}},
      {2, 33, Bytes(16, 0x11)},
      {0, 0, {}},
  };
  const Object gather = GlyphSetObject(0x0007, glyphs);
  ASSERT_EQ(gather.segments.size(), 2u + 2 * 3);  // header, offset table, record and bits per glyph
  EXPECT_EQ(gather.segments[0], (Bytes{0, 0, 0, 7, 0, 1, 0, 3}));
  // Header 8 + padded table 8 = 0x10; the first glyph adds 4 + 4 bytes (0x18), the second 4 + 16
  // (0x2C). The last word is padding, not an offset.
  EXPECT_EQ(gather.segments[1], (Bytes{0, 0x10, 0, 0x18, 0, 0x2C, 0, 0}));  // offsets from the first header byte
  EXPECT_EQ(gather.segments[2], (Bytes{0, 1, 0, 3}));
  EXPECT_EQ(gather.segments[4], (Bytes{0, 2, 0, 33}));
  const Bytes flat = GlyphSetObject(0x0007, glyphs, true).segments.at(0);
  ASSERT_EQ(flat.size(), 0x2Cu + 4);
  EXPECT_EQ(Bytes(flat.begin() + 0x10, flat.begin() + 0x18), (Bytes{0, 1, 0, 3, 0xE0, 0, 0, 0}));
  EXPECT_EQ(Bytes(flat.begin() + 0x2C, flat.end()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(GlyphOffsetTableBytes(3), 8u);
  EXPECT_EQ(GlyphOffsetTableBytes(4), 8u);
}

TEST(Format, BrushAndBitmapHeaders) {
  std::array<std::uint8_t, kBrushPatternBytes> pattern{};
  pattern[0] = 0x81;
  const Object brush = BrushObject(0x05, pattern);
  EXPECT_EQ(brush.segments[0], (Bytes{0, 0, 0, 5, 0, 2}));
  EXPECT_EQ(brush.segments[1].size(), 128u);
  // Skip 5 and width 60: rows of 3 words.
  EXPECT_EQ(BitmapRowBytes(5, 60), 12u);
  // Two rows of 12 bytes make the 24 bytes of bits.
  const Object bm = BitmapObject(0x0123, 5, 2, 60, Bytes(24, 0xF0));
  EXPECT_EQ(bm.segments[0], (Bytes{0, 0, 1, 0x23, 0, 3, 0xFF, 5, 0, 2, 0, 60}));
}

TEST(Format, ListHeaderStreamsAndEnding) {
  ListBuilder b(208, 311, 0x00020050);
  b.RopSelectW(0xF0, 0x8140).LineTo(300, 17).GlyphRelW(-2, 3, 0x0102).InlineBitmap(4, 1, 20, {0xDE, 0xAD, 0xBE, 0xEF});
  // Finish must leave the builder's streams as they were, since it is called again below and has
  // to give the same bytes.
  const Object o = b.Finish();
  ASSERT_EQ(o.segments.size(), 4u);
  // The last three words count the streams in their own units: 1 dword, 6 words and 10 bytes, End
  // included.
  EXPECT_EQ(o.segments[0], (Bytes{0, 2, 0, 0x50, 0, 4, 0, 208, 1, 55, 0, 1, 0, 6, 0, 10}));
  EXPECT_EQ(o.segments[1], (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(o.segments[2], (Bytes{0x81, 0x40, 0x01, 0x2C, 0x00, 0x11, 0x01, 0x02, 0x00, 0x01, 0x00, 0x14}));
  EXPECT_EQ(o.segments[3], (Bytes{0x19, 0xF0, 0x20, 0x63, 0xFE, 0x03, 0x50, 0x00, 0x04, 0x14}));
  // The one-frame form carries the same bytes after one another.
  EXPECT_EQ(b.Finish(true).segments.at(0), o.Flat());
  // A byte stream of 10 bytes ends as 10 + Nop + End, one of 11 bytes as 11 + End.
  ListBuilder ten, eleven;
  for (int i = 0; i < 10; ++i) ten.Span();
  for (int i = 0; i < 11; ++i) eleven.Span();
  // The byte stream stays at index 3 even when the dword and word streams are empty.
  EXPECT_EQ(ten.Finish().segments[3].size(), 12u);
  EXPECT_EQ(ten.Finish().segments[3][10], 0x13);
  EXPECT_EQ(eleven.Finish().segments[3].size(), 12u);
  EXPECT_EQ(eleven.Finish().segments[3][11], 0x14);
}

TEST(Format, SliceLineOperandOrder) {
  ListBuilder b;
  b.SliceLine(SliceOperands{PackSteps(1, 0, 0, -1), 3, -7, -10, 4, 2, 3, 5});
  // FinishRaw adds no Nop or End, so the byte stream keeps its 3 bytes.
  const Object o = b.FinishRaw();
  // 0x94 is 10 01 01 00 in binary: each step plus 1 in two bits, the first step highest.
  EXPECT_EQ(o.segments[3], (Bytes{0x24, 0x94, 0x03}));
  EXPECT_EQ(o.segments[2], (Bytes{0xFF, 0xF9, 0xFF, 0xF6, 0, 4, 0, 2, 0, 3, 0, 5}));
}

TEST(Format, OpcodeSet) {
  int known = 0;
  // The counter is an int because an 8-bit one would wrap before 256 and never end the loop.
  for (int c = 0; c < 256; ++c) known += IsOpcode(std::uint8_t(c));
  EXPECT_EQ(known, 37);
  EXPECT_TRUE(IsOpcode(0x1A));
  EXPECT_FALSE(IsOpcode(0x06));
  EXPECT_FALSE(IsOpcode(0x26));
  EXPECT_FALSE(IsOpcode(0x72));
}

}  // namespace
}  // namespace tova::rpl
