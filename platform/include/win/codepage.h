// Code pages: the machine's ANSI code page 1252 (Western European) and UTF-8, with the Win32
// conversion calls and the helpers the layer itself converts 8-bit text with.
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_1252 = 1252;  // our name for the numeric page
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_COMPOSITECHECK = 0x200;
inline constexpr DWORD WC_DEFAULTCHAR = 0x40;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// The ANSI code page of the machine: 1252. The OEM page is 850 (not convertible here).
UINT GetACP();
UINT GetOEMCP();

// Converts `srcBytes` bytes (-1: up to and including the terminating zero) of `codePage` text.
// With `dstChars` 0 returns the number of UTF-16 units needed and writes nothing.
// 0 with ERROR_INSUFFICIENT_BUFFER when the output is too small, ERROR_INVALID_PARAMETER for a
// null source, a zero source length or an unsupported code page, ERROR_INVALID_FLAGS for flags
// the page does not take, ERROR_NO_UNICODE_TRANSLATION for a bad UTF-8 sequence under
// MB_ERR_INVALID_CHARS (otherwise each bad byte becomes U+FFFD).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars);

// Converts `srcChars` UTF-16 units (-1: up to and including the terminator). A character that
// code page 1252 cannot hold becomes `defaultChar` (null: '?') and sets *usedDefaultChar; a
// surrogate pair becomes one default character. For CP_UTF8 both must be null (else
// ERROR_INVALID_PARAMETER); a lone surrogate becomes U+FFFD, or fails with
// ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS. Size query and errors as above.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

namespace tova::codepage {

// Code page 1252 <-> UTF-16. Every byte maps to one unit (the five unassigned bytes 0x81, 0x8D,
// 0x8F, 0x90, 0x9D to the C1 controls of the same value), so all 256 bytes round-trip.
char16_t Decode1252(unsigned char byte);
// The 1252 byte of a unit, or -1 when the page has none.
int Encode1252(char16_t unit);

std::u16string FromAnsi(std::string_view text);
// Units without a 1252 byte become `defaultChar`; *usedDefault is set when that happened.
std::string ToAnsi(std::u16string_view text, char defaultChar = '?', bool* usedDefault = nullptr);

}  // namespace tova::codepage
