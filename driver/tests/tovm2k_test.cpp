// TOVM2K, the Windows 2000/XP user-mode driver, loaded by name through the GDI front on a machine of
// that flavour: its own entry points, the stretch with a raster operation, text as glyph bitmaps, the
// job stream it writes itself, and what it holds when memory runs out or a device goes mid-document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmode.h"
#include "emulator/jobreader.h"
#include "testbed.h"
#include "tova/test/machine.h"
#include "win/ddi_text.h"
#include "win/gdi_front.h"
#include "win/gdi_objects.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/system.h"
#include "win/wingdi.h"
#include "win/wingdi_text.h"

namespace {

namespace em = tova::emulator;
using tova::gdi::PrinterDevice;

using PFN_StretchBltROP = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*, RECTL*,
                                   RECTL*, POINTL*, ULONG, BRUSHOBJ*, ROP4);

class Tovm2k : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::W2K);
    std::string error;
    ASSERT_TRUE(tova::testbed::InstallVx20({}, &error)) << error;
  }
  void TearDown() override {
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }

  static DriverDevmode Devmode(DWORD appFlags1 = 0) {
    DriverDevmode dm{};
    SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
    dm.priv.AppFlags1 = appFlags1;
    return dm;
  }
  static std::unique_ptr<PrinterDevice> Open(const DriverDevmode& dm) {
    return PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(&dm), sizeof dm);
  }
  // The job stream of a spooled job, read by the emulator.
  static em::JobReport Read(DWORD job, std::vector<em::PageImage>* pages) {
    return em::ReadJobStream(tova::spooler::SpooledJobById(job).Bytes(), {}, pages);
  }
};

TEST_F(Tovm2k, AnswersTheUserModeQueryAndOffersItsEntryTable) {
  HMODULE m = LoadLibraryW((tova::machine::PrinterDriverRoot() + u"\\3\\TOVM2K.DLL").c_str());
  ASSERT_NE(m, nullptr);
  auto query = reinterpret_cast<PFN_DrvQueryDriverInfo>(GetProcAddress(m, "DrvQueryDriverInfo"));
  ASSERT_NE(query, nullptr);
  struct Case {
    DWORD query, size;
    BOOL result;
    DWORD error;
  } cases[] = {{DRVQUERY_USERMODE, 4, TRUE, 0},
               {DRVQUERY_USERMODE, 8, TRUE, 0},
               {DRVQUERY_USERMODE, 2, FALSE, ERROR_INSUFFICIENT_BUFFER},
               {2, 4, FALSE, 0}};
  for (const Case& c : cases) {
    BYTE buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_EQ(query(c.query, buffer, c.size, &needed), c.result) << c.query << " " << c.size;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.result) {
      EXPECT_EQ(tova::LoadLe32(buffer), 1u);
    }
  }
  EXPECT_NE(GetProcAddress(m, "DrvDisableDriver"), nullptr);
  EXPECT_NE(GetProcAddress(m, "DllEntryPoint"), nullptr);

  auto dc = Open(Devmode());
  ASSERT_NE(dc, nullptr) << GetLastError();
  EXPECT_NE(dc->Entry(INDEX_DrvStretchBltROP), nullptr);
  EXPECT_EQ(dc->Entry(INDEX_DrvDestroyFont), nullptr);
  EXPECT_NE(dc->Entry(INDEX_DrvStretchBlt), nullptr);
  dc.reset();
  FreeLibrary(m);
}

TEST_F(Tovm2k, GlyphsAreBitmapsUnlessTheApplicationAsksForPaths) {
  struct Case {
    FLONG type;
    DWORD appFlags1;
    ULONG mode;
  } cases[] = {{FO_TYPE_TRUETYPE, 0, FO_GLYPHBITS},
               {FO_TYPE_TRUETYPE, 0x4000, FO_PATHOBJ},
               {FO_TYPE_TRUETYPE, 0x2000, FO_GLYPHBITS},
               {FO_TYPE_RASTER, 0x4000, FO_GLYPHBITS}};
  for (const Case& c : cases) {
    auto dc = Open(Devmode(c.appFlags1));
    ASSERT_NE(dc, nullptr);
    auto mode = reinterpret_cast<PFN_DrvGetGlyphMode>(dc->Entry(INDEX_DrvGetGlyphMode));
    FONTOBJ fo{};
    fo.flFontType = c.type;
    EXPECT_EQ(mode(dc->Pdev(), &fo), c.mode) << c.type << " " << c.appFlags1;
  }
}

// Source-less raster operations fill the destination with the brush in every rectangle of a complex
// clip; 0xAAAA leaves it, and 0xAAF0 (which uses its mask) is no source-less fill.
TEST_F(Tovm2k, StretchWithRasterOperation) {
  // 300 squares of 8 x 8 pixels, 20 rows of 15, each in its own band row.
  std::vector<RECTL> squares;
  for (LONG r = 0; r < 20; ++r)
    for (LONG c = 0; c < 15; ++c) squares.push_back(RECTL{200 + 40 * c, 300 + 60 * r, 208 + 40 * c, 308 + 60 * r});
  const tova::gdi::Region region = tova::gdi::Region::FromRects(squares);
  ASSERT_EQ(region.RectCount(), 300u);
  struct Case {
    ROP4 rop4;
    BOOL result;
    bool filled;
  } cases[] = {{0xF0F0, TRUE, true}, {0x0000, TRUE, true}, {0xAAAA, TRUE, false}, {0xAAF0, FALSE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rop4);
    auto dc = Open(Devmode());
    ASSERT_NE(dc, nullptr);
    const DWORD job = dc->StartDoc(u"rop");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(dc->StartPage());
    auto stretch = reinterpret_cast<PFN_StretchBltROP>(dc->Entry(INDEX_DrvStretchBltROP));
    tova::gdi::Clip clip = tova::gdi::Clip::Complex(region);
    BRUSHOBJ black{0, nullptr, 0};
    RECTL dst{100, 200, 900, 1600};
    EXPECT_EQ(stretch(dc->DeviceSurface(), nullptr, nullptr, clip.Object(), nullptr, nullptr, nullptr, &dst, nullptr,
                      nullptr, COLORONCOLOR, &black, c.rop4),
              c.result);
    ASSERT_TRUE(dc->EndPage());
    ASSERT_TRUE(dc->EndDoc());
    dc.reset();
    std::vector<em::PageImage> pages;
    const em::JobReport report = Read(job, &pages);
    ASSERT_TRUE(report.ok()) << em::FormatReport(report);
    ASSERT_EQ(pages.size(), 1u);
    std::size_t black_pixels = 0;
    for (std::uint32_t y = 0; y < pages[0].rows; ++y)
      for (std::uint32_t x = 0; x < pages[0].width(); ++x) black_pixels += pages[0].Pixel(x, y);
    EXPECT_EQ(black_pixels, c.filled ? 300u * 64 : 0u);
    for (const RECTL& s : squares)
      EXPECT_EQ(pages[0].Pixel(std::uint32_t(s.left), std::uint32_t(s.bottom - 1)), c.filled);
  }
}

// Text through the front: drawn as glyph bitmaps, the page has the text and the job stream is whole.
TEST_F(Tovm2k, TextPrintsAsGlyphBitmaps) {
  DriverDevmode dm = Devmode();
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
  ASSERT_NE(dc, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), u"text", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &info);
  ASSERT_GT(job, 0);
  ASSERT_GT(StartPage(dc), 0);
  LOGFONTW lf{};
  lf.lfHeight = 120;
  std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof(u"DejaVu Sans"));
  HFONT font = CreateFontIndirectW(&lf);
  SelectObject(dc, font);
  const std::u16string text = u"HHHH";
  ASSERT_TRUE(TextOutW(dc, 300, 400, text.c_str(), int(text.size())));
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  DeleteObject(font);
  std::vector<em::PageImage> pages;
  const em::JobReport report = Read(DWORD(job), &pages);
  ASSERT_TRUE(report.ok()) << em::FormatReport(report);
  ASSERT_EQ(pages.size(), 1u);
  // The H's stems: black columns in the text's rows, white above them.
  std::size_t inText = 0, above = 0;
  for (std::uint32_t y = 300; y < 560; ++y)
    for (std::uint32_t x = 300; x < 900; ++x) (y < 400 ? above : inText) += pages[0].Pixel(x, y);
  EXPECT_GT(inText, 1000u);
  EXPECT_EQ(above, 0u);
}

// The device starts from the printer's own default device mode when it has one (validated like an
// application's), else from the built-in default.
TEST_F(Tovm2k, StartsFromThePrintersDefaultDevmode) {
  auto sizeWith = [&](const DriverDevmode* printerDefault) {
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    EXPECT_TRUE(OpenPrinterW(const_cast<LPWSTR>(u"VX-20"), &h, &admin));
    DWORD needed = 0;
    GetPrinterW(h, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    EXPECT_TRUE(GetPrinterW(h, 2, buffer.data(), needed, &needed));
    PRINTER_INFO_2W info;
    std::memcpy(&info, buffer.data(), sizeof info);
    DriverDevmode copy{};
    if (printerDefault) {
      copy = *printerDefault;
      info.pDevMode = reinterpret_cast<LPDEVMODEW>(&copy);
      EXPECT_TRUE(SetPrinterW(h, 2, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();
    }
    ClosePrinter(h);
    auto dc = PrinterDevice::Open(u"VX-20", nullptr, 0);
    EXPECT_NE(dc, nullptr);
    return dc ? std::pair<ULONG, ULONG>(dc->Caps().ulHorzRes, dc->Caps().ulVertRes) : std::pair<ULONG, ULONG>();
  };
  const auto builtIn = sizeWith(nullptr);
  ASSERT_LT(builtIn.first, builtIn.second);  // A4 portrait
  DriverDevmode landscape = Devmode();
  landscape.pub.dmOrientation = kOrientationLandscape;
  EXPECT_EQ(sizeWith(&landscape), std::make_pair(builtIn.second, builtIn.first));
  DriverDevmode bad = Devmode();
  bad.pub.dmOrientation = 7;
  bad.pub.dmPaperSize = 9999;
  bad.priv.nupCode = 77;
  EXPECT_EQ(sizeWith(&bad), builtIn) << "a stored device mode is validated like an application's";
}

// A device-mode change inside a document moves the job block with the document: one job stream
// with both sheets, the second in the new orientation.
TEST_F(Tovm2k, ResetInsideADocumentKeepsOneJob) {
  auto dc = Open(Devmode());
  ASSERT_NE(dc, nullptr);
  const DWORD job = dc->StartDoc(u"reset");
  ASSERT_NE(job, 0u);
  auto fill = [&] {
    auto stretch = reinterpret_cast<PFN_StretchBltROP>(dc->Entry(INDEX_DrvStretchBltROP));
    tova::gdi::Clip clip = tova::gdi::Clip::Trivial(RECTL{0, 0, 4000, 4000});
    BRUSHOBJ black{0, nullptr, 0};
    RECTL dst{100, 100, 600, 300};
    return stretch(dc->DeviceSurface(), nullptr, nullptr, clip.Object(), nullptr, nullptr, nullptr, &dst, nullptr,
                   nullptr, COLORONCOLOR, &black, 0xF0F0);
  };
  ASSERT_TRUE(dc->StartPage() && fill() && dc->EndPage());
  DriverDevmode landscape = Devmode();
  landscape.pub.dmOrientation = kOrientationLandscape;
  ASSERT_TRUE(dc->ResetDevice(reinterpret_cast<const BYTE*>(&landscape), sizeof landscape));
  ASSERT_TRUE(dc->StartPage() && fill() && dc->EndPage());
  ASSERT_TRUE(dc->EndDoc());
  dc.reset();
  std::vector<em::PageImage> pages;
  const em::JobReport report = Read(job, &pages);
  ASSERT_TRUE(report.ok()) << em::FormatReport(report);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].rows, pages[1].rows) << "both sheets are described in their feed direction";
  EXPECT_TRUE(pages[0].Pixel(100, 100));
  EXPECT_FALSE(pages[1].Pixel(100, 100)) << "the landscape page is turned on the sheet";
}

// A device disabled inside a document frees the job block with everything it holds; so does every
// document that runs out of memory at any allocation (the sweep).
TEST_F(Tovm2k, NothingIsLeftWhenADeviceGoesOrMemoryRunsOut) {
  auto printDocument = [&](bool end) {
    DriverDevmode dm = Devmode();
    auto dc = Open(dm);
    if (!dc) return false;
    if (!dc->StartDoc(u"sweep") || !dc->StartPage()) return false;
    auto stretch = reinterpret_cast<PFN_StretchBltROP>(dc->Entry(INDEX_DrvStretchBltROP));
    tova::gdi::Clip clip = tova::gdi::Clip::Trivial(RECTL{0, 0, 4000, 4000});
    BRUSHOBJ black{0, nullptr, 0};
    RECTL dst{100, 100, 2000, 300};
    if (!stretch(dc->DeviceSurface(), nullptr, nullptr, clip.Object(), nullptr, nullptr, nullptr, &dst, nullptr,
                 nullptr, COLORONCOLOR, &black, 0xF0F0))
      return false;
    if (!end) return true;  // the device goes with the document open
    return dc->EndPage() && dc->EndDoc();
  };
  ASSERT_TRUE(printDocument(true));  // loads what stays loaded
  const std::int64_t live = tova::fault::LiveBlocks();
  ASSERT_TRUE(printDocument(false));
  EXPECT_EQ(tova::fault::LiveBlocks(), live) << "blocks left by a device disabled inside a document";

  const std::uint64_t before = tova::fault::AllocationRequests();
  ASSERT_TRUE(printDocument(true));
  const std::uint64_t requests = tova::fault::AllocationRequests() - before;
  ASSERT_GT(requests, 10u);
  for (std::uint64_t skip = 0; skip < requests; ++skip) {
    tova::fault::FailAllocations(skip);
    printDocument(true);
    tova::fault::ResetAllocationFaults();
    EXPECT_EQ(tova::fault::LiveBlocks(), live) << "after a failure at allocation " << skip;
  }
}

}  // namespace
