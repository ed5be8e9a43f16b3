// Writes the halftone data file TOVM2HT.BIN: six pattern blocks (three halftone patterns at 300 and
// at 600 dpi) of 134-byte entries (6-byte head, 32 x 32 pattern), then the dither list.
//
// Layout (little-endian): u32 N, N x {u32 offset, u32 size}; the N pattern blocks; u32 N; N x {u32 size,
// bytes} dither blocks (8 x 8 thresholds / 4 at 300 dpi, 16 x 16 thresholds at 600 dpi).
// Block order: 0 = 300 dpi pattern 1, 1 = 600 dpi pattern 1, 2/3 = pattern 2, 4/5 = pattern 3.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pattern = std::array<std::uint8_t, 128>;  // 32 rows of 4 bytes, MSB left, 1 = black

void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}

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

void PutEntry(Bytes& b, int index, const Pattern& p) {
  Put16(b, std::uint16_t(index));
  Put16(b, 32);
  Put16(b, 32);
  b.insert(b.end(), p.begin(), p.end());
}

// Entry 0 unused; 1..6 hatches; 7 + j holds j / levels black.
Bytes PatternBlock(int dpi, int style) {
  Bytes b;
  int levels = dpi == 600 ? 256 : 64;
  int spacing = dpi == 600 ? 16 : 8;
  PutEntry(b, 0, Pattern{});
  for (int k = 0; k < 6; ++k) PutEntry(b, 1 + k, Hatch(k, spacing));
  auto rank = Ranks(style);
  for (int j = 0; j <= levels; ++j) PutEntry(b, 7 + j, Grey(rank, j, levels));
  return b;
}

Bytes DitherBlock(int dpi) {
  Bytes b;
  if (dpi == 600) {
    for (int v : Bayer(16)) b.push_back(std::uint8_t(v));
  } else {
    for (int v : Bayer(8)) b.push_back(std::uint8_t(v));  // read back as v * 4
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: htgen OUTPUT\n");
    return 2;
  }
  std::vector<Bytes> blocks;
  for (int style = 1; style <= 3; ++style) {
    blocks.push_back(PatternBlock(300, style));
    blocks.push_back(PatternBlock(600, style));
  }
  Bytes out;
  const std::uint32_t n = std::uint32_t(blocks.size());
  Put32(out, n);
  std::uint32_t offset = 4 + 8 * n;
  for (auto& b : blocks) {
    Put32(out, offset);
    Put32(out, std::uint32_t(b.size()));
    offset += std::uint32_t(b.size());
  }
  for (auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  Put32(out, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    Bytes d = DitherBlock(i % 2 ? 600 : 300);
    Put32(out, std::uint32_t(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  std::ofstream f(argv[1], std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return f ? 0 : 1;
}
