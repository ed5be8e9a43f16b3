// Any bytes as a packed DIB: the reader refuses them or gives a bitmap whose rows lie inside the
// bytes, and whose pixels convert to width x height values.
#include <cstddef>
#include <cstdint>

#include "tova/platform/resources_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dib = tova::res::ParseDib({data, size});
  if (!dib) return 0;
  if (dib->bits.data() < data || dib->bits.data() + dib->bits.size() > data + size) __builtin_trap();
  if (dib->bits.size() != dib->stride * dib->height || dib->width == 0 || dib->height == 0) __builtin_trap();
  auto pixels = tova::res::DibPixels(*dib);
  if (pixels.size() != std::size_t(dib->width) * dib->height) __builtin_trap();
  return 0;
}
