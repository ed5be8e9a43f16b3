// The printer-properties record and the binary records kept as size-and-data pairs in printer data.
#include "printer_props.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "devmode.h"
#include "tova/bytes.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/spooler.h"

namespace {

// GPTR memory is fixed and zero-filled, so the returned handle can be used directly as a pointer.
BYTE* AllocBlock(SIZE_T bytes) { return static_cast<BYTE*>(GlobalAlloc(GPTR, bytes)); }
void FreeBlock(void* block) {
  if (block != nullptr) GlobalFree(block);
}

// Must hold before pair is used as an index into printerRegInfo.
bool ValidPair(int pair) { return pair >= 0 && pair < int(std::size(printerRegInfo)); }

// A printer-data value read as a number of up to four bytes; nullopt when missing or longer.
std::optional<DWORD> ReadNumber(HANDLE printer, LPCWSTR name) {
  // Starting from zeros lets a shorter value read correctly: a single byte 01 gives 1. The value
  // type is not checked, so a number stored as REG_BINARY reads the same as a REG_DWORD.
  BYTE bytes[4] = {};
  DWORD type = 0, needed = 0;
  if (GetPrinterDataW(printer, name, &type, bytes, sizeof(bytes), &needed) != ERROR_SUCCESS || needed > 4)
    return std::nullopt;
  return tova::LoadLe32(bytes);
}

PrinterPropertiesData* NewRecord() {
  return static_cast<PrinterPropertiesData*>(GlobalAlloc(GPTR, sizeof(PrinterPropertiesData)));
}

}  // namespace

// Fields are read at fixed offsets in little-endian order, so the stored form does not depend on
// how the structure is laid out in memory. The span has a fixed extent, which leaves the length
// check to the caller.
PrinterPropertiesData DecodePrinterProperties(std::span<const BYTE, kPrinterPropertiesBytes> bytes) {
  PrinterPropertiesData record{};
  record.version = tova::LoadLe16(bytes.data() + kPropOffVersion);
  record.size = tova::LoadLe16(bytes.data() + kPropOffSize);
  record.flags = tova::LoadLe32(bytes.data() + kPropOffFlags);
  std::memcpy(record.reserved, bytes.data() + kPropOffReserved, kPropReservedBytes);
  return record;
}

// The inverse of DecodePrinterProperties. Bytes that no field covers stay zero.
std::array<BYTE, kPrinterPropertiesBytes> EncodePrinterProperties(const PrinterPropertiesData& record) {
  std::array<BYTE, kPrinterPropertiesBytes> bytes{};
  tova::StoreLe16(bytes.data() + kPropOffVersion, record.version);
  tova::StoreLe16(bytes.data() + kPropOffSize, record.size);
  tova::StoreLe32(bytes.data() + kPropOffFlags, record.flags);
  std::memcpy(bytes.data() + kPropOffReserved, record.reserved, kPropReservedBytes);
  return bytes;
}

// Reads the size value first and then the data it describes. The caller owns the returned block
// and must free it with GlobalFree; a missing or zero size gives null.
LPBYTE GetPrinterDataFromRegistry(HANDLE printer, LPDWORD sizeOut, int pair) {
  if (!ValidPair(pair)) return tova::Fail(ERROR_INVALID_PARAMETER, nullptr);
  const auto size = ReadNumber(printer, printerRegInfo[pair].sizeName);
  if (!size || *size == 0) return nullptr;
  // The size comes from printer data, so it is capped before it decides an allocation.
  if (*size > kPrinterRecordMax) return tova::Fail(ERROR_INVALID_DATA, nullptr);
  BYTE* block = AllocBlock(*size);
  if (block == nullptr) return nullptr;
  DWORD type = 0, needed = 0;
  const DWORD result = GetPrinterDataW(printer, printerRegInfo[pair].dataName, &type, block, *size, &needed);
  if (result != ERROR_SUCCESS || needed != *size) {  // only a record of exactly the stored size
    FreeBlock(block);
    return tova::Fail(result != ERROR_SUCCESS ? result : ERROR_INVALID_DATA, nullptr);
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (sizeOut != nullptr) *sizeOut = *size;
  return block;
}

// The size goes first and the data only if that succeeded. Should the data write fail,
// GetPrinterDataFromRegistry rejects the pair as long as the older data has a different length.
BOOL SavePrinterDataToRegistry(HANDLE printer, const BYTE* data, DWORD size, int pair) {
  if (!ValidPair(pair) || (data == nullptr && size != 0)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  BYTE sizeBytes[4];
  tova::StoreLe32(sizeBytes, size);
  DWORD result = SetPrinterDataW(printer, printerRegInfo[pair].sizeName, REG_DWORD, sizeBytes, sizeof(sizeBytes));
  if (result == ERROR_SUCCESS) result = SetPrinterDataW(printer, printerRegInfo[pair].dataName, REG_BINARY, data, size);
  return result == ERROR_SUCCESS ? TRUE : tova::Fail(result, FALSE);
}

// Builds a record from the build's version, the PrinterHT value and the country's measurement
// system. It is null only when the allocation fails, and the caller frees it.
PrinterPropertiesData* DefaultPrinterPropertiesFor(const BuildPolicy& build, HANDLE printer) {
  PrinterPropertiesData* record = NewRecord();
  if (record == nullptr) return nullptr;
  record->version = build.printerPropertiesVersion;
  record->size = sizeof(PrinterPropertiesData);
  // A missing or overlong value counts as zero, which leaves halftone off.
  if (ReadNumber(printer, u"PrinterHT").value_or(0) != 0) record->flags |= kPropHalftone;
  if (IsMetricCountry()) record->flags |= kPropMetric;
  return record;
}

// A stored record is used only if both its length and its version match this build exactly. In
// every other case the defaults replace it as a whole, and no flag is carried over from the stored
// bytes.
PrinterPropertiesData* GetPrinterPropertiesFor(const BuildPolicy& build, HANDLE printer) {
  DWORD size = 0;
  BYTE* stored = GetPrinterDataFromRegistry(printer, &size, kPairPrinterProperties);
  if (stored != nullptr) {
    std::optional<PrinterPropertiesData> decoded;
    if (size == kPrinterPropertiesBytes)
      decoded =
          DecodePrinterProperties(std::span<const BYTE, kPrinterPropertiesBytes>(stored, kPrinterPropertiesBytes));
    // The decoded record is a separate value, so the raw block can go before the new record is
    // allocated.
    FreeBlock(stored);
    if (decoded && decoded->version == build.printerPropertiesVersion) {
      PrinterPropertiesData* record = NewRecord();
      // If this allocation fails the result is null; the defaults are not tried instead.
      if (record != nullptr) *record = *decoded;
      return record;
    }
  }
  return DefaultPrinterPropertiesFor(build, printer);
}

// Size is the number of encoded bytes to store. GetPrinterPropertiesFor accepts only
// kPrinterPropertiesBytes, so a shorter save is read back as defaults.
BOOL SavePrinterProperties(HANDLE printer, const PrinterPropertiesData* record, DWORD size) {
  if (record == nullptr || size > sizeof(PrinterPropertiesData)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  BYTE freeMem[4];
  tova::StoreLe32(freeMem, kFreeMemValue);
  // The results of this write and of the PrinterHT write are ignored; the return value speaks only
  // for the record itself.
  SetPrinterDataW(printer, u"FreeMem", REG_DWORD, freeMem, sizeof(freeMem));
  BYTE halftone[4];
  // Takes bit 1 of the flags as 0 or 1: flags of 2 give 1, flags of 5 give 0.
  // DefaultPrinterPropertiesFor reads this value back when no matching record is stored.
  tova::StoreLe32(halftone, (record->flags >> 1) & 1);
  SetPrinterDataW(printer, u"PrinterHT", REG_BINARY, halftone, sizeof(halftone));
  const auto bytes = EncodePrinterProperties(*record);
  return SavePrinterDataToRegistry(printer, bytes.data(), size, kPairPrinterProperties);
}

// TRUE means that a record was obtained and a save was attempted; the outcome of the save is not
// returned.
BOOL UpgradePrinterPropertiesFor(const BuildPolicy& build, HANDLE printer) {
  PrinterPropertiesData* record = GetPrinterPropertiesFor(build, printer);
  if (record == nullptr) return FALSE;
  if (record->version < build.printerPropertiesVersion) {
    record->version = build.printerPropertiesVersion;
    record->size = kPrinterPropertiesBytes;
  }
  SavePrinterProperties(printer, record, sizeof(PrinterPropertiesData));
  FreeBlock(record);
  return TRUE;
}

PrinterPropertiesData* DefaultPrinterProperties(HANDLE printer) {
  return DefaultPrinterPropertiesFor(CurrentBuild(), printer);
}
PrinterPropertiesData* GetPrinterProperties(HANDLE printer) { return GetPrinterPropertiesFor(CurrentBuild(), printer); }
BOOL UpgradePrinterProperties(HANDLE printer) { return UpgradePrinterPropertiesFor(CurrentBuild(), printer); }

namespace {

// The spooler's size query, then the fetch into a fresh zero-filled block.
template <class Query>
LPBYTE FetchInfo(Query query) {
  DWORD needed = 0;
  // The query with no buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER. Any other
  // outcome, even success, gives no size to allocate.
  if (query(nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return nullptr;
  BYTE* block = AllocBlock(needed);
  if (block == nullptr) return nullptr;
  // If the information grew between the two calls, this one fails and null is returned without
  // another try.
  if (!query(block, needed, &needed)) {
    FreeBlock(block);
    return nullptr;
  }
  return block;
}

}  // namespace

// The block starts with the PRINTER_INFO structure of the given level, followed by the text it
// points to, so it is freed as one piece with GlobalFree.
LPBYTE MyGetPrinter(HANDLE printer, DWORD level) {
  return FetchInfo(
      [&](LPBYTE buffer, DWORD size, LPDWORD needed) { return GetPrinterW(printer, level, buffer, size, needed); });
}

LPBYTE MyGetPrinterDriver(HANDLE printer, DWORD level) {
  return FetchInfo([&](LPBYTE buffer, DWORD size, LPDWORD needed) {
    // A null environment asks for the driver of the current one.
    return GetPrinterDriverW(printer, nullptr, level, buffer, size, needed);
  });
}
