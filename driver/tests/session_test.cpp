// The resource store: slot ids, predefined brushes, the band-bitmap window, packing and data frames.
#include <gtest/gtest.h>

#include "../src/device/drvobj.h"
#include "../src/docflow/rplobj.h"
#include "../src/docflow/session.h"
#include "../src/docflow/sheet.h"
#include "../src/docflow/spool.h"
#include "support/device_fixture.h"

using namespace tova::driver;
using tova::driver::test_support::FixtureDevice;
namespace qp = tova::qpstream;

namespace {

void At300(DEVDATA& d) {
  test_support::FillA4Portrait600(d);
  d.resolution = 300;
  d.rowsPerBand = 208;
}

struct Store {
  explicit Store(void (*fill)(DEVDATA&) = test_support::FillA4Portrait600) : dev(fill) {
    dev->session = NewDriverObject<Session>(dev.get(), dev.get());
    s = dev->session;
  }
  ~Store() {
    FreeSheet(dev.get());
    DeleteDriverObject(dev->session);
    dev->session = nullptr;
  }
  FixtureDevice dev;
  Session* s;
};

TEST(Session, FirstSlotFollowsTheWindow) {
  Store at600;
  ASSERT_NE(at600.s->NewGS(), nullptr);
  EXPECT_EQ(at600.s->CurrentGS()->id(), 80);
  EXPECT_EQ(at600.s->windowLast(), 79);
  Store at300(At300);
  ASSERT_NE(at300.s->NewGS(), nullptr);
  EXPECT_EQ(at300.s->CurrentGS()->id(), 20);
}

TEST(Session, PredefinedBrushes) {
  Store st;
  Session& s = *st.s;
  EXPECT_EQ(s.PredefinedBR(0x0123), 0x0123);
  EXPECT_EQ(s.PredefinedBR(0x8100), 0x8100);
  EXPECT_EQ(s.PredefinedBR(0x8140), 0x8140);
  EXPECT_EQ(s.PredefinedBR(0x81FF), 0x81FF);
  EXPECT_EQ(s.PredefinedBR(0x8300), 0x8100);
  EXPECT_EQ(s.PredefinedBR(0x8400), 0x8140);
  EXPECT_EQ(s.nextFree(), 80);
  // A grey level is downloaded once per store and found again.
  WORD grey = s.PredefinedBR(0x8120);
  EXPECT_EQ(grey, 80);
  EXPECT_EQ(s.PredefinedBR(0x8120), 80);
  EXPECT_EQ(s.nextFree(), 81);
  auto* brush = dynamic_cast<BRobj*>(s.At(grey));
  ASSERT_NE(brush, nullptr);
  EXPECT_EQ(brush->pattern()[0], Session::IndexFromPreID(0x8120));  // entry 39 of the pattern block
  EXPECT_EQ(Session::IndexFromPreID(0x8003), 4);
  EXPECT_EQ(Session::IndexFromPreID(0x8310), 23);
  // An id the pattern block has no entry for draws black instead of selecting an empty uid.
  EXPECT_EQ(s.PredefinedBR(0x8200), 0x8140);
  Store at300(At300);
  EXPECT_EQ(at300.s->PredefinedBR(0x8300 + 200), 0x8140);
}

TEST(Session, TheSlotBefore2047PacksTheDirectory) {
  Store st;
  Session& s = *st.s;
  DWORD rows[32] = {};
  while (s.nextFree() <= Session::kLastSlot) ASSERT_NE(s.New128BR(rows), nullptr);
  EXPECT_EQ(s.nextFree(), 2047);
  EXPECT_NE(s.At(2046), nullptr);
  GSobj* gs = s.NewGS();
  ASSERT_NE(gs, nullptr);
  EXPECT_EQ(gs->id(), 80);
  EXPECT_EQ(s.At(2046), nullptr);
  EXPECT_EQ(s.nextFree(), 81);
  EXPECT_EQ(s.windowFirst(), 0);
}

TEST(Session, NewSheetWindow) {
  Store st;
  Session& s = *st.s;
  // An empty window of full size stays, and so does every resource after it.
  GSobj* gs = s.NewGS();
  ASSERT_NE(gs, nullptr);
  s.DeleteHRE();
  EXPECT_EQ(s.windowFirst(), 0);
  EXPECT_EQ(s.nextFree(), 81);
  EXPECT_EQ(s.At(80), gs);
  // A window holding band bitmaps moves on to the next free slot.
  ASSERT_NE(s.NewHREBM(0, 4736, 104, 0, 0), nullptr);
  s.DeleteHRE();
  EXPECT_EQ(s.windowFirst(), 81);
  EXPECT_EQ(s.windowLast(), 160);
  EXPECT_EQ(s.nextFree(), 161);
  EXPECT_EQ(s.At(80), gs);
  // Near the end of the directory everything goes and the window starts at 0.
  DWORD rows[32] = {};
  while (s.nextFree() < 1990) ASSERT_NE(s.New128BR(rows), nullptr);
  ASSERT_NE(s.NewHREBM(0, 4736, 104, 0, s.windowFirst()), nullptr);
  s.DeleteHRE();
  EXPECT_EQ(s.windowFirst(), 0);
  EXPECT_EQ(s.nextFree(), 80);
  EXPECT_EQ(s.At(80), nullptr);
}

TEST(Session, DataFramesOfResourcesAndLists) {
  Store st;
  Session& s = *st.s;
  ASSERT_NE(CreateSheet(st.dev.get()), nullptr);
  WORD slot = s.PredefinedBR(0x8120);
  RPLobj* rpl = st.dev->page->GetRPL(2);
  rpl->FillRow1(250, 10, 20);
  EXPECT_EQ(s.SendDataUMPD(s.At(slot), 2, false), 134u + 4);
  EXPECT_EQ(s.At(slot)->band(), 0) << "a resource leaves its band number behind";
  DWORD listBytes = s.SendDataUMPD(rpl, 2, true);
  EXPECT_GT(listBytes, 0u);
  auto frames = st.dev.Frames();
  ASSERT_EQ(frames.size(), 2u);
  auto brush = qp::DecodeDataFrame(frames[0].body());
  auto list = qp::DecodeDataFrame(frames[1].body());
  ASSERT_TRUE(brush && list);
  EXPECT_EQ(brush->uid, (2u << 16) | 80);
  EXPECT_EQ(brush->flag, 0x80);
  EXPECT_EQ(frames[0].value, 134 + 2 * 2);
  // A list: its id is the band's bitmap slot, geometry in front of the segment count: 8 more bytes.
  EXPECT_EQ(list->uid, (2u << 16) | 2);
  EXPECT_EQ(list->flag, 0xC0);
  EXPECT_EQ(list->bandWidth, 4736u);
  EXPECT_EQ(list->bandHeight, 104u);
  EXPECT_EQ(frames[1].value, list->SegmentBytes() + 2 * 4 + 8);
  EXPECT_EQ(list->segments.size(), 4u);
}

TEST(Session, AFailedWriteStopsEverySend) {
  Store st;
  Session& s = *st.s;
  WORD slot = s.PredefinedBR(0x8110);
  tova::spooler::InjectWriteFault({.skip = 0, .count = 1});
  EXPECT_EQ(s.SendDataUMPD(s.At(slot), 0, false), 0u);
  EXPECT_FALSE(s.valid());
  EXPECT_TRUE(st.dev->flags & DF_WRITE_FAILED);
  EXPECT_EQ(s.SendDataUMPD(s.At(slot), 0, false), 0u);
  EXPECT_TRUE(st.dev.Chunks().empty());
}

TEST(Session, GlyphSetFramesStayWithinTheirLength) {
  Store st;
  Session& s = *st.s;
  GSobj* gs = s.NewGS();
  ASSERT_NE(gs, nullptr);
  // Glyphs of 248 bytes: by its data alone (at most 0xFC00 bytes) the set would take all 255, and its
  // frame's u16 length would wrap; capped by the frame it takes 250.
  int added = 0;
  while (true) {
    auto* rows = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 248, kTagDeviceHeap));
    WORD n = gs->Add(rows, 62, 32);
    if (!n) {
      EngFreeMem(rows);
      break;
    }
    ++added;
  }
  EXPECT_EQ(added, 250);
  EXPECT_LE(gs->FrameBody(), kMaxFrameBody);
  EXPECT_EQ(s.SendDataUMPD(gs, 0, false), DWORD(gs->SegmentBytes()) + 4);
  auto frames = st.dev.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].value, gs->FrameBody());
  auto f = qp::DecodeDataFrame(frames[0].body());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->segments.size(), 2u + 2 * 250);
  // 255 tiny glyphs fit; the 256th does not.
  GSobj* small = s.NewGS();
  for (int i = 0; i < 255; ++i) {
    auto* rows = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 4, kTagDeviceHeap));
    ASSERT_EQ(small->Add(rows, 1, 8), i + 1);
  }
  EXPECT_FALSE(small->Fits(4));
}

}  // namespace
