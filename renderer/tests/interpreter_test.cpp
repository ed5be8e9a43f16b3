// The interpreter opcode by opcode: each case draws into a 24 x 6 band whose first page row is 100
// and usually ends with a probe (a span or a one-pixel rectangle) that shows where the position
// went. Every case runs with the list in four segments and in one frame.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "renderer.h"
#include "renderer/rpl_builder.h"
#include "rop.h"
#include "test_band.h"
#include "transfer.h"

namespace tova::hre {
namespace {

using namespace tova::rpl;
using test::Pic;
using test::TestBand;

constexpr std::uint16_t kFirstRow = 100;

// Glyph 0: 3 x 3 cross; glyph 1: 2 x 2 block.
const std::vector<Glyph> kGlyphs = {
    {3, 3, {0xA0, 0, 0, 0, 0x40, 0, 0, 0, 0xA0, 0, 0, 0}},
    {2, 2, {0xC0, 0, 0, 0, 0xC0, 0, 0, 0}},
};

// Each test gets its own handle, loaded with four resources at uids 1 to 4 that stay for the whole
// test. The lists come and go on that one handle, each drawn into a band of its own, so a case
// must not depend on what an earlier list selected or moved.
class Interpreter : public ::testing::Test {
 protected:
  // Stores all objects first and writes them afterwards. The handle may go on referring to the
  // segment bytes after Write, so they sit in objects_, which no longer grows once the first Write
  // has run.
  void SetUp() override {
    h_ = Open(5);
    ASSERT_NE(h_, nullptr);
    std::array<std::uint8_t, kBrushPatternBytes> stripes{};
    // The high bit of a byte is the leftmost pixel: 0xAA inks the even columns and 0x55 the odd
    // ones. Neighbouring rows therefore differ, and a wrong pattern row or a wrong column origin
    // both show in a picture.
    for (std::size_t r = 0; r < 32; ++r)
      for (std::size_t i = 0; i < 4; ++i) stripes[4 * r + i] = r % 2 ? 0x55 : 0xAA;
    objects_.push_back(GlyphSetObject(1, kGlyphs));
    objects_.push_back(BrushObject(2, stripes));
    // Bitmap with skip 3: two rows of 4 pixels, "#..#" and ".##.".
    objects_.push_back(BitmapObject(3, 3, 2, 4, {0x12, 0, 0, 0, 0x0C, 0, 0, 0}));
    // The same glyphs as uid 1, but packed into one frame, so that glyph lookup is tested for both
    // layouts.
    objects_.push_back(GlyphSetObject(4, kGlyphs, true));
    for (const Object& o : objects_) {
      // The gather array lives for one pass of the loop only; it is the segment bytes it points to
      // that last as long as the fixture.
      auto g = o.Gather();
      ASSERT_EQ(Write(h_, g.data(), UINT(g.size())), Status::Ok);
    }
  }
  // gtest destroys the fixture after TearDown, so objects_ still holds the resource bytes while
  // Close runs.
  void TearDown() override { EXPECT_EQ(Close(h_), Status::Ok); }

  // Draws one list into a fresh band and returns the picture. It reports problems with EXPECT
  // because gtest's ASSERT macros need a function that returns void.
  std::string Render(const ListBuilder& list, bool oneFrame) {
    TestBand band(24, 6);
    // The object and its gather array must stay alive until Execute returns, since Write only
    // queues the list and the drawing happens later.
    const Object o = list.Finish(oneFrame);
    auto g = o.Gather();
    EXPECT_EQ(Write(h_, g.data(), UINT(g.size())), Status::Ok);
    const BITMAP bm = band.bitmap();
    long first;
    // Execute also has to take the list off the queue: the handle is used again for the next case,
    // and a list left behind would draw into that case's band as well.
    EXPECT_EQ(Execute(h_, &bm, first), Status::Ok);
    EXPECT_EQ(first, kFirstRow);
    return band.Picture();
  }

  // One list and the picture it must give. The build function runs twice, once for each framing,
  // so it must append the same operations each time and keep no state between calls.
  struct Case {
    const char* name;
    std::function<void(ListBuilder&)> build;
    std::string picture;
  };

  // Every framing gets a new builder that covers page rows 100 to 105, the six rows of the band.
  // Both framings must give the same picture; the failure message says which of them differs.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (bool oneFrame : {false, true}) {
        ListBuilder b(kFirstRow, kFirstRow + 5);
        c.build(b);
        EXPECT_EQ(Render(b, oneFrame), c.picture) << c.name << (oneFrame ? " (one frame)" : " (segments)");
      }
    }
  }

  HANDLE h_ = nullptr;
  std::vector<Object> objects_;
};

// The picture of a band nobody has drawn on; equality with it means that no pixel was inked.
const std::string kEmpty = TestBand(24, 6).Picture();

// Covers the rules of position and extent. The extent is exclusive: column 7 and extent 16 ink the
// nine columns 7 to 15. Rows and columns are treated differently at the edges: a rectangle that
// passes the bottom is dropped whole, while one that passes the left or right side is cut, so five
// pixels from column -2 leave columns 0 to 2.
TEST_F(Interpreter, PositionSpansAndRectangles) {
  // SpanRel moves both ends before it draws. After a span over columns 0 to 2, SpanRel(1, 2) turns
  // column 0 and extent 3 into 1 and 5 and inks columns 1 to 4 one row lower; SpanRel(0, 0) then
  // repeats that span on the next row.
  const std::vector<Case> cases = {
      {"RowAbs with the first row is band line 0",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(2).ExtAbs(6).Span(); },
       Pic({"..####..................", "........................", "........................",
            "........................", "........................", "........................"})},
      {"relative moves",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(10).ExtAbs(12).RowRel(2).ColRel(-3).ExtRel(4).Span(); },
       Pic({"........................", "........................", ".......#########........",
            "........................", "........................", "........................"})},
      {"Span advances the row; SpanRel moves both ends",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(0).ExtAbs(3).Span().SpanRel(1, 2).SpanRel(0, 0); },
       Pic({"###.....................", ".####...................", ".####...................",
            "........................", "........................", "........................"})},
      {"Span above the band draws nothing and still advances",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(98).ColAbs(0).ExtAbs(4).Span().Span().Span(); },
       Pic({"####....................", "........................", "........................",
            "........................", "........................", "........................"})},
      {"Span with no width draws nothing and still advances",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(5).ExtAbs(5).Span().ExtAbs(7).Span(); },
       Pic({"........................", ".....##.................", "........................",
            "........................", "........................", "........................"})},
      {"RectB keeps the position",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(101).ColAbs(2).RectB(2, 3).ExtAbs(8).Span(); },
       Pic({"........................", "..######................", "..###...................",
            "........................", "........................", "........................"})},
      {"RectB whose bottom passes the band is not drawn",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(104).ColAbs(2).RectB(3, 3).ExtAbs(4).Span(); },
       Pic({"........................", "........................", "........................",
            "........................", "..##....................", "........................"})},
      {"RectW is clipped at the band's columns",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(-2).RectW(1, 5).ColAbs(20).RectW(2, 10); },
       Pic({"###.................####", "....................####", "........................",
            "........................", "........................", "........................"})},
      {"SkipBytes, SkipByteWord, StylePos and Nop consume their operands",
       [](ListBuilder& b) {
         // The closing span reaches row 105, columns 1 and 2, only if each operation before it
         // took exactly its own operands. One byte or word too many or too few would shift all
         // that follow in that stream.
         b.Rop(0xF0)
             .SkipBytes({0x30, 0x30})
             .SkipByteWord(0x30, 0x1234)
             .StylePos(7)
             .Nop()
             .RowAbs(105)
             .ColAbs(1)
             .ExtAbs(3)
             .Span();
       },
       Pic({"........................", "........................", "........................",
            "........................", "........................", ".##....................."})},
  };
  RunCases(cases);
}

// A line includes both end points and leaves the position at its end, even when it is not drawn.
// SliceLine differs twice: it leaves the position where it was, and it drops single pixels outside
// the band instead of the whole line.
TEST_F(Interpreter, Lines) {
  // A run of 6 pixels in one row, both ends included: from column 2 it covers columns 2 to 7.
  const SliceOperands across = ToOperands(SetupSlice(0, 0, 5, 0, false));
  // A column of 11 pixels. From row 103 it would reach row 113, and the band keeps rows 103 to
  // 105; from row 95 it ends on row 105 and fills all six band rows.
  const SliceOperands down = ToOperands(SetupSlice(0, 0, 0, 10, false));
  const std::vector<Case> cases = {
      {"LineTo, then a probe at the end point",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(0).LineTo(102, 4).ExtAbs(8).Span(); },
       Pic({"#.......................", ".##.....................", "...#####................",
            "........................", "........................", "........................"})},
      {"LineTo below the band draws nothing and moves the position",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(0).LineTo(110, 5).RowAbs(101).ExtAbs(9).Span(); },
       Pic({"........................", ".....####...............", "........................",
            "........................", "........................", "........................"})},
      {"LineBy", [](ListBuilder& b) { b.RowAbs(100).ColAbs(1).LineBy(0, 5).ExtAbs(9).Rop(0xF0).Span(); },
       Pic({".########...............", "........................", "........................",
            "........................", "........................", "........................"})},
      {"PolylineRel stops drawing at the line that leaves the band",
       [](ListBuilder& b) {
         // Pairs are row and column deltas. The first line inks columns 0 to 3, the second goes
         // down to row 110 and ends the drawing, but the third still moves the position. The probe
         // at row 101, column 5 proves it: 100 + 10 - 9 and 0 + 3 + 0 + 2.
         b.RowAbs(100).ColAbs(0).PolylineRel({{0, 3}, {10, 0}, {-9, 2}}).ExtAbs(7).Rop(0xF0).Span();
       },
       Pic({"####....................", ".....##.................", "........................",
            "........................", "........................", "........................"})},
      {"PolylineAbs",
       [](ListBuilder& b) {
         // Here the pairs are page rows and columns, not deltas: across to column 4 on row 100,
         // then down to row 103.
         b.RowAbs(100).ColAbs(0).PolylineAbs({{100, 4}, {103, 4}});
       },
       Pic({"#####...................", "....#...................", "....#...................",
            "....#...................", "........................", "........................"})},
      {"SliceLine from the position, which stays",
       [across](ListBuilder& b) { b.RowAbs(101).ColAbs(2).SliceLine(across).Rop(0xF0).RectB(2, 1); },
       Pic({"........................", "..######................", "..#.....................",
            "........................", "........................", "........................"})},
      {"SliceLine pixels outside the band are skipped",
       [down](ListBuilder& b) { b.RowAbs(103).ColAbs(20).SliceLine(down).RowAbs(95).ColAbs(22).SliceLine(down); },
       Pic({"......................#.", "......................#.", "......................#.",
            "....................#.#.", "....................#.#.", "....................#.#."})},
      {"dot style from a phase",
       [](ListBuilder& b) { b.PenStyle(2).StylePhase(4).RowAbs(100).ColAbs(0).LineTo(100, 23); },
       Pic({"####........########....", "........................", "........................",
            "........................", "........................", "........................"})},
      {"white brush makes a white pen; the hollow brush draws no fill",
       [](ListBuilder& b) {
         // The rectangle comes first because a white line shows only on ink: it clears columns 2
         // to 5 of the first row. The second row must keep its ten black pixels under the hollow
         // brush's rectangle.
         b.Rop(0xF0).RowAbs(100).ColAbs(0).RectB(2, 10).SelectW(0x8100).RowAbs(100).ColAbs(2).LineTo(100, 5);
         b.RopSelectW(0xF0, 0x81FF).RowAbs(101).ColAbs(0).RectB(1, 20);
       },
       Pic({"##....####..............", "##########..............", "........................",
            "........................", "........................", "........................"})},
  };
  RunCases(cases);
}

// Resources are placed by their top left corner and leave the position alone, except for BitmapV,
// which steps one column to the left after each call. Bitmaps start at the column plus their skip:
// uid 3 with skip 3, drawn at column 1, begins at column 4.
TEST_F(Interpreter, BrushesBitmapsAndGlyphs) {
  const std::vector<Case> cases = {
      {"a downloaded brush anchored to the page rows",
       [](ListBuilder& b) { b.SelectB(2).Rop(0xF0).RowAbs(100).ColAbs(1).RectB(2, 8); },
       Pic({"..#.#.#.#...............", ".#.#.#.#................", "........................",
            "........................", "........................", "........................"})},
      {"RopSelectW selects the brush too",
       [](ListBuilder& b) { b.RopSelectW(0xF0, 2).RowAbs(101).ColAbs(0).RectB(1, 4); },
       Pic({"........................", ".#.#....................", "........................",
            "........................", "........................", "........................"})},
      {"InlineBitmap at column + skip; the position stays",
       [](ListBuilder& b) {
         // The first two bits of each row are skipped: 0xEA leaves 10101, which starts at column 3
         // + 2 = 5 and inks columns 5, 7 and 9. The probe at column 3 shows that the skip did not
         // move the position.
         b.RowAbs(101).ColAbs(3).InlineBitmap(2, 2, 5, {0xEA, 0, 0, 0, 0x1C, 0, 0, 0}).Rop(0xF0).RectB(1, 1);
       },
       Pic({"........................", "...#.#.#.#..............", "......###...............",
            "........................", "........................", "........................"})},
      {"InlineBitmap outside the band still consumes its rows",
       [](ListBuilder& b) {
         // The rows of this bitmap must be passed over although none is drawn. Otherwise the next
         // bitmap would read 0xFF in place of its own 0x0F and ink eight pixels instead of columns
         // 4 to 7.
         b.RowAbs(90).ColAbs(0).InlineBitmap(0, 2, 8, {0xFF, 0, 0, 0, 0xFF, 0, 0, 0});
         b.RowAbs(100).InlineBitmap(0, 1, 8, {0x0F, 0, 0, 0});
       },
       Pic({"....####................", "........................", "........................",
            "........................", "........................", "........................"})},
      {"BitmapRes at column + its skip", [](ListBuilder& b) { b.SelectB(3).RowAbs(102).ColAbs(1).BitmapRes(); },
       Pic({"........................", "........................", "....#..#................",
            ".....##.................", "........................", "........................"})},
      {"BitmapRes without a bitmap draws nothing",
       [](ListBuilder& b) { b.RowAbs(102).ColAbs(1).BitmapRes().Rop(0xF0).RectB(1, 1); },
       Pic({"........................", "........................", ".#......................",
            "........................", "........................", "........................"})},
      {"BitmapV draws columns right to left, black and white whatever the operation",
       [](ListBuilder& b) {
         // The black block is laid down first so that white bits show too: the operation in force
         // is a pattern copy, yet the zero bits must clear pixels.
         b.Rop(0xF0).RowAbs(100).ColAbs(7).RectB(4, 4).RowAbs(103).ColAbs(10);
         // Bits run upwards from the current row: 0xB0 is 1011, so rows 103, 101 and 100 are black
         // and row 102 is white. The four calls draw columns 10, 9, 8 and 7 and leave the position
         // at column 6, where the probe starts.
         for (int i = 0; i < 4; ++i) b.BitmapV(0, 4, {0xB0});
         b.RowAbs(105).ExtAbs(8).Span();
       },
       Pic({".......####.............", ".......####.............", "........................",
            ".......####.............", "........................", "......##................"})},
      {"BitmapV reaching above the band draws nothing and still moves",
       [](ListBuilder& b) { b.RowAbs(101).ColAbs(5).BitmapV(0, 3, {0xE0}).Rop(0xF0).RectB(1, 1); },
       Pic({"........................", "....#...................", "........................",
            "........................", "........................", "........................"})},
      {"glyphs: GlyphB, GlyphRun, GlyphRelB, GlyphW, GlyphRelW",
       [](ListBuilder& b) {
         // A run moves by its deltas before each glyph, and the moves add up: the block goes to
         // row 100, column 4, and the cross to row 102, column 7.
         b.SelectB(1).RowAbs(100).ColAbs(0).GlyphB(0).GlyphRun({{0, 4, 1}, {2, 3, 0}});
         // The move counts from the last glyph of the run: 102 - 2 and 7 + 5 put the block at row
         // 100, column 12.
         b.GlyphRelB(-2, 5, 1).RowAbs(103).ColAbs(0).GlyphW(1).GlyphRelW(0, 20, 0);
       },
       Pic({"#.#.##......##..........", ".#..##......##..........", "#.#....#.#..............",
            "##......#...........#.#.", "##.....#.#...........#..", "....................#.#."})},
      {"a glyph set in one frame",
       [](ListBuilder& b) { b.SelectB(4).RowAbs(101).ColAbs(1).GlyphB(0).GlyphRelB(0, 4, 1); },
       Pic({"........................", ".#.#.##.................", "..#..##.................",
            ".#.#....................", "........................", "........................"})},
      {"a glyph index without a glyph draws nothing and the list goes on",
       [](ListBuilder& b) { b.SelectB(1).RowAbs(100).ColAbs(0).GlyphB(9).GlyphW(300).Rop(0xF0).RectB(1, 1); },
       Pic({"#.......................", "........................", "........................",
            "........................", "........................", "........................"})},
  };
  RunCases(cases);
}

// The two deltas are totals over the height, not steps per row. WedgeB(1, 1, 3) from columns 2 to
// 6 leaves the position three rows lower with column 3 and extent 7, as the span that follows
// shows. A wedge of height 4 at row 103 would need row 106 and is dropped whole, but its moves
// still count.
TEST_F(Interpreter, Wedges) {
  const std::vector<Case> cases = {
      {"WedgeB, then the position moves by height and both deltas",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(100).ColAbs(2).ExtAbs(6).WedgeB(1, 1, 3).Span(); },
       Pic({"..####..................", "...####.................", "...####.................",
            "...####.................", "........................", "........................"})},
      {"WedgeW narrowing", [](ListBuilder& b) { b.Rop(0xF0).RowAbs(101).ColAbs(0).ExtAbs(12).WedgeW(4, -4, 3); },
       Pic({"........................", "###########.............", "..#######...............",
            "....####................", "........................", "........................"})},
      {"a wedge reaching past the band is skipped and still moves",
       [](ListBuilder& b) { b.Rop(0xF0).RowAbs(103).ColAbs(2).ExtAbs(6).WedgeB(1, 1, 4).RowAbs(100).Span(); },
       Pic({"...####.................", "........................", "........................",
            "........................", "........................", "........................"})},
  };
  RunCases(cases);
}

// Every way a list ends early keeps what was drawn before and draws nothing after.
TEST_F(Interpreter, ListsEndQuietly) {
  // Each entry must stop the list without an error from Execute. In 0x00018100 the low 16 bits are
  // a valid built-in uid, so cutting the operand to 16 bits would wrongly carry on. The bare
  // RowAbs takes the word meant for the RowAbs after it, so the shortage appears a little later,
  // still ahead of the closing span.
  const std::vector<std::pair<const char*, std::function<void(ListBuilder&)>>> enders = {
      {"End", [](ListBuilder& b) { b.End(); }},
      {"a code outside the table", [](ListBuilder& b) { b.B(0x06); }},
      {"pen style above 6", [](ListBuilder& b) { b.PenStyle(7); }},
      {"an empty hatch uid", [](ListBuilder& b) { b.SelectW(0x8000); }},
      {"an empty downloaded slot", [](ListBuilder& b) { b.SelectW(2047); }},
      {"a downloaded uid out of range", [](ListBuilder& b) { b.SelectW(2048); }},
      {"a 32-bit uid out of range", [](ListBuilder& b) { b.SelectL(0x00018100); }},
      {"a glyph before any glyph set", [](ListBuilder& b) { b.GlyphB(0); }},
      {"a glyph run before any glyph set", [](ListBuilder& b) { b.GlyphRun({}); }},
      {"a word operand past its stream", [](ListBuilder& b) { b.Op(RplOp::RowAbs); }},
      {"inline bitmap rows past their stream",
       [](ListBuilder& b) {
         // Three rows need 12 bytes and only 4 are there. The row that is present must not be
         // drawn either: the position is inside the band, and its 0xFF would ink eight pixels of
         // row 101.
         b.InlineBitmap(0, 3, 8, {0xFF, 0, 0, 0});
       }},
      {"skipped bytes past their stream", [](ListBuilder& b) { b.Op(RplOp::SkipBytes).B(0).B(200); }},
  };
  const std::string drawn = Pic({"##......................", "........................", "........................",
                                 "........................", "........................", "........................"});
  for (auto& [name, end] : enders) {
    for (bool oneFrame : {false, true}) {
      ListBuilder b(kFirstRow, kFirstRow + 5);
      b.Rop(0xF0).RowAbs(100).ColAbs(0).ExtAbs(2).Span();
      end(b);
      // This span would ink row 101; its absence from the picture is the proof that the list
      // ended.
      b.Rop(0xF0).RowAbs(101).ColAbs(0).ExtAbs(2).Span();
      // Operands past the stream end can only be had without the closing End.
      const Object o = b.FinishRaw(oneFrame);
      auto g = o.Gather();
      ASSERT_EQ(Write(h_, g.data(), UINT(g.size())), Status::Ok);
      TestBand band(24, 6);
      const BITMAP bm = band.bitmap();
      long first;
      // Ending early is not an error: the status is still Ok and the ink of the first span stays.
      ASSERT_EQ(Execute(h_, &bm, first), Status::Ok);
      EXPECT_EQ(band.Picture(), drawn) << name << (oneFrame ? " (one frame)" : " (segments)");
    }
  }
  // SelectL with a built-in uid works like SelectW.
  ListBuilder b(kFirstRow, kFirstRow + 5);
  // The white brush leaves the blank band as it is, where the brush in force at the start would
  // have inked three pixels. The single black pixel then shows that the second SelectL took effect
  // and that neither ended the list.
  b.Rop(0xF0).SelectL(0x8100).RowAbs(100).ColAbs(0).RectB(1, 3).SelectL(0x8140).RectB(1, 1);
  EXPECT_EQ(Render(b, false),
            Pic({"#.......................", "........................", "........................",
                 "........................", "........................", "........................"}));
}

// Both damaged lists are accepted by Write and queued together; it is Execute that has to notice
// the damage, draw nothing, and still report the first row from their headers.
TEST_F(Interpreter, MalformedListsDrawNothing) {
  TestBand band(24, 6);
  const BITMAP bm = band.bitmap();
  ListBuilder b(kFirstRow, kFirstRow + 5);
  b.Rop(0xF0).RowAbs(100).ColAbs(0).ExtAbs(5).Span();
  // A copy of the single frame, which can then be altered. The builder itself is unchanged, so the
  // second list can be finished from it below.
  Bytes flat = b.Finish(true).segments[0];
  // Stream counts that claim more than the frame holds.
  StoreBe16(&flat[kRplWordCount], 0xFFFF);
  const FRAMEtag one{0, WORD(flat.size()), flat.data()};
  ASSERT_EQ(Write(h_, &one, 1), Status::Ok);
  // A list of header and 32-bit stream only: there is no byte stream.
  Object two = b.Finish();
  // A list in segments holds its header, then the 32-bit, word and byte streams. Cutting it to two
  // takes away the operation codes, which are in the byte stream.
  two.segments.resize(2);
  auto g = two.Gather();
  ASSERT_EQ(Write(h_, g.data(), UINT(g.size())), Status::Ok);
  long first;
  ASSERT_EQ(Execute(h_, &bm, first), Status::Ok);
  EXPECT_EQ(band.Picture(), kEmpty);
  EXPECT_EQ(first, kFirstRow);
}

// Spans are taken ahead of the general dispatch and filled by the inline word routine: random runs
// of spans, moves and raster operations under a striped brush against the pixel rule, one span at a
// time, on a band whose rows end half way through a word.
TEST_F(Interpreter, SpanRunsMatchThePixelRule) {
  // A fixed seed makes a failing trial repeatable. The numbers drawn through
  // uniform_int_distribution may differ between standard libraries, so the trial number means the
  // same only with the same library.
  const unsigned seed = 5107;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The pick in the loop below uses the indexes 0 to 11, so its upper bound must change together
  // with this list.
  const std::uint8_t rops[] = {0xF0, 0x0F, 0x5A, 0xA0, 0xFA, 0x00, 0xFF, 0x55, 0xAA, 0xCC, 0xB8, 0x0A};
  // Must hold the same bytes as the brush at uid 2, because the reference reads this array while
  // the list selects the resource.
  std::array<std::uint8_t, kBrushPatternBytes> stripes{};
  for (std::size_t r = 0; r < 32; ++r)
    for (std::size_t i = 0; i < 4; ++i) stripes[4 * r + i] = r % 2 ? 0x55 : 0xAA;
  for (int trial = 0; trial < 60; ++trial) {
    const int width = pick(60, 260), rows = pick(4, 24);
    // The padding decides how the last word of a row is handled. At width 100 a row needs 13
    // bytes, which leaves 5 for the second word and takes the short load and store; with 3 bytes
    // of padding the word is whole.
    TestBand band(width, rows, (width + 7) / 8 + pick(0, 6));
    band.Randomize(rng);
    // Copied after the random fill: many of the operations read the destination, so both bands
    // must start from the same pixels.
    TestBand ref = band;
    ListBuilder b(kFirstRow, std::uint16_t(kFirstRow + rows - 1));
    b.SelectB(2);
    // A model of the interpreter's position, with row counted from the top of the band. The list
    // sets only the row before the loop, so the model relies on column and extent starting at 0,
    // which makes the first spans empty.
    int row = pick(-3, 3), col = 0, ext = 0;
    std::uint8_t rop = rops[0];
    b.Rop(rop).RowAbs(kFirstRow + row);
    // Draws the span on the reference at once, with the operation in force at that moment, and
    // steps the row even when the span is empty or outside the band.
    auto span = [&] {
      // The list's codes count white as 1 and Transfer's codes count black as 1: 0xFF whitens in a
      // list but would blacken here, hence the conversion. The phase is 100 & 31 = 4, so band row
      // 0 uses pattern row 4.
      TransferReference(ref.band(), row, col, 1, ext - col, nullptr, Pattern{stripes.data(), kFirstRow & 31},
                        ToInkSense(rop));
      ++row;
    };
    for (int n = pick(20, 120); n > 0; --n) {
      // Seven of the ten values draw a span, which gives long runs of spans broken now and then by
      // a new operation or a move.
      switch (pick(0, 9)) {
        case 0:
          rop = rops[std::size_t(pick(0, 11))];
          b.Rop(rop);
          break;
        case 1:
          // Covers rows above and below the band, where spans must draw nothing and still advance.
          row = pick(-4, rows + 3);
          b.RowAbs(kFirstRow + row);
          break;
        case 2:
          // Column -70 lies more than one 64-pixel word left of the band, and an extent up to 5
          // below the column gives spans of negative width.
          col = pick(-70, width + 10);
          ext = col + pick(-5, 200);
          b.ColAbs(col).ExtAbs(ext);
          break;
        case 3:
        case 4:
        case 5: {
          const int dc = pick(-40, 40), de = pick(-40, 40);
          // Both ends move before the reference draws, in the same order as SpanRel.
          col += dc;
          ext += de;
          b.SpanRel(dc, de);
          span();
          break;
        }
        default:
          b.Span();
          span();
          break;
      }
    }
    // Even trials use one frame and odd trials segments, so both ways of reading the streams meet
    // the random runs.
    const Object o = b.Finish(trial % 2 == 0);
    auto g = o.Gather();
    ASSERT_EQ(Write(h_, g.data(), UINT(g.size())), Status::Ok);
    const BITMAP bm = band.bitmap();
    long first;
    ASSERT_EQ(Execute(h_, &bm, first), Status::Ok);
    ASSERT_EQ(band.Picture(), ref.Picture()) << "seed " << seed << " trial " << trial;
  }
}

}  // namespace
}  // namespace tova::hre
