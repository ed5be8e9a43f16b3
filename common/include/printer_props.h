// Settings that belong to a printer: the printer-properties record kept in the printer's data, the
// size-and-data value pairs binary records are stored in, and fetching spooler information blocks.
// Every block these routines return is a zero-filled fixed global memory block (its address is its
// handle) that the caller releases with GlobalFree.
#pragma once

#include <cstddef>

#include "build_policy.h"
#include "win/base.h"

// `PrinterPropertiesData`: 92 bytes, stored whole as the binary value "PrinterData".
struct PrinterPropertiesData {
  WORD version;  // 0x400 (0x500 in the Windows 2000/XP user interface)
  WORD size;     // 92
  DWORD flags;
  BYTE reserved[84];
};
static_assert(sizeof(PrinterPropertiesData) == 92);
static_assert(offsetof(PrinterPropertiesData, flags) == 4);
static_assert(offsetof(PrinterPropertiesData, reserved) == 8);

inline constexpr DWORD kPropMetric = 0x1;     // the user locale was metric when the record was made
inline constexpr DWORD kPropHalftone = 0x2;   // "PrinterHT" was nonzero when the record was made

// `printerRegInfo`: the value pairs (size as REG_DWORD, data as REG_BINARY).
struct PrinterRegPair {
  const char16_t* sizeName;
  const char16_t* dataName;
};
inline constexpr PrinterRegPair printerRegInfo[] = {
    {u"TTFontSubTableSize", u"TTFontSubTable"},
    {u"TrayFormSize", u"TrayFormTable"},
    {u"PrinterDataSize", u"PrinterData"},
};
inline constexpr int kPairPrinterProperties = 2;
// Largest binary record read through a pair; a larger stored size is refused.
inline constexpr DWORD kPrinterRecordMax = 0x10000;
// What the upgrade writes to "FreeMem" (nothing reads it).
inline constexpr DWORD kFreeMemValue = 0;
