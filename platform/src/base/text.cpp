// UTF-16 helpers and UTF-8 conversions.
#include "win/text.h"

#include <algorithm>
#include <cstring>

// Gives the platform layer terminated UTF-16 string primitives, a UTF-8 codec and simple case
// folding. The global functions work on zero-terminated buffers, while the conversions in the
// namespace take views with explicit lengths, so embedded zeros survive. DecodeUtf8 and EncodeUtf8
// append to the caller's string and stop at the first bad sequence in strict mode; ToUtf8 and
// ToUtf16 run them leniently, so bad input becomes U+FFFD. Case-insensitive comparison goes
// through UpperChar, a fixed mapping that does not depend on the locale.
int lstrlenW(LPCWSTR s) { return s ? int(std::char_traits<char16_t>::length(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? int(std::strlen(s)) : 0; }

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  std::size_t n = std::char_traits<char16_t>::length(src);
  std::char_traits<char16_t>::copy(dst, src, n + 1);
  return dst;
}

// The limit counts the terminator, so max 4 with "abcdef" stores "abc" and a zero. With max zero
// or below, dst is left untouched.
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  lstrcpyW(dst + lstrlenW(dst), src);
  return dst;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    WCHAR x = tova::UpperChar(*a), y = tova::UpperChar(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

namespace tova {

// Decodes UTF-8 into `out`; false on a malformed sequence when `strict` (else U+FFFD per bad byte).
bool DecodeUtf8(std::string_view s, bool strict, std::u16string& out) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    int extra = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out += char16_t(b);
      ++i;
      continue;
    }
    // The lead byte fixes the number of continuation bytes and the smallest value that length may
    // carry. For example C0 80 decodes to 0, which is below 0x80 and is refused later as overlong.
    if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
      min = 0x10000;
    } else
      extra = -1;
    bool ok = extra > 0;
    if (ok) {
      for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too.
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';
      // Only the lead byte is skipped and decoding resumes right after it, so E2 82 41 gives two
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    i += std::size_t(extra) + 1;
    if (c >= 0x10000) {
      // For U+1F600 this leaves 0xF600; the top ten bits give D83D and the low ten bits DE00.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return true;
}

// Encodes UTF-16 as UTF-8; false on a lone surrogate when `strict` (else U+FFFD).
bool EncodeUtf8(std::u16string_view s, bool strict, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      if (strict) return false;
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return true;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  EncodeUtf8(s, false, out);
  return out;
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  DecodeUtf8(s, false, out);
  return out;
}

std::size_t BoundedLength(const WCHAR* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

WCHAR UpperChar(WCHAR c) {
  if (c >= u'a' && c <= u'z') return WCHAR(c - 32);
  // Accented Latin-1 letters also sit 32 above their capitals. 0xF7 is the division sign, not a
  // letter, and 0xDF and 0xFF have no capital in this range, so they stay as they are.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 32);
  return c;
}

std::u16string Upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpperChar(c);
  return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

DWORD CopyOutString(std::u16string_view s, DWORD size, LPWSTR buffer) {
  // The size includes the terminator. For "abc", a missing or short buffer returns 4 and is not
  // written to, while a successful copy returns 3, so callers can tell the two apart.
  if (!buffer || size < s.size() + 1) return DWORD(s.size() + 1);
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return DWORD(s.size());
}

}  // namespace tova
