// The halftone data file TOVM2HT.BIN: its layout at named offsets, the reader the driver maps it
// with, and the writer the generator (tools/htgen) builds it with. The one description of the file.
//
// Little-endian throughout:
//   head          u32 N, then N directory entries {u32 offset from the file start, u32 size}
//   pattern blocks N blocks, each an array of 134-byte entries (6-byte head, 32 x 32 pattern)
//   dither list   directly after the last pattern block: u32 count (equal to N when the list is there),
//                 then count blocks, each u32 size and size bytes
// Block index by resolution and halftone pattern: BlockIndex. Entry 0 of a pattern block is never read,
// entries 1 to 6 are the hatches, from entry 7 on the grey levels (GreyEntry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "resolution_table.h"
#include "tova/bytes.h"

namespace tova::halftone {

// ---- Head ------------------------------------------------------------------------------------------
inline constexpr std::size_t kOffBlockCount = 0;  // u32 N
inline constexpr std::size_t kOffDirectory = 4;   // N entries follow
inline constexpr std::size_t kDirEntrySize = 8;
inline constexpr std::size_t kDirBlockOffset = 0;  // u32: the block's offset from the file start
inline constexpr std::size_t kDirBlockSize = 4;    // u32: the block's size in bytes

// ---- Dither list -----------------------------------------------------------------------------------
inline constexpr std::size_t kDitherCountSize = 4;  // u32 count
inline constexpr std::size_t kDitherHeadSize = 4;   // each block: u32 size, then the bytes

// ---- Pattern-block entries -------------------------------------------------------------------------
inline constexpr std::size_t kEntrySize = 134;
inline constexpr std::size_t kEntryHeadSize = 6;
inline constexpr std::size_t kEntryHeadIndex = 0;   // u16: the entry's own index (only the generator writes it)
inline constexpr std::size_t kEntryHeadWidth = 2;   // u16: 32
inline constexpr std::size_t kEntryHeadHeight = 4;  // u16: 32
inline constexpr std::size_t kEntryPattern =
    6;  // 128 bytes: 32 rows of 4 bytes, leftmost dot in the top bit, 1 = black
inline constexpr std::size_t kPatternSide = 32;
inline constexpr std::size_t kPatternBytes = kPatternSide * kPatternSide / 8;
static_assert(kEntryPattern == kEntryHeadSize && kEntryHeadSize + kPatternBytes == kEntrySize);

inline constexpr std::size_t kFirstHatchEntry = 1;
inline constexpr std::size_t kHatchEntries = 6;
inline constexpr std::size_t kFirstGreyEntry = kFirstHatchEntry + kHatchEntries;  // 7

// The six blocks of the generated file: halftone patterns 1 to 3 at 300 and at 600 dpi.
inline constexpr std::uint32_t kBlockCount = 6;

// The block read for a resolution and the device block's halftone pattern word: 600 dpi: pattern 2 ->
// 3, pattern 3 -> 5, else 1; 300 dpi: pattern 2 -> 2, pattern 3 -> 4, else 0.
constexpr std::uint32_t BlockIndex(int dpi, int pattern) {
  const std::uint32_t base = pattern == 2 ? 2 : pattern == 3 ? 4 : 0;
  return base + (dpi == 600 ? 1 : 0);
}

// The entry of a grey level (0 black to greyLevels white): 71 - level at 300 dpi, 263 - level at 600.
constexpr std::size_t GreyEntry(const driver::ResolutionConstants& r, int level) {
  return kFirstGreyEntry + std::size_t(r.greyLevels) - std::size_t(level);
}

// Bytes of a pattern block that holds every entry of the resolution.
constexpr std::size_t PatternBlockBytes(const driver::ResolutionConstants& r) { return kEntrySize * r.patternEntries; }

// The 128-byte pattern of an entry of a pattern block.
inline const std::uint8_t* EntryPattern(const std::uint8_t* block, std::size_t entry) {
  return block + entry * kEntrySize + kEntryPattern;
}

// ---- Reading ---------------------------------------------------------------------------------------

struct BlockSpan {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Locates pattern block `index` and, when the dither list is there and whole up to that block, its
// dither block (else `dither` is empty). False when the head is short, N is 0 or its directory does
// not fit the file, a pattern block lies outside the file, or `index` is not below N.
inline bool LocateBlocks(std::span<const std::uint8_t> file, std::uint32_t index, BlockSpan* pattern,
                         BlockSpan* dither) {
  *pattern = {};
  *dither = {};
  LeReader head(file);
  std::uint32_t n = 0;
  if (!head.U32(n) || n == 0 || n > (file.size() - kOffDirectory) / kDirEntrySize || index >= n) return false;
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t off = 0, size = 0;
    head.U32(off);
    head.U32(size);
    if (std::uint64_t(off) + size > file.size()) return false;
    if (i == index) *pattern = {off, size};
    if (i == n - 1) end = std::uint64_t(off) + size;
  }
  LeReader list(file.subspan(std::size_t(end)));
  std::uint32_t count = 0;
  if (!list.U32(count) || count != n) return true;
  for (std::uint32_t i = 0; i <= index; ++i) {
    std::uint32_t size = 0;
    const std::uint8_t* bytes = nullptr;
    if (!list.U32(size) || !list.Take(size, bytes)) return true;
    if (i == index) *dither = {std::uint32_t(bytes - file.data()), size};
  }
  return true;
}

// ---- Writing ---------------------------------------------------------------------------------------

// One pattern-block entry: its head {index, 32, 32} and the pattern.
inline void PutEntry(ByteVector& block, std::uint16_t index, std::span<const std::uint8_t, kPatternBytes> pattern) {
  PutLe16(block, index);
  PutLe16(block, std::uint16_t(kPatternSide));
  PutLe16(block, std::uint16_t(kPatternSide));
  PutBytes(block, pattern);
}

// The file of these pattern blocks, followed by the dither list when one dither block per pattern
// block is given (no list when `dithers` is empty).
inline ByteVector BuildFile(std::span<const ByteVector> patterns, std::span<const ByteVector> dithers) {
  ByteVector out;
  const std::uint32_t n = std::uint32_t(patterns.size());
  PutLe32(out, n);
  std::uint32_t offset = std::uint32_t(kOffDirectory + kDirEntrySize * n);
  for (const ByteVector& b : patterns) {
    PutLe32(out, offset);
    PutLe32(out, std::uint32_t(b.size()));
    offset += std::uint32_t(b.size());
  }
  for (const ByteVector& b : patterns) PutBytes(out, b);
  if (!dithers.empty()) {
    PutLe32(out, std::uint32_t(dithers.size()));
    for (const ByteVector& d : dithers) {
      PutLe32(out, std::uint32_t(d.size()));
      PutBytes(out, d);
    }
  }
  return out;
}

}  // namespace tova::halftone
