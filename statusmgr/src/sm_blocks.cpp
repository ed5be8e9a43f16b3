// Status blocks between the build's width and the network form: the status-block format converts
// the texts with the ANSI code page and lays the block out again.
#include "sm_build.h"

namespace tova::sm {

std::optional<engine::FlatStatusBlock> ReadBlock(std::span<const std::uint8_t> bytes) {
  if constexpr (kNtFamily) {
    return engine::ReadFlatStatusBlock(bytes);
  } else {
    auto a = engine::ReadFlatStatusBlockA(bytes);
    if (!a) return std::nullopt;
    return engine::WidenStatusTexts(*a);
  }
}

std::vector<std::uint8_t> NetworkForm(std::span<const std::uint8_t> bytes) {
  if constexpr (kNtFamily)
    return {bytes.begin(), bytes.end()};
  else
    return engine::StatusBlockToUtf16(bytes);
}

std::vector<std::uint8_t> LocalForm(std::span<const std::uint8_t> networkBytes) {
  if constexpr (kNtFamily)
    return {networkBytes.begin(), networkBytes.end()};
  else
    return engine::StatusBlockToAnsi(networkBytes);
}

}  // namespace tova::sm
