/*
 * Checks the application flags from the stored text to the devmode: parsing the list, loading its
 * records, matching them by program, version and system, and finding out about the calling
 * program. FakeStore stands in for the spooler, so the loading tests can serve short, long or
 * unterminated values without a printer. The matching tests skip the store and fill an AppFlagList
 * directly, where the order of the CopyAppInfo calls is part of what is tested. The last fixture
 * changes the program path and system flavour, which its TearDown puts back.
 */
#include <gtest/gtest.h>

#include <map>

#include "appflags.h"
#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/system.h"
#include "win/version.h"

namespace {

// A printer's data values as the spooler's GetPrinterDataW serves them.
class FakeStore {
 public:
  void SetDword(std::u16string name, DWORD v) {
    std::vector<BYTE> b;
    tova::PutLe32(b, v);
    values_[std::move(name)] = b;
  }
  void SetText(std::u16string name, std::u16string_view text, bool terminator = true) {
    std::vector<BYTE> b;
    for (char16_t c : text) tova::PutLe16(b, c);
    if (terminator) b.insert(b.end(), {0, 0});
    values_[std::move(name)] = b;
  }
  void SetRecord(std::u16string name, const AppFlagRecord& r) {
    auto b = EncodeAppFlagRecord(r);
    values_[std::move(name)] = {b.begin(), b.end()};
  }
  void SetRaw(std::u16string name, std::vector<BYTE> b) { values_[std::move(name)] = std::move(b); }
  // APPINFO-SIZE as the flag editor writes it, and the text.
  void SetAppInfo(std::u16string_view text) {
    SetDword(kAppInfoSizeValue, DWORD(2 * (text.size() + 1)));
    SetText(kAppInfoValue, text);
  }

  // The reader keeps a pointer to this store, so the store must outlive it; values changed later
  // are seen by readers made earlier. Type 3 (REG_BINARY) is reported for text and numbers too, so
  // a loader that insisted on REG_SZ or REG_DWORD would fail here.
  PrinterDataReader Reader() {
    return [this](LPCWSTR name, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) -> DWORD {
      auto it = values_.find(name);
      if (it == values_.end()) return ERROR_FILE_NOT_FOUND;
      *type = 3;
      *needed = DWORD(it->second.size());
      // The needed size is already set at this point, but no byte is copied: a value is served
      // whole or not at all.
      if (size < it->second.size()) return ERROR_MORE_DATA;
      std::copy(it->second.begin(), it->second.end(), data);
      return ERROR_SUCCESS;
    };
  }

 private:
  // Keys compare case-sensitively, so a record has to be stored under the exact spelling used in
  // the APPINFO text.
  std::map<std::u16string, std::vector<BYTE>> values_;
};

// Packs a version so that plain number comparison orders it: V(1, 5) is 0x00010005, between V(1,
// 0) and V(2, 0).
constexpr DWORD V(WORD major, WORD minor) { return (DWORD(major) << 16) | minor; }

// The non-zero start values tell flags that were cleared (0) from flags that were never written
// (0xDEAD and 0xBEEF).
DriverDevmode Blank() {
  DriverDevmode dm{};
  dm.priv.AppFlags1 = 0xDEAD;
  dm.priv.AppFlags2 = 0xBEEF;
  return dm;
}

struct Flags {
  DWORD f1, f2;
  bool operator==(const Flags&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Flags& f) { return os << std::hex << f.f1 << "/" << f.f2; }

// Starts from Blank, so an expected 0/0 also proves that SetUpAppFlags clears both fields when no
// record applies.
Flags Match(const AppFlagList& list, std::u16string_view program, FileVersion version, DWORD system) {
  DriverDevmode dm = Blank();
  SetUpAppFlags(dm, program, version, list.entries(), system);
  return {dm.priv.AppFlags1, dm.priv.AppFlags2};
}

TEST(AppFlagMatching, StoredOrderDecides) {
  AppFlagList list;
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", {1, V(1, 0), 0, 0x1, 0}));    // A
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", {1, V(1, 0), 0, 0x2, 0x4}));  // B
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", {1, V(2, 0), 0, 0x8, 0}));    // C
  ASSERT_TRUE(list.CopyAppInfo(u"OTHER.EXE", {1, V(1, 0), 0, 0x100, 0}));
  struct {
    const char* name;
    std::u16string_view program;
    FileVersion version;
    Flags expected;
  } const cases[] = {
      // Version 1.0 adds A and B, and then meets C's higher version, which replaces them and ends
      // the walk: the list's order, not the closest version, decides.
      {"1.0 reaches C", u"APP.EXE", {V(1, 0), 0}, {0x8, 0}},
      {"1.5 takes C", u"APP.EXE", {V(1, 5), 0}, {0x8, 0}},
      {"2.0 equals C", u"app.exe", {V(2, 0), 0}, {0x8, 0}},
      {"3.0 gets nothing", u"APP.EXE", {V(3, 0), 0}, {0, 0}},
      {"LS word compared after MS", u"APP.EXE", {V(2, 0), 1}, {0, 0}},
      {"another program", u"OTHER.EXE", {V(1, 0), 0}, {0x100, 0}},
      {"unknown program", u"NOTE.EXE", {V(1, 0), 0}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(list, c.program, c.version, 3), c.expected) << c.name;

  // With no higher record to replace them, the equal ones accumulate: 0x1 and 0x2 give 0x3.
  AppFlagList equalOnly;
  ASSERT_TRUE(equalOnly.CopyAppInfo(u"APP.EXE", {1, V(1, 0), 0, 0x1, 0}));
  ASSERT_TRUE(equalOnly.CopyAppInfo(u"APP.EXE", {1, V(1, 0), 0, 0x2, 0x4}));
  EXPECT_EQ(Match(equalOnly, u"APP.EXE", {V(1, 0), 0}, 3), (Flags{0x3, 0x4}));
}

// A record with kAF2Toggle flips bits instead of adding them, in both words: 0x10 with 0x11
// flipped leaves 0x1. The toggle bit is flipped along with the rest, so it shows up in the result
// after one pass and is gone after two.
TEST(AppFlagMatching, ToggleRecords) {
  AppFlagList list;
  const AppFlagRecord toggle{1, V(1, 0), 0, 0x11, kAF2Toggle | 0x1};
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", {1, V(1, 0), 0, 0x10, 0}));
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", toggle));
  EXPECT_EQ(Match(list, u"APP.EXE", {V(1, 0), 0}, 1), (Flags{0x1, kAF2Toggle | 0x1}));
  ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", toggle));  // applied twice it cancels itself
  EXPECT_EQ(Match(list, u"APP.EXE", {V(1, 0), 0}, 1), (Flags{0x10, 0}));
}

TEST(AppFlagMatching, OsMaskAndSystemValues) {
  struct {
    // Any 4.x counts as 3, so 4.10 is treated like 4.0. The versions tried outside 4.x, 5.0 and
    // 5.1 fall back to 1, the newer 5.2 and 6.0 as well as the older 3.51.
    DWORD major, minor, value;
  } const systems[] = {{4, 0, 3}, {4, 10, 3}, {5, 0, 5}, {5, 1, 9}, {5, 2, 1}, {6, 0, 1}, {3, 51, 1}};
  for (const auto& s : systems) EXPECT_EQ(AppFlagSystemValue(s.major, s.minor), s.value) << s.major << "." << s.minor;

  // The values 3, 5 and 9 share bit 0 and differ in one higher bit; 1 has the shared bit alone. A
  // combined mask applies to either of its systems, and a zero mask to none.
  struct {
    DWORD mask, system;
    bool applies;
  } const cases[] = {
      {kOsWindows2000, 9, false},
      {kOsWindows2000, 5, true},
      {kOsAnyWindows, 1, true},
      {kOsAnyWindows, 3, true},
      {kOsAnyWindows, 5, true},
      {kOsAnyWindows, 9, true},
      {kOsNt4, 3, true},
      {kOsNt4, 5, false},
      {kOsWindowsXp, 9, true},
      {kOsWindowsXp, 1, false},
      {0, 9, false},
      {kOsNt4 | kOsWindowsXp, 9, true},
  };
  for (const auto& c : cases) {
    AppFlagList list;
    ASSERT_TRUE(list.CopyAppInfo(u"APP.EXE", {c.mask, 0, 0, 0x40, 0}));
    // Record and program both have version 0.0, so the version always matches and the mask alone
    // decides.
    EXPECT_EQ(Match(list, u"APP.EXE", {0, 0}, c.system).f1, c.applies ? 0x40u : 0u)
        << "mask " << c.mask << " system " << c.system;
  }
}

TEST(AppInfoText, Entries) {
  auto items = ParseAppInfo(u"02NOTEPAD.EXE;01CALC.EXE");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].count, 2);
  EXPECT_EQ(items[0].name, u"NOTEPAD.EXE");
  EXPECT_EQ(items[1].count, 1);
  EXPECT_EQ(items[1].name, u"CALC.EXE");

  const std::u16string longest(kAppNameMax, u'L');
  // Bad items are dropped without ending the parse: a non-digit in the count, a zero count, a name
  // one character over the limit, an empty item, a count without a name, and a lone digit. What
  // remains is the 99 entry and X.EXE.
  items = ParseAppInfo(u"0xBAD.EXE;00NONE.EXE;99" + longest + u";01" + longest + u"M;;01;01X.EXE;1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].count, 99);
  EXPECT_EQ(items[0].name, longest);
  EXPECT_EQ(items[1].name, u"X.EXE");
  EXPECT_EQ(AppFlagValueName(u"CALC.EXE", 7), u"APP-CALC.EXE-07");
  // "APP-" takes 4 characters and "-99" takes 3, which leaves 74 for the longest name.
  EXPECT_EQ(AppFlagValueName(longest, 99).size(), 81u);
}

TEST(AppInfoStore, ReadsTheListWithinBounds) {
  FakeStore store;
  AppFlagList list;
  EXPECT_TRUE(LoadAppInfo(store.Reader(), list));  // no APPINFO-SIZE: empty list
  EXPECT_TRUE(list.entries().empty());
  store.SetDword(kAppInfoSizeValue, 52);
  EXPECT_TRUE(LoadAppInfo(store.Reader(), list));  // no APPINFO either
  EXPECT_TRUE(list.entries().empty());

  store.SetAppInfo(u"02NOTEPAD.EXE;01CALC.EXE");  // without the final ";"
  store.SetRecord(u"APP-NOTEPAD.EXE-01", {1, 1, 2, 0x10, 0});
  store.SetRecord(u"APP-NOTEPAD.EXE-02", {1, 3, 4, 0x20, 0});
  store.SetRecord(u"APP-CALC.EXE-01", {2, 5, 6, 0x40, 0x80});
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  ASSERT_EQ(list.entries().size(), 3u);
  // Entries follow the text and then the record number: both NOTEPAD.EXE records come first, so
  // CALC.EXE is at index 2.
  EXPECT_EQ(std::u16string(list.entries()[2].fileName), u"CALC.EXE");
  EXPECT_EQ(list.entries()[1].record.versionMS, 3u);
  EXPECT_EQ(list.entries()[2].record.AppFlags2, 0x80u);

  store.SetRaw(u"APP-NOTEPAD.EXE-01", std::vector<BYTE>(16, 1));  // a short record is passed over,
  store.SetRaw(u"APP-NOTEPAD.EXE-02", std::vector<BYTE>(24, 1));  // and so is a long one
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  // One entry, not four: loading replaces what the list held before.
  ASSERT_EQ(list.entries().size(), 1u);

  // The text needs 50 bytes, so the store answers ERROR_MORE_DATA; the load still succeeds, with
  // an empty list.
  store.SetDword(kAppInfoSizeValue, 10);  // too small for the text: read refused, no flags
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  EXPECT_TRUE(list.entries().empty());
  store.SetDword(kAppInfoSizeValue, 0xFFFFFFFF);  // absurd: read with a bounded buffer
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  EXPECT_EQ(list.entries().size(), 1u);
  store.SetText(kAppInfoValue, u"01CALC.EXE", false);  // exactly the size given, no terminator
  store.SetDword(kAppInfoSizeValue, 20);
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  EXPECT_EQ(list.entries().size(), 1u);
}

TEST(AppInfoStore, SizeWithoutTheTerminatorStillReadsTheText) {
  FakeStore store;
  // 11 characters: the size says 22 bytes while the stored value has 24, so the read works only if
  // the buffer has room for one more character than the size states.
  const std::u16string_view text = u"01CALC.EXE;";
  store.SetText(kAppInfoValue, text);                         // stored with its terminator,
  store.SetDword(kAppInfoSizeValue, DWORD(2 * text.size()));  // the size covering the text alone
  store.SetRecord(u"APP-CALC.EXE-01", {2, 5, 6, 0x40, 0x80});
  AppFlagList list;
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].record.AppFlags1, 0x40u);

  // A value with no terminator that fills all the room the reader gives still ends where it was read.
  store.SetText(kAppInfoValue, u"01CALC.EXE;0", false);
  ASSERT_TRUE(LoadAppInfo(store.Reader(), list));
  // The trailing "0" is too short to be an item, so CALC.EXE remains the single entry.
  EXPECT_EQ(list.entries().size(), 1u);
}

TEST(SetAppFlag, CallingProgramRules) {
  FakeStore store;
  store.SetAppInfo(u"01WORD.EXE;");
  store.SetRecord(u"APP-WORD.EXE-01", {1, V(8, 0), 0, 0x400000, 0x10});
  store.SetRecord(u"APP-SPOOLSS.EXE-01", {1, 0, 0, 0x1, 0});

  // The name is the last part of the path, compared without regard to case; the folder "winword"
  // plays no part. Version 7.0 is below the record's 8.0, so the record applies.
  CallingProgram word{u"C:\\Programme\\Office\\winword\\Word.exe", true, FileVersion{V(7, 0), 0}, 9};
  DriverDevmode dm = Blank();
  ASSERT_TRUE(SetAppFlagFor(word, store.Reader(), dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0x400000u);
  EXPECT_EQ(dm.priv.AppFlags2, 0x10u);

  CallingProgram spooler{u"C:\\WINNT\\system32\\SPOOLSS.EXE", true, FileVersion{0, 0}, 9};
  dm = Blank();
  ASSERT_TRUE(SetAppFlagFor(spooler, store.Reader(), dm));
  // Blank's value survives: for the spooler's own process the call succeeds without touching the
  // flags, whereas an unmatched program gets zeros.
  EXPECT_EQ(dm.priv.AppFlags1, 0xDEADu);

  // Without version information the flags are cleared and no record is applied, unlike the empty
  // version below, which is matched as 0.0.
  CallingProgram noVersion{u"C:\\Word.exe", false, std::nullopt, 9};
  dm = Blank();
  ASSERT_TRUE(SetAppFlagFor(noVersion, store.Reader(), dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0u);
  EXPECT_EQ(dm.priv.AppFlags2, 0u);

  CallingProgram emptyVersion{u"Word.exe", true, std::nullopt, 9};  // counts as 0.0: below 8.0
  dm = Blank();
  ASSERT_TRUE(SetAppFlagFor(emptyVersion, store.Reader(), dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0x400000u);
}

TEST(SetAppFlag, MemoryShortLeavesNoFlags) {
  FakeStore store;
  store.SetAppInfo(u"01WORD.EXE;");
  store.SetRecord(u"APP-WORD.EXE-01", {1, 0, 0, 0x8, 0});
  CallingProgram word{u"C:\\Word.exe", true, FileVersion{0, 0}, 3};
  const auto live = tova::fault::LiveBlocks();
  for (std::uint64_t skip : {0, 1}) {  // the text buffer, then the first entry
    DriverDevmode dm = Blank();
    // Lets skip allocations through and fails the next one. With skip 1 the text buffer already
    // exists when the entry fails, so the block count below checks that it is released.
    tova::fault::FailAllocations(skip, 1);
    EXPECT_FALSE(SetAppFlagFor(word, store.Reader(), dm)) << skip;
    tova::fault::ResetAllocationFaults();
    EXPECT_EQ(dm.priv.AppFlags1, 0u);
    EXPECT_EQ(dm.priv.AppFlags2, 0u);
    EXPECT_EQ(tova::fault::LiveBlocks(), live);
  }
}

}  // namespace

namespace {

class CallingProgramTest : public tova::test::MachineRootTest {
 protected:
  // Path and flavour are not tied to the fixture object, so they would carry over into later tests
  // if left set.
  void TearDown() override {
    tova::SetProgramPath(u"");
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }
  static void WriteProgram(std::u16string_view path, std::array<WORD, 4> version) {
    tova::VersionSpec spec;
    spec.fileVersion = version;
    spec.fileType = VFT_APP;
    std::vector<tova::ResourceFileEntry> entries{tova::VersionResource(spec)};
    // A failed assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(tova::WriteResourceFile(path, entries));
  }
};

// The four version words pair up as 8.0 in ms and 3.4 in ls, so ls is 0x00030004. The stored
// record has exactly this version and therefore applies.
TEST_F(CallingProgramTest, PathVersionAndSystem) {
  WriteProgram(u"C:\\Office\\WINWORD.EXE", {8, 0, 3, 4});
  tova::SetProgramPath(u"C:\\Office\\WINWORD.EXE");
  tova::system::SetFlavour(tova::system::Flavour::XP);
  CallingProgram p = CurrentCallingProgram();
  EXPECT_EQ(p.path, u"C:\\Office\\WINWORD.EXE");
  EXPECT_TRUE(p.hasVersionResource);
  ASSERT_TRUE(p.version);
  EXPECT_EQ(p.version->ms, V(8, 0));
  EXPECT_EQ(p.version->ls, V(3, 4));
  EXPECT_EQ(p.systemValue, 9u);

  FakeStore store;
  store.SetAppInfo(u"01winword.exe;");
  store.SetRecord(u"APP-winword.exe-01", {kOsWindowsXp, V(8, 0), V(3, 4), 0x80, 0});
  DriverDevmode dm = Blank();
  ASSERT_TRUE(SetAppFlagWith(store.Reader(), &dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0x80u);
  tova::system::SetFlavour(tova::system::Flavour::W2K);  // an XP record does not apply on 2000
  // dm is reused with 0x80 in it, so the zero shows that the earlier flags were dropped.
  ASSERT_TRUE(SetAppFlagWith(store.Reader(), &dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0u);

  tova::SetProgramPath(u"C:\\Tools\\NOVER.EXE");  // no file, no version information
  tova::system::SetFlavour(tova::system::Flavour::NT4);
  p = CurrentCallingProgram();
  EXPECT_FALSE(p.hasVersionResource);
  // The system value is filled in even though the file could not be read for a version.
  EXPECT_EQ(p.systemValue, 3u);
}

}  // namespace
