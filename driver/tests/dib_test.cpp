// Device-independent bitmaps through the GDI front into the driver: every depth with its colour
// table (bottom-up and top-down, 1:1 and stretched, StretchDIBits and SetDIBitsToDevice) prints its
// black pixels where they belong, which only the right surface and translation give; bad headers and
// rectangles are refused or cut.
#include <gtest/gtest.h>

#include <cstring>

#include "support/draw_fixture.h"
#include "win/gdi_dib.h"
#include "win/wingdi.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
using tova::test::PageImage;

namespace {

class Dib : public ::testing::Test {
 protected:
  void SetUp() override { tova::spooler::ClearSpooledJobs(); }
};

constexpr LONG kW = 13, kH = 7;
bool Ink(LONG x, LONG y) { return (x + 2 * y) % 3 == 0; }

// A packed bitmap: header, colour table or masks, rows.
struct Packed {
  std::vector<BYTE> info;
  std::vector<BYTE> bits;
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
};

// The test image at `bpp` with black and white as the depth spells them; palettes put black and
// white at unusual indices among coloured entries.
Packed Make(WORD bpp, bool topDown, bool fields565 = false) {
  Packed p;
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = kW;
  h.biHeight = topDown ? -kH : kH;
  h.biPlanes = 1;
  h.biBitCount = bpp;
  h.biCompression = fields565 ? BI_BITFIELDS : BI_RGB;
  std::vector<BYTE> table;
  ULONG black = 0, white = 0;
  auto quad = [&](BYTE r, BYTE g, BYTE b) { table.insert(table.end(), {b, g, r, 0}); };
  if (bpp == 1) {
    quad(255, 255, 255);  // 0 white, 1 black: not the driver's own black-and-white form
    quad(0, 0, 0);
    black = 1;
    white = 0;
  } else if (bpp <= 8) {
    const ULONG n = bpp == 4 ? 16 : 256;
    for (ULONG i = 0; i < n; ++i) quad(BYTE(i * 7), 0, BYTE(255 - i));
    black = bpp == 4 ? 5 : 200;
    white = bpp == 4 ? 9 : 17;
    std::memset(&table[4 * black], 0, 3);
    std::memset(&table[4 * white], 255, 3);
    h.biClrUsed = bpp == 8 ? 0 : 16;  // 0: the whole table
  } else if (bpp == 16) {
    white = fields565 ? 0xFFFF : 0x7FFF;
    if (fields565)
      for (ULONG m : {0xF800u, 0x07E0u, 0x001Fu}) tova::PutLe32(table, m);
  } else {
    white = 0xFFFFFF;
  }
  p.info.resize(sizeof h);
  std::memcpy(p.info.data(), &h, sizeof h);
  p.info.insert(p.info.end(), table.begin(), table.end());
  const std::size_t stride = ((std::size_t(kW) * bpp + 31) / 32) * 4;
  p.bits.assign(stride * kH, 0);
  for (LONG y = 0; y < kH; ++y) {
    BYTE* row = p.bits.data() + stride * std::size_t(topDown ? y : kH - 1 - y);
    for (LONG x = 0; x < kW; ++x) {
      const ULONG v = Ink(x, y) ? black : white;
      switch (bpp) {
        case 1: row[x / 8] |= BYTE(v << (7 - x % 8)); break;
        case 4: row[x / 2] |= BYTE(v << (x % 2 ? 0 : 4)); break;
        case 8: row[x] = BYTE(v); break;
        case 16: tova::StoreLe16(row + 2 * x, std::uint16_t(v)); break;
        default:
          for (int k = 0; k < 3; ++k) row[std::size_t(x) * (bpp / 8) + std::size_t(k)] = BYTE(v >> (8 * k));
      }
    }
  }
  return p;
}

// A page drawn through a device context over the driver; `draw` gets the context.
PageImage DrawPage(const std::function<void(HDC, DEVDATA*)>& draw, PageImage* blank) {
  auto device = OpenDevice();
  DEVDATA* pdev = PdevOf(*device);
  HDC dc = tova::gdi::CreateDCOverDevice(std::move(device));
  EXPECT_NE(dc, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), u"dib", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &info);
  EXPECT_GT(job, 0);
  EXPECT_GT(StartPage(dc), 0);
  pdev->brightnessFactor = 128;
  pdev->contrast = 50;
  *blank = BlankPage(pdev);
  draw(dc, pdev);
  EXPECT_GT(EndPage(dc), 0);
  EXPECT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  auto spooled = tova::spooler::SpooledJobById(DWORD(job));
  tova::qpstream::ChunkedStream stream(spooled.chunks);
  auto sheets = tova::test::RenderSheets(tova::qpstream::ReadDocument(stream.bytes()));
  EXPECT_EQ(sheets.size(), 1u);
  return sheets.empty() ? PageImage() : sheets[0];
}

// Each depth, bottom-up and top-down: 1:1 through StretchDIBits and SetDIBitsToDevice, three times
// larger through StretchDIBits, and mirrored by a negative destination width.
TEST_F(Dib, EveryDepthWithItsColourTable) {
  struct Depth {
    WORD bpp;
    bool fields;
  } depths[] = {{1, false}, {4, false}, {8, false}, {16, false}, {16, true}, {24, false}, {32, false}};
  PageImage expected;
  PageImage page = DrawPage(
      [&](HDC dc, DEVDATA* pdev) {
        pdev->halftone = 1;
        LONG y0 = 100;
        for (const Depth& d : depths)
          for (bool topDown : {false, true}) {
            const Packed p = Make(d.bpp, topDown, d.fields);
            EXPECT_EQ(
                StretchDIBits(dc, 100, y0, kW, kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS, SRCCOPY), kH)
                << d.bpp;
            EXPECT_EQ(SetDIBitsToDevice(dc, 200, y0, kW, kH, 0, 0, 0, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS), kH);
            EXPECT_EQ(StretchDIBits(dc, 300, y0, 3 * kW, 3 * kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS,
                                    SRCCOPY),
                      kH);
            EXPECT_EQ(StretchDIBits(dc, 400 + kW, y0, -kW, kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS,
                                    SRCCOPY),
                      kH);
            for (LONG y = 0; y < 3 * kH; ++y)
              for (LONG x = 0; x < 3 * kW; ++x) {
                if (x < kW && y < kH && Ink(x, y)) {
                  expected.Set(int(100 + x), int(y0 + y));
                  expected.Set(int(200 + x), int(y0 + y));
                  expected.Set(int(400 + kW - 1 - x), int(y0 + y));
                }
                if (Ink(x / 3, y / 3)) expected.Set(int(300 + x), int(y0 + y));
              }
            y0 += 3 * kH + 5;
          }
      },
      &expected);
  EXPECT_EQ(page.Difference(expected), "");
}

// Without the driver's halftoning the engine halftones and hands 1-bit rows back through
// DrvCopyBits; black and white come out the same.
TEST_F(Dib, EngineHalftoningWhenTheSwitchIsOff) {
  PageImage expected;
  PageImage page = DrawPage(
      [&](HDC dc, DEVDATA* pdev) {
        pdev->halftone = 0;
        const Packed p = Make(24, false);
        EXPECT_EQ(
            StretchDIBits(dc, 100, 100, 2 * kW, 2 * kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS, SRCCOPY),
            kH);
        for (LONG y = 0; y < 2 * kH; ++y)
          for (LONG x = 0; x < 2 * kW; ++x)
            if (Ink(x / 2, y / 2)) expected.Set(int(100 + x), int(100 + y));
        // PatBlt: a black brush fill and an inversion.
        SelectObject(dc, GetStockObject(BLACK_BRUSH));
        EXPECT_TRUE(PatBlt(dc, 500, 100, 40, 20, PATCOPY));
        EXPECT_TRUE(PatBlt(dc, 520, 110, 40, 20, DSTINVERT));
        expected.Fill(500, 100, 540, 110);
        expected.Fill(500, 110, 520, 120);
        expected.Fill(540, 110, 560, 130);
        expected.Fill(520, 120, 540, 130);
      },
      &expected);
  EXPECT_EQ(page.Difference(expected), "");
}

// A clip with a hole (complex): the fill and the halftoned image are drawn once per clip rectangle,
// leaving the hole white; a 1-bit black-and-white image goes through the driver's 1-bit path.
TEST_F(Dib, ComplexClipPerRectangle) {
  PageImage expected;
  PageImage page = DrawPage(
      [&](HDC dc, DEVDATA* pdev) {
        pdev->halftone = 1;
        ASSERT_NE(ExcludeClipRect(dc, 120, 120, 140, 130), ERROR);
        SelectObject(dc, GetStockObject(BLACK_BRUSH));
        EXPECT_TRUE(PatBlt(dc, 100, 100, 60, 40, PATCOPY));
        expected.Fill(100, 100, 160, 140);
        for (int y = 120; y < 130; ++y)
          for (int x = 120; x < 140; ++x)
            expected.bits[std::size_t(y) * expected.lineBytes + std::size_t(x / 8)] &= BYTE(~(0x80 >> (x % 8)));
        ASSERT_NE(ExcludeClipRect(dc, 310, 102, 315, 104), ERROR);
        for (WORD bpp : {WORD(24), WORD(1)}) {
          Packed p = Make(bpp, false);
          if (bpp == 1) {  // black 0, white 1: the driver's own form
            std::swap(p.info[40], p.info[44]);
            std::swap(p.info[41], p.info[45]);
            std::swap(p.info[42], p.info[46]);
            for (BYTE& b : p.bits) b = BYTE(~b);
          }
          const int x0 = bpp == 24 ? 300 : 300 + kW + 5;
          EXPECT_EQ(StretchDIBits(dc, x0, 100, kW, kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS, SRCCOPY),
                    kH);
          for (LONG y = 0; y < kH; ++y)
            for (LONG x = 0; x < kW; ++x) {
              const bool hole = x0 + x >= 310 && x0 + x < 315 && 100 + y >= 102 && 100 + y < 104;
              if (Ink(x, y) && !hole) expected.Set(int(x0 + x), int(100 + y));
            }
        }
      },
      &expected);
  EXPECT_EQ(page.Difference(expected), "");
}

// Bad headers, usages and rectangles: refused with the error, or cut to the bitmap.
TEST_F(Dib, BadInputRefusedOrCut) {
  PageImage expected;
  PageImage page = DrawPage(
      [&](HDC dc, DEVDATA*) {
        Packed p = Make(8, false);
        auto header = [&]() -> BITMAPINFOHEADER& { return *reinterpret_cast<BITMAPINFOHEADER*>(p.info.data()); };
        const BITMAPINFOHEADER good = header();
        struct Case {
          const char* what;
          void (*edit)(BITMAPINFOHEADER&);
        } cases[] = {
            {"depth 7", [](BITMAPINFOHEADER& h) { h.biBitCount = 7; }},
            {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }},
            {"height 0", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }},
            {"huge height", [](BITMAPINFOHEADER& h) { h.biHeight = -0x7FFFFFFF; }},
            {"short header", [](BITMAPINFOHEADER& h) { h.biSize = 12; }},
            {"compressed", [](BITMAPINFOHEADER& h) { h.biCompression = 1; }},
            {"8-bit bit fields", [](BITMAPINFOHEADER& h) { h.biCompression = BI_BITFIELDS; }},
        };
        for (const Case& c : cases) {
          header() = good;
          c.edit(header());
          SetLastError(0);
          EXPECT_EQ(StretchDIBits(dc, 10, 10, kW, kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_RGB_COLORS, SRCCOPY),
                    0)
              << c.what;
          EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
          EXPECT_EQ(DibBitsBytes(header()), 0u) << c.what;
        }
        header() = good;
        EXPECT_EQ(DibBitsBytes(header()), p.bits.size());
        EXPECT_EQ(StretchDIBits(dc, 10, 10, kW, kH, 0, 0, kW, kH, p.bits.data(), p.Info(), DIB_PAL_COLORS, SRCCOPY), 0);
        EXPECT_EQ(StretchDIBits(dc, 10, 10, kW, kH, 0, 0, kW, kH, nullptr, p.Info(), DIB_RGB_COLORS, SRCCOPY), 0);
        // 32 bits with masks other than blue, green, red bytes: refused.
        Packed q = Make(32, false);
        reinterpret_cast<BITMAPINFOHEADER*>(q.info.data())->biCompression = BI_BITFIELDS;
        for (ULONG m : {0xFFu, 0xFF00u, 0xFF0000u}) tova::PutLe32(q.info, m);
        EXPECT_EQ(StretchDIBits(dc, 10, 10, kW, kH, 0, 0, kW, kH, q.bits.data(), q.Info(), DIB_RGB_COLORS, SRCCOPY), 0);
        // A source rectangle reaching 10 pixels right of the bitmap: the destination shrinks with it
        // (scale 2: 20 pixels), nothing is read outside.
        EXPECT_EQ(StretchDIBits(dc, 600, 100, 2 * (kW + 10), 2 * kH, 0, 0, kW + 10, kH, p.bits.data(), p.Info(),
                                DIB_RGB_COLORS, SRCCOPY),
                  kH);
        for (LONG y = 0; y < 2 * kH; ++y)
          for (LONG x = 0; x < 2 * kW; ++x)
            if (Ink(x / 2, y / 2)) expected.Set(int(600 + x), int(100 + y));
        // SetDIBitsToDevice with more lines than the bitmap and a start beyond it.
        EXPECT_EQ(SetDIBitsToDevice(dc, 10, 300, kW, kH, 0, 0, kH + 5, 100, p.bits.data(), p.Info(), DIB_RGB_COLORS),
                  0);
        // Outside a page: refused.
      },
      &expected);
  EXPECT_EQ(page.Difference(expected), "");
}

}  // namespace
