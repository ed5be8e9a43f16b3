// Page bitmaps as PNG through libpng: 1-bit grey, black = 0 in the file (our bitmaps have 1 = black).
#include <png.h>

#include <cstdio>

#include "emulator/page_image.h"

namespace tova::emulator {

namespace {

struct File {
  std::FILE* f;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Everything libpng may jump out of lives in this function; it holds no object with a destructor.
bool WritePngTo(std::FILE* f, const PageImage& page) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, page.width(), page.rows, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const auto per_metre = static_cast<png_uint_32>(page.dpi * 10000u / 254u);
  png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  // Fast settings for 1-bit pages: no row filter (the filters work on whole bytes, which for eight
  // pixels a byte seldom pays) and zlib's fastest level; long white stretches still shrink to little.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  png_set_invert_mono(png);
  for (std::uint32_t y = 0; y < page.rows; ++y)
    png_write_row(png, const_cast<png_bytep>(page.bits.data() + std::size_t(y) * page.line_bytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(const PageImage& page, const std::string& path) {
  if (page.line_bytes == 0 || page.rows == 0 || page.bits.size() != std::size_t(page.line_bytes) * page.rows)
    return false;
  File file{std::fopen(path.c_str(), "wb")};
  if (!file.f) return false;
  if (!WritePngTo(file.f, page)) return false;
  const bool ok = std::fflush(file.f) == 0 && !std::ferror(file.f);
  return ok;
}

}  // namespace tova::emulator
