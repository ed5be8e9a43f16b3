// What the builds of the settings library do differently. The library is compiled once per build
// family (NT 4.0 user mode, NT 4.0 kernel-mode graphics driver, Windows 2000/XP); each variant's
// `CurrentBuild()` names its constants, and the routines read them instead of carrying #ifdefs.
#pragma once

#include "win/base.h"

enum class FarScaleKind {
  kUnsigned,     // product modulo 2^32, divided unsigned (NT 4.0 user mode)
  kSigned,       // product modulo 2^32, divided signed (Windows 2000/XP)
  kEngineFloat,  // through the graphics engine's floating-point object (NT 4.0 kernel mode)
};

enum class DefaultNameRule {
  kLoadAlways,            // load the default custom name; TRUE for indexes 0 to 2 even when missing
  kLoadFalseWhenMissing,  // load it; FALSE when the string is not in the module
  kNever,                 // no default names at all; FALSE and the buffer untouched
};

struct BuildPolicy {
  WORD driverVersion;             // driver version written into the default device mode
  WORD printerPropertiesVersion;  // version of the PrinterPropertiesData record of this build
  FarScaleKind farScale;
  bool metricFromDefaultPaper;  // GetCustomPapers takes the metric flag from resource 200/101
  bool nameSizesInBytes;        // custom-name character counts are used as byte counts
  DefaultNameRule defaultNames;
  bool engineWorkBlocks = false;  // short-lived work blocks from the graphics engine's pool (tag 'wpsm')
};

inline constexpr BuildPolicy kBuildNt4User{
    .driverVersion = 0x400,
    .printerPropertiesVersion = 0x400,
    .farScale = FarScaleKind::kUnsigned,
    .metricFromDefaultPaper = true,
    .nameSizesInBytes = false,
    .defaultNames = DefaultNameRule::kLoadAlways,
};
inline constexpr BuildPolicy kBuildNt4Kernel{
    .driverVersion = 0x400,
    .printerPropertiesVersion = 0x400,
    .farScale = FarScaleKind::kEngineFloat,
    .metricFromDefaultPaper = false,
    .nameSizesInBytes = false,
    .defaultNames = DefaultNameRule::kNever,
    .engineWorkBlocks = true,
};
inline constexpr BuildPolicy kBuildW2k{
    .driverVersion = 0x500,
    .printerPropertiesVersion = 0x500,
    .farScale = FarScaleKind::kSigned,
    .metricFromDefaultPaper = false,
    .nameSizesInBytes = true,
    .defaultNames = DefaultNameRule::kLoadFalseWhenMissing,
};

// The constants of the variant this library was built as (tova_settings: NT 4.0 user mode,
// tova_settings_nt4k: NT 4.0 kernel-mode driver, tova_settings_w2k: Windows 2000/XP).
const BuildPolicy& CurrentBuild();
