// PBM pages (P4 and P1) as `tova encode-page` and the emulator read them: a page that reads back is
// exactly its rows of line bytes, and writing it again gives a file that reads back to the same page.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "emulator/page_image.h"

namespace em = tova::emulator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxPixels = std::size_t{1} << 22;
  const auto page = em::ReadPbm(std::span<const std::uint8_t>(data, size), kMaxPixels);
  if (!page) return 0;
  if (page->rows == 0 || page->line_bytes == 0 || page->bits.size() != std::size_t(page->rows) * page->line_bytes)
    __builtin_trap();
  std::ostringstream out;
  if (!em::WritePbm(*page, out)) __builtin_trap();
  const std::string file = out.str();
  const auto back = em::ReadPbm({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, kMaxPixels * 8);
  if (!back || back->rows != page->rows || back->line_bytes != page->line_bytes || back->bits != page->bits)
    __builtin_trap();
  (void)page->BlackPixels();
  return 0;
}
