/*
 * Tests how the paper table is parsed and searched, which user forms qualify as custom papers, and
 * how the three custom records are filled from them. A form found under a stored name supplies
 * sizes and edges; otherwise the record gets default sizes. The tests work on values held in
 * memory, so no printer is opened. Two small string helpers are covered at the end.
 */
#include <gtest/gtest.h>

#include "common_strings.h"
#include "fixtures.h"

namespace {

const DefaultCustomNames kDefaultNames{u"Gr\u00f6\u00dfe 1", u"Gr\u00f6\u00dfe 2", u"Gr\u00f6\u00dfe 3"};

// Parses a serialised table and writes it out again, then damages one thing at a time in a fresh
// copy: one byte too few, a fallback row past the end, a unit of zero.
TEST(PaperTable, ParsesAndRefusesMalformedTables) {
  const PaperTable reference = fixtures::ReferencePaperTable();
  std::vector<BYTE> bytes = fixtures::PaperTableBytes(reference);
  ASSERT_EQ(bytes.size(), kPaperTableBytes);
  auto parsed = ParsePaperTable(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(fixtures::PaperTableBytes(*parsed), bytes);

  EXPECT_FALSE(ParsePaperTable(std::span(bytes).first(321)));
  auto badFallback = bytes;
  // Rows are numbered 0 to 15, so 16 is the first value that points past the table.
  badFallback[0] = 16;
  EXPECT_FALSE(ParsePaperTable(badFallback));
  auto noUnit = bytes;
  // Row 5 starts at 2 + 5 * 20 = 102 and its units are the fourth word, at 108. Sizes are divided
  // by this number, so zero is refused for a fixed paper.
  noUnit[2 + 5 * 20 + 6] = 0;  // Letter row, units word
  noUnit[2 + 5 * 20 + 7] = 0;
  EXPECT_FALSE(ParsePaperTable(noUnit));
  auto customNoUnit = bytes;
  customNoUnit[2 + 14 * 20 + 6] = 0;  // a custom row's unit comes from the device mode
  customNoUnit[2 + 14 * 20 + 7] = 0;
  EXPECT_TRUE(ParsePaperTable(customNoUnit));
}

// Either the id (580 to 582) or the name id (100 to 102) identifies a custom row: id 600 with name
// id 101 still gives row 1. Other rows give -1.
TEST(PaperTable, CustomRowsByIdOrName) {
  EXPECT_EQ(CustomRowNumber({580, 0, 0}), 0);
  EXPECT_EQ(CustomRowNumber({582, 0, 0}), 2);
  EXPECT_EQ(CustomRowNumber({600, 0, 101}), 1);
  EXPECT_EQ(CustomRowNumber({9, 3, 80}), -1);
}

// Results are in tenths of a millimetre: 8500 * 254 / 1000 = 2159 and 11000 * 254 / 1000 = 2794.
// Landscape swaps the two.
TEST(SetPaperSize, FromTheRowTurnedForLandscape) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode dm = fixtures::Defaults(false);
  dm.pub.dmOrientation = kOrientationLandscape;
  SetPaperSizeFromTable(&table, dm);
  EXPECT_EQ(dm.pub.dmPaperWidth, 2794);
  EXPECT_EQ(dm.pub.dmPaperLength, 2159);

  dm.pub.dmOrientation = kOrientationPortrait;
  dm.pub.dmPaperSize = 581;  // custom record 2 of the Letter default: 8.5 x 11 inch
  // 4000 thousandths of an inch become 1016. The length comes from the record too: 2794 is 11
  // inch, while the table row says 14.
  dm.priv.customPapers[1].width = 4000;
  SetPaperSizeFromTable(&table, dm);
  EXPECT_EQ(dm.pub.dmPaperWidth, 1016);
  EXPECT_EQ(dm.pub.dmPaperLength, 2794);

  dm.pub.dmPaperSize = 256;  // no row: unchanged, as without a table
  SetPaperSizeFromTable(&table, dm);
  EXPECT_EQ(dm.pub.dmPaperWidth, 1016);
  dm.pub.dmPaperSize = 9;
  SetPaperSizeFromTable(nullptr, dm);
  EXPECT_EQ(dm.pub.dmPaperWidth, 1016);
}

// A refusal has a side effect: the target's paper is set to the table's fallback, here 9.
// Acceptance leaves the target alone, and so does a missing table, which accepts any number.
TEST(IsSupportPaperSize, RowsFallbackAndNoTable) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode target = fixtures::Defaults(false);
  EXPECT_TRUE(IsSupportPaperSizeInTable(&table, target, SHORT(0x8009)));
  EXPECT_TRUE(IsSupportPaperSizeInTable(&table, target, 582));
  EXPECT_EQ(target.pub.dmPaperSize, 1);
  EXPECT_FALSE(IsSupportPaperSizeInTable(&table, target, 70));
  EXPECT_EQ(target.pub.dmPaperSize, 9);
  target.pub.dmPaperSize = 1;
  EXPECT_TRUE(IsSupportPaperSizeInTable(nullptr, target, 70));
  EXPECT_EQ(target.pub.dmPaperSize, 1);
}

// 0.001 mm: the smallest form that qualifies is 76.2 x 127 mm with 5 mm margins.
FormInfo SmallestForm() { return {kFormUser, u"Mine", 76200, 127000, 5000, 5000, 71200, 122000}; }

// Each case moves the smallest valid form just over or onto one limit. Where a size changes, the
// far edge usually moves too, so that the 5 mm margin still holds and the size alone decides. The
// last case puts the right edge at the lowest LONG, where a 32-bit width minus edge would
// overflow.
TEST(IsKVDForm, Boundaries) {
  struct {
    const char* name;
    void (*edit)(FormInfo&);
    bool expected;
  } const cases[] = {
      {"smallest", [](FormInfo&) {}, true},
      {"76.1 mm wide",
       [](FormInfo& f) {
         f.cx = 76100;
         f.right = 71100;
       },
       false},
      {"largest",
       [](FormInfo& f) {
         f.cx = 215900;
         f.cy = 355600;
         f.right = 210900;
         f.bottom = 350600;
       },
       true},
      {"215.901 mm wide",
       [](FormInfo& f) {
         // The edge stays at 210900, which leaves a margin of 5.001 mm, so the refusal can come
         // from the width alone.
         f.cx = 215901;
         f.cy = 355600;
         f.right = 210900;
         f.bottom = 350600;
       },
       false},
      {"355.601 mm long",
       [](FormInfo& f) {
         f.cy = 355601;
         f.bottom = 350601;
       },
       false},
      {"126.999 mm long",
       [](FormInfo& f) {
         f.cy = 126999;
         f.bottom = 121999;
       },
       false},
      {"wider than long",
       [](FormInfo& f) {
         f.cx = 150000;
         f.cy = 140000;
         f.right = 145000;
         f.bottom = 135000;
       },
       false},
      {"square",
       [](FormInfo& f) {
         f.cx = 150000;
         f.cy = 150000;
         f.right = 145000;
         f.bottom = 145000;
       },
       true},
      {"left margin 4.999 mm", [](FormInfo& f) { f.left = 4999; }, false},
      {"top margin 4.999 mm",
       [](FormInfo& f) {
         // Pulling the bottom edge in keeps the printable length at 105.001 mm and the bottom
         // margin wide, so the top margin is the one limit broken.
         f.top = 4999;
         f.bottom = 110000;
       },
       false},
      {"right margin 4.999 mm", [](FormInfo& f) { f.right = 71201; }, false},
      {"bottom margin 4.999 mm", [](FormInfo& f) { f.bottom = 122001; }, false},
      {"printable length 99.999 mm", [](FormInfo& f) { f.bottom = 104999; }, false},
      {"printable length 100 mm", [](FormInfo& f) { f.bottom = 105000; }, true},
      {"printable width 49.999 mm", [](FormInfo& f) { f.right = 54999; }, false},
      {"built-in form", [](FormInfo& f) { f.flags = 1; }, false},
      {"printer form", [](FormInfo& f) { f.flags = 2; }, false},
      {"default name", [](FormInfo& f) { f.name = u"Gr\u00f6\u00dfe 2"; }, false},
      {"extreme edges", [](FormInfo& f) { f.right = std::numeric_limits<LONG>::min(); }, false},
  };
  for (const auto& c : cases) {
    FormInfo form = SmallestForm();
    c.edit(form);
    EXPECT_EQ(IsKVDForm(form, kDefaultNames), c.expected) << c.name;
  }
  // The name is refused with the default names present and accepted when they are empty; the sizes
  // are the same in both cases.
  FormInfo named = SmallestForm();
  named.name = u"Gr\u00f6\u00dfe 2";
  EXPECT_TRUE(IsKVDForm(named, DefaultCustomNames{}));  // a build without the default names
}

TEST(CustomPapers, BoundFormsDefaultsAndNames) {
  // Three forms share a name: the built-in one is skipped and the first user form wins, so the
  // record gets width 1000 and not 1200.
  const FormInfo forms[] = {
      {1, u"Bound", 100000, 200000, 5000, 5000, 95000, 195000},  // built-in: never bound
      {kFormUser, u"Bound", 100000, 200000, 6000, 7000, 94000, 193000},
      {kFormUser, u"Bound", 120000, 200000, 5000, 5000, 95000, 195000},  // second of that name
      {kFormUser, u"Gr\u00f6\u00dfe 2", 100000, 200000, 5000, 5000, 95000, 195000},
  };
  CustomPaperSources sources{.forms = forms,
                             .storedNames = {u"Bound", u"Gr\u00f6\u00dfe 2", nullptr},
                             .defaultNames = kDefaultNames,
                             .metric = false};
  DriverDevmode dm = fixtures::Defaults(true);
  // Fills the names with a visible character, so the zero expected in the last unit shows that the
  // rest of the field was cleared.
  for (auto& r : dm.priv.customPapers) std::fill(std::begin(r.name), std::end(r.name), u'#');
  ASSERT_TRUE(ResolveCustomPapers(kBuildNt4User, sources, dm.priv.customPapers));

  const CustomPaperRecord& bound = dm.priv.customPapers[0];
  EXPECT_EQ(bound.width, 1000);
  EXPECT_EQ(bound.length, 2000);
  EXPECT_EQ(bound.inchFlag, 0);
  // Forms count thousandths of a millimetre and records tenths, so edges are divided by 100: 6000
  // gives 60 and 193000 gives 1930.
  EXPECT_EQ(bound.left, 60u);
  EXPECT_EQ(bound.top, 70u);
  EXPECT_EQ(bound.right, 940u);
  EXPECT_EQ(bound.bottom, 1930u);
  EXPECT_EQ(std::u16string(bound.name), u"Bound");
  EXPECT_EQ(bound.name[127], 0);

  for (int i : {1, 2}) {  // a default name never binds; no stored name: the defaults
    const CustomPaperRecord& r = dm.priv.customPapers[i];
    // With metric off the default is Letter, still in tenths of a millimetre. The 5 mm margin puts
    // the far edges at 2159 - 50 and 2794 - 50.
    EXPECT_EQ(r.width, 2159);
    EXPECT_EQ(r.length, 2794);
    EXPECT_EQ(r.right, 2109u);
    EXPECT_EQ(r.bottom, 2744u);
    EXPECT_EQ(std::u16string(r.name), kDefaultNames[std::size_t(i)]);
  }

  sources.metric = true;
  ASSERT_TRUE(ResolveCustomPapers(kBuildNt4Kernel, sources, dm.priv.customPapers));
  EXPECT_EQ(dm.priv.customPapers[2].width, 2100);
  EXPECT_EQ(dm.priv.customPapers[2].bottom, 2920u);

  sources.defaultNames = DefaultCustomNames{};  // the strings are missing: the name becomes empty
  ASSERT_TRUE(ResolveCustomPapers(kBuildW2k, sources, dm.priv.customPapers));
  EXPECT_EQ(dm.priv.customPapers[2].name[0], 0);
  // ... and a build without default names leaves the name as it was
  std::fill(std::begin(dm.priv.customPapers[2].name), std::end(dm.priv.customPapers[2].name), u'#');
  ASSERT_TRUE(ResolveCustomPapers(kBuildNt4Kernel, sources, dm.priv.customPapers));
  EXPECT_EQ(dm.priv.customPapers[2].name[0], u'#');
}

// An empty form list returns false before any record changes, even though stored names are given.
TEST(CustomPapers, NoFormsLeavesRecordsAlone) {
  DriverDevmode dm = fixtures::Defaults(true);
  const auto before = fixtures::ToBytes(dm);
  CustomPaperSources sources{.storedNames = {u"A", u"B", u"C"}, .defaultNames = kDefaultNames};
  EXPECT_FALSE(ResolveCustomPapers(kBuildNt4User, sources, dm.priv.customPapers));
  EXPECT_EQ(fixtures::ToBytes(dm), before);
}

// The index counts from 0 and the value name from 1. The name has 16 characters, so with its
// terminator it doesn't fit a span of 16.
TEST(CustomPapers, RegistryNames) {
  WCHAR name[20];
  ASSERT_TRUE(GetRegNameFromID(name, 2));
  EXPECT_EQ(std::u16string(name), u"CustomPaperName3");
  EXPECT_FALSE(GetRegNameFromID(name, 3));
  EXPECT_FALSE(GetRegNameFromID(std::span(name).first(16), 0));
}

// The count includes the terminator: 6 keeps five characters, and a shorter text is padded with
// zeros. A count of 0 writes nothing at all, not even a terminator.
TEST(Strings, CopyStringWStopsAndFills) {
  WCHAR out[6];
  std::fill(std::begin(out), std::end(out), u'#');
  CopyStringW(out, u"abcdefgh", 6);
  EXPECT_EQ(std::u16string(out), u"abcde");
  std::fill(std::begin(out), std::end(out), u'#');
  CopyStringW(out, u"ab", 6);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(out[i], 0);
  CopyStringW(out, u"zz", 0);
  EXPECT_EQ(out[0], u'a');
}

}  // namespace
