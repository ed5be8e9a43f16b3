// The file area's own state: the open-file table (sharing), kept attributes and path resolution.
// File objects themselves are in tova/platform/file_object.h.
#pragma once

#include <atomic>
#include <filesystem>
#include <span>
#include <string>

#include "tova/platform/file_object.h"
#include "win/file.h"

namespace tova::file {

// Read, write and delete rights that an access mask carries, for sharing checks.
bool WantsRead(DWORD access);
bool WantsWrite(DWORD access);
bool WantsDelete(DWORD access);

// --- Open-file table: one entry per open of a disk file, keyed by its host path. ---
// Adds an open when it is compatible with the others (else ERROR_SHARING_VIOLATION); `truncates`
// also refuses when the file is mapped (ERROR_USER_MAPPED_FILE).
DWORD RegisterOpen(const std::filesystem::path& host, DWORD access, DWORD share, bool truncates, std::uint64_t& id);
void UnregisterOpen(std::uint64_t id);
void NoteOpenMapped(std::uint64_t id, int delta);
// The host path the open refers to now (renames move it).
std::filesystem::path OpenPath(std::uint64_t id);
// ERROR_SUCCESS when every open of `host` (or of anything below it) allows deletion.
DWORD CheckDeletable(const std::filesystem::path& host);
// The file at `host` was deleted or replaced: its opens keep their handles but no longer name it.
void DetachOpens(const std::filesystem::path& host);
// A rename moved `from` to `to` (a file or a folder with its contents).
void MoveOpensAndAttributes(const std::filesystem::path& from, const std::filesystem::path& to);

// --- Attributes beyond READONLY, kept per host path for the process. ---
DWORD KeptAttributes(const std::filesystem::path& host);
void KeepAttributes(const std::filesystem::path& host, DWORD attributes);
void DropAttributes(const std::filesystem::path& host);
// Every attribute of an existing file or folder, or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOf(const std::filesystem::path& host);

// --- Paths. ---
std::u16string CurrentDir();
void SetCurrentDir(std::u16string dir);
// A Windows path made absolute against the current directory, with "." and ".." removed.
std::u16string FullPath(std::u16string_view path);
struct Resolved {
  std::u16string full;         // Windows form
  std::filesystem::path host;  // inside the machine root
};
// Reads and resolves a path argument. Failure (NULL, empty, too long, characters Windows does not
// allow) records the error and returns false.
bool Resolve(LPCWSTR path, Resolved& out);
// ERROR_PATH_NOT_FOUND when the folder of `host` is missing, else ERROR_FILE_NOT_FOUND.
DWORD NotFoundError(const std::filesystem::path& host);
// Maps an errno value to a Win32 error for an operation on `host`.
DWORD ErrorFromErrno(int error, const std::filesystem::path& host);

// FILETIME <-> host times.
FILETIME FileTimeFromTimespec(const struct timespec& ts);
struct timespec TimespecFromFileTime(const FILETIME& ft);

}  // namespace tova::file
