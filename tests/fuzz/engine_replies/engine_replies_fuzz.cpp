// Device replies of any length and content, fed to the engine's identification, status decoding,
// remote-job query and status block (through the engine's reply replay), and to the reply and block
// parsers.
#include <cstdint>

#include "engine/protocol.h"
#include "engine/reply_replay.h"
#include "engine/status_block.h"

using namespace tova::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ReadFlatStatusBlock({data, size});
  DecodeJobOwner({data, size});
  DecodeTrayTable({data, size});
  ReplayOptions options;
  options.compliant = (data[0] & 1) != 0;
  options.reserve = (data[0] & 2) != 0;
  if (!ReplayDeviceReplies({data + 1, size - 1}, options)) __builtin_trap();
  return 0;
}
