// The demo's own check of a printed page against the page as drawn catches what a printer path gets
// wrong: pages doctored from the page as drawn (a uniform shift, a grey of another level, text lost
// from part of a landscape sheet) are told apart from a faithful one.
#include <gtest/gtest.h>

#include <string>

#include "demo_page.h"

namespace {

using tova::demo::Bits;

void Set(Bits& b, int x, int y, bool black) {
  std::uint8_t& byte = b.bits[std::size_t(y) * b.lineBytes + std::size_t(x >> 3)];
  const auto bit = std::uint8_t(0x80 >> (x & 7));
  byte = black ? std::uint8_t(byte | bit) : std::uint8_t(byte & ~bit);
}

// An ordered 4 x 4 dither with `sixteenths` of its cells black.
bool Dither(int x, int y, int sixteenths) {
  static constexpr int kOrder[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  return kOrder[y & 3][x & 3] < sixteenths;
}

// A grey area's inside (within its pen frame) filled with the dither.
void FillGrey(Bits& b, const tova::demo::BrushArea& a, int sixteenths) {
  for (int y = a.rect.top + 1; y < a.rect.bottom; ++y)
    for (int x = a.rect.left + 1; x < a.rect.right; ++x) Set(b, x, y, Dither(x, y, sixteenths));
}

// The page as a printer prints it faithfully: as drawn, with its greys halftoned at their levels
// (the page as drawn has no halftones of its own).
Bits Faithful(const Bits& drawn) {
  Bits b = drawn;
  for (const auto& a : tova::demo::kBrushAreas)
    if (a.black >= 0) FillGrey(b, a, int(a.black * 16));
  return b;
}

class DemoCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    portrait_ = tova::demo::DrawnPage(4736, 6775, 600, &error);
    ASSERT_FALSE(portrait_.bits.empty()) << error;
    landscape_ = tova::demo::DrawnPage(6775, 4735, 600, &error);
    ASSERT_FALSE(landscape_.bits.empty()) << error;
  }
  static Bits portrait_, landscape_;
};
Bits DemoCheck::portrait_, DemoCheck::landscape_;

TEST_F(DemoCheck, AFaithfulPageAgreesAndADoctoredOneDoesNot) {
  const Bits good = Faithful(portrait_);
  ASSERT_EQ(tova::demo::ComparePages(good, portrait_), "");

  // Everything one pixel to the right.
  Bits shifted = good;
  for (int y = 0; y < shifted.rows; ++y) {
    const std::uint8_t* from = good.bits.data() + std::size_t(y) * good.lineBytes;
    std::uint8_t* to = shifted.bits.data() + std::size_t(y) * good.lineBytes;
    for (std::size_t i = 0; i < good.lineBytes; ++i) to[i] = std::uint8_t(from[i] >> 1 | (i ? from[i - 1] << 7 : 0));
  }
  // The quarter grey printed a sixteenth darker, the half grey a sixteenth lighter.
  Bits greys = good;
  FillGrey(greys, tova::demo::kBrushAreas[0], 5);
  FillGrey(greys, tova::demo::kBrushAreas[1], 7);
  const struct {
    const char* what;
    const Bits& page;
    const char* message;
  } cases[] = {
      {"shifted by a pixel", shifted, "pixels of text and images differ"},
      {"greys of other levels", greys, "the grey area at (300, 5000)"},
      {"greys of other levels", greys, "the grey area at (1500, 5000)"},
  };
  for (const auto& c : cases) {
    const std::string found = tova::demo::ComparePages(c.page, portrait_);
    EXPECT_NE(found.find(c.message), std::string::npos) << c.what << ": " << found;
  }
  // The untouched grey is not blamed.
  EXPECT_EQ(tova::demo::ComparePages(greys, portrait_).find("(2700, 5000)"), std::string::npos);
}

TEST_F(DemoCheck, ALandscapeSheetIsTurnedBackAndLostTextIsFound) {
  // The page as drawn printed on a landscape sheet: the page's (x, y) at the sheet's column y, row
  // (rows - 1 - x); the sheet as wide as the printable width in feed orientation.
  Bits sheet{4736, 6776, 592, {}};
  sheet.bits.assign(sheet.lineBytes * std::size_t(sheet.rows), 0);
  for (int y = 0; y < landscape_.rows; ++y)
    for (int x = 0; x < landscape_.width; ++x)
      if (landscape_.Black(x, y)) Set(sheet, y, sheet.rows - 1 - x, true);
  const Bits turned = tova::demo::SurfaceOfSheet(sheet, landscape_.width, landscape_.rows);
  ASSERT_EQ(turned.lineBytes, landscape_.lineBytes);
  EXPECT_EQ(turned.bits, landscape_.bits);
  EXPECT_EQ(tova::demo::ComparePages(turned, landscape_, true, 2), "");

  // The text of the page's left part lost (sheet rows of page columns 600 to 1100), the shapes kept.
  Bits lost = sheet;
  for (int x = 600; x < 1100; ++x)
    for (int y = 0; y < 200; ++y) Set(lost, y, sheet.rows - 1 - x, false);
  const std::string found = tova::demo::ComparePages(
      tova::demo::SurfaceOfSheet(lost, landscape_.width, landscape_.rows), landscape_, true, 2);
  EXPECT_NE(found.find("pixels of text and images differ"), std::string::npos) << found;
}

}  // namespace
