// The port manager's rules on port names, for 8-bit and UTF-16 names alike (case-insensitive).
#pragma once

#include <cstdint>
#include <string_view>

#include "portmanager/portkind.h"

namespace tova::portmanager {

template <class C>
constexpr C Fold(C c) {
  return (c >= C('a') && c <= C('z')) ? C(c - C('a') + C('A')) : c;
}

template <class C>
constexpr bool StartsWithNoCase(std::basic_string_view<C> name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Fold(name[i]) != C(prefix[i])) return false;
  return true;
}

// 1 to 3 for "LPT" with one digit 1 to 3, alone or followed by ":"; 0 for every other name.
template <class C>
constexpr int DirectPortNumber(std::basic_string_view<C> name) {
  if (!StartsWithNoCase(name, "LPT") || name.size() < 4 || name.size() > 5) return 0;
  if (name.size() == 5 && name[4] != C(':')) return 0;
  C digit = name[3];
  return (digit >= C('1') && digit <= C('3')) ? int(digit - C('0')) : 0;
}

// The kind a wrapped port gets from its name (the compliant check comes before this).
template <class C>
constexpr std::uint32_t KindFromName(std::basic_string_view<C> name) {
  if (StartsWithNoCase(name, "LPT_USB") || StartsWithNoCase(name, "LPT-USB")) return PORTKIND_LPT_USB;
  if (StartsWithNoCase(name, "USB") && name.size() == 6) {
    // Exactly three more characters, all decimal digits, and not all zero.
    bool digits = true;
    int value = 0;
    for (std::size_t i = 3; i < 6; ++i) {
      digits = digits && name[i] >= C('0') && name[i] <= C('9');
      value = value * 10 + int(name[i] - C('0'));
    }
    if (digits && value != 0) return PORTKIND_USB;
  }
  if (StartsWithNoCase(name, "USBPRN")) return PORTKIND_USBPRN;
  return PORTKIND_UNSUPPORTED;
}

}  // namespace tova::portmanager
