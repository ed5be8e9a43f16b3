// Stand-in while the platform has no resource functions: every resource reads as missing.
#include "../common_p.h"

namespace tova::common {

std::optional<std::span<const BYTE>> FindResourceBytes(HMODULE, WORD, WORD) { return std::nullopt; }
std::optional<std::u16string> LoadResourceString(HMODULE, UINT) { return std::nullopt; }

}  // namespace tova::common
