// The band decoder, written from the code table alone (bandcode.h): every code byte is taken apart
// by its bit fields, every count and copy is checked against the row and the data before use.
#include <algorithm>
#include <cstring>

#include "bandcode.h"

namespace tova::bandcode {

std::string_view DecodeErrorText(DecodeError e) {
  switch (e) {
    case DecodeError::None: return "no error";
    case DecodeError::Truncated: return "band data end inside a code or a row";
    case DecodeError::UndefinedCode: return "undefined code byte";
    case DecodeError::RowOverflow: return "code runs past the end of the row";
    case DecodeError::NoRowAbove: return "copy from above in a row without a row above";
    case DecodeError::LiteralC: return "byte 0x43 sent as a literal or repeated byte";
    case DecodeError::PastLastRow: return "band data after the last row";
    case DecodeError::BadBlock: return "block does not start with '@' or has an odd length";
    case DecodeError::TooFewRows: return "band data end before the last row";
  }
  return "?";
}

namespace {

// Exactly n bytes from s to d (no byte outside them is touched): small counts in a few fixed-size
// moves, which the compiler turns into single loads and stores, instead of a call.
[[gnu::always_inline]] inline void MoveExact(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
    if (i < n) std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, s, 2);
    std::memcpy(&b, s + n - 2, 2);
    std::memcpy(d, &a, 2);
    std::memcpy(d + n - 2, &b, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

// Exactly n bytes of value b at d.
[[gnu::always_inline]] inline void FillExact(std::uint8_t* d, std::uint8_t b, std::size_t n) {
  if (n >= 8) {
    const std::uint64_t v = 0x0101010101010101ull * b;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(d + i, &v, 8);
    if (i < n) std::memcpy(d + n - 8, &v, 8);
  } else if (n >= 4) {
    const std::uint32_t v = 0x01010101u * b;
    std::memcpy(d, &v, 4);
    std::memcpy(d + n - 4, &v, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = b;
  }
}

// Whether one of the n bytes at s is 0x43.
[[gnu::always_inline]] inline bool HasImplied(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s + i, 8);
    v ^= 0x0101010101010101ull * kImplied;  // a zero byte where the byte is 0x43
    if ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) return true;
  }
  for (; i < n; ++i)
    if (s[i] == kImplied) return true;
  return false;
}

// One row being decoded: the code, the read position, the row and the row above.
class RowWriter {
 public:
  RowWriter(std::span<const std::uint8_t> code, std::size_t pos, const std::uint8_t* above, std::span<std::uint8_t> row)
      : code_(code), pos_(pos), above_(above), row_(row) {}

  std::size_t pos() const { return pos_; }
  bool done() const { return p_ == row_.size(); }

  bool NextByte(std::uint8_t& b) {
    if (pos_ >= code_.size()) return Fail(DecodeError::Truncated);
    b = code_[pos_++];
    return true;
  }
  // s bytes from the row above.
  bool Copy(std::size_t s) {
    if (s == 0) return true;
    if (above_ == nullptr) return Fail(DecodeError::NoRowAbove);
    if (s > row_.size() - p_) return Fail(DecodeError::RowOverflow);
    MoveExact(row_.data() + p_, above_ + p_, s);
    p_ += s;
    return true;
  }
  // The rest of the row from above ('A').
  bool CopyRest() { return Copy(row_.size() - p_); }
  // n bytes of value b.
  bool Fill(std::size_t n, std::uint8_t b) {
    if (n > row_.size() - p_) return Fail(DecodeError::RowOverflow);
    FillExact(row_.data() + p_, b, n);
    p_ += n;
    return true;
  }
  bool RepeatNext(std::size_t n) {
    std::uint8_t b;
    if (!NextByte(b)) return false;
    if (b == kImplied) return Fail(DecodeError::LiteralC);
    return Fill(n, b);
  }
  bool Literals(std::size_t n) {
    if (n > code_.size() - pos_) return Fail(DecodeError::Truncated);
    if (n > row_.size() - p_) return Fail(DecodeError::RowOverflow);
    const std::uint8_t* src = code_.data() + pos_;
    if (HasImplied(src, n)) return Fail(DecodeError::LiteralC);
    MoveExact(row_.data() + p_, src, n);
    p_ += n;
    pos_ += n;
    return true;
  }
  bool Fail(DecodeError e) {
    error_ = e;
    return false;
  }
  DecodeError error() const { return error_; }

 private:
  std::span<const std::uint8_t> code_;
  std::size_t pos_;
  const std::uint8_t* above_;
  std::span<std::uint8_t> row_;
  std::size_t p_ = 0;
  DecodeError error_ = DecodeError::None;
};

// The second byte t of an extension with count base H * 8.
bool LongCode(RowWriter& w, std::uint8_t t, std::size_t h8) {
  const unsigned mid = (t >> 3) & 7;
  const unsigned low = t & 7;
  switch (t >> 6) {
    case 3:  // 11lllsss: copy s, then H*8+l literals
      return w.Copy(low) && w.Literals(h8 + mid);
    case 2:  // 10jjjsss: copy s, then the next byte H*8+j times
      return w.Copy(low) && w.RepeatNext(h8 + mid);
    case 1:  // 01jjjlll
      if (mid == 0) return w.Fail(DecodeError::UndefinedCode);
      if (mid == 1) return w.Fill(1, kImplied) && w.Literals(h8 + low);  // one 0x43, H*8+l literals
      return w.RepeatNext(mid) && w.Literals(h8 + low);                  // j times, H*8+l literals
    default:                                                             // 00jjjlll
      if (low == 0) return w.Fill(h8 + mid, kImplied);                   // 0x43 H*8+j times
      return w.RepeatNext(h8 + mid) && w.Literals(low);                  // H*8+j times, l literals
  }
}

// One code byte b (not the first byte of a row that is '@' or 'B'; the caller handles those).
bool Code(RowWriter& w, std::uint8_t b) {
  const unsigned mid = (b >> 3) & 7;
  const unsigned low = b & 7;
  switch (b >> 6) {
    case 0:  // 00lllsss, l >= 1: copy s, then l literals
      if (mid == 0) return w.Fail(DecodeError::UndefinedCode);
      return w.Copy(low) && w.Literals(mid);
    case 1:  // 01jjjsss, j >= 2: copy s, then the next byte j times; 'A'
      if (b == kRowAsAbove) return w.CopyRest();
      if (mid < 2) return w.Fail(DecodeError::UndefinedCode);
      return w.Copy(low) && w.RepeatNext(mid);
    case 2: {
      const unsigned n = b & 0x1F;
      if (n == 0) return w.Fail(DecodeError::UndefinedCode);
      if ((b & 0x20) == 0) return w.Copy(8 * n);  // 100nnnnn: copy 8n
      std::uint8_t t;                             // 101hhhhh: extension
      return w.NextByte(t) && LongCode(w, t, 8 * n);
    }
    default:           // 11......
      if (mid == 0) {  // 11000sss, s >= 1: copy s
        if (low == 0) return w.Fail(DecodeError::UndefinedCode);
        return w.Copy(low);
      }
      if (mid == 1) return w.Fill(1, kImplied) && w.Literals(low);  // 11001lll
      if (low == 0) return w.Fill(mid, kImplied);                   // 11jjj000
      return w.RepeatNext(mid) && w.Literals(low);                  // 11jjjlll
  }
}

}  // namespace

RowDecode DecodeRow(std::span<const std::uint8_t> code, std::size_t pos, const std::uint8_t* above,
                    std::span<std::uint8_t> row) {
  RowWriter w(code, pos, above, row);
  while (!w.done()) {
    const std::size_t at = w.pos();
    std::uint8_t b;
    if (!w.NextByte(b) || !Code(w, b)) return {w.error(), at};
  }
  return {DecodeError::None, w.pos()};
}

PageDecoder::PageDecoder(std::span<std::uint8_t> bitmap, std::size_t W, std::size_t rows)
    : bitmap_(bitmap.data()), W_(W), rows_(W == 0 ? 0 : std::min(rows, bitmap.size() / W)) {}

PageDecoder::Result PageDecoder::DecodeBlock(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t b = data[pos];
    if (b == kBandStart) {
      ++pos;
      continue;
    }
    if (b == kPageEnd) return {DecodeError::None, pos, true};
    if (row_ == rows_ || W_ == 0) return {DecodeError::PastLastRow, pos, false};
    std::uint8_t* row = bitmap_ + row_ * W_;
    const RowDecode r = DecodeRow(data, pos, row_ == 0 ? nullptr : row - W_, {row, W_});
    if (r.error != DecodeError::None) return {r.error, r.next, false};
    pos = r.next;
    ++row_;
  }
  return {DecodeError::None, pos, false};
}

DecodeError DecodeBand(std::span<const std::span<const std::uint8_t>> blocks, std::size_t W, std::size_t rows,
                       std::span<std::uint8_t> out) {
  if (W == 0 || out.size() < W * rows) return DecodeError::RowOverflow;
  PageDecoder decoder(out.first(W * rows), W, rows);
  for (const auto& block : blocks) {
    if (block.empty() || block[0] != kBandStart || (block.size() & 1) != 0) return DecodeError::BadBlock;
    const PageDecoder::Result r = decoder.DecodeBlock(block);
    if (r.error != DecodeError::None) return r.error;
    if (r.page_end) return DecodeError::UndefinedCode;
  }
  return decoder.full() ? DecodeError::None : DecodeError::TooFewRows;
}

}  // namespace tova::bandcode
