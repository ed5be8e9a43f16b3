// The flag-store reader and the matching rule of the per-application flags.
#include "appflags.h"

#include <algorithm>
#include <cstring>

#include "tova/bytes.h"
#include "win/memory.h"
#include "win/text.h"

namespace {

using tova::LoadLe32;
using tova::StoreLe32;

// Turns the per-application flag records in a printer's data into the two flag words of a device
// mode. SetAppFlagFor takes the file name from the program's path and has LoadAppInfo fill a list,
// which SetUpAppFlags then walks. LoadAppInfo reads the "APPINFO" text, splits it with
// ParseAppInfo, and fetches one 20-byte record for each name and number through AppFlagValueName.
// The list keeps the order of the text and then of the numbers, and the matching result depends on
// that order.
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

AppFlagRecord DecodeAppFlagRecord(std::span<const BYTE, kAppFlagRecordBytes> b) {
  return {LoadLe32(&b[0]), LoadLe32(&b[4]), LoadLe32(&b[8]), LoadLe32(&b[12]), LoadLe32(&b[16])};
}

std::array<BYTE, kAppFlagRecordBytes> EncodeAppFlagRecord(const AppFlagRecord& r) {
  std::array<BYTE, kAppFlagRecordBytes> b{};
  StoreLe32(&b[0], r.OsMask);
  StoreLe32(&b[4], r.versionMS);
  StoreLe32(&b[8], r.versionLS);
  StoreLe32(&b[12], r.AppFlags1);
  StoreLe32(&b[16], r.AppFlags2);
  return b;
}

// For example, "02a.exe;01b.exe" gives {2, "a.exe"} and {1, "b.exe"}. Empty entries between
// semicolons are skipped, and a tail of one character ends the walk.
std::vector<AppInfoItem> ParseAppInfo(std::u16string_view text) {
  std::vector<AppInfoItem> items;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u';') {
      ++i;
      continue;
    }
    if (text.size() - i < 2) break;
    const bool digits = IsDigit(text[i]) && IsDigit(text[i + 1]);
    // A count that is not two digits becomes 0, so the entry's name is still stepped over and then
    // dropped below.
    const int count = digits ? (text[i] - u'0') * 10 + (text[i + 1] - u'0') : 0;
    i += 2;
    const std::size_t end = std::min(text.find(u';', i), text.size());
    const std::u16string_view name = text.substr(i, end - i);
    i = end;
    if (count > 0 && !name.empty() && name.size() <= kAppNameMax) items.push_back({count, std::u16string(name)});
  }
  return items;
}

std::u16string AppFlagValueName(std::u16string_view name, int number) {
  std::u16string value = u"APP-";
  value += name;
  value += u'-';
  // Two digits are written whatever the number, so 7 gives "07" and 12 gives "12"; the callers'
  // numbers stay within 1 to 99.
  value += char16_t(u'0' + number / 10 % 10);
  value += char16_t(u'0' + number % 10);
  return value;
}

// The block grows by one entry per call and may move, so a span taken from entries() before the
// call must not be used after it.
BOOL AppFlagList::CopyAppInfo(std::u16string_view fileName, const AppFlagRecord& record) {
  const SIZE_T bytes = (count_ + 1) * sizeof(AppFlagEntry);
  void* grown = entries_ == nullptr ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)
                                    : HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, entries_, bytes);
  // A failed HeapReAlloc leaves the old block valid, so entries_ is replaced only after this check
  // and the list stays whole.
  if (grown == nullptr) return FALSE;
  entries_ = static_cast<AppFlagEntry*>(grown);
  AppFlagEntry& entry = entries_[count_++];
  // Longer names are cut to 81 characters, which leaves room for the terminating zero.
  const std::size_t n = std::min(fileName.size(), kAppEntryNameChars - 1);
  std::copy_n(fileName.data(), n, entry.fileName);
  std::fill(entry.fileName + n, entry.fileName + kAppEntryNameChars, WCHAR(0));
  entry.record = record;
  return TRUE;
}

void AppFlagList::ReleaseAppInfo() {
  if (entries_ != nullptr) HeapFree(GetProcessHeap(), 0, entries_);
  entries_ = nullptr;
  count_ = 0;
}

namespace {

// "APPINFO" into a zero-filled buffer of APPINFO-SIZE + 4 bytes (at most kAppInfoMaxBytes + 4), read
// with APPINFO-SIZE plus the terminator's room: a size that covers the text but not its terminator
// still reads the whole text. The buffer's last unit is never written, so the text is always
// terminated here, whatever the value holds.
enum class TextRead { kText, kNone, kNoMemory };
constexpr DWORD kTerminatorRoom = sizeof(char16_t);

TextRead ReadAppInfoText(const PrinterDataReader& read, std::u16string& text) {
  BYTE sizeBytes[4];
  DWORD type = 0, needed = 0;
  if (read(kAppInfoSizeValue, &type, sizeBytes, sizeof(sizeBytes), &needed) != ERROR_SUCCESS || needed != 4)
    return TextRead::kNone;
  // The cap bounds the allocation and keeps the additions below from overflowing, whatever size
  // the printer data states.
  const DWORD size = std::min(LoadLe32(sizeBytes), kAppInfoMaxBytes);
  if (size == 0) return TextRead::kNone;
  const SIZE_T bufferBytes = SIZE_T(size) + 4;
  BYTE* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bufferBytes));
  if (buffer == nullptr) return TextRead::kNoMemory;
  TextRead result = TextRead::kNone;
  const DWORD room = size + kTerminatorRoom;
  if (read(kAppInfoValue, &type, buffer, room, &needed) == ERROR_SUCCESS) {
    // With a size of 10, the room is 12 and the buffer 14 bytes: at most 6 units are taken, and
    // the terminator lands in bytes 12 and 13.
    const std::size_t units = std::min<std::size_t>(needed, room) / sizeof(char16_t);
    buffer[units * sizeof(char16_t)] = 0;  // terminated here, whatever the value held
    buffer[units * sizeof(char16_t) + 1] = 0;
    std::u16string_view all(reinterpret_cast<const char16_t*>(buffer), units);
    text = all.substr(0, std::min(all.find(u'\0'), all.size()));
    result = TextRead::kText;
  }
  HeapFree(GetProcessHeap(), 0, buffer);
  return result;
}

}  // namespace

BOOL LoadAppInfo(const PrinterDataReader& read, AppFlagList& list) {
  list.ReleaseAppInfo();
  std::u16string text;
  switch (ReadAppInfoText(read, text)) {
    case TextRead::kNoMemory: return FALSE;
    case TextRead::kNone: return TRUE;
    case TextRead::kText: break;
  }
  for (const AppInfoItem& item : ParseAppInfo(text)) {
    for (int number = 1; number <= item.count; ++number) {
      const std::u16string valueName = AppFlagValueName(item.name, number);
      std::array<BYTE, kAppFlagRecordBytes> bytes{};
      DWORD type = 0, needed = 0;
      if (read(valueName.c_str(), &type, bytes.data(), DWORD(bytes.size()), &needed) != ERROR_SUCCESS ||
          needed != kAppFlagRecordBytes)
        continue;
      // A partly loaded list is dropped, since missing later records could change which flag words
      // win.
      if (!list.CopyAppInfo(item.name, DecodeAppFlagRecord(bytes))) {
        list.ReleaseAppInfo();
        return FALSE;
      }
    }
  }
  return TRUE;
}

DWORD AppFlagSystemValue(DWORD major, DWORD minor) {
  if (major == 4) return kOsAnyWindows | kOsNt4;
  if (major == 5 && minor == 0) return kOsAnyWindows | kOsWindows2000;
  if (major == 5 && minor == 1) return kOsAnyWindows | kOsWindowsXp;
  return kOsAnyWindows;
}

void SetUpAppFlags(DriverDevmode& devmode, std::u16string_view fileName, FileVersion version,
                   std::span<const AppFlagEntry> list, DWORD systemValue) {
  DWORD& flags1 = devmode.priv.AppFlags1;
  DWORD& flags2 = devmode.priv.AppFlags2;
  flags1 = 0;
  flags2 = 0;
  // Both halves form one 64-bit number, so the high word decides first and the low word only
  // breaks ties.
  const ULONGLONG program = (ULONGLONG(version.ms) << 32) | version.ls;
  for (const AppFlagEntry& entry : list) {
    const AppFlagRecord& r = entry.record;
    const std::u16string_view name(entry.fileName, tova::BoundedLength(entry.fileName, kAppEntryNameChars));
    // On Windows 2000 the system value is 5, so masks 1 and 4 match while mask 8 does not.
    if (!tova::EqualNoCase(name, fileName) || (r.OsMask & systemValue) == 0) continue;
    const ULONGLONG stored = (ULONGLONG(r.versionMS) << 32) | r.versionLS;
    if (program == stored) {
      if (r.AppFlags2 & kAF2Toggle) {
        flags1 ^= r.AppFlags1;
        flags2 ^= r.AppFlags2;
      } else {
        flags1 |= r.AppFlags1;
        flags2 |= r.AppFlags2;
      }
    } else if (program < stored) {
      // For program version 8.0, records 7.0, 8.0 with word 2, 8.0 with word 4 and 9.0 with word
      // 16 go: passed over, 2, 6, then 16, and the walk ends. Were 9.0 stored first, the 8.0
      // records would never be reached.
      flags1 = r.AppFlags1;
      flags2 = r.AppFlags2;
      return;
    }
  }
}

BOOL SetAppFlagFor(const CallingProgram& program, const PrinterDataReader& read, DriverDevmode& devmode) {
  std::u16string_view path = program.path;
  const std::size_t slash = path.rfind(u'\\');
  const std::u16string_view fileName = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  // This must come before the words are cleared, because the spooler keeps what the device mode
  // already holds.
  if (tova::EqualNoCase(fileName, u"spoolss.exe")) return TRUE;
  devmode.priv.AppFlags1 = 0;
  devmode.priv.AppFlags2 = 0;
  if (!program.hasVersionResource) return TRUE;
  AppFlagList list;
  if (!LoadAppInfo(read, list)) return FALSE;
  SetUpAppFlags(devmode, fileName, program.version.value_or(FileVersion{0, 0}), list.entries(), program.systemValue);
  return TRUE;
}
