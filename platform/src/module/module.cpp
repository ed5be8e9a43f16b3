// LoadLibrary, GetProcAddress, FreeLibrary and module names over dlopen, with reference counts.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>

#include "module/loader.h"
#include "tova/platform/resources_sets.h"
#include "win/codepage.h"
#include "win/module.h"
#include "win/resfmt.h"
#include "win/text.h"

using tova::Fail;

namespace tova::mod {
namespace {

// Keeps a table of loaded modules and answers the Windows module calls from it. A load request is
// located, made canonical and matched against the code already loaded; failing that, the file's
// first bytes decide between dlopen, which gives a code record, and reading its resources, which
// gives a data-file record with a null dl. Name lookups, reference counts and FreeLibrary work on
// the same table under one recursive lock. The program itself is served without a record, so it
// has no count to raise or drop.
constexpr DWORD kKnownLoadFlags = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                                  LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                                  LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
// With one of these flags set, an ELF file goes to LoadData instead of dlopen, so none of its code
// runs. A resource container goes there whatever the flags say.
constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;

// One entry per loaded image, or per data-file load. Records are held through unique_ptr, so a
// record's address stays fixed while the vector grows; data-file handles are built from that
// address.
struct ModuleRecord {
  HMODULE handle = nullptr;
  std::u16string windowsPath;
  std::filesystem::path hostPath;  // canonical
  void* dl = nullptr;              // null for a data-file module
  // Starts at 1 for the load that creates the record. FreeLibrary unloads when it reaches 0.
  unsigned refs = 1;
  // Once set it stays set: FreeLibrary then reports success without touching the count.
  bool pinned = false;
};

// The loader lock: held across dlopen and dlclose, whose constructors and destructors may load and
// free modules themselves (hence recursive).
std::recursive_mutex& LoaderLock() {
  // Allocated and not freed, as is the record table, so that library destructors running at
  // process exit can still load and free modules.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
std::vector<std::unique_ptr<ModuleRecord>>& Records() {
  static auto* records = new std::vector<std::unique_ptr<ModuleRecord>>;
  return *records;
}
// Set when a code load fails and left alone by later successes, so it describes the last such
// failure on this thread.
thread_local std::string t_loaderMessage;

ModuleRecord* Find(HMODULE handle) {
  for (auto& r : Records()) {
    if (r->handle == handle) return r.get();
  }
  return nullptr;
}

// Skips data-file records: a file opened as data must not satisfy a later request to load it as
// code.
ModuleRecord* FindCodeByHost(const std::filesystem::path& host) {
  for (auto& r : Records()) {
    if (r->dl && r->hostPath == host) return r.get();
  }
  return nullptr;
}

HMODULE ImageOfHandle(void* dl) {
  link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  return ImageOf(map->l_ld);  // the dynamic section lies inside the image
}

enum class FileKind { kElf, kContainer, kOther, kMissing };

// Judges by content, not by extension. A file that can't be opened counts as missing.
FileKind KindOf(const std::filesystem::path& host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return FileKind::kMissing;
  BYTE head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // The span covers just the bytes read, so a file shorter than 8 bytes isn't tested against the
  // zero padding.
  std::span<const BYTE> bytes(head, std::size_t(in.gcount()));
  if (res::IsElf(bytes)) return FileKind::kElf;
  if (res::IsContainer(bytes)) return FileKind::kContainer;
  return FileKind::kOther;
}

HMODULE LoadCode(const Location& where, const std::filesystem::path& canonical) {
  // Clears an older error, so that the dlerror call after a failed dlopen reports this failure.
  dlerror();
  void* dl = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = dlerror();
    t_loaderMessage = why ? why : "dlopen failed";
    return Fail(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
  }
  HMODULE image = ImageOfHandle(dl);
  if (!image) {
    dlclose(dl);
    t_loaderMessage = "the loaded image has no base address";
    return Fail(ERROR_BAD_EXE_FORMAT, HMODULE(nullptr));
  }
  if (auto* same = Find(image)) {  // the same image reached through another file name
    // dlopen has added a reference of its own to the image. The existing record already holds one,
    // so the count goes up here and the extra dl reference is given back; a single dlclose in
    // FreeLibrary then stays enough.
    ++same->refs;
    dlclose(dl);
    return image;
  }
  auto record = std::make_unique<ModuleRecord>();
  record->handle = image;
  record->windowsPath = where.windowsPath;
  record->hostPath = canonical;
  record->dl = dl;
  Records().push_back(std::move(record));
  return image;
}

// Makes a new record for each call, without looking for an earlier load of the same file, so two
// data loads of one file give two handles that are freed separately.
HMODULE LoadData(const Location& where, const std::filesystem::path& canonical) {
  DWORD error = 0;
  auto bytes = ReadFileContainer(canonical, error);
  if (!bytes) return Fail(error, HMODULE(nullptr));
  auto owned = std::make_shared<const std::vector<BYTE>>(std::move(*bytes));
  auto record = std::make_unique<ModuleRecord>();
  // A data-file module's handle has the low bit set, as on Windows; the record's address is unique.
  record->handle = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(record.get()) | 1);
  record->windowsPath = where.windowsPath;
  record->hostPath = canonical;
  // A file with no resources still loads, but gets no registered set. The set is built before
  // anything is registered or stored, so a malformed container leaves nothing to undo.
  if (!owned->empty()) {
    auto set = res::MakeResourceSet(*owned, owned);
    if (!set) return Fail(ERROR_BAD_EXE_FORMAT, HMODULE(nullptr));
    res::RegisterSet(record->handle, std::move(set));
  }
  HMODULE handle = record->handle;
  Records().push_back(std::move(record));
  return handle;
}

// dlopen handle for looking up symbols of an image that the loader did not load (the program, or a
// library linked at build time); the caller closes it.
void* ForeignHandle(HMODULE image) {
  if (image == ProgramModule()) return dlopen(nullptr, RTLD_LAZY);
  Dl_info info{};
  // The address must be the image's base, not just somewhere inside it; otherwise it isn't a
  // module handle. RTLD_NOLOAD below then makes sure that the lookup can't bring in a library that
  // isn't already loaded.
  if (!dladdr(image, &info) || info.dli_fbase != image || !info.dli_fname) return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// Copies a name out, cut to the buffer (terminator included) with ERROR_INSUFFICIENT_BUFFER.
template <class Char>
DWORD CopyOut(std::basic_string_view<Char> text, Char* buffer, DWORD size) {
  // For the text "abc", size 4 copies it whole and returns 3. Size 3 stores "ab" and a terminator
  // and returns 3 as well, so a caller tells the two apart by the error. Size 0 writes nothing,
  // which is why a null buffer is allowed with it.
  if (size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  if (text.size() < size) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return DWORD(text.size());
  }
  std::copy(text.begin(), text.begin() + (size - 1), buffer);
  buffer[size - 1] = 0;
  return Fail(ERROR_INSUFFICIENT_BUFFER, size);
}

}  // namespace

// Matches the file name of loaded code modules without regard to case; the first one loaded wins.
// The lock is recursive, so this may be called in the middle of a load on the same thread.
std::optional<Location> LoadedByFileName(std::u16string_view fileName) {
  std::lock_guard g(LoaderLock());
  for (auto& r : Records()) {
    if (r->dl && EqualNoCase(FileNameOf(r->windowsPath), fileName)) return Location{r->windowsPath, r->hostPath, false};
  }
  return std::nullopt;
}

}  // namespace tova::mod

using namespace tova::mod;

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) return Fail(ERROR_INVALID_PARAMETER, HMODULE(nullptr));
  return LoadLibraryW(tova::codepage::FromAnsi(lpLibFileName).c_str());
}

// Checks the table before the file's kind, so code that is already loaded is returned even when
// the flags ask for a data file. The lock is held from the lookup to the new record, which keeps
// two threads from both adding the same image.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName || !*lpLibFileName || hFile || (dwFlags & ~kKnownLoadFlags)) {
    return Fail(ERROR_INVALID_PARAMETER, HMODULE(nullptr));
  }
  std::lock_guard g(LoaderLock());
  DWORD error = 0;
  auto where = Locate(lpLibFileName, error);
  if (!where) return Fail(error, HMODULE(nullptr));
  if (where->hostPath.empty()) return ProgramModule();  // the program's own path
  std::error_code ec;
  // Resolves links and relative parts, so that different spellings of a path meet in one record.
  // If that fails, the located path serves as the key.
  auto canonical = std::filesystem::weakly_canonical(where->hostPath, ec);
  if (ec) canonical = where->hostPath;
  if (auto* loaded = FindCodeByHost(canonical)) {
    if (!loaded->pinned) ++loaded->refs;
    return loaded->handle;
  }
  switch (KindOf(canonical)) {
    case FileKind::kMissing: return Fail(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
    case FileKind::kOther: return Fail(ERROR_BAD_EXE_FORMAT, HMODULE(nullptr));
    case FileKind::kElf:
      if (!(dwFlags & kDataFileFlags)) return LoadCode(*where, canonical);
      return LoadData(*where, canonical);
    case FileKind::kContainer: return LoadData(*where, canonical);
  }
  return Fail(ERROR_BAD_EXE_FORMAT, HMODULE(nullptr));
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName) return Fail(ERROR_INVALID_PARAMETER, FARPROC(nullptr));
  // A value that fits in 16 bits is an ordinal, not a pointer to a name, and must not be read as a
  // string.
  if (IS_INTRESOURCE(lpProcName)) return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));  // no ordinals
  HMODULE image = hModule ? hModule : ProgramModule();
  std::lock_guard g(LoaderLock());
  void* dl = nullptr;
  bool foreign = false;
  if (auto* record = Find(image)) {
    if (!record->dl) return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
    dl = record->dl;
  } else {
    dl = ForeignHandle(image);
    if (!dl) return Fail(ERROR_INVALID_HANDLE, FARPROC(nullptr));
    foreign = true;
  }
  dlerror();
  void* symbol = dlsym(dl, lpProcName);
  // Drops only the reference that ForeignHandle took. The image was loaded before this call and
  // stays mapped, so the symbol remains valid.
  if (foreign) dlclose(dl);
  // dlsym also searches the module's dependencies; only the module's own exports count.
  if (!symbol || ImageOf(symbol) != image) return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (hLibModule == ProgramModule()) return TRUE;
  std::lock_guard g(LoaderLock());
  auto& records = Records();
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->handle == hLibModule; });
  if (it == records.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
  // A count of 2 drops to 1 and the module stays; a count of 1 drops to 0 and it is unloaded
  // below.
  if ((*it)->pinned || --(*it)->refs > 0) return TRUE;
  // The record leaves the table before dlclose runs. Destructors in the library may call
  // FreeLibrary or LoadLibrary themselves, which changes the vector and would invalidate the
  // iterator; they must not find the dying module either.
  std::unique_ptr<ModuleRecord> record = std::move(*it);
  records.erase(it);
  if (record->dl) {
    dlclose(record->dl);  // its resource registration goes with its static destructors
  } else {
    tova::res::UnregisterSet(record->handle);
  }
  return TRUE;
}

// Gives the handle without adding a reference, so the caller must not free it. A bare name is
// compared with file names and anything else with whole Windows paths; the program is tried first,
// and data-file modules are not found by name.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return ProgramModule();
  std::u16string name = NormalizeModuleName(lpModuleName);
  if (name.empty()) return Fail(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
  const std::u16string program = tova::ProgramPath();
  std::lock_guard g(LoaderLock());
  if (IsBareName(name)) {
    if (tova::EqualNoCase(FileNameOf(program), name)) return ProgramModule();
    for (auto& r : Records()) {
      if (r->dl && tova::EqualNoCase(FileNameOf(r->windowsPath), name)) return r->handle;
    }
  } else {
    if (tova::EqualNoCase(program, name)) return ProgramModule();
    for (auto& r : Records()) {
      if (r->dl && tova::EqualNoCase(r->windowsPath, name)) return r->handle;
    }
  }
  return Fail(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return ProgramModule();
  return GetModuleHandleW(tova::codepage::FromAnsi(lpModuleName).c_str());
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (!phModule) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *phModule = nullptr;
  bool pin = dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN;
  bool keepCount = dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // Pinning changes how the module is kept and the other flag asks for no change, so the pair is
  // refused. The output is already null by then.
  if ((dwFlags & ~kKnown) || (pin && keepCount)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Held across the lookup and the increment, so another thread can't free the module between
  // them. GetModuleHandleW takes the same lock again.
  std::lock_guard g(LoaderLock());
  HMODULE image = nullptr;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // With this flag the name argument is an address inside some image, not a string.
    image = ImageOf(lpModuleName);
    if (!image) return Fail(ERROR_MOD_NOT_FOUND, FALSE);
  } else {
    image = GetModuleHandleW(lpModuleName);
    if (!image) return FALSE;
  }
  // The program and libraries that were not loaded through this table have no record; their handle
  // is returned with nothing to count or pin.
  if (auto* record = Find(image)) {
    if (pin) {
      record->pinned = true;
    } else if (!keepCount && !record->pinned) {
      ++record->refs;
    }
  }
  *phModule = image;
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!lpFilename && nSize) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  std::u16string path;
  if (!hModule || hModule == ProgramModule()) {
    path = tova::ProgramPath();
  } else {
    std::lock_guard g(LoaderLock());
    auto* record = Find(hModule);
    if (!record) return Fail(ERROR_MOD_NOT_FOUND, DWORD(0));
    path = record->windowsPath;
  }
  return CopyOut<WCHAR>(path, lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (!lpFilename && nSize) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  // Fetches the wide path into a large buffer first, so that the cut to nSize is made once, on the
  // converted text, and counts bytes of the result.
  std::vector<WCHAR> wide(32768);
  DWORD n = GetModuleFileNameW(hModule, wide.data(), DWORD(wide.size()));
  if (n == 0) return 0;
  std::string text = tova::res::Utf16ToCp1252({wide.data(), n});
  return CopyOut<char>(text, lpFilename, nSize);
}

namespace tova {

// Returns a copy of the calling thread's message; a failure on another thread isn't visible here.
std::string LastLoaderMessage() { return mod::t_loaderMessage; }

}  // namespace tova
