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

}  // namespace
