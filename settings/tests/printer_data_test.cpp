/*
 * Exercises what the library keeps in the printer's registry data: the 92-byte properties record,
 * the three custom paper names, and the custom papers built from those names and the spooler's
 * forms. The tests write values through the library or directly, then read them back and compare
 * bytes. A record that fails a check is replaced by defaults built from the locale and the
 * PrinterHT value. Blocks returned by the library belong to the caller, who releases them with
 * GlobalFree or FreeFormDB.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common_strings.h"
#include "fixtures.h"
#include "printer_props.h"
#include "tova/test/printer.h"
#include "win/locale.h"
#include "win/memory.h"
#include "win/module.h"

namespace {

// The size argument sets the buffer length alone; the size word inside stays 92, so the two can be
// made to disagree. Byte 20 lies in the reserved area and carries a mark that a default record
// lacks, which tells a stored record from a rebuilt one.
std::vector<BYTE> Record(WORD version, DWORD flags, WORD size = 92) {
  fixtures::Bytes b(size);
  b.u16(0, version);
  b.u16(2, 92);
  b.u32(4, flags);
  if (size > 20) b.data[20] = 0x77;
  return b.data;
}

std::vector<BYTE> RecordBytes(const PrinterPropertiesData* r) {
  const auto bytes = EncodePrinterProperties(*r);
  return {bytes.begin(), bytes.end()};
}

class PrinterProperties : public PrinterTest {
 protected:
  // The locale failure is switched off here because a test may leave it on, and the next one would
  // then see an unreadable locale.
  void TearDown() override {
    tova::locale::FailLocaleInfo(false);
    PrinterTest::TearDown();
  }
  // Stores the data together with its size as two registry values. A failed ASSERT_TRUE returns
  // from this helper, not from the test that called it.
  void Store(const std::vector<BYTE>& record) {
    ASSERT_TRUE(SavePrinterDataToRegistry(printer_, record.data(), DWORD(record.size()), kPairPrinterProperties));
  }
};

TEST(PrinterPropertiesRecord, StoredLayoutByteForByte) {
  PrinterPropertiesData r{};
  r.version = 0x0400;
  r.size = 92;
  r.flags = 0x12345603;
  r.reserved[0] = 0xAB;
  r.reserved[83] = 0xCD;
  const auto bytes = EncodePrinterProperties(r);
  std::vector<BYTE> expected(92, 0);
  // Low bytes come first: flags 0x12345603 are stored as 03 56 34 12. The reserved bytes start at
  // 8, so reserved[83] is the last byte, 91.
  const BYTE head[] = {0x00, 0x04, 92, 0, 0x03, 0x56, 0x34, 0x12, 0xAB};
  std::copy(std::begin(head), std::end(head), expected.begin());
  expected[91] = 0xCD;
  EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.end()), expected);
  const PrinterPropertiesData back = DecodePrinterProperties(bytes);
  EXPECT_EQ(back.version, 0x400);
  EXPECT_EQ(back.size, 92);
  EXPECT_EQ(back.flags, 0x12345603u);
  EXPECT_EQ(back.reserved[83], 0xCD);
}

TEST_F(PrinterProperties, StoredRecordRoundTrip) {
  const auto record = Record(0x400, kPropHalftone);
  Store(record);
  EXPECT_EQ(Get(u"PrinterDataSize"), (std::pair<DWORD, std::vector<BYTE>>{REG_DWORD, {92, 0, 0, 0}}));
  EXPECT_EQ(Get(u"PrinterData").first, REG_BINARY);
  PrinterPropertiesData* got = GetPrinterProperties(printer_);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(RecordBytes(got), record);
  GlobalFree(got);

  DWORD size = 0;
  LPBYTE raw = GetPrinterDataFromRegistry(printer_, &size, kPairPrinterProperties);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(size, 92u);
  GlobalFree(raw);
  // 3 selects no pair of registry values, so there is nothing to read.
  EXPECT_EQ(GetPrinterDataFromRegistry(printer_, &size, 3), nullptr);
}

// Each step stores something unusable in a different way and expects the same default record back.
// The steps build on each other: values stay in the registry until a later step replaces them.
TEST_F(PrinterProperties, DefaultsTakeTheirPlace) {
  const std::vector<BYTE> expected = Record(0x400, kPropMetric, 92);  // the German locale is metric
  auto defaults = [&] {
    PrinterPropertiesData* r = GetPrinterProperties(printer_);
    EXPECT_NE(r, nullptr);
    auto bytes = RecordBytes(r);
    GlobalFree(r);
    return bytes;
  };
  auto plain = expected;
  // Clears the mark from Record, since a default record has zeros in its reserved bytes.
  plain[20] = 0;
  EXPECT_EQ(defaults(), plain) << "nothing stored";

  Store(Record(0x300, kPropHalftone));
  EXPECT_EQ(defaults(), plain) << "older version";
  Store(Record(0x400, 0, 100));
  EXPECT_EQ(defaults(), plain) << "size not exactly the record's";
  ASSERT_EQ(SetDword(u"PrinterDataSize", 92), ERROR_SUCCESS);
  ASSERT_EQ(Set(u"PrinterData", REG_BINARY, Record(0x400, 0, 91)), ERROR_SUCCESS);
  EXPECT_EQ(defaults(), plain) << "data shorter than its size";
  ASSERT_EQ(SetDword(u"PrinterDataSize", 0), ERROR_SUCCESS);
  EXPECT_EQ(defaults(), plain) << "size 0";
  ASSERT_EQ(SetDword(u"PrinterDataSize", 0x7FFFFFFF), ERROR_SUCCESS);
  // Counts requests before the call to prove that the size is refused before memory is asked for.
  const auto requests = tova::fault::AllocationRequests();
  EXPECT_EQ(GetPrinterDataFromRegistry(printer_, nullptr, kPairPrinterProperties), nullptr);
  EXPECT_EQ(tova::fault::AllocationRequests(), requests) << "no block for an absurd size";

  ASSERT_EQ(Set(u"PrinterHT", REG_BINARY, {1, 0, 0, 0}), ERROR_SUCCESS);
  tova::locale::FailLocaleInfo(true);
  auto halftone = plain;
  // Assigns the flags' low byte instead of adding to it, because an unreadable locale counts as
  // not metric and the metric bit has to go.
  halftone[4] = BYTE(kPropHalftone);
  EXPECT_EQ(defaults(), halftone) << "PrinterHT 1, locale unreadable";
}

// The old record is not converted: version 0x300 is unusable, so defaults are built and stored,
// which is why the mark in byte 20 is gone. PrinterHT comes back as four bytes, and FreeMem is
// written too.
TEST_F(PrinterProperties, UpgradeWritesTheRecordBack) {
  ASSERT_EQ(Set(u"PrinterHT", REG_BINARY, {1}), ERROR_SUCCESS);  // a short number still counts
  Store(Record(0x300, 0));
  ASSERT_TRUE(UpgradePrinterProperties(printer_));
  EXPECT_EQ(Get(u"PrinterHT"), (std::pair<DWORD, std::vector<BYTE>>{REG_BINARY, {1, 0, 0, 0}}));
  EXPECT_EQ(Get(u"FreeMem").first, REG_DWORD);
  auto stored = Get(u"PrinterData").second;
  auto expected = Record(0x400, kPropMetric | kPropHalftone);
  expected[20] = 0;
  EXPECT_EQ(stored, expected);

  // The Windows 2000/XP user interface keeps version 0x500 and does not take the NT 4.0 record.
  PrinterPropertiesData* w2k = GetPrinterPropertiesFor(kBuildW2k, printer_);
  ASSERT_NE(w2k, nullptr);
  EXPECT_EQ(w2k->version, 0x500);
  GlobalFree(w2k);
  ASSERT_TRUE(UpgradePrinterPropertiesFor(kBuildW2k, printer_));
  // Byte 1 is the high half of the version word, so 0x0500 shows as 05.
  EXPECT_EQ(Get(u"PrinterData").second[1], 0x05);
}

// A handle opened for use can't store the record, and neither registry value may be left half
// written. A size of 93 is refused even through the fixture's own handle, because the record is
// exactly 92 bytes.
TEST_F(PrinterProperties, WritesNeedAdministration) {
  HANDLE user = Open(PRINTER_ACCESS_USE);
  const auto record = Record(0x400, 0);
  EXPECT_FALSE(SavePrinterDataToRegistry(user, record.data(), 92, kPairPrinterProperties));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Get(u"PrinterDataSize").first, 0u);
  ClosePrinter(user);
  const PrinterPropertiesData decoded = DecodePrinterProperties(std::span<const BYTE, 92>(record.data(), 92));
  EXPECT_FALSE(SavePrinterProperties(printer_, &decoded, 93));
}

// The names are read before GlobalFree because they point into the returned block. An unknown
// level or handle gives null.
TEST_F(PrinterProperties, SpoolerInformationBlocks) {
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(MyGetPrinter(printer_, 2));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::u16string(info->pPrinterName), kPrinterName);
  GlobalFree(info);
  auto* driver = reinterpret_cast<DRIVER_INFO_2W*>(MyGetPrinterDriver(printer_, 2));
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(std::u16string(driver->pName), kPrinterName);
  GlobalFree(driver);
  EXPECT_EQ(MyGetPrinter(printer_, 9), nullptr);
  EXPECT_EQ(MyGetPrinter(reinterpret_cast<HANDLE>(0x7777), 2), nullptr);
}

// A failed locale read means not metric, whereas IsMetricCountryCode takes an empty code as
// metric.
TEST_F(PrinterProperties, MetricCountryFromTheLocale) {
  EXPECT_TRUE(IsMetricCountry());
  tova::locale::FailLocaleInfo(true);
  EXPECT_FALSE(IsMetricCountry());
}

class CustomPaperStore : public PrinterTest {
 protected:
  // Uses the same margin on all four sides, in thousandths of a millimetre like the sizes.
  BOOL AddUserForm(const char16_t* name, LONG cx, LONG cy, LONG margin) {
    FORM_INFO_1W f{FORM_USER, const_cast<LPWSTR>(name), {cx, cy}, {margin, margin, cx - margin, cy - margin}};
    return AddFormW(printer_, 1, reinterpret_cast<LPBYTE>(&f));
  }
  static HMODULE Self() { return GetModuleHandleW(nullptr); }
};

TEST_F(CustomPaperStore, NamesRoundTripAndStayTerminated) {
  DriverDevmode dm = fixtures::Defaults(true);
  CopyStringW(dm.priv.customPapers[1].name, u"Etiketten", 128);
  ASSERT_TRUE(SetCustomPapers(printer_, dm.priv.customPapers, 3));
  // The whole field is stored, 128 units of two bytes, not just the text up to its terminator.
  EXPECT_EQ(Get(u"CustomPaperName2").second.size(), 256u);
  WCHAR name[128];
  ASSERT_TRUE(GetCustomNameFromReg(printer_, name, 128, 1));
  EXPECT_EQ(std::u16string(name), u"Etiketten");

  const std::u16string longName(100, u'n');
  ASSERT_TRUE(SetCustomNameToReg(printer_, std::span(longName.c_str(), 101), 101, 0));
  ASSERT_TRUE(GetCustomNameFromReg(printer_, name, 128, 0));
  EXPECT_EQ(std::u16string(name), longName);
  EXPECT_FALSE(GetCustomNameFromRegFor(kBuildW2k, printer_, name, 128, 0));  // room for 128 bytes only
  // The Windows 2000/XP builds count bytes: 128 of them hold 63 characters and the terminator.
  ASSERT_TRUE(SetCustomNameToRegFor(kBuildW2k, printer_, std::span(longName.c_str(), 101), 128, 0));
  // Here the 128 is a byte count: 64 units, which leave 63 characters and a terminator.
  EXPECT_EQ(Get(u"CustomPaperName1").second.size(), 128u);
  ASSERT_TRUE(GetCustomNameFromRegFor(kBuildW2k, printer_, name, 128, 0));
  EXPECT_EQ(std::u16string(name), longName.substr(0, 63));

  ASSERT_EQ(Set(u"CustomPaperName3", REG_SZ, std::vector<BYTE>(256, 'x')), ERROR_SUCCESS);  // no terminator
  ASSERT_TRUE(GetCustomNameFromReg(printer_, name, 128, 2));
  EXPECT_EQ(name[127], 0);
  ASSERT_EQ(Set(u"CustomPaperName3", REG_SZ, std::vector<BYTE>(300, 'x')), ERROR_SUCCESS);  // too long
  // A failed read must still leave an empty string, so the buffer starts with a visible character.
  name[0] = u'#';
  EXPECT_FALSE(GetCustomNameFromReg(printer_, name, 128, 2));
  EXPECT_EQ(name[0], 0);
  EXPECT_FALSE(GetCustomNameFromReg(printer_, name, 128, 3));
}

// Follows a stored name to a form and into a record. Karte qualifies; Zu klein is 70 mm wide,
// under the 76.2 mm minimum, so its record gets default sizes and a default name.
TEST_F(CustomPaperStore, PapersFromTheFormsDatabase) {
  ASSERT_TRUE(AddUserForm(u"Karte", 100000, 150000, 5000)) << GetLastError();
  ASSERT_TRUE(AddUserForm(u"Zu klein", 70000, 150000, 5000)) << GetLastError();
  DWORD count = 0;
  FORM_INFO_1W* forms = AllocFormDB(printer_, &count);
  ASSERT_NE(forms, nullptr);
  int qualifying = 0;
  for (DWORD i = 0; i < count; ++i) qualifying += IsKVDForm(Self(), &forms[i], 1);
  EXPECT_EQ(qualifying, 1);
  EXPECT_FALSE(IsKVDForm(Self(), &forms[count - 2], 2));
  FreeFormDB(forms);

  const std::u16string bound = u"Karte", tooSmall = u"Zu klein";
  // The counts include the terminator: 5 + 1 for Karte and 8 + 1 for the other, which is why the
  // latter takes 18 bytes in the registry.
  ASSERT_TRUE(SetCustomNameToReg(printer_, std::span(bound.c_str(), bound.size() + 1), 6, 0));
  ASSERT_TRUE(SetCustomNameToReg(printer_, std::span(tooSmall.c_str(), tooSmall.size() + 1), 9, 1));
  DriverDevmode dm = fixtures::Defaults(false);
  // The shipped default paper (9) makes the unbound papers metric, whatever the caller says ...
  ASSERT_TRUE(GetCustomPapers(Self(), printer_, dm.priv.customPapers, 3, FALSE));
  const CustomPaperRecord& r = dm.priv.customPapers[0];
  EXPECT_EQ(r.width, 1000);
  EXPECT_EQ(r.length, 1500);
  EXPECT_EQ(r.left, 50u);
  EXPECT_EQ(r.bottom, 1450u);
  EXPECT_EQ(std::u16string(r.name), u"Karte");
  EXPECT_EQ(dm.priv.customPapers[1].width, 2100);
  EXPECT_EQ(std::u16string(dm.priv.customPapers[1].name), u"Gr\u00f6\u00dfe 2");
  EXPECT_EQ(Get(u"CustomPaperName2").second.size(), 18u) << "the stored name stays";
  // ... while the Windows 2000/XP builds take the caller's flag.
  ASSERT_TRUE(GetCustomPapersFor(kBuildW2k, Self(), printer_, dm.priv.customPapers, 3, FALSE));
  EXPECT_EQ(dm.priv.customPapers[2].width, 2159);

  // Forms there but no memory for them is told apart from no forms; the records stay as they were.
  const CustomPaperRecord before = dm.priv.customPapers[0];
  // The forms are needed before any record can be filled, so failing the allocation has to leave
  // the records as they are. After the reset the same call succeeds.
  tova::fault::FailAllocations(0, 1);
  EXPECT_EQ(LoadCustomPapers(Self(), printer_, dm.priv.customPapers, 3, FALSE), CustomPapersResult::kNoMemory);
  tova::fault::ResetAllocationFaults();
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::memcmp(&before, &dm.priv.customPapers[0], sizeof before), 0);
  EXPECT_EQ(LoadCustomPapers(Self(), printer_, dm.priv.customPapers, 3, FALSE), CustomPapersResult::kFilled);
}

TEST(Strings, CodePageConversions) {
  WCHAR wide[8];
  // The literal is split because an e right after \xDF would be read as another hex digit. The
  // result counts characters without the terminator, so 7 characters exactly fill the 8 units.
  EXPECT_EQ(CopyStr2Unicode(wide,
                            "Gr\xF6\xDF"
                            "e 1",
                            8),
            7);
  EXPECT_EQ(std::u16string(wide), u"Gr\u00f6\u00dfe 1");
  EXPECT_EQ(CopyStr2Unicode(wide, "abcdefghij", 4), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
  char narrow[8];
  // The euro sign has a byte of its own, 0x80, in the Windows code page; the Chinese character has
  // none and becomes a question mark.
  EXPECT_EQ(CopyUnicode2Str(narrow, u"\u20ac\u4e2d1", 8), 3);
  EXPECT_EQ(std::string(narrow), "\x80?1");
  EXPECT_EQ(CopyUnicode2Str(narrow, u"abcdefghij", 5), 4);
  EXPECT_EQ(std::string(narrow), "abcd");
  EXPECT_EQ(CopyUnicode2Str(narrow, u"", 5), 0);
  EXPECT_EQ(narrow[0], 0);
}

}  // namespace
