// The settings library's only door to the resource module: table data and strings.
#include "common_p.h"
#include "win/resources.h"

namespace tova::common {

// The span views the module's own resource data: nothing is copied or freed, and it stays valid
// only while the module is loaded.
std::optional<std::span<const BYTE>> FindResourceBytes(HMODULE module, WORD type, WORD id) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::span<const BYTE>(static_cast<const BYTE*>(data), SizeofResource(module, found));
}

std::optional<std::u16string> LoadResourceString(HMODULE module, UINT id) {
  WCHAR buffer[512];
  // LoadStringW returns 0 for a missing string and for an empty one, so both give nullopt. Text
  // longer than 511 units is cut.
  const int n = LoadStringW(module, id, buffer, int(std::size(buffer)));
  if (n <= 0) return std::nullopt;
  return std::u16string(buffer, std::size_t(n));
}

}  // namespace tova::common
