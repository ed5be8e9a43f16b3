// The module loader's private interface: the program image, name resolution and reading a file's
// resources without loading it (shared with the version functions).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tova/platform/resources_sets.h"
#include "win/base.h"

namespace tova::mod {

// Images are known to the resource sets, which are keyed by them.
using res::ImageOf;
using res::ProgramModule;

// A module name as the loader compares it: "/" turned into "\", ".DLL" added when the file name has
// no extension, a final "." dropped. Empty when the name has no file name.
std::u16string NormalizeModuleName(std::u16string_view name);
// True when the name has no folder.
bool IsBareName(std::u16string_view normalized);
// The file name part of a Windows path.
std::u16string_view FileNameOf(std::u16string_view path);

// Where a module name leads.
struct Location {
  std::u16string windowsPath;
  std::filesystem::path hostPath;  // empty: no file, the program image itself (isProgram)
  bool isProgram = false;
};
// Resolves a name as LoadLibraryW does (see win/module.h). Call with the loader lock held when the
// result is used to load. nullopt with the error to report.
std::optional<Location> Locate(std::u16string_view name, DWORD& error);
// A module loaded normally whose Windows file name is `fileName` (without regard to case).
std::optional<Location> LoadedByFileName(std::u16string_view fileName);

// The resource container of a file: the container file itself, or a shared object's compiled
// container section (empty vector when it has none). nullopt with the error (ERROR_FILE_NOT_FOUND,
// ERROR_BAD_EXE_FORMAT, ERROR_NOT_ENOUGH_MEMORY) otherwise.
std::optional<std::vector<BYTE>> ReadFileContainer(const std::filesystem::path& hostPath, DWORD& error);

}  // namespace tova::mod
