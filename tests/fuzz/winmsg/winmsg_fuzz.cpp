// The reader of the frames that carry messages between message queues: any bytes are either refused
// or read into a frame that writes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "win/user_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto body = tova::user_wire::BodyBytes(bytes);
  auto frame = tova::user_wire::Decode(bytes);
  if (!frame) return 0;
  if (!body || *body + tova::user_wire::kHeaderBytes != size) std::abort();
  auto again = tova::user_wire::Encode(*frame);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
