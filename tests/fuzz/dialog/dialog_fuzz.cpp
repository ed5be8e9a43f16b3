// Any bytes as a dialog template: the reader refuses them or gives a record that the writer encodes
// and the reader reads back as the same record.
#include <cstddef>
#include <cstdint>

#include "tova/platform/resources_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dialog = tova::res::ParseDialogTemplate({data, size});
  if (!dialog) return 0;
  auto bytes = tova::res::EncodeDialogTemplate(*dialog);
  if (!bytes) __builtin_trap();
  auto again = tova::res::ParseDialogTemplate(*bytes);
  if (!again || !(*again == *dialog)) __builtin_trap();
  return 0;
}
