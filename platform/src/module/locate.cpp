// Where module names lead: the program's path, the search for bare names, the bin folder, placing
// built modules into the machine, and reading a file's resources without loading it.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "module/loader.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resfmt.h"
#include "win/text.h"

namespace tova {
namespace {

// Turns module names into a Windows path paired with a host file, and reads the resource bytes of
// such a file. A name with a folder is tried only at that place; a bare name goes through the
// loaded modules, the program's folder, the system directory and finally the bin folder. The
// program's path steers this search: it is set from outside or worked out on first use, then kept
// under its own lock. Reading a container takes a host path directly and uses none of the search.
std::mutex g_programLock;
std::u16string g_programPath;  // empty: not yet decided

// A failed read yields an empty path instead of an exception; the program name then falls back to
// PROGRAM.
std::filesystem::path ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::u16string DefaultProgramPath() {
  if (const char* env = std::getenv("TOVA_PROGRAM_PATH"); env && *env) return ToUtf16(env);
  std::u16string name = ToUtf16(ExecutablePath().filename().string());
  if (name.empty()) name = u"PROGRAM";
  // The length test comes first because `size - 4` would wrap for shorter names. "tool" becomes
  // "tool.EXE", while "tool.exe" stays as it is.
  if (name.size() < 4 || !EqualNoCase(std::u16string_view(name).substr(name.size() - 4), u".EXE")) name += u".EXE";
  return u"C:\\Program Files\\" + name;
}

}  // namespace

// An empty path makes the next ProgramPath call work out the default again.
void SetProgramPath(std::u16string_view windowsPath) {
  std::lock_guard g(g_programLock);
  g_programPath = windowsPath;
}

// Returns a copy made under the lock, so a later SetProgramPath can't change the string a caller
// is using.
std::u16string ProgramPath() {
  std::lock_guard g(g_programLock);
  if (g_programPath.empty()) g_programPath = DefaultProgramPath();
  return g_programPath;
}

std::filesystem::path BinFolder() {
  if (const char* env = std::getenv("TOVA_BIN"); env && *env) return env;
  return ExecutablePath().parent_path();
}

BOOL InstallModuleFile(std::u16string_view windowsPath, const std::filesystem::path& hostPath) {
  std::error_code ec;
  // A relative link target would be resolved from the link's own folder, not from the working
  // directory.
  auto source = std::filesystem::absolute(hostPath, ec);
  if (ec || !std::filesystem::is_regular_file(source, ec)) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
  auto target = machine::MapPath(windowsPath);
  std::filesystem::create_directories(target.parent_path(), ec);
  // create_symlink fails on an existing name, so an earlier module has to go first. Each call
  // overwrites `ec`, so trouble in these preparations shows up only if linking fails as well.
  std::filesystem::remove(target, ec);
  std::filesystem::create_symlink(source, target, ec);
  // Where links can't be made a copy serves instead, but it doesn't follow later changes to the
  // source.
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(ERROR_ACCESS_DENIED, FALSE);
  }
  return TRUE;
}

namespace mod {
namespace {

constexpr std::uintmax_t kMaxImageFile = std::uintmax_t(1) << 30;

// Follows symbolic links, so modules placed by InstallModuleFile count as files; an error counts
// as no file.
bool IsFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::u16string FolderOf(std::u16string_view path) {
  auto cut = path.find_last_of(u"\\");
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, cut));
}

// "<stem>.so" or the exact name, without regard to case, in the bin folder.
std::optional<std::filesystem::path> FindInBin(std::u16string_view fileName) {
  // Cuts at the last dot: "NET.CORE.DLL" looks for "NET.CORE.so". Without a dot the whole name is
  // the stem.
  std::u16string_view stem = fileName.substr(0, fileName.find_last_of(u'.'));
  std::error_code ec;
  // If the folder can't be opened the loop simply doesn't run. Entries come in no fixed order, so
  // when both forms of a name are present either may be returned.
  for (const auto& entry : std::filesystem::directory_iterator(BinFolder(), ec)) {
    std::u16string candidate = ToUtf16(entry.path().filename().string());
    bool match = EqualNoCase(candidate, fileName) || EqualNoCase(candidate, std::u16string(stem) + u".so");
    if (match && IsFile(entry.path())) return entry.path();
  }
  return std::nullopt;
}

}  // namespace

std::u16string_view FileNameOf(std::u16string_view path) {
  auto cut = path.find_last_of(u"\\");
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

std::u16string NormalizeModuleName(std::u16string_view name) {
  std::u16string path(name);
  for (auto& c : path) {
    if (c == u'/') c = u'\\';
  }
  // `file` is a view into `path`, so it must not be used once the length of `path` changes below.
  // "sub/net" becomes "sub\net.DLL" and "NET." becomes "NET".
  std::u16string_view file = FileNameOf(path);
  if (file.empty() || file == u".") return {};
  if (file.back() == u'.') {
    path.pop_back();  // "NAME." asks for a name without extension
  } else if (file.find(u'.') == std::u16string_view::npos) {
    path += u".DLL";
  }
  return path;
}

bool IsBareName(std::u16string_view normalized) {
  // The colon counts too, so "C:NET.DLL" is not searched for in the folders.
  return normalized.find_first_of(u"\\:") == std::u16string_view::npos;
}

std::optional<Location> Locate(std::u16string_view name, DWORD& error) {
  const std::u16string path = NormalizeModuleName(name);
  if (path.empty()) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  const std::u16string_view file = FileNameOf(path);
  const std::u16string program = ProgramPath();

  // A real file wins even at the program's own path; the image without a host path is the answer
  // only when no file is there.
  auto at = [&](const std::u16string& windowsPath) -> std::optional<Location> {
    auto host = machine::MapPath(windowsPath);
    if (IsFile(host)) return Location{windowsPath, host, false};
    if (EqualNoCase(windowsPath, program)) return Location{windowsPath, {}, true};
    return std::nullopt;
  };

  if (!IsBareName(path)) {
    if (auto found = at(path)) return found;
    error = ERROR_MOD_NOT_FOUND;
    return std::nullopt;
  }
  // Asked before the disk, so a bare name keeps leading to the module already loaded even if a
  // file of that name has since appeared in a searched folder.
  if (auto loaded = LoadedByFileName(file)) return loaded;
  // The program's folder comes first, so a module there hides one of the same name in the system
  // directory.
  for (const auto& folder : {FolderOf(program), machine::SystemDirectory()}) {
    if (folder.empty()) continue;
    if (auto found = at(folder + u"\\" + path)) return found;
  }
  // A bin file is reported as if it lay in the system directory: "NET.DLL" may come with the host
  // file "net.so".
  if (auto host = FindInBin(file)) return Location{machine::SystemDirectory() + u"\\" + path, *host, false};
  error = ERROR_MOD_NOT_FOUND;
  return std::nullopt;
}

std::optional<std::vector<BYTE>> ReadFileContainer(const std::filesystem::path& hostPath, DWORD& error) {
  std::error_code ec;
  auto size = std::filesystem::file_size(hostPath, ec);
  if (ec) {
    error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  // Tested before the buffer is allocated, so a huge file is refused without asking for its size
  // in memory.
  if (size > kMaxImageFile) {
    error = ERROR_BAD_EXE_FORMAT;
    return std::nullopt;
  }
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  std::vector<BYTE> bytes;
  try {
    bytes.resize(std::size_t(size));
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  // Keeps only what was really read, in case the file became shorter after its size was taken.
  bytes.resize(std::size_t(in.gcount()));
  if (res::IsContainer(bytes)) {
    std::size_t total = res::ContainerSize(bytes);
    if (total == 0 || !res::ParseContainer(bytes)) {
      error = ERROR_BAD_EXE_FORMAT;
      return std::nullopt;
    }
    // Anything that follows the container in the file is dropped.
    bytes.resize(total);
    return bytes;
  }
  if (res::IsElf(bytes)) {
    auto section = res::FindElfSection(bytes, res::kElfSectionName);
    if (!section) return std::vector<BYTE>{};  // a module without resources
    std::size_t total = res::ContainerSize(*section);
    if (total == 0 || !res::ParseContainer(section->first(total))) {
      error = ERROR_BAD_EXE_FORMAT;
      return std::nullopt;
    }
    // The section may be longer than its container, so just the first `total` bytes are copied
    // out.
    return std::vector<BYTE>(section->begin(), section->begin() + std::ptrdiff_t(total));
  }
  error = ERROR_BAD_EXE_FORMAT;
  return std::nullopt;
}

}  // namespace mod
}  // namespace tova
