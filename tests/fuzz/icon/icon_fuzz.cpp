// Any bytes as an RT_GROUP_ICON directory and as an RT_ICON image: refused, or read with the
// image's colour rows and mask inside the bytes and its pixels converted to width x height values.
#include <cstddef>
#include <cstdint>

#include "tova/platform/resources_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto group = tova::res::ParseGroupIcon({data, size})) {
    if (group->empty() || 6 + group->size() * tova::res::kGroupIconEntrySize > size) __builtin_trap();
    for (const auto& e : *group) {
      if (e.width < 1 || e.width > 256 || e.height < 1 || e.height > 256) __builtin_trap();
    }
  }
  auto icon = tova::res::ParseIconImage({data, size});
  if (!icon) return 0;
  auto inside = [&](std::span<const BYTE> s) { return s.data() >= data && s.data() + s.size() <= data + size; };
  if (!inside(icon->colour.bits) || !inside(icon->mask)) __builtin_trap();
  if (icon->mask.size() != icon->maskStride * icon->colour.height) __builtin_trap();
  auto pixels = tova::res::IconPixels(*icon);
  if (pixels.size() != std::size_t(icon->colour.width) * icon->colour.height) __builtin_trap();
  return 0;
}
