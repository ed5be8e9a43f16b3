// Whether the user's country measures in millimetres.
#include "win/locale.h"
#include "devmode.h"

// The country code is read as a decimal number the way the C run time reads one: leading blanks, an
// optional sign, digits up to the first other character.
bool IsMetricCountryCode(std::u16string_view code) {
  std::size_t i = 0;
  while (i < code.size() && (code[i] == u' ' || code[i] == u'\t')) ++i;
  bool negative = false;
  if (i < code.size() && (code[i] == u'+' || code[i] == u'-')) negative = code[i++] == u'-';
  long value = 0;
  for (; i < code.size() && code[i] >= u'0' && code[i] <= u'9' && value < 100000; ++i)
    value = value * 10 + (code[i] - u'0');
  if (negative) value = -value;
  return value != 1 && value != 2;
}

BOOL IsMetricCountry() {
  WCHAR code[16] = {};
  const int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, code, int(std::size(code)));
  if (n <= 0) return FALSE;
  return IsMetricCountryCode(std::u16string_view(code, std::size_t(n) - 1)) ? TRUE : FALSE;
}
