// UTF-16 text helpers used across the layer and the modules (the lstr* family and conversions).
#pragma once

#include <string>
#include <string_view>

#include "win/base.h"

int lstrlenW(LPCWSTR s);
int lstrlenA(LPCSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);  // copies at most max-1 units, always terminates
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);  // ASCII and Latin-1 letters compared without case

namespace tova {

// UTF-8 from and to UTF-16; what is malformed (overlong forms, surrogates, values beyond U+10FFFF,
// lone surrogates) becomes U+FFFD.
std::string ToUtf8(std::u16string_view s);
std::u16string ToUtf16(std::string_view utf8);
// The same, appending to `out`; with `strict`, false at the first malformed sequence instead (`out`
// then holds what came before it).
bool DecodeUtf8(std::string_view s, bool strict, std::u16string& out);
bool EncodeUtf8(std::u16string_view s, bool strict, std::string& out);
// Length of a terminated UTF-16 string, reading at most max units.
std::size_t BoundedLength(const WCHAR* s, std::size_t max);
// Upper-cases ASCII and Latin-1 letters (enough for the names the system compares).
WCHAR UpperChar(WCHAR c);
std::u16string Upper(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
// The Win32 string result: copies `s` with its terminator when `size` units hold both and returns
// its length; else (or with no buffer) returns the units needed, terminator included.
DWORD CopyOutString(std::u16string_view s, DWORD size, LPWSTR buffer);

}  // namespace tova
