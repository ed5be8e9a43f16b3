// Brushes and pens: grey ids of solid colours, realised hatch and pattern brushes, and the patterns the
// renderer paints with them.
#include <gtest/gtest.h>

#include "../src/drawing/drawing.h"
#include "support/draw_fixture.h"
#include "win/gdi_objects.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
using tova::test::PageImage;
namespace gdi = tova::gdi;

namespace {

// Solid colours to grey ids: the red example (grey 76 at brightness 50, contrast 50: 0x8300 + 180),
// white, contrast and brightness changes, 300 dpi.
TEST(Brushes, SolidColoursBecomeGreyIds) {
  struct Case {
    const char* what;
    WORD dpi;
    WORD brightness;
    BYTE contrast;
    ULONG colour;
    WORD brush;
    WORD pen;
  } cases[] = {
      {"red", 600, 50, 50, 0x0000FF, 0x8300 + 180, 0x8300 + 180},
      {"white", 600, 50, 50, 0xFFFFFF, 0x8300, 0x8300},
      {"white at 300 dpi", 300, 50, 50, 0xFFFFFF, 0x8100, 0x8100},
      {"red at 300 dpi", 300, 50, 50, 0x0000FF, 0x8100 + 45, 0x8100 + 45},
      {"black", 600, 50, 50, 0x000000, 0x8400, 0x8400},
      {"red, contrast 0: the pivot", 600, 50, 0, 0x0000FF, 0x8300 + 128, 0x8300 + 180},
      {"red, contrast 100: below the threshold", 600, 50, 100, 0x0000FF, 0x8400, 0x8300 + 180},
      {"grey, contrast 100: above it", 600, 50, 100, 0x808080, 0x8301, 0x8300 + 128},
      {"red, contrast 75: twice as steep", 600, 50, 75, 0x0000FF, 0x8300 + 232, 0x8300 + 180},
      {"red, brightness 75", 600, 75, 50, 0x0000FF, 0x8300 + 52, 0x8300 + 180},
  };
  for (const Case& c : cases) {
    DEVDATA d{};
    d.resolution = c.dpi;
    d.brightness = c.brightness;
    d.brightnessFactor = c.brightness * 256u / 100;
    d.contrast = c.contrast;
    EXPECT_EQ(RealizeHalftoneBrush(&d, c.colour), c.brush) << c.what;
    EXPECT_EQ(RealizePen(&d, c.colour), c.pen) << c.what;
  }
  DEVDATA d{};
  for (int which = 1; which <= 3; ++which)
    EXPECT_EQ(GetRGBComponent(&d, 0xFFFFFF, which), 0xFFu) << "white stays white";
  EXPECT_EQ(GetRGBComponent(&d, 0x123456, 1), 0x56u);
  EXPECT_EQ(GetRGBComponent(&d, 0x123456, 3), 0x12u);
}

// 8 x 8 to 32 x 32: AppFlags2 0x8 makes every bit a 4 x 4 block, 0x4 a 2 x 2 block tiled twice, none
// tiles the pattern four times.
TEST(Brushes, PatternExpansion) {
  const BYTE in[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
  auto bit = [](const BYTE* p, int x, int y) { return (p[4 * y + x / 8] >> (7 - x % 8)) & 1; };
  for (DWORD flags : {0x8u, 0x4u, 0x0u}) {
    BYTE out[128];
    ExpandPattern8(flags, in, out);
    int scale = flags == 0x8 ? 4 : flags == 0x4 ? 2 : 1, period = 8 * scale;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        int sx = (x % period) / scale, sy = (y % period) / scale;
        EXPECT_EQ(bit(out, x, y), (sx == 0 && sy == 0) || (sx == 7 && sy == 7) ? 1 : 0)
            << "flags " << flags << " at " << x << "," << y;
      }
  }
}

class BrushPages : public ::testing::Test {
 protected:
  void SetUp() override { tova::spooler::ClearSpooledJobs(); }
  // Fills `rect` with the brush through the output layer, the brush bound to the device as GDI binds it.
  static void Fill(tova::gdi::PrinterDevice& dc, DEVDATA* pdev, gdi::Brush& brush, RECTL rect,
                   PFN_DrvRealizeBrush realize = nullptr) {
    if (!realize) realize = reinterpret_cast<PFN_DrvRealizeBrush>(dc.Entry(INDEX_DrvRealizeBrush));
    brush.Bind(realize, dc.DeviceSurface(), 0xFFFFFF, false);
    pdev->rop4 = 0xF0F0;
    ASSERT_TRUE(OutputRect(pdev, &rect, nullptr, nullptr, nullptr, brush.Object(), 0xF0));
  }
};

bool Bit(const BYTE* pattern, int x, int y) { return (pattern[4 * (y % 32) + (x % 32) / 8] >> (7 - x % 8)) & 1; }

// A hatch brush: the hatch's lines in the line colour's grey, the rest in the background's; in
// landscape GDI's horizontal hatch takes the vertical pattern.
TEST_F(BrushPages, HatchBrushes) {
  for (bool landscape : {false, true}) {
    auto dc = OpenDevice([&](DriverDevmode& d) { d.pub.dmOrientation = landscape ? 2 : 1; });
    gdi::BrushSpec spec;
    spec.kind = gdi::BrushSpec::Kind::Hatch;
    spec.hatch = HS_HORIZONTAL;
    spec.color = 0x000000;
    spec.background = 0xC0C0C0;
    gdi::Brush brush(spec);
    DEVDATA* pdev = PdevOf(*dc);
    const int level1 = GreyLevel(pdev, 0x000000), level0 = GreyLevel(pdev, 0xC0C0C0);
    const BYTE* hatch = tova::halftone::EntryPattern(pdev->halftonePatternBlock, landscape ? 2 : 1);
    PageImage expected = BlankPage(pdev);
    PageImage page = PrintPage(*dc, [&](DEVDATA* d) {
      Fill(*dc, d, brush, RECTL{200, 300, 400, 360});
      // Drawn again, the brush's downloaded pattern is selected again, not downloaded anew.
      const WORD next = d->session->nextFree();
      Fill(*dc, d, brush, RECTL{200, 360, 400, 420});
      EXPECT_EQ(d->session->nextFree(), next);
      auto* rb = static_cast<const RealizedBrush*>(BRUSHOBJ_pvGetRbrush(brush.Object()));
      ASSERT_NE(rb, nullptr);
      EXPECT_EQ(rb->id, landscape ? 0x8001 : 0x8000);
      EXPECT_EQ(rb->hatch, HS_HORIZONTAL);
    });
    RECTL area{200, 300, 400, 420};
    if (landscape) LandscapeConvRect(pdev, &area);
    for (int y = area.top; y < area.bottom; ++y)
      for (int x = area.left; x < area.right; ++x)
        if (Bit(hatch, x, y) ? GreyInk(pdev, level1, x, y) : GreyInk(pdev, level0, x, y)) expected.Set(x, y);
    EXPECT_EQ(page.Difference(expected), "") << (landscape ? "landscape" : "portrait");
    EXPECT_EQ(brush.Realizations(), 1);
  }
}

// Pattern brushes: a 1-bit pattern mixed with its two colours, 8 x 8 grown to 32 x 32 by AppFlags2;
// a 24-bit pattern black where its pixels are dark, with no mixing.
TEST_F(BrushPages, PatternBrushes) {
  auto dc = OpenDevice();
  DEVDATA* pdev = PdevOf(*dc);
  const BYTE rows[8] = {0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F};
  gdi::BrushSpec mono;
  mono.kind = gdi::BrushSpec::Kind::Pattern;
  mono.patternFormat = BMF_1BPP;
  for (BYTE r : rows) mono.patternBits.insert(mono.patternBits.end(), {r, 0, 0, 0});
  mono.patternColors[0] = 0xFFFFFF;  // bit 0 white
  mono.patternColors[1] = 0x000000;  // bit 1 black
  gdi::BrushSpec rgb;
  rgb.kind = gdi::BrushSpec::Kind::Pattern;
  rgb.patternFormat = BMF_24BPP;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      BYTE v = (x + y) % 3 == 0 ? 0x20 : 0xE0;  // dark on every third diagonal
      rgb.patternBits.insert(rgb.patternBits.end(), {v, v, v});
    }
  }
  gdi::Brush a(mono), b(rgb);
  PageImage expected = BlankPage(pdev);
  PageImage page = PrintPage(*dc, [&](DEVDATA* d) {
    d->appFlags2 = 0x8;  // every pattern bit 4 x 4 pixels
    Fill(*dc, d, a, RECTL{0, 0, 64, 64});
    d->appFlags2 = 0;
    Fill(*dc, d, b, RECTL{100, 0, 164, 64});
  });
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      bool bit = (rows[(y % 32) / 4] >> (7 - (x % 32) / 4)) & 1;
      if (bit) expected.Set(x, y);                                     // black on 1 bits; white's pattern has no ink
      if (((100 + x) % 8 + y % 8) % 3 == 0) expected.Set(100 + x, y);  // the pattern is anchored to the page
    }
  EXPECT_EQ(page.Difference(expected), "");
}

// A pattern surface that is neither 1 nor 24 bits a pixel is read by its own format: 8-bit indices
// through the colour table, 4-bit nibbles.
TEST_F(BrushPages, PalettePatternsAreReadByTheirFormat) {
  auto dc = OpenDevice();
  static BYTE bits8[8 * 8], bits4[8 * 4];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      bits8[8 * y + x] = BYTE(x == y ? 2 : 1);
      bits4[4 * y + x / 2] |= BYTE((x == 7 - y ? 2 : 1) << ((x & 1) ? 0 : 4));
    }
  static SURFOBJ surface;
  static ULONG table[3] = {0x000000, 0xFFFFFF, 0x000000};
  static XLATEOBJ xlo;
  xlo = XLATEOBJ{0, XO_TABLE, 0, 0, 3, table};
  // The engine hands the 1-bit pattern it made; this realisation hands the driver a palette surface.
  PFN_DrvRealizeBrush entry = reinterpret_cast<PFN_DrvRealizeBrush>(dc->Entry(INDEX_DrvRealizeBrush));
  static PFN_DrvRealizeBrush driver;
  driver = entry;
  auto realize = [](BRUSHOBJ* bo, SURFOBJ* target, SURFOBJ*, SURFOBJ* mask, XLATEOBJ*, ULONG hatch) -> BOOL {
    return driver(bo, target, &surface, mask, &xlo, hatch);
  };
  gdi::BrushSpec spec;
  spec.kind = gdi::BrushSpec::Kind::Pattern;
  spec.patternBits.assign(32, 0);
  gdi::Brush b8(spec), b4(spec);
  PageImage expected = BlankPage(PdevOf(*dc));
  PageImage page = PrintPage(*dc, [&](DEVDATA* d) {
    surface = SURFOBJ{};
    surface.sizlBitmap = {8, 8};
    surface.pvScan0 = surface.pvBits = bits8;
    surface.cjBits = sizeof bits8;
    surface.lDelta = 8;
    surface.iBitmapFormat = BMF_8BPP;
    Fill(*dc, d, b8, RECTL{0, 0, 32, 32}, realize);
    ASSERT_NE(BRUSHOBJ_pvGetRbrush(b8.Object()), nullptr);
    surface.pvScan0 = surface.pvBits = bits4;
    surface.cjBits = sizeof bits4;
    surface.lDelta = 4;
    surface.iBitmapFormat = BMF_4BPP;
    Fill(*dc, d, b4, RECTL{64, 0, 96, 32}, realize);
    ASSERT_NE(BRUSHOBJ_pvGetRbrush(b4.Object()), nullptr);
    // Rows that would lie outside the surface's bits refuse the brush.
    surface.cjBits = 8;
    gdi::Brush shortBits(spec);
    shortBits.Bind(realize, dc->DeviceSurface(), 0xFFFFFF, false);
    EXPECT_EQ(BRUSHOBJ_pvGetRbrush(shortBits.Object()), nullptr);
  });
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      if (x % 8 == y % 8) expected.Set(x, y);
      if (x % 8 == 7 - y % 8) expected.Set(64 + x, y);
    }
  EXPECT_EQ(page.Difference(expected), "");
}

TEST(Brushes, RealizeRefusesAnInvalidDevice) {
  SURFOBJ target{};
  DEVDATA bad{};
  target.dhpdev = reinterpret_cast<DHPDEV>(&bad);
  SetLastError(0);
  EXPECT_FALSE(DrvRealizeBrush(nullptr, &target, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
