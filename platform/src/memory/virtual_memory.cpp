// Reserved ranges are anonymous private mappings without access; committing makes pages accessible
// and counts them, decommitting drops their contents (they read zero when committed again).
#include "win/virtual_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Keeps a table of reserved ranges with a flag for each page, and drives mmap, mprotect, madvise
// and munmap to match it. VirtualAlloc enters a new range or finds the one that holds the request,
// then CommitPages opens its pages; VirtualFree goes through DecommitPages and, on release, also
// unmaps and forgets the range. One mutex in the shared state covers the table, the committed
// total and the limit. The public functions take it, so the helpers that are handed the state
// expect it locked already.
struct Range {
  SIZE_T size = 0;                  // bytes, a whole number of pages
  std::vector<std::uint8_t> pages;  // 1 = committed
};

struct State {
  std::mutex lock;
  std::map<std::uintptr_t, Range> ranges;  // by base address
  // Bytes of all flagged pages over all ranges. It has to move together with the flags, since the
  // limit test relies on it.
  SIZE_T committed = 0;
  SIZE_T limit = 0;  // 0 = none
};

State& TheState() {
  static State* state = new State;  // never destroyed: ranges may be freed at process end
  return *state;
}

// The mask needs a page size that is a power of two. With 4096-byte pages, 0x1234 goes down to
// 0x1000 and up to 0x2000, while an aligned address stays where it is.
constexpr std::uintptr_t PageDown(std::uintptr_t a) { return a & ~(std::uintptr_t{kVirtualPageSize} - 1); }
constexpr std::uintptr_t PageUp(std::uintptr_t a) { return PageDown(a + kVirtualPageSize - 1); }

// Large ranges start on a large-page boundary and may be backed by large pages: a first touch of
// fresh memory then costs one fault per 2 MB instead of one per page.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Expects a mapping one large page longer than `size`, so that an aligned start fits wherever the
// kernel put it. For 4 MB, a 6 MB mapping that starts at 3 MB gets its base at 4 MB; the 1 MB
// before it and the 1 MB after 8 MB are given back.
void* AlignLarge(void* mapped, std::size_t mappedSize, std::size_t size) {
  auto start = reinterpret_cast<std::uintptr_t>(mapped);
  auto base = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
  if (base > start) munmap(mapped, base - start);
  if (auto tail = start + mappedSize - (base + size); tail > 0) munmap(reinterpret_cast<void*>(base + size), tail);
  // Advice only: if the kernel declines, the range works with ordinary pages, so the result is not
  // looked at.
  madvise(reinterpret_cast<void*>(base), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(base);
}

// Other values, combinations with modifier bits included, leave `prot` alone and make VirtualAlloc
// fail with ERROR_INVALID_PARAMETER.
bool ProtectionOf(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_NOACCESS: *prot = PROT_NONE; return true;
    case PAGE_READONLY: *prot = PROT_READ; return true;
    case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
    default: return false;
  }
}

// The range holding [first, last) whole, or end().
std::map<std::uintptr_t, Range>::iterator Holding(State& s, std::uintptr_t first, std::uintptr_t last) {
  // Ranges don't overlap, so only the last one that starts at or below `first` can hold it. With
  // ranges at 0x10000 and 0x50000, a request at 0x20000 finds the second, steps back to the first,
  // and that one's end decides.
  auto it = s.ranges.upper_bound(first);
  if (it == s.ranges.begin()) return s.ranges.end();
  --it;
  if (last > it->first + it->second.size || first < it->first) return s.ranges.end();
  return it;
}

// Commits pages [first, last) of `range` (page-aligned, inside it) under the state lock.
bool CommitPages(State& s, std::uintptr_t base, Range& range, std::uintptr_t first, std::uintptr_t last, int prot) {
  // Pages already committed add nothing here, so committing them again passes even when the total
  // equals the limit, and merely changes their protection.
  SIZE_T fresh = 0;
  for (auto p = first; p < last; p += kVirtualPageSize) {
    if (!range.pages[(p - base) / kVirtualPageSize]) fresh += kVirtualPageSize;
  }
  // Subtracting instead of adding avoids overflow, and the first test keeps the subtraction from
  // wrapping. With a limit of 64 KB and 60 KB committed, 4 KB more passes and 8 KB fails.
  if (s.limit != 0 && (fresh > s.limit || s.committed > s.limit - fresh)) {
    return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, false);
  }
  if (mprotect(reinterpret_cast<void*>(first), last - first, prot) != 0) {
    return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, false);
  }
  // Flags and total change only once mprotect has succeeded, so a refused commit leaves the
  // accounting as it was.
  for (auto p = first; p < last; p += kVirtualPageSize) range.pages[(p - base) / kVirtualPageSize] = 1;
  s.committed += fresh;
  return true;
}

void DecommitPages(State& s, std::uintptr_t base, Range& range, std::uintptr_t first, std::uintptr_t last) {
  auto* at = reinterpret_cast<void*>(first);
  mprotect(at, last - first, PROT_NONE);
  madvise(at, last - first, MADV_DONTNEED);  // private anonymous pages read zero afterwards
  for (auto p = first; p < last; p += kVirtualPageSize) {
    auto& page = range.pages[(p - base) / kVirtualPageSize];
    // The span may include pages that were never committed; subtracting those would make the total
    // too small.
    if (page) s.committed -= kVirtualPageSize;
    page = 0;
  }
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  int prot = 0;
  // Accepted for callers that pass it, but without effect on where the range is placed.
  allocationType &= ~MEM_TOP_DOWN;
  if (size == 0 || (allocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0 ||
      (allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0 || !ProtectionOf(protect, &prot)) {
    return tova::Fail(ERROR_INVALID_PARAMETER, nullptr);
  }
  auto want = reinterpret_cast<std::uintptr_t>(address);
  if (size > SIZE_MAX - kVirtualPageSize - want) return tova::Fail(ERROR_INVALID_PARAMETER, nullptr);
  // Both ends move outwards to whole pages: with 4096-byte pages, 2 bytes at 0x1FFF cover 0x1000
  // to 0x3000, so two pages are affected.
  auto first = PageDown(want);
  auto last = PageUp(want + size);
  auto& s = TheState();
  std::lock_guard guard(s.lock);

  // A commit without an address has no range to look in, so it reserves one too.
  if ((allocationType & MEM_RESERVE) != 0 || address == nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // Makes the kernel fail instead of replacing a mapping that is already there.
    if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
    // Only a range without a requested address may be shifted to a boundary. The extra large page
    // is the slack that AlignLarge trims off.
    const bool large = address == nullptr && last - first >= kLargePage;
    const std::size_t mapped = large ? last - first + kLargePage : last - first;
    void* at = mmap(address ? reinterpret_cast<void*>(first) : nullptr, mapped, PROT_NONE, flags, -1, 0);
    if (at == MAP_FAILED) return tova::Fail(address ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY, nullptr);
    if (large) at = AlignLarge(at, mapped, last - first);
    auto base = reinterpret_cast<std::uintptr_t>(at);
    if (address != nullptr && base != first) {  // a kernel that took the address only as a hint
      munmap(at, last - first);
      return tova::Fail(ERROR_INVALID_ADDRESS, nullptr);
    }
    Range range;
    range.size = last - first;
    range.pages.assign(range.size / kVirtualPageSize, 0);
    auto it = s.ranges.emplace(base, std::move(range)).first;
    // A refused commit undoes the reservation as well, so the caller gets both or neither. The
    // size is read before erase destroys the record.
    if ((allocationType & MEM_COMMIT) != 0 && !CommitPages(s, base, it->second, base, base + it->second.size, prot)) {
      munmap(at, it->second.size);
      s.ranges.erase(it);
      return nullptr;
    }
    return at;
  }

  // The span has to lie within a single range; two ranges that happen to adjoin don't serve it
  // together.
  auto it = Holding(s, first, last);
  if (it == s.ranges.end()) return tova::Fail(ERROR_INVALID_ADDRESS, nullptr);
  if (!CommitPages(s, it->first, it->second, first, last, prot)) return nullptr;
  return reinterpret_cast<void*>(first);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  auto& s = TheState();
  std::lock_guard guard(s.lock);
  auto want = reinterpret_cast<std::uintptr_t>(address);
  if (freeType == MEM_RELEASE) {
    if (size != 0) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Release takes the exact base of a range; an address further inside is not found.
    auto it = s.ranges.find(want);
    if (it == s.ranges.end()) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
    // Takes the committed pages out of the total while their flags still exist.
    DecommitPages(s, it->first, it->second, it->first, it->first + it->second.size);
    munmap(address, it->second.size);
    s.ranges.erase(it);
    return TRUE;
  }
  if (freeType != MEM_DECOMMIT) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  // Size zero means the whole range and then needs its base address; with a size, the address may
  // lie anywhere inside.
  if (size == 0) {
    auto it = s.ranges.find(want);
    if (it == s.ranges.end()) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
    DecommitPages(s, it->first, it->second, it->first, it->first + it->second.size);
    return TRUE;
  }
  if (size > SIZE_MAX - kVirtualPageSize - want) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto first = PageDown(want);
  auto last = PageUp(want + size);
  auto it = Holding(s, first, last);
  if (it == s.ranges.end()) return tova::Fail(ERROR_INVALID_ADDRESS, FALSE);
  DecommitPages(s, it->first, it->second, first, last);
  return TRUE;
}

namespace tova::fault {

// Lowering the limit takes no pages back: later commits fail until enough has been decommitted.
void SetVirtualCommitLimit(SIZE_T bytes) {
  auto& s = TheState();
  std::lock_guard guard(s.lock);
  s.limit = bytes;
}

SIZE_T VirtualCommittedBytes() {
  auto& s = TheState();
  std::lock_guard guard(s.lock);
  return s.committed;
}

SIZE_T VirtualReservedRanges() {
  auto& s = TheState();
  std::lock_guard guard(s.lock);
  return s.ranges.size();
}

}  // namespace tova::fault
