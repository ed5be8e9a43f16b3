// Writes the halftone data file TOVM2HT.BIN (layout: driver/include/halftone_file.h): six pattern
// blocks (halftone patterns 1 to 3 at 300 and at 600 dpi, in the order of halftone::BlockIndex), then
// the dither list (ditherSide x ditherSide Bayer thresholds per resolution, resolution_table.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "halftone_file.h"
#include "resolution_table.h"

namespace {

namespace ht = tova::halftone;
using tova::driver::ResolutionConstants;
using Bytes = tova::ByteVector;
using Pattern = std::array<std::uint8_t, ht::kPatternBytes>;  // 32 rows of 4 bytes, MSB left, 1 = black

// Recursive Bayer index matrix of size n (a power of two).
std::vector<int> Bayer(int n) {
  std::vector<int> m{0};
  for (int size = 1; size < n; size *= 2) {
    std::vector<int> next(size * 2 * size * 2);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        int v = 4 * m[y * size + x];
        next[y * 2 * size + x] = v;
        next[y * 2 * size + x + size] = v + 2;
        next[(y + size) * 2 * size + x] = v + 3;
        next[(y + size) * 2 * size + x + size] = v + 1;
      }
    m = std::move(next);
  }
  return m;
}

// Clustered-dot rank of a cell position: dots grow from the cell centre outwards (style 1),
// line screen (style 2) or dispersed Bayer order (style 3).
std::vector<int> Ranks(int style) {
  const int n = 32;
  std::vector<int> rank(n * n);
  if (style == 3) return Bayer(n);
  const int cell = 8;
  auto inner = Bayer(cell);
  std::vector<std::pair<int, int>> order;  // (key, position)
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int cx = x % cell, cy = y % cell;
      int dx = 2 * cx - (cell - 1), dy = 2 * cy - (cell - 1);
      int key = style == 1 ? dx * dx + dy * dy : dy * dy;
      // Cells take turns so every cell grows at the same pace.
      int cellIndex = inner[(y / cell) % cell * cell + (x / cell) % cell];
      order.push_back({key * 64 + cellIndex, y * n + x});
    }
  std::stable_sort(order.begin(), order.end());
  for (int i = 0; i < n * n; ++i) rank[order[i].second] = i;
  return rank;
}

Pattern Grey(const std::vector<int>& rank, int black, int levels) {
  Pattern p{};
  int count = black * 1024 / levels;
  for (int i = 0; i < 1024; ++i)
    if (rank[i] < count) p[(i / 32) * 4 + (i % 32) / 8] |= std::uint8_t(0x80 >> (i % 8));
  return p;
}

Pattern Hatch(int kind, int spacing) {
  Pattern p{};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      bool h = y % spacing == 0, v = x % spacing == 0;
      bool f = (x - y + 64) % spacing == 0, b = (x + y) % spacing == 0;
      bool on = kind == 0 ? h : kind == 1 ? v : kind == 2 ? f : kind == 3 ? b : kind == 4 ? (h || v) : (f || b);
      if (on) p[y * 4 + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    }
  return p;
}

// Entry 0 unused; 1..6 hatches; grey entry 7 + j holds j / levels black.
Bytes PatternBlock(const ResolutionConstants& r, int style) {
  Bytes b;
  const int levels = r.greyLevels;
  const int spacing = r.dpi == 600 ? 16 : 8;
  ht::PutEntry(b, 0, Pattern{});
  for (int k = 0; k < int(ht::kHatchEntries); ++k)
    ht::PutEntry(b, std::uint16_t(ht::kFirstHatchEntry + k), Hatch(k, spacing));
  auto rank = Ranks(style);
  for (int j = 0; j <= levels; ++j) ht::PutEntry(b, std::uint16_t(ht::kFirstGreyEntry + j), Grey(rank, j, levels));
  return b;
}

// Bayer thresholds of the resolution's dither side (read back as v * 4 at 300 dpi).
Bytes DitherBlock(const ResolutionConstants& r) {
  Bytes b;
  for (int v : Bayer(r.ditherSide)) b.push_back(std::uint8_t(v));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: htgen OUTPUT\n");
    return 2;
  }
  std::vector<Bytes> blocks(ht::kBlockCount), dithers(ht::kBlockCount);
  for (int style = 1; style <= 3; ++style)
    for (const ResolutionConstants* r : {&tova::driver::kResolution300, &tova::driver::kResolution600}) {
      const std::uint32_t index = ht::BlockIndex(r->dpi, style);
      blocks[index] = PatternBlock(*r, style);
      dithers[index] = DitherBlock(*r);
    }
  const Bytes out = ht::BuildFile(blocks, dithers);
  std::ofstream f(argv[1], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return f ? 0 : 1;
}
