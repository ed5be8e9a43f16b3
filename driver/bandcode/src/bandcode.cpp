// The band compressor: one pass per row, looking ahead two bytes and one row; no allocation.
#include "bandcode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tova/bytes.h"

namespace tova::bandcode {

namespace {

using tova::LoadLe64;

#if defined(__SSE2__)
// Bit i set where the 16 bytes at a and b agree.
inline unsigned Agree16(const std::uint8_t* a, __m128i b) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), b)));
}
inline __m128i Load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Number of leading bytes of a and b (n bytes each) that are equal.
// Plain version: while (i < n && a[i] == b[i]) ++i;
inline std::size_t CountEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  static_assert(std::endian::native == std::endian::little);
  std::size_t i = 0;
  if (n >= 8) {  // most equal stretches inside a drawn row are short
    const std::uint64_t x = LoadLe64(a) ^ LoadLe64(b);
    if (x != 0) return static_cast<std::size_t>(std::countr_zero(x) >> 3);
    i = 8;
  }
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const unsigned m = Agree16(a + i, Load128(b + i)) | (Agree16(a + i + 16, Load128(b + i + 16)) << 16);
    if (m != 0xFFFFFFFFu) return i + static_cast<std::size_t>(std::countr_one(m));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = LoadLe64(a + i) ^ LoadLe64(b + i);
    if (x != 0) return i + static_cast<std::size_t>(std::countr_zero(x) >> 3);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Number of leading bytes of r (at most n) equal to c.
// Plain version: while (i < n && r[i] == c) ++i;
inline std::size_t RunLength(const std::uint8_t* r, std::size_t n, std::uint8_t c) {
  const std::uint64_t cc = 0x0101010101010101ull * c;
  std::size_t i = 0;
  if (n >= 8) {  // most runs inside a drawn row are short
    const std::uint64_t x = LoadLe64(r) ^ cc;
    if (x != 0) return static_cast<std::size_t>(std::countr_zero(x) >> 3);
    i = 8;
  }
#if defined(__SSE2__)
  const __m128i cc16 = _mm_set1_epi8(static_cast<char>(c));
  for (; i + 32 <= n; i += 32) {
    const unsigned m = Agree16(r + i, cc16) | (Agree16(r + i + 16, cc16) << 16);
    if (m != 0xFFFFFFFFu) return i + static_cast<std::size_t>(std::countr_one(m));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = LoadLe64(r + i) ^ cc;
    if (x != 0) return i + static_cast<std::size_t>(std::countr_zero(x) >> 3);
  }
  while (i < n && r[i] == c) ++i;
  return i;
}

// Literal count (count_raw), inlined into the row coder; kAbove: the row has a row above.
template <bool kAbove>
[[gnu::always_inline]] inline std::size_t CountRaw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p,
                                                   std::size_t W, std::size_t limit) {
  // One byte, with the two behind it (n1, n2) and its position in the literals (k).
  auto stops = [&](std::size_t k, int b, int n1, int n2, std::size_t q) {
    if (b == kImplied) return true;
    if (n1 == b && (k == 0 || n2 == b)) return true;  // a run starts here, or a run of three follows
    if constexpr (kAbove) {
      if (b == above[q] && (k <= 7 || n1 < 0 || n1 == above[q + 1] || n1 == n2)) return true;
    }
    return false;
  };
  const std::size_t start = p;
  const std::size_t end = std::min(W, p + limit);
  // Two bytes of look-ahead inside the row; bytes past the row end read as -1 and -2, which equal
  // no byte and not each other.
  for (; p < end && p + 2 < W; ++p)
    if (stops(p - start, row[p], row[p + 1], row[p + 2], p)) return p - start;
  for (; p < end; ++p)
    if (stops(p - start, row[p], p + 1 < W ? row[p + 1] : -1, -2, p)) return p - start;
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

inline CodeSize PutLiterals(CodeSize o, const std::uint8_t*, std::size_t n) {
  o.n += n;
  return o;
}

inline std::uint8_t* PutLiterals(std::uint8_t* o, const std::uint8_t* src, std::size_t n) {
  if (n > 16) {
    std::memcpy(o, src, n);
    return o + n;
  }
  for (std::size_t i = 0; i < n; ++i) o[i] = src[i];  // most literal runs are a few bytes
  return o + n;
}

constexpr std::uint8_t B(unsigned v) { return static_cast<std::uint8_t>(v); }

// A run of j (2..255) bytes c != 0x43 that starts at p - j; s bytes (0..7) from above precede it.
template <bool kAbove, class Out>
inline Out CodeRun(Out o, const std::uint8_t* row, const std::uint8_t* above, std::size_t& p, std::size_t W, unsigned j,
                   unsigned s, std::uint8_t c) {
  if (s == 0) {
    const std::size_t L = CountRaw<kAbove>(row, above, p, W, j <= 7 ? kMaxLiterals : 7);
    if (L > 7) {  // long 01jjjlll: run of j, then H*8+l literals
      *o++ = B(0xA0 | (L >> 3));
      *o++ = B(0x40 | (j << 3) | (L & 7));
      *o++ = c;
      o = PutLiterals(o, row + p, L);
      p += L;
      return o;
    }
    if (L >= 1) {
      if (j >= 8) {  // long 00jjjlll: run of H*8+j, then l literals
        *o++ = B(0xA0 | (j >> 3));
        *o++ = B(((j & 7) << 3) | L);
      } else {  // 11jjjlll
        *o++ = B(0xC0 | (j << 3) | L);
      }
      *o++ = c;
      o = PutLiterals(o, row + p, L);
      p += L;
      return o;
    }
  }
  if (j >= 8) {  // long 10jjjsss: copy s, run of H*8+j
    *o++ = B(0xA0 | (j >> 3));
    *o++ = B(0x80 | ((j & 7) << 3) | s);
  } else {  // 01jjjsss
    *o++ = B(0x40 | (j << 3) | s);
  }
  *o++ = c;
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
template <bool kAbove, class Out>
inline Out CodeLiterals(Out o, const std::uint8_t* row, const std::uint8_t* above, std::size_t& p, std::size_t W,
                        unsigned s) {
  const std::size_t L = CountRaw<kAbove>(row, above, p, W, kMaxLiterals);
  if (L >= 1) {
    if (L >= 8) {  // long 11lllsss
      *o++ = B(0xA0 | (L >> 3));
      *o++ = B(0xC0 | ((L & 7) << 3) | s);
    } else {  // 00lllsss
      *o++ = B((L << 3) | s);
    }
    o = PutLiterals(o, row + p, L);
    p += L;
    return o;
  }
  // Only 0x43 stops the literals at their first byte here: a run, or a byte equal to the one above,
  // was taken by the steps before.
  assert(row[p] == kImplied);
  if (s > 0) *o++ = B(0xC0 + s);
  ++p;
  const std::size_t L2 = CountRaw<kAbove>(row, above, p, W, kMaxLiterals);
  if (L2 >= 8) {  // long 01001lll
    *o++ = B(0xA0 | (L2 >> 3));
    *o++ = B(0x48 | (L2 & 7));
  } else {  // 11001lll
    *o++ = B(0xC8 | L2);
  }
  o = PutLiterals(o, row + p, L2);
  p += L2;
  return o;
}

}  // namespace

std::size_t count_raw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                      std::size_t limit) {
  return above != nullptr ? CountRaw<true>(row, above, p, W, limit) : CountRaw<false>(row, above, p, W, limit);
}

namespace {

// Codes one row into `o` (an output pointer, or CodeSize to count only); returns where the code ends.
template <bool kAbove, class Out>
Out CodeRowT(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, Out o) {
  std::size_t p = 0;
  while (p < W) {
    unsigned s = 0;
    if constexpr (kAbove) {
      std::size_t same = row[p] != above[p] ? 0 : CountEqual(row + p, above + p, W - p);
      p += same;
      if (p == W) {
        *o++ = kRowAsAbove;
        break;
      }
      while (same > 7) {
        const std::size_t n = std::min<std::size_t>(same / 8, 31);
        *o++ = B(0x80 + n);
        same -= 8 * n;
      }
      s = static_cast<unsigned>(same);
    }
    const std::uint8_t c = row[p];
    if (p + 1 < W && row[p + 1] == c) {
      const auto j = static_cast<unsigned>(RunLength(row + p, std::min(W - p, kMaxRun), c));
      p += j;
      o = c == kImplied ? CodeRunC(o, j, s) : CodeRun<kAbove>(o, row, above, p, W, j, s, c);
    } else {
      o = CodeLiterals<kAbove>(o, row, above, p, W, s);
    }
  }
  return o;
}

}  // namespace

std::size_t CompressRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, std::uint8_t* out) {
  const std::uint8_t* end =
      above != nullptr ? CodeRowT<true>(row, above, W, out) : CodeRowT<false>(row, nullptr, W, out);
  return static_cast<std::size_t>(end - out);
}

std::size_t RowCodeSize(const std::uint8_t* row, const std::uint8_t* above, std::size_t W) {
  return above != nullptr ? CodeRowT<true>(row, above, W, CodeSize{}).n
                          : CodeRowT<false>(row, nullptr, W, CodeSize{}).n;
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
    len += CompressRow(row, above, W, out.data() + len);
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
