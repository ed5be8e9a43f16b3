// The band compressor: one pass per row, looking ahead two bytes and one row; no allocation.
#include "bandcode.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace tova::bandcode {

namespace {

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of leading bytes of a and b (n bytes each) that are equal.
// Plain version: while (i < n && a[i] == b[i]) ++i;
inline std::size_t CountEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  static_assert(std::endian::native == std::endian::little);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = Load64(a + i) ^ Load64(b + i);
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
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = Load64(r + i) ^ cc;
    if (x != 0) return i + static_cast<std::size_t>(std::countr_zero(x) >> 3);
  }
  while (i < n && r[i] == c) ++i;
  return i;
}

inline std::uint8_t* PutLiterals(std::uint8_t* o, const std::uint8_t* src, std::size_t n) {
  std::memcpy(o, src, n);
  return o + n;
}

constexpr std::uint8_t B(unsigned v) { return static_cast<std::uint8_t>(v); }

// A run of j (2..255) bytes c != 0x43 that starts at p - j; s bytes (0..7) from above precede it.
inline std::uint8_t* CodeRun(std::uint8_t* o, const std::uint8_t* row, const std::uint8_t* above, std::size_t& p,
                             std::size_t W, unsigned j, unsigned s, std::uint8_t c) {
  if (s == 0) {
    const std::size_t L = count_raw(row, above, p, W, j <= 7 ? kMaxLiterals : 7);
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
inline std::uint8_t* CodeRunC(std::uint8_t* o, unsigned j, unsigned s) {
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
inline std::uint8_t* CodeLiterals(std::uint8_t* o, const std::uint8_t* row, const std::uint8_t* above,
                                  std::size_t& p, std::size_t W, unsigned s) {
  const std::size_t L = count_raw(row, above, p, W, kMaxLiterals);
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
  const std::size_t L2 = count_raw(row, above, p, W, kMaxLiterals);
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

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::BadArguments: return "bad arguments";
    case Status::SinkFailed: return "block not taken";
  }
  return "?";
}

std::size_t count_raw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                      std::size_t limit) {
  std::size_t k = 0;
  for (; p < W && k < limit; ++p, ++k) {
    const std::uint8_t b = row[p];
    if (b == kImplied) break;
    const bool next_is_b = p + 1 < W && row[p + 1] == b;
    if (k == 0 && next_is_b) break;
    if (next_is_b && p + 2 < W && row[p + 2] == b) break;
    if (above != nullptr && b == above[p] &&
        (k <= 7 || p + 1 == W || row[p + 1] == above[p + 1] || (p + 2 < W && row[p + 1] == row[p + 2])))
      break;
  }
  return k;
}

std::size_t CompressRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, std::uint8_t* out) {
  std::uint8_t* o = out;
  std::size_t p = 0;
  while (p < W) {
    unsigned s = 0;
    if (above != nullptr) {
      std::size_t same = CountEqual(row + p, above + p, W - p);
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
      o = c == kImplied ? CodeRunC(o, j, s) : CodeRun(o, row, above, p, W, j, s, c);
    } else {
      o = CodeLiterals(o, row, above, p, W, s);
    }
  }
  return static_cast<std::size_t>(o - out);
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
    // A row that might overflow the buffer goes into the next block (W above 656 with 32768 bytes).
    if (len != 0 && len + MaxRowCode(W) + 1 > out.size() && !send()) {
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
