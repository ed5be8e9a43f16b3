// A printed page as the VX-20 emulator sees it: a 1-bit bitmap, rows of line-bytes bytes, most
// significant bit leftmost, 1 = black; written as PBM (P4) or PNG, read back from PBM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tova::emulator {

struct PageImage {
  std::uint32_t line_bytes = 0;
  std::uint32_t rows = 0;
  unsigned dpi = 600;
  std::vector<std::uint8_t> bits;  // rows * line_bytes

  std::uint32_t width() const { return line_bytes * 8; }
  std::span<const std::uint8_t> row(std::uint32_t r) const {
    return {bits.data() + std::size_t(r) * line_bytes, line_bytes};
  }
  bool Pixel(std::uint32_t x, std::uint32_t y) const {
    return (bits[std::size_t(y) * line_bytes + x / 8] >> (7 - x % 8)) & 1;
  }
  std::size_t BlackPixels() const;
};

// PBM "P4": the bitmap as it stands (width = line bytes * 8).
bool WritePbm(const PageImage& page, std::ostream& out);
bool WritePbm(const PageImage& page, const std::string& path);
// Reads a PBM page (P4 or P1) of at most `max_pixels` pixels; the line bytes are the width rounded
// up to whole bytes. nullopt for anything else, with the reason in `error` when given. A file is read
// only as far as its page goes, the pixels of a raw page straight into the page.
std::optional<PageImage> ReadPbm(std::span<const std::uint8_t> data, std::size_t max_pixels = std::size_t{1} << 30,
                                 std::string* error = nullptr);
std::optional<PageImage> ReadPbmFile(const std::string& path, std::size_t max_pixels = std::size_t{1} << 30,
                                     std::string* error = nullptr);

// Reads a whole file. False with the reason in `error` (no such file, a folder, unreadable); never throws
// for a bad path.
bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

// Reads a file in order in pieces of at most `piece` bytes, handing each to `take` as it comes, so
// that no more than one piece is held (a device or a pipe that never ends is read for as long as
// `take` wants). Reading stops early, with true, when `take` returns false. False with the reason in
// `error` when the file cannot be opened or read.
bool StreamFile(const std::string& path, const std::function<bool(std::span<const std::uint8_t>)>& take,
                std::string* error, std::size_t piece = std::size_t{1} << 16);

// PNG, 1 bit grey (black = 0 in the file), with the resolution recorded.
bool WritePng(const PageImage& page, const std::string& path);

}  // namespace tova::emulator
