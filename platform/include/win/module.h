// Modules loaded by name: LoadLibrary, GetProcAddress, FreeLibrary and the module names, over dlopen.
//
// A module handle (HMODULE) is the base address of the loaded image, as on Windows; a module loaded
// as a data file has the low bit set. Windows paths map into the machine root (tova::machine::MapPath);
// the file found there is an ELF shared object (a copy or symlink made at install time, see
// tova::InstallModuleFile) or a resource container file (win/resources.h).
//
// A bare name (no folder) gets ".DLL" when it has no extension, and is searched in this order:
//   1. modules already loaded under that file name;
//   2. the folder of the calling program (tova::ProgramPath);
//   3. the machine's system folder (C:\WINNT\system32);
//   4. the build's bin folder, env TOVA_BIN (default: the folder of the running executable), where
//      deliverables lie as "<NAME>.so": "TOVM2RDN.DLL" or "TOVM2RDN" finds "TOVM2RDN.so" (case is
//      ignored). Such a module's Windows path is the system folder + "\" + the requested name.
//
// The calling program's path (GetModuleFileNameW(nullptr)): env TOVA_PROGRAM_PATH when set, else
// "C:\Program Files\<executable file name>.EXE"; tests and launchers set it with tova::SetProgramPath.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "win/base.h"

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x1;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x20;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x40;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// Loads a module (reference counted: loading a loaded module again returns the same handle). A
// container file loads as a resource-only module. Null with ERROR_MOD_NOT_FOUND when no file is
// found (or the shared object cannot be loaded; tova::LastLoaderMessage tells why),
// ERROR_BAD_EXE_FORMAT when the file is neither a module nor a container, ERROR_INVALID_PARAMETER for
// an empty name.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);  // the name in code page 1252
// LOAD_LIBRARY_AS_DATAFILE (and _EXCLUSIVE, LOAD_LIBRARY_AS_IMAGE_RESOURCE): the file's resources
// only, nothing of it runs: a shared object's compiled resources are read from the file. A module
// already loaded normally is returned as it is (its reference count grows). hFile must be null.
// DONT_RESOLVE_DLL_REFERENCES and LOAD_WITH_ALTERED_SEARCH_PATH load as without them; other flags
// fail with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Exported extern "C" names of a module loaded normally (not of its dependencies). hModule null is
// the program. Null with ERROR_PROC_NOT_FOUND for a missing name, an ordinal or a data-file module,
// ERROR_INVALID_HANDLE for an unknown module.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Drops one reference; the module is unloaded when none is left. FALSE with ERROR_INVALID_HANDLE for
// a handle that names no loaded module. The program's own handle is never unloaded.
BOOL FreeLibrary(HMODULE hLibModule);
// Null gives the program. A name is compared with the loaded modules' Windows paths, or with their
// file names when it has no folder (".DLL" added when it has no extension). No reference is added.
// Null with ERROR_MOD_NOT_FOUND when nothing matches.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: the module holding an address (a module finds its own
// handle this way). Adds a reference unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The Windows path of a loaded module; null or the program's handle gives the program's path. Returns
// the characters copied without the terminator; when nSize is too small, copies nSize - 1 characters,
// terminates, returns nSize and sets ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for an
// unknown module.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

namespace tova {

// The calling program's Windows path, e.g. u"C:\\Programs\\WINWORD.EXE" (see the top of this header).
void SetProgramPath(std::u16string_view windowsPath);
std::u16string ProgramPath();

// Places a built shared object (or any file) at a Windows path of the machine: a symbolic link to
// hostPath, or a copy where links cannot be made. Folders are created; an existing file is replaced.
BOOL InstallModuleFile(std::u16string_view windowsPath, const std::filesystem::path& hostPath);

// The build's bin folder (env TOVA_BIN, else the folder of the running executable).
std::filesystem::path BinFolder();

// Why the last LoadLibrary* of this thread failed to load a shared object (the loader's message).
std::string LastLoaderMessage();

}  // namespace tova
