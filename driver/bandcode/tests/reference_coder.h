// A plain reference of the row coder: the same coding choices as CompressRow, written byte by byte
// with no look-ahead tricks, so the fast coder can be compared with it on any row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bandcode.h"

namespace tova::bandcode::reference {

// Reads a row byte, or -1 / -2 for the first and second position past the row's end (they equal no
// byte and not each other).
inline int At(const std::uint8_t* row, std::size_t W, std::size_t q) { return q < W ? row[q] : q == W ? -1 : -2; }

// How many literal bytes may be taken at p (at most `limit`): a literal stops at 0x43, where a run
// starts (a pair at the first literal, a triple after it), and where a byte equals the one above (in
// the first eight literals always; later only where the next byte also equals the one above it,
// starts a pair, or the row ends).
inline std::size_t CountRaw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                            std::size_t limit) {
  std::size_t k = 0;
  for (std::size_t q = p; q < W && k < limit; ++q, ++k) {
    const int b = row[q], n1 = At(row, W, q + 1), n2 = At(row, W, q + 2);
    if (b == kImplied) break;
    if (n1 == b && (k == 0 || n2 == b)) break;
    if (above != nullptr && b == above[q]) {
      if (k <= 7 || q + 1 == W) break;
      if (n1 == above[q + 1] || n1 == n2) break;
    }
  }
  return k;
}

inline void Put(std::vector<std::uint8_t>& o, unsigned v) { o.push_back(static_cast<std::uint8_t>(v)); }

inline void PutLiterals(std::vector<std::uint8_t>& o, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o.push_back(src[i]);
}

// The code of one row (above: the row above, or nullptr for a band's first row).
inline std::vector<std::uint8_t> CodeRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W) {
  std::vector<std::uint8_t> o;
  std::size_t p = 0;
  while (p < W) {
    unsigned s = 0;
    if (above != nullptr) {
      std::size_t same = 0;
      while (p + same < W && row[p + same] == above[p + same]) ++same;
      p += same;
      if (p == W) {
        Put(o, kRowAsAbove);
        break;
      }
      while (same > 7) {  // copies of 8n bytes, n at most 31
        const std::size_t n = std::min<std::size_t>(same / 8, 31);
        Put(o, 0x80 + static_cast<unsigned>(n));
        same -= 8 * n;
      }
      s = static_cast<unsigned>(same);
    }
    const std::uint8_t c = row[p];
    if (p + 1 < W && row[p + 1] == c) {  // a run of j bytes c
      unsigned j = 0;
      while (p + j < W && j < kMaxRun && row[p + j] == c) ++j;
      p += j;
      if (c == kImplied) {
        if (s > 0) Put(o, 0xC0 + s);
        if (j >= 8) {
          Put(o, 0xA0 | (j >> 3));
          Put(o, (j & 7) << 3);
        } else {
          Put(o, 0xC0 | (j << 3));
        }
        continue;
      }
      if (s == 0) {  // literals may follow the run in the same code
        const std::size_t L = CountRaw(row, above, p, W, j <= 7 ? kMaxLiterals : 7);
        if (L > 7) {
          Put(o, 0xA0 | static_cast<unsigned>(L >> 3));
          Put(o, 0x40 | (j << 3) | static_cast<unsigned>(L & 7));
          Put(o, c);
          PutLiterals(o, row + p, L);
          p += L;
          continue;
        }
        if (L >= 1) {
          if (j >= 8) {
            Put(o, 0xA0 | (j >> 3));
            Put(o, ((j & 7) << 3) | static_cast<unsigned>(L));
          } else {
            Put(o, 0xC0 | (j << 3) | static_cast<unsigned>(L));
          }
          Put(o, c);
          PutLiterals(o, row + p, L);
          p += L;
          continue;
        }
      }
      if (j >= 8) {
        Put(o, 0xA0 | (j >> 3));
        Put(o, 0x80 | ((j & 7) << 3) | s);
      } else {
        Put(o, 0x40 | (j << 3) | s);
      }
      Put(o, c);
      continue;
    }
    const std::size_t L = CountRaw(row, above, p, W, kMaxLiterals);
    if (L >= 1) {
      if (L >= 8) {
        Put(o, 0xA0 | static_cast<unsigned>(L >> 3));
        Put(o, 0xC0 | static_cast<unsigned>((L & 7) << 3) | s);
      } else {
        Put(o, static_cast<unsigned>(L << 3) | s);
      }
      PutLiterals(o, row + p, L);
      p += L;
      continue;
    }
    // No literal at p: it is a single 0x43, then literals.
    if (s > 0) Put(o, 0xC0 + s);
    ++p;
    const std::size_t L2 = CountRaw(row, above, p, W, kMaxLiterals);
    if (L2 >= 8) {
      Put(o, 0xA0 | static_cast<unsigned>(L2 >> 3));
      Put(o, 0x48 | static_cast<unsigned>(L2 & 7));
    } else {
      Put(o, 0xC8 | static_cast<unsigned>(L2));
    }
    PutLiterals(o, row + p, L2);
    p += L2;
  }
  return o;
}

// The blocks of a band from the reference rows: a block is closed after the row during which it reached
// kBlockThreshold bytes, and before a row whose worst case and whose code (with a filler) do not fit
// the rest of the `out_size`-byte buffer; '@' starts each block, another one makes it even.
inline std::vector<std::vector<std::uint8_t>> Blocks(const std::uint8_t* bits, std::size_t W, std::size_t rows,
                                                     std::size_t out_size = kOutputBufferSize) {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint8_t> open;
  auto close = [&] {
    if (open.size() % 2 != 0) open.push_back(kBandStart);
    blocks.push_back(open);
    open.clear();
  };
  for (std::size_t r = 0; r < rows; ++r) {
    const auto code = CodeRow(bits + r * W, r > 0 ? bits + (r - 1) * W : nullptr, W);
    if (!open.empty() && open.size() + MaxRowCode(W) + 1 > out_size && open.size() + code.size() + 1 > out_size)
      close();
    if (open.empty()) open.push_back(kBandStart);
    open.insert(open.end(), code.begin(), code.end());
    if (open.size() >= kBlockThreshold) close();
  }
  if (!open.empty()) close();
  return blocks;
}

}  // namespace tova::bandcode::reference
