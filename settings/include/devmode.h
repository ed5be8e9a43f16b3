// The driver's device mode `DriverDevmode`: the 220-byte wide-character public device mode followed
// by the 1240-byte private part that starts with the signature 'TOVA'. Layout, defaults, the merge of
// device modes from outside, version conversion and the N-up scale.
//
// The record is naturally aligned and little-endian on every target we build for, so it is held as
// a plain struct; every offset is checked below. Device modes from outside arrive as bytes with a
// length and are only ever copied into a record (never cast), bounded by that length.
#pragma once

#include <bit>
#include <cstddef>
#include <span>
#include <utility>

#include "build_policy.h"
#include "papers.h"
#include "win/base.h"

static_assert(std::endian::native == std::endian::little, "device modes are little-endian records");

// Bits of the fields mask.
inline constexpr DWORD kDmOrientation = 0x1;
inline constexpr DWORD kDmPaperSize = 0x2;
inline constexpr DWORD kDmPaperLength = 0x4;
inline constexpr DWORD kDmPaperWidth = 0x8;
inline constexpr DWORD kDmScale = 0x10;
inline constexpr DWORD kDmCopies = 0x100;
inline constexpr DWORD kDmDefaultSource = 0x200;
inline constexpr DWORD kDmPrintQuality = 0x400;
inline constexpr DWORD kDmColor = 0x800;
inline constexpr DWORD kDmDuplex = 0x1000;
inline constexpr DWORD kDmYResolution = 0x2000;
inline constexpr DWORD kDmTTOption = 0x4000;
inline constexpr DWORD kDmCollate = 0x8000;
inline constexpr DWORD kDefaultFields = 0xEF03;

inline constexpr WORD kDmSpecVersion = 0x401;
inline constexpr WORD kPublicDevmodeSize = 220;
inline constexpr WORD kPrivateDevmodeSize = 1240;
inline constexpr std::size_t kDriverDevmodeSize = kPublicDevmodeSize + kPrivateDevmodeSize;  // 1460

// 'TOVA' with the first character in the most significant byte.
inline constexpr DWORD kDevmodeSignature = 0x544F5641;

inline constexpr SHORT kOrientationPortrait = 1;
inline constexpr SHORT kOrientationLandscape = 2;
inline constexpr SHORT kPaperLetter = 1;
inline constexpr SHORT kPaperA4 = 9;
inline constexpr SHORT kSourceTray = 1;
inline constexpr SHORT kSourceManual = 4;

// `AppFlags1` bits that the settings library obeys (the full list lives with the flag matcher).
inline constexpr DWORD kAF1ReportPaperSizeCustom = 0x1;
inline constexpr DWORD kAF1PublicScale = 0x8;
inline constexpr DWORD kAF1ResolutionCodes = 0x40;
inline constexpr DWORD kAF1NoCollate = 0x80;
inline constexpr DWORD kAF1ReportPaperSizeAlways = 0x100000;
inline constexpr DWORD kAF1CustomAs256 = 0x200000;
inline constexpr DWORD kAF1OneCopy = 0x400000;
inline constexpr DWORD kAF1Scale400 = 0x20000000;

// The wide-character public device mode (220 bytes).
struct PublicDevmode {
  WCHAR dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  SHORT dmOrientation;
  SHORT dmPaperSize;
  SHORT dmPaperLength;  // 0.1 mm
  SHORT dmPaperWidth;   // 0.1 mm
  SHORT dmScale;
  SHORT dmCopies;
  SHORT dmDefaultSource;
  SHORT dmPrintQuality;
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  WCHAR dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmDisplayFlags;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};

// The platform's colour-adjustment record as the halftone settings keep it (24 bytes).
struct HalftoneColorAdjustment {
  WORD caSize;
  WORD caFlags;
  WORD caIlluminantIndex;
  WORD caRedGamma;
  WORD caGreenGamma;
  WORD caBlueGamma;
  WORD caReferenceBlack;
  WORD caReferenceWhite;
  SHORT caContrast;
  SHORT caBrightness;
  SHORT caColorfulness;
  SHORT caRedGreenTint;
};

// `PrivateDevmode` (1240 bytes).
struct PrivateDevmode {
  DWORD signature;
  DWORD reserved4;
  HalftoneColorAdjustment htColorAdjustment;
  WORD halftonePattern;        // 0 to 3
  WORD brightness;             // percent
  WORD contrast;               // percent
  WORD resolutionEnhancement;  // 2 on, 1 off
  WORD printerModel;
  WORD reserved42;
  BYTE reserved44[12];
  DWORD tonerSave;
  BYTE reserved60[4];
  DWORD reserved64;
  WORD density;
  WORD outputPaperRow;   // paper-table row of the paper actually printed on
  WORD documentPaperId;  // paper id from which the output row was last derived
  WORD reserved74;
  CustomPaperRecord customPapers[kCustomPaperCount];
  DWORD emfSpoolingOff;
  DWORD outputSizeMode;  // 1: fit the document paper to the output paper
  DWORD manualScaling;
  WORD nupCode;      // 0 one, 1 two, 2 four, 3 eight, 4 nine pages per sheet
  WORD nupOrder[4];  // page order for two, four, eight and nine pages per sheet
  WORD reserved938;
  DWORD jobWord;
  DWORD jobFeature1;
  DWORD jobFeature2;
  DWORD AppFlags1;
  DWORD AppFlags2;
  BYTE overlayOn;
  BYTE reserved961;
  BYTE overlayBlockByte962;
  BYTE reserved963;
  WORD overlayLeft;
  WORD overlayTop;
  WORD overlayWidth;
  WORD overlayHeight;
  BYTE overlayBlockByte972;
  BYTE overlayText[256];
  BYTE reserved1229;
  WORD privateScale;   // percent, used when the public scale is not enabled
  WORD customPaperId;  // 580 to 582: what a public paper size of 256 stands for
  WORD paperType;      // media code 0 to 4
  DWORD reverseOrder;
};

struct DriverDevmode {
  PublicDevmode pub;
  PrivateDevmode priv;
};

#define TOVA_DM_AT(member, offset) static_assert(offsetof(PublicDevmode, member) == (offset))
TOVA_DM_AT(dmSpecVersion, 64);
TOVA_DM_AT(dmDriverVersion, 66);
TOVA_DM_AT(dmSize, 68);
TOVA_DM_AT(dmDriverExtra, 70);
TOVA_DM_AT(dmFields, 72);
TOVA_DM_AT(dmOrientation, 76);
TOVA_DM_AT(dmPaperSize, 78);
TOVA_DM_AT(dmPaperLength, 80);
TOVA_DM_AT(dmPaperWidth, 82);
TOVA_DM_AT(dmScale, 84);
TOVA_DM_AT(dmCopies, 86);
TOVA_DM_AT(dmDefaultSource, 88);
TOVA_DM_AT(dmPrintQuality, 90);
TOVA_DM_AT(dmColor, 92);
TOVA_DM_AT(dmDuplex, 94);
TOVA_DM_AT(dmYResolution, 96);
TOVA_DM_AT(dmTTOption, 98);
TOVA_DM_AT(dmCollate, 100);
TOVA_DM_AT(dmFormName, 102);
TOVA_DM_AT(dmPanningHeight, 216);
#undef TOVA_DM_AT
static_assert(sizeof(PublicDevmode) == kPublicDevmodeSize);

#define TOVA_PDM_AT(member, offset) static_assert(offsetof(PrivateDevmode, member) == (offset))
TOVA_PDM_AT(reserved4, 4);
TOVA_PDM_AT(htColorAdjustment, 8);
TOVA_PDM_AT(halftonePattern, 32);
TOVA_PDM_AT(brightness, 34);
TOVA_PDM_AT(contrast, 36);
TOVA_PDM_AT(resolutionEnhancement, 38);
TOVA_PDM_AT(printerModel, 40);
TOVA_PDM_AT(reserved42, 42);
TOVA_PDM_AT(reserved44, 44);
TOVA_PDM_AT(tonerSave, 56);
TOVA_PDM_AT(reserved60, 60);
TOVA_PDM_AT(reserved64, 64);
TOVA_PDM_AT(density, 68);
TOVA_PDM_AT(outputPaperRow, 70);
TOVA_PDM_AT(documentPaperId, 72);
TOVA_PDM_AT(reserved74, 74);
TOVA_PDM_AT(customPapers, 76);
static_assert(offsetof(PrivateDevmode, customPapers) + sizeof(CustomPaperRecord) == 356);
static_assert(offsetof(PrivateDevmode, customPapers) + 2 * sizeof(CustomPaperRecord) == 636);
TOVA_PDM_AT(emfSpoolingOff, 916);
TOVA_PDM_AT(outputSizeMode, 920);
TOVA_PDM_AT(manualScaling, 924);
TOVA_PDM_AT(nupCode, 928);
TOVA_PDM_AT(nupOrder, 930);
TOVA_PDM_AT(reserved938, 938);
TOVA_PDM_AT(jobWord, 940);
TOVA_PDM_AT(jobFeature1, 944);
TOVA_PDM_AT(jobFeature2, 948);
TOVA_PDM_AT(AppFlags1, 952);
TOVA_PDM_AT(AppFlags2, 956);
TOVA_PDM_AT(overlayOn, 960);
TOVA_PDM_AT(overlayBlockByte962, 962);
TOVA_PDM_AT(overlayLeft, 964);
TOVA_PDM_AT(overlayTop, 966);
TOVA_PDM_AT(overlayWidth, 968);
TOVA_PDM_AT(overlayHeight, 970);
TOVA_PDM_AT(overlayBlockByte972, 972);
TOVA_PDM_AT(overlayText, 973);
TOVA_PDM_AT(reserved1229, 1229);
TOVA_PDM_AT(privateScale, 1230);
TOVA_PDM_AT(customPaperId, 1232);
TOVA_PDM_AT(paperType, 1234);
TOVA_PDM_AT(reverseOrder, 1236);
#undef TOVA_PDM_AT
static_assert(sizeof(HalftoneColorAdjustment) == 24);
static_assert(sizeof(PrivateDevmode) == kPrivateDevmodeSize);
static_assert(offsetof(DriverDevmode, priv) == kPublicDevmodeSize);
static_assert(sizeof(DriverDevmode) == kDriverDevmodeSize);
static_assert(offsetof(DriverDevmode, priv.AppFlags1) == 1172);
static_assert(offsetof(DriverDevmode, priv.AppFlags2) == 1176);

// Byte views of a record (device modes travel as bytes with a length).
inline std::span<const BYTE, kDriverDevmodeSize> DevmodeBytes(const DriverDevmode& dm) {
  return std::span<const BYTE, kDriverDevmodeSize>(reinterpret_cast<const BYTE*>(&dm), kDriverDevmodeSize);
}
inline std::span<BYTE, kDriverDevmodeSize> DevmodeBytes(DriverDevmode& dm) {
  return std::span<BYTE, kDriverDevmodeSize>(reinterpret_cast<BYTE*>(&dm), kDriverDevmodeSize);
}

// Strings the default device mode takes from the resource module.
struct DevmodeDefaultTexts {
  std::u16string letter;                                      // string 78
  std::u16string a4;                                          // string 80
  std::array<std::u16string, kCustomPaperCount> customNames;  // strings 100 to 102
};
DevmodeDefaultTexts LoadDevmodeDefaultTexts(HMODULE resources);

// `SetDefaultDevMode`: clears all 1460 bytes and writes every default; always 1.
BOOL SetDefaultDevMode(HMODULE resources, DriverDevmode* out, LPCWSTR deviceName, BOOL metric);
void MakeDefaultDevmode(const BuildPolicy& build, const DevmodeDefaultTexts& texts, DriverDevmode& out,
                        LPCWSTR deviceName, bool metric);

// `ValidateSetDevMode`: merges the input device mode (`inputBytes` bytes at `input`, of any size and
// version) into the target. A null input returns 1 and leaves the target alone. 0 with the target
// unchanged when the temporary block cannot be allocated or the input's version cannot be told
// (shorter than its size fields, or a version of 0).
BOOL ValidateSetDevMode(HMODULE resources, DriverDevmode* target, const void* input, std::size_t inputBytes,
                        DWORD useTargetFlags);
BOOL MergeDevmode(const PaperTable* table, DriverDevmode& target, const void* input, std::size_t inputBytes,
                  DWORD useTargetFlags);

// Brings every private value that later becomes a table index, a divisor or a string into range,
// replacing what is out of range by its default (the merge does it after taking a private part).
void SanitizePrivateDevmode(const PaperTable* table, DriverDevmode& dm);

// `IsMetricCountry`: 1 unless the user locale's country code is 1 or 2; 0 when it cannot be read.
BOOL IsMetricCountry();
bool IsMetricCountryCode(std::u16string_view countryCode);

// `GetNupScale`: percent at which one logical page fits its N-up cell; 100 without N-up, without a
// paper table, or when the paper is no row of the table.
SHORT GetNupScale(HMODULE resources, const DriverDevmode* devmode);
SHORT NupScale(const BuildPolicy& build, const PaperTable* table, const DriverDevmode& devmode);
// The two percentages (one per direction) at which a page of printable extent `pw` x `pl` with
// margins `left` and `top` fits its cell under N-up code 1 to 4 (any other code counts as 4), in
// the page's orientation; the smaller of the two is the N-up scale. `pw` and `pl` must be positive.
std::pair<LONG, LONG> NupCellFits(WORD code, bool landscape, LONG pw, LONG pl, LONG left, LONG top);

// `farScale`: a * b / c on 32-bit integers as the build divides; 0 when c is 0.
LONG farScale(LONG a, LONG b, LONG c);
LONG FarScaleFor(FarScaleKind kind, LONG a, LONG b, LONG c);

// `CheckDevmodeVersion`: 0 for null or a buffer too short for the size fields; by public size 188 ->
// 0x320, 212 -> 0x400, 220 -> 0x401; any other size gives the spec-version field.
WORD CheckDevmodeVersion(const void* devmode, std::size_t bytes);

// `ConvertDevmode`: copies as much of each part as both sides hold (and both buffers have);
// the bytes copied, or -1 when either version is 0.
INT ConvertDevmode(const void* in, std::size_t inBytes, void* out, std::size_t outBytes);

// `ConvertDevmodeOut`: hands the driver's device mode to a caller in the sizes its input used.
// FALSE (ERROR_INSUFFICIENT_BUFFER) when the output buffer cannot hold what is to be written.
BOOL ConvertDevmodeOut(const DriverDevmode& driverDevmode, const void* callerInput, std::size_t callerInputBytes,
                       void* out, std::size_t outBytes);

// `psDriverVersions`: the version table given to `CommonDrvConvertDevmode`.
struct DriverVersionInfo {
  WORD dmDriverVersion;
  WORD dmDriverExtra;
  WORD dmDriverVersion351;
  WORD dmDriverExtra351;
};
inline constexpr DriverVersionInfo psDriverVersions{0x400, kPrivateDevmodeSize, 0x350, 112};

inline constexpr DWORD CDM_CONVERT = 0x1;
inline constexpr DWORD CDM_CONVERT351 = 0x2;
inline constexpr DWORD CDM_DRIVER_DEFAULT = 0x4;
inline constexpr BOOL kConvertWriteDefault = 2;

// `CommonDrvConvertDevmode`: the body of `DrvConvertDevMode`. `*size` is the output buffer's size on
// entry. TRUE, FALSE with last error, or 2 (mode 4 with room: the caller writes the default itself;
// and for any unknown mode). A null size gives ERROR_INVALID_PARAMETER.
BOOL CommonDrvConvertDevmode(LPCWSTR printerName, const void* in, std::size_t inBytes, void* out, DWORD* size,
                             DWORD mode, const DriverVersionInfo& versions);
