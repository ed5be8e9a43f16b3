// Text on a bitmap device context: a program's own font files and the glyph rows a device context
// clips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "win/ddi_text.h"
#include "win/gdi_front.h"
#include "win/wingdi_text.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFonts = "/usr/share/fonts/truetype/dejavu";
constexpr char16_t kOwnFace[] = u"Own Test Face";

HFONT OwnFont(LONG height) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  std::memcpy(lf.lfFaceName, kOwnFace, sizeof kOwnFace);
  return CreateFontIndirectW(&lf);
}

// The family of the font realised for the device context's selected font.
std::u16string FamilyOf(HDC dc) {
  const IFIMETRICS* ifi = FONTOBJ_pifi(tova::gdi::FontObjectOfDC(dc));
  return ifi ? std::u16string(ifi->wszFamilyName) : std::u16string();
}

// `from` put in place as `file` whole (a new file under the old name, as an installer replaces one).
void Replace(const fs::path& file, const fs::path& from) {
  fs::path next = file;
  next += ".new";
  fs::copy_file(from, next, fs::copy_options::overwrite_existing);
  fs::rename(next, file);
}

class GdiText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFonts / "DejaVuSans.ttf") || !fs::exists(kFonts / "DejaVuSansMono.ttf"))
      GTEST_SKIP() << "no DejaVu fonts";
    folder_ = fs::temp_directory_path() / ("tova-gdi-text-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    tova::gdi::SetOwnFaceFile(kOwnFace, "");
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

// A program that replaces its own font file and names it again (or takes the face back and gives it
// again) gets the new file in fonts realised after that, at sizes realised before too; a font
// realised before keeps the face it has.
TEST_F(GdiText, OwnFaceFileNamedAgainIsOpenedAnew) {
  const fs::path own = folder_ / "own.ttf";
  for (const bool takenBack : {false, true}) {
    SCOPED_TRACE(takenBack ? "taken back first" : "named again");
    Replace(own, kFonts / "DejaVuSans.ttf");
    tova::gdi::SetOwnFaceFile(kOwnFace, own.string());
    HDC before = tova::gdi::CreateBitmapDC(64, 64, 96);
    HFONT font = OwnFont(-20);
    SelectObject(before, font);
    EXPECT_EQ(FamilyOf(before), u"DejaVu Sans");

    Replace(own, kFonts / "DejaVuSansMono.ttf");
    if (takenBack) tova::gdi::SetOwnFaceFile(kOwnFace, "");
    tova::gdi::SetOwnFaceFile(kOwnFace, own.string());
    HDC after = tova::gdi::CreateBitmapDC(64, 64, 96);
    HFONT again = OwnFont(-20);
    SelectObject(after, again);
    EXPECT_EQ(FamilyOf(after), u"DejaVu Sans Mono");
    EXPECT_EQ(FamilyOf(before), u"DejaVu Sans");

    DeleteDC(after);
    DeleteDC(before);
    DeleteObject(again);
    DeleteObject(font);
  }
}

// The 1-bit rows of a bitmap device context, top to bottom.
std::vector<std::vector<BYTE>> Rows(HDC dc) {
  const SURFOBJ* s = tova::gdi::BitmapOfDC(dc);
  std::vector<std::vector<BYTE>> rows;
  for (LONG y = 0; y < s->sizlBitmap.cy; ++y) {
    const BYTE* row = static_cast<const BYTE*>(s->pvScan0) + y * s->lDelta;
    rows.emplace_back(row, row + (s->sizlBitmap.cx + 7) / 8);
  }
  return rows;
}

// Text cut by the top or bottom edge of a device context shows the rows of the glyphs that fall
// inside it, as the same text drawn whole into a taller one does.
TEST_F(GdiText, GlyphsCutByTheEdgesKeepTheirInsideRows) {
  constexpr LONG kWidth = 160, kHeight = 24, kMargin = 40;
  const char16_t text[] = u"Agy|\u00c9";
  for (const LONG y : {-14, -6, 0, 7, 15}) {
    SCOPED_TRACE(y);
    HDC cut = tova::gdi::CreateBitmapDC(kWidth, kHeight, 96);
    HDC whole = tova::gdi::CreateBitmapDC(kWidth, kHeight + 2 * kMargin, 96);
    LOGFONTW lf{};
    lf.lfHeight = -28;
    HFONT font = CreateFontIndirectW(&lf);
    SelectObject(cut, font);
    SelectObject(whole, font);
    ASSERT_TRUE(TextOutW(cut, 2, y, text, int(std::size(text)) - 1));
    ASSERT_TRUE(TextOutW(whole, 2, y + kMargin, text, int(std::size(text)) - 1));
    const auto inside = Rows(cut), all = Rows(whole);
    bool inked = false;
    for (LONG row = 0; row < kHeight; ++row) {
      EXPECT_EQ(inside[row], all[row + kMargin]) << "row " << row;
      for (BYTE b : inside[row]) inked = inked || b;
    }
    EXPECT_TRUE(inked);
    DeleteDC(whole);
    DeleteDC(cut);
    DeleteObject(font);
  }
}

}  // namespace
