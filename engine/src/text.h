// Text helpers of the engine in its build's character width.
#pragma once

#include <string>
#include <string_view>

#include "build.h"

namespace tova::engine {

// An ASCII literal in the build's width.
TString Widen(std::string_view ascii);
// A caller's string, NULL read as empty; at most `max` characters are read.
TString CopyText(const TChar* text, std::size_t max = 0x10000);
// Letters compared without case (ASCII and Latin-1).
bool EqualNoCase(TStringView a, TStringView b);
// Conversions through the ANSI code page on 95/98/Me; plain copies on the NT family.
std::u16string ToUtf16(TStringView text);
TString FromUtf16(std::u16string_view text);
// A device-ID byte or UTF-16 unit as one character of the build (95/98/Me keep the low byte).
inline TChar IdChar(char16_t unit) { return static_cast<TChar>(unit); }

}  // namespace tova::engine
