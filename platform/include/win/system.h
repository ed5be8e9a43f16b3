// The simulated system: Windows version and flavour, Windows and system folders, environment
// variables, computer and user name.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOEXA) == 156);
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using LPOSVERSIONINFOEXA = OSVERSIONINFOEXA*;

// Fills the record for the configured flavour. dwOSVersionInfoSize must be the size of the plain or
// the EX record (the EX fields are filled only for the latter); else ERROR_INSUFFICIENT_BUFFER.
//   9x: 4.10 build 0x040A08AE (2222) " A", VER_PLATFORM_WIN32_WINDOWS
//   nt4: 4.0.1381 "Service Pack 6"; w2k: 5.0.2195 "Service Pack 4"; xp: 5.1.2600 "Service Pack 2"
BOOL GetVersionExW(LPOSVERSIONINFOW versionInformation);
BOOL GetVersionExA(LPOSVERSIONINFOA versionInformation);

// The machine's folders (tova::machine). Lengths as Win32: characters copied without the
// terminator, or the size needed with it when the buffer is too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// The process's environment of the simulated machine (not the host's), names compared without
// case. It starts with SystemRoot and windir (the Windows folder), SystemDrive, TEMP and TMP (the
// machine's temp folder), COMPUTERNAME, USERNAME and USERPROFILE.
// Not set: 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A NULL value removes the variable. A name that is empty or holds "=": ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces %NAME% by the variable's value (unknown names stay as written). Returns the characters
// needed including the terminator; copies only when they fit.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// size in: the buffer's characters; out: the length copied, or (ERROR_BUFFER_OVERFLOW) the size
// needed with the terminator.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
// size out: the length including the terminator, also on ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

namespace tova::system {

enum class Flavour { Win9x, NT4, W2K, XP };

// From env TOVA_WINDOWS ("9x", "nt4", "w2k", "xp"; default nt4) unless a test set one.
Flavour CurrentFlavour();
void SetFlavour(Flavour flavour);
void ResetFlavour();  // back to the environment's choice

void SetComputerName(std::u16string_view name);  // default "TOVAHOST"
void SetUserName(std::u16string_view name);      // default "user"
// Back to the starting environment, computer and user name.
void ResetEnvironment();

// Whether the process that started this one has ended since this one started.
bool StarterEnded();

}  // namespace tova::system
