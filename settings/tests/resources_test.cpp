// The library's routines on the resources it ships (compiled into this test program).
#include <gtest/gtest.h>

#include "fixtures.h"
#include "win/module.h"
#include "win/resources.h"

namespace {

// Checks the resource routines against two handles: this program's own module, which carries the
// shipped resources, and an address that is no module image. The first fixes the expected values,
// the second the fallbacks when nothing can be loaded. The tests share no state.
HMODULE Self() { return GetModuleHandleW(nullptr); }

TEST(Resources, PaperTableAndDefaultPaper) {
  auto table = GetPaperMetrics(Self());
  ASSERT_TRUE(table);
  EXPECT_EQ(fixtures::PaperTableBytes(*table), fixtures::PaperTableBytes(fixtures::ReferencePaperTable()));
  PaperRow rows[kPaperRows];
  ASSERT_TRUE(GetPaper(Self(), rows));
  EXPECT_EQ(rows[15].id, 582);
  EXPECT_EQ(GetDefaultPaperCode(Self()), std::optional<WORD>(9));

  WCHAR name[64];
  const std::pair<UINT, std::u16string_view> names[] = {{78, u"Letter"},          {80, u"A4"},
                                                        {83, u"Envelope Nr. 10"}, {97, u"A3"},
                                                        {98, u"B4 (JIS)"},        {101, u"Gr\u00f6\u00dfe 2"}};
  for (const auto& [id, text] : names) {
    // LoadStringW returns 0 for a missing string; the ASSERT then ends the test, so text left by
    // the previous id is never compared.
    ASSERT_GT(LoadStringW(Self(), id, name, 64), 0) << id;
    EXPECT_EQ(std::u16string_view(name), text);
  }
  for (const PaperRow& row : table->rows) EXPECT_GT(LoadStringW(Self(), row.nameId, name, 64), 0) << row.nameId;
}

TEST(Resources, DefaultDevmodeFromTheModule) {
  for (BOOL metric : {TRUE, FALSE}) {
    DriverDevmode dm;
    ASSERT_TRUE(SetDefaultDevMode(Self(), &dm, u"VX-20", metric));
    EXPECT_EQ(fixtures::ToBytes(dm), fixtures::ToBytes(fixtures::Defaults(metric != FALSE))) << metric;
  }
}

TEST(Resources, MissingTableAcceptsEveryPaper) {
  DriverDevmode target = fixtures::Defaults(true);
  DriverDevmode input = fixtures::Defaults(true);
  // Only the paper size is flagged, and the same input serves both handles: 70 becomes 9 with the
  // table and stays 70 without it.
  input.pub.dmFields = kDmPaperSize;
  input.pub.dmPaperSize = 70;
  ASSERT_TRUE(ValidateSetDevMode(Self(), &target, &input, sizeof(input), 0));
  EXPECT_EQ(target.pub.dmPaperSize, 9);  // our table: falls back to A4
  EXPECT_TRUE(ValidateSetDevMode(Self(), &target, nullptr, 0, 0));

  // Must not be null: Windows takes a null module as the running program, whose resources would be
  // found.
  const HMODULE none = reinterpret_cast<HMODULE>(&target);  // no image: no resources at all
  EXPECT_FALSE(GetPaperMetrics(none));
  target = fixtures::Defaults(true);
  ASSERT_TRUE(ValidateSetDevMode(none, &target, &input, sizeof(input), 0));
  EXPECT_EQ(target.pub.dmPaperSize, 70);
  target.priv.nupCode = 1;
  EXPECT_EQ(GetNupScale(none, &target), 100);
  // Back to a paper the table holds; with the same nupCode the scale is now 68, not the 100 given
  // without a table.
  target.pub.dmPaperSize = 9;
  EXPECT_EQ(GetNupScale(Self(), &target), 68);
}

TEST(Resources, DefaultCustomNamesByBuild) {
  WCHAR name[128];
  // The index counts from 0 but the names from 1: 2 gives the name ending in 3, and 3 is refused.
  ASSERT_TRUE(GetDefaultNameFromIDFor(kBuildNt4User, Self(), name, 2));
  EXPECT_EQ(std::u16string(name), u"Gr\u00f6\u00dfe 3");
  EXPECT_FALSE(GetDefaultNameFromIDFor(kBuildNt4User, Self(), name, 3));
  EXPECT_TRUE(GetDefaultNameFromIDFor(kBuildW2k, Self(), name, 0));
  // A marker that shows whether the refused call leaves the buffer alone.
  name[0] = u'#';
  EXPECT_FALSE(GetDefaultNameFromIDFor(kBuildNt4Kernel, Self(), name, 0));
  EXPECT_EQ(name[0], u'#');

  const HMODULE none = reinterpret_cast<HMODULE>(&name);
  EXPECT_TRUE(GetDefaultNameFromIDFor(kBuildNt4User, none, name, 0));  // NT 4.0: TRUE, empty name
  // The buffer still began with '#', so the 0 was written by this call.
  EXPECT_EQ(name[0], 0);
  EXPECT_FALSE(GetDefaultNameFromIDFor(kBuildW2k, none, name, 0));
  EXPECT_EQ(LoadDefaultCustomNames(Self())[1], u"Gr\u00f6\u00dfe 2");
  // Missing strings leave empty entries that can still be indexed.
  EXPECT_EQ(LoadDefaultCustomNames(none)[1], u"");
}

}  // namespace
