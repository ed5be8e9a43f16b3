// Code page conversions on arbitrary bytes: 1252 always round-trips; UTF-8 that strict decoding
// accepts encodes back to the same bytes; lenient decoding never fails.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  auto* bytes = reinterpret_cast<const char*>(data);
  int n = int(size);
  std::vector<WCHAR> wide(size * 2 + 1);
  std::vector<char> back(size * 4 + 1);

  int units = MultiByteToWideChar(1252, 0, bytes, n, wide.data(), int(wide.size()));
  if (units != n) std::abort();
  if (WideCharToMultiByte(1252, 0, wide.data(), units, back.data(), int(back.size()), nullptr, nullptr) != n ||
      std::string(back.data(), size) != std::string(bytes, size))
    std::abort();

  if (MultiByteToWideChar(CP_UTF8, 0, bytes, n, nullptr, 0) <= 0) std::abort();
  units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, n, wide.data(), int(wide.size()));
  if (units > 0) {
    int out = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units, back.data(), int(back.size()),
                                  nullptr, nullptr);
    if (out != n || std::string(back.data(), size) != std::string(bytes, size)) std::abort();
  }
  // A short output buffer fails cleanly.
  WCHAR one[1];
  if (size > 1 && MultiByteToWideChar(1252, 0, bytes, n, one, 1) != 0) std::abort();
  return 0;
}
