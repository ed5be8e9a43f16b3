// Page bitmaps as PBM: writing P4, reading P4 and P1 (files through a mapping or one read).
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/page_image.h"

namespace tova::emulator {

namespace {

// Whole 64-bit words, then the bytes left over.
inline std::size_t CountBitsOf(const std::uint8_t* p, std::size_t size) {
  std::size_t n = 0, i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    n += static_cast<std::size_t>(std::popcount(w));
  }
  for (; i < size; ++i) n += static_cast<std::size_t>(std::popcount(p[i]));
  return n;
}

// The build targets plain x86-64; where the processor has the bit count instruction, a copy compiled
// for it is called (chosen by a run-time check, not an ifunc, which the sanitizers' start-up trips on).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) std::size_t CountBitsPopcnt(const std::uint8_t* p, std::size_t size) {
  std::size_t n = 0, i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    n += static_cast<std::size_t>(__builtin_popcountll(w));
  }
  return n + CountBitsOf(p + i, size - i);
}

std::size_t CountBits(const std::uint8_t* p, std::size_t size) {
  static const bool popcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return popcnt ? CountBitsPopcnt(p, size) : CountBitsOf(p, size);
}
#else
std::size_t CountBits(const std::uint8_t* p, std::size_t size) { return CountBitsOf(p, size); }
#endif

}  // namespace

std::size_t PageImage::BlackPixels() const { return CountBits(bits.data(), bits.size()); }

bool WritePbm(const PageImage& page, std::ostream& out) {
  if (page.bits.size() != std::size_t(page.line_bytes) * page.rows) return false;
  out << "P4\n" << page.width() << " " << page.rows << "\n";
  out.write(reinterpret_cast<const char*>(page.bits.data()), static_cast<std::streamsize>(page.bits.size()));
  return static_cast<bool>(out);
}

bool WritePbm(const PageImage& page, const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  return f && WritePbm(page, f) && static_cast<bool>(f.flush());
}

namespace {

// Reads the header fields of a PBM: whitespace and '#' comments between numbers.
class PbmHeader {
 public:
  explicit PbmHeader(std::span<const std::uint8_t> d) : d_(d) {}
  bool Skip() {
    while (pos_ < d_.size()) {
      if (d_[pos_] == '#') {
        while (pos_ < d_.size() && d_[pos_] != '\n') ++pos_;
      } else if (std::isspace(d_[pos_])) {
        ++pos_;
      } else {
        return true;
      }
    }
    return false;
  }
  std::optional<std::size_t> Number() {
    if (!Skip() || !std::isdigit(d_[pos_])) return std::nullopt;
    std::size_t v = 0;
    while (pos_ < d_.size() && std::isdigit(d_[pos_])) {
      v = v * 10 + (d_[pos_++] - '0');
      if (v > (std::size_t{1} << 31)) return std::nullopt;
    }
    return v;
  }
  std::size_t pos_ = 0;
  std::span<const std::uint8_t> d_;
};

}  // namespace

std::optional<PageImage> ReadPbm(std::span<const std::uint8_t> data, std::size_t max_pixels, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<PageImage> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (data.size() < 2 || data[0] != 'P' || (data[1] != '4' && data[1] != '1'))
    return fail("not a 1-bit PBM page (it does not start with \"P4\" or \"P1\")");
  const bool raw = data[1] == '4';
  PbmHeader h(data);
  h.pos_ = 2;
  const auto w = h.Number();
  const auto rows = h.Number();
  if (!w || !rows) return fail("a PBM page whose width and height cannot be read");
  if (*w == 0 || *rows == 0)
    return fail("an empty PBM page (" + std::to_string(*w) + " x " + std::to_string(*rows) + ")");
  if (*w > max_pixels / *rows)
    return fail("a PBM page of " + std::to_string(*w) + " x " + std::to_string(*rows) + " pixels, more than the " +
                std::to_string(max_pixels) + " taken");
  PageImage page;
  page.line_bytes = static_cast<std::uint32_t>((*w + 7) / 8);
  page.rows = static_cast<std::uint32_t>(*rows);
  const std::size_t size = std::size_t(page.line_bytes) * page.rows;
  if (raw) {
    // One whitespace byte ends the header.
    if (h.pos_ >= data.size() || !std::isspace(data[h.pos_])) return fail("a PBM page whose header does not end");
    ++h.pos_;
    if (data.size() - h.pos_ < size)
      return fail("a PBM page whose data end after " + std::to_string(data.size() - h.pos_) + " of " +
                  std::to_string(size) + " bytes");
    page.bits.assign(data.begin() + static_cast<std::ptrdiff_t>(h.pos_),
                     data.begin() + static_cast<std::ptrdiff_t>(h.pos_ + size));
  } else {
    page.bits.assign(size, 0);
    for (std::size_t y = 0; y < *rows; ++y) {
      for (std::size_t x = 0; x < *w; ++x) {
        if (!h.Skip() || (data[h.pos_] != '0' && data[h.pos_] != '1'))
          return fail("a plain PBM page whose pixel " + std::to_string(x) + "," + std::to_string(y) +
                      " is missing or not 0 or 1");
        if (data[h.pos_++] == '1') page.bits[y * page.line_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  // Bits past the width are padding: clear them so that the page is exactly what was drawn.
  if (*w % 8 != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - *w % 8));
    for (std::size_t y = 0; y < page.rows; ++y) page.bits[y * page.line_bytes + page.line_bytes - 1] &= mask;
  }
  return page;
}

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading; -1 with the reason in `error` (no such file, a folder, cannot open).
int OpenForReading(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  const char* why = st.type() == fs::file_type::not_found   ? ": no such file"
                    : st.type() == fs::file_type::directory ? " is a folder, not a file"
                                                            : nullptr;
  int fd = why ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && error) *error = why ? path + why : "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}

// Reads what is left of an open file into `bytes`: the size it has in one read, then anything that grew
// or a file of no known size (a pipe) in chunks.
bool ReadAll(int fd, const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  struct stat st {};
  bytes->clear();
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) bytes->resize(std::size_t(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == bytes->size()) bytes->resize(have + std::max<std::size_t>(65536, have / 2));
    const ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  bytes->resize(have);
  return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  Fd f{OpenForReading(path, error)};
  return f.fd >= 0 && ReadAll(f.fd, path, bytes, error);
}

std::optional<PageImage> ReadPbmFile(const std::string& path, std::size_t max_pixels, std::string* error) {
  Fd f{OpenForReading(path, error)};
  if (f.fd < 0) return std::nullopt;
  auto read = [&](std::span<const std::uint8_t> data) {
    auto page = ReadPbm(data, max_pixels, error);
    if (!page && error) *error = path + " is " + *error;
    return page;
  };
  // One read of the file's size (not a mapping: a file cut short by another program while mapped would
  // end the process instead of giving an error).
  std::vector<std::uint8_t> data;
  if (!ReadAll(f.fd, path, &data, error)) return std::nullopt;
  return read(data);
}

}  // namespace tova::emulator
