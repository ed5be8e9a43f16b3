// Page bitmaps as PBM: writing P4, reading P4 and P1 (a file read only as far as its page goes).
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// One read(2) that is not cut short by a signal: the bytes read, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, std::uint8_t* to, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, to, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The bytes of a PBM page, from memory or from a file read through a small window (the pixels of a
// raw page go straight from the file into the page), so that a file is never held whole.
class PbmSource {
 public:
  explicit PbmSource(std::span<const std::uint8_t> data) : window_(data) {}
  PbmSource(int fd, const std::string& path) : fd_(fd), path_(&path), buffer_(4096) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = std::uint64_t(st.st_size);
  }

  // How many bytes are left when that is known (memory, a regular file), so that a page whose data
  // cannot all be there is refused before memory is taken for it.
  std::optional<std::uint64_t> Left() const {
    const std::uint64_t in_window = window_.size() - pos_;
    if (!path_) return in_window;
    if (!file_size_) return std::nullopt;
    return *file_size_ > read_ ? *file_size_ - read_ + in_window : in_window;
  }

  // The next byte without taking it; -1 at the end (or after a read error).
  int Peek() {
    if (pos_ == window_.size() && !Refill()) return -1;
    return window_[pos_];
  }
  int Get() {
    const int c = Peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Takes up to `size` bytes into `to`; the number taken (fewer at the end).
  std::size_t Read(std::uint8_t* to, std::size_t size) {
    std::size_t have = std::min(size, window_.size() - pos_);
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(pos_), have, to);
    pos_ += have;
    while (fd_ >= 0 && have < size) {
      const ssize_t n = ReadSome(fd_, to + have, size - have);
      if (n <= 0) {
        Failed(n);
        break;
      }
      have += std::size_t(n);
      read_ += std::uint64_t(n);
    }
    return have;
  }
  const std::string& read_error() const { return read_error_; }

 private:
  bool Refill() {
    if (fd_ < 0) return false;
    const ssize_t n = ReadSome(fd_, buffer_.data(), buffer_.size());
    if (n <= 0) {
      Failed(n);
      return false;
    }
    window_ = std::span<const std::uint8_t>(buffer_.data(), std::size_t(n));
    pos_ = 0;
    read_ += std::uint64_t(n);
    return true;
  }
  void Failed(ssize_t n) {
    if (n < 0) read_error_ = "cannot read " + *path_ + ": " + std::strerror(errno);
    fd_ = -1;
  }

  int fd_ = -1;
  const std::string* path_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> window_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> file_size_;
  std::uint64_t read_ = 0;  // from the file so far
  std::string read_error_;
};

// Spacing and comments between two fields of a PBM are at most this long (a stream of blanks is not
// read without end).
constexpr std::size_t kMaxSpacing = 65536;

bool IsSpace(int c) { return c >= 0 && std::isspace(c); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Skips whitespace and '#' comments; false at the end or after kMaxSpacing bytes of them.
bool Skip(PbmSource& in) {
  for (std::size_t skipped = 0; skipped <= kMaxSpacing; ++skipped) {
    const int c = in.Peek();
    if (c < 0) return false;
    if (c == '#') {
      in.Get();
      while (in.Peek() >= 0 && in.Peek() != '\n' && ++skipped <= kMaxSpacing) in.Get();
    } else if (IsSpace(c)) {
      in.Get();
    } else {
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> Number(PbmSource& in) {
  if (!Skip(in) || !IsDigit(in.Peek())) return std::nullopt;
  std::size_t v = 0;
  while (IsDigit(in.Peek())) {
    v = v * 10 + std::size_t(in.Get() - '0');
    if (v > (std::size_t{1} << 31)) return std::nullopt;
  }
  return v;
}

std::optional<PageImage> ParsePbm(PbmSource& in, std::size_t max_pixels, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<PageImage> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const int p = in.Get(), kind = in.Get();
  if (p != 'P' || (kind != '4' && kind != '1')) {
    if (!in.read_error().empty()) return fail(in.read_error());
    return fail("not a 1-bit PBM page (it does not start with \"P4\" or \"P1\")");
  }
  const bool raw = kind == '4';
  const auto w = Number(in);
  const auto rows = w ? Number(in) : std::nullopt;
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
  auto short_data = [&](std::uint64_t got) {
    return fail("a PBM page whose data end after " + std::to_string(got) + " of " + std::to_string(size) + " bytes");
  };
  if (raw) {
    // One whitespace byte ends the header.
    if (!IsSpace(in.Get())) return fail("a PBM page whose header does not end");
    if (const auto left = in.Left(); left && *left < size) return short_data(*left);
    page.bits.resize(size);
    const std::size_t got = in.Read(page.bits.data(), size);
    if (!in.read_error().empty()) return fail(in.read_error());
    if (got < size) return short_data(got);
  } else {
    // A plain page has at least a byte a pixel.
    if (const auto left = in.Left(); left && *left < std::uint64_t(*w) * *rows)
      return fail("a plain PBM page of " + std::to_string(*w) + " x " + std::to_string(*rows) + " pixels in " +
                  std::to_string(*left) + " bytes");
    page.bits.resize(size);
    for (std::size_t y = 0; y < *rows; ++y) {
      for (std::size_t x = 0; x < *w; ++x) {
        const int c = Skip(in) ? in.Get() : -1;
        if (c != '0' && c != '1')
          return fail("a plain PBM page whose pixel " + std::to_string(x) + "," + std::to_string(y) +
                      " is missing or not 0 or 1");
        if (c == '1') page.bits[y * page.line_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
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

}  // namespace

std::optional<PageImage> ReadPbm(std::span<const std::uint8_t> data, std::size_t max_pixels, std::string* error) {
  PbmSource in(data);
  return ParsePbm(in, max_pixels, error);
}

// Hands what is left of an open file to `take` in pieces of `piece` bytes.
bool StreamFd(int fd, const std::string& path, const std::function<bool(std::span<const std::uint8_t>)>& take,
              std::string* error, std::size_t piece) {
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(piece, 1));
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0 || !take(std::span<const std::uint8_t>(buffer.data(), std::size_t(n)))) return true;
  }
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  Fd f{OpenForReading(path, error)};
  if (f.fd < 0) return false;
  // The size the file has in one read; then pieces for anything that grew or a file of no known size.
  bytes->clear();
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes->resize(std::size_t(st.st_size));
    std::size_t have = 0;
    while (have < bytes->size()) {
      const ssize_t n = ReadSome(f.fd, bytes->data() + have, bytes->size() - have);
      if (n < 0) {
        if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      have += std::size_t(n);
    }
    if (have < bytes->size()) {
      bytes->resize(have);
      return true;
    }
  }
  return StreamFd(
      f.fd, path,
      [&](std::span<const std::uint8_t> piece) {
        bytes->insert(bytes->end(), piece.begin(), piece.end());
        return true;
      },
      error, std::size_t{1} << 16);
}

bool StreamFile(const std::string& path, const std::function<bool(std::span<const std::uint8_t>)>& take,
                std::string* error, std::size_t piece) {
  Fd f{OpenForReading(path, error)};
  return f.fd >= 0 && StreamFd(f.fd, path, take, error, piece);
}

std::optional<PageImage> ReadPbmFile(const std::string& path, std::size_t max_pixels, std::string* error) {
  Fd f{OpenForReading(path, error)};
  if (f.fd < 0) return std::nullopt;
  PbmSource in(f.fd, path);
  auto page = ParsePbm(in, max_pixels, error);
  if (!page && error && in.read_error().empty()) *error = path + " is " + *error;
  return page;
}

}  // namespace tova::emulator
