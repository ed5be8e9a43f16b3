// RP_BITMAP1TO1: the one area transfer of the renderer. A ternary raster operation of a 1-bit source,
// the 32 x 32 brush pattern and the band over a destination rectangle, clipped to the band.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "band.h"

namespace tova::hre {

// Source rows `stride` bytes apart (a multiple of 4); every row holds skip + width bits.
struct Source {
  const std::uint8_t* bits = nullptr;
  std::size_t stride = 0;
  int skip = 0;  // bits to skip at the start of every row
};

// The brush: 32 rows of 4 bytes; band row y uses pattern row (y + phase) mod 32, where phase is the
// list's first row mod 32; pattern bit (column mod 32) paints the column.
struct Pattern {
  const std::uint8_t* rows = nullptr;
  int phase = 0;
};

// Transfers the rectangle of `height` rows and `width` pixels at band (column, row); the new pixel is
// bit (4 P + 2 S + D) of `code` (1 = black on every input and the result). Without a source S is 0.
// The source must hold `height` rows of `stride` bytes; the pattern is read only by codes that use it.
void Transfer(const Band& band, int row, int column, int height, int width, const Source* source,
              const Pattern& pattern, std::uint8_t code);

// A code without source on one row: with the row's pattern word p, each pixel word d becomes
// a ^ (b & d), where a = t0 ^ (tp & p) and b = td ^ (tpd & p) (the code's terms in P and D).
struct SpanCode {
  std::uint64_t t0 = 0, td = 0, tp = 0, tpd = 0;

  constexpr explicit SpanCode(std::uint8_t code) {
    // Truth table bit 4P + D (S is 0); terms of the XOR form.
    const unsigned f00 = code & 1u, f01 = (code >> 1) & 1u, f10 = (code >> 4) & 1u, f11 = (code >> 5) & 1u;
    auto all = [](unsigned bit) { return bit ? ~std::uint64_t(0) : std::uint64_t(0); };
    t0 = all(f00);
    td = all(f00 ^ f01);
    tp = all(f00 ^ f10);
    tpd = all(f00 ^ f01 ^ f10 ^ f11);
  }
};

namespace detail {

// Pattern row (4 bytes, 32 columns) twice, in memory order, for band row `row`.
inline std::uint64_t PatternRowWord(const Pattern& pattern, int row) {
  if (!pattern.rows) return 0;
  std::uint32_t pr;
  std::memcpy(&pr, pattern.rows + 4 * ((row + pattern.phase) & 31), 4);
  return (std::uint64_t(pr) << 32) | pr;
}
inline std::uint64_t LoadBytes(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, std::size_t(n));
  return v;
}
inline void StoreBytes(std::uint8_t* p, std::uint64_t v, int n) { std::memcpy(p, &v, std::size_t(n)); }

}  // namespace detail

// The same for columns x0 to x1 - 1 of one row without source (spans, runs of lines): 64 pixels at
// a time, the first and last word under edge masks, the same two operations for every code.
inline void FillSpan(const Band& band, int row, int x0, int x1, const Pattern& pattern, const SpanCode& c) {
  if (row < 0 || row >= band.rows) return;
  if (x0 < 0) x0 = 0;
  if (x1 > band.width) x1 = band.width;
  if (x0 >= x1) return;
  const std::uint64_t p = detail::PatternRowWord(pattern, row);
  const std::uint64_t a = c.t0 ^ (c.tp & p), b = c.td ^ (c.tpd & p);
  std::uint8_t* const line = band.Row(row);
  const int kFirst = x0 >> 6, kLast = (x1 - 1) >> 6;
  // Edge masks in memory order (bit 63 of the pixel word is the leftmost pixel).
  std::uint64_t mFirst = __builtin_bswap64(~std::uint64_t(0) >> (x0 & 63));
  const std::uint64_t mLast = __builtin_bswap64(~std::uint64_t(0) << (63 - ((x1 - 1) & 63)));
  // Bytes of the last word that lie in the row (the row may end half way through a word).
  const std::size_t inRow = band.rowBytes - std::size_t(kLast) * 8;
  const int lastBytes = inRow >= 8 ? 8 : int(inRow);
  std::uint8_t* q = line + 8 * std::size_t(kFirst);
  if (kFirst != kLast) {
    std::uint64_t d;
    std::memcpy(&d, q, 8);
    d ^= ((a ^ (b & d)) ^ d) & mFirst;
    std::memcpy(q, &d, 8);
    for (q += 8; q < line + 8 * std::size_t(kLast); q += 8) {
      std::memcpy(&d, q, 8);
      d = a ^ (b & d);
      std::memcpy(q, &d, 8);
    }
    mFirst = ~std::uint64_t(0);
  }
  const std::uint64_t m = mFirst & mLast;
  if (lastBytes == 8) {
    std::uint64_t d;
    std::memcpy(&d, q, 8);
    d ^= ((a ^ (b & d)) ^ d) & m;
    std::memcpy(q, &d, 8);
  } else {
    std::uint64_t d = detail::LoadBytes(q, lastBytes);
    d ^= ((a ^ (b & d)) ^ d) & m;
    detail::StoreBytes(q, d, lastBytes);
  }
}
inline void FillSpan(const Band& band, int row, int x0, int x1, const Pattern& pattern, std::uint8_t code) {
  FillSpan(band, row, x0, x1, pattern, SpanCode(code));
}

// A plain pixel range of one row, as lines use it (codes that read no pattern).
inline void FillRow(const Band& band, int row, int column, int width, std::uint8_t code) {
  FillSpan(band, row, column, column + width, Pattern{}, code);
}

// Reference: one pixel at a time, the rule above without any shortcut (for tests).
void TransferReference(const Band& band, int row, int column, int height, int width, const Source* source,
                       const Pattern& pattern, std::uint8_t code);

}  // namespace tova::hre
