// Text helpers of the engine in its build's character width.
#include "text.h"

#include "win/codepage.h"
#include "win/text.h"

namespace tova::engine {

// Each character is copied by value with no code page involved, which is right only for ASCII.
TString Widen(std::string_view ascii) { return TString(ascii.begin(), ascii.end()); }

TString CopyText(const TChar* text, std::size_t max) {
  if (text == nullptr) return {};
  // The limit is tested before the character, so text[max] is not read and a text of max
  // characters needs no terminator.
  std::size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return TString(text, n);
}

bool EqualNoCase(TStringView a, TStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The unsigned step prevents sign extension: as a signed 8-bit character 0xE4 is -28 and would
    // widen to 0xFFE4 instead of 0x00E4.
    auto ca = static_cast<char16_t>(static_cast<std::make_unsigned_t<TChar>>(a[i]));
    auto cb = static_cast<char16_t>(static_cast<std::make_unsigned_t<TChar>>(b[i]));
    if (tova::UpperChar(ca) != tova::UpperChar(cb)) return false;
  }
  return true;
}

namespace {

// The width of TStringView picks the overload, which leaves the other one unused in a given build.
[[maybe_unused]] std::u16string Utf16Of(std::u16string_view text) { return std::u16string(text); }
[[maybe_unused]] std::u16string Utf16Of(std::string_view text) { return codepage::FromAnsi(text); }
[[maybe_unused]] void Assign(std::u16string& out, std::u16string_view text) { out.assign(text); }
[[maybe_unused]] void Assign(std::string& out, std::u16string_view text) { out = codepage::ToAnsi(text); }

}  // namespace

std::u16string ToUtf16(TStringView text) { return Utf16Of(text); }

TString FromUtf16(std::u16string_view text) {
  TString out;
  Assign(out, text);
  return out;
}

}  // namespace tova::engine
