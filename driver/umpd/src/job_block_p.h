// Private parts of the job block: the renderer lock guard and the shape of a band's list.
#pragma once

#include <cstdint>
#include <span>

#include "umpd/job_block.h"
#include "win/sync.h"

namespace tova::umpd {

// Holds the process-wide renderer critical section for a scope.
class RendererLock {
 public:
  explicit RendererLock(CRITICAL_SECTION& section) : section_(&section) { EnterCriticalSection(section_); }
  ~RendererLock() { LeaveCriticalSection(section_); }
  RendererLock(const RendererLock&) = delete;
  RendererLock& operator=(const RendererLock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

// What a list frame says about its band: the band bitmap's size and the rows the list covers.
struct JobBlock::ListShape {
  std::uint32_t width = 0;   // band bitmap width in dots
  std::uint32_t height = 0;  // band bitmap rows
  std::uint32_t lineBytes = 0;
  std::uint16_t firstRow = 0;
  std::uint16_t lastRow = 0;
  std::uint16_t slot = 0;  // the low half of the list's uid: its band bitmap's slot
  std::uint32_t rows() const { return std::uint32_t(lastRow) - firstRow + 1; }
};

}  // namespace tova::umpd
