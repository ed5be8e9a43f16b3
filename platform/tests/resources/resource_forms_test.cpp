// The readers of dialog templates, menu templates, accelerator tables, bitmaps and icons: the
// fixture compiled from forms.rc, found through a module handle as the window system will find it,
// and malformed bytes of every kind refused without a read past their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "forms_ids.h"
#include "tova/bytes.h"
#include "tova/platform/resources_forms.h"
#include "tova/test/machine.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resources.h"

using namespace tova::res;

namespace {

// Runs every form reader over real compiled resources and over hand-built bytes. The fixture puts
// FORMS.DLL on the test machine's drive and keeps it loaded as a data file, and its Bytes method
// turns a type and a name into a view of one resource inside that module. The FormResources tests
// parse those views and compare them with known values, or cut them short byte by byte. The
// ResourceReaders tests need no module: they assemble headers and rows with InfoHeader, Le32s, Cat
// and NestedMenu and pass them straight to the readers.
class FormResources : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    // The base set-up runs before the first path is mapped, and TearDown goes the other way round:
    // the module is released before the base cleans up.
    MachineRootTest::SetUp();
    std::filesystem::create_directories(tova::machine::MapPath(u"C:\\Programs"));
    std::filesystem::copy_file(TOVA_FORMS_CONTAINER, tova::machine::MapPath(u"C:\\Programs\\FORMS.DLL"));
    // As a data file the module serves only its resources; none of its code is run.
    module_ = LoadLibraryExW(u"C:\\Programs\\FORMS.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // googletest calls TearDown even when the assertion in SetUp failed, so the handle may still
    // be null here.
    if (module_) FreeLibrary(module_);
    MachineRootTest::TearDown();
  }
  // The arguments come as type, then name, the reverse of FindResourceW. A resource that is not
  // found gives an empty span. The span points into the loaded module and must not be used after
  // FreeLibrary.
  std::span<const BYTE> Bytes(LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(module_, name, type);
    if (!r) return {};
    return {static_cast<const BYTE*>(LockResource(LoadResource(module_, r))), SizeofResource(module_, r)};
  }
  HMODULE module_ = nullptr;
};

// Drops the difference between a name and an ordinal. Where that difference matters, the tests
// compare the whole NameOrOrdinal instead.
std::u16string Text(const NameOrOrdinal& v) { return v.name; }

}  // namespace

TEST_F(FormResources, DialogsOfBothFormsReadBack) {
  auto d = ParseDialogTemplate(Bytes(RT_DIALOG, MAKEINTRESOURCEW(IDD_OPTIONS)));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->extended);
  EXPECT_EQ(d->helpId, 77u);
  EXPECT_EQ(d->style, 0x80C800C8u);  // DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU
  EXPECT_EQ(d->exStyle, 0x400u);
  EXPECT_EQ(d->title, u"Optionale Einstellungen");
  ASSERT_TRUE(d->font);
  // The extended form stores size, weight, italic and character set before the face name: 8
  // points, 400 for normal weight, upright, 1 for DEFAULT_CHARSET.
  EXPECT_EQ(*d->font, (DialogFont{8, 400, 0, 1, u"MS Shell Dlg"}));
  ASSERT_EQ(d->items.size(), 20u);
  struct Expected {
    DWORD id;
    NameOrOrdinal windowClass;
    DWORD style;
  };
  // The rows stand in template order, since the loop pairs them by index. 0x50000000 is WS_CHILD |
  // WS_VISIBLE, 0x20000 is WS_GROUP and 0x10000 is WS_TABSTOP; the low word belongs to the class.
  // So 0x50030009 is an auto radio button that opens a group, while the same 9 on the track bar
  // means ticks on both sides. The id 0xFFFFFFFF is -1 in the 32 bits of an extended item.
  const Expected expected[] = {
      {IDC_POLL_GROUP, NameOrOrdinal::Ordinal(kClassButton), 0x50000007},
      {IDC_POLL_ALWAYS, NameOrOrdinal::Ordinal(kClassButton), 0x50030009},
      {IDC_POLL_NEVER, NameOrOrdinal::Ordinal(kClassButton), 0x50010009},
      {IDC_TOPMOST, NameOrOrdinal::Ordinal(kClassButton), 0x50010003},
      {IDC_POPUP, NameOrOrdinal::Ordinal(kClassButton), 0x50000002},
      {0xFFFFFFFF, NameOrOrdinal::Ordinal(kClassStatic), 0x50020000},
      {IDC_NAME, NameOrOrdinal::Ordinal(kClassEdit), 0x50812080},
      {IDC_CAPTION, NameOrOrdinal::Ordinal(kClassStatic), 0x50020002},
      {0xFFFFFFFF, NameOrOrdinal::Ordinal(kClassStatic), 0x50020001},
      {IDC_PORTS, NameOrOrdinal::Ordinal(kClassComboBox), 0x50210003},
      {IDC_JOBS, NameOrOrdinal::Ordinal(kClassListBox), 0x50800001},
      {IDC_SCROLL, NameOrOrdinal::Ordinal(kClassScrollBar), 0x50000000},
      {IDC_ICON, NameOrOrdinal::Ordinal(kClassStatic), 0x50000003},
      {IDC_TABS, NameOrOrdinal::Name(u"SysTabControl32"), 0x50010000},
      {IDC_LEVEL, NameOrOrdinal::Name(u"msctls_trackbar32"), 0x50010009},
      {IDC_LEVEL_SPIN, NameOrOrdinal::Name(u"msctls_updown32"), 0x50000016},
      {1015, NameOrOrdinal::Ordinal(kClassButton), 0x5000000B},
      {1, NameOrOrdinal::Ordinal(kClassButton), 0x50010001},  // IDOK
      {2, NameOrOrdinal::Ordinal(kClassButton), 0x50010000},  // IDCANCEL
      {1016, NameOrOrdinal::Ordinal(kClassButton), 0x50010004},
  };
  // The assertion on 20 items above matches the 20 rows here, so the index stays inside both
  // lists.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d->items[i].id, expected[i].id);
    EXPECT_EQ(d->items[i].windowClass, expected[i].windowClass);
    EXPECT_EQ(d->items[i].style, expected[i].style);
  }
  EXPECT_EQ(Text(d->items[1].text), u"&Immer");
  EXPECT_EQ(d->items[6].exStyle, 0x200u);
  EXPECT_EQ(d->items[6].helpId, 5u);
  // A static control with the icon style names its picture by ordinal in the text field, so the
  // text is a number here and not a string.
  EXPECT_EQ(d->items[12].text, NameOrOrdinal::Ordinal(IDI_STATUS));
  EXPECT_EQ((std::array{d->items[12].cx, d->items[12].cy}), (std::array<std::int16_t, 2>{0, 0}));
  EXPECT_EQ(d->items[16].exStyle, 0x20000u);

  auto c = ParseDialogTemplate(Bytes(RT_DIALOG, MAKEINTRESOURCEW(IDD_CLASSIC)));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->extended);
  EXPECT_EQ(c->style, 0x80C80040u);  // the default popup style, WS_CAPTION, DS_SETFONT
  EXPECT_EQ(c->menu, NameOrOrdinal::Ordinal(IDR_MAINMENU));
  EXPECT_EQ(c->windowClass, NameOrOrdinal::Name(u"TovaDialog"));
  // The classic form stores only the size and the face name, so weight, italic and character set
  // stay 0.
  EXPECT_EQ(*c->font, (DialogFont{8, 0, 0, 0, u"MS Sans Serif"}));
  ASSERT_EQ(c->items.size(), 3u);
  EXPECT_EQ(c->items[0].text, NameOrOrdinal::Name(u"STATUS"));
  // Classic items have 16-bit ids, so -1 reads as 0xFFFF and is not widened to 0xFFFFFFFF as in
  // the extended dialog.
  EXPECT_EQ(c->items[1].id, 0xFFFFu);
  EXPECT_EQ(c->items[2].cy, 14);
}

TEST_F(FormResources, MenusAndAcceleratorsReadBack) {
  auto m = ParseMenuTemplate(Bytes(RT_MENU, MAKEINTRESOURCEW(IDR_MAINMENU)));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->extended);
  ASSERT_EQ(m->items.size(), 3u);
  EXPECT_EQ(m->items[0].text, u"Au&ftrag");
  ASSERT_EQ(m->items[0].children.size(), 4u);
  EXPECT_EQ(m->items[0].children[1].id, DWORD(IDM_RESUME));
  EXPECT_EQ(m->items[0].children[1].type, 0x1u);     // MF_GRAYED
  EXPECT_EQ(m->items[0].children[2], (MenuItem{}));  // a separator
  // This is the last item of its pop-up, so the template also holds the end mark 0x80. The reader
  // uses the mark to stop and leaves it out of the type: 0x89 becomes 0x9.
  EXPECT_EQ(m->items[0].children[3].type, 0x9u);     // MF_CHECKED | MF_GRAYED
  // The pop-up bit 0x10 and the end mark 0x80 are left out too; having children is what shows that
  // an item is a pop-up.
  EXPECT_EQ(m->items[2].type, 0x4000u);              // MF_HELP on the pop-up
  EXPECT_EQ(m->items[2].children[2].text, u"Inf&o...");

  auto ex = ParseMenuTemplate(Bytes(RT_MENU, MAKEINTRESOURCEW(IDR_CONTEXT)));
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->extended);
  ASSERT_EQ(ex->items.size(), 2u);
  EXPECT_EQ(ex->items[0].helpId, 4711u);
  ASSERT_EQ(ex->items[0].children.size(), 3u);
  EXPECT_EQ(ex->items[0].children[0].state, 0x1000u);  // MFS_DEFAULT
  // An extended menu marks a separator with a type bit, whereas the classic separator above is an
  // item with nothing set.
  EXPECT_EQ(ex->items[0].children[1].type, 0x800u);    // MFT_SEPARATOR
  // 0xB is MFS_CHECKED (8) with MFS_GRAYED (3). The at() call throws if the nested pop-up came
  // back empty, instead of reading past it.
  EXPECT_EQ(ex->items[0].children[2].children.at(0).state, 0xBu);
  EXPECT_EQ(ex->items[1].text, u"Ende");

  // Type 9 is RT_ACCELERATOR.
  auto a = ParseAccelerators(Bytes(MAKEINTRESOURCEW(9), u"MAINACCEL"));
  ASSERT_TRUE(a);
  // The first value holds the flags: 1 virtual key, 2 no invert, 4 Shift, 8 Ctrl, 16 Alt. {0x07,
  // 0x09} is thus Shift+Tab without highlighting, and {0x09, 'P'} is Ctrl+P. Without the virtual
  // key flag the second value is a character, so 0x03 is the code that Ctrl+C types. The end mark
  // 0x80 of the last entry is not kept: F1 reads as 0x01, not 0x81.
  std::vector<Accelerator> expected{{0x03, 0x09, IDM_NEXT_PANE}, {0x07, 0x09, IDM_PREV_PANE}, {0x09, 'P', IDM_PAUSE},
                                    {0x00, 0x03, IDM_CANCEL},    {0x10, 'h', IDM_HELP},       {0x01, 0x70, IDM_HELP}};
  EXPECT_EQ(*a, expected);
}

TEST_F(FormResources, BitmapsAndIconsReadBack) {
  struct Case {
    WORD id;
    std::uint32_t width, height;
    WORD bits;
    // Entries actually stored in the colour table, which may be fewer than the depth allows: 22 of
    // 256 for the printer. Bitmaps of 24 and 32 bits have none here.
    std::size_t colours;
    // The first pixel as 0xAARRGGBB. Rows are stored bottom first as a rule, so a reader that
    // forgot to turn them over would return the lower left corner.
    std::uint32_t topLeft;
  };
  const Case cases[] = {
      {IDB_TOOLBAR, 48, 16, 4, 3, 0xFF808080},   // the button's grey frame; magenta inside
      {IDB_PRINTER, 40, 30, 8, 22, 0xFFFF00FF},  // magenta around the printer
      {IDB_MONO, 13, 5, 1, 2, 0xFF000000},      {IDB_PHOTO, 20, 16, 24, 0, 0xFF000000},
      {IDB_GLASS, 8, 8, 32, 0, 0x10C80000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto dib = ParseDib(Bytes(RT_BITMAP, MAKEINTRESOURCEW(c.id)));
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->width, c.width);
    EXPECT_EQ(dib->height, c.height);
    EXPECT_EQ(dib->bitCount, c.bits);
    EXPECT_EQ(dib->colours.size(), c.colours);
    auto pixels = DibPixels(*dib);
    // One value per pixel and no row padding: the 13 x 5 mono bitmap gives 65, though each stored
    // row fills 4 bytes. It is an assertion because the next line reads the first pixel.
    ASSERT_EQ(pixels.size(), std::size_t(c.width) * c.height);
    EXPECT_EQ(pixels[0], c.topLeft);
  }
  // The magenta of a palette bitmap is an entry of its colour table.
  auto toolbar = ParseDib(Bytes(RT_BITMAP, MAKEINTRESOURCEW(IDB_TOOLBAR)));
  ASSERT_TRUE(toolbar);
  // Colour table entries carry no alpha (0xFF00FF), while DibPixels returns the same colour as
  // opaque 0xFFFF00FF.
  EXPECT_NE(std::find(toolbar->colours.begin(), toolbar->colours.end(), 0xFF00FFu), toolbar->colours.end());
  // Row 1, column 1 of a 48 pixel wide picture is index 49, just inside the grey frame.
  EXPECT_EQ(DibPixels(*toolbar)[1 * 48 + 1], 0xFFFF00FFu);

  auto group = ParseGroupIcon(Bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_STATUS)));
  ASSERT_TRUE(group);
  ASSERT_EQ(group->size(), 2u);
  for (const auto& entry : *group) {
    SCOPED_TRACE(entry.width);
    // The group is only a directory. Each entry names an RT_ICON resource by id, and that resource
    // holds the picture.
    auto bytes = Bytes(RT_ICON, MAKEINTRESOURCEW(entry.id));
    EXPECT_EQ(bytes.size(), entry.bytesInRes);
    auto icon = ParseIconImage(bytes);
    ASSERT_TRUE(icon);
    // Only the width is compared with the entry: the height field of an icon's header counts the
    // colour rows and the mask rows together.
    EXPECT_EQ(icon->colour.width, entry.width);
    EXPECT_EQ(icon->colour.bitCount, entry.bitCount);
    auto pixels = IconPixels(*icon);
    const unsigned side = entry.width;
    EXPECT_EQ(pixels[0], 0u);                                      // outside the disc: transparent
    // For the 32 pixel icon this is 32 * 16 + 16 = 528, the centre; the next check takes index
    // 513, the second pixel of the same row.
    EXPECT_EQ(pixels[side * (side / 2) + side / 2], 0xFFFF00FFu);  // the magenta mark
    EXPECT_EQ(pixels[side * (side / 2) + 1], 0xFF00A000u);         // the disc
  }
  EXPECT_EQ((*group)[0].width, 32u);
  EXPECT_EQ((*group)[1].width, 16u);
  EXPECT_TRUE(ParseGroupIcon(Bytes(RT_GROUP_ICON, u"STATUS")));
}

TEST_F(FormResources, EveryTruncationIsRefusedOrReadsTheSame) {
  // Each resource cut short at every length, in a buffer of exactly that size (so that a read past
  // it shows under the address sanitizer): refused, or (when only trailing padding was cut) the
  // same record. A menu cut right after its header is a menu without items.
  struct Kind {
    const char* name;
    LPCWSTR type;
    LPCWSTR id;
    // Gets the cut bytes first and the whole resource second, and returns true when the outcome is
    // acceptable, which includes a refusal.
    std::function<bool(std::span<const BYTE>, std::span<const BYTE>)> sameAsWhole;
    // The length at which a cut leaves exactly the menu header. 0 means that the kind has no such
    // length.
    std::size_t emptyMenuAt = 0;
  };
  // Builds the check for one reader. The whole resource is parsed only if the cut one was
  // accepted, and the two records must then be equal in every compared field.
  auto same = [](auto parse) {
    return [parse](std::span<const BYTE> part, std::span<const BYTE> whole) {
      auto p = parse(part);
      return !p || *p == *parse(whole);
    };
  };
  // Pictures need every byte of their rows.
  auto samePixels = [](std::span<const BYTE> part, std::span<const BYTE>) { return !ParseDib(part); };
  auto sameIcon = [](std::span<const BYTE> part, std::span<const BYTE>) { return !ParseIconImage(part); };
  // A classic menu header is 4 bytes, two words; the extended one adds a 32-bit help id and is 8.
  // A menu cut there is accepted but differs from the whole, so the general check would fail.
  const Kind kinds[] = {
      {"dialogex", RT_DIALOG, MAKEINTRESOURCEW(IDD_OPTIONS), same(ParseDialogTemplate)},
      {"dialog", RT_DIALOG, MAKEINTRESOURCEW(IDD_CLASSIC), same(ParseDialogTemplate)},
      {"menu", RT_MENU, MAKEINTRESOURCEW(IDR_MAINMENU), same(ParseMenuTemplate), 4},
      {"menuex", RT_MENU, MAKEINTRESOURCEW(IDR_CONTEXT), same(ParseMenuTemplate), 8},
      {"accelerators", MAKEINTRESOURCEW(9), u"MAINACCEL", same(ParseAccelerators)},
      {"group icon", RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_STATUS), same(ParseGroupIcon)},
      {"bitmap", RT_BITMAP, MAKEINTRESOURCEW(IDB_PRINTER), samePixels},
      {"icon", RT_ICON, MAKEINTRESOURCEW(1), sameIcon},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto whole = Bytes(k.type, k.id);
    // An empty span would let the loop below run zero times and the test pass without having
    // checked anything.
    ASSERT_FALSE(whole.empty());
    // Stops one byte before the full size; the whole resource is covered by the tests above.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      std::vector<BYTE> part(whole.begin(), whole.begin() + std::ptrdiff_t(n));
      if (n == k.emptyMenuAt && n != 0) {
        auto m = ParseMenuTemplate(part);
        EXPECT_TRUE(m && m->items.empty());
        continue;
      }
      EXPECT_TRUE(k.sameAsWhole(part, whole)) << "cut at " << n << " of " << whole.size();
    }
  }
}

namespace {

using Bytes = std::vector<BYTE>;

// A BITMAPINFOHEADER with the given fields (colours used 0, no image size).
Bytes InfoHeader(std::int32_t width, std::int32_t height, WORD bits, DWORD compression = 0, DWORD coloursUsed = 0,
                 DWORD size = 40, WORD planes = 1) {
  // Always writes 40 bytes, whatever size is given: three 32-bit fields, two 16-bit ones and six
  // more of 32 bits. A larger size only changes the field, so the caller adds the extra bytes, as
  // the row for header size 41 does.
  Bytes b;
  tova::PutLe32(b, size);
  tova::PutLe32(b, std::uint32_t(width));
  // A negative height marks a top-down picture; -2 is stored as 0xFFFFFFFE.
  tova::PutLe32(b, std::uint32_t(height));
  tova::PutLe16(b, planes);
  tova::PutLe16(b, bits);
  tova::PutLe32(b, compression);
  for (int i = 0; i < 3; ++i) tova::PutLe32(b, 0);
  tova::PutLe32(b, coloursUsed);
  tova::PutLe32(b, 0);
  return b;
}

// Joins the parts without any padding between them. An inner {0, 0} is a list of two zero bytes,
// whereas Bytes(20, 0) is twenty zeros.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Le32s(std::initializer_list<DWORD> values) {
  Bytes b;
  for (DWORD v : values) tova::PutLe32(b, v);
  return b;
}

// A classic menu of `popups` pop-ups, each the only item of the one before, around one item.
Bytes NestedMenu(int popups) {
  // The four zeros are version 0 and header offset 0. Each pop-up is 6 bytes: the flags 0x90
  // (pop-up and last of its level), the text "p" and its terminator, with no id. The closing item
  // has flags 0x80, id 1 and empty text. NestedMenu(2) is 4 + 12 + 6 = 22 bytes and three levels
  // deep.
  Bytes b{0, 0, 0, 0};
  for (int i = 0; i < popups; ++i) b.insert(b.end(), {0x90, 0x00, 'p', 0, 0, 0});
  b.insert(b.end(), {0x80, 0x00, 0x01, 0x00, 0, 0});
  return b;
}

}  // namespace

TEST(ResourceReaders, RefuseBadCountsOffsetsAndSizes) {
  // Classic dialog header: style, extended style, count, box, no menu, no class, then the title.
  auto dialog = [](WORD count, DWORD style, Bytes tail) {
    // The count is written as given, whatever the tail holds, so a header can promise items that
    // do not follow.
    Bytes b = Le32s({style, 0});
    tova::PutLe16(b, count);
    b.insert(b.end(), 8, 0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // A classic item with the given creation-data size word and then `data`.
  auto item = [](WORD dataSize, Bytes data) {
    Bytes b = Le32s({0x50000000, 0});
    b.insert(b.end(), 8, 0);
    b.insert(b.end(), {1, 0, 0xFF, 0xFF, 0x80, 0, 0, 0});  // id 1, button, no text
    // The size word is likewise independent of the length of data.
    tova::PutLe16(b, dataSize);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  const Bytes noNames{0, 0, 0, 0, 0, 0};  // menu, class, title: none
  struct Case {
    const char* what;
    std::function<bool(const Bytes&)> parses;
    Bytes bytes;
  };
  // The readers return different record types. These wrappers reduce each result to accepted or
  // refused, so that one table can hold them all.
  auto isDialog = [](const Bytes& b) { return ParseDialogTemplate(b).has_value(); };
  auto isMenu = [](const Bytes& b) { return ParseMenuTemplate(b).has_value(); };
  auto isAccel = [](const Bytes& b) { return ParseAccelerators(b).has_value(); };
  auto isDib = [](const Bytes& b) { return ParseDib(b).has_value(); };
  auto isGroup = [](const Bytes& b) { return ParseGroupIcon(b).has_value(); };
  auto isIcon = [](const Bytes& b) { return ParseIconImage(b).has_value(); };
  const Bytes row4{0, 0, 0, 0};
  // Where a count or a format is at fault, the data is often long enough for it, so that the size
  // check cannot be what refuses it. 300 colours take 1200 bytes and the row 4, hence 1204;
  // run-length data gets a full table of 1024 and a row of 4, hence 1028. Where the length is at
  // fault, the header is sound: three group entries need 42 bytes and get 28.
  const Case refused[] = {
      {"dialog: 65535 items in a few bytes", isDialog, dialog(0xFFFF, 0, noNames)},
      {"dialog: title not terminated", isDialog, dialog(0, 0, {0, 0, 0, 0, 'A', 0})},
      {"dialog: ordinal mark without its ordinal", isDialog, dialog(0, 0, {0xFF, 0xFF})},
      {"dialog: DS_SETFONT without the font", isDialog, dialog(0, 0x40, noNames)},
      {"dialog: classic creation size 1", isDialog, Cat({dialog(1, 0, noNames), {0, 0}, item(1, {})})},
      {"dialog: creation data past the end", isDialog, Cat({dialog(1, 0, noNames), {0, 0}, item(10, {1, 2})})},
      {"dialog: second item missing", isDialog, Cat({dialog(2, 0, noNames), {0, 0}, item(0, {}), Bytes(20, 0)})},
      {"dialogex: truncated header", isDialog, {0x01, 0x00, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"menu: version 2", isMenu, {2, 0, 0, 0}},
      {"menu: header offset past the end", isMenu, {0, 0, 8, 0, 0, 0}},
      {"menu: pop-up without items", isMenu, {0, 0, 0, 0, 0x90, 0x00, 'x', 0, 0, 0}},
      {"menu: no item marked last", isMenu, {0, 0, 0, 0, 0x00, 0x00, 1, 0, 0, 0}},
      {"menu: pop-ups nested one too deep", isMenu, NestedMenu(kMaxMenuDepth)},
      {"menuex: offset past the end", isMenu, {1, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"menuex: item cut in its text", isMenu, Cat({{1, 0, 4, 0}, Le32s({0, 0, 0, 1}), {0x80, 0, 'a', 0}})},
      {"accelerators: empty", isAccel, {}},
      {"accelerators: no entry marked last", isAccel, {1, 0, 9, 0, 1, 0, 0, 0}},
      {"accelerators: last entry cut", isAccel, {0x80, 0, 9, 0, 1, 0, 0}},
      {"dib: header size 41", isDib, Cat({InfoHeader(1, 1, 24, 0, 0, 41), Bytes(5, 0)})},
      {"dib: width 0", isDib, Cat({InfoHeader(0, 1, 24), row4})},
      {"dib: negative width", isDib, Cat({InfoHeader(-1, 1, 24), row4})},
      {"dib: height 0", isDib, InfoHeader(1, 0, 24)},
      {"dib: two planes", isDib, Cat({InfoHeader(1, 1, 24, 0, 0, 40, 2), row4})},
      {"dib: 3 bits per pixel", isDib, Cat({InfoHeader(1, 1, 3), row4})},
      {"dib: 300 colours at 8 bits", isDib, Cat({InfoHeader(1, 1, 8, 0, 300), Bytes(1204, 0)})},
      {"dib: 2000 colours at 24 bits", isDib, Cat({InfoHeader(1, 1, 24, 0, 2000), Bytes(8004, 0)})},
      {"dib: colour table cut", isDib, Cat({InfoHeader(1, 1, 8), Bytes(100, 0)})},
      {"dib: run-length compressed", isDib, Cat({InfoHeader(1, 1, 8, 1), Bytes(1028, 0)})},
      {"dib: wider than the limit", isDib, Cat({InfoHeader(40000, 1, 1), Bytes(5000, 0)})},
      {"dib: rows one byte short", isDib, Cat({InfoHeader(3, 2, 24), Bytes(7, 0)})},
      {"dib: bit fields at 24 bits", isDib, Cat({InfoHeader(1, 1, 24, 3), Le32s({0xFF0000, 0xFF00, 0xFF}), row4})},
      {"dib: bit fields without masks", isDib, Cat({InfoHeader(1, 1, 32, 3), Le32s({0, 0, 0}), row4})},
      {"group icon: cursor type", isGroup, Cat({{0, 0, 2, 0, 1, 0}, Bytes(14, 0)})},
      {"group icon: reserved word set", isGroup, Cat({{1, 0, 1, 0, 1, 0}, Bytes(14, 0)})},
      {"group icon: no images", isGroup, {0, 0, 1, 0, 0, 0}},
      {"group icon: three images, two entries", isGroup, Cat({{0, 0, 1, 0, 3, 0}, Bytes(28, 0)})},
      {"icon: odd height", isIcon, Cat({InfoHeader(1, 3, 24), Bytes(24, 0)})},
      {"icon: top-down", isIcon, Cat({InfoHeader(1, -2, 24), Bytes(8, 0)})},
      {"icon: mask missing", isIcon, Cat({InfoHeader(1, 2, 24), row4})},
      {"icon: stored as PNG", isIcon, Cat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, Bytes(60, 0)})},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(c.parses(c.bytes)) << c.what;
  }
  // The edges: one level of pop-ups less is read, as is an icon with its mask.
  auto nested = ParseMenuTemplate(NestedMenu(kMaxMenuDepth - 1));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->items.at(0).children.at(0).text, u"p");
  // Height 2 in an icon means one colour row and one mask row. Each is padded to 4 bytes, so two
  // row4 parts are needed; with one the icon is refused above.
  EXPECT_TRUE(ParseIconImage(Cat({InfoHeader(1, 2, 24), row4, row4})));
  EXPECT_TRUE(ParseMenuTemplate(Bytes{0, 0, 0, 0}));  // a menu without items
}

TEST(ResourceReaders, ReadEveryDibFormTheyAccept) {
  struct Case {
    const char* what;
    Bytes bytes;
    // Expected pixels as 0xAARRGGBB, top row first whatever the stored order.
    std::vector<std::uint32_t> pixels;
  };
  Bytes core{12, 0, 0, 0, 2, 0, 2, 0, 1, 0, 1, 0};  // BITMAPCOREHEADER 2 x 2, 1 bit
  // In the first case the triples are blue, green, red: entry 0 is red and entry 1 magenta. The
  // stored bottom row 0x40 has bits 01, red then magenta, and the top row 0x80 has bits 10. With
  // 5-5-5 the word 0x7C00 is full red. Alpha counts for the whole picture: if it is 0 everywhere
  // all pixels become opaque, but one pixel with 0x80 lets the other keep its 0. In the last case
  // byte 0x01 holds indices 0 and 1, and the table has only entry 0.
  const Case cases[] = {
      {"core header with a colour table of triples",
       Cat({core, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}}),
       {0xFFFF00FF, 0xFFFF0000, 0xFFFF0000, 0xFFFF00FF}},  // bottom row first
      {"top-down 24 bits", Cat({InfoHeader(1, -2, 24), {1, 2, 3, 0, 4, 5, 6, 0}}), {0xFF030201, 0xFF060504}},
      {"16 bits 5-5-5", Cat({InfoHeader(2, 1, 16), {0x00, 0x7C, 0x1F, 0x00}}), {0xFFFF0000, 0xFF0000FF}},
      {"32 bits with bit fields",
       Cat({InfoHeader(1, 1, 32, 3), Le32s({0xFF, 0xFF00, 0xFF0000}), {0x11, 0x22, 0x33, 0}}),
       {0xFF112233}},
      {"32 bits without alpha are opaque",
       Cat({InfoHeader(2, 1, 32), Le32s({0x123456, 0xABCDEF})}),
       {0xFF123456, 0xFFABCDEF}},
      {"32 bits with alpha", Cat({InfoHeader(2, 1, 32), Le32s({0x80123456, 0x00ABCDEF})}), {0x80123456, 0x00ABCDEF}},
      {"an index past a short colour table is black",
       Cat({InfoHeader(2, 1, 4, 0, 1), {0xFF, 0xFF, 0xFF, 0}, {0x01, 0, 0, 0}}),
       {0xFFFFFFFF, 0xFF000000}},
  };
  for (const auto& c : cases) {
    auto dib = ParseDib(c.bytes);
    ASSERT_TRUE(dib) << c.what;
    // Comparing whole vectors checks the number of pixels as well as their values.
    EXPECT_EQ(DibPixels(*dib), c.pixels) << c.what;
  }
}
