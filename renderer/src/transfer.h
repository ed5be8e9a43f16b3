// RP_BITMAP1TO1: the one area transfer of the renderer. A ternary raster operation of a 1-bit source,
// the 32 x 32 brush pattern and the band over a destination rectangle, clipped to the band.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The same for columns x0 to x1 - 1 of one row without source (spans, runs of lines).
void FillSpan(const Band& band, int row, int x0, int x1, const Pattern& pattern, std::uint8_t code);

// A plain pixel range of one row, as lines use it (codes that read no pattern).
inline void FillRow(const Band& band, int row, int column, int width, std::uint8_t code) {
  FillSpan(band, row, column, column + width, Pattern{}, code);
}

// Reference: one pixel at a time, the rule above without any shortcut (for tests).
void TransferReference(const Band& band, int row, int column, int height, int width, const Source* source,
                       const Pattern& pattern, std::uint8_t code);

}  // namespace tova::hre
