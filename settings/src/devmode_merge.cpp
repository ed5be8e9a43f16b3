// Merging a device mode from outside (an application, the spooler, an older driver) into a valid one.
#include <algorithm>
#include <cstring>

#include "common_p.h"
#include "devmode.h"

using namespace tova::common;

namespace {

// Merges an outside device mode into a valid target, field by field. MergeDevmode first converts
// the input over a copy of the target, then chooses one pair of flag words to rule the whole
// merge. The public fields named by the input's mask are checked and taken over, flag rules then
// adjust the result, and a private part with the right signature replaces the target's.
// SanitizePrivateDevmode runs last, because that replacement is unchecked. ValidateSetDevMode is
// the entry that supplies the paper table.
struct MergeFlags {
  DWORD flags1;
  DWORD flags2;
};

// Step 3: the fields the input's mask names.
void MergeMaskedFields(const PaperTable* table, PublicDevmode& t, const PublicDevmode& in, DWORD af1,
                       DriverDevmode& target) {
  const DWORD fields = in.dmFields;
  if (fields & kDmDefaultSource) {
    // An unknown source becomes the tray; the target's earlier choice is not kept.
    t.dmDefaultSource =
        (in.dmDefaultSource == kSourceTray || in.dmDefaultSource == kSourceManual) ? in.dmDefaultSource : kSourceTray;
    t.dmFields |= kDmDefaultSource;
  }
  if (fields & kDmOrientation) {
    t.dmFields |= kDmOrientation;
    t.dmOrientation = (in.dmOrientation == kOrientationPortrait || in.dmOrientation == kOrientationLandscape)
                          ? in.dmOrientation
                          : kOrientationPortrait;
  }
  if (fields & kDmPaperSize) {
    // With kAF1CustomAs256 the custom-by-name size skips the table lookup. A size that fails both
    // tests leaves the target's own in place.
    if ((af1 & kAF1CustomAs256) && in.dmPaperSize == kPaperSizeCustomByName)
      t.dmPaperSize = kPaperSizeCustomByName;
    else if (IsSupportPaperSizeInTable(table, target, in.dmPaperSize))
      t.dmPaperSize = in.dmPaperSize;
    t.dmPaperWidth = in.dmPaperWidth;
    t.dmPaperLength = in.dmPaperLength;
    t.dmFields |= kDmPaperSize;
  }
  if (fields & kDmScale) {
    if (af1 & kAF1PublicScale) {
      // A scale of 300 passes with kAF1Scale400 but falls back to 100 without it.
      const SHORT top = (af1 & kAF1Scale400) ? 400 : 200;
      t.dmFields |= kDmScale;
      t.dmScale = (in.dmScale >= 10 && in.dmScale <= top) ? in.dmScale : 100;
    } else {
      t.dmFields &= ~kDmScale;
      t.dmScale = 100;
    }
  }
  if (fields & kDmCopies) {
    t.dmFields |= kDmCopies;
    // Out-of-range counts go to the nearest limit: 0 becomes 1 and 1500 becomes 999.
    t.dmCopies = std::clamp<SHORT>(in.dmCopies, 1, 999);
  }
}

// Steps 4 to 7.
void MergeJobFields(PublicDevmode& t, const PublicDevmode& in, DWORD af1) {
  const DWORD fields = in.dmFields;
  // Must come after MergeMaskedFields, which may just have stored a larger count and set the bit.
  if (af1 & kAF1OneCopy) {
    t.dmFields &= ~kDmCopies;
    t.dmCopies = 1;
  }
  // Anything but 300 or 600 becomes 600, negative resolution codes included.
  auto resolution = [](SHORT dpi) -> SHORT { return (dpi == 300 || dpi == 600) ? dpi : 600; };
  if (fields & kDmPrintQuality) {
    t.dmPrintQuality = resolution(in.dmPrintQuality);
    t.dmFields |= kDmPrintQuality;
  }
  if (fields & kDmColor) {
    t.dmFields |= kDmColor;
    // The input's value is ignored: naming the field only sets its bit, as with dmTTOption below.
    t.dmColor = 1;
  }
  if (fields & kDmCollate) t.dmCollate = (in.dmCollate == 0 || in.dmCollate == 1) ? in.dmCollate : 0;
  if (af1 & kAF1NoCollate) t.dmFields &= ~kDmCollate;
  if (fields & kDmTTOption) {
    t.dmFields |= kDmTTOption;
    t.dmTTOption = 3;
  }
  if (fields & kDmYResolution) {
    t.dmYResolution = resolution(in.dmYResolution);
    t.dmFields |= kDmYResolution;
  }
}

// Steps 8 to 10: the application-flag rules on resolution codes and reported paper sizes.
void ApplyFlagRules(PublicDevmode& t, const PublicDevmode& in, DWORD af1) {
  if (af1 & kAF1ResolutionCodes) {
    // Reads the input, not the target, where MergeJobFields has already turned a code into 600.
    // Both -4 and 600 give -4, and everything else, such as 300, gives -3.
    const SHORT code = (in.dmPrintQuality == -4 || in.dmPrintQuality == 600) ? -4 : -3;
    t.dmPrintQuality = code;
    t.dmYResolution = code;
  }
  auto reportPortraitSize = [&t] {
    // Swaps only while the width is the larger, so a second call, when both report flags are set,
    // does not undo the first.
    if (t.dmOrientation == kOrientationLandscape && t.dmPaperWidth > t.dmPaperLength)
      std::swap(t.dmPaperWidth, t.dmPaperLength);
    t.dmFields |= kDmPaperLength | kDmPaperWidth;
  };
  if (af1 & kAF1ReportPaperSizeAlways) reportPortraitSize();
  if (af1 & kAF1ReportPaperSizeCustom) {
    // Runs after the "always" rule and so wins when both flags are set: any paper not custom by
    // name loses both size bits.
    if (t.dmPaperSize == kPaperSizeCustomByName)
      reportPortraitSize();
    else
      t.dmFields &= ~(kDmPaperLength | kDmPaperWidth);
  }
}

bool ValidCustomRecord(const CustomPaperRecord& r) { return r.inchFlag <= 1 && r.width != 0 && r.length != 0; }

}  // namespace

// Brings private settings back into range one at a time, so a bad value does not discard its
// neighbours.
void SanitizePrivateDevmode(const PaperTable* table, DriverDevmode& dm) {
  PrivateDevmode& p = dm.priv;
  if (p.halftonePattern > 3) p.halftonePattern = 1;
  if (p.nupCode > 4) p.nupCode = 0;
  if (p.nupOrder[0] > 1) p.nupOrder[0] = 0;  // two pages per sheet have two orders,
  for (int k = 1; k < 4; ++k)                // four, eight and nine pages four each
    if (p.nupOrder[k] > 3) p.nupOrder[k] = 0;
  // Row 2 stands in when there is no table to name a fallback.
  if (p.outputPaperRow >= kPaperRows) p.outputPaperRow = table != nullptr ? table->fallbackRow : 2;
  if (p.privateScale < 10 || p.privateScale > 400) p.privateScale = 100;
  if (p.customPaperId < kCustomPaperId1 || p.customPaperId >= kCustomPaperId1 + kCustomPaperCount)
    p.customPaperId = kCustomPaperId1;
  if (p.paperType > 4) p.paperType = 0;
  for (CustomPaperRecord& r : p.customPapers) {
    if (!ValidCustomRecord(r)) {
      // A bad record keeps its unit only if that was inches: flag 1 with zero width becomes 8500
      // by 11000, while flag 7 becomes metric 2100 by 2970.
      const bool inch = r.inchFlag == 1;
      r.width = inch ? 8500 : 2100;
      r.length = inch ? 11000 : 2970;
      r.inchFlag = inch ? 1 : 0;
    }
    // The name may have come from raw input bytes, so termination is forced even for otherwise
    // valid records.
    r.name[std::size(r.name) - 1] = 0;
  }
}

// Every failing check comes before the first write to `target`, so a failed merge leaves it
// unchanged. Only the low 16 bits of `useTargetFlags` count: 0x10000 still selects the input's
// flags.
BOOL MergeDevmode(const PaperTable* table, DriverDevmode& target, const void* input, std::size_t inputBytes,
                  DWORD useTargetFlags) {
  if (input == nullptr) return TRUE;
  // Step 1: the input converted on top of a copy of the target.
  TempBlock block(sizeof(DriverDevmode));
  if (!block) return FALSE;
  // The copy gives ConvertDevmode its output header and supplies whatever a shorter input lacks:
  // after a 188-byte public part, the later public fields are still the target's.
  std::memcpy(block.get(), &target, sizeof(DriverDevmode));
  if (ConvertDevmode(input, inputBytes, block.get(), sizeof(DriverDevmode)) <= 0)
    return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  DriverDevmode in;
  std::memcpy(&in, block.get(), sizeof(in));

  // Step 2: whose flag words rule the merge.
  const MergeFlags flags = (useTargetFlags & 0xFFFF) != 0 ? MergeFlags{target.priv.AppFlags1, target.priv.AppFlags2}
                                                          : MergeFlags{in.priv.AppFlags1, in.priv.AppFlags2};

  // The order matters: the one-copy rule overrides a merged count, and the resolution codes
  // overwrite the merged resolutions.
  MergeMaskedFields(table, target.pub, in.pub, flags.flags1, target);
  MergeJobFields(target.pub, in.pub, flags.flags1);
  ApplyFlagRules(target.pub, in.pub, flags.flags1);

  // Step 11: a private part with our signature is taken whole.
  if (in.priv.signature == kDevmodeSignature) {
    target.priv = in.priv;
    // The assignment above brought in the input's flag words, so the pair that ruled the merge is
    // put back.
    target.priv.AppFlags1 = flags.flags1;
    target.priv.AppFlags2 = flags.flags2;
  }
  SanitizePrivateDevmode(table, target);
  return TRUE;
}

BOOL ValidateSetDevMode(HMODULE resources, DriverDevmode* target, const void* input, std::size_t inputBytes,
                        DWORD useTargetFlags) {
  if (target == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (input == nullptr) return TRUE;
  auto table = GetPaperMetrics(resources);
  // Without paper metrics the merge still runs, with a null table.
  return MergeDevmode(table ? &*table : nullptr, *target, input, inputBytes, useTargetFlags);
}
