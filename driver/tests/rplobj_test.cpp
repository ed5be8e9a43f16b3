// The display-list writer: which opcodes each operation writes, finishing, limits and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../src/device/drvobj.h"
#include "../src/docflow/rplobj.h"
#include "../src/docflow/sheet.h"
#include "support/device_fixture.h"
#include "win/memory.h"

using namespace tova::driver;
using Bytes = std::vector<BYTE>;

namespace {

Bytes Of(const PrinterArray& a) { return a.data() ? Bytes(a.data(), a.data() + a.bytes()) : Bytes(); }

// A device block with a heap and A4 geometry; no printer needed.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = HEAPCREATE();
    pdev_ = static_cast<DEVDATA*>(HEAPALLOC(heap_, sizeof(DEVDATA)));
    pdev_->heap = heap_;
    test_support::FillA4Portrait600(*pdev_);
    sheet_ = NewDriverObject<Sheet>(pdev_, pdev_);
    pdev_->page = sheet_;
    rpl_ = sheet_->GetRPL(3);
    ASSERT_NE(rpl_, nullptr);
  }
  void TearDown() override {
    tova::fault::ResetAllocationFaults();
    DeleteDriverObject(sheet_);
    HEAPDESTROY(heap_);
  }
  Bytes B() const { return Of(rpl_->bytes()); }
  Bytes W() const { return Of(rpl_->words()); }

  DeviceHeap* heap_ = nullptr;
  DEVDATA* pdev_ = nullptr;
  Sheet* sheet_ = nullptr;
  RPLobj* rpl_ = nullptr;
};

TEST_F(ListTest, RegistersChooseTheShortestForm) {
  EXPECT_EQ(rpl_->firstRow(), 312);
  EXPECT_EQ(rpl_->lastRow(), 415);
  // The first row is always absolute (the registers start at -300).
  rpl_->FillRow1(320, 100, 200);
  EXPECT_EQ(B(), (Bytes{0x00, 0x02, 0x04, 0x30}));
  EXPECT_EQ(W(), (Bytes{0x01, 0x40, 0x00, 0x64, 0x00, 0xC8}));
  // The next row, ends within 127: SpanRel only; equal ends: Span only.
  rpl_->FillRow1(321, 101, 199);
  rpl_->FillRow1(322, 101, 199);
  // A jump beyond a byte: absolute forms again.
  rpl_->FillRow1(323, 400, 500);
  EXPECT_EQ(B(), (Bytes{0x00, 0x02, 0x04, 0x30, 0x31, 0x01, 0xFF, 0x30, 0x02, 0x04, 0x30}));
  // A row 200 further down needs RowAbs, 5 down RowRel.
  rpl_->SetRow(523);
  rpl_->SetRow(528);
  rpl_->SetRow(528);
  Bytes b = B();
  EXPECT_EQ(Bytes(b.end() - 3, b.end()), (Bytes{0x00, 0x01, 0x05}));
}

TEST_F(ListTest, RopBrushPenAndShapes) {
  rpl_->SetRopBrush(0x88, 0x8140);  // both as the renderer starts: nothing
  EXPECT_TRUE(B().empty());
  rpl_->SetRopBrush(0x88, 0x8100);
  rpl_->SetRopBrush(0xCC, 0x8100);
  rpl_->SetRopBrush(0x88, 0x0050);
  rpl_->SetRopBrush(0x88, 0x0051);
  rpl_->SetPenStyle(2);
  rpl_->SetPenStyle(2);
  EXPECT_EQ(B(), (Bytes{0x11, 0x15, 0xCC, 0x19, 0x88, 0x12, 0x51, 0x16, 0x02}));
  EXPECT_EQ(W(), (Bytes{0x81, 0x00, 0x00, 0x50}));

  ListTest::TearDown();
  ListTest::SetUp();
  rpl_->Line(10, 320, 20, 330);   // LineBy
  rpl_->Line(20, 330, 300, 330);  // LineTo
  rpl_->Rect(400, 10, 410, 265);  // RectB: 10 x 255
  rpl_->Rect(400, 10, 410, 266);  // RectW: 10 x 256
  EXPECT_EQ(B(), (Bytes{0x00, 0x02, 0x22, 0x0A, 0x0A, 0x20, 0x01, 0x46, 0x02, 0x40, 0x0A, 0xFF, 0x41}));
  EXPECT_EQ(W(), (Bytes{0x01, 0x40, 0x00, 0x0A, 0x01, 0x4A, 0x01, 0x2C, 0x00, 0x0A, 0x00, 0x0A, 0x01, 0x00}));
}

TEST_F(ListTest, GlyphRunsHold255GlyphsAndEndOnAnyOtherOpcode) {
  for (int i = 0; i < 256; ++i) rpl_->TextChar(WORD(1 + i % 255), 85, 330, 10 + 10 * i);
  Bytes b = B();
  // SelectB 85, RowAbs, ColAbs, GlyphRun 255 x 3 bytes, then ColRel 10 and a second run of one.
  ASSERT_EQ(b.size(), 2u + 1 + 1 + 2 + 255 * 3 + 2 + 2 + 3);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x12, 85, 0x00, 0x02, 0x64, 0xFF}));
  EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 12), (Bytes{0, 0, 0, 0, 10, 1}));
  EXPECT_EQ(Bytes(b.end() - 7, b.end()), (Bytes{0x03, 0x0A, 0x64, 0x01, 0, 0, 0}));

  // A rectangle between two glyphs closes the run: the next glyph opens a new one.
  ListTest::TearDown();
  ListTest::SetUp();
  rpl_->TextChar(1, 85, 330, 10);
  rpl_->Rect(330, 10, 331, 11);
  rpl_->TextChar(2, 85, 330, 20);
  b = B();
  EXPECT_EQ(std::count(b.begin(), b.end(), 0x64), 2) << "a triple appended after the rectangle would corrupt the run";

  // A change of the glyph-state stamp closes the run too.
  ListTest::TearDown();
  ListTest::SetUp();
  rpl_->TextChar(1, 300, 330, 10);
  ++pdev_->glyphState;
  rpl_->TextChar(2, 300, 330, 20);
  rpl_->TextCharWord(3, 300, 330, 30);
  rpl_->TextChar(4, 300, 330, 40);
  EXPECT_EQ(B(), (Bytes{0x11, 0x00, 0x02, 0x64, 1,    0, 0,    0,    0x03, 0x0A, 0x64, 1, 0,
                        0,    1,    0x03, 0x0A, 0x60, 2, 0x03, 0x0A, 0x64, 1,    0,    0, 3}));
}

TEST_F(ListTest, FinishingEvensTheByteStreamOnceAndKeepsTheHeaderRebuildable) {
  for (int i = 0; i < 5; ++i) rpl_->SetPenStyle(BYTE(i + 1));  // 10 bytes
  FRAMEtag list[kMaxFrameEntries];
  rpl_->SetBandNumber(3, 83);
  rpl_->SetFlag(kFlagStoreRender);
  WORD size = rpl_->BuildFrame(list);
  EXPECT_EQ(B().size(), 12u);
  EXPECT_EQ(B()[10], 0x13);
  EXPECT_EQ(B()[11], 0x14);
  EXPECT_EQ(size, 16 + 12);
  Bytes header(static_cast<const BYTE*>(list[0].data), static_cast<const BYTE*>(list[0].data) + 16);
  EXPECT_EQ(header, (Bytes{0, 3, 0, 83, 0xC0, 4, 0x01, 0x38, 0x01, 0x9F, 0, 0, 0, 0, 0, 12}));
  // Built again (a list re-sent): same bytes, nothing appended, nothing swapped twice.
  WORD again = rpl_->BuildFrame(list);
  EXPECT_EQ(again, size);
  EXPECT_EQ(Bytes(static_cast<const BYTE*>(list[0].data), static_cast<const BYTE*>(list[0].data) + 16), header);
  EXPECT_FALSE(rpl_->SetPenStyle(1)) << "a finished list takes nothing more";

  ListTest::TearDown();
  ListTest::SetUp();
  for (int i = 0; i < 5; ++i) rpl_->SetPenStyle(BYTE(i + 1));
  rpl_->RpEnds();  // 11 bytes: End only
  rpl_->BuildFrame(list);
  EXPECT_EQ(B().size(), 12u);
}

TEST_F(ListTest, LastBandEndsAtTheSheetsLastRow) {
  RPLobj* last = sheet_->GetRPL(65);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->firstRow(), 6760);
  EXPECT_EQ(last->lastRow(), 6775);
  EXPECT_EQ(sheet_->BandCount(), 66);
  EXPECT_EQ(sheet_->BandRows(65), 16);
  EXPECT_EQ(sheet_->GetRPL(66), nullptr);
}

TEST_F(ListTest, FullAtTheLimitAndNeverPastIt) {
  // 18 header and byte-stream bytes + 16111 longs = 64462 bytes: not yet full.
  rpl_->SetPenStyle(1);
  std::vector<BYTE> rows(4 * 16111, 0x5A);
  ASSERT_TRUE(rpl_->AppendLongs(rows.data(), 16111));
  EXPECT_EQ(rpl_->GetSize(), 64462);
  EXPECT_FALSE(IsRplFull(rpl_));
  EXPECT_TRUE(IsRplFull1(rpl_, 1));
  rpl_->SetPenStyle(2);
  EXPECT_TRUE(IsRplFull(rpl_));
  // Up to the limit it still takes operations; past it an operation is refused whole.
  while (rpl_->Rect(400, 10, 410, 20)) {}
  WORD size = rpl_->GetSize();
  Bytes b = B();
  EXPECT_LE(size + 2u, kRplSizeLimit);
  EXPECT_FALSE(rpl_->Line(0, 400, 1000, 2000));
  EXPECT_EQ(rpl_->GetSize(), size);
  EXPECT_EQ(B(), b);
  EXPECT_GE(rpl_->dropped(), 2u);
  EXPECT_EQ(pdev_->outOfMemory, 0u);
  FRAMEtag list[kMaxFrameEntries];
  EXPECT_EQ(rpl_->BuildFrame(list), size + 1 + (b.size() % 2 == 0 ? 1 : 0));
  EXPECT_LE(rpl_->GetSize(), kRplSizeLimit);
}

TEST_F(ListTest, AnAppendThatCannotGrowWritesNothing) {
  std::vector<BYTE> rows(4 * 99, 1);
  ASSERT_TRUE(rpl_->AppendLongs(rows.data(), 99));
  Bytes before = Of(rpl_->longs());
  tova::fault::FailAllocations(0, 0);
  EXPECT_FALSE(rpl_->AppendLongs(rows.data(), 2));  // needs to grow past 100
  tova::fault::ResetAllocationFaults();
  EXPECT_EQ(Of(rpl_->longs()), before);
  EXPECT_EQ(rpl_->longs().count(), 99);
  EXPECT_EQ(pdev_->outOfMemory, 1u);
  EXPECT_TRUE(rpl_->AppendLongs(rows.data(), 2));
  EXPECT_EQ(rpl_->longs().count(), 101);
}

TEST_F(ListTest, AGlyphRunThatCannotOpenLeavesNoPartOfItself) {
  // 90 bytes in the byte stream (its first 100 are there from the start): a new run of 11 bytes
  // (SelectB, RowRel, ColRel, GlyphRun with its count and first triple) needs the stream to grow.
  ASSERT_TRUE(rpl_->SetRowCol(330, 10));
  for (int i = 0; i < 44; ++i) ASSERT_TRUE(rpl_->SetPenStyle(BYTE(1 + i % 2)));
  ASSERT_EQ(B().size(), 90u);
  const Bytes bytes = B(), words = W();
  tova::fault::FailAllocations(0, 0);
  EXPECT_FALSE(rpl_->TextChar(1, 85, 331, 11));
  tova::fault::ResetAllocationFaults();
  EXPECT_EQ(B(), bytes) << "a failed glyph leaves no partial operation";
  EXPECT_EQ(W(), words);
  // With memory the same glyph opens its run whole.
  ASSERT_TRUE(rpl_->TextChar(1, 85, 331, 11));
  Bytes b = B();
  EXPECT_EQ(Bytes(b.begin() + 90, b.end()), (Bytes{0x12, 85, 0x01, 0x01, 0x03, 0x01, 0x64, 1, 0, 0, 0}));
}

TEST_F(ListTest, PlacementOffsetsApplyWhereTheFlagsAsk) {
  rpl_->SetPlacement(1, 2000, -10);
  rpl_->SetRowCol(330, 50);
  EXPECT_EQ(W(), (Bytes{0x01, 0x40, 0x00, 0x32}));  // row 320, column 50
  rpl_->SetPlacement(3, 2000, -10);
  rpl_->SetRowCol(331, 50);
  EXPECT_EQ(B(), (Bytes{0x00, 0x02, 0x01, 0x01, 0x02}));
  rpl_->BitmapR(0, 312, 592, 104, 83);  // the prelude's bitmap: no offsets without the switch
  Bytes w = W();
  EXPECT_EQ(Bytes(w.end() - 4, w.end()), (Bytes{0x08, 0x02, 0x00, 0x00}));
  Bytes b = B();
  EXPECT_EQ(Bytes(b.end() - 6, b.end()), (Bytes{0x01, 0xF7, 0x02, 0x12, 83, 0x51}));
}

}  // namespace
