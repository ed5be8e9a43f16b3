// Documents through the driver as GDI drives it: the intermediate stream the spooler receives, its
// sheets and bands, N-up, the overlay's double page starts, memory running out and failed writes,
// and the renderer drawing what was drawn.
#include <gtest/gtest.h>

#include "../src/docflow/docflow.h"
#include "../src/docflow/rplobj.h"
#include "../src/docflow/session.h"
#include "../src/docflow/sheet.h"
#include "devmode.h"
#include "support/device_fixture.h"
#include "tova/test/page_render.h"
#include "win/gdi_front.h"
#include "win/memory.h"
#include "win/module.h"

using namespace tova::driver;
namespace qp = tova::qpstream;
namespace js = tova::jobstream;

namespace {

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::InstallMachineOnce();
    tova::spooler::ClearSpooledJobs();
  }
  void TearDown() override {
    tova::fault::ResetAllocationFaults();
    tova::spooler::ResetWriteFaults();
  }

  template <class Edit>
  std::unique_ptr<tova::gdi::PrinterDevice> Open(Edit edit) {
    DriverDevmode dm{};
    SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
    edit(dm);
    auto dc = tova::gdi::PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(&dm), sizeof dm);
    EXPECT_TRUE(dc) << "error " << GetLastError();
    return dc;
  }
  std::unique_ptr<tova::gdi::PrinterDevice> Open() {
    return Open([](DriverDevmode&) {});
  }
  static DEVDATA* Pdev(const tova::gdi::PrinterDevice& dc) { return reinterpret_cast<DEVDATA*>(dc.Pdev()); }

  // The job's stream, read as a document; its write boundaries checked.
  qp::DocumentView Read(DWORD job) {
    auto spooled = tova::spooler::SpooledJobById(job);
    stream_ = qp::ChunkedStream(spooled.chunks);
    qp::DocumentView doc = qp::ReadDocument(stream_.bytes());
    auto across = qp::FramesAcrossWrites(stream_, doc.frames);
    EXPECT_TRUE(across.empty()) << "frames across writes:\n" << qp::Describe(across);
    return doc;
  }

  // A whole document of `pages` pages, `draw` called inside each.
  template <class Draw>
  qp::DocumentView Print(tova::gdi::PrinterDevice& dc, int pages, Draw draw) {
    DWORD job = dc.StartDoc(u"test");
    EXPECT_NE(job, 0u);
    for (int p = 0; p < pages; ++p) {
      EXPECT_TRUE(dc.StartPage());
      draw(Pdev(dc), p);
      EXPECT_TRUE(dc.EndPage());
    }
    EXPECT_TRUE(dc.EndDoc());
    return Read(job);
  }

  qp::ChunkedStream stream_;
};

void Nothing(DEVDATA*, int) {}

TEST_F(Documents, OneBlankA4PageAt600) {
  auto dc = Open();
  qp::DocumentView doc = Print(*dc, 1, Nothing);
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front() << "\n" << qp::Describe(doc.frames);
  EXPECT_EQ(doc.commands,
            (std::vector<std::uint16_t>{js::KVD_BEGIN_JOB, js::KVD_PAGE_INFO, js::KVD_BEGIN_PAGE, js::KVD_BEGIN_DATA,
                                        js::KVD_END_PAGE, js::KVD_JC_END_PAGE, js::KVD_END_JOB}));
  ASSERT_EQ(doc.sheets.size(), 1u);
  const qp::SheetView& s = doc.sheets[0];
  ASSERT_EQ(s.bands.size(), 66u);
  for (std::size_t n = 0; n < 66; ++n) {
    EXPECT_EQ(s.bands[n].type, qp::QP_NULL_BAND);
    EXPECT_EQ(s.bands[n].band, n);
    EXPECT_EQ(s.bands[n].width, 4735u);
    EXPECT_EQ(s.bands[n].rows, n < 65 ? 104u : 16u) << n;
  }
  EXPECT_TRUE(s.infoReleased);
  EXPECT_EQ(s.pageEndValue, 1);
  EXPECT_EQ(s.outOfMemory, 0);
  EXPECT_EQ(s.beginPage->stored_length, 6775);
  EXPECT_EQ(s.beginPage->line_bytes, qp::NullBandLineBytes(4735));
  ASSERT_TRUE(doc.info);
  EXPECT_EQ(doc.info->copies, 1);
  EXPECT_EQ(doc.info->paperCode, Pdev(*dc)->outputRow.printerCode);
}

TEST_F(Documents, LastBandWhenThePageRowsAreAWholeNumberOfBands) {
  // 6760 page rows: 65 full bands and a last band of the one remaining row.
  auto dc = Open();
  Pdev(*dc)->pageRows = 6760;
  qp::DocumentView doc = Print(*dc, 1, Nothing);
  ASSERT_EQ(doc.sheets.size(), 1u);
  ASSERT_EQ(doc.sheets[0].bands.size(), 66u);
  EXPECT_EQ(doc.sheets[0].bands[64].rows, 104u);
  EXPECT_EQ(doc.sheets[0].bands[65].rows, 1u);
}

TEST_F(Documents, DrawnBandsRenderAsDrawn) {
  auto dc = Open();
  tova::test::PageImage expected(4736, 6776, 592);
  qp::DocumentView doc = Print(*dc, 1, [&](DEVDATA* pdev, int) {
    Sheet* sheet = pdev->page;
    Session* s = pdev->session;
    // Spans in band 0, a rectangle in band 3, a grey rectangle in band 10.
    RPLobj* b0 = sheet->GetRPL(0);
    b0->SetRopBrush(0xF0, 0x8140);
    for (int y = 10; y < 40; ++y) b0->FillRow1(y, 100 + y, 300 + 2 * y);
    for (int y = 10; y < 40; ++y) expected.Fill(100 + y, y, 300 + 2 * y, y + 1);
    RPLobj* b3 = sheet->GetRPL(3);
    b3->SetRopBrush(0xF0, 0x8140);
    b3->Rect(320, 1000, 400, 1300);
    expected.Fill(1000, 320, 1300, 400);
    WORD grey = s->PredefinedBR(0x8300 + 64);
    RPLobj* b10 = sheet->GetRPL(10);
    b10->SetRopBrush(0xF0, grey);
    b10->Rect(1050, 0, 1060, 64);
    const BYTE* pattern =
        tova::halftone::EntryPattern(pdev->halftonePatternBlock, Session::IndexFromPreID(0x8300 + 64));
    for (int y = 1050; y < 1060; ++y)
      for (int x = 0; x < 64; ++x)
        if ((pattern[4 * (y % 32) + (x % 32) / 8] >> (7 - x % 8)) & 1) expected.Set(x, y);
    // Glyphs of a downloaded set in band 20: a 16 x 8 block and a 16 x 8 frame, in one run.
    GSobj* gs = s->CurrentGS();
    auto* solid = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 32, kTagDeviceHeap));
    auto* frame = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 32, kTagDeviceHeap));
    for (int r = 0; r < 8; ++r) {
      solid[4 * r] = solid[4 * r + 1] = 0xFF;
      frame[4 * r] = 0x80;
      frame[4 * r + 1] = 0x01;
    }
    frame[0] = frame[1] = frame[28] = frame[29] = 0xFF;
    WORD g1 = gs->Add(solid, 8, 16), g2 = gs->Add(frame, 8, 16);
    RPLobj* b20 = sheet->GetRPL(20);
    b20->SetRopBrush(0x88, 0x8140);  // glyphs as text output draws them: ink where the glyph has ink
    b20->TextChar(g1, gs->id(), 2090, 500);
    b20->TextChar(g2, gs->id(), 2090, 520);
    expected.Fill(500, 2090, 516, 2098);
    expected.Fill(520, 2090, 536, 2091);
    expected.Fill(520, 2097, 536, 2098);
    expected.Fill(520, 2090, 521, 2098);
    expected.Fill(535, 2090, 536, 2098);
  });
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  const qp::SheetView& sheet = doc.sheets.at(0);
  EXPECT_EQ(sheet.DataFrames(qp::kClassList), 4u);
  EXPECT_EQ(sheet.Count(qp::QP_NULL_BAND), 62u);
  // Resources go with every band of the page that sends a list: the brush and the glyph set.
  EXPECT_EQ(sheet.DataFrames(qp::kClassBrush), 4u);
  EXPECT_EQ(sheet.DataFrames(qp::kClassGlyphSet), 4u);
  auto pages = tova::test::RenderSheets(doc);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Difference(expected), "");
}

TEST_F(Documents, LargeListsCrossWritesAndNothingElseDoes) {
  auto dc = Open();
  tova::test::PageImage expected(4736, 6776, 592);
  qp::DocumentView doc = Print(*dc, 2, [&](DEVDATA* pdev, int page) {
    // Some 40 KB of spans in band 2 on each page, the bands around it empty.
    RPLobj* rpl = pdev->page->GetRPL(2);
    rpl->SetRopBrush(0xF0, 0x8140);
    for (int i = 0; i < 4000; ++i) {
      int y = 208 + i % 104, x = (i * 37) % 4000;
      ASSERT_TRUE(rpl->FillRow1(y, x, x + 20 + page));
      if (page == 0) expected.Fill(x, y, x + 20, y + 1);
    }
  });
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  ASSERT_EQ(doc.sheets.size(), 2u);
  EXPECT_GT(stream_.writes(), 8u);  // the lists span several writes
  for (const auto& s : doc.sheets) EXPECT_EQ(s.DataFrames(qp::kClassList), 1u);
  auto pages = tova::test::RenderSheets(doc);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Difference(expected), "");
}

TEST_F(Documents, AFlushedBandKeepsItsDrawingAndAnUntouchedOneIsSentAsRendered) {
  auto dc = Open();
  tova::test::PageImage expected(4736, 6776, 592);
  qp::DocumentView doc = Print(*dc, 1, [&](DEVDATA* pdev, int) {
    Sheet* sheet = pdev->page;
    // Band 5 is flushed (as a full list is) after its first rectangle and drawn on again; band 7
    // is flushed and left alone.
    RPLobj* b5 = sheet->GetRPL(5);
    b5->SetRopBrush(0xF0, 0x8140);
    b5->Rect(530, 10, 540, 50);
    b5 = sheet->NewRPL(5, false);
    ASSERT_NE(b5, nullptr);
    EXPECT_TRUE(b5->IsPreludeOnly());
    b5->SetRopBrush(0xF0, 0x8140);
    b5->Rect(600, 100, 610, 150);
    expected.Fill(10, 530, 50, 540);
    expected.Fill(100, 600, 150, 610);
    RPLobj* b7 = sheet->GetRPL(7);
    b7->SetRopBrush(0xF0, 0x8140);
    b7->Rect(740, 4000, 750, 4100);
    expected.Fill(4000, 740, 4100, 750);
    sheet->NewRPL(7, false);
  });
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  const qp::SheetView& sheet = doc.sheets.at(0);
  std::vector<std::string> b5, b7;
  for (const auto& bf : sheet.bands) {
    std::string what = bf.type == qp::QP_RPL_WHEADER ? "rendered"
                       : bf.type == qp::QP_NULL_BAND ? "null"
                                                     : "list " + std::to_string(bf.data.flag);
    if (bf.band == 5) b5.push_back(what);
    if (bf.band == 7) b7.push_back(what);
  }
  EXPECT_EQ(b5, (std::vector<std::string>{"list 128", "list 192"}));
  EXPECT_EQ(b7, (std::vector<std::string>{"list 128", "rendered"}));
  auto pages = tova::test::RenderSheets(doc);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Difference(expected), "");
}

TEST_F(Documents, FourUpWithFivePagesGivesTwoSheets) {
  auto dc = Open([](DriverDevmode& dm) { dm.priv.nupCode = 2; });
  std::vector<std::pair<WORD, std::pair<int, int>>> placements;
  qp::DocumentView doc = Print(*dc, 5, [&](DEVDATA* pdev, int) {
    ASSERT_NE(pdev->page, nullptr);
    placements.push_back({pdev->page->placementFlags, {pdev->page->xOffset, pdev->page->yOffset}});
  });
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  ASSERT_EQ(doc.sheets.size(), 2u);
  EXPECT_TRUE(doc.beginJobs.at(0).features & js::begin_job::FEATURE_NUP);
  EXPECT_EQ(doc.sheets[0].Count(qp::QP_NULL_BAND), 66u);
  EXPECT_EQ(doc.sheets[1].Count(qp::QP_NULL_BAND), 66u);
  // Portrait, order 0: 0x0, 0x2, 0x1, 0x3, then the second sheet starts again.
  ASSERT_EQ(placements.size(), 5u);
  const WORD flags[5] = {0x0, 0x2, 0x1, 0x3, 0x0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(placements[i].first, flags[i]) << i;
  EXPECT_EQ(placements[1].second.first, 4735 / 2 + 112);
  EXPECT_EQ(placements[1].second.second, 6775 / 2 + 120);
}

TEST_F(Documents, TwoUpPortraitPlacement) {
  auto dc = Open([](DriverDevmode& dm) { dm.priv.nupCode = 1; });
  std::vector<std::pair<WORD, int>> placements;
  Print(*dc, 2, [&](DEVDATA* pdev, int) { placements.push_back({pdev->page->placementFlags, pdev->page->yOffset}); });
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0].first, 0);
  EXPECT_EQ(placements[1].first, 1);
  EXPECT_EQ(placements[1].second, -(6775 / 2 + 120));
}

TEST_F(Documents, OverlaySecondStartsNeverLoseOrAddSheets) {
  // Overlay on in the device mode, and the user interface starting every page a second time.
  auto twice = Open([](DriverDevmode& dm) { dm.priv.overlayOn = 1; });
  DWORD job = twice->StartDoc(u"overlay");
  for (int p = 0; p < 3; ++p) {
    EXPECT_TRUE(twice->StartPage());
    EXPECT_TRUE(twice->StartPage());
    Pdev(*twice)->page->GetRPL(1)->Rect(110, 10, 120, 20);
    EXPECT_TRUE(twice->EndPage());
  }
  EXPECT_TRUE(twice->EndDoc());
  qp::DocumentView doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front();
  EXPECT_EQ(doc.sheets.size(), 3u);
  EXPECT_TRUE(doc.beginJobs.at(0).features & js::begin_job::FEATURE_OVERLAY);

  // Overlay on in the device mode while the user interface starts each page once: every page is a
  // sheet with its drawing.
  tova::spooler::ClearSpooledJobs();
  auto once = Open([](DriverDevmode& dm) { dm.priv.overlayOn = 1; });
  job = once->StartDoc(u"overlay");
  for (int p = 0; p < 3; ++p) {
    EXPECT_TRUE(once->StartPage());
    ASSERT_NE(Pdev(*once)->page, nullptr) << "page " << p;
    Pdev(*once)->page->GetRPL(1)->Rect(110, 10, 120, 20);
    EXPECT_TRUE(once->EndPage());
  }
  EXPECT_TRUE(once->EndDoc());
  doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front();
  ASSERT_EQ(doc.sheets.size(), 3u);
  for (const auto& s : doc.sheets) EXPECT_EQ(s.DataFrames(qp::kClassList), 1u);

  // Overlay off in the device mode while pages are started twice: still one sheet a page.
  tova::spooler::ClearSpooledJobs();
  auto off = Open();
  job = off->StartDoc(u"no overlay");
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(off->StartPage());
    EXPECT_TRUE(off->StartPage());
    EXPECT_TRUE(off->EndPage());
  }
  EXPECT_TRUE(off->EndDoc());
  doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front();
  EXPECT_EQ(doc.sheets.size(), 2u);
}

TEST_F(Documents, APageSentWithoutAStartIsABlankSheet) {
  auto dc = Open();
  DWORD job = dc->StartDoc(u"send only");
  SURFOBJ* so = EngLockSurface(dc->Surface());
  so->dhpdev = dc->Pdev();
  EXPECT_TRUE(DrvSendPage(so));
  EXPECT_TRUE(dc->StartPage());
  EXPECT_TRUE(dc->EndPage());
  EXPECT_TRUE(dc->EndDoc());
  qp::DocumentView doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front();
  EXPECT_EQ(doc.sheets.size(), 2u);
  EXPECT_EQ(Pdev(*dc)->pageNumber, 2u);
}

// A bitmap of the page that no band's list takes along (its band index is past the page's bands)
// goes out at the sheet's end through the gathered write, as a data frame of the one layout the
// reader takes.
TEST_F(Documents, PageBitmapsGoOutAsDataFramesTheReaderTakes) {
  auto dc = Open();
  qp::DocumentView doc =
      Print(*dc, 1, [](DEVDATA* pdev, int) { ASSERT_NE(pdev->session->NewBM(0, 40, 3, 1000), nullptr); });
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front() << "\n" << qp::Describe(doc.frames);
  ASSERT_EQ(doc.sheets.size(), 1u);
  ASSERT_EQ(doc.sheets[0].DataFrames(qp::kClassBitmap), 1u);
  for (const qp::BandFrame& b : doc.sheets[0].bands) {
    if (b.type != qp::QP_DATA || b.data.cls != qp::kClassBitmap) continue;
    ASSERT_GE(b.data.segments.size(), 1u);
    EXPECT_EQ(b.data.segments[0].size(), tova::rpl::kBmHeaderSize);
  }
}

TEST_F(Documents, OutOfMemoryBeforeAndWhileSending) {
  // Memory runs out while drawing: the sheet goes out without band data, the flag set.
  auto dc = Open();
  DWORD job = dc->StartDoc(u"oom");
  EXPECT_TRUE(dc->StartPage());
  tova::fault::FailAllocations(0, 1);
  RPLobj* rpl = Pdev(*dc)->page->GetRPL(0);
  tova::fault::ResetAllocationFaults();
  EXPECT_EQ(rpl, nullptr);
  EXPECT_EQ(Pdev(*dc)->outOfMemory, 1u);
  EXPECT_TRUE(dc->EndPage());
  EXPECT_TRUE(dc->StartPage());
  EXPECT_TRUE(dc->EndPage());
  EXPECT_TRUE(dc->EndDoc());
  qp::DocumentView doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front();
  ASSERT_EQ(doc.sheets.size(), 2u);
  for (const auto& s : doc.sheets) {
    EXPECT_TRUE(s.bands.empty());
    EXPECT_EQ(s.outOfMemory, 1);
    EXPECT_TRUE(s.pageEndValue);
  }

  // Memory runs out while the sheet is sent: the sheet still ends, every band accounted for.
  tova::spooler::ClearSpooledJobs();
  auto dc2 = Open();
  job = dc2->StartDoc(u"oom while sending");
  EXPECT_TRUE(dc2->StartPage());
  for (WORD band = 0; band < 10; ++band) Pdev(*dc2)->page->GetRPL(band)->Rect(band * 104, 0, band * 104 + 5, 5);
  tova::fault::FailAllocations(3, 0);
  EXPECT_FALSE(dc2->EndPage());
  tova::fault::ResetAllocationFaults();
  EXPECT_TRUE(dc2->EndDoc());
  doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front() << "\n" << qp::Describe(doc.frames);
  ASSERT_EQ(doc.sheets.size(), 1u);
  const qp::SheetView& s = doc.sheets[0];
  EXPECT_EQ(s.outOfMemory, 1);
  std::vector<bool> seen(66, false);
  for (const auto& bf : s.bands)
    if (bf.type != qp::QP_DATA || bf.data.cls == qp::kClassList) seen.at(bf.band) = true;
  for (int n = 0; n < 66; ++n) EXPECT_TRUE(seen[n]) << "band " << n;
  EXPECT_LT(s.DataFrames(qp::kClassList), 10u);
}

TEST_F(Documents, AFailedWriteStopsAllLaterOutput) {
  auto dc = Open();
  DWORD job = dc->StartDoc(u"failing");
  tova::spooler::InjectWriteFault({.skip = 1, .count = 1});
  EXPECT_TRUE(dc->StartPage());
  EXPECT_TRUE(dc->EndPage());  // its sheet goes out in the first write
  EXPECT_TRUE(dc->StartPage());
  EXPECT_FALSE(dc->EndPage());  // the second write fails
  EXPECT_FALSE(dc->StartPage());
  EXPECT_FALSE(dc->EndDoc());
  EXPECT_EQ(tova::spooler::SpooledJobById(job).chunks.size(), 1u) << "nothing after the failed write";
}

TEST_F(Documents, CopiesAndResets) {
  auto dc = Open([](DriverDevmode& dm) { dm.pub.dmCopies = 3; });
  DWORD job = dc->StartDoc(u"copies");
  // A reset before the first sheet end changes the copies: a new job start, the header released
  // with the new count, and every sheet end carrying it.
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  dm.pub.dmCopies = 5;
  ASSERT_TRUE(dc->ResetDevice(reinterpret_cast<const BYTE*>(&dm), sizeof dm));
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(dc->StartPage());
    EXPECT_TRUE(dc->EndPage());
  }
  WORD copies = 7, answer = 0;
  EXPECT_EQ(dc->Escape(SETCOPYCOUNT, 2, &copies, 2, &answer), 1u);
  EXPECT_EQ(answer, 7);
  EXPECT_TRUE(dc->StartPage());
  EXPECT_TRUE(dc->EndPage());
  EXPECT_TRUE(dc->EndDoc());
  qp::DocumentView doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front() << "\n" << qp::Describe(doc.frames);
  ASSERT_EQ(doc.beginJobs.size(), 2u);
  EXPECT_EQ(doc.beginJobs[0].copies, 3u);
  EXPECT_EQ(doc.beginJobs[1].copies, 5u);
  ASSERT_TRUE(doc.info);
  EXPECT_EQ(doc.info->copies, 5);
  ASSERT_EQ(doc.sheets.size(), 3u);
  EXPECT_EQ(doc.sheets[0].pageEndValue, 5);
  EXPECT_EQ(doc.sheets[1].pageEndValue, 5);
  EXPECT_EQ(doc.sheets[2].pageEndValue, 7);
}

TEST_F(Documents, AResetPrintsAPartlyFilledNupSheet) {
  auto dc = Open([](DriverDevmode& dm) { dm.priv.nupCode = 2; });
  DWORD job = dc->StartDoc(u"reset");
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(dc->StartPage());
    Pdev(*dc)->page->GetRPL(1)->Rect(110, 10, 120, 20);
    EXPECT_TRUE(dc->EndPage());
  }
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  dm.priv.nupCode = 2;
  dm.pub.dmCopies = 2;
  ASSERT_TRUE(dc->ResetDevice(reinterpret_cast<const BYTE*>(&dm), sizeof dm));
  for (int p = 0; p < 2; ++p) {
    EXPECT_TRUE(dc->StartPage());
    EXPECT_TRUE(dc->EndPage());
  }
  EXPECT_TRUE(dc->EndDoc());
  qp::DocumentView doc = Read(job);
  EXPECT_TRUE(doc.problems.empty()) << doc.problems.front() << "\n" << qp::Describe(doc.frames);
  ASSERT_EQ(doc.sheets.size(), 2u);
  EXPECT_EQ(doc.sheets[0].DataFrames(qp::kClassList), 1u);
  EXPECT_EQ(doc.sheets[1].DataFrames(qp::kClassList), 0u);
  ASSERT_EQ(doc.beginJobs.size(), 2u);
  EXPECT_EQ(doc.beginJobs[1].copies, 2u);
  EXPECT_EQ(doc.sheets[1].pageEndValue, 2);
}

TEST_F(Documents, Escapes) {
  auto dc = Open();
  char text[8] = {};
  EXPECT_EQ(dc->Escape(GETTECHNOLOGY, 0, nullptr, 4, text), 0xFFFFFFFFu);
  EXPECT_EQ(dc->Escape(GETTECHNOLOGY, 0, nullptr, 5, text), 1u);
  EXPECT_STREQ(text, "TOVA");
  DWORD query = SETCOPYCOUNT;
  EXPECT_EQ(dc->Escape(QUERYESCSUPPORT, 4, &query, 0, nullptr), 1u);
  query = 99;
  EXPECT_EQ(dc->Escape(QUERYESCSUPPORT, 4, &query, 0, nullptr), 0u);
  Pdev(*dc)->appFlags1 |= 0x100;
  query = SETCOPYCOUNT;
  EXPECT_EQ(dc->Escape(QUERYESCSUPPORT, 4, &query, 0, nullptr), 0u);
  WORD copies = 4;
  EXPECT_EQ(dc->Escape(SETCOPYCOUNT, 2, &copies, 0, nullptr), 0u);
  EXPECT_EQ(Pdev(*dc)->copies, 1);
}

TEST_F(Documents, ObjectsAreFreedWithTheDocumentAndTheDevice) {
  long before = tova::gdi::EngLiveBlocks(kTagObjects);
  {
    auto dc = Open([](DriverDevmode& dm) { dm.priv.nupCode = 2; });
    DWORD job = dc->StartDoc(u"leaks");
    EXPECT_NE(job, 0u);
    EXPECT_TRUE(dc->StartPage());
    Pdev(*dc)->page->GetRPL(3)->Rect(320, 0, 330, 10);
    EXPECT_TRUE(dc->EndPage());
    EXPECT_TRUE(dc->EndDoc());
    EXPECT_EQ(tova::gdi::EngLiveBlocks(kTagObjects), before);
    // A document left open is freed with the device.
    dc->StartDoc(u"left open");
    EXPECT_TRUE(dc->StartPage());
    Pdev(*dc)->page->GetRPL(3)->Rect(320, 0, 330, 10);
  }
  EXPECT_EQ(tova::gdi::EngLiveBlocks(kTagObjects), before);
}

}  // namespace
