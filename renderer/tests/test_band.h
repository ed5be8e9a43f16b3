// A band bitmap for tests: exact size (so the sanitizers see any write past it), pixel access and a
// text picture ('#' black, '.' white) for readable expectations.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "band.h"
#include "win/windef.h"

namespace tova::hre::test {

class TestBand {
 public:
  TestBand(int width, int rows, int rowBytes = 0)
      : width_(width),
        rows_(rows),
        rowBytes_(rowBytes ? rowBytes : (width + 7) / 8),
        bits_(std::size_t(rowBytes_) * std::size_t(rows)) {}

  Band band() { return Band{bits_.data(), width_, rows_, std::size_t(rowBytes_)}; }
  BITMAP bitmap() { return BITMAP{0, width_, rows_, rowBytes_, 1, 1, bits_.data()}; }

  bool Get(int x, int y) const { return (bits_[std::size_t(y) * rowBytes_ + x / 8] >> (7 - x % 8)) & 1; }
  void Set(int x, int y, bool v) {
    std::uint8_t& b = bits_[std::size_t(y) * rowBytes_ + x / 8];
    b = std::uint8_t(v ? b | (0x80 >> (x % 8)) : b & ~(0x80 >> (x % 8)));
  }
  void Randomize(std::mt19937& rng) {
    for (auto& b : bits_) b = std::uint8_t(rng());
  }
  // Rows of '#' and '.', each ended by '\n'.
  std::string Picture() const {
    std::string s;
    for (int y = 0; y < rows_; ++y) {
      for (int x = 0; x < width_; ++x) s += Get(x, y) ? '#' : '.';
      s += '\n';
    }
    return s;
  }
  std::vector<std::uint8_t>& bytes() { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bits_; }
  int width() const { return width_; }
  int rows() const { return rows_; }
  bool operator==(const TestBand& o) const { return bits_ == o.bits_; }

 private:
  int width_, rows_, rowBytes_;
  std::vector<std::uint8_t> bits_;
};

// Joins picture rows: Pic({"#..", ".#."}) == "#..\n.#.\n".
inline std::string Pic(std::initializer_list<const char*> rows) {
  std::string s;
  for (const char* r : rows) (s += r) += '\n';
  return s;
}

}  // namespace tova::hre::test
