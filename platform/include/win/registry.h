// The registry of the simulated machine: the HKLM and HKEY_USERS trees in one SQLite database in
// the machine root, shared safely by every process that uses the same root. Win32 calls with
// Win32 result codes (the functions return the code; they do not set the last error).
// Every call fails with ERROR_REGISTRY_CORRUPT when the root's database is damaged (a file that is
// no registry database, damaged pages, an empty file, a log without its database; a damaged log is
// kept aside under another name and fails the call that finds it), and with
// ERROR_BADDB when it cannot be opened or made; a root without a database is a fresh machine.
// Written data reach the database file when the root is closed (machine::CloseRoot, SetRoot,
// process end), so the file alone then holds them.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

// Predefined keys, with the values Win32 gives them (sign-extended 32-bit constants).
#define TOVA_PREDEFINED_HKEY(v) \
  (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(v)))))
#define HKEY_CLASSES_ROOT TOVA_PREDEFINED_HKEY(0x80000000u)  // HKLM\SOFTWARE\Classes
#define HKEY_CURRENT_USER TOVA_PREDEFINED_HKEY(0x80000001u)  // HKEY_USERS\<the one user>
#define HKEY_LOCAL_MACHINE TOVA_PREDEFINED_HKEY(0x80000002u)
#define HKEY_USERS TOVA_PREDEFINED_HKEY(0x80000003u)

using REGSAM = DWORD;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                         KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK;
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// Options and dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;  // accepted; keys are kept like any other
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens a subkey (null or "" opens another handle to `key` itself). Names are compared without
// regard to case and may hold "\"-separated paths; a leading "\" gives ERROR_BAD_PATHNAME.
// ERROR_FILE_NOT_FOUND when missing; ERROR_ACCESS_DENIED when write rights are asked for a key
// that is read-only for a caller who is not an administrator.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);  // all access
// Opens or creates every missing key of the path; *disposition tells which happened.
// The security attributes are not used. Creating needs KEY_CREATE_SUB_KEY on a handle given as `key`
// when the first missing key is its direct child.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);

// Reads a value (null or "" name: the default value). With null `data` and non-null `size`,
// stores the size and succeeds; with a too-small buffer stores the size and gives
// ERROR_MORE_DATA. ERROR_FILE_NOT_FOUND when missing, ERROR_ACCESS_DENIED without
// KEY_QUERY_VALUE, ERROR_KEY_DELETED when the key was deleted under the handle.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// As the W form; texts (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) come back in code page 1252 and
// their size counts bytes of that form.
LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Stores `size` bytes as given. ERROR_ACCESS_DENIED without KEY_SET_VALUE.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// Texts are taken in code page 1252 and stored as UTF-16.
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
LONG RegDeleteValueA(HKEY key, LPCSTR name);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some, as on NT).
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes the subkey with everything below it; with a null subkey, the values and subkeys of
// `key` itself. The handle needs KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS.
LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Subkeys in alphabetical order without regard to case; values in the order they were created.
// `nameChars` gives the buffer in characters and returns the name's length without terminator;
// a too-small name buffer gives ERROR_MORE_DATA; past the end ERROR_NO_MORE_ITEMS.
// `lastWriteTime` receives the time of the last change when not null.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD size);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD size);
// Counts and maximum lengths (characters without terminator; data in bytes).
LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                      LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime);

namespace tova::registry {

// Whether the calling process runs as an administrator (default: yes). Keys marked read-only
// refuse write access to processes that are not.
void SetCallerIsAdministrator(bool administrator);
bool CallerIsAdministrator();
// Marks a key (and everything below it) read-only for callers who are not administrators, as
// Windows protects HKLM from ordinary users. ERROR_FILE_NOT_FOUND when the key is missing.
LONG SetReadOnlyForUsers(HKEY root, std::u16string_view subKey, bool readOnly);
// What the last call that failed with ERROR_REGISTRY_CORRUPT met, in words that name the files:
// the database and the damage, or a damaged log, the name it was kept under and what was kept.
// Empty when no call has met damage.
std::string Damage();
// For fuzz targets and other tests that run in one process: from now on the process keeps the
// registry of each machine root in memory, made fresh (empty, as a new root's) on the root's first
// use and kept until the process ends, instead of in the root's database file (emptying the root's
// folder later leaves it as it is). Nothing is written to the root's files and no other process
// sees it, so a program it starts (a service, a helper) reads the root's database file, not this
// registry. For the whole process; it cannot be undone.
void KeepInMemory();

}  // namespace tova::registry
