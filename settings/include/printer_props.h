// Settings that belong to a printer: the printer-properties record kept in the printer's data, the
// size-and-data value pairs binary records are stored in, and fetching spooler information blocks.
// Every block these routines return is a zero-filled fixed global memory block (its address is its
// handle) that the caller releases with GlobalFree.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "build_policy.h"
#include "win/base.h"

// `PrinterPropertiesData`: 92 bytes, stored whole as the binary value "PrinterData". The stored form
// is read and written at these offsets (little-endian); the struct is the record in memory.
inline constexpr std::size_t kPrinterPropertiesBytes = 92;
inline constexpr std::size_t kPropOffVersion = 0;   // u16
inline constexpr std::size_t kPropOffSize = 2;      // u16
inline constexpr std::size_t kPropOffFlags = 4;     // u32
inline constexpr std::size_t kPropOffReserved = 8;  // 84 bytes, carried as they are
inline constexpr std::size_t kPropReservedBytes = kPrinterPropertiesBytes - kPropOffReserved;

struct PrinterPropertiesData {
  WORD version;  // 0x400 (0x500 in the Windows 2000/XP user interface)
  WORD size;     // 92
  DWORD flags;
  BYTE reserved[kPropReservedBytes];
};
static_assert(sizeof(PrinterPropertiesData) == kPrinterPropertiesBytes);

// The record from its stored bytes, and its stored bytes.
PrinterPropertiesData DecodePrinterProperties(std::span<const BYTE, kPrinterPropertiesBytes> bytes);
std::array<BYTE, kPrinterPropertiesBytes> EncodePrinterProperties(const PrinterPropertiesData& record);

inline constexpr DWORD kPropMetric = 0x1;    // the user locale was metric when the record was made
inline constexpr DWORD kPropHalftone = 0x2;  // "PrinterHT" was nonzero when the record was made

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

// `GetPrinterDataFromRegistry`: the record of a pair, read whole into a new block; its size through
// `size` when given. Null when the size value is missing or 0, larger than kPrinterRecordMax, or
// when the data value cannot be read at exactly that size.
LPBYTE GetPrinterDataFromRegistry(HANDLE printer, LPDWORD size, int pair);
// `SavePrinterDataToRegistry`: the size value (REG_DWORD), then the data (REG_BINARY). FALSE with the
// spooler's error when either write fails; the data is not written after a failed size.
BOOL SavePrinterDataToRegistry(HANDLE printer, const BYTE* data, DWORD size, int pair);

// `GetPrinterProperties`: the stored record when it has exactly the record's size and the current
// version, else a new default record; null only when memory is short.
PrinterPropertiesData* GetPrinterProperties(HANDLE printer);
PrinterPropertiesData* GetPrinterPropertiesFor(const BuildPolicy& build, HANDLE printer);
// `DefaultPrinterProperties`: version, size 92, the halftone bit when "PrinterHT" reads as a
// nonzero number, the metric bit when the user's locale is metric.
PrinterPropertiesData* DefaultPrinterProperties(HANDLE printer);
PrinterPropertiesData* DefaultPrinterPropertiesFor(const BuildPolicy& build, HANDLE printer);
// `SavePrinterProperties`: "FreeMem", "PrinterHT" (4-byte binary 0 or 1) and the record through its
// pair; the result is that of the record. `size` may not exceed the record.
BOOL SavePrinterProperties(HANDLE printer, const PrinterPropertiesData* record, DWORD size);
// `UpgradePrinterProperties`: writes the current (or a new default) record back; FALSE only when no
// record could be had.
BOOL UpgradePrinterProperties(HANDLE printer);
BOOL UpgradePrinterPropertiesFor(const BuildPolicy& build, HANDLE printer);

// `MyGetPrinter` and `MyGetPrinterDriver` (local environment): the spooler's information block of
// the level in a new block; null when the size query does not fail with ERROR_INSUFFICIENT_BUFFER
// or the fetch fails.
LPBYTE MyGetPrinter(HANDLE printer, DWORD level);
LPBYTE MyGetPrinterDriver(HANDLE printer, DWORD level);
