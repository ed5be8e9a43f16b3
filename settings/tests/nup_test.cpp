/*
 * Checks the scale chosen for several pages on a sheet, and the multiply-then-divide helper whose
 * result depends on the build. The NupScale tests vary one default device mode and look its paper
 * up in the reference table. Where no row or no printable area is found, the answer is 100.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.h"

namespace {

TEST(NupScale, A4PortraitAt600Dpi) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode dm = fixtures::Defaults(true);
  // Indexed by nupCode. Code 5 is past the last reduced layout and gives 100, as code 0 does.
  const SHORT expected[] = {100, 68, 47, 31, 30, 100};
  for (WORD code = 0; code <= 5; ++code) {
    dm.priv.nupCode = code;
    EXPECT_EQ(NupScale(kBuildNt4User, &table, dm), expected[code]) << "code " << code;
    EXPECT_EQ(NupScale(kBuildW2k, &table, dm), expected[code]) << "code " << code;
    EXPECT_EQ(NupScale(kBuildNt4Kernel, &table, dm), expected[code]) << "code " << code;
  }
}

TEST(NupScale, OrientationResolutionAndCustomPapers) {
  const PaperTable table = fixtures::ReferencePaperTable();
  struct {
    const char* name;
    SHORT paper, orientation, quality;
    WORD code;
    SHORT expected;
  } const cases[] = {
      {"A4 landscape two", 9, 2, 600, 1, 68},
      {"A4 landscape eight", 9, 2, 600, 3, 31},
      {"A4 300 dpi four", 9, 1, 300, 2, 47},
      {"resolution code -4 is 600 dpi", 9, 1, -4, 4, 30},
      {"Letter nine", 1, 1, 600, 4, 30},
      {"custom 580 metric four", 580, 1, 600, 2, 47},
      {"paper 256 is no row", 256, 1, 600, 2, 100},
      {"paper 0x8009 is no row", SHORT(0x8009), 1, 600, 2, 100},
  };
  // Custom paper 580 scales like A4 because the metric default's own record is 2100 x 2970; the
  // table row's 8500 x 14000 is not used.
  for (const auto& c : cases) {
    DriverDevmode dm = fixtures::Defaults(true);
    dm.pub.dmPaperSize = c.paper;
    dm.pub.dmOrientation = c.orientation;
    dm.pub.dmPrintQuality = c.quality;
    dm.priv.nupCode = c.code;
    EXPECT_EQ(NupScale(kBuildNt4User, &table, dm), c.expected) << c.name;
  }
  DriverDevmode dm = fixtures::Defaults(true);
  dm.priv.nupCode = 2;
  EXPECT_EQ(NupScale(kBuildNt4User, nullptr, dm), 100);
  dm.pub.dmPrintQuality = 0;  // no printable area at all: no division
  EXPECT_EQ(NupScale(kBuildNt4User, &table, dm), 100);
}

// Multiplies the first two values and divides by the third. Unsigned, -10 * 3 wraps to 4294967266
// and halves to 2147483633. Dividing by 0 gives 0, and the float variant clamps a quotient too
// large for LONG to the maximum.
TEST(FarScale, ByBuild) {
  constexpr LONG kMin = std::numeric_limits<LONG>::min();
  struct {
    LONG a, b, c, unsignedResult, signedResult, floatResult;
  } const cases[] = {
      {2368, 600, 300, 4736, 4736, 4736},
      {-10, 3, 2, 2147483633, -15, -15},
      {100000, 100000, 1000, 1410065, 1410065, 10000000},  // the 32-bit product wraps; the engine's does not
      {7, 3, 0, 0, 0, 0},
      {kMin, 1, -1, 0, kMin, std::numeric_limits<LONG>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.c);
    EXPECT_EQ(FarScaleFor(FarScaleKind::kUnsigned, c.a, c.b, c.c), c.unsignedResult);
    EXPECT_EQ(FarScaleFor(FarScaleKind::kSigned, c.a, c.b, c.c), c.signedResult);
    EXPECT_EQ(FarScaleFor(FarScaleKind::kEngineFloat, c.a, c.b, c.c), c.floatResult);
  }
  EXPECT_EQ(farScale(-10, 3, 2), 2147483633);  // this test links the NT 4.0 user-mode build
}

}  // namespace
