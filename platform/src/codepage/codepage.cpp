// Code page 1252 and UTF-8 conversions.
#include "win/codepage.h"

#include <cstring>
#include <optional>

#include "codepage/cp1252_table.h"

namespace tova::codepage {

char16_t Decode1252(unsigned char byte) { return table::ToUnicode(byte); }

int Encode1252(char16_t unit) { return table::FromUnicode(unit); }

std::u16string FromAnsi(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += Decode1252(static_cast<unsigned char>(c));
  return out;
}

std::string ToAnsi(std::u16string_view text, char defaultChar, bool* usedDefault) {
  std::string out;
  out.reserve(text.size());
  bool used = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    int b = Encode1252(u);
    if (b >= 0) {
      out += char(b);
      continue;
    }
    // A surrogate pair is one character: one default byte for both units.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
    out += defaultChar;
    used = true;
  }
  if (usedDefault) *usedDefault = used;
  return out;
}

}  // namespace tova::codepage

namespace {

using tova::Fail;

enum class Page { k1252, kUtf8 };

std::optional<Page> Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case CP_1252:
      return Page::k1252;
    case CP_UTF8:
      return Page::kUtf8;
    default:
      return std::nullopt;
  }
}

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
    if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; min = 0x10000; }
    else extra = -1;
    bool ok = extra > 0;
    if (ok) {
      for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) { ok = false; break; }
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too.
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += std::size_t(extra) + 1;
    if (c >= 0x10000) {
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

// Copies a converted result out under the size-query protocol.
template <class Char>
int Deliver(const std::basic_string<Char>& converted, Char* dst, int dstCount) {
  if (converted.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER, 0);
  int n = int(converted.size());
  if (dstCount == 0) return n;
  if (n > dstCount) {
    // Like Windows, the part that fits is written before the failure is reported.
    std::memcpy(dst, converted.data(), std::size_t(dstCount) * sizeof(Char));
    return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  std::memcpy(dst, converted.data(), std::size_t(n) * sizeof(Char));
  return n;
}

}  // namespace

UINT GetACP() { return 1252; }
UINT GetOEMCP() { return 850; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars) {
  auto page = Resolve(codePage);
  if (!page || !src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  DWORD allowed = *page == Page::kUtf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS, 0);
  std::string_view in = srcBytes == -1 ? std::string_view(src, std::strlen(src) + 1)
                                       : std::string_view(src, std::size_t(srcBytes));
  std::u16string out;
  if (*page == Page::k1252) {
    out = tova::codepage::FromAnsi(in);
  } else if (!DecodeUtf8(in, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  return Deliver(out, dst, dstChars);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  auto page = Resolve(codePage);
  if (!page || !src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  std::u16string_view in = srcChars == -1 ? std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1)
                                          : std::u16string_view(src, std::size_t(srcChars));
  std::string out;
  if (*page == Page::kUtf8) {
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (flags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS, 0);
    if (!EncodeUtf8(in, (flags & WC_ERR_INVALID_CHARS) != 0, out)) return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    if (flags & ~(WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS)) return Fail(ERROR_INVALID_FLAGS, 0);
    bool used = false;
    out = tova::codepage::ToAnsi(in, defaultChar ? *defaultChar : '?', &used);
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  }
  return Deliver(out, dst, dstBytes);
}
