// Code page 1252 as a table without dependencies, so that build-time tools can share it with the
// layer. Bytes 0x80..0x9F are listed; the rest of the page equals Latin-1. The five bytes the page
// leaves unassigned map to the C1 control of the same value, so every byte round-trips.
#pragma once

#include <array>

namespace tova::codepage::table {

inline constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char16_t ToUnicode(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : char16_t(byte);
}

// The byte of a unit, or -1 when the page has none.
constexpr int FromUnicode(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return int(unit);
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == unit) return int(0x80 + i);
  return -1;
}

}  // namespace tova::codepage::table
