// Any bytes as a menu template: the reader refuses them or gives a record that the writer encodes and
// the reader reads back as the same record.
#include <cstddef>
#include <cstdint>

#include "tova/platform/resources_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto menu = tova::res::ParseMenuTemplate({data, size});
  if (!menu) return 0;
  auto bytes = tova::res::EncodeMenuTemplate(*menu);
  if (!bytes) __builtin_trap();
  auto again = tova::res::ParseMenuTemplate(*bytes);
  if (!again || !(*again == *menu)) __builtin_trap();
  return 0;
}
