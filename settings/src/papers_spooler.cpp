// Custom papers and the spooler: the form names bound to them in printer data, and the forms database.
#include <algorithm>
#include <memory>
#include <vector>

#include "devmode.h"
#include "papers.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/text.h"

namespace {

// Value bytes for a name of `characters` (the Windows 2000/XP builds take the count as bytes).
DWORD NameBytes(const BuildPolicy& build, int characters) {
  // A count of 128 gives 256 bytes, or 128 bytes (64 units) when the build counts in bytes.
  return characters <= 0 ? 0 : build.nameSizesInBytes ? DWORD(characters) : DWORD(characters) * 2;
}

// The name starts as a view of the spooler's own text, so the block behind the form must outlive
// its use. A null name becomes an empty one, and the length scan is bounded.
FormInfo ToFormInfo(const FORM_INFO_1W& form) {
  const std::u16string_view name =
      form.pName != nullptr ? std::u16string_view(form.pName, tova::BoundedLength(form.pName, 0x10000)) : u"";
  return {form.Flags,
          name,
          form.Size.cx,
          form.Size.cy,
          form.ImageableArea.left,
          form.ImageableArea.top,
          form.ImageableArea.right,
          form.ImageableArea.bottom};
}

}  // namespace

// Reads the form name bound to one custom slot. After a failure past the empty-buffer check the
// caller finds an empty string and the last error set.
BOOL GetCustomNameFromRegFor(const BuildPolicy& build, HANDLE printer, std::span<WCHAR> buffer, int characters,
                             int index) {
  if (buffer.empty()) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  buffer[0] = 0;
  WCHAR valueName[20];
  if (!GetRegNameFromID(valueName, index)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The smaller limit wins, so a count larger than the buffer cannot make the spooler write past
  // its end.
  const DWORD room = std::min<DWORD>(NameBytes(build, characters), DWORD(buffer.size() * sizeof(WCHAR)));
  DWORD type = 0, needed = 0;
  const DWORD result =
      GetPrinterDataW(printer, valueName, &type, reinterpret_cast<LPBYTE>(buffer.data()), room, &needed);
  // Room for less than one unit could not hold a terminator, and units - 1 below would wrap
  // around.
  if (result != ERROR_SUCCESS || room < sizeof(WCHAR)) {
    buffer[0] = 0;
    return tova::Fail(result != ERROR_SUCCESS ? result : ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  // Always terminated: at the end of what was read, and at the last unit of the room.
  const std::size_t units = room / sizeof(WCHAR);
  // With 256 bytes of room and 12 bytes read, the terminator goes to unit 6. A value that fills
  // the room loses its last unit to it.
  buffer[std::min<std::size_t>(needed / sizeof(WCHAR), units - 1)] = 0;
  buffer[units - 1] = 0;
  return TRUE;
}

// The length comes from the count and the span, not from a terminator, so units after the end of
// the name are stored too.
BOOL SetCustomNameToRegFor(const BuildPolicy& build, HANDLE printer, std::span<const WCHAR> name, int characters,
                           int index) {
  WCHAR valueName[20];
  if (!GetRegNameFromID(valueName, index)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  const DWORD bytes = std::min<DWORD>(NameBytes(build, characters), DWORD(name.size() * sizeof(WCHAR)));
  const DWORD result = SetPrinterDataW(printer, valueName, REG_SZ, reinterpret_cast<const BYTE*>(name.data()), bytes);
  return result == ERROR_SUCCESS ? TRUE : tova::Fail(result, FALSE);
}

BOOL GetCustomNameFromReg(HANDLE printer, std::span<WCHAR> buffer, int characters, int index) {
  return GetCustomNameFromRegFor(CurrentBuild(), printer, buffer, characters, index);
}
BOOL SetCustomNameToReg(HANDLE printer, std::span<const WCHAR> name, int characters, int index) {
  return SetCustomNameToRegFor(CurrentBuild(), printer, name, characters, index);
}

namespace {

// Keeps lack of memory apart from lack of forms, because LoadCustomPapersFor reports the two
// differently.
enum class FormDBResult { kForms, kNone, kNoMemory };

// The forms (level 1) in a new zero-filled global block; why there are none otherwise.
FormDBResult LoadFormDB(HANDLE printer, FORM_INFO_1W** out, DWORD* count) {
  *out = nullptr;
  *count = 0;
  DWORD needed = 0, returned = 0;
  // This call only asks for the size. Its return value is ignored, as it fails whenever there is
  // something to fetch, and needed carries the answer.
  EnumFormsW(printer, 1, nullptr, 0, &needed, &returned);
  if (needed == 0) return FormDBResult::kNone;
  auto* forms = static_cast<BYTE*>(GlobalAlloc(GPTR, needed));
  if (forms == nullptr) return FormDBResult::kNoMemory;
  if (!EnumFormsW(printer, 1, forms, needed, &needed, &returned)) {
    // The error is read before GlobalFree, which could replace it.
    const bool memory = GetLastError() == ERROR_NOT_ENOUGH_MEMORY;
    GlobalFree(forms);
    return memory ? FormDBResult::kNoMemory : FormDBResult::kNone;
  }
  *out = reinterpret_cast<FORM_INFO_1W*>(forms);
  *count = returned;
  return FormDBResult::kForms;
}

}  // namespace

// Both kinds of failure come back as null with a count of zero. The count pointer may be null, and
// the caller releases the block with FreeFormDB.
FORM_INFO_1W* AllocFormDB(HANDLE printer, LPDWORD count) {
  DWORD dummy = 0;
  FORM_INFO_1W* forms = nullptr;
  LoadFormDB(printer, &forms, count != nullptr ? count : &dummy);
  return forms;
}

void FreeFormDB(FORM_INFO_1W* forms) {
  if (forms != nullptr) GlobalFree(forms);
}

// Only level 1 is accepted, since the pointer is read as a FORM_INFO_1W.
BOOL IsKVDForm(HMODULE resources, const FORM_INFO_1W* form, DWORD level) {
  if (form == nullptr || level != 1) return FALSE;
  return IsKVDForm(ToFormInfo(*form), LoadDefaultCustomNames(resources)) ? TRUE : FALSE;
}

// Collects the forms, the stored names and the default names, then leaves the choice for each
// record to ResolveCustomPapers. When the forms cannot be loaded it returns before any record is
// written.
CustomPapersResult LoadCustomPapersFor(const BuildPolicy& build, HMODULE resources, HANDLE printer,
                                       CustomPaperRecord* records, DWORD count, BOOL metric) {
  if (records == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, CustomPapersResult::kNoForms);
  CustomPaperSources sources;
  sources.metric = metric != FALSE;
  // In such builds the default paper code of the resources replaces the caller's metric flag: code
  // 1 selects the Letter defaults, any other code A4. If the resource is missing, the caller's
  // flag stands.
  if (build.metricFromDefaultPaper)
    if (auto code = GetDefaultPaperCode(resources)) sources.metric = *code != 1;

  DWORD formCount = 0;
  FORM_INFO_1W* forms = nullptr;
  switch (LoadFormDB(printer, &forms, &formCount)) {
    case FormDBResult::kNoMemory: return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, CustomPapersResult::kNoMemory);
    case FormDBResult::kNone: return CustomPapersResult::kNoForms;
    case FormDBResult::kForms: break;
  }
  // Held until the function returns, because the names in infos are taken from text inside this
  // block.
  const std::unique_ptr<FORM_INFO_1W, void (*)(FORM_INFO_1W*)> formsHeld(forms, &FreeFormDB);
  std::vector<FormInfo> infos;
  infos.reserve(formCount);
  for (DWORD i = 0; i < formCount; ++i) infos.push_back(ToFormInfo(forms[i]));
  sources.forms = infos;

  // Limits both the writes into stored and the span of records handed on.
  const std::size_t n = std::min<std::size_t>(count, kCustomPaperCount);
  // The sources keep pointers into this array, so it has to live until ResolveCustomPapers is
  // done. An entry is set only when its name could be read.
  WCHAR stored[kCustomPaperCount][128];
  for (std::size_t i = 0; i < n; ++i)
    if (GetCustomNameFromRegFor(build, printer, stored[i], 128, int(i))) sources.storedNames[i] = stored[i];
  sources.defaultNames = LoadDefaultCustomNames(resources);

  const BOOL result = ResolveCustomPapers(build, sources, std::span(records, n));
  return result ? CustomPapersResult::kFilled : CustomPapersResult::kNoForms;
}

BOOL GetCustomPapersFor(const BuildPolicy& build, HMODULE resources, HANDLE printer, CustomPaperRecord* records,
                        DWORD count, BOOL metric) {
  return LoadCustomPapersFor(build, resources, printer, records, count, metric) == CustomPapersResult::kFilled;
}

BOOL GetCustomPapers(HMODULE resources, HANDLE printer, CustomPaperRecord* records, DWORD count, BOOL metric) {
  return GetCustomPapersFor(CurrentBuild(), resources, printer, records, count, metric);
}

CustomPapersResult LoadCustomPapers(HMODULE resources, HANDLE printer, CustomPaperRecord* records, DWORD count,
                                    BOOL metric) {
  return LoadCustomPapersFor(CurrentBuild(), resources, printer, records, count, metric);
}

// Stores only the names; sizes are taken from the named form when the papers are loaded again. A
// failed slot does not stop the later ones, but it makes the result FALSE.
BOOL SetCustomPapers(HANDLE printer, const CustomPaperRecord* records, DWORD count) {
  if (records == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  BOOL ok = TRUE;
  for (DWORD i = 0; i < std::min<DWORD>(count, kCustomPaperCount); ++i)
    if (!SetCustomNameToReg(printer, records[i].name, 128, int(i))) ok = FALSE;
  return ok;
}
