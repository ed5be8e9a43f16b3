// File version information: the RT_VERSION resource (VS_VERSIONINFO) of a module or container file,
// read by path and queried by block name as on Windows.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "win/base.h"
#include "win/resources.h"

// The fixed part of the version information, as it lies in the version block (52 bytes).
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x3F;
inline constexpr DWORD VS_FF_DEBUG = 0x1;
inline constexpr DWORD VS_FF_PRERELEASE = 0x2;
inline constexpr DWORD VS_FF_PATCHED = 0x4;
inline constexpr DWORD VS_FF_PRIVATEBUILD = 0x8;
inline constexpr DWORD VS_FF_INFOINFERRED = 0x10;
inline constexpr DWORD VS_FF_SPECIALBUILD = 0x20;
inline constexpr DWORD VOS_UNKNOWN = 0x0;
inline constexpr DWORD VOS_DOS_WINDOWS32 = 0x10004;
inline constexpr DWORD VOS_NT = 0x40000;
inline constexpr DWORD VOS_NT_WINDOWS32 = 0x40004;
inline constexpr DWORD VOS__WINDOWS32 = 0x4;
inline constexpr DWORD VFT_UNKNOWN = 0;
inline constexpr DWORD VFT_APP = 1;
inline constexpr DWORD VFT_DLL = 2;
inline constexpr DWORD VFT_DRV = 3;
inline constexpr DWORD VFT_STATIC_LIB = 7;
inline constexpr DWORD VFT2_DRV_PRINTER = 1;

// Size of the version block of a file (lpdwHandle, when given, receives 0). A bare file name is
// searched like LoadLibraryW's. 0 with ERROR_FILE_NOT_FOUND when there is no such file,
// ERROR_BAD_EXE_FORMAT when it is neither a module nor a container, ERROR_RESOURCE_DATA_NOT_FOUND /
// ERROR_RESOURCE_TYPE_NOT_FOUND when it carries no version information, ERROR_INVALID_DATA when the
// version block is malformed.
// The calling program's own path (GetModuleFileNameW(nullptr)) names the program image itself when no
// file lies at that path in the machine.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version block into lpData. FALSE with ERROR_INSUFFICIENT_BUFFER when dwLen is smaller
// than the size GetFileVersionInfoSizeW reports (a block is never truncated); otherwise the errors of
// GetFileVersionInfoSizeW.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Finds a value in a version block: "\" gives the VS_FIXEDFILEINFO (length 52 bytes),
// "\VarFileInfo\Translation" the array of {language, code page} words (length in bytes),
// "\StringFileInfo\<language><code page>\<name>" (e.g. "\StringFileInfo\040904b0\FileVersion") the
// terminated text (length in characters including the terminator). Names compare without case.
// *lplpBuffer points into pBlock. FALSE (last error ERROR_RESOURCE_TYPE_NOT_FOUND) when the value is
// missing or the block is malformed.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

namespace tova {

// What a VERSIONINFO resource holds; BuildVersionResource gives its VS_VERSIONINFO bytes (for tests
// and tools that make files of a given version).
struct VersionSpec {
  std::array<WORD, 4> fileVersion{};  // major, minor, build, revision
  std::array<WORD, 4> productVersion{};
  DWORD fileFlagsMask = VS_FFI_FILEFLAGSMASK;
  DWORD fileFlags = 0;
  DWORD fileOS = VOS_NT_WINDOWS32;
  DWORD fileType = VFT_DLL;
  DWORD fileSubtype = 0;
  WORD language = 0x0409;
  WORD codePage = 1200;
  std::vector<std::pair<std::u16string, std::u16string>> values;  // StringFileInfo name, text
};
std::vector<BYTE> BuildVersionResource(const VersionSpec& spec);
// The RT_VERSION resource (id 1) of a container, for WriteResourceFile.
ResourceFileEntry VersionResource(const VersionSpec& spec);

}  // namespace tova
