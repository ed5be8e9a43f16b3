// Locale information. The machine is German by default (locale 0x0407: country 49, decimal ",");
// the user's settings come from HKCU "Control Panel\International" (iCountry, sDecimal, sList,
// iMeasure, ...) so tests switch them by writing the registry, as the Control Panel does.
#pragma once

#include "win/base.h"

using LCID = DWORD;
using LANGID = WORD;
using LCTYPE = DWORD;

inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;

inline constexpr LANGID LANGIDFROMLCID(LCID lcid) { return LANGID(lcid & 0xFFFF); }
inline constexpr LCID MAKELCID(LANGID lang, WORD sort) { return LCID(lang) | (LCID(sort) << 16); }

// Information types.
inline constexpr LCTYPE LOCALE_ILANGUAGE = 0x0001;
inline constexpr LCTYPE LOCALE_SLANGUAGE = 0x0002;
inline constexpr LCTYPE LOCALE_SABBREVLANGNAME = 0x0003;
inline constexpr LCTYPE LOCALE_SNATIVELANGNAME = 0x0004;
inline constexpr LCTYPE LOCALE_ICOUNTRY = 0x0005;
inline constexpr LCTYPE LOCALE_SCOUNTRY = 0x0006;
inline constexpr LCTYPE LOCALE_SABBREVCTRYNAME = 0x0007;
inline constexpr LCTYPE LOCALE_SNATIVECTRYNAME = 0x0008;
inline constexpr LCTYPE LOCALE_IDEFAULTCODEPAGE = 0x000B;
inline constexpr LCTYPE LOCALE_SLIST = 0x000C;
inline constexpr LCTYPE LOCALE_IMEASURE = 0x000D;  // "0" metric, "1" U.S.
inline constexpr LCTYPE LOCALE_SDECIMAL = 0x000E;
inline constexpr LCTYPE LOCALE_STHOUSAND = 0x000F;
inline constexpr LCTYPE LOCALE_IDIGITS = 0x0011;
inline constexpr LCTYPE LOCALE_ILZERO = 0x0012;
inline constexpr LCTYPE LOCALE_SCURRENCY = 0x0014;
inline constexpr LCTYPE LOCALE_SDATE = 0x001D;
inline constexpr LCTYPE LOCALE_STIME = 0x001E;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x001F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x0020;
inline constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x1001;
inline constexpr LCTYPE LOCALE_SENGCOUNTRY = 0x1002;
inline constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
// Flags combined with the type.
inline constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;
inline constexpr LCTYPE LOCALE_USE_CP_ACP = 0x40000000;
inline constexpr LCTYPE LOCALE_RETURN_NUMBER = 0x20000000;  // a number type as a DWORD (2 characters)

// Copies the text (with its terminator) and returns its length in characters including the
// terminator; with `chars` 0 returns the size needed. The user's registry settings apply to the
// user's locale unless LOCALE_NOUSEROVERRIDE is given. 0 with ERROR_INSUFFICIENT_BUFFER when the
// buffer is too small, ERROR_INVALID_PARAMETER for an unknown locale, ERROR_INVALID_FLAGS for an
// unknown type.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int chars);
// The same in code page 1252, counted in bytes.
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int bytes);

// HKCU "Control Panel\International" "Locale" (eight hex digits), default 0x0407.
LCID GetUserDefaultLCID();
LANGID GetUserDefaultLangID();
// HKLM "SYSTEM\CurrentControlSet\Control\Nls\Language" "Default" (four hex digits), default 0x0407.
LCID GetSystemDefaultLCID();
LANGID GetSystemDefaultLangID();
LCID GetThreadLocale();

namespace tova::locale {

// While set, every GetLocaleInfo call fails (ERROR_INVALID_PARAMETER): the "locale cannot be
// read" path of callers.
void FailLocaleInfo(bool fail);

}  // namespace tova::locale
