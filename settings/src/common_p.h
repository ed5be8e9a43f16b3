// Private helpers of the settings library: the offsets of the device-mode header, the narrow door to
// the resource module, and the temporary work block. Byte order: tova/bytes.h.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "tova/bytes.h"
#include "win/base.h"

namespace tova::common {

using tova::LoadLe16;
using tova::LoadLe32;
using tova::StoreLe16;

// Offsets of the public header fields that the version rules read from raw device modes.
inline constexpr std::size_t kOffSpecVersion = 64;
inline constexpr std::size_t kOffDriverVersion = 66;
inline constexpr std::size_t kOffSize = 68;
inline constexpr std::size_t kOffDriverExtra = 70;
inline constexpr std::size_t kDevmodeHeaderBytes = 72;  // enough to read all four

// The resource module's data of a type and id; nullopt when missing.
std::optional<std::span<const BYTE>> FindResourceBytes(HMODULE module, WORD type, WORD id);
// A string of the module's string table; nullopt when missing.
std::optional<std::u16string> LoadResourceString(HMODULE module, UINT id);

// Copies `text` into `out`, at most `maxChars` characters and never more than fit before the
// terminator, and zero-fills the rest of `out`.
void CopyTruncated(std::span<WCHAR> out, std::u16string_view text, std::size_t maxChars);

// A zero-filled work block from the process heap, freed when it goes out of scope.
class TempBlock {
 public:
  explicit TempBlock(std::size_t bytes);
  ~TempBlock();
  TempBlock(const TempBlock&) = delete;
  TempBlock& operator=(const TempBlock&) = delete;
  BYTE* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  BYTE* data_;
};

}  // namespace tova::common
