// The paper table, paper sizes in the device mode, and the custom-paper rule.
#include "papers.h"

#include <algorithm>

#include "common_p.h"
#include "devmode.h"

using namespace tova::common;

// Gives the zero-based custom slot of a row, or -1 for a fixed one. The id range is tried first
// and the name id second, so a row whose id lies outside the custom range still counts when its
// name is a custom one. Callers use the result as an index into customPapers.
int CustomRowNumber(const PaperRow& row) {
  if (row.id >= kCustomPaperId1 && row.id < kCustomPaperId1 + kCustomPaperCount) return row.id - kCustomPaperId1;
  if (row.nameId >= IDS_CUSTOM_PAPER_1 && row.nameId < IDS_CUSTOM_PAPER_1 + kCustomPaperCount)
    return int(row.nameId - IDS_CUSTOM_PAPER_1);
  return -1;
}

// Reads a little-endian word holding the fallback row index, then kPaperRows rows of ten words
// each. Going word by word makes the result independent of the alignment of the resource data.
// Short input gives nullopt, and bytes past kPaperTableBytes are ignored.
std::optional<PaperTable> ParsePaperTable(std::span<const BYTE> bytes) {
  if (bytes.size() < kPaperTableBytes) return std::nullopt;
  PaperTable table{};
  table.fallbackRow = LoadLe16(bytes.data());
  // IsSupportPaperSizeInTable indexes rows with this value unchecked, so the range has to be
  // settled here.
  if (table.fallbackRow >= kPaperRows) return std::nullopt;
  for (std::size_t i = 0; i < kPaperRows; ++i) {
    const BYTE* p = bytes.data() + 2 + i * sizeof(PaperRow);
    PaperRow& r = table.rows[i];
    // The pointers stand in the order of the words in the resource, so reordering them changes the
    // format. Width, for example, is the fifth entry and is read from byte 8 of its row.
    WORD* words[] = {&r.id,     &r.code,           &r.nameId,          &r.units, &r.width,
                     &r.length, &r.printableWidth, &r.printableLength, &r.left,  &r.top};
    for (std::size_t w = 0; w < 10; ++w) *words[w] = LoadLe16(p + 2 * w);
    // Custom rows get their unit from the device mode before use; a fixed row must have one.
    if (r.units == 0 && CustomRowNumber(r) < 0) return std::nullopt;
  }
  return table;
}

std::optional<PaperTable> GetPaperMetrics(HMODULE resources) {
  auto bytes = FindResourceBytes(resources, kPaperResourceType, kPaperTableResourceId);
  if (!bytes) return std::nullopt;
  return ParsePaperTable(*bytes);
}

BOOL GetPaper(HMODULE resources, PaperRow (&rows)[kPaperRows]) {
  auto table = GetPaperMetrics(resources);
  if (!table) return FALSE;
  std::copy(table->rows.begin(), table->rows.end(), rows);
  return TRUE;
}

std::optional<WORD> GetDefaultPaperCode(HMODULE resources) {
  auto bytes = FindResourceBytes(resources, kPaperResourceType, kDefaultPaperResourceId);
  if (!bytes || bytes->size() < 2) return std::nullopt;
  return LoadLe16(bytes->data());
}

// The units are counts per inch: 1000 for thousandths of an inch, 254 for tenths of a millimetre.
// The printable area and margins of the row keep their table values.
void CopyFromPaperCustom(PaperRow& row, const CustomPaperRecord& record) {
  row.units = record.inchFlag != 0 ? 1000 : 254;
  row.width = record.width;
  row.length = record.length;
}

namespace {

// A plain cast would wrap large sizes: 40000 would become -25536, while the clamp gives 32767.
SHORT ClampShort(LONG v) { return SHORT(std::clamp<LONG>(v, -32768, 32767)); }

const PaperRow* FindRow(const PaperTable& table, WORD id) {
  for (const PaperRow& r : table.rows)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace

// Leaves the device mode as it was when there is no table, or when its paper size has no row.
void SetPaperSizeFromTable(const PaperTable* table, DriverDevmode& devmode) {
  if (table == nullptr) return;
  const PaperRow* found = FindRow(*table, WORD(devmode.pub.dmPaperSize));
  if (found == nullptr) return;
  // Works on a copy, because the custom size belongs to this device mode and the table is shared
  // and const.
  PaperRow row = *found;
  if (int n = CustomRowNumber(row); n >= 0) CopyFromPaperCustom(row, devmode.priv.customPapers[n]);
  // Guards the divisions below for a table that did not come through ParsePaperTable.
  if (row.units == 0) return;
  // Converts to tenths of a millimetre, dropping the fraction: 8500 at 1000 per inch gives 8500 *
  // 254 / 1000 = 2159, while a row at 254 per inch keeps its number. The largest product, 65535 *
  // 254, fits a LONG.
  LONG width = LONG(row.width) * 254 / row.units;
  LONG length = LONG(row.length) * 254 / row.units;
  if (devmode.pub.dmOrientation == kOrientationLandscape) std::swap(width, length);
  devmode.pub.dmPaperWidth = ClampShort(width);
  devmode.pub.dmPaperLength = ClampShort(length);
}

void SetPaperSize(HMODULE resources, DriverDevmode& devmode) {
  auto table = GetPaperMetrics(resources);
  SetPaperSizeFromTable(table ? &*table : nullptr, devmode);
}

// Without a table every size counts as supported. On a miss the target gets only the id of the
// fallback row; its width and length are not recomputed here. On a hit the target is not written
// at all.
BOOL IsSupportPaperSizeInTable(const PaperTable* table, DriverDevmode& target, SHORT inputPaperSize) {
  if (table == nullptr) return TRUE;
  // The top bit is dropped before the search, so 0x8009 is looked up as 9.
  if (FindRow(*table, WORD(inputPaperSize) & 0x7FFF) != nullptr) return TRUE;
  target.pub.dmPaperSize = SHORT(table->rows[table->fallbackRow].id);
  return FALSE;
}

BOOL IsSupportPaperSize(HMODULE resources, DriverDevmode& target, const DriverDevmode& input) {
  auto table = GetPaperMetrics(resources);
  return IsSupportPaperSizeInTable(table ? &*table : nullptr, target, input.pub.dmPaperSize);
}

// Sizes of a spooler form are in 0.001 mm.
bool IsKVDForm(const FormInfo& form, const DefaultCustomNames& defaultNames) {
  if (form.flags != kFormUser) return false;
  // The margins below are differences of these values; in 64 bits they cannot overflow, however
  // extreme the rectangle.
  const LONGLONG cx = form.cx, cy = form.cy;
  // Accepts 3 x 5 inches up to 8.5 x 14 inches (76200 is 76.2 mm), upright or square. These limits
  // also keep the sizes small enough for TakeForm to store in a WORD.
  if (cy < 127000 || cy > 355600 || cx < 76200 || cx > 215900 || cy < cx) return false;
  const LONGLONG left = form.left, top = form.top, right = form.right, bottom = form.bottom;
  // Each margin must be at least 5 mm, and the printable area at least 50 mm wide and 100 mm high.
  if (left < 5000 || top < 5000 || cx - right < 5000 || cy - bottom < 5000) return false;
  if (bottom - top < 100000 || right - left < 50000) return false;
  // A form that carries one of the default names is not taken as a user's custom paper. Empty
  // entries, left by missing strings, are skipped so that they match nothing.
  for (const std::u16string& name : defaultNames)
    if (!name.empty() && form.name == name) return false;
  return true;
}

DefaultCustomNames LoadDefaultCustomNames(HMODULE resources) {
  DefaultCustomNames names;
  for (UINT i = 0; i < kCustomPaperCount; ++i)
    names[i] = LoadResourceString(resources, IDS_DEFAULT_CUSTOM_NAME_1 + i).value_or(u"");
  return names;
}

// Under kNever the buffer is left untouched. Otherwise a missing string clears the buffer, and the
// build's rule decides whether that counts as success.
BOOL GetDefaultNameFromIDFor(const BuildPolicy& build, HMODULE resources, std::span<WCHAR> buffer, int index) {
  if (index < 0 || index >= int(kCustomPaperCount) || buffer.empty()) return FALSE;
  if (build.defaultNames == DefaultNameRule::kNever) return FALSE;
  auto text = LoadResourceString(resources, IDS_DEFAULT_CUSTOM_NAME_1 + UINT(index));
  CopyTruncated(buffer, text.value_or(u""), 30);
  if (!text && build.defaultNames == DefaultNameRule::kLoadFalseWhenMissing) return FALSE;
  return TRUE;
}

BOOL GetDefaultNameFromID(HMODULE resources, std::span<WCHAR> buffer, int index) {
  return GetDefaultNameFromIDFor(CurrentBuild(), resources, buffer, index);
}

// Index 0 gives CustomPaperName1. The output needs 17 units: 15 for the prefix, one for the digit
// and one for the terminator. A single digit is appended, so the scheme holds for at most nine
// custom papers.
BOOL GetRegNameFromID(std::span<WCHAR> out, int index) {
  static constexpr std::u16string_view kPrefix = u"CustomPaperName";
  if (index < 0 || index >= int(kCustomPaperCount) || out.size() < kPrefix.size() + 2) return FALSE;
  std::u16string name(kPrefix);
  name.push_back(WCHAR(u'1' + index));
  CopyTruncated(out, name, name.size());
  return TRUE;
}

// Writes A4 or Letter in tenths of a millimetre with 5 mm margins, so right is width less 50: 2159
// - 50 = 2109. The name is not touched; ResolveCustomPapers sets it separately.
void SetDefaultCustomPaperSize(CustomPaperRecord& record, bool metric) {
  record.inchFlag = 0;
  record.left = 50;
  record.top = 50;
  if (metric) {
    record.width = 2100;
    record.length = 2970;
    record.right = 2050;
    record.bottom = 2920;
  } else {
    record.width = 2159;
    record.length = 2794;
    record.right = 2109;
    record.bottom = 2744;
  }
}

namespace {

// The name alone is not enough: a form that no longer passes IsKVDForm is treated as unbound. The
// result points into the caller's forms.
const FormInfo* FindBoundForm(std::span<const FormInfo> forms, const WCHAR* storedName,
                              const DefaultCustomNames& defaultNames) {
  std::u16string_view name(storedName);
  for (const FormInfo& form : forms)
    if (IsKVDForm(form, defaultNames) && form.name == name) return &form;
  return nullptr;
}

// Form sizes are 0.001 mm; the record keeps 0.1 mm in 16 and 32 bits.
void TakeForm(CustomPaperRecord& record, const FormInfo& form) {
  record.width = WORD(form.cx / 100);
  record.length = WORD(form.cy / 100);
  record.inchFlag = 0;
  record.left = DWORD(form.left / 100);
  record.top = DWORD(form.top / 100);
  record.right = DWORD(form.right / 100);
  record.bottom = DWORD(form.bottom / 100);
  CopyTruncated(record.name, form.name, std::size(record.name) - 1);
}

}  // namespace

// With no forms at all the records stay unchanged and the result is FALSE. Otherwise each slot
// takes the form bound to its stored name, or the default size when none matches.
BOOL ResolveCustomPapers(const BuildPolicy& build, const CustomPaperSources& sources,
                         std::span<CustomPaperRecord> records) {
  if (sources.forms.empty()) return FALSE;
  std::size_t count = std::min<std::size_t>(records.size(), kCustomPaperCount);
  for (std::size_t i = 0; i < count; ++i) {
    CustomPaperRecord& record = records[i];
    const FormInfo* form = nullptr;
    if (sources.storedNames[i] != nullptr)
      form = FindBoundForm(sources.forms, sources.storedNames[i], sources.defaultNames);
    if (form != nullptr) {
      TakeForm(record, *form);
      continue;
    }
    SetDefaultCustomPaperSize(record, sources.metric);
    // Under kNever the record keeps whatever name it already had.
    if (build.defaultNames != DefaultNameRule::kNever) CopyTruncated(record.name, sources.defaultNames[i], 30);
  }
  return TRUE;
}
