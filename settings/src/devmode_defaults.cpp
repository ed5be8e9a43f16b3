// The default device mode.
#include <cstring>

#include "common_p.h"
#include "devmode.h"
#include "win/text.h"

using namespace tova::common;

// Builds a complete default device mode from a build policy, localized texts and a metric flag.
// SetDefaultDevMode loads the texts from the resource module, where a missing string becomes
// empty, and hands them to MakeDefaultDevmode, which needs no resources of its own. That clears
// the whole structure before filling the public and then the private part, so whatever neither
// part sets is zero.
DevmodeDefaultTexts LoadDevmodeDefaultTexts(HMODULE resources) {
  DevmodeDefaultTexts texts;
  texts.letter = LoadResourceString(resources, IDS_PAPER_LETTER).value_or(u"");
  texts.a4 = LoadResourceString(resources, IDS_PAPER_A4).value_or(u"");
  // Relies on the custom paper names having consecutive string ids.
  for (UINT i = 0; i < kCustomPaperCount; ++i)
    texts.customNames[i] = LoadResourceString(resources, IDS_CUSTOM_PAPER_1 + i).value_or(u"");
  return texts;
}

namespace {

void DefaultPublicPart(const BuildPolicy& build, const DevmodeDefaultTexts& texts, PublicDevmode& pub,
                       LPCWSTR deviceName, bool metric) {
  // The source is scanned for at most 32 characters, so it need not be terminated within them; 31
  // are kept to leave room for the terminator. A null name leaves the field zeroed.
  if (deviceName != nullptr)
    CopyTruncated(pub.dmDeviceName, std::u16string_view(deviceName, tova::BoundedLength(deviceName, 32)), 31);
  pub.dmSpecVersion = kDmSpecVersion;
  pub.dmDriverVersion = build.driverVersion;
  // These two lengths let ConvertDevmode find the private part, which starts dmSize bytes in.
  pub.dmSize = kPublicDevmodeSize;
  pub.dmDriverExtra = kPrivateDevmodeSize;
  pub.dmFields = kDefaultFields;
  pub.dmOrientation = kOrientationPortrait;
  pub.dmPaperSize = metric ? kPaperA4 : kPaperLetter;
  pub.dmScale = 100;
  pub.dmCopies = 1;
  pub.dmDefaultSource = kSourceTray;
  pub.dmPrintQuality = 600;
  pub.dmColor = 1;
  pub.dmDuplex = 1;
  pub.dmYResolution = 600;
  pub.dmTTOption = 3;
  pub.dmCollate = 0;
  CopyTruncated(pub.dmFormName, metric ? texts.a4 : texts.letter, 31);
}

void DefaultCustomPapers(const DevmodeDefaultTexts& texts, PrivateDevmode& priv, bool metric) {
  for (std::size_t i = 0; i < kCustomPaperCount; ++i) {
    CustomPaperRecord& r = priv.customPapers[i];
    // Units follow inchFlag: 2100 by 2970 tenths of a millimetre is A4, and 8500 by 11000
    // thousandths of an inch is Letter.
    r.width = metric ? 2100 : 8500;
    r.length = metric ? 2970 : 11000;
    r.inchFlag = metric ? 0 : 1;
    CopyTruncated(r.name, texts.customNames[i], 30);
  }
}

void DefaultPrivatePart(const DevmodeDefaultTexts& texts, PrivateDevmode& priv, bool metric) {
  // MergeDevmode takes over a private part only when it carries this value.
  priv.signature = kDevmodeSignature;
  // DefHTClrAdj
  priv.htColorAdjustment = HalftoneColorAdjustment{
      .caSize = 24, .caRedGamma = 10000, .caGreenGamma = 10000, .caBlueGamma = 10000, .caReferenceWhite = 10000};
  priv.halftonePattern = 1;
  priv.brightness = 50;
  priv.contrast = 50;
  priv.resolutionEnhancement = 2;
  priv.printerModel = 2;
  priv.reserved42 = 1;
  priv.reserved64 = 1;
  priv.density = 31;
  // An index into the paper table's rows, unlike documentPaperId, which holds a paper id.
  priv.outputPaperRow = metric ? 2 : 5;
  priv.documentPaperId = metric ? kPaperA4 : kPaperLetter;
  DefaultCustomPapers(texts, priv, metric);
  priv.emfSpoolingOff = 1;
  priv.jobFeature1 = 1;
  priv.jobFeature2 = 1;
  priv.overlayWidth = 600;
  priv.overlayHeight = 600;
  priv.privateScale = 100;
  priv.customPaperId = kCustomPaperId1;
}

}  // namespace

void MakeDefaultDevmode(const BuildPolicy& build, const DevmodeDefaultTexts& texts, DriverDevmode& out,
                        LPCWSTR deviceName, bool metric) {
  std::memset(&out, 0, sizeof(out));
  DefaultPublicPart(build, texts, out.pub, deviceName, metric);
  DefaultPrivatePart(texts, out.priv, metric);
}

BOOL SetDefaultDevMode(HMODULE resources, DriverDevmode* out, LPCWSTR deviceName, BOOL metric) {
  if (out == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  MakeDefaultDevmode(CurrentBuild(), LoadDevmodeDefaultTexts(resources), *out, deviceName, metric != FALSE);
  return TRUE;
}
