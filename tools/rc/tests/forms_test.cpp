// The compiler's dialogs, menus, accelerator tables and pictures: golden bytes of the Win32 layouts,
// round trips through the layer's readers, style expressions and ids from headers, and what it refuses.
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>

#include "images.h"
#include "lexer.h"
#include "script.h"
#include "tova/platform/resources_forms.h"
#include "tova/test/machine.h"
#include "win/resfmt.h"

using namespace tova;
using namespace tova::rc;

namespace {

// Feeds small resource scripts to the compiler and checks the result three ways: against exact
// byte lists, by reading the output back with the res:: parsers, and by the start of the error
// message. Each fixture test works in its own fresh folder, named after the test and removed
// afterwards. Script text goes straight to ParseText under the name main.rc in that folder, a file
// that need not exist, so headers and pictures a script names must be written there before Parse
// runs. Tests that need no script build records by hand and send them through the encoder and the
// parser.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tova::test::FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  Script Parse(const std::string& text) {
    Script s;
    ParseText(s, text, dir_ / "main.rc");
    return s;
  }
  // The bytes of the one resource of `type` that the script compiles.
  std::vector<BYTE> Only(const std::string& text, WORD type) {
    auto s = Parse(text);
    std::vector<BYTE> found;
    int n = 0;
    for (const auto& e : s.data) {
      if (e.type == ResourceId::Number(type)) {
        found = e.data;
        ++n;
      }
    }
    // The count is an EXPECT, so a script with no match or several still returns, with empty bytes
    // or those of the last match, and the caller's own comparison runs as well. The script text is
    // printed because many table cases share this line.
    EXPECT_EQ(n, 1) << text;
    return found;
  }
  // Only Parse runs here, so a refusal has to come while the script is read, before any call to
  // Compile. A script that is accepted yields "no error", which matches none of the expected texts
  // and so fails its case.
  std::string ErrorOf(const std::string& text) {
    try {
      Parse(text);
    } catch (const RcError& e) {
      std::string m = e.what();
      // The last ".rc:" is the one that counts, so the path before it, which changes with the
      // folder, falls away and "<folder>/main.rc:2: unknown name X" becomes "2: unknown name X".
      // Without any ".rc:" in the message, npos + 4 wraps round to 3 and just the first three
      // characters go, so an error placed in a header is looked for with find and not by its
      // beginning.
      return m.substr(m.rfind(".rc:") + 4);
    }
    return "no error";
  }
  std::filesystem::path dir_;
};

constexpr WORD kDialog = 5, kMenu = 4, kAccelerators = 9;

// Pixels are stored row by row from the top, so (x, y) lands at index y * w + x, and each is
// 0xAARRGGBB. The parameter is a plain function pointer, which means that the lambdas passed in
// may not capture anything.
Picture MakePicture(unsigned w, unsigned h, std::uint32_t (*pixel)(unsigned, unsigned)) {
  Picture p{w, h, {}};
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) p.argb.push_back(pixel(x, y));
  }
  return p;
}

bool WritePng(const std::filesystem::path& file, const Picture& p) {
  // The simplified libpng interface wants the structure zeroed and its version set before any
  // other use, and reports failure through a zero return value.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = PNG_FORMAT_BGRA;
  std::vector<BYTE> bytes(p.argb.size() * 4);
  // Storing 0xAARRGGBB with the low byte first gives the order blue, green, red, alpha that
  // PNG_FORMAT_BGRA asks for: 0xFF00A000 becomes 00 A0 00 FF. This holds on any host, as the bytes
  // do not depend on its own order.
  for (std::size_t i = 0; i < p.argb.size(); ++i) StoreLe32(bytes.data() + 4 * i, p.argb[i]);
  // A row stride of 0 tells libpng that the rows are packed, here width * 4 bytes each, and the
  // null colour map fits a format that has no palette.
  return png_image_write_to_file(&image, file.c_str(), 0, bytes.data(), 0, nullptr) != 0;
}

}  // namespace

TEST_F(Forms, GoldenBytesOfTheWin32Layouts) {
  struct Case {
    const char* name;
    WORD type;
    std::string script;
    std::vector<BYTE> bytes;
  };
  // The dialog pins the padding rule: its header ends at offset 46, so two zero bytes bring item 1
  // to 48, while item 1 ends at 84, already a multiple of four, and gets none. Both items show the
  // same style because BS_PUSHBUTTON is 0. In the menu the end bit 0x80 sits on the last entry of
  // each level, so the pop-up itself lacks it as "H" still follows, and a pop-up has no id field.
  // Accelerators take eight bytes each, with 0x80 on the last.
  const Case cases[] = {
      {"DIALOGEX",
       kDialog,
       "1 DIALOGEX 1, 2, 30, 40\n"
       "STYLE WS_POPUP\n"
       "CAPTION \"Hi\"\n"
       "FONT 8, \"A\", 700, 1, 0\n"
       "{\n"
       "  PUSHBUTTON \"OK\", IDOK, 3, 4, 20, 10\n"
       "  CONTROL \"\", 7, \"Foo\", WS_TABSTOP, 0, 0, 5, 6, WS_EX_CLIENTEDGE, 99\n"
       "}\n",
       {
           0x01, 0x00, 0xFF, 0xFF,  // version 1, signature
           0,    0,    0,    0,     // help id
           0,    0,    0,    0,     // extended style
           0x40, 0x00, 0xC0, 0x80,  // WS_POPUP | WS_CAPTION (from CAPTION) | DS_SETFONT (from FONT)
           0x02, 0x00,              // two items
           0x01, 0x00, 0x02, 0x00, 0x1E, 0x00, 0x28, 0x00,  // 1, 2, 30, 40
           0x00, 0x00,                                      // no menu
           0x00, 0x00,                                      // no class
           'H',  0,    'i',  0,    0,    0,                 // title
           0x08, 0x00, 0xBC, 0x02, 0x01, 0x00,              // 8 pt, weight 700, italic, charset 0
           'A',  0,    0,    0,                             // face
           0,    0,                                         // to the 4-byte boundary (48)
           0,    0,    0,    0,                             // item 1: help id
           0,    0,    0,    0,                             // extended style
           0x00, 0x00, 0x01, 0x50,                          // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON
           0x03, 0x00, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x00,  // 3, 4, 20, 10
           0x01, 0x00, 0x00, 0x00,                          // IDOK
           0xFF, 0xFF, 0x80, 0x00,                          // class: button
           'O',  0,    'K',  0,    0,    0,                 // text
           0x00, 0x00,                                      // no creation data; the next item is at 84
           0x63, 0x00, 0x00, 0x00,                          // item 2: help id 99
           0x00, 0x02, 0x00, 0x00,                          // WS_EX_CLIENTEDGE
           0x00, 0x00, 0x01, 0x50,                          // WS_CHILD | WS_VISIBLE | WS_TABSTOP
           0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x06, 0x00,  // 0, 0, 5, 6
           0x07, 0x00, 0x00, 0x00,                          // id 7
           'F',  0,    'o',  0,    'o',  0,    0,    0,     // class by name
           0x00, 0x00,                                      // empty text
           0x00, 0x00,                                      // no creation data
       }},
      {"MENU",
       kMenu,
       "1 MENU {\n"
       "  POPUP \"F\" { MENUITEM \"O\", 5, CHECKED  MENUITEM SEPARATOR }\n"
       "  MENUITEM \"H\", 6, HELP\n"
       "}\n",
       {
           0x00, 0x00, 0x00, 0x00,                    // version 0, offset 0
           0x10, 0x00, 'F',  0,    0,    0,           // MF_POPUP "F"
           0x08, 0x00, 0x05, 0x00, 'O',  0,    0, 0,  // MF_CHECKED, 5, "O"
           0x80, 0x00, 0x00, 0x00, 0x00, 0x00,        // separator, MF_END of the pop-up
           0x80, 0x40, 0x06, 0x00, 'H',  0,    0, 0,  // MF_HELP | MF_END, 6, "H"
       }},
      {"ACCELERATORS",
       kAccelerators,
       "1 ACCELERATORS {\n"
       "  VK_TAB, 9010, VIRTKEY, NOINVERT, SHIFT\n"
       "  \"^C\", 3\n"
       "  \"a\", 0x10, ASCII, ALT\n"
       "}\n",
       {
           0x07, 0x00, 0x09, 0x00, 0x32, 0x23, 0x00, 0x00,  // FVIRTKEY | FNOINVERT | FSHIFT, VK_TAB, 9010
           0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00,  // Ctrl+C as the character 3
           0x90, 0x00, 0x61, 0x00, 0x10, 0x00, 0x00, 0x00,  // FALT | last, 'a', 16
       }},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so a pad byte too many or too few fails even when each field
    // holds the right value.
    EXPECT_EQ(Only(c.script, c.type), c.bytes) << c.name;
  }
}

// Every statement is compiled as the one item of a classic dialog and read back, so the table can
// state the final style and the class ordinal without spelling out any bytes.
TEST_F(Forms, ControlStylesStartFromEachKindsDefault) {
  // WS_CHILD | WS_VISIBLE come with every control; the short forms add their own default, a style
  // given adds to it and NOT takes away (the default's bits too).
  constexpr DWORD kBase = 0x50000000;
  struct Case {
    const char* control;
    DWORD style;
    WORD windowClass;
  };
  // CTEXT starts from WS_GROUP | SS_CENTER, 0x20001; NOT WS_GROUP leaves 1 and SS_NOPREFIX makes
  // it 0x81. NOT also clears bits set earlier in the same expression: CBS_DROPDOWNLIST is 3, and
  // without CBS_SIMPLE (1) it is 2. It can reach the common base too, so NOT WS_VISIBLE leaves
  // 0x40000000 of it, and a bracketed pair removes both bits. A class given as the text "Static"
  // still becomes the ordinal 0x82, just as the keyword BUTTON becomes 0x80.
  const Case cases[] = {
      {"LTEXT \"t\", 1, 0, 0, 1, 1", kBase | 0x20000, 0x82},
      {"RTEXT \"t\", 1, 0, 0, 1, 1", kBase | 0x20002, 0x82},
      {"CTEXT \"t\", 1, 0, 0, 1, 1, NOT WS_GROUP | SS_NOPREFIX", kBase | 0x81, 0x82},
      {"PUSHBUTTON \"t\", 1, 0, 0, 1, 1, WS_DISABLED", kBase | 0x08010000, 0x80},
      {"DEFPUSHBUTTON \"t\", 1, 0, 0, 1, 1", kBase | 0x10001, 0x80},
      {"CHECKBOX \"t\", 1, 0, 0, 1, 1, NOT WS_TABSTOP", kBase | 0x2, 0x80},
      {"AUTOCHECKBOX \"t\", 1, 0, 0, 1, 1", kBase | 0x10003, 0x80},
      {"RADIOBUTTON \"t\", 1, 0, 0, 1, 1", kBase | 0x10004, 0x80},
      {"AUTORADIOBUTTON \"t\", 1, 0, 0, 1, 1, WS_GROUP", kBase | 0x30009, 0x80},
      {"GROUPBOX \"t\", 1, 0, 0, 1, 1", kBase | 0x7, 0x80},
      {"EDITTEXT 1, 0, 0, 1, 1, ES_NUMBER | (ES_READONLY + ES_MULTILINE)", kBase | 0x812804, 0x81},
      {"COMBOBOX 1, 0, 0, 1, 1, CBS_DROPDOWNLIST | NOT CBS_SIMPLE", kBase | 0x10002, 0x85},
      {"LISTBOX 1, 0, 0, 1, 1", kBase | 0x800001, 0x83},
      {"SCROLLBAR 1, 0, 0, 1, 1, SBS_VERT", kBase | 0x1, 0x84},
      {"ICON 7, 1, 0, 0", kBase | 0x3, 0x82},
      {"CONTROL \"t\", 1, BUTTON, BS_AUTO3STATE | NOT WS_VISIBLE, 0, 0, 1, 1", 0x40000006, 0x80},
      {"CONTROL \"t\", 1, \"Static\", SS_ETCHEDHORZ | NOT (WS_CHILD | WS_VISIBLE), 0, 0, 1, 1", 0x10, 0x82},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto d = res::ParseDialogTemplate(Only(std::string("1 DIALOG 0, 0, 9, 9 { ") + c.control + " }", kDialog));
    // The size check has to stop the test, since the lines below index the first item.
    ASSERT_TRUE(d && d->items.size() == 1u);
    EXPECT_EQ(d->items[0].style, c.style);
    EXPECT_EQ(d->items[0].windowClass, res::NameOrOrdinal::Ordinal(c.windowClass));
  }
}

TEST_F(Forms, DialogsAndMenusReadBackAsCompiled) {
  // The header exercises the forms that ids come in: a bracketed negative, an L suffix, both
  // comment styles and a sum over an earlier name, 1000 + 1. IDC_MISSING is not defined, so the
  // line giving IDC_NAME the value 5 must be skipped; if it were read, it would be refused as a
  // second definition with another value. IDM_MENU exists only if the #else branch is taken.
  Write("ids.h",
        "#pragma once\n"
        "#ifndef IDC_STATIC\n#define IDC_STATIC (-1)\n#endif\n"
        "#define IDD_MAIN 300 /* the main dialog */\n"
        "#define IDC_BASE 1000L\n"
        "#define IDC_NAME (IDC_BASE + 1)  // an expression\n"
        "#ifdef IDC_MISSING\n#define IDC_NAME 5\n#else\n#define IDM_MENU 42\n#endif\n");
  // The two scripts differ in block marks on purpose, BEGIN and END against braces. In the MENUEX
  // the empty place between two commas stands for type 0, which keeps the flags after it in the
  // state field.
  auto s = Parse(
      "#include \"ids.h\"\n"
      "IDD_MAIN DIALOG DISCARDABLE -5, 6, 100, 50\n"
      "STYLE WS_POPUP | DS_MODALFRAME\n"
      "CAPTION \"Größe\"\n"
      "FONT 8, \"MS Sans Serif\"\n"
      "MENU IDM_MENU\n"
      "CLASS \"MyDialog\"\n"
      "BEGIN\n"
      "  ICON \"Pic\", IDC_STATIC, 1, 2, 3, 4\n"
      "  EDITTEXT IDC_NAME, 1, 2, 3, 4\n"
      "  CONTROL 12, 7, TRACKBAR_CLASS, 0, 1, 2, 3, 4\n"
      "END\n"
      "Named MENUEX {\n"
      "  POPUP \"&File\", 10, MFT_STRING, MFS_ENABLED, 77 {\n"
      "    MENUITEM \"&Open\", 11, , MFS_DEFAULT | MFS_CHECKED\n"
      "    MENUITEM SEPARATOR\n"
      "    MENUITEM \"Odd\", 13, MFT_RADIOCHECK\n"
      "  }\n"
      "  MENUITEM \"Last\"\n"
      "}\n");
  ASSERT_EQ(s.data.size(), 2u);
  ASSERT_EQ(s.data[0].name, ResourceId::Number(300));
  auto d = res::ParseDialogTemplate(s.data[0].data);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->extended);
  EXPECT_EQ(d->style, 0x80C000C0u);  // WS_POPUP | DS_MODALFRAME, WS_CAPTION, DS_SETFONT
  EXPECT_EQ(d->x, -5);
  EXPECT_EQ(d->title, u"Größe");
  ASSERT_TRUE(d->font);
  EXPECT_EQ(d->font->face, u"MS Sans Serif");
  EXPECT_EQ(d->font->pointSize, 8);
  // 42 comes from the #else branch of the header, so this also shows that the branch was read.
  EXPECT_EQ(d->menu, res::NameOrOrdinal::Ordinal(42));
  EXPECT_EQ(d->windowClass, res::NameOrOrdinal::Name(u"MyDialog"));
  ASSERT_EQ(d->items.size(), 3u);
  EXPECT_EQ(d->items[0].id, 0xFFFFu);  // IDC_STATIC in 16 bits
  EXPECT_EQ(d->items[0].text, res::NameOrOrdinal::Name(u"Pic"));
  EXPECT_EQ(d->items[1].id, 1001u);
  // A number in place of a control's text is kept as an ordinal and is not turned into the text
  // "12".
  EXPECT_EQ(d->items[2].text, res::NameOrOrdinal::Ordinal(12));
  EXPECT_EQ(d->items[2].windowClass, res::NameOrOrdinal::Name(u"msctls_trackbar32"));
  // In a CONTROL statement the style stands before the position. Taking the style 0 for x would
  // shift the values by one and give a width of 2.
  EXPECT_EQ((d->items[2].cx), 3);

  ASSERT_EQ(s.data[1].name, ResourceId::Named(u"Named"));
  auto m = res::ParseMenuTemplate(s.data[1].data);
  ASSERT_TRUE(m);
  // An expected tree is built by hand and compared as a whole, children included. The separator
  // shows up as type 0x800, MFS_DEFAULT | MFS_CHECKED as state 0x1008, and "Last", written without
  // an id, as id 0.
  res::MenuTemplate expected{true, 0, {}};
  res::MenuItem file{true, 0, 0, 10, u"&File", 77, {}};
  file.children = {
      {false, 0, 0x1008, 11, u"&Open", 0, {}}, {false, 0x800, 0, 0, u"", 0, {}}, {false, 0x200, 0, 13, u"Odd", 0, {}}};
  expected.items = {file, {false, 0, 0, 0, u"Last", 0, {}}};
  EXPECT_EQ(*m, expected);
}

// The fields are set to values that a narrow or unsigned read would spoil: the lowest and highest
// 16-bit coordinates, negative sizes, and an id that uses all 32 bits. Names and ordinals are
// mixed so that both spellings pass through the menu, class and text fields.
TEST(FormRecords, EncodeThenParseGivesTheSameRecord) {
  res::DialogTemplate ex;
  ex.extended = true;
  ex.helpId = 0x12345678;
  ex.exStyle = 0x400;
  ex.style = 0x80C80040;
  ex.x = -32768;
  ex.cy = 32767;
  ex.menu = res::NameOrOrdinal::Name(u"MENU");
  ex.windowClass = res::NameOrOrdinal::Ordinal(0x8002);
  ex.title = u"Title with an odd length";
  ex.font = res::DialogFont{9, 700, 1, 2, u"Face"};
  ex.items.resize(3);
  ex.items[0] = {
      1, 2, 3, -1, -2, -3, -4, 0xFFFFFFFF, res::NameOrOrdinal::Ordinal(0x85), res::NameOrOrdinal::Name(u"x")};
  ex.items[1].creationData = {1, 2, 3};  // odd sizes move the next item's boundary
  ex.items[1].windowClass = res::NameOrOrdinal::Name(u"SysListView32");
  ex.items[2].text = res::NameOrOrdinal::Ordinal(400);
  // The classic layout has no room for help ids or for the font's weight, italic and charset, and
  // keeps ids in 16 bits. These fields are brought down to what it can hold, 0xFFFFFFFF to 0xFFFF
  // for instance, or the record read back could not equal the one written.
  res::DialogTemplate classic = ex;
  classic.extended = false;
  classic.helpId = 0;
  classic.font->weight = 0;
  classic.font->italic = 0;
  classic.font->charset = 0;
  for (auto& item : classic.items) {
    item.helpId = 0;
    item.id &= 0xFFFF;
  }
  res::DialogTemplate noFont = classic;
  // The style bit and the font change together, because the bit is what tells a reader that font
  // fields follow the title.
  noFont.style &= ~res::kDialogSetFont;
  noFont.font.reset();
  for (const auto* d : {&ex, &classic, &noFont}) {
    auto bytes = res::EncodeDialogTemplate(*d);
    ASSERT_TRUE(bytes);
    auto back = res::ParseDialogTemplate(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *d) << "extended " << d->extended;
  }

  res::MenuTemplate deep{false, 0, {}};
  // `level` points at the list being filled. Each round adds a plain item first and the pop-up
  // last, then steps into the pop-up's children; nothing is added to the outer list after that, so
  // it cannot reallocate and leave the pointer dangling. The loop makes kMaxMenuDepth - 1 pop-ups,
  // which puts the list after it exactly at the deepest level allowed.
  std::vector<res::MenuItem>* level = &deep.items;
  for (int depth = 1; depth < res::kMaxMenuDepth; ++depth) {
    level->push_back({false, 0x8, 0, WORD(depth), u"item", 0, {}});
    level->push_back({true, 0x1, 0, 0, u"popup", 0, {}});
    level = &level->back().children;
  }
  // An entry with no flags, no id and no text is how the classic layout writes a separator, so the
  // innermost level also checks that such an entry survives the trip.
  level->push_back({false, 0, 0, 0, u"", 0, {}});
  for (bool extended : {false, true}) {
    deep.extended = extended;
    auto bytes = res::EncodeMenuTemplate(deep);
    ASSERT_TRUE(bytes);
    auto back = res::ParseMenuTemplate(*bytes);
    ASSERT_TRUE(back) << extended;
    // The pop-up and end bits of the classic flags must not leak into the record: the pop-up is
    // last on its level, yet its type has to come back as plain 0x1.
    EXPECT_EQ(*back, deep);
  }
  // One level more is refused by both sides.
  level->back().popup = true;
  level->back().children = {{false, 0, 0, 1, u"x", 0, {}}};
  // The new child sits at level kMaxMenuDepth + 1. `extended` is still true from the loop's last
  // round, so the refusal is checked for that layout.
  EXPECT_FALSE(res::EncodeMenuTemplate(deep));

  // 0x1F sets all five key flags, and 0xFFFF is the largest key. The last entry is stored with
  // 0x80 but must read back with flags 0, since that bit marks the end and belongs to the layout.
  std::vector<res::Accelerator> table{{0x1F, 0xFFFF, 0}, {0, 'a', 7}};
  auto bytes = res::EncodeAccelerators(table);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(res::ParseAccelerators(*bytes), table);
  // The layout carries no count and ends at the entry with 0x80, so a table without entries has
  // nothing to hold the mark and is refused.
  EXPECT_FALSE(res::EncodeAccelerators({}));
}

TEST_F(Forms, PicturesKeepTheirPixelsAtTheDepthTheyNeed) {
  struct Case {
    const char* name;
    Picture picture;
    WORD bits;
  };
  // The cases sit on both sides of each limit: 2, 16 and 256 colours fit 1, 4 and 8 bits, opaque
  // pictures beyond that take 24, and partial alpha forces 32. The picture 17 wide and 2 high has
  // 34 colours, as the row enters the value too. At 257 wide, x = 256 gives 0x01010100, which
  // becomes 0xFF010100 and differs from the 256 greys. The alpha x * 60 + y peaks at 241, so it
  // never spills out of its byte.
  const Case cases[] = {
      {"two colours, 13 wide",
       MakePicture(13, 5, [](unsigned x, unsigned y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; }), 1},
      {"one colour", MakePicture(3, 3, [](unsigned, unsigned) { return 0xFFFF00FFu; }), 1},
      {"magenta and 15 more",
       MakePicture(16, 3, [](unsigned x, unsigned) { return x == 0 ? 0xFFFF00FFu : 0xFF000000u | (x * 0x0F0F0F); }), 4},
      {"17 colours", MakePicture(17, 2, [](unsigned x, unsigned y) { return 0xFF000000u | (x << 8) | y; }), 8},
      {"256 colours", MakePicture(16, 16, [](unsigned x, unsigned y) { return 0xFF000000u | (y * 16 + x); }), 8},
      {"257 colours", MakePicture(257, 1, [](unsigned x, unsigned) { return 0xFF000000u | (x * 0x010101); }), 24},
      {"partly transparent", MakePicture(5, 2, [](unsigned x, unsigned y) { return ((x * 60 + y) << 24) | 0x0000FF; }),
       32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a PNG file and back.
    ASSERT_TRUE(WritePng(dir_ / "p.png", c.picture));
    std::string error;
    auto read = ReadPng(dir_ / "p.png", error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->argb, c.picture.argb);

    auto bitmap = PackedDib(c.picture);
    auto dib = res::ParseDib(bitmap);
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->bitCount, c.bits);
    EXPECT_EQ(dib->width, c.picture.width);
    EXPECT_EQ(dib->height, c.picture.height);
    EXPECT_EQ(res::DibPixels(*dib), c.picture.argb);
    if (c.bits <= 8) {
      // The table is in ascending order and not in order of first appearance, so where a colour
      // stands in the picture does not affect its place there.
      EXPECT_TRUE(std::is_sorted(dib->colours.begin(), dib->colours.end()));
    }

    // As an icon, the transparent pixels stay transparent.
    auto icon = EncodeIconImage(c.picture);
    EXPECT_EQ(icon.bitCount, c.bits);
    auto image = res::ParseIconImage(icon.bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(res::IconPixels(*image), c.picture.argb);
  }
  // An icon of fully transparent and opaque pixels stays in a colour table and keeps its mask.
  auto disc = MakePicture(
      9, 9, [](unsigned x, unsigned y) { return (x - 4) * (x - 4) + (y - 4) * (y - 4) > 16 ? 0u : 0xFF00A000u; });
  // For x below 4 the unsigned x - 4 wraps, but its square is still right modulo 2^32: x = 1 gives
  // 9. One visible colour plus full transparency needs only 1 bit, as the mask, not a colour,
  // records which pixels are transparent.
  auto icon = EncodeIconImage(disc);
  EXPECT_EQ(icon.bitCount, 1);
  auto image = res::ParseIconImage(icon.bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->colour.colours.size(), 2u);  // icons carry the full table of their depth
  EXPECT_EQ(res::IconPixels(*image), disc.argb);
}

TEST_F(Forms, IconsGroupTheirImages) {
  ASSERT_TRUE(WritePng(dir_ / "big.png", MakePicture(256, 256, [](unsigned x, unsigned) { return 0xFF000000u | x; })));
  ASSERT_TRUE(
      WritePng(dir_ / "small.png", MakePicture(16, 16, [](unsigned x, unsigned) { return x < 8 ? 0u : 0xFFFF00FFu; })));
  auto s = Parse("5 ICON \"big.png\", \"small.png\"\n6 BITMAP \"small.png\"\nNAMED ICON \"small.png\"\n");
  // s.data holds the group that ICON makes, while the single images appear in the compiled list as
  // type 3, so both have to be examined.
  auto all = Compile(s);
  std::map<WORD, std::vector<BYTE>> images;
  for (const auto& e : all) {
    if (e.type == ResourceId::Number(3)) images[e.name.id] = e.data;
  }
  ASSERT_EQ(images.size(), 3u);  // the RT_ICON ids run across the script: 1, 2, 3
  const auto& group = s.data[0];
  ASSERT_EQ(group.type, ResourceId::Number(14));
  auto entries = res::ParseGroupIcon(group.data);
  ASSERT_TRUE(entries);
  // The colour count field is one byte, so the 8-bit image with its 256 colours says 0 and the
  // 1-bit image says 2. The last field is the RT_ICON id that ties the entry to its image.
  std::vector<res::GroupIconEntry> expected{{256, 256, 0, 1, 8, DWORD(images[1].size()), 1},
                                            {16, 16, 2, 1, 1, DWORD(images[2].size()), 2}};
  EXPECT_EQ(*entries, expected);
  // The group's header takes 6 bytes, so this is the width byte of the first entry; the parser has
  // to turn that 0 back into the 256 expected above.
  EXPECT_EQ(group.data[0 + 6], 0);  // a side of 256 is written 0
  auto small = res::ParseIconImage(images[2]);
  ASSERT_TRUE(small);
  // Indexes 7 and 8 are neighbours in the first row, on either side of the edge between
  // transparent and magenta.
  EXPECT_EQ(res::IconPixels(*small)[7], 0u);
  EXPECT_EQ(res::IconPixels(*small)[8], 0xFFFF00FFu);  // magenta is a colour like any other
  EXPECT_TRUE(s.files.count(dir_ / "big.png"));
}

TEST_F(Forms, RefusesWithFileAndLine) {
  Write("bad.png", "not a picture");
  // One pixel wider than an icon may be, yet acceptable as a bitmap. That is why the case with two
  // BITMAP lines gets past the first and fails only on the repeated name.
  ASSERT_TRUE(WritePng(dir_ / "huge.png", MakePicture(257, 1, [](unsigned, unsigned) { return 0xFF000000u; })));
  Write("guard.h", "#ifdef X\n");
  struct Case {
    const char* script;
    const char* error;
  };
  // Each expected text begins with the line number, so the place is checked along with the reason.
  // An #ifdef left open is reported where it was opened, not at the end of the text. U+0000 would
  // end a text early in the layouts, and 0xFFFF is the mark of an ordinal. Where the message goes
  // on with a path, only the part before it is listed.
  const Case cases[] = {
      {"1 DIALOG 0, 0, 1, 1 { FOOBUTTON \"x\", 1, 0, 0, 1, 1 }", "1: unknown control FOOBUTTON"},
      {"1 DIALOG 0, 0, 1, 1\nSTYLE WS_CHLD { }", "2: unknown name WS_CHLD"},
      {"1 DIALOG 0, 0, 1, 1 { LTEXT \"x\", IDC_NOWHERE, 0, 0, 1, 1 }", "1: unknown name IDC_NOWHERE"},
      {"1 DIALOG 0, 0, 1, 1 { CONTROL \"x\", 1, SLIDER, 0, 0, 0, 1, 1 }", "1: unknown control class SLIDER"},
      {"1 DIALOG 0, 0, 1, 1 HEIGHT 5 { }", "1: unknown DIALOG option HEIGHT"},
      {"1 DIALOG 0, 0, 1, 1 STYLE DS_SETFONT { }", "1: DS_SETFONT without a FONT option"},
      {"1 DIALOG 0, 0, 40000, 1 { }", "1: width out of range"},
      {"1 DIALOG 0, 0, 1, 1 { LTEXT \"a\\u0000b\", 1, 0, 0, 1, 1 }", "1: a text may not hold U+0000 or U+FFFF"},
      {"1 DIALOG 0, 0, 1, 1 { PUSHBUTTON \"x\", 1, 0, 0, 1 }", "1: expected \",\", found \"}\""},
      {"1 DIALOG 0, 0, 1, 1 { LTEXT \"x\", 70000, 0, 0, 1, 1 }", "1: control id out of range"},
      {"1 MENU { POPUP \"x\" { } }", "1: a POPUP without items"},
      {"1 MENU { MENUITEM \"x\", 1, BOLD }", "1: unknown menu option BOLD"},
      {"1 MENU { ITEM \"x\", 1 }", "1: unknown menu statement ITEM"},
      {"1 ACCELERATORS { }", "1: ACCELERATORS without entries"},
      {"1 ACCELERATORS { \"^C\", 1, VIRTKEY }", "1: \"^\" takes a letter, in ASCII accelerators only"},
      {"1 ACCELERATORS { \"a\", 1, SHIFT }", "1: SHIFT and CONTROL apply to VIRTKEY accelerators only"},
      {"1 ACCELERATORS { \"ab\", 1 }", "1: an accelerator's key is one character"},
      {"1 ACCELERATORS { \"+\", 1, VIRTKEY }", "1: a VIRTKEY written as a character is a letter or a digit"},
      {"1 ACCELERATORS { VK_TAB, 1, VIRTKEY, ASCII }", "1: an accelerator is VIRTKEY or ASCII, not both"},
      {"1 ACCELERATORS { VK_TAB, 1, HYPER }", "1: unknown accelerator option HYPER"},
      {"1 BITMAP \"missing.png\"", "1: "},  // "<path> cannot be read as a PNG image"
      {"\n1 BITMAP \"bad.png\"", "2: "},    // "<path> is not a PNG image"
      {"1 ICON \"huge.png\"", "1: "},       // "<path> is larger than an icon (256 x 256)"
      {"1 BITMAP \"huge.png\"\n1 BITMAP \"huge.png\"", "2: resource defined twice"},
      {"1 SOUND \"x.wav\"", "1: expected a resource statement"},
      {"#define A 1\n#define A 2", "2: A defined again with another value"},
      {"#define F(x) x", "1: #define F: macros with parameters are not supported"},
      {"#define A\nSTRINGTABLE { A, \"x\" }", "2: A is defined without a value"},
      {"#else", "1: #else without #ifdef"},
      {"#ifdef X\n#else\n#else\n#endif", "3: #else given twice"},
      {"\n#ifdef X\nSTRINGTABLE { 1, \"x\" }", "2: #ifdef without #endif"},
      {"#if 1\n#endif", "1: unknown directive #if"},
      {"#include \"nowhere.h\"", "1: cannot open "},
      {"#define A ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1)))",
       "1: expression nested too deeply"},
      {"/* open", "1: comment not closed"},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(c.script);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.script << "\n  gave: " << error;
  }
  // A header's #ifdef ends in that header; the picture errors name the file and say what is wrong.
  EXPECT_NE(ErrorOf("#include \"guard.h\"").find("guard.h:1: #ifdef without #endif"), std::string::npos);
  // The folder's path stands in front of the file name in these messages, so they are searched and
  // not compared from the start.
  EXPECT_NE(ErrorOf("1 BITMAP \"missing.png\"").find("missing.png cannot be read as a PNG image"), std::string::npos);
  EXPECT_NE(ErrorOf("1 BITMAP \"bad.png\"").find("bad.png is not a PNG image"), std::string::npos);
  EXPECT_NE(ErrorOf("1 ICON \"huge.png\"").find("huge.png is larger than an icon"), std::string::npos);
}
