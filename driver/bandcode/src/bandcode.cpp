// The band compressor: one vector pass per row sets its byte classes as bit masks, then one pass of
// code steps over the masks; no allocation for rows up to the standard buffer's widest line.
#include "bandcode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tova::bandcode {

namespace {

// ---- the row's byte classes as bit masks ---------------------------------------------------------
//
// Every search of the coder (bytes equal to the ones above, runs, where literals stop) is a question
// about a few classes of row positions q:
//   A[q]  row[q] == above[q]                 (never without a row above)
//   E[q]  row[q] == row[q + 1]               (never at the last position)
//   C[q]  row[q] == 0x43
// One vector pass per row sets them as bits (bit q of word q / 64); the stops of a literal stretch
// are combinations of them, also computed a word at a time:
//   at its first byte        C | E | A
//   at its 2nd to 8th byte   C | (E & E>>1) | A
//   after that               C | (E & E>>1) | (A & (A>>1 | E>>1 | last position))
// (X>>1 at q is X at q + 1.) The coder then finds every run, repeat and literal end by counting
// trailing ones or zeros of 64 positions at once, without testing a byte on its own.
struct Masks {
  std::uint64_t* a;      // A
  std::uint64_t* e;      // E
  std::uint64_t* first;  // stops at a stretch's first byte
  std::uint64_t* early;  // stops at its 2nd to 8th byte
  std::uint64_t* late;   // stops after that
};

// Words a row of W bytes needs per mask: one per 64 positions and two zero words behind them.
constexpr std::size_t MaskWords(std::size_t W) { return (W + 63) / 64 + 2; }
constexpr std::size_t kMasks = 5;
// Masks for rows up to the widest line of the standard buffer live on the stack.
constexpr std::size_t kStackMaskWords = MaskWords(kMaxLineBytes);

// At least 57 mask bits from position p on, from one load at the byte that holds bit p (bits past
// the row read 0; the top bits of the result may be 0 for want of loaded bits).
constexpr unsigned kSure = 57;
[[gnu::always_inline]] inline std::uint64_t Bits(const std::uint64_t* m, std::size_t p) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(m) + (p >> 3), 8);
  return v >> (p & 7);
}

[[gnu::always_inline]] inline bool Bit(const std::uint64_t* m, std::size_t p) { return (m[p >> 6] >> (p & 63)) & 1; }

// Number of set bits from p on (they end before W).
[[gnu::always_inline]] inline std::size_t Ones(const std::uint64_t* m, std::size_t p) {
  std::size_t n = 0;
  for (;;) {
    const auto c = static_cast<std::size_t>(std::countr_one(Bits(m, p + n)));
    n += c;
    if (c < kSure) return n;
  }
}

// First set bit in [p, end), or end.
[[gnu::always_inline]] inline std::size_t FirstSet(const std::uint64_t* m, std::size_t p, std::size_t end) {
  for (; p < end; p += kSure) {
    const std::uint64_t x = Bits(m, p) & ((std::uint64_t{1} << kSure) - 1);
    if (x != 0) return std::min(end, p + static_cast<std::size_t>(std::countr_zero(x)));
  }
  return end;
}

#if defined(__SSE2__)
inline __m128i Load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Compares 64 positions at once: bit i of each result for position q + i. Reads row[q .. q + 64]
// and above[q .. q + 63].
struct Word3 {
  std::uint64_t a, e, c;
};

#if defined(__x86_64__)
template <bool kAbove>
[[gnu::target("avx2")]] inline Word3 Compare64Avx2(const std::uint8_t* row, const std::uint8_t* above) {
  const __m256i c43 = _mm256_set1_epi8(static_cast<char>(kImplied));
  Word3 w{0, 0, 0};
  for (int h = 0; h < 2; ++h) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * h));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * h + 1));
    const auto e = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, b1)));
    const auto c = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, c43)));
    w.e |= std::uint64_t(e) << (32 * h);
    w.c |= std::uint64_t(c) << (32 * h);
    if constexpr (kAbove) {
      const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + 32 * h));
      const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, a0)));
      w.a |= std::uint64_t(a) << (32 * h);
    }
  }
  return w;
}
#endif

template <bool kAbove>
[[gnu::always_inline]] inline Word3 Compare64(const std::uint8_t* row, const std::uint8_t* above) {
  Word3 w{0, 0, 0};
#if defined(__SSE2__)
  const __m128i c43 = _mm_set1_epi8(static_cast<char>(kImplied));
  for (int h = 0; h < 4; ++h) {
    const __m128i b0 = Load128(row + 16 * h), b1 = Load128(row + 16 * h + 1);
    w.e |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, b1)))) << (16 * h);
    w.c |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, c43)))) << (16 * h);
    if constexpr (kAbove)
      w.a |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b0, Load128(above + 16 * h)))))
             << (16 * h);
  }
#else
  for (int i = 0; i < 64; ++i) {
    w.e |= std::uint64_t(row[i] == row[i + 1]) << i;
    w.c |= std::uint64_t(row[i] == kImplied) << i;
    if constexpr (kAbove) w.a |= std::uint64_t(row[i] == above[i]) << i;
  }
#endif
  return w;
}

#if defined(__x86_64__)
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Sets the masks of a row with `compare` (64 positions at a time). Returns false (masks not set)
// when the whole row equals the row above.
template <bool kAbove, class Compare>
[[gnu::always_inline]] inline bool ClassifyRowWith(const std::uint8_t* row, const std::uint8_t* above, std::size_t W,
                                                   const Masks& m, Compare compare) {
  const std::size_t words = (W + 63) / 64;
  // Whole words while their 65 row bytes lie in the row; the rest from a copy padded with zeros.
  std::size_t i = 0;
  for (; 64 * i + 65 <= W; ++i) {
    const Word3 w = compare(row + 64 * i, kAbove ? above + 64 * i : nullptr);
    m.a[i] = w.a;
    m.e[i] = w.e;
    m.first[i] = w.c;
  }
  if (i < words && W >= 65) {
    // The last word from the 65 bytes that end the row: positions W - 65 to W - 2, shifted into
    // place, and the last position on its own.
    const std::size_t n = W - 64 * i;  // 1 to 64
    const Word3 w = n > 1 ? compare(row + W - 65, kAbove ? above + W - 65 : nullptr) : Word3{0, 0, 0};
    const unsigned shift = static_cast<unsigned>(65 - n);  // below 64 where n > 1
    const std::uint64_t lastBit = std::uint64_t{1} << (n - 1);
    m.a[i] = (n > 1 ? w.a >> shift : 0) | (kAbove && row[W - 1] == above[W - 1] ? lastBit : 0);
    m.e[i] = n > 1 ? w.e >> shift : 0;  // no pair at the last position
    m.first[i] = (n > 1 ? w.c >> shift : 0) | (row[W - 1] == kImplied ? lastBit : 0);
  } else if (i < words) {  // a row narrower than 65 bytes, from a copy padded with zeros
    alignas(16) std::uint8_t r[80] = {}, a[80] = {};
    const std::size_t n = W - 64 * i;  // 1 to 64
    std::memcpy(r, row + 64 * i, n);
    if constexpr (kAbove) std::memcpy(a, above + 64 * i, n);
    const Word3 w = compare(r, a);
    const std::uint64_t in = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    m.a[i] = w.a & in;
    m.e[i] = w.e & (in >> 1);  // no pair at the last position
    m.first[i] = w.c & in;
  }
  m.a[words] = m.e[words] = 0;
  m.a[words + 1] = m.e[words + 1] = 0;
  if constexpr (kAbove) {
    std::uint64_t all = ~std::uint64_t{0};
    for (std::size_t k = 0; k + 1 < words; ++k) all &= m.a[k];
    const std::size_t tail = W - 64 * (words - 1);
    if (all == ~std::uint64_t{0} && m.a[words - 1] == (tail == 64 ? all : (std::uint64_t{1} << tail) - 1)) return false;
  }
  const std::size_t last = W - 1;
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint64_t a = m.a[k], e = m.e[k], c = m.first[k];
    const std::uint64_t e2 = (e >> 1) | (m.e[k + 1] << 63);
    std::uint64_t a1 = (a >> 1) | (m.a[k + 1] << 63);
    if (k == last >> 6) a1 |= std::uint64_t{1} << (last & 63);
    m.first[k] = c | e | a;
    m.early[k] = c | (e & e2) | a;
    m.late[k] = c | (e & e2) | (a & (a1 | e2));
  }
  for (std::size_t k = words; k < words + 2; ++k) m.first[k] = m.early[k] = m.late[k] = 0;
  return true;
}

template <bool kAbove>
bool ClassifyRowBase(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, const Masks& m) {
  return ClassifyRowWith<kAbove>(row, above, W, m, Compare64<kAbove>);
}
#if defined(__x86_64__)
template <bool kAbove>
[[gnu::target("avx2")]] bool ClassifyRowAvx2(const std::uint8_t* row, const std::uint8_t* above, std::size_t W,
                                             const Masks& m) {
  return ClassifyRowWith<kAbove>(
      row, above, W, m, [](const std::uint8_t* r, const std::uint8_t* a) __attribute__((target("avx2"))) {
        return Compare64Avx2<kAbove>(r, a);
      });
}
#endif
template <bool kAbove>
bool ClassifyRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, const Masks& m) {
#if defined(__x86_64__)
  if (kHaveAvx2) return ClassifyRowAvx2<kAbove>(row, above, W, m);
#endif
  return ClassifyRowBase<kAbove>(row, above, W, m);
}

// Literal count at p (at most `limit`), from the masks: the stops of the 64 positions from p in one
// word (first byte, 2nd to 8th, later ones), then whole words of later stops.
[[gnu::always_inline]] inline std::size_t CountRawMasked(const Masks& m, std::size_t p, std::size_t W,
                                                         std::size_t limit) {
  const std::size_t end = std::min(W, p + limit);
  const std::uint64_t stops =
      (Bits(m.first, p) & 1) | (Bits(m.early, p) & 0xFE) | (Bits(m.late, p) & ((std::uint64_t{1} << kSure) - 0x100));
  std::size_t q;
  if (stops != 0) [[likely]]
    q = p + static_cast<std::size_t>(std::countr_zero(stops));
  else
    q = p + kSure < end ? FirstSet(m.late, p + kSure, end) : end;
  return std::min(q, end) - p;
}

// Literal count (count_raw) byte by byte, for the exported helper; kAbove: the row has a row above.
template <bool kAbove>
std::size_t CountRaw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                     std::size_t limit) {
  const std::size_t start = p;
  const std::size_t end = std::min(W, p + limit);
  // Bytes past the row end read as -1 and -2, which equal no byte and not each other.
  for (; p < end; ++p) {
    const std::size_t k = p - start;
    const int b = row[p], n1 = p + 1 < W ? row[p + 1] : -1, n2 = p + 2 < W ? row[p + 2] : p + 2 == W ? -1 : -2;
    if (b == kImplied) break;
    if (n1 == b && (k == 0 || n2 == b)) break;
    if constexpr (kAbove) {
      if (b == above[p] && (k <= 7 || n1 < 0 || n1 == above[p + 1] || n1 == n2)) break;
    }
  }
  return p - start;
}

// Counts the bytes a row's code takes without writing them: stands in for the output pointer where
// the coder is asked for the size only.
struct CodeSize {
  std::size_t n = 0;
  struct Ignore {
    void operator=(std::uint8_t) const {}
  };
  Ignore operator*() const { return {}; }
  CodeSize operator++(int) {
    CodeSize before = *this;
    ++n;
    return before;
  }
};

// Code bytes whose count is known only at the end: all are stored, the output moves on by n (the
// bytes behind the n are written over by the code that follows).
inline std::uint8_t* Put1(std::uint8_t* o, std::uint8_t b0, std::size_t n) {
  *o = b0;
  return o + n;
}
inline std::uint8_t* Put3(std::uint8_t* o, std::uint8_t b0, std::uint8_t b1, std::size_t n, std::uint8_t b2) {
  o[0] = b0;
  o[1] = b1;
  o[n] = b2;
  return o + n + 1;
}
inline std::uint8_t* Put3(std::uint8_t* o, std::uint8_t b0, std::uint8_t b1, std::size_t n, std::uint8_t b2,
                          std::size_t advance) {
  o[0] = b0;
  o[1] = b1;
  o[n] = b2;
  return o + advance;
}
inline CodeSize Put3(CodeSize o, std::uint8_t, std::uint8_t, std::size_t, std::uint8_t, std::size_t advance) {
  o.n += advance;
  return o;
}
inline std::uint8_t* Put2(std::uint8_t* o, std::uint8_t b0, std::uint8_t b1, std::size_t n) {
  o[0] = b0;
  o[1] = b1;
  return o + n;
}
inline CodeSize Put1(CodeSize o, std::uint8_t, std::size_t n) {
  o.n += n;
  return o;
}
inline CodeSize Put3(CodeSize o, std::uint8_t, std::uint8_t, std::size_t n, std::uint8_t) {
  o.n += n + 1;
  return o;
}
inline CodeSize Put2(CodeSize o, std::uint8_t, std::uint8_t, std::size_t n) {
  o.n += n;
  return o;
}

// Where literal bytes go: the output and how far 16-byte stores may reach in it and in the row.
template <class Out>
struct Sink;
template <>
struct Sink<CodeSize> {
  explicit Sink(CodeSize, const std::uint8_t*, std::size_t) {}
  CodeSize Put(CodeSize o, const std::uint8_t*, std::size_t, std::size_t n) const {
    o.n += n;
    return o;
  }
};
template <>
struct Sink<std::uint8_t*> {
  const std::uint8_t* wide_end;  // 32-byte stores may start up to here (null: nowhere)
  std::size_t W;                 // and read up to the row's end
  Sink(std::uint8_t* out, const std::uint8_t* out_end, std::size_t W)
      : wide_end(out_end - out >= 32 ? out_end - 32 : nullptr), W(W) {}
  // Literal bytes row[p .. p + n) at o: up to 32 in two 16-byte stores (the bytes behind the n are
  // written over later).
  [[gnu::always_inline]] std::uint8_t* Put(std::uint8_t* o, const std::uint8_t* row, std::size_t p,
                                           std::size_t n) const {
    if (n <= 32 && o <= wide_end && p + 32 <= W) [[likely]] {
      std::memcpy(o, row + p, 16);
      std::memcpy(o + 16, row + p + 16, 16);
    } else {
      std::memcpy(o, row + p, n);
    }
    return o + n;
  }
};

constexpr std::uint8_t B(unsigned v) { return static_cast<std::uint8_t>(v); }

// A run of j (2..255) bytes c != 0x43 that starts at p - j; s bytes (0..7) from above precede it.
// The code's head is one or two bytes and the run's byte; its form is chosen without a jump where
// the compiler can:
//   with literals (s == 0, L >= 1): L > 7       long 01jjjlll   A0|L>>3, 40|j<<3|L&7
//                                   j >= 8      long 00jjjlll   A0|j>>3, (j&7)<<3|L
//                                   else        11jjjlll        C0|j<<3|L
//   without:                        j >= 8      long 10jjjsss   A0|j>>3, 80|(j&7)<<3|s
//                                   else        01jjjsss        40|j<<3|s
template <class Out>
[[gnu::always_inline]] inline Out CodeRun(Out o, const Sink<Out>& sink, const Masks& m, const std::uint8_t* row,
                                          std::size_t& p, std::size_t W, unsigned j, unsigned s, std::uint8_t c) {
  const std::size_t L = s == 0 ? CountRawMasked(m, p, W, j <= 7 ? kMaxLiterals : 7) : 0;
  const auto l = static_cast<unsigned>(L);
  const bool longJ = j >= 8;
  unsigned b0, b1;
  if (L > 7) {
    b0 = 0xA0 | (l >> 3);
    b1 = 0x40 | (j << 3) | (l & 7);
  } else {
    const unsigned low = L != 0 ? l : s;  // literals behind the run, or the copy before it
    b0 = longJ ? 0xA0 | (j >> 3) : (L != 0 ? 0xC0 : 0x40) | (j << 3) | low;
    b1 = (L != 0 ? 0x00 : 0x80) | ((j & 7) << 3) | low;
  }
  o = Put3(o, B(b0), B(b1), (L > 7 || longJ) ? 2 : 1, c);
  if (L != 0) {
    o = sink.Put(o, row, p, L);
    p += L;
  }
  return o;
}

// A run of j (2..255) bytes 0x43; s bytes (0..7) from above precede it.
template <class Out>
inline Out CodeRunC(Out o, unsigned j, unsigned s) {
  if (s > 0) *o++ = B(0xC0 + s);
  if (j >= 8) {  // long 00jjj000
    *o++ = B(0xA0 | (j >> 3));
    *o++ = B((j & 7) << 3);
  } else {  // 11jjj000
    *o++ = B(0xC0 | (j << 3));
  }
  return o;
}

// No run at p: literals, or a single 0x43 followed by literals.
template <class Out>
[[gnu::always_inline]] inline Out CodeLiterals(Out o, const Sink<Out>& sink, const Masks& m, const std::uint8_t* row,
                                               std::size_t& p, std::size_t W, unsigned s) {
  const std::size_t L = CountRawMasked(m, p, W, kMaxLiterals);
  if (L >= 1) [[likely]] {
    // long 11lllsss: A0|L>>3, C0|(L&7)<<3|s; or 00lllsss: L<<3|s
    const auto l = static_cast<unsigned>(L);
    o = Put2(o, B(L >= 8 ? 0xA0 | (l >> 3) : (l << 3) | s), B(0xC0 | ((l & 7) << 3) | s), L >= 8 ? 2 : 1);
    o = sink.Put(o, row, p, L);
    p += L;
    return o;
  }
  // Only 0x43 stops the literals at their first byte here: a run, or a byte equal to the one above,
  // was taken by the steps before.
  assert(row[p] == kImplied);
  if (s > 0) *o++ = B(0xC0 + s);
  ++p;
  const std::size_t L2 = CountRawMasked(m, p, W, kMaxLiterals);
  if (L2 >= 8) {  // long 01001lll
    *o++ = B(0xA0 | (L2 >> 3));
    *o++ = B(0x48 | (L2 & 7));
  } else {  // 11001lll
    *o++ = B(0xC8 | L2);
  }
  o = sink.Put(o, row, p, L2);
  p += L2;
  return o;
}

}  // namespace

std::size_t count_raw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                      std::size_t limit) {
  return above != nullptr ? CountRaw<true>(row, above, p, W, limit) : CountRaw<false>(row, above, p, W, limit);
}

namespace {

// Codes one row from its masks into `o` (an output pointer, or CodeSize to count only); returns
// where the code ends.
// One code step with a row above where everything it covers lies within the 57 positions from p:
// the masks are loaded once, the step's lengths counted in registers and its code chosen without
// jumps. False (nothing written) where the step reaches further, meets 0x43 or the row's end.
template <class Out>
[[gnu::always_inline]] inline bool ShortStep(const std::uint8_t* row, std::size_t W, const Masks& m, std::size_t& p,
                                             Out& o, const Sink<Out>& sink) {
  const std::uint64_t a = Bits(m.a, p), e = Bits(m.e, p);
  const std::uint64_t first = Bits(m.first, p), early = Bits(m.early, p), late = Bits(m.late, p);
  const auto same = static_cast<unsigned>(std::countr_one(a));
  const std::size_t p1 = p + same;
  if (same >= kSure || p1 >= W) return false;
  const std::uint8_t c = row[p1];
  if (c == kImplied) return false;
  const bool run = (e >> same) & 1;
  const unsigned j = run ? static_cast<unsigned>(std::countr_one(e >> same)) + 1 : 0;
  const unsigned off = same + j;
  if (off >= kSure) return false;  // the run may go on past the loaded bits
  const unsigned s = same & 7;
  const std::uint64_t stops = ((first >> off) & 1) | ((early >> off) & 0xFE) | ((late >> off) & ~std::uint64_t{0xFF});
  const std::size_t p2 = p1 + j;
  const std::size_t cap = std::min<std::size_t>(!run ? kMaxLiterals : s != 0 ? 0 : j <= 7 ? kMaxLiterals : 7, W - p2);
  const std::size_t L = std::min<std::size_t>(static_cast<std::size_t>(std::countr_zero(stops)), cap);
  if (off + L >= kSure) return false;
  const auto l = static_cast<unsigned>(L);
  o = Put1(o, B(0x80 + (same >> 3)), same > 7 ? 1 : 0);
  unsigned b0, b1;
  std::size_t n;
  if (run) {  // as CodeRun
    const unsigned low = L != 0 ? l : s;
    b0 = L > 7 ? 0xA0 | (l >> 3) : j >= 8 ? 0xA0 | (j >> 3) : (L != 0 ? 0xC0 : 0x40) | (j << 3) | low;
    b1 = L > 7 ? 0x40 | (j << 3) | (l & 7) : (L != 0 ? 0x00 : 0x80) | ((j & 7) << 3) | low;
    n = (L > 7 || j >= 8) ? 2 : 1;
  } else {  // as CodeLiterals
    b0 = L >= 8 ? 0xA0 | (l >> 3) : (l << 3) | s;
    b1 = 0xC0 | ((l & 7) << 3) | s;
    n = L >= 8 ? 2 : 1;
  }
  o = Put3(o, B(b0), B(b1), n, c, n + (run ? 1 : 0));
  o = sink.Put(o, row, p2, L);
  p = p2 + L;
  return true;
}

// One code step of a row from p (below W); false when the row's code is complete.
template <bool kAbove, class Out>
[[gnu::always_inline]] inline bool Step(const std::uint8_t* row, std::size_t W, const Masks& m, std::size_t& p, Out& o,
                                        const Sink<Out>& sink) {
  unsigned s = 0;
  if constexpr (kAbove) {
    if (ShortStep(row, W, m, p, o, sink)) return p < W;
    std::size_t same = Ones(m.a, p);
    p += same;
    if (p == W) {
      *o++ = kRowAsAbove;
      return false;
    }
    // Copies of 8n bytes (n at most 31), the rest (0 to 7) folded into the next code.
    for (; same > 255; same -= 248) *o++ = B(0x80 + 31);
    o = Put1(o, B(0x80 + (same >> 3)), same > 7 ? 1 : 0);
    s = static_cast<unsigned>(same & 7);
    if (same >= kSure) {  // past a long stretch from above the next step may be a short one again
      p -= s;
      return true;
    }
  }
  if (Bit(m.e, p)) {
    const std::uint8_t c = row[p];
    const auto j = static_cast<unsigned>(std::min(Ones(m.e, p) + 1, kMaxRun));
    p += j;
    o = c == kImplied ? CodeRunC(o, j, s) : CodeRun(o, sink, m, row, p, W, j, s, c);
  } else {
    o = CodeLiterals(o, sink, m, row, p, W, s);
  }
  return p < W;
}

template <bool kAbove, class Out>
Out CodeRowMasked(const std::uint8_t* row, std::size_t W, const Masks& m, Out o, const Sink<Out>& sink) {
  std::size_t p = 0;
  while (Step<kAbove>(row, W, m, p, o, sink)) {}
  return o;
}

// Two rows, each with a row above, coded in one loop, a step of each in turn: their steps depend on
// nothing of the other's, so the processor overlaps the two chains of counts. Rows up to kPairWidth
// bytes.

void CodeRowPair(const std::uint8_t* aboveA, const std::uint8_t* rowA, const std::uint8_t* rowB, std::size_t W,
                 std::uint8_t*& oA, const Sink<std::uint8_t*>& sinkA, std::uint8_t*& oB,
                 const Sink<std::uint8_t*>& sinkB) {
  constexpr std::size_t kWords = MaskWords(kPairWidth);
  std::uint64_t words[2 * kMasks * kWords];
  const std::size_t n = MaskWords(W);
  std::uint64_t* a = words;
  std::uint64_t* b = words + kMasks * kWords;
  const Masks mA{a, a + n, a + 2 * n, a + 3 * n, a + 4 * n};
  const Masks mB{b, b + n, b + 2 * n, b + 3 * n, b + 4 * n};
  const bool codeA = ClassifyRow<true>(rowA, aboveA, W, mA);
  const bool codeB = ClassifyRow<true>(rowB, rowA, W, mB);
  std::size_t pA = 0, pB = 0;
  bool moreA = codeA, moreB = codeB;
  if (!codeA) *oA++ = kRowAsAbove;
  if (!codeB) *oB++ = kRowAsAbove;
  while (moreA && moreB) {
    moreA = Step<true>(rowA, W, mA, pA, oA, sinkA);
    moreB = Step<true>(rowB, W, mB, pB, oB, sinkB);
  }
  while (moreA) moreA = Step<true>(rowA, W, mA, pA, oA, sinkA);
  while (moreB) moreB = Step<true>(rowB, W, mB, pB, oB, sinkB);
}

// Codes one row: the masks on the stack (on the heap for rows wider than the standard buffer
// takes), a row equal to the one above as 'A' at once.
template <class Out>
Out CodeRowT(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, Out o, const Sink<Out>& sink) {
  const std::size_t words = MaskWords(W);
  std::uint64_t stack[kMasks * kStackMaskWords];
  std::unique_ptr<std::uint64_t[]> heap;
  std::uint64_t* base = stack;
  if (W > kMaxLineBytes) {
    heap = std::make_unique<std::uint64_t[]>(kMasks * words);
    base = heap.get();
  }
  const Masks m{base, base + words, base + 2 * words, base + 3 * words, base + 4 * words};
  if (above == nullptr) {
    ClassifyRow<false>(row, nullptr, W, m);
    return CodeRowMasked<false>(row, W, m, o, sink);
  }
  if (!ClassifyRow<true>(row, above, W, m)) {
    *o++ = kRowAsAbove;
    return o;
  }
  return CodeRowMasked<true>(row, W, m, o, sink);
}

// Codes one row into out .. out_end (room for the row's code).
std::size_t CompressRowInto(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, std::uint8_t* out,
                            const std::uint8_t* out_end) {
  const Sink<std::uint8_t*> sink(out, out_end, W);
  return static_cast<std::size_t>(CodeRowT(row, above, W, out, sink) - out);
}

}  // namespace

std::size_t CompressRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, std::uint8_t* out) {
  return CompressRowInto(row, above, W, out, out + MaxRowCode(W));
}

std::pair<std::size_t, std::size_t> CompressRowPair(const std::uint8_t* above, const std::uint8_t* rowA,
                                                    const std::uint8_t* rowB, std::size_t W, std::uint8_t* outA,
                                                    std::uint8_t* outB) {
  if (W > kPairWidth || W == 0)
    return {CompressRowInto(rowA, above, W, outA, outA + MaxRowCode(W)),
            CompressRowInto(rowB, rowA, W, outB, outB + MaxRowCode(W))};
  std::uint8_t* oA = outA;
  std::uint8_t* oB = outB;
  const Sink<std::uint8_t*> sinkA(oA, outA + MaxRowCode(W), W), sinkB(oB, outB + MaxRowCode(W), W);
  CodeRowPair(above, rowA, rowB, W, oA, sinkA, oB, sinkB);
  return {static_cast<std::size_t>(oA - outA), static_cast<std::size_t>(oB - outB)};
}

std::size_t RowCodeSize(const std::uint8_t* row, const std::uint8_t* above, std::size_t W) {
  const Sink<CodeSize> sink(CodeSize{}, nullptr, W);
  return CodeRowT(row, above, W, CodeSize{}, sink).n;
}

namespace {

// Pads the block to an even length with '@'.
inline std::size_t Pad(std::span<std::uint8_t> out, std::size_t len) {
  if (len & 1) out[len++] = kBandStart;
  return len;
}

}  // namespace

BandResult KVD_Compress(BlockSink sink, const std::uint8_t* bits, std::span<std::uint8_t> out, std::size_t W,
                        std::size_t rows) {
  BandResult result;
  if (bits == nullptr || W == 0 || out.size() < MaxRowCode(W) + 2) {
    result.status = Status::BadArguments;
    return result;
  }
  std::size_t len = 0;      // bytes of the open block; 0 when none is open
  std::size_t pending = 0;  // rows in the open block
  const std::uint8_t* above = nullptr;
  auto send = [&]() {
    len = Pad(out, len);
    if (!sink(out.first(len))) return false;
    result.rows += pending;
    len = 0;
    pending = 0;
    return true;
  };
  // Rows with a row above go in pairs where they are narrow enough: the second row's code waits in
  // `second` until the first row's block is settled.
  std::uint8_t second[MaxRowCode(kPairWidth) + 32];
  const bool pairs = W <= kPairWidth;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = bits + r * W;
    // Where the worst case of the row might not fit the rest of the buffer (W above 656 with 32768
    // bytes), the row's code is measured first; only a row that does not fit (with a filler) goes
    // into the next block.
    if (len != 0 && len + MaxRowCode(W) + 1 > out.size() && len + RowCodeSize(row, above, W) + 1 > out.size() &&
        !send()) {
      result.status = Status::SinkFailed;
      return result;
    }
    if (len == 0) out[len++] = kBandStart;
    std::size_t secondSize = 0;
    if (pairs && above != nullptr && r + 1 < rows) {
      std::uint8_t* oA = out.data() + len;
      std::uint8_t* oB = second;
      const Sink<std::uint8_t*> sinkA(oA, out.data() + out.size(), W), sinkB(oB, second + sizeof second, W);
      CodeRowPair(above, row, row + W, W, oA, sinkA, oB, sinkB);
      len = static_cast<std::size_t>(oA - out.data());
      secondSize = static_cast<std::size_t>(oB - second);
    } else {
      len += CompressRowInto(row, above, W, out.data() + len, out.data() + out.size());
    }
    ++pending;
    above = row;
    if (len >= kBlockThreshold && !send()) {
      result.status = Status::SinkFailed;
      return result;
    }
    if (secondSize == 0) continue;
    // The second row of the pair, as the loop would have taken it.
    ++r;
    row += W;
    if (len != 0 && len + MaxRowCode(W) + 1 > out.size() && len + secondSize + 1 > out.size() && !send()) {
      result.status = Status::SinkFailed;
      return result;
    }
    if (len == 0) out[len++] = kBandStart;
    std::memcpy(out.data() + len, second, secondSize);
    len += secondSize;
    ++pending;
    above = row;
    if (len >= kBlockThreshold && !send()) {
      result.status = Status::SinkFailed;
      return result;
    }
  }
  if (len != 0 && !send()) result.status = Status::SinkFailed;
  return result;
}

std::size_t NullBandSize(std::size_t W, std::size_t rows) {
  if (W == 0 || rows == 0) return 0;
  const std::size_t r = W % kMaxRun;
  const std::size_t len = 1 + 3 * (W / kMaxRun) + (r == 0 ? 0 : r <= 7 ? 2 : 3) + (rows - 1);
  return len + (len & 1);
}

std::size_t NullBandCompress(std::span<std::uint8_t> out, std::size_t W, std::size_t rows) {
  const std::size_t size = NullBandSize(W, rows);
  if (size == 0 || size > out.size()) return 0;
  std::uint8_t* o = out.data();
  *o++ = kBandStart;
  for (std::size_t i = 0; i < W / kMaxRun; ++i) {  // a run of 255 zero bytes
    *o++ = 0xBF;
    *o++ = 0xB8;
    *o++ = 0x00;
  }
  const std::size_t r = W % kMaxRun;
  if (r == 1) {
    *o++ = 0x08;
    *o++ = 0x00;
  } else if (r >= 2 && r <= 7) {
    *o++ = B(0x40 | (r << 3));
    *o++ = 0x00;
  } else if (r >= 8) {
    *o++ = B(0xA0 | (r >> 3));
    *o++ = B(0x80 | ((r & 7) << 3));
    *o++ = 0x00;
  }
  std::memset(o, kRowAsAbove, rows - 1);
  o += rows - 1;
  return Pad(out, static_cast<std::size_t>(o - out.data()));
}

Status Null_Band(BlockSink sink, std::span<std::uint8_t> out, std::size_t W, std::size_t rows) {
  if (W == 0 || rows == 0) return Status::Ok;
  const std::size_t len = NullBandCompress(out, W, rows);
  if (len == 0) return Status::BadArguments;
  return sink(out.first(len)) ? Status::Ok : Status::SinkFailed;
}

Status Compress_PageEnd(BlockSink sink) {
  static constexpr std::uint8_t kData[2] = {kBandStart, kPageEnd};
  return sink(std::span<const std::uint8_t>(kData)) ? Status::Ok : Status::SinkFailed;
}

}  // namespace tova::bandcode
