// Code page 1252 and UTF-8 conversions.
#include "win/codepage.h"

#include <cstring>
#include <optional>

#include "tova/platform/codepage_cp1252.h"
#include "win/text.h"

namespace tova::codepage {

// Converts text between UTF-16 and either code page 1252 or UTF-8 behind the two Win32 conversion
// calls. Both calls take the same path: Resolve picks the page, arguments and flags are checked,
// the whole input is converted into a temporary string, and Deliver reports its size or copies it
// out. The 1252 mapping comes from a table, where a negative result marks a unit without a byte.
// Nothing is remembered between calls.
char16_t Decode1252(unsigned char byte) { return table::ToUnicode(byte); }

int Encode1252(char16_t unit) { return table::FromUnicode(unit); }

std::u16string FromAnsi(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += Decode1252(static_cast<unsigned char>(c));
  return out;
}

// Each character without a 1252 byte becomes one defaultChar, so "a", U+1F600, "b" gives "a?b"
// when the default is "?". The optional flag is written in both cases, true or false.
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

// The ANSI and thread pages both mean 1252, in line with GetACP. An empty result makes the callers
// fail with an invalid parameter.
std::optional<Page> Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case CP_1252: return Page::k1252;
    case CP_UTF8: return Page::kUtf8;
    default: return std::nullopt;
  }
}

// Copies a converted result out under the size-query protocol.
template <class Char>
int Deliver(const std::basic_string<Char>& converted, Char* dst, int dstCount) {
  // The count is returned as an int, so a longer result could not be reported.
  if (converted.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER, 0);
  int n = int(converted.size());
  // A zero count only asks for the size, and dst may then be null. The size includes a terminator
  // only if the input did.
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
  // -1 is the one negative length allowed, and a length of zero is an error, not an empty
  // conversion.
  if (!page || !src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  DWORD allowed = *page == Page::kUtf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS, 0);
  // With -1 the terminator is converted as well, so "abc" yields 4 units and a terminated result.
  // An explicit length adds no terminator.
  std::string_view in =
      srcBytes == -1 ? std::string_view(src, std::strlen(src) + 1) : std::string_view(src, std::size_t(srcBytes));
  std::u16string out;
  if (*page == Page::k1252) {
    out = tova::codepage::FromAnsi(in);
  } else if (!tova::DecodeUtf8(in, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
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
    // UTF-8 has no use for a default character, so both pointers must be null on this page.
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER, 0);
    if (flags & ~WC_ERR_INVALID_CHARS) return Fail(ERROR_INVALID_FLAGS, 0);
    if (!tova::EncodeUtf8(in, (flags & WC_ERR_INVALID_CHARS) != 0, out)) return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
  } else {
    if (flags & ~(WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS)) return Fail(ERROR_INVALID_FLAGS, 0);
    bool used = false;
    out = tova::codepage::ToAnsi(in, defaultChar ? *defaultChar : '?', &used);
    // This is set before the size is checked, so it is valid for a size query and for a buffer
    // that turns out too small.
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  }
  return Deliver(out, dst, dstBytes);
}
