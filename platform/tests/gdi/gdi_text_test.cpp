// Text on a bitmap device context: a program's own font files, faces found through fontconfig, the
// glyph rows a device context clips, and the bounds of the text caches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tova/platform/gdi_fonts.h"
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
    tova::gdi::SetPreferredFontFolder("");
    tova::gdi::SetFontCacheLimits(tova::gdi::FontCacheLimits{});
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

// Black pixels of a bitmap device context.
std::size_t Ink(HDC dc) {
  std::size_t n = 0;
  for (const auto& row : Rows(dc))
    for (BYTE b : row) n += std::size_t(__builtin_popcount(b));
  return n;
}

// Faces come through fontconfig: a face installed under its own name is found by it, and with the
// DejaVu folder hidden the core names still reach their DejaVu faces (wherever fontconfig has them)
// in the weight and slant asked for, so text still prints.
TEST_F(GdiText, FacesAreFoundThroughFontconfig) {
  const struct {
    const char16_t* face;
    bool bold, italic;
    const char* file;
  } cases[] = {
      {u"Arial", false, false, "DejaVuSans.ttf"},
      {u"Arial", true, false, "DejaVuSans-Bold.ttf"},
      {u"Times New Roman", false, true, "DejaVuSerif-Italic.ttf"},
      {u"Courier New", true, false, "DejaVuSansMono-Bold.ttf"},
      {u"No Such Face", false, false, "DejaVuSans.ttf"},
  };
  const fs::path hidden = folder_ / "no-fonts-here";
  fs::create_directories(hidden);
  for (const bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "DejaVu folder hidden" : "DejaVu folder in place");
    tova::gdi::SetPreferredFontFolder(hide ? hidden.string() : "");
    for (const auto& c : cases) {
      const std::string file = tova::gdi::FontFileForFace(c.face, c.bold, c.italic);
      EXPECT_EQ(fs::path(file).filename(), c.file) << file;
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      EXPECT_NE(fs::path(file).parent_path(), hidden) << file;
    }
    HDC dc = tova::gdi::CreateBitmapDC(200, 60, 96);
    LOGFONTW lf{};
    lf.lfHeight = -30;
    std::memcpy(lf.lfFaceName, u"Arial", sizeof u"Arial");
    HFONT font = CreateFontIndirectW(&lf);
    SelectObject(dc, font);
    EXPECT_TRUE(TextOutW(dc, 4, 4, u"Fontconfig", 10));
    EXPECT_GT(Ink(dc), 200u);
    DeleteDC(dc);
    DeleteObject(font);
  }
  // A face outside the core names, asked for by its family name.
  if (fs::exists(kFonts / "DejaVuMathTeXGyre.ttf")) {
    EXPECT_EQ(fs::path(tova::gdi::FontFileForFace(u"DejaVu Math TeX Gyre", false, false)).filename(),
              "DejaVuMathTeXGyre.ttf");
  }
}

// The glyphs of one face at one size are kept up to their bound while a device context draws many
// of them, and once the context is gone the faces kept for later hold no more than theirs.
TEST_F(GdiText, GlyphCachesKeepToTheirBounds) {
  const tova::gdi::FontCacheLimits limits{.glyphBytesPerFace = std::size_t{256} << 10,
                                          .sharedFaceBytes = std::size_t{1} << 20,
                                          .fontBytesPerDC = std::size_t{2} << 20};
  tova::gdi::SetFontCacheLimits(limits);
  HDC dc = tova::gdi::CreateBitmapDC(64, 64, 600);
  LOGFONTW lf{};
  lf.lfHeight = -300;
  HFONT font = CreateFontIndirectW(&lf);
  SelectObject(dc, font);
  // 600 glyphs at 300 pixels: about 6 MB of bitmaps when all are kept.
  std::u16string glyphs;
  for (char16_t g = 36; g < 636; ++g) glyphs += g;
  const std::size_t rendered = tova::gdi::GlyphRenderings();
  ASSERT_TRUE(ExtTextOutW(dc, 0, 0, ETO_GLYPH_INDEX, nullptr, glyphs.data(), UINT(glyphs.size()), nullptr));
  EXPECT_GE(tova::gdi::GlyphRenderings() - rendered, glyphs.size());
  EXPECT_EQ(tova::gdi::RealizedFontCount(dc), 1u);
  EXPECT_GT(tova::gdi::RealizedFontBytes(dc), std::size_t{128} << 10);
  EXPECT_LE(tova::gdi::RealizedFontBytes(dc), limits.glyphBytesPerFace + (std::size_t{128} << 10));
  // The glyphs used last are still there: drawing them again renders nothing.
  const std::u16string last = glyphs.substr(glyphs.size() - 5);
  const std::size_t before = tova::gdi::GlyphRenderings();
  ASSERT_TRUE(ExtTextOutW(dc, 0, 0, ETO_GLYPH_INDEX, nullptr, last.data(), UINT(last.size()), nullptr));
  EXPECT_EQ(tova::gdi::GlyphRenderings(), before);
  DeleteDC(dc);
  DeleteObject(font);
  EXPECT_LE(tova::gdi::LiveFaceBytes(), limits.sharedFaceBytes);
}

// A device context that realises a font at hundreds of sizes keeps only the fonts its bound holds, the
// ones used last; a font let go is realised again when it is used again and draws as before.
TEST_F(GdiText, RealisedFontsOfADeviceContextKeepToTheirBound) {
  const tova::gdi::FontCacheLimits limits{.glyphBytesPerFace = std::size_t{256} << 10,
                                          .sharedFaceBytes = std::size_t{1} << 20,
                                          .fontBytesPerDC = std::size_t{2} << 20};
  tova::gdi::SetFontCacheLimits(limits);
  HDC dc = tova::gdi::CreateBitmapDC(400, 200, 96);
  std::vector<HFONT> fonts;
  std::size_t most = 0;
  for (LONG size = 8; size < 308; ++size) {
    LOGFONTW lf{};
    lf.lfHeight = -size;
    fonts.push_back(CreateFontIndirectW(&lf));
    SelectObject(dc, fonts.back());
    ASSERT_TRUE(TextOutW(dc, 300, 300, u"Ag", 2));  // outside the bitmap: laid out, not painted
    most = std::max(most, tova::gdi::RealizedFontBytes(dc));
  }
  EXPECT_LE(most, limits.fontBytesPerDC);
  EXPECT_LT(tova::gdi::RealizedFontCount(dc), 100u);
  EXPECT_GE(tova::gdi::RealizedFontCount(dc), 2u);
  // The first size again: the same ink as a fresh context draws.
  SelectObject(dc, fonts.front());
  ASSERT_TRUE(TextOutW(dc, 4, 4, u"Again", 5));
  HDC fresh = tova::gdi::CreateBitmapDC(400, 200, 96);
  SelectObject(fresh, fonts.front());
  ASSERT_TRUE(TextOutW(fresh, 4, 4, u"Again", 5));
  EXPECT_GT(Ink(dc), 20u);
  EXPECT_EQ(Rows(dc), Rows(fresh));
  DeleteDC(fresh);
  DeleteDC(dc);
  for (HFONT f : fonts) DeleteObject(f);
  EXPECT_LE(tova::gdi::LiveFaceBytes(), limits.sharedFaceBytes);
}

// Device contexts on several threads share faces while the caches, bounded tightly, drop faces and
// glyphs under them: every thread draws what a lone context draws.
TEST_F(GdiText, ContextsOnSeveralThreadsShareBoundedCaches) {
  tova::gdi::SetFontCacheLimits({.glyphBytesPerFace = std::size_t{16} << 10,
                                 .sharedFaceBytes = std::size_t{256} << 10,
                                 .fontBytesPerDC = std::size_t{256} << 10});
  const auto draw = [](LONG size) {
    HDC dc = tova::gdi::CreateBitmapDC(300, 80, 96);
    LOGFONTW lf{};
    lf.lfHeight = -size;
    HFONT font = CreateFontIndirectW(&lf);
    SelectObject(dc, font);
    EXPECT_TRUE(TextOutW(dc, 2, 2, u"Threads share faces", 19));
    auto rows = Rows(dc);
    DeleteDC(dc);
    DeleteObject(font);
    return rows;
  };
  std::vector<std::vector<std::vector<BYTE>>> alone;
  for (LONG size = 10; size < 40; ++size) alone.push_back(draw(size));
  std::vector<std::thread> threads;
  std::atomic<int> differ{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round)
        for (LONG size = 10; size < 40; ++size)
          if (draw(10 + (size - 10 + 7 * t) % 30) != alone[std::size_t((size - 10 + 7 * t) % 30)]) ++differ;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(differ.load(), 0);
}

}  // namespace
