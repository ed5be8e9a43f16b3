// Files, directories, find, temporary names, file mapping and device names.
//
// Windows paths map into the machine root (tova::machine::MapPath); relative paths are taken from
// the layer's current directory (default "C:\"). Names on disk are lower case, so names found by
// FindFirstFileW come back in lower case; all comparisons ignore case.
//
// Sharing: opens of one file in this process are checked against each other's access and share
// modes as on Windows (ERROR_SHARING_VIOLATION); deleting, renaming or replacing an open file needs
// FILE_SHARE_DELETE from every open. That is how a file "in use" shows: hold it open without
// FILE_SHARE_WRITE and CopyFileW onto it fails.
//
// Attributes: FILE_ATTRIBUTE_READONLY is kept in the file's host permissions (it survives the
// process) and is enforced by the layer itself (also when the tests run as root); HIDDEN, SYSTEM,
// ARCHIVE and TEMPORARY are kept for the life of the process. A file with none reports
// FILE_ATTRIBUTE_NORMAL. Creation times cannot be set; they report the host's birth time when it
// has one, else the last write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD FILE_READ_DATA = 0x1;
inline constexpr DWORD FILE_WRITE_DATA = 0x2;
inline constexpr DWORD FILE_APPEND_DATA = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Overlapped requests complete at once: ReadFile/WriteFile then use Offset/OffsetHigh as position,
// store the status in Internal and the byte count in InternalHigh, set hEvent and return TRUE.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Errors: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a folder on the way is missing),
// ERROR_FILE_EXISTS (CREATE_NEW), ERROR_ACCESS_DENIED (a folder, or writing a read-only file),
// ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER. CREATE_ALWAYS and
// OPEN_ALWAYS on an existing file succeed with last error ERROR_ALREADY_EXISTS, else 0. Names
// "\\.\NAME" (and bare registered device names such as "LPT1:") open a registered device.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// The 8-bit name is taken as Latin-1.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Reading at the end gives TRUE with 0 bytes. Without read (write) access: ERROR_ACCESS_DENIED.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Returns the new position's low 32 bits (high bits through distanceHigh when given). Failure:
// INVALID_SET_FILE_POINTER with ERROR_NEGATIVE_SEEK or ERROR_INVALID_PARAMETER; when a valid
// position's low word is 0xFFFFFFFF the last error is 0.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
// Cuts or extends the file at the current position. ERROR_USER_MAPPED_FILE when a mapping of the
// file would lose pages.
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);  // INVALID_FILE_SIZE on failure
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
// Reaches the handle's device; a plain file answers ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

BOOL DeleteFileW(LPCWSTR fileName);
// Copies contents, attributes (read-only included) and the last-write time.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
// An existing target: ERROR_ALREADY_EXISTS.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
// MOVEFILE_DELAY_UNTIL_REBOOT records the move (a NULL new name: a deletion) in the machine's
// pending-operations list (tova::file::PendingRenames) and touches no file.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);  // ERROR_ALREADY_EXISTS
BOOL RemoveDirectoryW(LPCWSTR pathName);     // ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file
DWORD GetFileAttributesW(LPCWSTR fileName);  // INVALID_FILE_ATTRIBUTES on failure
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// Wildcards "*" and "?" in the last component, compared without case ("*.*" matches every name,
// "name.*" also "name"); "." and ".." are listed in folders other than a drive's root. Entries come
// in name order. No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; the end of the list:
// FindNextFileW FALSE with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// The first of the environment's TMP and TEMP that is set, else the machine's temp folder, with a
// trailing "\". Lengths as Win32: characters copied without the terminator, or the size needed
// with it when the buffer is too small.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// path\PPPhhhh.TMP with the first three characters of the prefix and hexadecimal digits. unique 0:
// a free number is chosen and the file created empty; otherwise only the name is made. The buffer
// holds MAX_PATH characters. Returns the number used; 0 with ERROR_DIRECTORY when the folder does
// not exist.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
// Resolves against the current directory and removes "." and ".." (not beyond the root).
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR pathName);

// File mapping. INVALID_HANDLE_VALUE as the file makes shared memory of the given size (not 0).
// From a file, size 0 means the file's size (an empty file: ERROR_FILE_INVALID) and a larger size
// grows a PAGE_READWRITE file. Named mappings share the namespace of events and mutexes.
inline constexpr DWORD SEC_COMMIT = 0x08000000;
inline constexpr DWORD FILE_MAP_COPY = 0x1;
inline constexpr DWORD FILE_MAP_WRITE = 0x2;
inline constexpr DWORD FILE_MAP_READ = 0x4;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Offsets are multiples of 65536 (ERROR_MAPPED_ALIGNMENT); size 0 maps to the end; a view beyond
// the mapping: ERROR_ACCESS_DENIED; FILE_MAP_WRITE of a read-only mapping: ERROR_ACCESS_DENIED.
// Every view is its own address range showing the same data.
LPVOID MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID baseAddress);  // ERROR_INVALID_ADDRESS unless a view's base
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T numberOfBytesToFlush);

namespace tova {

// Device names. A driver or simulated port registers the name it is opened by; CreateFileW of
// "\\.\NAME" (or of the bare NAME, with or without a trailing ":") then calls the factory, and
// ReadFile, WriteFile, DeviceIoControl and FlushFileBuffers on the handle reach the object it
// returned. The object is destroyed when its last handle is closed. Calls may come from several
// threads at once; a device that cannot take that serialises them itself. Each method returns a
// Win32 error code (ERROR_SUCCESS when done).
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  virtual DWORD Read(std::span<BYTE> buffer, DWORD& bytesRead);
  virtual DWORD Write(std::span<const BYTE> data, DWORD& bytesWritten);
  // `in` and `out` may be the same memory (buffered controls pass one buffer both ways).
  virtual DWORD IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out, DWORD& bytesReturned);
  virtual DWORD Flush();
};

struct DeviceOpenRequest {
  std::u16string name;  // as the caller wrote it
  DWORD access;
  DWORD shareMode;
  DWORD disposition;
  DWORD flags;
};

// Returns the opened device, or null and the reason in `error`.
using DeviceFactory = std::function<std::unique_ptr<DeviceFile>(const DeviceOpenRequest& request, DWORD& error)>;

// Names are "\\.\NAME" or "NAME", compared without case. False when the name is taken.
bool RegisterDevice(std::u16string_view name, DeviceFactory factory);
bool UnregisterDevice(std::u16string_view name);

}  // namespace tova

namespace tova::file {

// A move or deletion waiting for the next start of Windows.
struct PendingRename {
  std::u16string source;  // full Windows path
  std::u16string target;  // full Windows path; empty: delete the source
  bool replaceExisting;
};

// The pending operations kept in the machine root, oldest first.
std::vector<PendingRename> PendingRenames();
// The same list in the form Windows keeps in the registry value PendingFileRenameOperations:
// for each entry "\??\source" NUL, then "!" when it replaces, "\??\target" (nothing for a
// deletion) NUL; a final NUL ends the list.
std::u16string PendingRenamesMultiSz();
void ClearPendingRenames();
// Carries the list out as a restart would (deletions, moves; a move onto an existing file only with
// replaceExisting), then clears it. Returns how many operations succeeded.
std::size_t RunPendingRenames();

}  // namespace tova::file

namespace tova::fault {

// After `skip` further successful WriteFile calls on disk files, the next `count` fail with
// `error` and write nothing (count 0 = all until reset).
void FailFileWrites(std::uint64_t skip, std::uint64_t count = 1, DWORD error = ERROR_DISK_FULL);
void ResetFileWriteFaults();

}  // namespace tova::fault
