// The paper table (resource 200/100), the default-paper resource (200/101), the custom paper
// records carried in the device mode, and the rule and routines that bind custom papers to the
// spooler's user forms.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "build_policy.h"
#include "win/base.h"

struct DriverDevmode;

// Resource ids of the table and of the texts the settings library loads.
inline constexpr WORD kPaperResourceType = 200;
inline constexpr WORD kPaperTableResourceId = 100;
inline constexpr WORD kDefaultPaperResourceId = 101;
inline constexpr UINT IDS_PAPER_LETTER = 78;
inline constexpr UINT IDS_PAPER_A4 = 80;
inline constexpr UINT IDS_CUSTOM_PAPER_1 = 100;          // 100, 101, 102: "Größe 1" to "Größe 3"
inline constexpr UINT IDS_DEFAULT_CUSTOM_NAME_1 = 7000;  // 7000 to 7002: the default form names

// Paper ids of the custom papers and of the "custom paper named at private offset 1232" size.
inline constexpr WORD kCustomPaperId1 = 580;
inline constexpr WORD kCustomPaperCount = 3;
inline constexpr SHORT kPaperSizeCustomByName = 256;

// One row of the paper table: ten little-endian words.
struct PaperRow {
  WORD id;      // public paper-size number (580 to 582 for the custom papers)
  WORD code;    // page format the printer receives
  WORD nameId;  // string id of the display name
  WORD units;   // units per inch of width and length: 254 (0.1 mm) or 1000 (0.001 inch)
  WORD width;
  WORD length;
  WORD printableWidth;   // dots at 300 dpi
  WORD printableLength;  // dots at 300 dpi
  WORD left;             // dots at 300 dpi
  WORD top;              // dots at 300 dpi
};
static_assert(sizeof(PaperRow) == 20);

inline constexpr std::size_t kPaperRows = 16;
inline constexpr std::size_t kPaperTableBytes = 2 + kPaperRows * sizeof(PaperRow);  // 322

struct PaperTable {
  WORD fallbackRow;  // index of the row that stands in for unknown papers (2, A4)
  std::array<PaperRow, kPaperRows> rows;
};

// A row is custom when its id is 580 to 582 or its name string is 100 to 102; returns 0, 1, 2
// for custom paper 1, 2, 3, or -1.
int CustomRowNumber(const PaperRow& row);

// Decodes the table resource; nullopt when it is short or malformed (a fallback index outside the
// table, a fixed row with a unit of 0).
std::optional<PaperTable> ParsePaperTable(std::span<const BYTE> bytes);
// The paper table of a resource module; nullopt when the resource is missing or malformed.
std::optional<PaperTable> GetPaperMetrics(HMODULE resources);
// Copies the 16 rows (without the fallback word); FALSE when the resource is missing.
BOOL GetPaper(HMODULE resources, PaperRow (&rows)[kPaperRows]);
// The default paper of resource 200/101 (9 in the shipped resources); nullopt when missing.
std::optional<WORD> GetDefaultPaperCode(HMODULE resources);

// `CustomPaperRecord`: 280 bytes, three of them in the private device mode.
struct CustomPaperRecord {
  WORD width;  // 0.1 mm, or 0.001 inch with the inch flag
  WORD length;
  WORD inchFlag;  // 1: width and length are in 0.001 inch
  WORD reserved;
  DWORD left;  // imageable area, 0.1 mm from the paper's top left corner
  DWORD top;
  DWORD right;
  DWORD bottom;
  WCHAR name[128];  // the spooler form the paper is bound to
};
static_assert(sizeof(CustomPaperRecord) == 280);
static_assert(offsetof(CustomPaperRecord, inchFlag) == 4);
static_assert(offsetof(CustomPaperRecord, left) == 8);
static_assert(offsetof(CustomPaperRecord, bottom) == 20);
static_assert(offsetof(CustomPaperRecord, name) == 24);

// Puts the record's size and unit into a paper row (words 3, 4 and 5).
void CopyFromPaperCustom(PaperRow& row, const CustomPaperRecord& record);

// Sets the device mode's paper width and length (0.1 mm) from the row of its paper size, turned
// for landscape. No table or no row: unchanged.
void SetPaperSize(HMODULE resources, DriverDevmode& devmode);
void SetPaperSizeFromTable(const PaperTable* table, DriverDevmode& devmode);

// TRUE when the input's paper size without bit 15 is a row of the table, or when there is no table;
// otherwise the target gets the fallback row's paper id and the result is FALSE.
BOOL IsSupportPaperSize(HMODULE resources, DriverDevmode& target, const DriverDevmode& input);
BOOL IsSupportPaperSizeInTable(const PaperTable* table, DriverDevmode& target, SHORT inputPaperSize);

// A spooler form as the custom-paper rule sees it (level 1 form information): sizes in 0.001 mm.
struct FormInfo {
  DWORD flags;  // 0 user form, 1 built-in, 2 printer form
  std::u16string_view name;
  LONG cx, cy;                    // width, length
  LONG left, top, right, bottom;  // imageable area
};
inline constexpr DWORD kFormUser = 0;

// The three default custom names (strings 7000 to 7002); an empty name never matches.
using DefaultCustomNames = std::array<std::u16string, kCustomPaperCount>;
DefaultCustomNames LoadDefaultCustomNames(HMODULE resources);

// `IsKVDForm`: the form may serve as a custom paper.
bool IsKVDForm(const FormInfo& form, const DefaultCustomNames& defaultNames);

// `GetDefaultNameFromID`: string 7000 + index cut to 30 characters into the buffer.
BOOL GetDefaultNameFromID(HMODULE resources, std::span<WCHAR> buffer, int index);
BOOL GetDefaultNameFromIDFor(const BuildPolicy& build, HMODULE resources, std::span<WCHAR> buffer, int index);
// `GetRegNameFromID`: the printer-data value name "CustomPaperName1" to "CustomPaperName3".
BOOL GetRegNameFromID(std::span<WCHAR> out, int index);

// The decision part of `GetCustomPapers`: fills each record from the first qualifying form that has
// the name stored for it, else gives it the default size and (unless the build has no default
// names) the default name. `storedNames[i]` is null when the value could not be read; `metric` is
// the flag after the build's default-paper rule. Returns FALSE (records untouched) without forms.
struct CustomPaperSources {
  std::span<const FormInfo> forms;
  std::array<const WCHAR*, kCustomPaperCount> storedNames{};
  DefaultCustomNames defaultNames;  // empty where the string is missing
  bool metric = true;
};
BOOL ResolveCustomPapers(const BuildPolicy& build, const CustomPaperSources& sources,
                         std::span<CustomPaperRecord> records);

// The default record of a custom paper that is bound to no form (inch flag 0).
void SetDefaultCustomPaperSize(CustomPaperRecord& record, bool metric);

// The spooler's level-1 form information (win/spooler.h).
struct FORM_INFO_1W;

// `IsKVDForm` on a spooler form; the default names come from the resource module. FALSE for any
// level but 1.
BOOL IsKVDForm(HMODULE resources, const FORM_INFO_1W* form, DWORD level);

// `GetCustomNameFromReg`: the form name bound to custom paper `index` (0 to 2), read from printer
// data into `buffer`, at most `characters` characters (bytes in the Windows 2000/XP builds) and
// never more than the buffer holds; always terminated. FALSE with an empty buffer when it cannot be
// read.
BOOL GetCustomNameFromReg(HANDLE printer, std::span<WCHAR> buffer, int characters, int index);
BOOL GetCustomNameFromRegFor(const BuildPolicy& build, HANDLE printer, std::span<WCHAR> buffer, int characters,
                             int index);
// `SetCustomNameToReg`: writes the name as REG_SZ of `characters` x 2 bytes (`characters` bytes in
// the Windows 2000/XP builds), never more than `name` holds.
BOOL SetCustomNameToReg(HANDLE printer, std::span<const WCHAR> name, int characters, int index);
BOOL SetCustomNameToRegFor(const BuildPolicy& build, HANDLE printer, std::span<const WCHAR> name, int characters,
                           int index);

// `AllocFormDB`: the spooler's forms (level 1) in a new zero-filled global block, their count in
// `count`; null and 0 when there are none or memory is short. `FreeFormDB` releases the block.
FORM_INFO_1W* AllocFormDB(HANDLE printer, LPDWORD count);
void FreeFormDB(FORM_INFO_1W* forms);

// `GetCustomPapers`: fills up to three records from the forms bound to them in printer data, or
// with defaults (ResolveCustomPapers). The NT 4.0 user-mode build takes the metric flag from the
// default-paper resource when it exists. FALSE (records untouched) when there are no forms or the
// forms database cannot be had for lack of memory (LoadCustomPapers tells the two apart).
BOOL GetCustomPapers(HMODULE resources, HANDLE printer, CustomPaperRecord* records, DWORD count, BOOL metric);
BOOL GetCustomPapersFor(const BuildPolicy& build, HMODULE resources, HANDLE printer, CustomPaperRecord* records,
                        DWORD count, BOOL metric);
enum class CustomPapersResult {
  kFilled,    // the records were filled
  kNoForms,   // the spooler has no forms: records untouched
  kNoMemory,  // the forms database could not be allocated: records untouched
};
CustomPapersResult LoadCustomPapers(HMODULE resources, HANDLE printer, CustomPaperRecord* records, DWORD count,
                                    BOOL metric);
CustomPapersResult LoadCustomPapersFor(const BuildPolicy& build, HMODULE resources, HANDLE printer,
                                       CustomPaperRecord* records, DWORD count, BOOL metric);
// `SetCustomPapers`: each record's name to the printer-data value of its number, 128 characters.
BOOL SetCustomPapers(HANDLE printer, const CustomPaperRecord* records, DWORD count);
