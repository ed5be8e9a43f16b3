// The mailslot message reader and the block reassembly on any bytes: the input is a run of messages,
// each a u16 length (little-endian) and its bytes. A message read back must rebuild to the same bytes,
// a reassembled block must pass the block reader and never exceed the part limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/status_block.h"
#include "statusmgr/sm_net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tova::sm;
  BlockAssembler assembler;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    const std::span<const std::uint8_t> m(data + at + 2, n);
    at += 2 + n;
    if (auto parsed = ParseMailslotMessage(m)) {
      if (parsed->control) {
        auto again = BuildControlMessage(parsed->controlCode);
        if (again.size() != m.size() || !std::equal(again.begin(), again.end(), m.begin())) std::abort();
      } else if (parsed->payload.size() > kMailslotPartBytes || parsed->partIndex > parsed->partCount ||
                 parsed->partCount > kMaxParts) {
        std::abort();
      }
    }
    auto r = assembler.Take(m);
    if (r.kind == BlockAssembler::Kind::Block &&
        (r.block.size() > kMaxParts * kMailslotPartBytes || !tova::engine::ReadFlatStatusBlock(r.block)))
      std::abort();
  }
  return 0;
}
