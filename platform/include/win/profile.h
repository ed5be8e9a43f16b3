// INI profile functions over 8-bit (code page 1252) files of the machine root. A file name without
// a folder is taken from the Windows directory; other names map through tova::machine::MapPath.
// Section and key names compare without regard to case; the first match counts.
#pragma once

#include "win/base.h"

// Reads one value (surrounding blanks and one pair of matching quotes removed). With a null key,
// the section's key names; with a null section, all section names: each followed by a zero and
// the list by a second zero. A missing key gives `defaultValue` (null: "") without trailing blanks.
// Returns the characters written without the final zero. A value that does not fit is cut and the
// result is size - 1; a list that does not fit is cut, ends in two zeros and the result is size - 2.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
// The value as a decimal number (optional sign, digits up to the first other character; no digits
// give 0); `defaultValue` when the key is missing.
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// The section's lines as "key=value" texts, each followed by a zero, the list by a second zero;
// list rules as above.
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName);
// Writes "key=value" into the section (created at the end of the file when missing; the file too).
// A null value deletes the key, a null key the whole section. FALSE with the file error when the
// file cannot be written, ERROR_INVALID_PARAMETER for a null section with a key.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);

// The same on WIN.INI of the Windows directory.
DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size);
UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue);
BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value);
