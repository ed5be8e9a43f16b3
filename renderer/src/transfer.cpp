// Raster-operation transfers, 64 pixels at a time with edge masks and source shifting; no pixel is
// tested on its own. The operations a list commonly uses each have their own routine (compiled, not
// generated at run time), whose logic is a handful of AND and XOR instructions per word; the others
// share one routine that evaluates the operation's terms from masks, still a word at a time.
#include "transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "rop.h"

namespace tova::hre {

namespace {

// Algebraic normal form of a three-input function: bit m set = the product of the inputs in m
// (bit 2 P, bit 1 S, bit 0 D) is one of the XORed terms. Truth table bit i = result for i = 4P+2S+D.
constexpr std::uint8_t Anf(std::uint8_t f) {
  std::uint8_t a = f;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 8; ++i)
      if ((i >> k) & 1)
        if ((a >> (i ^ (1 << k))) & 1) a ^= std::uint8_t(1 << i);
  return a;
}

constexpr bool UsesS(std::uint8_t c) { return (Anf(c) & 0xCC) != 0; }

// Codes with a routine of their own: those that ignore the pattern (every code under the hollow
// brush), those that ignore the source (pattern fills), and the common masking operations.
constexpr bool Compiled(std::uint8_t c) {
  const bool ignoresP = (c >> 4) == (c & 15);
  const bool ignoresS = (((c >> 2) ^ c) & 0x33) == 0;
  return ignoresP || ignoresS || c == ToInkSense(0xB8) || c == ToInkSense(0xE2) || c == ToInkSense(0xC0) ||
         c == ToInkSense(0xFB);
}

constexpr int kAnyCode = -1;  // the shared routine

// The terms of a code as masks, for the shared routine.
struct Logic {
  std::uint64_t t[8] = {};
  explicit Logic(std::uint8_t code) {
    const std::uint8_t a = Anf(code);
    for (int i = 0; i < 8; ++i) t[i] = ((a >> i) & 1) ? ~std::uint64_t(0) : 0;
  }
};

template <int C>
constexpr bool kUsesP = C < 0 || (Anf(std::uint8_t(C)) & 0xF0) != 0;
template <int C>
constexpr bool kUsesD = C < 0 || (Anf(std::uint8_t(C)) & 0xAA) != 0;

template <int C>
[[gnu::always_inline]] inline std::uint64_t Apply(const Logic& l, std::uint64_t p, std::uint64_t s, std::uint64_t d) {
  if constexpr (C < 0) {
    return l.t[0] ^ (l.t[1] & d) ^ (l.t[2] & s) ^ (l.t[3] & s & d) ^ (l.t[4] & p) ^ (l.t[5] & p & d) ^
           (l.t[6] & p & s) ^ (l.t[7] & p & s & d);
  } else {
    constexpr std::uint8_t a = Anf(std::uint8_t(C));
    std::uint64_t r = 0;
    if constexpr (a & 0x01) r = ~std::uint64_t(0);
    if constexpr (a & 0x02) r ^= d;
    if constexpr (a & 0x04) r ^= s;
    if constexpr (a & 0x08) r ^= s & d;
    if constexpr (a & 0x10) r ^= p;
    if constexpr (a & 0x20) r ^= p & d;
    if constexpr (a & 0x40) r ^= p & s;
    if constexpr (a & 0x80) r ^= p & s & d;
    return r;
  }
}

constexpr std::uint64_t kAll = ~std::uint64_t(0);

// Words below are in memory order (byte 0 of the band row is the low byte): the logic of a transfer
// is bitwise, so only masks and source shifting need the pixel order, and the loops over whole words
// are plain loads, shifts and stores that the compiler turns into vector code.
[[gnu::always_inline]] inline std::uint64_t Ld(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
[[gnu::always_inline]] inline void St(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
[[gnu::always_inline]] inline std::uint64_t LdPart(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}
[[gnu::always_inline]] inline void StPart(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// A mask of pixel columns (bit 63 = leftmost) in memory order.
[[gnu::always_inline]] inline std::uint64_t InMemoryOrder(std::uint64_t pixels) { return __builtin_bswap64(pixels); }
// Pattern row in memory order: page columns repeat every 32 pixels, 4 bytes.
[[gnu::always_inline]] inline std::uint64_t PatternWord(const std::uint8_t* pattern, int row) {
  std::uint32_t pr;
  std::memcpy(&pr, pattern + 4 * (row & 31), 4);
  return (std::uint64_t(pr) << 32) | pr;
}

// 64 source bits starting at bit p of a row, in pixel order (p may be negative; bits outside the
// row read 0). Reads only the row's own 32-bit words.
[[gnu::always_inline]] inline std::uint64_t LongAt(const std::uint8_t* row, long words, long i) {
  return (i >= 0 && i < words) ? LoadLong(row + 4 * i) : 0;
}
[[gnu::always_inline]] inline std::uint64_t FetchSafe(const std::uint8_t* row, long words, long p) {
  const long j = p >> 5;  // floor
  const int s = int(p & 31);
  std::uint64_t v = ((LongAt(row, words, j) << 32) | LongAt(row, words, j + 1)) << s;
  if (s) v |= LongAt(row, words, j + 2) >> (32 - s);
  return v;
}

// One clipped transfer, in band coordinates.
struct Job {
  std::uint8_t* dst;  // first destination row
  std::size_t dstStride;
  int x0, width, height;    // first column, pixels, rows
  int lastBytes;            // bytes of the row's last destination word that lie in the row (1 to 8)
  const std::uint8_t* src;  // first source row, or null
  std::size_t srcStride;
  long sx;  // source bit of column x0
  const std::uint8_t* pattern;
  int patRow;  // pattern row of the first destination row
  std::uint8_t code;
};

// A word at the start or end of a row: only the pixels under `mask` change, and the row's last word
// may hold fewer than 8 bytes of the row.
template <int C>
[[gnu::always_inline]] inline void EdgeWord(const Logic& l, std::uint8_t* q, std::uint64_t p, std::uint64_t s,
                                            std::uint64_t mask, int bytes) {
  if (bytes == 8) {
    const std::uint64_t d = Ld(q);
    St(q, d ^ ((d ^ Apply<C>(l, p, s, d)) & mask));
  } else {
    const std::uint64_t d = LdPart(q, bytes);
    StPart(q, d ^ ((d ^ Apply<C>(l, p, s, d)) & mask), bytes);
  }
}

// The row geometry of a transfer, taken out of the job once (stores into the band may alias
// anything, so nothing is re-read from the job inside the loops).
struct Rows {
  std::uint8_t* dst;
  std::size_t dstStride;
  int height, kFirst, kLast;
  std::uint64_t mFirst, mLast;
  int firstBytes, lastBytes;  // bytes of the first and last word in the row
  const std::uint8_t* pattern;
  int patRow;

  explicit Rows(const Job& j)
      : dst(j.dst),
        dstStride(j.dstStride),
        height(j.height),
        kFirst(j.x0 >> 6),
        kLast((j.x0 + j.width - 1) >> 6),
        mFirst(InMemoryOrder(kAll >> (j.x0 & 63))),
        mLast(InMemoryOrder(kAll << (63 - ((j.x0 + j.width - 1) & 63)))),
        lastBytes(j.lastBytes),
        pattern(j.pattern),
        patRow(j.patRow) {
    firstBytes = kFirst == kLast ? lastBytes : 8;
    if (kFirst == kLast) mFirst &= mLast;
  }
  std::uint8_t* Row(int y) const { return dst + std::size_t(y) * dstStride; }
};

// Rectangles and spans of several rows: no source.
template <int C>
[[gnu::always_inline]] inline void RowsWithoutSource(const Job& j) {
  const Logic l(C < 0 ? j.code : 0);
  const Rows g(j);
  for (int y = 0; y < g.height; ++y) {
    std::uint8_t* row = g.Row(y);
    const std::uint64_t p = kUsesP<C> ? PatternWord(g.pattern, g.patRow + y) : 0;
    EdgeWord<C>(l, row + 8 * std::size_t(g.kFirst), p, 0, g.mFirst, g.firstBytes);
    if (g.kLast == g.kFirst) continue;
    for (int k = g.kFirst + 1; k < g.kLast; ++k) {
      std::uint8_t* q = row + 8 * std::size_t(k);
      std::uint64_t d = 0;
      if constexpr (kUsesD<C>) d = Ld(q);
      St(q, Apply<C>(l, p, 0, d));
    }
    EdgeWord<C>(l, row + 8 * std::size_t(g.kLast), p, 0, g.mLast, g.lastBytes);
  }
}

// Source rows of one or two 32-bit words (glyphs) away from the row's end: each row is shifted into
// place as a whole and covers one destination word, or two when kTwo.
template <int C, bool kTwo>
[[gnu::always_inline]] inline void RowsNarrowSource(const Job& j) {
  const Logic l(C < 0 ? j.code : 0);
  const Rows g(j);
  const std::uint8_t* src = j.src;
  const std::size_t stride = j.srcStride;
  // Source bit sx lands on column x0: shift left by ls or right by rs (one of them is 0).
  const int toRight = int((j.x0 & 63) - j.sx);
  const int rs = toRight > 0 ? toRight : 0, ls = toRight < 0 ? -toRight : 0;
  std::uint8_t* q = g.dst + 8 * std::size_t(g.kFirst);
  for (int y = 0; y < g.height; ++y, q += g.dstStride, src += stride) {
    const std::uint64_t a = (stride == 8 ? LoadWord(src) : std::uint64_t(LoadLong(src)) << 32) << ls;
    const std::uint64_t p = kUsesP<C> ? PatternWord(g.pattern, g.patRow + y) : 0;
    const std::uint64_t d0 = Ld(q);
    St(q, d0 ^ ((d0 ^ Apply<C>(l, p, InMemoryOrder(a >> rs), d0)) & g.mFirst));
    if constexpr (kTwo) {
      const std::uint64_t d1 = Ld(q + 8);
      const std::uint64_t s1 = InMemoryOrder((a << 1) << (63 - rs));  // the bits shifted out of word 0
      St(q + 8, d1 ^ ((d1 ^ Apply<C>(l, p, s1, d1)) & g.mLast));
    }
  }
}

// Wider source rows: whole middle words take their bytes straight from the source, shifted by the
// same bit count within each byte; the edges fetch only the row's own words.
template <int C>
[[gnu::always_inline]] inline void RowsWideSource(const Job& j) {
  const Logic l(C < 0 ? j.code : 0);
  const Rows g(j);
  const std::size_t stride = j.srcStride;
  const long words = long(stride / 4);
  // The source bit under the first pixel of destination word k is base + 64 k.
  const long base = j.sx - j.x0;
  const long byteOff = base >> 3;  // floor
  const int r = int(base & 7);
  const std::uint64_t own = 0x0101010101010101ull * ((0xFFu << r) & 0xFFu);  // bits a byte keeps
  // Middle words before fastEnd read source bytes byteOff + 8k to byteOff + 8k + 8, all in the row.
  int fastEnd = g.kFirst + 1;
  const long limit = long(stride) - 9 - byteOff;
  if (limit >= 0) fastEnd = int(std::min<long>(limit / 8 + 1, g.kLast));
  if (fastEnd < g.kFirst + 1) fastEnd = g.kFirst + 1;

  const std::uint8_t* srow = j.src;
  for (int y = 0; y < g.height; ++y, srow += stride) {
    std::uint8_t* row = g.Row(y);
    const std::uint64_t p = kUsesP<C> ? PatternWord(g.pattern, g.patRow + y) : 0;
    auto source = [&](int k) __attribute__((always_inline)) {
      return InMemoryOrder(FetchSafe(srow, words, base + 64L * k));
    };
    EdgeWord<C>(l, row + 8 * std::size_t(g.kFirst), p, source(g.kFirst), g.mFirst, g.firstBytes);
    if (g.kLast == g.kFirst) continue;
    int k = g.kFirst + 1;
    if (k < fastEnd) {
      // Destination byte i = (source byte i << r) | (source byte i + 1 >> 8 - r); plain version:
      // for each middle word k: store Apply(p, source(k), d).
      const std::uint8_t* s0 = srow + (byteOff + 8L * k);  // not before the row: see fastEnd
      std::uint8_t* q = row + 8 * std::size_t(k);
      for (; k < fastEnd; ++k, s0 += 8, q += 8) {
        const std::uint64_t s = ((Ld(s0) << r) & own) | ((Ld(s0 + 1) >> (8 - r)) & ~own);
        std::uint64_t d = 0;
        if constexpr (kUsesD<C>) d = Ld(q);
        St(q, Apply<C>(l, p, s, d));
      }
    }
    for (; k < g.kLast; ++k) {
      std::uint8_t* q = row + 8 * std::size_t(k);
      std::uint64_t d = 0;
      if constexpr (kUsesD<C>) d = Ld(q);
      St(q, Apply<C>(l, p, source(k), d));
    }
    EdgeWord<C>(l, row + 8 * std::size_t(g.kLast), p, source(g.kLast), g.mLast, g.lastBytes);
  }
}

// ---- Routine tables ------------------------------------------------------------------------------

// Rectangles and wide sources are compiled for the baseline instruction set and, on x86-64, once
// more for AVX2, whose 32-byte vectors their whole-word loops use; glyph rows are scalar.
// The tables are chosen once by what the processor has.
using KernelFn = void (*)(const Job&);
enum class Shape { NoSource, Narrow1, Narrow2, Wide };

template <int C, Shape S>
void Kernel(const Job& j) {
  if constexpr (S == Shape::NoSource)
    RowsWithoutSource<C>(j);
  else if constexpr (S == Shape::Narrow1)
    RowsNarrowSource<C, false>(j);
  else if constexpr (S == Shape::Narrow2)
    RowsNarrowSource<C, true>(j);
  else
    RowsWideSource<C>(j);
}
#if defined(__x86_64__)
template <int C, Shape S>
[[gnu::target("avx2")]] void KernelAvx2(const Job& j) {
  if constexpr (S == Shape::NoSource)
    RowsWithoutSource<C>(j);
  else
    RowsWideSource<C>(j);
}
#endif

template <bool kAvx2, std::uint8_t Code, Shape S>
constexpr KernelFn Pick() {
  constexpr int c = Compiled(Code) ? int(Code) : kAnyCode;
  constexpr Shape shape = UsesS(Code) ? S : Shape::NoSource;
#if defined(__x86_64__)
  if constexpr (kAvx2 && (shape == Shape::NoSource || shape == Shape::Wide)) return &KernelAvx2<c, shape>;
#endif
  return &Kernel<c, shape>;
}

template <bool kAvx2, Shape S, std::size_t... I>
constexpr std::array<KernelFn, 256> MakeTable(std::index_sequence<I...>) {
  return {Pick<kAvx2, std::uint8_t(I), S>()...};
}

struct Kernels {
  std::array<KernelFn, 256> noSource, narrow1, narrow2, wide;
};

template <bool kAvx2>
constexpr Kernels MakeKernels() {
  return {MakeTable<kAvx2, Shape::NoSource>(std::make_index_sequence<256>()),
          MakeTable<kAvx2, Shape::Narrow1>(std::make_index_sequence<256>()),
          MakeTable<kAvx2, Shape::Narrow2>(std::make_index_sequence<256>()),
          MakeTable<kAvx2, Shape::Wide>(std::make_index_sequence<256>())};
}

const Kernels& ChooseKernels() {
#if defined(__x86_64__)
  static const Kernels avx2 = MakeKernels<true>();
  if (__builtin_cpu_supports("avx2")) return avx2;
#endif
  static const Kernels baseline = MakeKernels<false>();
  return baseline;
}

const Kernels& kKernels = ChooseKernels();

const std::uint8_t kNoPattern[128] = {};

}  // namespace

void Transfer(const Band& band, int row, int column, int height, int width, const Source* source,
              const Pattern& pattern, std::uint8_t code) {
  if (height <= 0 || width <= 0) return;
  // Clip: columns cut on the left add to the source skip, rows cut at the top skip source rows.
  long x0 = column, x1 = long(column) + width;
  long y0 = row, y1 = long(row) + height;
  long skip = source ? source->skip : 0;
  long firstSourceRow = 0;
  if (x0 < 0) {
    skip += -x0;
    x0 = 0;
  }
  if (y0 < 0) {
    firstSourceRow = -y0;
    y0 = 0;
  }
  if (x1 > band.width) x1 = band.width;
  if (y1 > band.rows) y1 = band.rows;
  if (x0 >= x1 || y0 >= y1) return;

  Job j;
  j.dst = band.Row(int(y0));
  j.dstStride = band.rowBytes;
  j.x0 = int(x0);
  j.width = int(x1 - x0);
  j.height = int(y1 - y0);
  const std::size_t inRow = band.rowBytes - std::size_t((x1 - 1) >> 6) * 8;
  j.lastBytes = inRow >= 8 ? 8 : int(inRow);
  const bool withSource = source && source->bits;
  j.src = withSource ? source->bits + std::size_t(firstSourceRow) * source->stride : nullptr;
  j.srcStride = withSource ? source->stride : 0;
  j.sx = skip;
  j.pattern = pattern.rows ? pattern.rows : kNoPattern;
  j.patRow = int((y0 + pattern.phase) & 31);
  j.code = code;
  // Narrow rows go whole into one or two words; at the row's end, where the last word may be partial,
  // the general routine takes them.
  const std::array<KernelFn, 256>* table = &kKernels.noSource;
  if (withSource) {
    const bool narrow = j.srcStride <= 8 && j.lastBytes == 8;
    const bool two = (j.x0 >> 6) != ((j.x0 + j.width - 1) >> 6);
    table = !narrow ? &kKernels.wide : two ? &kKernels.narrow2 : &kKernels.narrow1;
  }
  (*table)[code](j);
}

void TransferReference(const Band& band, int row, int column, int height, int width, const Source* source,
                       const Pattern& pattern, std::uint8_t code) {
  for (int dy = 0; dy < height; ++dy) {
    const int y = row + dy;
    if (y < 0 || y >= band.rows) continue;
    for (int dx = 0; dx < width; ++dx) {
      const int x = column + dx;
      if (x < 0 || x >= band.width) continue;
      int s = 0;
      if (source && source->bits) {
        const std::size_t bit = std::size_t(source->skip + dx);
        s = (source->bits[std::size_t(dy) * source->stride + bit / 8] >> (7 - bit % 8)) & 1;
      }
      int p = 0;
      if (pattern.rows) p = (pattern.rows[4 * ((y + pattern.phase) & 31) + (x & 31) / 8] >> (7 - x % 8)) & 1;
      std::uint8_t& byte = band.Row(y)[x / 8];
      const int d = (byte >> (7 - x % 8)) & 1;
      const int n = (code >> (4 * p + 2 * s + d)) & 1;
      byte = std::uint8_t(n ? byte | (0x80 >> (x % 8)) : byte & ~(0x80 >> (x % 8)));
    }
  }
}

}  // namespace tova::hre
