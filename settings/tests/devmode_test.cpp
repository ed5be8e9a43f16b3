/*
 * Pins down the default device mode and the merge of an incoming device mode into a target.
 * GoldenDefault lays out the expected bytes without using the structs, so a shifted field shows up
 * as a difference. The merge tests start from the same defaults, change the input and then look at
 * the target, which is updated in place. Inputs come as a DriverDevmode or as raw bytes, which
 * allows old layouts and cut buffers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "win/memory.h"

using fixtures::Bytes;

namespace {

// The default device mode written out field by field at the documented offsets.
std::vector<BYTE> GoldenDefault(bool metric, WORD driverVersion) {
  // 220 public bytes plus 1240 private bytes make 1460. The buffer starts zeroed, so an offset not
  // written below still claims something: the default holds zero there, as for paper length and
  // width at 80 and 82.
  Bytes b(1460);
  b.wstr(0, u"VX-20");
  b.u16(64, 0x401);
  b.u16(66, driverVersion);
  b.u16(68, 220);
  b.u16(70, 1240);
  b.u32(72, 0xEF03);
  b.u16(76, 1);
  b.u16(78, metric ? 9 : 1);
  b.u16(84, 100);
  b.u16(86, 1);
  b.u16(88, 1);
  b.u16(90, 600);
  b.u16(92, 1);
  b.u16(94, 1);
  b.u16(96, 600);
  b.u16(98, 3);
  b.wstr(102, metric ? u"A4" : u"Letter");
  const std::size_t P = 220;
  b.u32(P + 0, ('T' << 24) | ('O' << 16) | ('V' << 8) | 'A');
  b.u16(P + 8, 24);      // colour adjustment: size
  b.u16(P + 14, 10000);  // red, green, blue gamma
  b.u16(P + 16, 10000);
  b.u16(P + 18, 10000);
  b.u16(P + 22, 10000);  // reference white
  b.u16(P + 32, 1);
  b.u16(P + 34, 50);
  b.u16(P + 36, 50);
  b.u16(P + 38, 2);
  b.u16(P + 40, 2);
  b.u16(P + 42, 1);
  b.u32(P + 64, 1);
  b.u16(P + 68, 31);
  // 2 and 5 are the positions of A4 and Letter among the rows of ReferencePaperTable, counted from
  // 0, while the next word holds their paper ids 9 and 1.
  b.u16(P + 70, metric ? 2 : 5);
  b.u16(P + 72, metric ? 9 : 1);
  const std::u16string names[] = {u"Gr\u00f6\u00dfe 1", u"Gr\u00f6\u00dfe 2", u"Gr\u00f6\u00dfe 3"};
  for (std::size_t i = 0; i < 3; ++i) {
    // A record takes 280 bytes: 24 before the name, then 128 UTF-16 units of name. Three of them
    // run from P + 76 to P + 916, where the next field starts.
    const std::size_t c = P + 76 + 280 * i;
    // Metric records count tenths of a millimetre (2100 is 210 mm), the others thousandths of an
    // inch (8500 is 8.5 inch); the word at c + 4 tells them apart.
    b.u16(c + 0, metric ? 2100 : 8500);
    b.u16(c + 2, metric ? 2970 : 11000);
    b.u16(c + 4, metric ? 0 : 1);
    b.wstr(c + 24, names[i]);
  }
  b.u32(P + 916, 1);
  b.u32(P + 944, 1);
  b.u32(P + 948, 1);
  b.u16(P + 968, 600);
  b.u16(P + 970, 600);
  b.u16(P + 1230, 100);
  b.u16(P + 1232, 580);
  return b.data;
}

TEST(DefaultDevmode, MetricAndLetterByteForByte) {
  for (bool metric : {true, false}) {
    SCOPED_TRACE(metric ? "metric" : "letter");
    EXPECT_EQ(fixtures::ToBytes(fixtures::Defaults(metric)), GoldenDefault(metric, 0x400));
    EXPECT_EQ(fixtures::ToBytes(fixtures::Defaults(metric, kBuildW2k)), GoldenDefault(metric, 0x500));
  }
}

// Starts from a struct full of 0xAB so that a field left unwritten is seen as non-zero. The
// 40-character names exceed their limits: device and form name keep 31 characters plus the
// terminator, a custom paper name keeps 30 although its field has room for 127.
TEST(DefaultDevmode, NamesAreCutAndTheRestCleared) {
  DriverDevmode dm;
  std::memset(&dm, 0xAB, sizeof(dm));
  DevmodeDefaultTexts texts = fixtures::DefaultTexts();
  texts.a4 = std::u16string(40, u'F');
  texts.customNames[1] = std::u16string(40, u'C');
  std::u16string device(40, u'D');
  MakeDefaultDevmode(kBuildNt4User, texts, dm, device.c_str(), true);
  EXPECT_EQ(std::u16string(dm.pub.dmDeviceName), std::u16string(31, u'D'));
  EXPECT_EQ(std::u16string(dm.pub.dmFormName), std::u16string(31, u'F'));
  EXPECT_EQ(std::u16string(dm.priv.customPapers[1].name), std::u16string(30, u'C'));
  EXPECT_EQ(dm.priv.reserved4, 0u);
  EXPECT_EQ(dm.priv.overlayText[255], 0);

  // The struct still holds the name from the first call, so a null device name has to clear the
  // field, not skip it.
  MakeDefaultDevmode(kBuildNt4User, texts, dm, nullptr, true);
  EXPECT_EQ(dm.pub.dmDeviceName[0], 0);
}

// One merge: the input starts as the metric default, `edit` changes it, the target is the metric
// default with `targetFlags1`, and `check` looks at the result.
struct MergeCase {
  const char* name;
  std::function<void(DriverDevmode&)> edit;
  DWORD targetFlags1;
  // The low 16 bits act as a switch: nonzero makes the target's AppFlags1 govern the merge and
  // stay in the result, zero makes the input's flags do so. 0x10001 switches it on, 0x10000 does
  // not.
  DWORD useTargetFlags;
  std::function<void(const DriverDevmode&)> check;
};

// Builds a fresh target and input per call, so one case can't influence the next. A failed
// ASSERT_TRUE returns from this function alone: the check is skipped and the caller's loop goes
// on.
void RunMerge(const MergeCase& c) {
  SCOPED_TRACE(c.name);
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode target = fixtures::Defaults(true);
  target.priv.AppFlags1 = c.targetFlags1;
  DriverDevmode input = fixtures::Defaults(true);
  c.edit(input);
  ASSERT_TRUE(MergeDevmode(&table, target, &input, sizeof(input), c.useTargetFlags));
  c.check(target);
}

TEST(MergeDevmode, FieldRules) {
  // Replaces dmFields instead of adding bits, so a case controls exactly which fields the input
  // announces. Both captures are by value because the returned function outlives this call.
  auto withFields = [](DWORD fields, std::function<void(DriverDevmode&)> more) {
    return [fields, more](DriverDevmode& dm) {
      dm.pub.dmFields = fields;
      more(dm);
    };
  };
  // Bad values are replaced by the nearest limit (copies 0 gives 1, 1000 gives 999) or by a
  // default (orientation 3 gives 1). A flag may also clear a field's bit, as kAF1OneCopy does for
  // copies. The bits don't gate everything: with kAF1ResolutionCodes a quality of 300 becomes -3
  // on both axes even when dmFields is 0.
  const MergeCase cases[] = {
      {"copies 0 gives 1", withFields(kDmCopies, [](auto& d) { d.pub.dmCopies = 0; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmCopies, 1); EXPECT_TRUE(t.pub.dmFields & kDmCopies); }},
      {"copies 1000 gives 999", withFields(kDmCopies, [](auto& d) { d.pub.dmCopies = 1000; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmCopies, 999); }},
      {"one-copy flag", withFields(kDmCopies, [](auto& d) { d.pub.dmCopies = 5; d.priv.AppFlags1 = kAF1OneCopy; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmCopies, 1); EXPECT_FALSE(t.pub.dmFields & kDmCopies); }},
      {"quality 1200 gives 600", withFields(kDmPrintQuality | kDmYResolution, [](auto& d) {
         d.pub.dmPrintQuality = 1200; d.pub.dmYResolution = 300; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmPrintQuality, 600); EXPECT_EQ(t.pub.dmYResolution, 300); }},
      {"quality without its bit is not taken", withFields(0, [](auto& d) { d.pub.dmPrintQuality = 300; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmPrintQuality, 600); }},
      {"orientation 3 gives portrait", withFields(kDmOrientation, [](auto& d) { d.pub.dmOrientation = 3; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmOrientation, 1); }},
      {"source 3 gives the tray", withFields(kDmDefaultSource, [](auto& d) { d.pub.dmDefaultSource = 3; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmDefaultSource, 1); }},
      {"manual feed kept", withFields(kDmDefaultSource, [](auto& d) { d.pub.dmDefaultSource = 4; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmDefaultSource, 4); }},
      {"scale 250 clamped to 100", withFields(kDmScale, [](auto& d) { d.pub.dmScale = 250; d.priv.AppFlags1 = kAF1PublicScale; }),
       0, 0, [](auto& t) { EXPECT_EQ(t.pub.dmScale, 100); EXPECT_TRUE(t.pub.dmFields & kDmScale); }},
      {"scale 250 kept up to 400", withFields(kDmScale, [](auto& d) {
         // kAF1PublicScale alone caps the scale at 100, as the case above shows; adding
         // kAF1Scale400 raises the cap to 400, so 250 passes. With neither, the scale stays 100
         // and its bit is cleared.
         d.pub.dmScale = 250; d.priv.AppFlags1 = kAF1PublicScale | kAF1Scale400; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmScale, 250); }},
      {"scale without the flag", withFields(kDmScale, [](auto& d) { d.pub.dmScale = 150; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmScale, 100); EXPECT_FALSE(t.pub.dmFields & kDmScale); }},
      {"target flags rule when asked", withFields(kDmScale, [](auto& d) { d.pub.dmScale = 150; d.priv.AppFlags1 = 0; }),
       kAF1PublicScale, 0x10000 | 1,
       [](auto& t) { EXPECT_EQ(t.pub.dmScale, 150); EXPECT_EQ(t.priv.AppFlags1, kAF1PublicScale); }},
      {"only the low 16 bits of the switch count", withFields(kDmScale, [](auto& d) { d.pub.dmScale = 150; }),
       kAF1PublicScale, 0x10000, [](auto& t) { EXPECT_EQ(t.pub.dmScale, 100); EXPECT_EQ(t.priv.AppFlags1, 0u); }},
      {"0x8009 accepted as it stands", withFields(kDmPaperSize, [](auto& d) {
         // Width 1 and length 2 arrive unchecked along with the size, although their bits aren't
         // set. 0x8009 doesn't fit a positive SHORT and becomes -32759, hence the cast back to
         // WORD in the check.
         d.pub.dmPaperSize = SHORT(0x8009); d.pub.dmPaperWidth = 1; d.pub.dmPaperLength = 2; }), 0, 0,
       [](auto& t) { EXPECT_EQ(WORD(t.pub.dmPaperSize), 0x8009); EXPECT_EQ(t.pub.dmPaperWidth, 1); EXPECT_EQ(t.pub.dmPaperLength, 2); }},
      {"paper 70 falls back to A4", withFields(kDmPaperSize, [](auto& d) { d.pub.dmPaperSize = 70; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmPaperSize, 9); }},
      {"Letter taken", withFields(kDmPaperSize, [](auto& d) { d.pub.dmPaperSize = 1; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmPaperSize, 1); }},
      {"256 with the custom flag", withFields(kDmPaperSize, [](auto& d) { d.pub.dmPaperSize = 256; d.priv.AppFlags1 = kAF1CustomAs256; }),
       0, 0, [](auto& t) { EXPECT_EQ(t.pub.dmPaperSize, 256); }},
      {"256 without it", withFields(kDmPaperSize, [](auto& d) { d.pub.dmPaperSize = 256; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmPaperSize, 9); }},
      {"collate 5 gives 0, bit untouched", withFields(kDmCollate, [](auto& d) { d.pub.dmCollate = 5; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmCollate, 0); EXPECT_TRUE(t.pub.dmFields & kDmCollate); }},
      {"no-collate flag", withFields(kDmCollate, [](auto& d) { d.pub.dmCollate = 1; d.priv.AppFlags1 = kAF1NoCollate; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmCollate, 1); EXPECT_FALSE(t.pub.dmFields & kDmCollate); }},
      {"TrueType option forced to 3", withFields(kDmTTOption, [](auto& d) { d.pub.dmTTOption = 1; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmTTOption, 3); }},
      {"colour forced to monochrome", withFields(kDmColor, [](auto& d) { d.pub.dmColor = 2; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmColor, 1); }},
      {"resolution codes for 600", withFields(kDmPrintQuality, [](auto& d) { d.pub.dmPrintQuality = 600; d.priv.AppFlags1 = kAF1ResolutionCodes; }),
       0, 0, [](auto& t) { EXPECT_EQ(t.pub.dmPrintQuality, -4); EXPECT_EQ(t.pub.dmYResolution, -4); }},
      {"resolution codes for 300", withFields(0, [](auto& d) { d.pub.dmPrintQuality = 300; d.priv.AppFlags1 = kAF1ResolutionCodes; }),
       0, 0, [](auto& t) { EXPECT_EQ(t.pub.dmPrintQuality, -3); EXPECT_EQ(t.pub.dmYResolution, -3); }},
      {"sizes always reported in portrait form", withFields(kDmOrientation | kDmPaperSize, [](auto& d) {
         // A landscape sheet comes in as 2970 x 2100, yet the result has the short side as width.
         // The flag also adds the width and length bits that this input lacks.
         d.pub.dmOrientation = 2; d.pub.dmPaperWidth = 2970; d.pub.dmPaperLength = 2100; d.priv.AppFlags1 = kAF1ReportPaperSizeAlways; }),
       0, 0, [](auto& t) {
         EXPECT_EQ(t.pub.dmPaperWidth, 2100); EXPECT_EQ(t.pub.dmPaperLength, 2970);
         EXPECT_EQ(t.pub.dmFields & (kDmPaperWidth | kDmPaperLength), kDmPaperWidth | kDmPaperLength); }},
      {"sizes of a fixed paper not reported", withFields(kDmPaperSize | kDmPaperWidth | kDmPaperLength, [](auto& d) {
         d.priv.AppFlags1 = kAF1ReportPaperSizeCustom; }), kDmPaperWidth, 0,
       [](auto& t) { EXPECT_FALSE(t.pub.dmFields & (kDmPaperWidth | kDmPaperLength)); }},
      {"sizes of paper 256 reported", withFields(kDmPaperSize, [](auto& d) {
         d.pub.dmPaperSize = 256; d.priv.AppFlags1 = kAF1ReportPaperSizeCustom | kAF1CustomAs256; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmFields & (kDmPaperWidth | kDmPaperLength), kDmPaperWidth | kDmPaperLength); }},
      {"duplex is not carried", withFields(kDmDuplex, [](auto& d) { d.pub.dmDuplex = 2; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.pub.dmDuplex, 1); EXPECT_FALSE(t.pub.dmFields & kDmDuplex); }},
      {"private part taken with the signature", withFields(0, [](auto& d) { d.priv.tonerSave = 1; d.priv.nupCode = 2; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.priv.tonerSave, 1u); EXPECT_EQ(t.priv.nupCode, 2); }},
      {"private part refused without it", withFields(0, [](auto& d) { d.priv.signature = 0; d.priv.tonerSave = 1; }), 0, 0,
       [](auto& t) { EXPECT_EQ(t.priv.tonerSave, 0u); }},
  };
  for (const MergeCase& c : cases) RunMerge(c);
}

// A null input is a success that changes nothing, a malformed one a failure that changes nothing,
// so the same snapshot serves both checks.
TEST(MergeDevmode, NullInputLeavesTargetAndBadVersionFails) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode target = fixtures::Defaults(true);
  const auto before = fixtures::ToBytes(target);
  EXPECT_TRUE(MergeDevmode(&table, target, nullptr, 0, 0));
  EXPECT_EQ(fixtures::ToBytes(target), before);

  Bytes zeroVersion(300);  // public size 200 is no known size, and its spec version reads 0
  zeroVersion.u16(68, 200);
  zeroVersion.u16(70, 100);
  zeroVersion.u32(72, kDmCopies);
  zeroVersion.u16(86, 7);
  EXPECT_FALSE(MergeDevmode(&table, target, zeroVersion.data.data(), zeroVersion.data.size(), 0));
  // The size words end at byte 72, so 71 cuts the last one in half. A length of 72 is accepted, as
  // NeverReadsPastTheGivenLength shows.
  Bytes tooShort(71);  // cannot even hold the size fields
  EXPECT_FALSE(MergeDevmode(&table, target, tooShort.data.data(), tooShort.data.size(), 0));
  EXPECT_EQ(fixtures::ToBytes(target), before);
}

// A public part of 188 bytes is accepted as an older layout. Its announced fields are merged,
// while its private part lacks the signature and is ignored, so the target keeps its own.
TEST(MergeDevmode, Version351KeepsDefaultPrivateSettings) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode target = fixtures::Defaults(true);
  Bytes old(188 + 112);
  old.u16(64, 0x320);
  old.u16(66, 0x350);
  old.u16(68, 188);
  old.u16(70, 112);
  old.u32(72, kDmCopies | kDmOrientation);
  old.u16(76, 2);
  old.u16(86, 3);
  for (std::size_t i = 188; i < 300; ++i) old.data[i] = 0x5A;  // an old private part without the signature
  ASSERT_TRUE(MergeDevmode(&table, target, old.data.data(), old.data.size(), 0));
  EXPECT_EQ(target.pub.dmCopies, 3);
  EXPECT_EQ(target.pub.dmOrientation, 2);
  DriverDevmode expected = fixtures::Defaults(true);
  EXPECT_EQ(std::memcmp(&target.priv, &expected.priv, sizeof(PrivateDevmode)), 0);
}

// The sizes inside a device mode may claim more than the buffer holds: the merge reads only the buffer.
TEST(MergeDevmode, NeverReadsPastTheGivenLength) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode full = fixtures::Defaults(true);
  full.pub.dmFields = kDmCopies;
  full.pub.dmCopies = 4;
  full.pub.dmDriverExtra = 60000;
  // The cuts fall right before dmFields (72), inside the public part (100), four bytes into the
  // private part (224) and in the middle of it (900).
  for (std::size_t length : {std::size_t(72), std::size_t(100), std::size_t(224), std::size_t(900)}) {
    SCOPED_TRACE(length);
    // Holds exactly the given number of bytes, so reading further would leave the vector's
    // storage.
    std::vector<BYTE> exact(DevmodeBytes(full).begin(), DevmodeBytes(full).begin() + std::ptrdiff_t(length));
    DriverDevmode target = fixtures::Defaults(true);
    ASSERT_TRUE(MergeDevmode(&table, target, exact.data(), exact.size(), 0));
    // Copies occupy bytes 86 and 87. At 72 the input has neither that field nor dmFields, so the
    // target keeps its own 1.
    EXPECT_EQ(target.pub.dmCopies, length > 88 ? 4 : 1);
    EXPECT_EQ(target.priv.signature, kDevmodeSignature);
  }
}

// The signature is intact, so the private part is taken and its fields are judged one at a time:
// bad values go back to defaults and good neighbours survive. Among the order entries, 2 in place
// 0 and 40 in place 3 become 0, while 3 in place 1 stays. Row 16 is the first past the table's
// rows 0 to 15 and becomes 2, the A4 row.
TEST(MergeDevmode, PrivateValuesOutOfRangeGetDefaults) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode input = fixtures::Defaults(true);
  PrivateDevmode& p = input.priv;
  p.halftonePattern = 7;
  p.nupCode = 9;
  p.nupOrder[0] = 2;
  p.nupOrder[3] = 40;
  p.nupOrder[1] = 3;
  p.outputPaperRow = 16;
  p.privateScale = 0;
  p.customPaperId = 7;
  p.paperType = 5;
  p.customPapers[0].width = 0;
  p.customPapers[1].inchFlag = 3;
  // Fills the name's 128 units and leaves no terminator. The merge has to put a zero in the last
  // one, giving 127 characters; otherwise building a string from the name would run past the
  // array.
  std::fill(std::begin(p.customPapers[2].name), std::end(p.customPapers[2].name), u'x');
  DriverDevmode target = fixtures::Defaults(true);
  ASSERT_TRUE(MergeDevmode(&table, target, &input, sizeof(input), 0));
  const PrivateDevmode& t = target.priv;
  EXPECT_EQ(t.halftonePattern, 1);
  EXPECT_EQ(t.nupCode, 0);
  EXPECT_EQ(t.nupOrder[0], 0);
  EXPECT_EQ(t.nupOrder[1], 3);
  EXPECT_EQ(t.nupOrder[3], 0);
  EXPECT_EQ(t.outputPaperRow, 2);
  EXPECT_EQ(t.privateScale, 100);
  EXPECT_EQ(t.customPaperId, 580);
  EXPECT_EQ(t.paperType, 0);
  EXPECT_EQ(t.customPapers[0].width, 2100);
  EXPECT_EQ(t.customPapers[0].length, 2970);
  EXPECT_EQ(t.customPapers[1].inchFlag, 0);
  EXPECT_EQ(t.customPapers[2].name[127], 0);
  EXPECT_EQ(std::u16string(t.customPapers[2].name).size(), 127u);
}

TEST(MergeDevmode, AllocationFailureLeavesTargetAlone) {
  const PaperTable table = fixtures::ReferencePaperTable();
  DriverDevmode target = fixtures::Defaults(true);
  // The Letter default differs from the metric target, so a partial copy before the failed
  // allocation would be visible.
  DriverDevmode input = fixtures::Defaults(false);
  const auto before = fixtures::ToBytes(target);
  const auto live = tova::fault::LiveBlocks();
  tova::fault::FailAllocations(0, 1);
  EXPECT_FALSE(MergeDevmode(&table, target, &input, sizeof(input), 0));
  tova::fault::ResetAllocationFaults();
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(fixtures::ToBytes(target), before);
  EXPECT_EQ(tova::fault::LiveBlocks(), live);
}

// With the reference table paper 70 falls back to A4; without a table there is nothing to look it
// up in, so the number passes as it is.
TEST(MergeDevmode, WithoutPaperTableEveryPaperIsAccepted) {
  DriverDevmode target = fixtures::Defaults(true);
  DriverDevmode input = fixtures::Defaults(true);
  input.pub.dmFields = kDmPaperSize;
  input.pub.dmPaperSize = 70;
  ASSERT_TRUE(MergeDevmode(nullptr, target, &input, sizeof(input), 0));
  EXPECT_EQ(target.pub.dmPaperSize, 70);
}

// The number as a whole decides, so 12 is metric although it starts with 1, and a leading blank
// doesn't hide a 1. An empty code counts as metric.
TEST(MetricCountry, CountryCodes) {
  EXPECT_FALSE(IsMetricCountryCode(u"1"));
  EXPECT_FALSE(IsMetricCountryCode(u"2"));
  EXPECT_FALSE(IsMetricCountryCode(u" 1"));
  EXPECT_TRUE(IsMetricCountryCode(u"49"));
  EXPECT_TRUE(IsMetricCountryCode(u"44"));
  EXPECT_TRUE(IsMetricCountryCode(u"12"));
  EXPECT_TRUE(IsMetricCountryCode(u""));
}

}  // namespace
