// Bit-block transfers and halftoning: the pages the renderer draws from what DrvBitBlt, DrvCopyBits
// and DrvStretchBlt write, against references drawn here (1-bit images across bands and rotated for
// landscape, source-less raster operations, grey levels screened with the dither matrix, scaling and
// mirroring), and refusals of bad input.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../src/bitmaps/bitblt.h"
#include "../src/docflow/rplobj.h"
#include "../src/docflow/session.h"
#include "support/draw_fixture.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
using tova::test::PageImage;
namespace rpl = tova::rpl;

namespace {

class Blt : public ::testing::Test {
 protected:
  void SetUp() override { tova::spooler::ClearSpooledJobs(); }
};

// A source surface with its bits (rows top to bottom).
struct Source {
  std::vector<BYTE> bits;
  SURFOBJ so{};
  Source(ULONG format, int bpp, LONG width, LONG height) {
    const LONG stride = ((width * bpp + 31) / 32) * 4;
    bits.assign(std::size_t(stride * height), 0);
    so.sizlBitmap = {width, height};
    so.pvBits = so.pvScan0 = bits.data();
    so.lDelta = stride;
    so.cjBits = ULONG(bits.size());
    so.iBitmapFormat = format;
    so.iType = STYPE_BITMAP;
  }
  BYTE* Row(LONG y) { return bits.data() + std::size_t(y * so.lDelta); }
  void SetBit(LONG x, LONG y, bool one) {
    if (one)
      Row(y)[x / 8] |= BYTE(0x80 >> (x % 8));
    else
      Row(y)[x / 8] &= BYTE(~(0x80 >> (x % 8)));
  }
  bool Bit(LONG x, LONG y) { return (Row(y)[x / 8] >> (7 - x % 8)) & 1; }
  void Rgb(LONG x, LONG y, BYTE level) {  // 24 bits: blue, green, red
    for (int k = 0; k < 3; ++k) Row(y)[3 * x + k] = level;
  }
};

struct Xlate {
  std::vector<ULONG> table;
  XLATEOBJ xo{};
  explicit Xlate(std::vector<ULONG> t) : table(std::move(t)) {
    xo.flXlate = table.empty() ? XO_TRIVIAL : XO_TABLE;
    xo.cEntries = ULONG(table.size());
    xo.pulXlate = table.empty() ? nullptr : table.data();
  }
};

Xlate BlackWhite() { return Xlate({0x000000, 0xFFFFFF}); }

// Bitmap resources made for a band.
int Bitmaps(DEVDATA* pdev, WORD band) {
  int n = 0;
  for (WORD slot = 0; slot < Session::kSlots; ++slot)
    if (auto* bm = dynamic_cast<BMobj*>(pdev->session->At(slot)); bm && bm->HasRows() && bm->bandIndex() == band) ++n;
  return n;
}

Source RandomMono(LONG width, LONG height, unsigned seed) {
  Source s(BMF_1BPP, 1, width, height);
  std::mt19937 rng(seed);
  for (auto& b : s.bits) b = BYTE(rng());
  return s;
}

// ---- 1-bit sources -----------------------------------------------------------------------------------

// A 1-bit image placed across three bands (at an odd column and source point, so that rows start
// inside a byte): its 0 bits print black exactly where they belong, in portrait and rotated for
// landscape; wide images go out as one bitmap resource per band, narrow ones as inline bitmaps.
TEST_F(Blt, OneBitImagesAcrossBandsAndLandscape) {
  for (bool landscape : {false, true}) {
    for (LONG width : {100, 32}) {
      auto dc = OpenDevice([&](DriverDevmode& d) {
        if (landscape) d.pub.dmOrientation = 2;
        d.pub.dmPrintQuality = d.pub.dmYResolution = 600;
      });
      SURFOBJ* device = dc->DeviceSurface();
      Source img = RandomMono(width + 5, 700, unsigned(width));
      Xlate bw = BlackWhite();
      PageImage expected;
      PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
        expected = BlankPage(pdev);
        const LONG rpb = pdev->rowsPerBand;
        const LONG top = rpb - 7, rows = 2 * rpb + 14;  // rows of three bands
        ASSERT_LE(rows, 700);
        RECTL dst{37, top, 37 + width, top + rows};
        POINTL sp{3, 2};
        ASSERT_TRUE(DrvBitBlt(device, &img.so, nullptr, nullptr, &bw.xo, &dst, &sp, nullptr, nullptr, nullptr, 0xCCCC));
        const LONG L = LandscapeLength(pdev);
        for (LONG y = 0; y < rows; ++y)
          for (LONG x = 0; x < width; ++x)
            if (!img.Bit(sp.x + x, sp.y + y)) {
              if (landscape)
                expected.Set(int(top + y), int(L - 1 - (37 + x)));
              else
                expected.Set(int(37 + x), int(top + y));
            }
        if (!landscape) {
          for (WORD band = 0; band < 3; ++band) {
            EXPECT_EQ(Bitmaps(pdev, band), width <= 32 ? 0 : 1) << band;
          }
        }
      });
      EXPECT_EQ(page.Difference(expected), "") << "landscape " << landscape << " width " << width;
    }
  }
}

// One row in landscape is a pixel column (BitmapV), cut at band edges; a source point left of the
// source and a destination beyond the page are cut, not read or written outside.
TEST_F(Blt, LandscapeRowAndCutEdges) {
  auto dc = OpenDevice([](DriverDevmode& d) {
    d.pub.dmOrientation = 2;
    d.pub.dmPrintQuality = d.pub.dmYResolution = 300;
  });
  SURFOBJ* device = dc->DeviceSurface();
  Source img = RandomMono(900, 40, 7);
  Xlate bw = BlackWhite();
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    const LONG L = LandscapeLength(pdev);
    RECTL row{20, 300, 920, 301};
    POINTL sp{0, 5};
    ASSERT_TRUE(DrvBitBlt(device, &img.so, nullptr, nullptr, &bw.xo, &row, &sp, nullptr, nullptr, nullptr, 0xCCCC));
    for (LONG x = 0; x < 900; ++x)
      if (!img.Bit(x, 5)) expected.Set(300, int(L - 1 - (20 + x)));
    // Source point (-10, -4): the image starts 10 columns and 4 rows further in.
    RECTL dst{1000, 500, 1100, 540};
    POINTL neg{-10, -4};
    ASSERT_TRUE(DrvBitBlt(device, &img.so, nullptr, nullptr, &bw.xo, &dst, &neg, nullptr, nullptr, nullptr, 0xCCCC));
    for (LONG y = 504; y < 540; ++y)
      for (LONG x = 1010; x < 1100; ++x)
        if (!img.Bit(x - 1010, y - 504)) expected.Set(int(y), int(L - 1 - x));
    // Wholly off the page: nothing.
    RECTL off{-500, -500, -10, -10};
    POINTL zero{0, 0};
    EXPECT_TRUE(DrvBitBlt(device, &img.so, nullptr, nullptr, &bw.xo, &off, &zero, nullptr, nullptr, nullptr, 0xCCCC));
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// A glyph image for the text output: 1 is black, drawn where the destination says (no cut to the
// page, no inversion), split at a band edge.
TEST_F(Blt, GlyphImagesAsTheyAre) {
  auto dc = OpenDevice();
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    Source glyph = RandomMono(21, 30, 11);
    const LONG top = pdev->rowsPerBand - 10;
    RECTL dst{500, top, 521, top + 30};
    POINTL sp{0, 0};
    ASSERT_TRUE(
        BitBltGuts(pdev, 21, 30, glyph.so.lDelta, glyph.bits.data(), nullptr, &dst, &sp, rpl::kBlackBrush, 0xCC));
    for (LONG y = 0; y < 30; ++y)
      for (LONG x = 0; x < 21; ++x)
        if (glyph.Bit(x, y)) expected.Set(int(500 + x), int(top + y));
    EXPECT_FALSE(BitBltGuts(pdev, 21, 30, 2, glyph.bits.data(), nullptr, &dst, &sp, rpl::kBlackBrush, 0xCC));
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// ---- Source-less raster operations -------------------------------------------------------------------

// Each source-less ROP4 on a half-black area: the result per destination pixel (black is 0 in the
// operations' terms: a black pattern XOR leaves the destination, AND blackens it), with a solid
// black brush or none; clipped by a rectangular clip; 0xAAAA draws nothing.
TEST_F(Blt, SourcelessRopsTable) {
  auto dc = OpenDevice();
  SURFOBJ* device = dc->DeviceSurface();
  BRUSHOBJ black{0, nullptr, 0};
  struct Case {
    ROP4 rop;
    bool brush;
    bool onWhite, onBlack;  // the result on a white and on a black pixel
  } cases[] = {
      {0xF0F0, true, true, true},   {0x0000, false, true, true},  {0xFFFF, false, false, false},
      {0x5555, false, true, false}, {0xAAAA, false, false, true}, {0x5A5A, true, false, true},
      {0x0F0F, true, false, false}, {0xA0A0, true, true, true},   {0xFAFA, true, false, true},
  };
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    int i = 0;
    for (const Case& c : cases) {
      const LONG x = 100 + 120 * i++;
      RECTL half{x, 300, x + 50, 400};
      RECTL area{x, 300, x + 100, 400};
      ASSERT_TRUE(OutputRect(pdev, &half, nullptr, nullptr, nullptr, &black, 0xF0));
      CLIPOBJ clip{};
      clip.iDComplexity = DC_RECT;
      clip.rclBounds = RECTL{x, 320, x + 100, 380};
      ASSERT_TRUE(DrvBitBlt(device, nullptr, nullptr, &clip, nullptr, &area, nullptr, nullptr,
                            c.brush ? &black : nullptr, nullptr, c.rop))
          << std::hex << c.rop;
      for (LONG y = 300; y < 400; ++y)
        for (LONG px = x; px < x + 100; ++px) {
          const bool wasBlack = px < x + 50;
          const bool inside = y >= 320 && y < 380;
          if (inside ? (wasBlack ? c.onBlack : c.onWhite) : wasBlack) expected.Set(int(px), int(y));
        }
    }
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// 0xAAF0 uses its mask (pattern where the mask is set, destination elsewhere): it is no source-less
// fill that would paint the whole area and ignore the mask.
TEST_F(Blt, MaskedPatternIsNoSourcelessFill) {
  auto dc = OpenDevice();
  SURFOBJ* device = dc->DeviceSurface();
  BRUSHOBJ black{0, nullptr, 0};
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    expected = BlankPage(pdev);
    RECTL area{100, 300, 400, 400};
    EXPECT_FALSE(
        DrvBitBlt(device, nullptr, nullptr, nullptr, nullptr, &area, nullptr, nullptr, &black, nullptr, 0xAAF0));
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// ---- Halftoning --------------------------------------------------------------------------------------

// The threshold the screen uses at a device pixel, worked out here from the matrix tables.
int Threshold(const DEVDATA* pdev, LONG row, LONG col) {
  const int n = pdev->resolution >= 600 ? 16 : 8;
  if (pdev->ditherBlock && pdev->ditherBlockSize >= DWORD(n * n))
    return std::clamp(pdev->ditherBlock[(row % n) * n + col % n] * (n == 8 ? 4 : 1), 1, 255);
  return (n == 16 ? gCoarse_600_16x16_1 : gCoarse_300_8x8_1)[(row % n) * n + col % n];
}

// The grey level of a 24-bit grey pixel: the three weighted components, each truncated.
int Level24(int c) { return c * 30 / 100 + (c == 255 ? 1 : 0) + c * 59 / 100 + c * 11 / 100; }

// A grey ramp of a 24-bit image screened by the driver: a pixel is black exactly where its grey
// level is below the matrix threshold at its device position, in portrait and landscape (one row
// there drawn as a pixel column); white prints nothing and black everything.
TEST_F(Blt, GreyLevelsScreenedWithTheDitherMatrix) {
  const BYTE levels[] = {0, 40, 128, 129, 200, 254, 255};
  for (int dpi : {300, 600})
    for (bool landscape : {false, true}) {
      auto dc = OpenDevice([&](DriverDevmode& d) {
        if (landscape) d.pub.dmOrientation = 2;
        d.pub.dmPrintQuality = d.pub.dmYResolution = short(dpi);
      });
      SURFOBJ* device = dc->DeviceSurface();
      Source img(BMF_24BPP, 24, 7 * 20, 90);
      for (LONG y = 0; y < 90; ++y)
        for (LONG x = 0; x < 140; ++x) img.Rgb(x, y, levels[x / 20]);
      Xlate none({});
      PageImage expected;
      PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
        pdev->brightnessFactor = 128;
        pdev->contrast = 50;
        pdev->halftone = 1;
        pdev->halftonePattern = 1;
        expected = BlankPage(pdev);
        RECTL dst{203, pdev->rowsPerBand - 30, 343, pdev->rowsPerBand + 60};
        POINTL sp{0, 0};
        ASSERT_TRUE(
            DrvBitBlt(device, &img.so, nullptr, nullptr, &none.xo, &dst, &sp, nullptr, nullptr, nullptr, 0xCCCC));
        // One row (in landscape a pixel column of its own) screened at the same device positions.
        RECTL line{203, 700, 343, 701};
        ASSERT_TRUE(
            DrvBitBlt(device, &img.so, nullptr, nullptr, &none.xo, &line, &sp, nullptr, nullptr, nullptr, 0xCCCC));
        const LONG L = LandscapeLength(pdev);
        for (const RECTL& r : {dst, line})
          for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x) {
              const LONG col = landscape ? y : x, row = landscape ? L - 1 - x : y;
              if (Level24(levels[(x - r.left) / 20]) < Threshold(pdev, row, col)) expected.Set(int(col), int(row));
            }
      });
      EXPECT_EQ(page.Difference(expected), "") << dpi << " dpi, landscape " << landscape;
    }
}

TEST(Halftone, MatricesAndContrast) {
  // The 600-dpi matrix: its two known rows, every threshold 1 to 254 and each appearing twice.
  const BYTE row0[16] = {234, 171, 51, 27, 7, 59, 147, 221, 231, 169, 49, 25, 5, 58, 145, 217};
  EXPECT_TRUE(std::equal(row0, row0 + 16, gCoarse_600_16x16_1));
  EXPECT_EQ(gCoarse_600_16x16_1[16], 163);
  EXPECT_EQ(gCoarse_600_16x16_1[31], 153);
  std::map<int, int> seen;
  for (BYTE t : gCoarse_600_16x16_1) {
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 254);
    ++seen[t];
  }
  for (auto [t, n] : seen) EXPECT_EQ(n % 2, 0) << t;
  EXPECT_EQ(gCoarse_300_8x8_1[0], 228);
  EXPECT_EQ(gCoarse_300_8x8_1[63], 248);
  // Scale3 rounds half away from zero and saturates.
  EXPECT_EQ(Scale3(5, 1, 2), 3);
  EXPECT_EQ(Scale3(-5, 1, 2), -3);
  EXPECT_EQ(Scale3(1, 1, 0), 32767);
  EXPECT_EQ(Scale3(-1, 1, 0), -32767);
  EXPECT_EQ(Scale3(100000, 1, 1), 32767);
  // Contrast: 50 is neutral, 100 a hard step at the pivot, 0 flat at the pivot, 75 doubles.
  BYTE t[256];
  InitContrast(t, 50, 128);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t[v], v);
  InitContrast(t, 100, 128);
  EXPECT_EQ(t[127], 0);
  EXPECT_EQ(t[128], 255);
  InitContrast(t, 0, 128);
  EXPECT_EQ(t[0], 128);
  EXPECT_EQ(t[255], 128);
  InitContrast(t, 75, 128);
  EXPECT_EQ(t[138], 148);
  EXPECT_EQ(t[100], 72);
  EXPECT_EQ(t[250], 255);
  EXPECT_EQ(t[5], 0);
}

// Scaling by odd factors up and down with a palettized source, a mirrored destination, a source
// hanging beyond its surface, and the reduction limit.
TEST_F(Blt, ScalingMirroringAndLimits) {
  auto dc = OpenDevice([](DriverDevmode& d) { d.pub.dmPrintQuality = d.pub.dmYResolution = 300; });
  SURFOBJ* device = dc->DeviceSurface();
  Source img(BMF_8BPP, 8, 7, 5);
  std::mt19937 rng(3);
  for (LONG y = 0; y < 5; ++y)
    for (LONG x = 0; x < 7; ++x) img.Row(y)[x] = BYTE(rng() % 2);
  Xlate pal({0x000000, 0xFFFFFF});
  auto srcOf = [&](LONG i, LONG D, LONG S) { return LONG(D < S ? i * S / D : ((i + 1) * S - 1) / D); };
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    pdev->brightnessFactor = 128;
    pdev->contrast = 50;
    pdev->halftonePattern = 1;
    expected = BlankPage(pdev);
    struct Case {
      RECTL dst;
      RECTL src;
    } cases[] = {
        {{100, 100, 121, 125}, {0, 0, 7, 5}},   // 3 x 5 up
        {{200, 100, 213, 111}, {0, 0, 7, 5}},   // odd factors 13/7, 11/5
        {{300, 100, 303, 103}, {0, 0, 7, 5}},   // down
        {{421, 100, 400, 105}, {0, 0, 7, 5}},   // right to left: mirrored
        {{500, 100, 570, 150}, {0, 0, 17, 5}},  // 10 columns beyond the source
    };
    for (const Case& c : cases) {
      RECTL d = c.dst, s = c.src;
      POINTL org{0, 0};
      ASSERT_TRUE(DrvStretchBlt(device, &img.so, nullptr, nullptr, &pal.xo, nullptr, &org, &d, &s, nullptr, HALFTONE));
      RECTL n = c.dst;
      const bool mirror = n.right < n.left;
      if (mirror) std::swap(n.left, n.right);
      LONG sw = c.src.right, dw = n.right - n.left;
      if (sw > 7) {  // cut: the destination shrinks by the overrun times its scale
        n.right -= (sw - 7) * dw / sw;
        sw = 7;
        dw = n.right - n.left;
      }
      const LONG dh = n.bottom - n.top;
      for (LONG y = 0; y < dh; ++y)
        for (LONG x = 0; x < dw; ++x) {
          LONG j = srcOf(x, dw, sw);
          if (mirror) j = sw - 1 - j;
          if (img.Row(srcOf(y, dh, 5))[j] == 0) expected.Set(int(n.left + x), int(n.top + y));
        }
    }
    // Reduction: 15 on both axes is refused, 14 screened.
    Source big(BMF_8BPP, 8, 15, 15);
    RECTL one{700, 100, 701, 101}, all15{0, 0, 15, 15}, all14{0, 0, 14, 14};
    POINTL org{0, 0};
    EXPECT_FALSE(
        DrvStretchBlt(device, &big.so, nullptr, nullptr, &pal.xo, nullptr, &org, &one, &all15, nullptr, HALFTONE));
    EXPECT_TRUE(
        DrvStretchBlt(device, &big.so, nullptr, nullptr, &pal.xo, nullptr, &org, &one, &all14, nullptr, HALFTONE));
    expected.Set(700, 100);  // index 0: black
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// Bad input: refused (FALSE) or cut without a crash.
TEST_F(Blt, BadInputRefusedOrCut) {
  auto dc = OpenDevice();
  SURFOBJ* device = dc->DeviceSurface();
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    pdev->halftone = 1;
    POINTL org{0, 0};
    RECTL dst{10, 10, 20, 20}, src{0, 0, 4, 4};
    Xlate none({}), empty({}), pal({0, 0xFFFFFF});
    empty.xo.flXlate = XO_TABLE;  // a table of no entries
    Source rgb(BMF_24BPP, 24, 4, 4);
    // Count-0 colour table for a palettized source: refused.
    Source p8(BMF_8BPP, 8, 4, 4);
    EXPECT_FALSE(
        DrvStretchBlt(device, &p8.so, nullptr, nullptr, &empty.xo, nullptr, &org, &dst, &src, nullptr, HALFTONE));
    // Unknown format, missing bits, a stride shorter than a row: refused.
    Source odd = rgb;
    odd.so.pvScan0 = odd.bits.data();
    odd.so.iBitmapFormat = 9;
    EXPECT_FALSE(
        DrvStretchBlt(device, &odd.so, nullptr, nullptr, &none.xo, nullptr, &org, &dst, &src, nullptr, HALFTONE));
    Source shortRows = rgb;
    shortRows.so.pvScan0 = shortRows.bits.data();
    shortRows.so.lDelta = 4;
    EXPECT_FALSE(
        DrvStretchBlt(device, &shortRows.so, nullptr, nullptr, &none.xo, nullptr, &org, &dst, &src, nullptr, HALFTONE));
    // Zero-sized source rectangle or surface: nothing drawn.
    RECTL flat{0, 0, 0, 4};
    EXPECT_TRUE(
        DrvStretchBlt(device, &rgb.so, nullptr, nullptr, &none.xo, nullptr, &org, &dst, &flat, nullptr, HALFTONE));
    // A huge stretch: 1 x 1 to a million columns is refused; to the page's width it is cut.
    RECTL huge{0, 30, 1000000, 31}, unit{0, 0, 1, 1};
    EXPECT_FALSE(
        DrvStretchBlt(device, &rgb.so, nullptr, nullptr, &none.xo, nullptr, &org, &huge, &unit, nullptr, HALFTONE));
    RECTL wide{-30000, 40, 30000, 41};
    EXPECT_TRUE(
        DrvStretchBlt(device, &rgb.so, nullptr, nullptr, &none.xo, nullptr, &org, &wide, &unit, nullptr, HALFTONE));
    // 1-bit: a source point far outside, a negative destination height (normalised).
    Source mono = RandomMono(16, 16, 1);
    POINTL far{1 << 30, 1 << 30};
    EXPECT_TRUE(DrvBitBlt(device, &mono.so, nullptr, nullptr, &pal.xo, &dst, &far, nullptr, nullptr, nullptr, 0xCCCC));
    RECTL upside{10, 60, 20, 50};
    POINTL zero{0, 0};
    EXPECT_TRUE(
        DrvBitBlt(device, &mono.so, nullptr, nullptr, &pal.xo, &upside, &zero, nullptr, nullptr, nullptr, 0xCCCC));
    // No source for an operation that needs one.
    EXPECT_FALSE(DrvBitBlt(device, nullptr, nullptr, nullptr, nullptr, &dst, &zero, nullptr, nullptr, nullptr, 0xCCCC));
    // An invalid device block: error 87.
    SURFOBJ stray{};
    EXPECT_FALSE(
        DrvBitBlt(&stray, &mono.so, nullptr, nullptr, &pal.xo, &dst, &zero, nullptr, nullptr, nullptr, 0xCCCC));
    EXPECT_EQ(EngGetLastError(), ERROR_INVALID_PARAMETER);
  });
  (void)page;
}

// 16-bit sources: white stays white (5-5-5 and 5-6-5 read by their masks) and black prints black.
TEST_F(Blt, SixteenBitWhiteStaysWhite) {
  auto dc = OpenDevice();
  SURFOBJ* device = dc->DeviceSurface();
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    pdev->halftone = 1;
    pdev->brightnessFactor = 128;
    pdev->contrast = 50;
    expected = BlankPage(pdev);
    Source s(BMF_16BPP, 16, 8, 8);
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) {
        s.Row(y)[2 * x] = 0xFF;
        s.Row(y)[2 * x + 1] = 0x7F;  // 5-5-5 white
      }
    Xlate none({}), masks565({0xF800, 0x07E0, 0x001F});
    RECTL dst{100, 100, 164, 164}, src{0, 0, 8, 8};
    POINTL org{0, 0};
    ASSERT_TRUE(DrvStretchBlt(device, &s.so, nullptr, nullptr, &none.xo, nullptr, &org, &dst, &src, nullptr, HALFTONE));
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) s.Row(y)[2 * x + 1] = 0xFF;  // 5-6-5 white
    RECTL dst2{200, 100, 264, 164};
    ASSERT_TRUE(
        DrvStretchBlt(device, &s.so, nullptr, nullptr, &masks565.xo, nullptr, &org, &dst2, &src, nullptr, HALFTONE));
    std::fill(s.bits.begin(), s.bits.end(), 0);
    RECTL dst3{300, 100, 364, 164};
    ASSERT_TRUE(
        DrvStretchBlt(device, &s.so, nullptr, nullptr, &masks565.xo, nullptr, &org, &dst3, &src, nullptr, HALFTONE));
    expected.Fill(300, 100, 364, 164);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// Halftone switch off: GDI halftones the image and hands it back through DrvCopyBits, which uses
// the pending raster operation (a white source XOR: black turns white, white black). A copy from the
// device surface to a memory bitmap is white.
TEST_F(Blt, GdiHalftoningComesBackThroughCopyBits) {
  auto dc = OpenDevice();
  SURFOBJ* device = dc->DeviceSurface();
  BRUSHOBJ black{0, nullptr, 0};
  PageImage expected;
  PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
    pdev->halftone = 0;
    expected = BlankPage(pdev);
    Source white(BMF_24BPP, 24, 20, 10);
    std::fill(white.bits.begin(), white.bits.end(), 0xFF);
    Xlate none({});
    RECTL under{100, 100, 110, 110};
    ASSERT_TRUE(OutputRect(pdev, &under, nullptr, nullptr, nullptr, &black, 0xF0));
    RECTL dst{100, 100, 120, 110};
    POINTL sp{0, 0};
    ASSERT_TRUE(DrvBitBlt(device, &white.so, nullptr, nullptr, &none.xo, &dst, &sp, nullptr, nullptr, nullptr, 0x6666));
    expected.Fill(110, 100, 120, 110);
    Source img(BMF_24BPP, 24, 20, 10);  // black
    RECTL plain{200, 100, 220, 110};
    ASSERT_TRUE(DrvBitBlt(device, &img.so, nullptr, nullptr, &none.xo, &plain, &sp, nullptr, nullptr, nullptr, 0xCCCC));
    expected.Fill(200, 100, 220, 110);
    EXPECT_EQ(pdev->bltPending, 0);
    // From the device surface to a memory bitmap: white.
    Source mem(BMF_8BPP, 8, 8, 8);
    std::fill(mem.bits.begin(), mem.bits.end(), 0);
    RECTL all{0, 0, 8, 8};
    EXPECT_TRUE(DrvCopyBits(&mem.so, device, nullptr, nullptr, &all, &sp));
    EXPECT_EQ(mem.bits[0], 0xFF);
    EXPECT_EQ(mem.Row(7)[7], 0xFF);
  });
  EXPECT_EQ(page.Difference(expected), "");
}

// Mask operations (ROP4 bytes that differ) go to GDI, which works out every pixel and hands back
// only the pixels that turn black or white (DrvCopyBits) or invert (DrvPaint): over a black bar,
// through a mask with a hole, the page shows the ROP4 applied pixel by pixel.
TEST_F(Blt, MaskOperationsHandedToGdi) {
  constexpr LONG kW = 80, kH = 60;
  const RECTL under{300, 200, 340, 260}, dst{300, 200, 300 + kW, 200 + kH};
  Source img = RandomMono(kW, kH, 5);
  Source mask(BMF_1BPP, 1, kW, kH);
  std::mt19937 rng(9);
  for (LONG y = 0; y < kH; ++y)
    for (LONG x = 0; x < kW; ++x) mask.SetBit(x, y, !(x >= 20 && x < 50 && y >= 15 && y < 40) && rng() % 4 != 0);
  Xlate bw = BlackWhite();
  for (ROP4 rop4 : {ROP4(0xAACC), ROP4(0xCCAA), ROP4(0xF0CC), ROP4(0x55CC), ROP4(0xCC66)}) {
    auto dc = OpenDevice();
    SURFOBJ* device = dc->DeviceSurface();
    BRUSHOBJ black{0, nullptr, 0};
    PageImage expected;
    PageImage page = PrintPage(*dc, [&](DEVDATA* pdev) {
      expected = BlankPage(pdev);
      RECTL bar = under;
      ASSERT_TRUE(OutputRect(pdev, &bar, nullptr, nullptr, nullptr, &black, 0xF0));
      RECTL d = dst;
      POINTL sp{0, 0}, mp{0, 0}, org{0, 0};
      ASSERT_TRUE(DrvBitBlt(device, &img.so, &mask.so, nullptr, &bw.xo, &d, &sp, &mp, &black, &org, rop4));
      // Colours as raster operations count them: 1 white. The brush is black, the source's 1 bits white.
      for (LONG y = 0; y < kH; ++y)
        for (LONG x = 0; x < kW; ++x) {
          const bool dWhite = !(x + dst.left < under.right), sWhite = img.Bit(x, y);
          const BYTE rop3 = mask.Bit(x, y) ? BYTE(rop4) : BYTE(rop4 >> 8);
          if (!((rop3 >> (int(sWhite) * 2 + int(dWhite))) & 1)) expected.Set(int(dst.left + x), int(dst.top + y));
        }
    });
    EXPECT_TRUE(page.rows == expected.rows && page.bits == expected.bits)
        << "ROP4 " << std::hex << rop4 << ": " << page.Difference(expected);
  }
}

}  // namespace
