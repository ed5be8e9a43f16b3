// The renderer's exports: resource directory, list queue, built-in brushes, bad handles, allocation
// failures and what each call leaves behind.
#include <gtest/gtest.h>

#include <thread>

#include "renderer/hre.h"
#include "renderer/rpl_builder.h"
#include "test_band.h"
#include "win/memory.h"
#include "win/sync.h"

namespace tova::hre {
namespace {

using namespace tova::rpl;
using test::Pic;
using test::TestBand;

std::array<std::uint8_t, kBrushPatternBytes> Fill(std::uint8_t even, std::uint8_t odd) {
  std::array<std::uint8_t, kBrushPatternBytes> p{};
  for (std::size_t r = 0; r < 32; ++r)
    for (std::size_t i = 0; i < 4; ++i) p[4 * r + i] = r % 2 ? odd : even;
  return p;
}

UINT WriteObject(HANDLE h, const Object& o) {
  auto g = o.Gather();
  return uiHREWrite(h, g.data(), UINT(g.size()));
}

class Hre : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = tova::fault::LiveBlocks();
    h_ = hHREOpen(5);
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    tova::fault::ResetAllocationFaults();
    if (h_) {
      EXPECT_EQ(uiHREClose(h_), HRE_OK);
    }
    objects_.clear();
    EXPECT_EQ(tova::fault::LiveBlocks(), live_) << "blocks left behind";
  }
  // Keeps the object alive as long as the handle may refer to it.
  UINT Keep(Object o) {
    objects_.push_back(std::move(o));
    return WriteObject(h_, objects_.back());
  }
  // Queues a list that selects `uid` with copy-pattern and fills 8 pixels of band row `row`, then
  // draws one pixel at column 12 of the same row (drawn only when the select did not end the list).
  void QueueFill(std::uint16_t uid, int row, std::uint16_t firstRow = 0) {
    ListBuilder b(firstRow, firstRow + 3);
    b.Rop(0xF0).SelectW(uid).RowAbs(firstRow + row).ColAbs(0).RectB(1, 8).SelectW(kBlackBrush).ColAbs(12).RectB(1, 1);
    ASSERT_EQ(Keep(b.Finish()), HRE_OK);
  }
  std::string Execute(int rows = 4, RECT* out = nullptr) {
    TestBand band(16, rows);
    const BITMAP bm = band.bitmap();
    EXPECT_EQ(uiHREExecute(h_, &bm, out), HRE_EXECUTED);
    return band.Picture();
  }

  std::int64_t live_ = 0;
  HANDLE h_ = nullptr;
  std::vector<Object> objects_;
};

TEST_F(Hre, RewritingAUidKeepsOnlyTheSecondResource) {
  ASSERT_EQ(Keep(BrushObject(5, Fill(0xFF, 0xFF))), HRE_OK);
  const auto afterFirst = tova::fault::LiveBlocks();
  ASSERT_EQ(Keep(BrushObject(5, Fill(0xF0, 0x0F))), HRE_OK);
  EXPECT_EQ(tova::fault::LiveBlocks(), afterFirst);  // the first gather array was released
  QueueFill(5, 1);                                   // pattern row 1 of the second brush: 0x0F
  EXPECT_EQ(Execute(), Pic({"................", "....####....#...", "................", "................"}));
}

TEST_F(Hre, ObjectsTheRendererDoesNotKeepAreAcceptedAndIgnored) {
  Object flagged = BrushObject(6, Fill(0xFF, 0xFF));
  flagged.segments[0][kHdrFlags] = kFlagKeep;  // the receiver did not clear the flag byte
  EXPECT_EQ(Keep(flagged), HRE_OK);
  Object unknown = BrushObject(7, Fill(0xFF, 0xFF));
  unknown.segments[0][kHdrClass] = 5;
  EXPECT_EQ(Keep(unknown), HRE_OK);
  QueueFill(6, 0);
  QueueFill(7, 1);
  QueueFill(kBlackBrush, 2);
  EXPECT_EQ(Execute(), Pic({"................", "................", "########....#...", "................"}));
}

TEST_F(Hre, ResourceUidsStopAt2047) {
  EXPECT_EQ(Keep(GlyphSetObject(2048, {{1, 1, {0x80, 0, 0, 0}}})), HRE_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Keep(BitmapObject(0x00010005, 0, 1, 1, {0x80, 0, 0, 0})), HRE_FAILED);  // band number still set
  EXPECT_EQ(Keep(BrushObject(2047, Fill(0xFF, 0xFF))), HRE_OK);
  EXPECT_EQ(uiHREDelete(h_, 2048), HRE_FAILED);
  EXPECT_EQ(uiHREDelete(h_, kBlackBrush), HRE_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(uiHREDelete(h_, 2047), HRE_OK);
  QueueFill(2047, 0);
  EXPECT_EQ(Execute(), Pic({"................", "................", "................", "................"}));
}

TEST_F(Hre, TwoQueuedListsRenderIntoOneBandAndTheRectangleIsTheSecond) {
  QueueFill(kBlackBrush, 1, 0);
  QueueFill(kBlackBrush, 3, 104);
  RECT r{};
  EXPECT_EQ(Execute(4, &r), Pic({"................", "########....#...", "................", "########....#..."}));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 104);
  EXPECT_EQ(r.right, 16);
  EXPECT_EQ(r.bottom, 108);
  // The queue is empty afterwards; an execution without lists reports an empty rectangle.
  EXPECT_EQ(Execute(4, &r), Pic({"................", "................", "................", "................"}));
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.bottom, 0);
}

TEST_F(Hre, BuiltInBrushesArePresentAfterOpen) {
  QueueFill(kWhiteBrush, 0);
  QueueFill(kBlackBrush, 1);
  for (std::uint16_t hatch = kHatchFirst; hatch <= kHatchLast; ++hatch) QueueFill(hatch, 2);
  QueueFill(0x8141, 2);  // between the built-ins: empty
  TestBand band(16, 4);
  std::fill(band.bytes().begin(), band.bytes().end(), 0xFF);
  ListBuilder hollow;
  hollow.RopSelectW(0xF0, kHollowBrush).RowAbs(3).ColAbs(0).RectB(1, 16).Rop(0xFF).ColAbs(1).RectB(1, 1);
  ASSERT_EQ(Keep(hollow.Finish()), HRE_OK);
  const BITMAP bm = band.bitmap();
  EXPECT_EQ(uiHREExecute(h_, &bm, nullptr), HRE_EXECUTED);
  // White brush: 8 white pixels; black: 8 black; hatches end their lists; the hollow brush leaves the
  // row, and 0xFF (white whatever the brush) still draws.
  EXPECT_EQ(band.Picture(), Pic({"........########", "################", "################", "#.##############"}));
}

TEST_F(Hre, BadHandlesAreRefusedByEveryExport) {
  HANDLE closed = hHREOpen(5);
  ASSERT_EQ(uiHREClose(closed), HRE_OK);
  HGLOBAL small = GlobalAlloc(GHND, 8);
  HGLOBAL large = GlobalAlloc(GHND, 4096);  // big enough, but not a renderer record
  HGLOBAL fixed = GlobalAlloc(GPTR, 4096);
  TestBand band(16, 1);
  const BITMAP bm = band.bitmap();
  const Object brush = BrushObject(1, Fill(0xFF, 0xFF));
  auto g = brush.Gather();
  for (HANDLE bad : {HANDLE(nullptr), reinterpret_cast<HANDLE>(std::uintptr_t(0x1234)), closed, small, large, fixed}) {
    EXPECT_EQ(uiHREWrite(bad, g.data(), UINT(g.size())), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(uiHREDelete(bad, 1), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(uiHREExecute(bad, &bm, nullptr), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(uiHREExecuteRPL(bad, nullptr, nullptr, &bm), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(uiHREClose(bad), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  GlobalFree(small);
  GlobalFree(large);
  GlobalFree(fixed);
}

// Renderer handles live in the layer's handle table: a closed handle stays dead when its slot is used
// again, a handle of another kind is refused without harm to it, and CloseHandle cannot close a
// renderer handle.
TEST_F(Hre, ClosedAndForeignHandlesAreRefused) {
  const Object brush = BrushObject(1, Fill(0xFF, 0xFF));
  auto g = brush.Gather();
  HANDLE closed = hHREOpen(5);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(uiHREClose(closed), HRE_OK);
  HANDLE next = hHREOpen(5);  // may take the closed handle's slot
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, closed);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (HANDLE bad : {closed, event}) {
    EXPECT_EQ(uiHREWrite(bad, g.data(), UINT(g.size())), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(uiHREClose(bad), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(SetEvent(event)) << "the event survived being passed as a renderer handle";
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(next));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(uiHREWrite(next, g.data(), UINT(g.size())), HRE_OK) << "CloseHandle left the renderer handle alone";
  EXPECT_EQ(uiHREClose(next), HRE_OK);
}

TEST_F(Hre, BadArgumentsAreRefusedAndChangeNothing) {
  QueueFill(kBlackBrush, 0);
  TestBand band(16, 1);
  BITMAP bm = band.bitmap();
  for (auto spoil : std::vector<void (*)(BITMAP&)>{
           [](BITMAP& b) { b.bmBits = nullptr; }, [](BITMAP& b) { b.bmWidth = 0; }, [](BITMAP& b) { b.bmHeight = -1; },
           [](BITMAP& b) { b.bmWidthBytes = 1; }, [](BITMAP& b) { b.bmWidth = 40000; }}) {
    BITMAP bad = bm;
    spoil(bad);
    EXPECT_EQ(uiHREExecute(h_, &bad, nullptr), HRE_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(uiHREExecute(h_, nullptr, nullptr), HRE_FAILED);
  const std::uint8_t shortHeader[4] = {0, 0, 0, 1};
  const FRAMEtag tooShort{0, 4, shortHeader};
  const FRAMEtag nullData{0, 6, nullptr};
  EXPECT_EQ(uiHREWrite(h_, nullptr, 1), HRE_FAILED);
  EXPECT_EQ(uiHREWrite(h_, &tooShort, 0), HRE_FAILED);
  EXPECT_EQ(uiHREWrite(h_, &tooShort, 1), HRE_FAILED);
  EXPECT_EQ(uiHREWrite(h_, &nullData, 1), HRE_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The queued list is still there.
  EXPECT_EQ(uiHREExecute(h_, &bm, nullptr), HRE_EXECUTED);
  EXPECT_EQ(band.Picture(), "########....#...\n");
}

TEST_F(Hre, OpenFailsCleanlyAtEveryAllocation) {
  for (std::uint64_t k = 0; k < 3; ++k) {
    const auto before = tova::fault::LiveBlocks();
    tova::fault::FailAllocations(k, 1);
    EXPECT_EQ(hHREOpen(5), nullptr) << "allocation " << k;
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(tova::fault::LiveBlocks(), before) << "allocation " << k;
  }
  tova::fault::ResetAllocationFaults();
}

TEST_F(Hre, WriteWithoutMemoryLeavesTheSlotEmptyAndTheHandleUsable) {
  ASSERT_EQ(Keep(BrushObject(5, Fill(0xFF, 0xFF))), HRE_OK);
  tova::fault::FailAllocations(0, 1);
  EXPECT_EQ(Keep(BrushObject(5, Fill(0xFF, 0xFF))), HRE_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  tova::fault::FailAllocations(0, 1);
  ListBuilder lost;
  lost.Rop(0xF0).RowAbs(3).ColAbs(0).RectB(1, 16);
  EXPECT_EQ(Keep(lost.Finish()), HRE_FAILED);  // not queued
  QueueFill(5, 0);                             // the slot is empty: the list ends at the select
  QueueFill(kBlackBrush, 1);
  EXPECT_EQ(Execute(), Pic({"................", "########....#...", "................", "................"}));
}

TEST_F(Hre, CloseAndDeleteReleaseListsNeverExecuted) {
  ASSERT_EQ(Keep(BrushObject(5, Fill(0xFF, 0xFF))), HRE_OK);
  QueueFill(5, 0);
  QueueFill(kBlackBrush, 1);
  EXPECT_EQ(uiHREDelete(h_, 5), HRE_OK);
  EXPECT_EQ(Execute(), Pic({"................", "................", "................", "................"}));
  QueueFill(kBlackBrush, 1);
  QueueFill(kBlackBrush, 2);
  // TearDown closes the handle with both lists queued and checks that no block is left.
}

TEST_F(Hre, ExecuteRplUsesTheCallersDirectoryAndKeepsTheHandles) {
  ASSERT_EQ(Keep(BrushObject(5, Fill(0xFF, 0xFF))), HRE_OK);
  // The caller's directory holds a striped brush at uid 9 and nothing at uid 5.
  const Object stripes = BrushObject(9, Fill(0xAA, 0xAA));
  std::vector<FRAMEtag> stripesGather = stripes.Gather();
  std::vector<HreDirEntry> directory(kDownloadedSlots);
  directory[9] = HreDirEntry{0, DWORD(stripesGather.size()), stripesGather.data()};
  ListBuilder a, b;
  a.Rop(0xF0).SelectW(9).RowAbs(0).ColAbs(0).RectB(1, 8);
  b.Rop(0xF0).SelectW(5).RowAbs(1).ColAbs(0).RectB(1, 8);
  const Object oa = a.Finish(), ob = b.Finish();
  std::vector<FRAMEtag> ga = oa.Gather(), gb = ob.Gather();
  HreListNode second{nullptr, gb.data(), DWORD(gb.size())};
  HreListNode first{&second, ga.data(), DWORD(ga.size())};
  TestBand band(16, 4);
  const BITMAP bm = band.bitmap();
  EXPECT_EQ(uiHREExecuteRPL(h_, directory.data(), &first, &bm), HRE_EXECUTED);
  EXPECT_EQ(band.Picture(), Pic({"#.#.#.#.........", "................", "................", "................"}));
  // The handle's own resources are still there.
  QueueFill(5, 2);
  EXPECT_EQ(Execute(), Pic({"................", "................", "########....#...", "................"}));
}

TEST_F(Hre, ABitmapThatIsTheBandItselfIsNotDrawnAgain) {
  TestBand band(32, 2);
  band.Set(3, 0, true);
  const BITMAP bm = band.bitmap();
  // The band rendered earlier, handed back as a bitmap resource whose bits are the band's own.
  const std::uint8_t header[kBmHeaderSize] = {0, 0, 0, 4, 0, 3, 0, 0, 0, 2, 0, 32};
  const FRAMEtag frames[2] = {{0, kBmHeaderSize, header}, {0, WORD(band.bytes().size()), band.bytes().data()}};
  ASSERT_EQ(uiHREWrite(h_, frames, 2), HRE_OK);
  ListBuilder l;
  l.Rop(0x66).SelectB(4).RowAbs(0).ColAbs(0).BitmapRes();
  ASSERT_EQ(Keep(l.Finish()), HRE_OK);
  EXPECT_EQ(uiHREExecute(h_, &bm, nullptr), HRE_EXECUTED);
  EXPECT_EQ(band.Picture(), Pic({"...#............................", "................................"}));
}

}  // namespace
}  // namespace tova::hre

namespace tova::hre {
namespace {

// Nothing is shared between handles: two threads render the same lists on handles of their own at
// the same time and get what one thread gets alone.
TEST(HreThreads, HandlesRenderIndependently) {
  const Object brush = BrushObject(3, Fill(0x5A, 0xA5));
  const std::vector<Glyph> glyphs = {{4, 12, Bytes(16, 0xF3)}};
  const Object set = GlyphSetObject(4, glyphs);
  ListBuilder b(0, 31);
  b.RopSelectW(0xF0, 3).RowAbs(2).ColAbs(1).RectW(20, 90).Rop(0x66).SelectB(4).GlyphRun({{0, 0, 0}, {3, 5, 0}});
  b.PenStyle(2).RowAbs(0).ColAbs(0).LineTo(31, 99).Rop(0x88).WedgeB(3, -2, 6);
  const Object list = b.Finish();
  auto render = [&](TestBand& band) {
    HANDLE h = hHREOpen(5);
    for (const Object* o : {&brush, &set, &list}) WriteObject(h, *o);
    const BITMAP bm = band.bitmap();
    uiHREExecute(h, &bm, nullptr);
    for (int i = 0; i < 50; ++i) {
      WriteObject(h, list);
      uiHREExecute(h, &bm, nullptr);
    }
    uiHREClose(h);
  };
  TestBand alone(100, 32);
  render(alone);
  TestBand a(100, 32), c(100, 32);
  std::thread t1([&] { render(a); }), t2([&] { render(c); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.Picture(), alone.Picture());
  EXPECT_EQ(c.Picture(), alone.Picture());
}

}  // namespace
}  // namespace tova::hre
