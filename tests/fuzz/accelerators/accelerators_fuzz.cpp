// Any bytes as an accelerator table: the reader refuses them or gives entries that the writer encodes
// and the reader reads back as the same entries.
#include <cstddef>
#include <cstdint>

#include "tova/platform/resources_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto table = tova::res::ParseAccelerators({data, size});
  if (!table) return 0;
  if (table->empty() || table->size() > size / tova::res::kAccelEntrySize) __builtin_trap();
  auto bytes = tova::res::EncodeAccelerators(*table);
  if (!bytes) __builtin_trap();
  auto again = tova::res::ParseAccelerators(*bytes);
  if (!again || *again != *table) __builtin_trap();
  return 0;
}
