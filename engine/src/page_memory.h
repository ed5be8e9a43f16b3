// What the page code asks of the engine's memory service: VirtualAlloc that shrinks toward a floor
// when memory is short, and VirtualFree. The engine serves it through its memory queue; tests, the
// fuzz target and benchmarks use DirectPageMemory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/virtual_memory.h"

namespace tova::engine {

// Key of requests that serve EMON_Alloc (after every page's requests).
inline constexpr std::uint32_t kEmonAllocKey = 0xFFFFFFFE;
// Sizes asked for are rounded up to this step.
inline constexpr std::size_t kPageMemoryStep = 4096;

constexpr std::size_t RoundUpToStep(std::size_t size) {
  return (size + kPageMemoryStep - 1) / kPageMemoryStep * kPageMemoryStep;
}

// The next size to try after ERROR_NOT_ENOUGH_MEMORY for `size` (a multiple of the step): the
// smaller of size - 4096 and three quarters of it rounded up, but never below the floor (rounded up).
constexpr std::size_t ShrunkRequest(std::size_t size, std::size_t floor) {
  std::size_t lower = RoundUpToStep(floor);
  std::size_t less = size > kPageMemoryStep ? size - kPageMemoryStep : 0;
  std::size_t quarter = RoundUpToStep(size / 4 * 3 + (size % 4) * 3 / 4);
  std::size_t next = less < quarter ? less : quarter;
  return next > lower ? next : lower;
}

class PageMemoryService {
 public:
  virtual ~PageMemoryService() = default;
  // VirtualAlloc(address, size, allocationType, protect) for the page whose first page number is
  // `key` (kEmonAllocKey for EMON_Alloc); on ERROR_NOT_ENOUGH_MEMORY the size shrinks toward `floor`
  // (floor == size: no reduction). Null with the last error set when even the floor fails;
  // *granted (when given) = the size obtained, rounded up to the step.
  virtual void* Allocate(std::uint32_t key, void* address, std::size_t size, std::size_t floor, DWORD allocationType,
                         DWORD protect, std::size_t* granted) = 0;
  virtual BOOL Free(void* address, std::size_t size, DWORD freeType) = 0;
};

// The plain service: VirtualAlloc with the shrinking rule, no queue and no waiting.
class DirectPageMemory final : public PageMemoryService {
 public:
  void* Allocate(std::uint32_t /*key*/, void* address, std::size_t size, std::size_t floor, DWORD allocationType,
                 DWORD protect, std::size_t* granted) override {
    std::size_t want = RoundUpToStep(size);
    std::size_t lower = RoundUpToStep(floor < size ? floor : size);
    for (;;) {
      void* p = VirtualAlloc(address, want, allocationType, protect);
      if (p != nullptr) {
        if (granted != nullptr) *granted = want;
        return p;
      }
      if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY || want <= lower) return nullptr;
      want = ShrunkRequest(want, lower);
    }
  }
  BOOL Free(void* address, std::size_t size, DWORD freeType) override { return VirtualFree(address, size, freeType); }
};

}  // namespace tova::engine
