// Locale information: a small built-in table of locales, with the user's overrides from the
// registry on top.
#include "win/locale.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "tova/platform/registry_access.h"
#include "win/codepage.h"

namespace {

using tova::Fail;

// A query runs in two steps: Resolve picks a locale's row and a type's column and lays the user's
// registry value over the text, then Deliver returns it as a string or a number, or reports the
// size needed. GetLocaleInfoW and GetLocaleInfoA differ only in the character type and the
// conversion they hand to Deliver. The default locales are looked up in the registry at each call
// and not kept here. While g_fail is set, both functions fail before any lookup.
std::atomic<bool> g_fail{false};

// This locale must keep its row in kLocales: it is the fallback for unusable registry values, and
// Resolve would otherwise reject the user's default.
constexpr LCID kDefaultLcid = 0x0407;
constexpr const char16_t* kInternational = u"Control Panel\\International";

// One information type: its number, the user's registry value that overrides it (none: fixed by
// the locale), and whether LOCALE_RETURN_NUMBER may ask for it.
struct TypeInfo {
  LCTYPE type;
  const char16_t* override;
  // False for LOCALE_ILANGUAGE although its text looks numeric: it is hexadecimal, and the decimal
  // parse in Deliver would turn "0407" into 407 instead of 0x0407.
  bool number;
};

// An entry's position is also the index of its text in every LocaleData row, so adding, removing
// or moving one means the same change in each row of kLocales.
constexpr TypeInfo kTypes[] = {
    {LOCALE_ILANGUAGE, nullptr, false},
    {LOCALE_SLANGUAGE, nullptr, false},
    {LOCALE_SABBREVLANGNAME, u"sLanguage", false},
    {LOCALE_SNATIVELANGNAME, nullptr, false},
    {LOCALE_ICOUNTRY, u"iCountry", true},
    {LOCALE_SCOUNTRY, u"sCountry", false},
    {LOCALE_SABBREVCTRYNAME, nullptr, false},
    {LOCALE_SNATIVECTRYNAME, nullptr, false},
    {LOCALE_IDEFAULTCODEPAGE, nullptr, true},
    {LOCALE_SLIST, u"sList", false},
    {LOCALE_IMEASURE, u"iMeasure", true},
    {LOCALE_SDECIMAL, u"sDecimal", false},
    {LOCALE_STHOUSAND, u"sThousand", false},
    {LOCALE_IDIGITS, u"iDigits", true},
    {LOCALE_ILZERO, u"iLZero", true},
    {LOCALE_SCURRENCY, u"sCurrency", false},
    {LOCALE_SDATE, u"sDate", false},
    {LOCALE_STIME, u"sTime", false},
    {LOCALE_SSHORTDATE, u"sShortDate", false},
    {LOCALE_SLONGDATE, u"sLongDate", false},
    {LOCALE_SENGLANGUAGE, nullptr, false},
    {LOCALE_SENGCOUNTRY, nullptr, false},
    {LOCALE_IDEFAULTANSICODEPAGE, nullptr, true},
};
constexpr std::size_t kTypeCount = std::size(kTypes);

struct LocaleData {
  LANGID lang;
  // A row with too few texts still compiles and ends in null pointers, which Resolve must not copy
  // into a string.
  const char16_t* values[kTypeCount];  // in the order of kTypes
};

// Numbers are kept as text like everything else, and Deliver parses them when a caller asks for a
// number.
constexpr LocaleData kLocales[] = {
    {0x0407, {u"0407",       u"Deutsch (Deutschland)",
              u"DEU",        u"Deutsch",
              u"49",         u"Deutschland",
              u"DEU",        u"Deutschland",
              u"850",        u";",
              u"0",          u",",
              u".",          u"2",
              u"1",          u"\u20ac",
              u".",          u":",
              u"dd.MM.yyyy", u"dddd, d. MMMM yyyy",
              u"German",     u"Germany",
              u"1252"}},
    {0x0409, {u"0409",     u"English (United States)",
              u"ENU",      u"English",
              u"1",        u"United States",
              u"USA",      u"United States",
              u"437",      u",",
              u"1",        u".",
              u",",        u"2",
              u"1",        u"$",
              u"/",        u":",
              u"M/d/yyyy", u"dddd, MMMM dd, yyyy",
              u"English",  u"United States",
              u"1252"}},
    {0x0809, {u"0809",       u"English (United Kingdom)",
              u"ENG",        u"English",
              u"44",         u"United Kingdom",
              u"GBR",        u"United Kingdom",
              u"850",        u",",
              u"0",          u".",
              u",",          u"2",
              u"1",          u"\u00a3",
              u"/",          u":",
              u"dd/MM/yyyy", u"dd MMMM yyyy",
              u"English",    u"United Kingdom",
              u"1252"}},
    {0x040C, {u"040c",       u"Fran\u00e7ais (France)",
              u"FRA",        u"fran\u00e7ais",
              u"33",         u"France",
              u"FRA",        u"France",
              u"850",        u";",
              u"0",          u",",
              u"\u00a0",     u"2",
              u"1",          u"\u20ac",
              u"/",          u":",
              u"dd/MM/yyyy", u"dddd d MMMM yyyy",
              u"French",     u"France",
              u"1252"}},
};

// Only the language part of the LCID is compared, so 0x00010407 with its sort bits finds the row
// of 0x0407.
const LocaleData* FindLocale(LCID lcid) {
  for (auto& l : kLocales)
    if (l.lang == LANGIDFROMLCID(lcid)) return &l;
  return nullptr;
}

// Returns the position rather than the entry because the caller needs it for both kTypes and the
// row's values.
std::optional<std::size_t> FindType(LCTYPE type) {
  for (std::size_t i = 0; i < kTypeCount; ++i)
    if (kTypes[i].type == type) return i;
  return std::nullopt;
}

std::optional<DWORD> ParseHex(std::u16string_view s) {
  // Eight hex digits just fill a DWORD, so the multiplication below cannot overflow. Leading zeros
  // count towards the limit.
  if (s.empty() || s.size() > 8) return std::nullopt;
  DWORD v = 0;
  for (char16_t c : s) {
    int d = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'f' ? c - u'a' + 10
            : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                     : -1;
    // One bad character rejects the whole text, which includes a "0x" prefix. "0407" passes and
    // grows through 0, 4 and 0x40 to 0x407.
    if (d < 0) return std::nullopt;
    v = v * 16 + DWORD(d);
  }
  return v;
}

LCID LcidFromRegistry(HKEY root, const char16_t* path, const char16_t* name) {
  tova::registry::Key key;
  if (key.Open(root, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return kDefaultLcid;
  auto text = key.String(name);
  auto lcid = text ? ParseHex(*text) : std::nullopt;
  // A missing key or value, text that is not hexadecimal and a locale without a row all end in the
  // default, so callers get an LCID that FindLocale knows.
  return lcid && FindLocale(*lcid) ? *lcid : kDefaultLcid;
}

std::optional<std::u16string> UserOverride(const char16_t* name) {
  tova::registry::Key key;
  // No value here means that Resolve keeps the table's text.
  if (key.Open(HKEY_CURRENT_USER, kInternational, KEY_QUERY_VALUE) != ERROR_SUCCESS) return std::nullopt;
  return key.String(name);
}

enum class Lookup { kOk, kBadLocale, kBadType };

// The text of one type for one locale, overrides applied.
Lookup Resolve(LCID locale, LCTYPE type, std::u16string* text, bool* number) {
  // Needed even when the caller names a locale, to decide below whether the user's overrides
  // belong to it.
  LCID user = GetUserDefaultLCID();
  LCID lcid = locale;
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_NEUTRAL)
    lcid = user;
  else if (lcid == LOCALE_SYSTEM_DEFAULT)
    lcid = GetSystemDefaultLCID();
  // The locale is checked before the type, so a query with both wrong reports the locale.
  const LocaleData* data = FindLocale(lcid);
  if (!data) return Lookup::kBadLocale;
  // These bits modify the request and are not part of the type number, so the search would fail
  // with them left in.
  auto index = FindType(type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER));
  if (!index) return Lookup::kBadType;
  *number = kTypes[*index].number;
  *text = data->values[*index];
  // The user's settings describe the user's own language only. With 0x0407 as the user default, a
  // query for 0x0409 gets the plain table texts, while a system default of the same language gets
  // the overrides too.
  bool overridable =
      kTypes[*index].override && !(type & LOCALE_NOUSEROVERRIDE) && LANGIDFROMLCID(lcid) == LANGIDFROMLCID(user);
  if (overridable) {
    if (auto value = UserOverride(kTypes[*index].override)) *text = *value;
  }
  return Lookup::kOk;
}

// The GetLocaleInfo protocol for either character width.
template <class Char, class Convert>
int Deliver(LCID locale, LCTYPE type, Char* data, int count, Convert convert) {
  // A null buffer is accepted only with a count of 0, which asks for the size.
  if (g_fail.load() || count < 0 || (count > 0 && !data)) return Fail(ERROR_INVALID_PARAMETER, 0);
  std::u16string text;
  bool number = false;
  switch (Resolve(locale, type, &text, &number)) {
    case Lookup::kBadLocale: return Fail(ERROR_INVALID_PARAMETER, 0);
    case Lookup::kBadType: return Fail(ERROR_INVALID_FLAGS, 0);
    case Lookup::kOk: break;
  }
  if (type & LOCALE_RETURN_NUMBER) {
    // Tested before the size query, so asking for the size of a non-numeric type fails as well.
    if (!number) return Fail(ERROR_INVALID_FLAGS, 0);
    // The DWORD's size in the caller's characters: 2 for the wide function, 4 for the ANSI one.
    constexpr int kChars = int(sizeof(DWORD) / sizeof(Char));
    if (count == 0) return kChars;
    if (count < kChars) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    DWORD value = 0;
    for (char16_t c : text) {
      // Parsing stops at the first character that is not a digit, since an override can hold any
      // text: "2x" gives 2, and a text without leading digits gives 0.
      if (c < u'0' || c > u'9') break;
      value = value * 10 + DWORD(c - u'0');
    }
    // Copied bytewise because a character buffer need not be aligned for a DWORD.
    std::memcpy(data, &value, sizeof value);
    return kChars;
  }
  // Converted before measuring, since the ANSI text can differ in length from the UTF-16 one.
  auto out = convert(text);
  // The terminator counts: "Deutsch" needs 8. A buffer that is too small is left untouched.
  int needed = int(out.size()) + 1;
  if (count == 0) return needed;
  if (count < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(data, out.c_str(), std::size_t(needed) * sizeof(Char));
  return needed;
}

}  // namespace

namespace tova::locale {
// Stays in force for all threads until it is called again with false.
void FailLocaleInfo(bool fail) { g_fail.store(fail); }
}  // namespace tova::locale

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int chars) {
  return Deliver(locale, type, data, chars, [](const std::u16string& s) { return s; });
}

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int bytes) {
  return Deliver(locale, type, data, bytes, [](const std::u16string& s) { return tova::codepage::ToAnsi(s); });
}

LCID GetUserDefaultLCID() { return LcidFromRegistry(HKEY_CURRENT_USER, kInternational, u"Locale"); }
LANGID GetUserDefaultLangID() { return LANGIDFROMLCID(GetUserDefaultLCID()); }
LCID GetSystemDefaultLCID() {
  // Read from the machine's part of the registry, so it can differ from the user's default.
  return LcidFromRegistry(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default");
}
LANGID GetSystemDefaultLangID() { return LANGIDFROMLCID(GetSystemDefaultLCID()); }
// No locale is kept per thread; each thread sees the user's default.
LCID GetThreadLocale() { return GetUserDefaultLCID(); }
