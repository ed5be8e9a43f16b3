// Per-application flags: the records in a printer's data that bind an executable name, a range of
// systems and a file version to the two flag words of the device mode, the reader of that store,
// and the rule that picks the flag words for the calling program.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devmode.h"
#include "win/base.h"

// Printer-data values of the flag store.
inline constexpr char16_t kAppInfoSizeValue[] = u"APPINFO-SIZE";
inline constexpr char16_t kAppInfoValue[] = u"APPINFO";

inline constexpr std::size_t kAppNameMax = 74;  // "APP-" + name + "-NN" fits 82 characters
inline constexpr std::size_t kAppEntryNameChars = 82;
inline constexpr int kAppRecordsMax = 99;
// Largest "APPINFO" read, in bytes with its terminator (the flag editor's text room is 200000
// 16-bit characters at most); a larger APPINFO-SIZE is read up to this.
inline constexpr DWORD kAppInfoMaxBytes = 400000;

// `OsMask` bits and the system values they are matched against.
inline constexpr DWORD kOsAnyWindows = 0x1;
inline constexpr DWORD kOsNt4 = 0x2;
inline constexpr DWORD kOsWindows2000 = 0x4;
inline constexpr DWORD kOsWindowsXp = 0x8;
// `AppFlags2` bit 31: the record toggles (exclusive or) instead of adding.
inline constexpr DWORD kAF2Toggle = 0x80000000;

// `AppFlagRecord`: 20 bytes, little-endian.
struct AppFlagRecord {
  DWORD OsMask;
  DWORD versionMS;
  DWORD versionLS;
  DWORD AppFlags1;
  DWORD AppFlags2;
};
inline constexpr std::size_t kAppFlagRecordBytes = 20;
AppFlagRecord DecodeAppFlagRecord(std::span<const BYTE, kAppFlagRecordBytes> bytes);
std::array<BYTE, kAppFlagRecordBytes> EncodeAppFlagRecord(const AppFlagRecord& record);

// One application of "APPINFO": its record count (01 to 99) and executable file name.
struct AppInfoItem {
  int count;
  std::u16string name;
};
// Walks the "APPINFO" text. Entries with a count that is not two digits, a count of 0, an empty name
// or a name longer than 74 characters are passed over.
std::vector<AppInfoItem> ParseAppInfo(std::u16string_view text);
// "APP-" + name + "-" + two digits.
std::u16string AppFlagValueName(std::u16string_view name, int number);

// One entry of the loaded list (`pAppFlagInfo2`).
struct AppFlagEntry {
  WCHAR fileName[kAppEntryNameChars];
  AppFlagRecord record;
};

// The list of one lookup (`pAppFlagInfo2` with its count `AppNumber`); each lookup owns its own list.
class AppFlagList {
 public:
  AppFlagList() = default;
  ~AppFlagList() { ReleaseAppInfo(); }
  AppFlagList(const AppFlagList&) = delete;
  AppFlagList& operator=(const AppFlagList&) = delete;

  // `CopyAppInfo`: appends one entry; FALSE (list unchanged) when memory is short.
  BOOL CopyAppInfo(std::u16string_view fileName, const AppFlagRecord& record);
  // `ReleaseAppInfo`: frees the entries; the count becomes 0.
  void ReleaseAppInfo();
  std::span<const AppFlagEntry> entries() const { return {entries_, count_}; }

 private:
  AppFlagEntry* entries_ = nullptr;
  std::size_t count_ = 0;
};

// Reads one printer-data value as `GetPrinterDataW` does for an open printer.
using PrinterDataReader =
    std::function<DWORD(LPCWSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed)>;

// `GetAppInfo`: loads the printer's list. A missing "APPINFO-SIZE" or "APPINFO" gives an empty list
// and TRUE; a listed record that cannot be read is passed over; FALSE (list empty) only when memory
// is short.
BOOL LoadAppInfo(const PrinterDataReader& read, AppFlagList& list);
BOOL GetAppInfo(HANDLE printer, AppFlagList& list);

// The system value a record's `OsMask` must share a bit with: 3 on Windows NT 4.0, 5 on Windows
// 2000, 9 on Windows XP, 1 elsewhere.
DWORD AppFlagSystemValue(DWORD majorVersion, DWORD minorVersion);

struct FileVersion {
  DWORD ms;
  DWORD ls;
};

// `SetUpAppFlags`: the matching rule. Walks the list in stored order: an entry for this program on
// this system with the same version adds (or toggles) its words, one with a higher version replaces
// them and ends the walk, one with a lower version is passed over.
void SetUpAppFlags(DriverDevmode& devmode, std::u16string_view fileName, FileVersion version,
                   std::span<const AppFlagEntry> list, DWORD systemValue);

// The calling program as `SetAppFlag` sees it.
struct CallingProgram {
  std::u16string path;                 // Windows path of the executable
  bool hasVersionResource = false;     // without one the flag words stay 0
  std::optional<FileVersion> version;  // fixed file version; none counts as 0.0
  DWORD systemValue = 1;
};

// The program this process runs: its Windows path, its file version, and the system value.
CallingProgram CurrentCallingProgram();

// `SetAppFlag` on explicit inputs: sets the device mode's flag words for the program. The spooler
// ("spoolss.exe") leaves them as they are. FALSE only when the list cannot be loaded for lack of
// memory; the words are then 0.
BOOL SetAppFlagFor(const CallingProgram& program, const PrinterDataReader& read, DriverDevmode& devmode);
// The same for the calling process.
BOOL SetAppFlagWith(const PrinterDataReader& read, DriverDevmode* devmode);
// `SetAppFlag`: the same with the printer's data.
BOOL SetAppFlag(HANDLE printer, DriverDevmode* devmode);
