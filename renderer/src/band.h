// The band bitmap being rendered and word access to its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tova::hre {

// A 1-bit band: rows `rowBytes` apart, most significant bit leftmost, 1 = black. Every write of the
// renderer stays inside columns 0 to width - 1 and rows 0 to rows - 1.
struct Band {
  std::uint8_t* bits = nullptr;
  int width = 0;
  int rows = 0;
  std::size_t rowBytes = 0;

  std::uint8_t* Row(int y) const { return bits + std::size_t(y) * rowBytes; }
};

// Big-endian word access at any byte address: bit 63 of a word is the leftmost pixel.
inline std::uint64_t LoadWord(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void StoreWord(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
// The first n (1 to 8) bytes at p as the leading bytes of a word; the rest reads 0.
inline std::uint64_t LoadWordPart(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, std::size_t(n));
  return __builtin_bswap64(v);
}
inline void StoreWordPart(std::uint8_t* p, std::uint64_t v, int n) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, std::size_t(n));
}
inline std::uint32_t LoadLong(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word access assumes a little-endian host");

}  // namespace tova::hre
