// Byte order: little- and big-endian loads and stores at byte offsets, appending writers, and a
// bounds-checked reader. The one home for these helpers; every stored or wire format uses them.
// Header-only and free of the rest of the layer, so format libraries can use it on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tova {

// ---- Loads and stores ------------------------------------------------------------------------------

inline std::uint16_t LoadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) { return LoadLe32(p) | (std::uint64_t(LoadLe32(p + 4)) << 32); }
inline std::uint16_t LoadBe16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  StoreLe32(p, std::uint32_t(v));
  StoreLe32(p + 4, std::uint32_t(v >> 32));
}
inline void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// ---- Appending writers -----------------------------------------------------------------------------

using ByteVector = std::vector<std::uint8_t>;

inline void PutU8(ByteVector& out, std::uint8_t v) { out.push_back(v); }
inline void PutLe16(ByteVector& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
inline void PutLe32(ByteVector& out, std::uint32_t v) {
  PutLe16(out, std::uint16_t(v));
  PutLe16(out, std::uint16_t(v >> 16));
}
inline void PutBe16(ByteVector& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
inline void PutBe32(ByteVector& out, std::uint32_t v) {
  PutBe16(out, std::uint16_t(v >> 16));
  PutBe16(out, std::uint16_t(v));
}
inline void PutBytes(ByteVector& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- Bounds-checked reader -------------------------------------------------------------------------

enum class Endian { Little, Big };

// Reads values in order from a byte span. Every read is bounded by the span: a read that does not fit
// returns false and consumes nothing.
template <Endian E>
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}
  ByteReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(p ? n : 0) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return n_; }
  std::size_t remaining() const { return n_ - pos_; }
  bool empty() const { return pos_ == n_; }

  bool U8(std::uint8_t& v) {
    if (pos_ >= n_) return false;
    v = p_[pos_++];
    return true;
  }
  bool S8(int& v) {
    std::uint8_t b;
    if (!U8(b)) return false;
    v = std::int8_t(b);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = E == Endian::Little ? LoadLe16(p_ + pos_) : LoadBe16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool S16(int& v) {
    std::uint16_t w;
    if (!U16(w)) return false;
    v = std::int16_t(w);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = E == Endian::Little ? LoadLe32(p_ + pos_) : LoadBe32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  // The next `bytes` bytes; false (nothing consumed) when fewer remain.
  bool Take(std::size_t bytes, const std::uint8_t*& p) {
    if (remaining() < bytes) return false;
    p = p_ + pos_;
    pos_ += bytes;
    return true;
  }
  bool Take(std::size_t bytes, std::span<const std::uint8_t>& out) {
    const std::uint8_t* p;
    if (!Take(bytes, p)) return false;
    out = {p, bytes};
    return true;
  }
  bool Skip(std::size_t bytes) {
    if (remaining() < bytes) return false;
    pos_ += bytes;
    return true;
  }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0, pos_ = 0;
};

using LeReader = ByteReader<Endian::Little>;
using BeReader = ByteReader<Endian::Big>;

}  // namespace tova
