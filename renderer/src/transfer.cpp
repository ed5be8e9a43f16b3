// Raster-operation transfers, 64 pixels at a time with edge masks and source shifting. Each of the
// 256 operations is its own routine (compiled, not generated at run time), so the logic of one word
// is a handful of AND and XOR instructions and no pixel is tested on its own.
#include "transfer.h"

#include <array>
#include <utility>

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

constexpr bool UsesP(std::uint8_t c) { return (Anf(c) & 0xF0) != 0; }
constexpr bool UsesS(std::uint8_t c) { return (Anf(c) & 0xCC) != 0; }
constexpr bool UsesD(std::uint8_t c) { return (Anf(c) & 0xAA) != 0; }

template <std::uint8_t C>
inline std::uint64_t Apply(std::uint64_t p, std::uint64_t s, std::uint64_t d) {
  constexpr std::uint8_t a = Anf(C);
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

constexpr std::uint64_t kAll = ~std::uint64_t(0);

// One clipped transfer, in band coordinates.
struct Job {
  std::uint8_t* dst;       // first destination row
  std::size_t dstStride;
  int x0, width, height;   // first column, pixels, rows
  int lastBytes;           // bytes of the row's last destination word that lie in the row (1 to 8)
  const std::uint8_t* src; // first source row, or null
  std::size_t srcStride;
  long sx;                 // source bit of column x0
  const std::uint8_t* pattern;
  int patRow;              // pattern row of the first destination row
};

// 64 source bits starting at bit p of a row (p may be negative; bits outside the row read 0). Reads
// only the row's own words.
inline std::uint64_t FetchSafe(const std::uint8_t* row, long words, long p) {
  const long j = p >> 5;  // floor
  const int s = int(p & 31);
  auto w = [&](long i) -> std::uint64_t { return (i >= 0 && i < words) ? LoadLong(row + 4 * i) : 0; };
  std::uint64_t v = ((w(j) << 32) | w(j + 1)) << s;
  if (s) v |= w(j + 2) >> (32 - s);
  return v;
}

// The same where bytes p/8 to p/8 + 8 lie in the row.
inline std::uint64_t FetchFast(const std::uint8_t* row, long p) {
  const std::uint8_t* q = row + (p >> 3);
  const int r = int(p & 7);
  std::uint64_t v = LoadWord(q);
  if (r) v = (v << r) | (std::uint64_t(q[8]) >> (8 - r));
  return v;
}

enum class Src { None, Bits };

template <std::uint8_t C, Src M>
void Kernel(const Job& j) {
  constexpr bool kP = UsesP(C);
  constexpr bool kD = UsesD(C);
  constexpr bool kS = M == Src::Bits;
  const int last = j.x0 + j.width - 1;
  const int kFirst = j.x0 >> 6;
  const int kLast = last >> 6;
  const std::uint64_t mFirst = kAll >> (j.x0 & 63);
  const std::uint64_t mLast = kAll << (63 - (last & 63));
  const bool partialLast = j.lastBytes < 8;

  // Writes word k of a row under a mask; `edge` words may be partial or masked.
  auto edgeWord = [&](std::uint8_t* row, int k, std::uint64_t p, std::uint64_t s, std::uint64_t mask, bool isLast) {
    std::uint8_t* q = row + 8 * std::size_t(k);
    const bool part = isLast && partialLast;
    const std::uint64_t d = part ? LoadWordPart(q, j.lastBytes) : LoadWord(q);
    const std::uint64_t res = d ^ ((d ^ Apply<C>(p, s, d)) & mask);
    if (part)
      StoreWordPart(q, res, j.lastBytes);
    else
      StoreWord(q, res);
  };
  auto fullWord = [&](std::uint8_t* row, int k, std::uint64_t p, std::uint64_t s) {
    std::uint8_t* q = row + 8 * std::size_t(k);
    std::uint64_t d = 0;
    if constexpr (kD) d = LoadWord(q);
    StoreWord(q, Apply<C>(p, s, d));
  };

  // Source geometry: the source bit under the first pixel of destination word k is base + 64 (k - kFirst).
  const long base = j.sx - (j.x0 & 63);
  const long srcWords = long(j.srcStride / 4);
  const bool narrow = kS && j.srcStride <= 8;  // a whole source row fits one word: glyphs
  int fastEnd = kFirst + 1;                    // middle words before this one fetch without bounds checks
  if constexpr (kS) {
    const long limit = 8 * long(j.srcStride) - 65 - base;  // last p with 9 readable bytes, relative
    if (limit >= 64) fastEnd = kFirst + int(limit / 64) + 1;
    if (fastEnd > kLast) fastEnd = kLast;
  }

  for (int r = 0; r < j.height; ++r) {
    std::uint8_t* row = j.dst + std::size_t(r) * j.dstStride;
    std::uint64_t p = 0;
    if constexpr (kP) {
      const std::uint64_t pr = LoadLong(j.pattern + 4 * ((j.patRow + r) & 31));
      p = (pr << 32) | pr;
    }
    if constexpr (!kS) {
      if (kFirst == kLast) {
        edgeWord(row, kFirst, p, 0, mFirst & mLast, true);
        continue;
      }
      edgeWord(row, kFirst, p, 0, mFirst, false);
      for (int k = kFirst + 1; k < kLast; ++k) fullWord(row, k, p, 0);
      edgeWord(row, kLast, p, 0, mLast, true);
    } else {
      const std::uint8_t* srow = j.src + std::size_t(r) * j.srcStride;
      if (narrow) {
        // The row's bits shifted so that source bit sx lands on column x0 (at most two words).
        const std::uint64_t v = j.srcStride == 8 ? LoadWord(srow) : std::uint64_t(LoadLong(srow)) << 32;
        const long shift = (j.x0 & 63) - j.sx;
        std::uint64_t w0, w1 = 0;
        if (shift >= 0) {
          w0 = v >> shift;
          if (shift) w1 = v << (64 - shift);
        } else {
          w0 = v << -shift;
        }
        if (kFirst == kLast) {
          edgeWord(row, kFirst, p, w0, mFirst & mLast, true);
        } else {
          edgeWord(row, kFirst, p, w0, mFirst, false);
          edgeWord(row, kLast, p, w1, mLast, true);
        }
        continue;
      }
      if (kFirst == kLast) {
        edgeWord(row, kFirst, p, FetchSafe(srow, srcWords, base), mFirst & mLast, true);
        continue;
      }
      edgeWord(row, kFirst, p, FetchSafe(srow, srcWords, base), mFirst, false);
      long sp = base + 64;
      int k = kFirst + 1;
      for (; k < fastEnd; ++k, sp += 64) fullWord(row, k, p, FetchFast(srow, sp));
      for (; k < kLast; ++k, sp += 64) fullWord(row, k, p, FetchSafe(srow, srcWords, sp));
      edgeWord(row, kLast, p, FetchSafe(srow, srcWords, sp), mLast, true);
    }
  }
}

using KernelFn = void (*)(const Job&);

template <std::uint8_t C, Src M>
constexpr KernelFn Pick() {
  if constexpr (M == Src::Bits && UsesS(C))
    return &Kernel<C, Src::Bits>;
  else
    return &Kernel<C, Src::None>;
}

template <Src M, std::size_t... I>
constexpr std::array<KernelFn, 256> MakeTable(std::index_sequence<I...>) {
  return {Pick<std::uint8_t(I), M>()...};
}

constexpr auto kNoSource = MakeTable<Src::None>(std::make_index_sequence<256>());
constexpr auto kWithSource = MakeTable<Src::Bits>(std::make_index_sequence<256>());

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
  const std::size_t lastWordByte = std::size_t((x1 - 1) >> 6) * 8;
  const std::size_t inRow = band.rowBytes - lastWordByte;
  j.lastBytes = inRow >= 8 ? 8 : int(inRow);
  j.src = source ? source->bits + std::size_t(firstSourceRow) * source->stride : nullptr;
  j.srcStride = source ? source->stride : 0;
  j.sx = skip;
  j.pattern = pattern.rows ? pattern.rows : kNoPattern;
  j.patRow = int((y0 + pattern.phase) & 31);
  (source && source->bits ? kWithSource : kNoSource)[code](j);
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
