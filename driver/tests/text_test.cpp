// Text through the GDI front into the driver: pages printed with TextOut and rendered from the job
// stream equal FreeType's own rendering of the same strings placed independently; glyph download
// once per document, glyph sets filling up, large glyphs drawn as bitmaps, huge sizes filled as
// paths; the face-name map; the text entries' refusals and glyph modes.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../src/docflow/glyph_hooks.h"
#include "../src/text/textout.h"
#include "emulator/jobreader.h"
#include "support/draw_fixture.h"
#include "tova/bytes.h"
#include "tova/platform/gdi_fonts.h"
#include "tova/test/machine.h"
#include "win/system.h"
#include "win/wingdi_text.h"

using namespace tova::driver;
using namespace tova::driver::test_support;
namespace qp = tova::qpstream;
using tova::test::PageImage;

namespace {

// FreeType's rendering of a string: monochrome, hinted for a monochrome target, the pen advanced by
// each glyph's rounded advance from `x`, the baseline the face's ascent below `top`.
class Reference {
 public:
  Reference(const std::string& file, int em) {
    EXPECT_EQ(FT_Init_FreeType(&lib_), 0);
    EXPECT_EQ(FT_New_Face(lib_, file.c_str(), 0, &face_), 0);
    FT_Set_Pixel_Sizes(face_, 0, FT_UInt(em));
  }
  ~Reference() {
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  int Ascent() const { return int((face_->size->metrics.ascender + 63) >> 6); }
  // Draws characters (or glyph indices) and returns the advance.
  int Draw(PageImage& page, int x, int top, const std::u16string& text, bool indices = false) {
    const int base = top + Ascent();
    int pen = x;
    for (char16_t c : text) {
      const FT_UInt g = indices ? c : FT_Get_Char_Index(face_, c);
      EXPECT_EQ(FT_Load_Glyph(face_, g, FT_LOAD_TARGET_MONO), 0);
      EXPECT_EQ(FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_MONO), 0);
      const FT_Bitmap& b = face_->glyph->bitmap;
      for (unsigned r = 0; r < b.rows; ++r)
        for (unsigned col = 0; col < b.width; ++col)
          if ((b.buffer[r * unsigned(b.pitch) + col / 8] >> (7 - col % 8)) & 1)
            page.Set(pen + face_->glyph->bitmap_left + int(col), base - face_->glyph->bitmap_top + int(r));
      pen += int((face_->glyph->advance.x + 32) >> 6);
    }
    return pen - x;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

HFONT Font(const char16_t* face, LONG height, LONG weight = FW_NORMAL) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  for (int i = 0; face[i] && i < 31; ++i) lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&lf);
}

// A printer device context over the VX-20; its pages drawn by `draw` (page index) and rendered.
struct Printed {
  std::vector<PageImage> pages;
  std::shared_ptr<qp::ChunkedStream> stream;  // the bytes the document's frames view
  qp::DocumentView doc;
  PageImage blank;
};

Printed Print(int pageCount, const std::function<void(HDC, int)>& draw,
              const std::function<void(DEVDATA*)>& prepare = {}) {
  Printed out;
  auto device = OpenDevice();
  if (!device) return out;
  out.blank = BlankPage(PdevOf(*device));
  if (prepare) prepare(PdevOf(*device));
  HDC dc = tova::gdi::CreateDCOverDevice(std::move(device));
  EXPECT_NE(dc, nullptr);
  DOCINFOW info{sizeof(DOCINFOW), u"text", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &info);
  EXPECT_GT(job, 0);
  SetBkMode(dc, TRANSPARENT);
  for (int p = 0; p < pageCount; ++p) {
    EXPECT_GT(StartPage(dc), 0);
    draw(dc, p);
    EXPECT_GT(EndPage(dc), 0);
  }
  EXPECT_GT(EndDoc(dc), 0);
  EXPECT_TRUE(DeleteDC(dc));
  auto spooled = tova::spooler::SpooledJobById(DWORD(job));
  out.stream = std::make_shared<qp::ChunkedStream>(spooled.chunks);
  out.doc = qp::ReadDocument(out.stream->bytes());
  EXPECT_TRUE(out.doc.problems.empty()) << (out.doc.problems.empty() ? "" : out.doc.problems.front());
  out.pages = tova::test::RenderSheets(out.doc);
  return out;
}

struct Line {
  const char16_t* face;
  int em;
  int x, y;
  std::u16string text;
};

TEST(TextOut, LinesPrintAsFreeTypeRendersThem) {
  std::u16string longLine;
  for (int i = 0; i < 90; ++i) longLine += char16_t(u'!' + i % 90);
  const Line lines[] = {
      {u"Arial", 40, 300, 300, u"Hello, World! fig 0123 (jumps)"},
      {u"Times New Roman", 60, 300, 500, u"Quartz glyph: AVAW Ta"},
      {u"Courier New", 25, 100, 800, longLine},  // longer than one batch of positions
      {u"Arial", 8, 200, 900, u"tiny type at eight pixels"},
      {u"Times New Roman", 220, 300, 1100, u"Wg"},  // glyphs larger than a glyph set takes
      {u"No Such Face", 33, 300, 1500, u"default face"},
  };
  Printed out = Print(1, [&](HDC dc, int) {
    for (const Line& l : lines) {
      HFONT f = Font(l.face, -l.em);
      ASSERT_NE(f, nullptr);
      HGDIOBJ old = SelectObject(dc, f);
      ASSERT_NE(old, nullptr);
      EXPECT_TRUE(TextOutW(dc, l.x, l.y, l.text.data(), int(l.text.size())));
      SelectObject(dc, old);
      DeleteObject(f);
    }
  });
  ASSERT_EQ(out.pages.size(), 1u);
  PageImage expected = out.blank;
  for (const Line& l : lines)
    Reference(tova::gdi::FontFileForFace(l.face, false, false), l.em).Draw(expected, l.x, l.y, l.text);
  EXPECT_EQ(out.pages[0].Difference(expected), "");
  EXPECT_GE(out.doc.sheets[0].DataFrames(qp::kClassGlyphSet), 1u);
}

// A device context that keeps one font at a time lets the driver go of each font as it realises the
// next (DrvDestroyFont); fonts used again are realised anew and still print their glyphs, on every page.
TEST(TextOut, FontsLetGoByTheContextPrintAgainWhenUsedAgain) {
  tova::gdi::SetFontCacheLimits({.glyphBytesPerFace = std::size_t{1} << 20, .sharedFaceBytes = 0, .fontBytesPerDC = 1});
  const Line lines[] = {
      {u"Arial", 40, 300, 300, u"First face"},
      {u"Times New Roman", 50, 300, 450, u"Second face"},
      {u"Arial", 40, 300, 600, u"First again"},
      {u"Courier New", 30, 300, 750, u"Third face"},
      {u"Times New Roman", 50, 300, 900, u"Second again"},
  };
  Printed out = Print(2, [&](HDC dc, int) {
    for (const Line& l : lines) {
      HFONT f = Font(l.face, -l.em);
      HGDIOBJ old = SelectObject(dc, f);
      EXPECT_TRUE(TextOutW(dc, l.x, l.y, l.text.data(), int(l.text.size())));
      EXPECT_EQ(tova::gdi::RealizedFontCount(dc), 1u);
      SelectObject(dc, old);
      DeleteObject(f);
    }
  });
  tova::gdi::SetFontCacheLimits({});
  ASSERT_EQ(out.pages.size(), 2u);
  PageImage expected = out.blank;
  for (const Line& l : lines)
    Reference(tova::gdi::FontFileForFace(l.face, false, false), l.em).Draw(expected, l.x, l.y, l.text);
  for (const PageImage& page : out.pages) EXPECT_EQ(page.Difference(expected), "");
}

TEST(TextOut, GlyphsDownloadOncePerDocumentAndRenderOncePerSize) {
  const std::u16string text = u"Once per document";
  const std::set<char16_t> distinct(text.begin(), text.end());
  const std::size_t before = tova::gdi::GlyphRenderings();
  Printed out = Print(3, [&](HDC dc, int) {
    HFONT f = Font(u"Verdana", -37);
    HGDIOBJ old = SelectObject(dc, f);
    EXPECT_TRUE(TextOutW(dc, 400, 400, text.data(), int(text.size())));
    EXPECT_TRUE(TextOutW(dc, 400, 600, text.data(), int(text.size())));
    SelectObject(dc, old);
    DeleteObject(f);
  });
  ASSERT_EQ(out.pages.size(), 3u);
  // FreeType is asked once per glyph at this size, for all three pages.
  EXPECT_EQ(tova::gdi::GlyphRenderings() - before, distinct.size());
  // One glyph set for the document, sent with the bands that use it, never growing after the first
  // page: every glyph but the empty space went into it once.
  std::set<std::uint16_t> sets;
  for (const qp::SheetView& sheet : out.doc.sheets)
    for (const qp::BandFrame& b : sheet.bands)
      if (b.type == qp::QP_DATA && b.data.cls == qp::kClassGlyphSet) {
        sets.insert(b.data.id());
        ASSERT_FALSE(b.data.segments.empty());
        EXPECT_EQ(tova::LoadBe16(b.data.segments[0].data() + tova::rpl::kGsCount), distinct.size() - 1);
      }
  EXPECT_EQ(sets.size(), 1u);
  PageImage expected = out.blank;
  Reference ref(tova::gdi::FontFileForFace(u"Verdana", false, false), 37);
  ref.Draw(expected, 400, 400, text);
  ref.Draw(expected, 400, 600, text);
  for (const PageImage& p : out.pages) EXPECT_EQ(p.Difference(expected), "");
}

TEST(TextOut, ManyGlyphsFillSeveralGlyphSets) {
  // 320 distinct glyphs by index: more than one set holds.
  std::vector<std::u16string> rows;
  for (int r = 0; r < 8; ++r) {
    std::u16string s;
    for (int i = 0; i < 40; ++i) s += char16_t(36 + r * 40 + i);
    rows.push_back(s);
  }
  Printed out = Print(1, [&](HDC dc, int) {
    HFONT f = Font(u"Arial", -30);
    HGDIOBJ old = SelectObject(dc, f);
    for (int r = 0; r < 8; ++r)
      EXPECT_TRUE(
          ExtTextOutW(dc, 100, 200 + r * 50, ETO_GLYPH_INDEX, nullptr, rows[r].data(), UINT(rows[r].size()), nullptr));
    SelectObject(dc, old);
    DeleteObject(f);
  });
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_GE(out.doc.sheets[0].DataFrames(qp::kClassGlyphSet), 2u);
  PageImage expected = out.blank;
  Reference ref(tova::gdi::FontFileForFace(u"Arial", false, false), 30);
  for (int r = 0; r < 8; ++r) ref.Draw(expected, 100, 200 + r * 50, rows[r], true);
  EXPECT_EQ(out.pages[0].Difference(expected), "");
}

TEST(TextOut, ClippedGlyphsAndUnderlines) {
  // ETO_CLIPPED through the middle of the glyphs: the cut glyphs go as bitmaps of their visible part.
  const RECT clip{330, 320, 520, 350};
  const std::u16string text = u"Clipped Text";
  int width = 0, top = 0;
  Printed out = Print(1, [&](HDC dc, int) {
    HFONT f = Font(u"Arial", -48);
    HGDIOBJ old = SelectObject(dc, f);
    EXPECT_TRUE(ExtTextOutW(dc, 300, 300, ETO_CLIPPED, &clip, text.data(), UINT(text.size()), nullptr));
    SelectObject(dc, old);
    DeleteObject(f);
    LOGFONTW lf{};
    lf.lfHeight = -48;
    lf.lfUnderline = 1;
    HFONT u = CreateFontIndirectW(&lf);
    old = SelectObject(dc, u);
    SIZE size{};
    EXPECT_TRUE(GetTextExtentPoint32W(dc, text.data(), int(text.size()), &size));
    width = size.cx;
    TEXTMETRICW tm{};
    EXPECT_TRUE(GetTextMetricsW(dc, &tm));
    top = 600 + tm.tmAscent;
    EXPECT_TRUE(TextOutW(dc, 300, 600, text.data(), int(text.size())));
    SelectObject(dc, old);
    DeleteObject(u);
  });
  ASSERT_EQ(out.pages.size(), 1u);
  PageImage full = out.blank;
  Reference(tova::gdi::FontFileForFace(u"Arial", false, false), 48).Draw(full, 300, 300, text);
  PageImage expected = out.blank;
  for (int y = clip.top; y < clip.bottom; ++y)
    for (int x = clip.left; x < clip.right; ++x)
      if (full.Black(x, y)) expected.Set(x, y);
  PageImage upper = out.pages[0];
  for (int y = 500; y < upper.rows; ++y)
    for (int x = 0; x < upper.width; ++x)
      if (upper.Black(x, y))
        upper.bits[std::size_t(y) * upper.lineBytes + std::size_t(x >> 3)] &= BYTE(~(0x80 >> (x & 7)));
  EXPECT_EQ(upper.Difference(expected), "");
  // The underline: a row below the baseline black across the whole advance.
  bool underlined = false;
  for (int y = top + 1; y < top + 20 && !underlined; ++y) {
    bool all = true;
    for (int x = 300; x < 300 + width && all; ++x) all = out.pages[0].Black(x, y);
    underlined = all;
  }
  EXPECT_TRUE(underlined);
}

TEST(TextOut, LargeGlyphsAreDrawnAsBitmapsNotDownloaded) {
  Printed out = Print(1, [&](HDC dc, int) {
    HFONT f = Font(u"Arial", -300);
    HGDIOBJ old = SelectObject(dc, f);
    EXPECT_TRUE(TextOutW(dc, 500, 500, u"WM", 2));
    SelectObject(dc, old);
    DeleteObject(f);
  });
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.doc.sheets[0].DataFrames(qp::kClassGlyphSet), 0u);
  PageImage expected = out.blank;
  Reference(tova::gdi::FontFileForFace(u"Arial", false, false), 300).Draw(expected, 500, 500, u"WM");
  EXPECT_EQ(out.pages[0].Difference(expected), "");
}

TEST(TextOut, GlyphsWithoutBitmapsAreFilledAsPaths) {
  // Glyph mode "paths" (AppFlags1 bit 0x4000): GDI hands outlines only; each is filled by the engine.
  Printed out = Print(
      1,
      [&](HDC dc, int) {
        HFONT f = Font(u"Arial", -120);
        HGDIOBJ old = SelectObject(dc, f);
        EXPECT_TRUE(TextOutW(dc, 600, 600, u"HOx", 3));
        SelectObject(dc, old);
        DeleteObject(f);
      },
      [](DEVDATA* pdev) { pdev->appFlags1 |= 0x4000; });
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.doc.sheets[0].DataFrames(qp::kClassGlyphSet), 0u);
  PageImage expected = out.blank;
  Reference(tova::gdi::FontFileForFace(u"Arial", false, false), 120).Draw(expected, 600, 600, u"HOx");
  // The filled outline and FreeType's bitmap differ at most along the edges.
  long ink = 0, differ = 0;
  for (int y = 550; y < 800; ++y)
    for (int x = 550; x < 1000; ++x) {
      ink += expected.Black(x, y);
      differ += expected.Black(x, y) != out.pages[0].Black(x, y);
    }
  EXPECT_GT(ink, 3000);
  EXPECT_LT(differ * 10, ink);
}

TEST(TextOut, DestroyedFontsLeaveAtPageEndAndStaleConsumersAreNotRead) {
  // Everything through the loaded driver's entries, as GDI calls them.
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  DEVDATA* pdev = PdevOf(*device);
  auto destroy = reinterpret_cast<PFN_DrvDestroyFont>(device->Entry(INDEX_DrvDestroyFont));
  ASSERT_NE(destroy, nullptr);
  HDC dc = tova::gdi::CreateDCOverDevice(std::move(device));
  DOCINFOW info{sizeof(DOCINFOW), u"fonts", nullptr, nullptr, 0};
  ASSERT_GT(StartDocW(dc, &info), 0);
  ASSERT_GT(StartPage(dc), 0);
  FONTOBJ* fo = tova::gdi::FontObjectOfDC(dc);
  ASSERT_NE(fo, nullptr);
  ASSERT_TRUE(TextOutW(dc, 100, 100, u"abc", 3));  // the font takes index 0 of the directory
  ASSERT_NE(pdev->glyphDirectory, nullptr);
  EXPECT_EQ(pdev->glyphDirectory->fonts.size(), 1u);
  ASSERT_NE(fo->pvConsumer, nullptr);
  destroy(fo);
  EXPECT_EQ(fo->pvConsumer, nullptr);
  EXPECT_EQ(pdev->glyphDirectory->destroyed.size(), 1u);
  ASSERT_GT(EndPage(dc), 0);  // the destroyed font leaves the directory
  EXPECT_TRUE(pdev->glyphDirectory->fonts.empty());
  ASSERT_GT(StartPage(dc), 0);
  ASSERT_TRUE(TextOutW(dc, 100, 100, u"abc", 3));  // used again: a new entry
  EXPECT_EQ(pdev->glyphDirectory->fonts.size(), 1u);
  void* consumer = fo->pvConsumer;
  ASSERT_NE(consumer, nullptr);
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(AbortDoc(dc), 0);
  // The document's directory is gone; the consumer field still names its font info, never read.
  EXPECT_EQ(fo->pvConsumer, consumer);
  destroy(fo);
  EXPECT_EQ(fo->pvConsumer, nullptr);
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(TextOut, BadInputNeverCrashes) {
  Printed out = Print(1, [&](HDC dc, int) {
    HFONT f = Font(u"Courier New", -20);
    HGDIOBJ old = SelectObject(dc, f);
    EXPECT_TRUE(TextOutW(dc, 10, 10, u"", 0));
    EXPECT_TRUE(TextOutW(dc, 10, 10, nullptr, 0));
    EXPECT_FALSE(TextOutW(dc, 10, 10, nullptr, 3));
    EXPECT_FALSE(TextOutW(dc, 10, 10, u"abc", -1));
    const char16_t outOfRange[] = {0xFFFF, 0xFFFE, 5};
    EXPECT_TRUE(ExtTextOutW(dc, 100, 100, ETO_GLYPH_INDEX, nullptr, outOfRange, 3, nullptr));
    EXPECT_TRUE(TextOutW(dc, -500, -500, u"off the page", 12));
    EXPECT_TRUE(TextOutW(dc, 100000, 100000, u"far off", 7));
    SelectObject(dc, old);
    DeleteObject(f);
    // Huge sizes: no bitmaps, the outline filled as a path.
    for (LONG h : {-2000L, -100000L, 0x7FFFFFFFL}) {
      HFONT big = Font(u"Arial", h);
      ASSERT_NE(big, nullptr);
      old = SelectObject(dc, big);
      EXPECT_TRUE(TextOutW(dc, 0, 2000, u"I", 1));
      SelectObject(dc, old);
      DeleteObject(big);
    }
  });
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_FALSE(CreateFontIndirectW(nullptr));
  EXPECT_FALSE(TextOutW(nullptr, 0, 0, u"x", 1));
}

TEST(TextOut, MetricsAndExtentsAreFreeTypes) {
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  HDC dc = tova::gdi::CreateDCOverDevice(std::move(device));
  HFONT f = Font(u"Times New Roman", -50);
  HGDIOBJ old = SelectObject(dc, f);
  TEXTMETRICW tm{};
  ASSERT_TRUE(GetTextMetricsW(dc, &tm));
  Reference ref(tova::gdi::FontFileForFace(u"Times New Roman", false, false), 50);
  EXPECT_EQ(tm.tmAscent, ref.Ascent());
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  EXPECT_GT(tm.tmDescent, 0);
  SIZE size{};
  ASSERT_TRUE(GetTextExtentPoint32W(dc, u"Extent", 6, &size));
  PageImage scratch(4000, 200, 500);
  EXPECT_EQ(size.cx, ref.Draw(scratch, 0, 0, u"Extent"));
  EXPECT_EQ(size.cy, tm.tmHeight);
  EXPECT_FALSE(GetTextExtentPoint32W(dc, u"x", 1, nullptr));
  // A positive height is the cell: ascent and descent together.
  HFONT cell = Font(u"Arial", 60);
  SelectObject(dc, cell);
  ASSERT_TRUE(GetTextMetricsW(dc, &tm));
  EXPECT_NEAR(tm.tmHeight, 60, 2);
  SelectObject(dc, old);
  DeleteObject(cell);
  DeleteObject(f);
  DeleteDC(dc);
}

TEST(TextOut, FaceNameMap) {
  const struct {
    const char16_t* face;
    bool bold, italic;
    const char* file;
  } cases[] = {
      {u"Arial", false, false, "DejaVuSans.ttf"},
      {u"arial", true, false, "DejaVuSans-Bold.ttf"},
      {u"Helvetica", false, true, "DejaVuSans-Oblique.ttf"},
      {u"Times New Roman", false, false, "DejaVuSerif.ttf"},
      {u"Times New Roman", true, true, "DejaVuSerif-BoldItalic.ttf"},
      {u"Georgia", false, true, "DejaVuSerif-Italic.ttf"},
      {u"Courier New", false, false, "DejaVuSansMono.ttf"},
      {u"Consolas", true, false, "DejaVuSansMono-Bold.ttf"},
      {u"No Such Face", false, false, "DejaVuSans.ttf"},
      {u"", false, false, "DejaVuSans.ttf"},
  };
  for (const auto& c : cases) {
    const std::string file = tova::gdi::FontFileForFace(c.face, c.bold, c.italic);
    EXPECT_EQ(file.substr(file.rfind('/') + 1), c.file)
        << std::string(c.face, c.face + std::char_traits<char16_t>::length(c.face));
  }
}

TEST(TextOut, RotatedGlyphRowsTurnCounterclockwise) {
  // 10 columns, 20 rows: the rotated glyph has 10 rows of 20 dots (4 bytes each).
  std::vector<BYTE> buf(offsetof(GLYPHBITS, aj) + 2 * 20, 0);
  auto* gb = reinterpret_cast<GLYPHBITS*>(buf.data());
  gb->sizlBitmap = SIZEL{10, 20};
  auto set = [&](int x, int y) { gb->aj[y * 2 + x / 8] |= BYTE(0x80 >> (x % 8)); };
  set(9, 0);   // top right -> first row, first column
  set(0, 19);  // bottom left -> last row, last column
  set(3, 7);   // -> row 6, column 7
  GlyphRows plain = PrepareGlyphRows(gb, false);
  EXPECT_EQ(plain.rows, 20);
  EXPECT_EQ(plain.bytes.size(), 80u);
  GlyphRows r = PrepareGlyphRows(gb, true);
  EXPECT_EQ(r.rows, 10);
  EXPECT_EQ(r.width, 20);
  ASSERT_EQ(r.bytes.size(), 40u);
  auto on = [&](int x, int y) { return (r.bytes[std::size_t(y) * 4 + std::size_t(x / 8)] >> (7 - x % 8)) & 1; };
  int count = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) count += on(x, y);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(on(0, 0));
  EXPECT_TRUE(on(19, 9));
  EXPECT_TRUE(on(7, 6));
}

TEST(TextOut, EntriesRefuseBadCallsAndAnswerGlyphModes) {
  auto device = OpenDevice();
  ASSERT_TRUE(device);
  DEVDATA* pdev = PdevOf(*device);
  SetLastError(0);
  EXPECT_FALSE(DrvTextOut(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  DrvDestroyFont(nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  FONTOBJ stale{};
  stale.pvConsumer = &stale;  // not a font info of any directory: never read
  DrvDestroyFont(&stale);
  EXPECT_EQ(stale.pvConsumer, nullptr);

  IFIMETRICS ifi{};
  (void)ifi;
  FONTOBJ raster{};
  raster.flFontType = FO_TYPE_RASTER;
  EXPECT_EQ(DrvGetGlyphMode(DHPDEV(pdev), &raster), FO_GLYPHBITS);
  EXPECT_EQ(DrvGetGlyphMode(nullptr, &raster), FO_HGLYPHS);
  HDC dc = tova::gdi::CreateDCOverDevice(std::move(device));
  FONTOBJ* tt = tova::gdi::FontObjectOfDC(dc);
  ASSERT_NE(tt, nullptr);
  const struct {
    DWORD flags;
    ULONG mode;
  } cases[] = {{0, FO_HGLYPHS}, {0x4000, FO_PATHOBJ}, {0x2000, FO_GLYPHBITS}, {0x8000, FO_HGLYPHS}};
  const DWORD saved = pdev->appFlags1;
  for (const auto& c : cases) {
    pdev->appFlags1 = (saved & ~DWORD(0xE000)) | c.flags;
    EXPECT_EQ(DrvGetGlyphMode(DHPDEV(pdev), tt), c.mode) << std::hex << c.flags;
  }
  pdev->appFlags1 = saved;
  DeleteDC(dc);
}

// ---- Landscape pages -------------------------------------------------------------------------------

// The two builds that print text: the NT 4.0 driver (glyphs downloaded into glyph sets, the
// intermediate stream rendered as the spooler-side half does) and the Windows 2000/XP user-mode driver
// (glyphs as bitmaps, its job stream read by the emulator).
enum class Build { Tovm2n, Tovm2k };

class LandscapeText : public tova::test::MachineRootTest, public ::testing::WithParamInterface<Build> {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::SetFlavour(GetParam() == Build::Tovm2k ? tova::system::Flavour::W2K : tova::system::Flavour::NT4);
    std::string error;
    ASSERT_TRUE(tova::testbed::InstallVx20({}, &error)) << error;
  }
  void TearDown() override {
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }

  // The black pixels of a page, taken relative to (x0, y0).
  static std::vector<POINT> InkFrom(const PageImage& page, int x0, int y0) {
    std::vector<POINT> ink;
    for (int y = 0; y < page.rows; ++y)
      for (int x = 0; x < page.width; ++x)
        if (page.Black(x, y)) ink.push_back(POINT{x - x0, y - y0});
    return ink;
  }

  // One page drawn by `draw` through the GDI front on the installed driver, as printed; `surface`
  // receives the page's size as GDI is told it.
  PageImage PrintOne(const DriverDevmode& dm, const std::function<void(HDC)>& draw, SIZE* surface) {
    HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
    EXPECT_NE(dc, nullptr) << GetLastError();
    if (!dc) return {};
    *surface = SIZE{GetDeviceCaps(dc, HORZRES), GetDeviceCaps(dc, VERTRES)};
    DOCINFOW info{sizeof(DOCINFOW), u"landscape text", nullptr, nullptr, 0};
    const int job = StartDocW(dc, &info);
    EXPECT_GT(job, 0);
    EXPECT_GT(StartPage(dc), 0);
    SetBkMode(dc, TRANSPARENT);
    draw(dc);
    EXPECT_GT(EndPage(dc), 0);
    EXPECT_GT(EndDoc(dc), 0);
    EXPECT_TRUE(DeleteDC(dc));
    const auto spooled = tova::spooler::SpooledJobById(DWORD(job));
    if (GetParam() == Build::Tovm2k) {
      std::vector<tova::emulator::PageImage> pages;
      const auto report = tova::emulator::ReadJobStream(spooled.Bytes(), {}, &pages);
      EXPECT_TRUE(report.ok()) << tova::emulator::FormatReport(report);
      if (pages.size() != 1) return {};
      PageImage out(int(pages[0].width()), int(pages[0].rows), pages[0].line_bytes);
      out.bits = pages[0].bits;
      return out;
    }
    qp::ChunkedStream stream(spooled.chunks);
    const qp::DocumentView doc = qp::ReadDocument(stream.bytes());
    EXPECT_TRUE(doc.problems.empty()) << (doc.problems.empty() ? "" : doc.problems.front());
    auto pages = tova::test::RenderSheets(doc);
    return pages.size() == 1 ? pages[0] : PageImage{};
  }
};

// Text at a row of x positions across a landscape page (and over its edges, and cut by a clip
// rectangle) prints the glyph pixels the same text prints in portrait, turned onto the sheet: the
// surface's (x, y) is the sheet's column y, row (sheet rows - 1 - x).
TEST_P(LandscapeText, PrintsThePortraitGlyphsTurned) {
  const std::u16string text = u"Hg";
  const auto selectFont = [](HDC dc) { SelectObject(dc, Font(u"Arial", -60)); };
  const struct {
    const char* name;
    short paper, dpi;
  } sheets[] = {{"A4 600 dpi", 9, 600}, {"Letter 600 dpi", 1, 600}, {"A4 300 dpi", 9, 300}, {"Letter 300 dpi", 1, 300}};
  for (const auto& sheet : sheets) {
    SCOPED_TRACE(sheet.name);
    DriverDevmode dm{};
    SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
    dm.pub.dmPaperSize = sheet.paper;
    dm.pub.dmPrintQuality = dm.pub.dmYResolution = sheet.dpi;

    // The glyph pixels in portrait, relative to where the text was drawn.
    constexpr int kX0 = 200, kY0 = 300;
    SIZE surface{};
    const PageImage portrait = PrintOne(
        dm,
        [&](HDC dc) {
          selectFont(dc);
          EXPECT_TRUE(TextOutW(dc, kX0, kY0, text.data(), int(text.size())));
        },
        &surface);
    ASSERT_GT(portrait.rows, 0);
    const std::vector<POINT> ink = InkFrom(portrait, kX0, kY0);
    ASSERT_GT(ink.size(), 300u);

    // The same text in landscape: one row plain, one cut by a clip rectangle through the glyphs'
    // middle, one over the surface's bottom edge; each row from over the left edge to over the right.
    dm.pub.dmOrientation = 2;
    std::vector<LONG> xs{-20};
    SIZE land{};
    {
      HDC probe = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
      ASSERT_NE(probe, nullptr);
      land = SIZE{GetDeviceCaps(probe, HORZRES), GetDeviceCaps(probe, VERTRES)};
      DeleteDC(probe);
    }
    ASSERT_GT(land.cx, land.cy);
    for (int k = 1; k < 12; ++k) xs.push_back(land.cx * k / 12);
    xs.push_back(land.cx - 40);
    const LONG plainY = 300, clippedY = 700, edgeY = land.cy - 30;
    const RECT cut{-100, clippedY + 20, land.cx + 100, clippedY + 45};
    const PageImage printed = PrintOne(
        dm,
        [&](HDC dc) {
          selectFont(dc);
          for (LONG x : xs) {
            EXPECT_TRUE(TextOutW(dc, x, plainY, text.data(), int(text.size())));
            EXPECT_TRUE(ExtTextOutW(dc, x, clippedY, ETO_CLIPPED, &cut, text.data(), UINT(text.size()), nullptr));
            EXPECT_TRUE(TextOutW(dc, x, edgeY, text.data(), int(text.size())));
          }
        },
        &surface);
    ASSERT_GT(printed.rows, 0);
    ASSERT_EQ(surface.cx, land.cx);
    // The sheet runs in feed orientation: its rows run along the landscape surface's width.
    ASSERT_GE(printed.rows, land.cx);
    ASSERT_GE(printed.width, land.cy);

    PageImage expected(printed.width, printed.rows, printed.lineBytes);
    const auto put = [&](LONG x, LONG y, const RECT* clip) {
      for (const POINT& d : ink) {
        const LONG sx = x + d.x, sy = y + d.y;
        if (sx < 0 || sy < 0 || sx >= land.cx || sy >= land.cy) continue;
        if (clip && (sx < clip->left || sx >= clip->right || sy < clip->top || sy >= clip->bottom)) continue;
        expected.Set(int(sy), int(printed.rows - 1 - sx));
      }
    };
    for (LONG x : xs) {
      put(x, plainY, nullptr);
      put(x, clippedY, &cut);
      put(x, edgeY, nullptr);
    }
    EXPECT_EQ(printed.Difference(expected), "");
  }
}

// Glyphs GDI hands as outlines (glyph mode "paths") are filled where the same glyphs land in
// portrait, turned: across the landscape page, none dropped. The fill's edges may fall a pixel apart.
TEST_P(LandscapeText, OutlineGlyphsLandTurnedAcrossThePage) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  dm.priv.AppFlags1 |= 0x4000;
  const auto draw = [](HDC dc, LONG x, LONG y) {
    SelectObject(dc, Font(u"Arial", -120));
    EXPECT_TRUE(TextOutW(dc, x, y, u"H", 1));
  };
  constexpr int kX0 = 300, kY0 = 300;
  SIZE surface{};
  const PageImage portrait = PrintOne(
      dm, [&](HDC dc) { draw(dc, kX0, kY0); }, &surface);
  ASSERT_GT(portrait.rows, 0);
  const std::vector<POINT> ink = InkFrom(portrait, kX0, kY0);
  ASSERT_GT(ink.size(), 2000u);
  dm.pub.dmOrientation = 2;
  const LONG xs[] = {100, 700, 1500, 3000, 6000};
  const PageImage printed = PrintOne(
      dm,
      [&](HDC dc) {
        for (LONG x : xs) draw(dc, x, 2000);
      },
      &surface);
  ASSERT_GT(printed.rows, 0);
  for (LONG x : xs) {
    std::size_t same = 0;
    for (const POINT& d : ink) {
      const int col = 2000 + d.y, row = printed.rows - 1 - (x + d.x);
      // The pixel or one of its neighbours: edges of two fills may differ by a pixel.
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) near = printed.Black(col + dx, row + dy);
      same += near;
    }
    EXPECT_GE(same * 100, ink.size() * 98) << "x " << x;
  }
  std::size_t black = 0;
  for (int y = 0; y < printed.rows; ++y)
    for (int x = 0; x < printed.width; ++x) black += printed.Black(x, y);
  EXPECT_LE(black * 100, std::size(xs) * ink.size() * 110);
}

INSTANTIATE_TEST_SUITE_P(Builds, LandscapeText, ::testing::Values(Build::Tovm2n, Build::Tovm2k),
                         [](const auto& info) { return info.param == Build::Tovm2k ? "TOVM2K" : "TOVM2N"; });

}  // namespace
