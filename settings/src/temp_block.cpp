// Short-lived work blocks of the settings library.
#include <algorithm>

#include "build_policy.h"
#include "common_p.h"
#include "win/memory.h"
#include "win/winddi.h"

namespace tova::common {

namespace {
constexpr ULONG kTagWork = 0x6D737077;  // 'wpsm' as the engine shows it
}

// The allocator follows the build policy, and the destructor tests the same flag to pick the
// matching release call. The block is zero-filled, and data_ is null when the allocation fails.
TempBlock::TempBlock(std::size_t bytes)
    : data_(CurrentBuild().engineWorkBlocks
                ? static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, ULONG(bytes), kTagWork))
                : static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes))) {}

TempBlock::~TempBlock() {
  if (data_ == nullptr) return;
  if (CurrentBuild().engineWorkBlocks)
    EngFreeMem(data_);
  else
    HeapFree(GetProcessHeap(), 0, data_);
}

// The limit does not include the terminator, and copying also stops at a null inside the text.
// "ABCDE" with a limit of 30 into four units gives "ABC" and a zero.
void CopyTruncated(std::span<WCHAR> out, std::u16string_view text, std::size_t maxChars) {
  if (out.empty()) return;
  std::size_t n = std::min({text.size(), maxChars, out.size() - 1});
  std::size_t end = text.find(u'\0');
  if (end != std::u16string_view::npos) n = std::min(n, end);
  std::copy_n(text.data(), n, out.data());
  std::fill(out.begin() + std::ptrdiff_t(n), out.end(), WCHAR(0));
}

}  // namespace tova::common
