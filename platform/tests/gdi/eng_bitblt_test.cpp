// EngBitBlt's break-down of raster operations with a mask, a brush and a source: every pixel of
// the destination against the ROP4 worked out in the test from the pattern, source, destination
// and mask bits, on an engine bitmap and on a device surface whose driver only copies 1-bit images
// and inverts through a clip.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "win/gdi_objects.h"
#include "win/winddi.h"

namespace {

using tova::gdi::Brush;
using tova::gdi::BrushSpec;
using tova::gdi::Clip;
using tova::gdi::Region;

constexpr LONG kWidth = 64, kHeight = 40;

// A 1-bit picture, rows top to bottom, bit 1 black (as engine bitmaps keep it).
struct Page {
  LONG width = kWidth, height = kHeight;
  LONG stride = 8;
  std::vector<BYTE> bits = std::vector<BYTE>(std::size_t(stride * height), 0);
  bool Black(LONG x, LONG y) const { return (bits[std::size_t(y * stride + x / 8)] >> (7 - x % 8)) & 1; }
  void Set(LONG x, LONG y, bool black) {
    BYTE& b = bits[std::size_t(y * stride + x / 8)];
    b = black ? BYTE(b | 0x80 >> (x % 8)) : BYTE(b & ~(0x80 >> (x % 8)));
  }
  SURFOBJ Surface() {
    SURFOBJ so{};
    so.sizlBitmap = {width, height};
    so.pvBits = so.pvScan0 = bits.data();
    so.cjBits = ULONG(bits.size());
    so.lDelta = stride;
    so.iBitmapFormat = BMF_1BPP;
    so.iType = STYPE_BITMAP;
    so.fjBitmap = BMF_TOPDOWN;
    return so;
  }
};

// The device surface's driver: copies 1-bit images (translation black, white) and inverts through
// the clip it is given.
Page* gDevicePage = nullptr;
int gCopies = 0, gPaints = 0;

BOOL FakeCopyBits(SURFOBJ*, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xo, RECTL* dst, POINTL* sp) {
  ++gCopies;
  if (src->iBitmapFormat != BMF_1BPP || !xo || xo->cEntries != 2 || xo->pulXlate[0] != 0) return FALSE;
  const Region area = tova::gdi::RegionOfClip(clip);
  for (LONG y = dst->top; y < dst->bottom; ++y)
    for (LONG x = dst->left; x < dst->right; ++x) {
      if (!area.Contains(x, y)) continue;
      const LONG sx = sp->x + x - dst->left, sy = sp->y + y - dst->top;
      const BYTE* row = static_cast<const BYTE*>(src->pvScan0) + sy * src->lDelta;
      gDevicePage->Set(x, y, !((row[sx / 8] >> (7 - sx % 8)) & 1));
    }
  return TRUE;
}

BOOL FakePaint(SURFOBJ*, CLIPOBJ* clip, BRUSHOBJ*, POINTL*, MIX mix) {
  ++gPaints;
  if ((mix & 0xFF) != R2_NOT) return FALSE;
  for (const RECTL& r : tova::gdi::RegionOfClip(clip).Rects())
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) gDevicePage->Set(x, y, !gDevicePage->Black(x, y));
  return TRUE;
}

enum class Source { None, Mono, Rgb24 };
enum class Ink { None, SolidBlack, Pattern };

struct Case {
  ROP4 rop4;
  Source source;
  Ink ink;
  bool mask;
  bool clipWithHole;
};

// The 8 x 8 pattern of the brush: bit 1 white (the pattern's second colour).
constexpr BYTE kPattern[8] = {0x0F, 0x3C, 0xF0, 0xC3, 0x55, 0xAA, 0x81, 0x7E};
constexpr POINTL kBrushOrigin{2, 1};
constexpr RECTL kDest{5, 3, 53, 35};
constexpr POINTL kSourcePoint{3, 2}, kMaskPoint{1, 4};
constexpr RECTL kHole{20, 10, 34, 22};  // mask 0 here (and the clip's hole, in destination pixels)

struct Fixture {
  std::mt19937 rng{7};
  Page start;
  Page monoSource;  // Windows polarity is taken from its translation: bit 1 white
  std::vector<BYTE> rgb;
  LONG rgbStride = 0;
  Page maskBits;
  std::unique_ptr<Brush> brush;

  Fixture() {
    for (BYTE& b : start.bits) b = BYTE(rng());
    for (BYTE& b : monoSource.bits) b = BYTE(rng());
    rgbStride = ((kWidth * 24 + 31) / 32) * 4;
    rgb.resize(std::size_t(rgbStride * kHeight));
    for (LONG y = 0; y < kHeight; ++y)
      for (LONG x = 0; x < kWidth; ++x) {
        const BYTE g = BYTE(rng());
        for (int k = 0; k < 3; ++k) rgb[std::size_t(y * rgbStride + 3 * x + k)] = g;
      }
    // The mask: 1 everywhere but a hole, and a few scattered 0s.
    for (LONG y = 0; y < kHeight; ++y)
      for (LONG x = 0; x < kWidth; ++x) {
        const LONG dx = x - kMaskPoint.x + kDest.left, dy = y - kMaskPoint.y + kDest.top;
        const bool hole = dx >= kHole.left && dx < kHole.right && dy >= kHole.top && dy < kHole.bottom;
        maskBits.Set(x, y, !hole && rng() % 5 != 0);
      }
    BrushSpec spec;
    spec.kind = BrushSpec::Kind::Pattern;
    spec.patternFormat = BMF_1BPP;
    spec.patternSize = {8, 8};
    spec.patternBits.assign(32, 0);
    for (int r = 0; r < 8; ++r) spec.patternBits[std::size_t(4 * r)] = kPattern[r];
    spec.patternColors[0] = 0x000000;
    spec.patternColors[1] = 0xFFFFFF;
    brush = std::make_unique<Brush>(spec);
  }

  // The expected page: every pixel of the destination rectangle inside the clip worked out from
  // the ROP4 (bits in Windows polarity: 1 white).
  Page Expected(const Case& c) const {
    Page out = start;
    for (LONG y = kDest.top; y < kDest.bottom; ++y)
      for (LONG x = kDest.left; x < kDest.right; ++x) {
        if (c.clipWithHole && x >= kHole.left && x < kHole.right && y >= kHole.top && y < kHole.bottom) continue;
        const LONG sx = kSourcePoint.x + x - kDest.left, sy = kSourcePoint.y + y - kDest.top;
        bool s = false;
        if (c.source == Source::Mono) s = monoSource.Black(sx, sy);  // bit 1 is white
        if (c.source == Source::Rgb24) s = rgb[std::size_t(sy * rgbStride + 3 * sx)] >= 128;
        bool p = false;
        if (c.ink == Ink::Pattern) {
          const LONG px = (x - kBrushOrigin.x) & 7, py = (y - kBrushOrigin.y) & 7;
          p = (kPattern[py] >> (7 - px)) & 1;
        }
        const bool d = !start.Black(x, y);
        const bool m = !c.mask || maskBits.Black(kMaskPoint.x + x - kDest.left, kMaskPoint.y + y - kDest.top);
        const BYTE rop3 = m ? BYTE(c.rop4) : BYTE(c.rop4 >> 8);
        const bool white = (rop3 >> (int(p) * 4 + int(s) * 2 + int(d))) & 1;
        out.Set(x, y, !white);
      }
    return out;
  }
};

std::string Differences(const Page& got, const Page& want) {
  int count = 0;
  std::string first;
  for (LONG y = 0; y < kHeight; ++y)
    for (LONG x = 0; x < kWidth; ++x)
      if (got.Black(x, y) != want.Black(x, y) && !count++)
        first = " first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  return count ? std::to_string(count) + " pixels differ" + first : "";
}

class EngBitBltRop : public ::testing::TestWithParam<Case> {};

TEST_P(EngBitBltRop, EveryPixelAsTheRopSays) {
  const Case c = GetParam();
  Fixture f;
  Page mono = f.monoSource, maskPage = f.maskBits;
  SURFOBJ monoSo = mono.Surface(), maskSo = maskPage.Surface();
  SURFOBJ rgbSo{};
  rgbSo.sizlBitmap = {kWidth, kHeight};
  rgbSo.pvBits = rgbSo.pvScan0 = f.rgb.data();
  rgbSo.lDelta = f.rgbStride;
  rgbSo.iBitmapFormat = BMF_24BPP;
  rgbSo.iType = STYPE_BITMAP;
  auto blackWhite = tova::gdi::Xlate::Table({0x000000, 0xFFFFFF});
  auto trivial = tova::gdi::Xlate::Trivial();
  SURFOBJ* src = c.source == Source::Mono ? &monoSo : c.source == Source::Rgb24 ? &rgbSo : nullptr;
  XLATEOBJ* xo = c.source == Source::Mono ? blackWhite.Object() : trivial.Object();
  BRUSHOBJ solidBlack{0, nullptr, 0};
  BRUSHOBJ* bo = c.ink == Ink::Pattern ? f.brush->Object() : c.ink == Ink::SolidBlack ? &solidBlack : nullptr;
  Clip clip = c.clipWithHole
                  ? Clip::Complex(Region::FromRect({0, 0, kWidth, kHeight}).Subtract(Region::FromRect(kHole)))
                  : Clip::Trivial({0, 0, kWidth, kHeight});
  const Page want = f.Expected(c);

  // On an engine bitmap.
  {
    Page page = f.start;
    SURFOBJ dst = page.Surface();
    RECTL d = kDest;
    POINTL sp = kSourcePoint, mp = kMaskPoint, org = kBrushOrigin;
    ASSERT_TRUE(EngBitBlt(&dst, src, c.mask ? &maskSo : nullptr, clip.Object(), xo, &d, &sp, &mp, bo, &org, c.rop4));
    EXPECT_EQ(Differences(page, want), "") << "engine bitmap, ROP4 " << std::hex << c.rop4;
  }
  // On a device surface: only black, white and inverted pixels reach the driver.
  {
    HDEV hdev = tova::gdi::CreateEngineDevice({});
    tova::gdi::SetDeviceEntries(hdev, {.paint = FakePaint, .copyBits = FakeCopyBits});
    Page page = f.start;
    gDevicePage = &page;
    gCopies = gPaints = 0;
    SURFOBJ dst{};
    dst.hdev = hdev;
    dst.sizlBitmap = {kWidth, kHeight};
    dst.iType = STYPE_DEVICE;
    dst.iBitmapFormat = BMF_1BPP;
    RECTL d = kDest;
    POINTL sp = kSourcePoint, mp = kMaskPoint, org = kBrushOrigin;
    ASSERT_TRUE(EngBitBlt(&dst, src, c.mask ? &maskSo : nullptr, clip.Object(), xo, &d, &sp, &mp, bo, &org, c.rop4));
    EXPECT_EQ(Differences(page, want), "") << "device surface, ROP4 " << std::hex << c.rop4;
    EXPECT_LE(gCopies, 1);
    EXPECT_LE(gPaints, 1);
    gDevicePage = nullptr;
    tova::gdi::DeleteEngineDevice(hdev);
  }
}

INSTANTIATE_TEST_SUITE_P(Rops, EngBitBltRop,
                         ::testing::Values(Case{0xAACC, Source::Mono, Ink::None, true, false},
                                           Case{0xCCAA, Source::Rgb24, Ink::None, true, false},
                                           Case{0xF0CC, Source::Mono, Ink::Pattern, true, false},
                                           Case{0xCCF0, Source::Rgb24, Ink::Pattern, true, true},
                                           Case{0x55CC, Source::Mono, Ink::None, true, false},
                                           Case{0xB8B8, Source::Mono, Ink::Pattern, false, false},
                                           Case{0xB8B8, Source::Rgb24, Ink::Pattern, false, true},
                                           Case{0xE2E2, Source::Mono, Ink::SolidBlack, false, false},
                                           Case{0x6666, Source::Rgb24, Ink::None, false, false},
                                           Case{0x5A5A, Source::None, Ink::Pattern, false, true}));

TEST(EngBitBlt, RefusesWhatItCannotBreakDown) {
  Page page, mono;
  SURFOBJ dst = page.Surface(), src = mono.Surface();
  auto blackWhite = tova::gdi::Xlate::Table({0x000000, 0xFFFFFF});
  RECTL d{0, 0, 8, 8};
  POINTL sp{0, 0};
  // A mask operation without a mask; a source operation without a source.
  EXPECT_FALSE(
      EngBitBlt(&dst, &src, nullptr, nullptr, blackWhite.Object(), &d, &sp, nullptr, nullptr, nullptr, 0xAACC));
  EXPECT_FALSE(EngBitBlt(&dst, nullptr, nullptr, nullptr, nullptr, &d, &sp, nullptr, nullptr, nullptr, 0x6666));
  // A source or mask smaller than the destination limits the transfer; nothing is read past it.
  Page small;
  small.width = 4;
  small.height = 4;
  SURFOBJ tiny = small.Surface();
  tiny.sizlBitmap = {4, 4};
  RECTL wide{0, 0, 60, 30};
  POINTL inside{2, 2};
  ASSERT_TRUE(
      EngBitBlt(&dst, &tiny, &tiny, nullptr, blackWhite.Object(), &wide, &inside, &sp, nullptr, nullptr, 0x55CC));
  for (LONG y = 0; y < kHeight; ++y)
    for (LONG x = 0; x < kWidth; ++x) EXPECT_EQ(page.Black(x, y), x < 2 && y < 2) << x << "," << y;
}

// GDI's own halftoning: grey pictures stretched up and down by odd factors, screened with the
// ordered 4 x 4 matrix at device positions counted from the halftone origin (white from level
// 16 k + 8 up) or, without HALFTONE, thresholded at 128; through a clip with a hole, on an engine
// bitmap and on a device surface (the 1-bit result handed to DrvCopyBits).
TEST(EngStretchBlt, ScreensEveryPixelAtItsDevicePosition) {
  constexpr BYTE kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  struct StretchCase {
    int bits;
    LONG srcW, srcH;
    RECTL dst;
    ULONG mode;
  };
  const StretchCase cases[] = {{24, 37, 11, {3, 2, 58, 31}, HALFTONE},
                               {8, 90, 30, {5, 4, 60, 21}, HALFTONE},
                               {24, 90, 30, {60, 4, 5, 21}, HALFTONE},  // right to left: mirrored
                               {8, 37, 11, {3, 2, 58, 31}, COLORONCOLOR}};
  const RECTL hole{20, 8, 30, 16};
  const POINTL origin{1, 2};
  for (const StretchCase& c : cases) {
    const LONG stride = ((c.srcW * c.bits + 31) / 32) * 4;
    std::vector<BYTE> bits(std::size_t(stride * c.srcH));
    auto level = [](LONG x, LONG y) { return BYTE((x * 7 + y * 13 + (x * y) % 5) % 256); };
    for (LONG y = 0; y < c.srcH; ++y)
      for (LONG x = 0; x < c.srcW; ++x)
        for (int k = 0; k < c.bits / 8; ++k) bits[std::size_t(y * stride + x * (c.bits / 8) + k)] = level(x, y);
    SURFOBJ src{};
    src.sizlBitmap = {c.srcW, c.srcH};
    src.pvBits = src.pvScan0 = bits.data();
    src.lDelta = stride;
    src.iBitmapFormat = c.bits == 24 ? BMF_24BPP : BMF_8BPP;
    src.iType = STYPE_BITMAP;
    std::vector<ULONG> greys(256);
    for (ULONG i = 0; i < 256; ++i) greys[i] = i | i << 8 | i << 16;
    auto table = tova::gdi::Xlate::Table(greys);
    auto trivial = tova::gdi::Xlate::Trivial();
    XLATEOBJ* xo = c.bits == 8 ? table.Object() : trivial.Object();
    Clip clip = Clip::Complex(Region::FromRect({0, 0, kWidth, kHeight}).Subtract(Region::FromRect(hole)));

    // The page expected: each destination pixel takes the source pixel its axis index gives
    // (enlarging: ((i + 1) S - 1) / D, reducing: i S / D), mirrored when the destination runs
    // right to left.
    Page want;
    const bool mirror = c.dst.right < c.dst.left;
    const LONG left = std::min(c.dst.left, c.dst.right), right = std::max(c.dst.left, c.dst.right);
    const LONG dw = right - left, dh = c.dst.bottom - c.dst.top;
    auto index = [](LONG i, LONG D, LONG S) { return D < S ? i * S / D : ((i + 1) * S - 1) / D; };
    for (LONG y = c.dst.top; y < c.dst.bottom; ++y)
      for (LONG x = left; x < right; ++x) {
        if (x >= hole.left && x < hole.right && y >= hole.top && y < hole.bottom) continue;
        LONG sx = index(x - left, dw, c.srcW);
        if (mirror) sx = c.srcW - 1 - sx;
        const LONG sy = index(y - c.dst.top, dh, c.srcH);
        const int threshold = c.mode == HALFTONE ? kBayer[(y - origin.y) & 3][(x - origin.x) & 3] * 16 + 8 : 128;
        want.Set(x, y, level(sx, sy) < threshold);
      }

    RECTL d = c.dst, s{0, 0, c.srcW, c.srcH};
    POINTL org = origin;
    Page page;
    SURFOBJ dst = page.Surface();
    ASSERT_TRUE(EngStretchBlt(&dst, &src, nullptr, clip.Object(), xo, nullptr, &org, &d, &s, nullptr, c.mode));
    EXPECT_EQ(Differences(page, want), "") << "engine bitmap, " << c.bits << " bits, mode " << c.mode;

    HDEV hdev = tova::gdi::CreateEngineDevice({});
    tova::gdi::SetDeviceEntries(hdev, {.paint = FakePaint, .copyBits = FakeCopyBits});
    Page device;
    gDevicePage = &device;
    SURFOBJ surface{};
    surface.hdev = hdev;
    surface.sizlBitmap = {kWidth, kHeight};
    surface.iType = STYPE_DEVICE;
    ASSERT_TRUE(EngStretchBlt(&surface, &src, nullptr, clip.Object(), xo, nullptr, &org, &d, &s, nullptr, c.mode));
    EXPECT_EQ(Differences(device, want), "") << "device surface, " << c.bits << " bits, mode " << c.mode;
    gDevicePage = nullptr;
    tova::gdi::DeleteEngineDevice(hdev);
  }
}

}  // namespace
