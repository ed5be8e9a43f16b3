/*
 * Checks how VirtualAlloc and VirtualFree reserve, commit, decommit and release address ranges,
 * and which error code a refused request leaves behind. The effects are measured with two counters
 * of the fault interface, reserved ranges and committed bytes. These are shared by the process, so
 * the tests compare with a value read earlier instead of with zero. A test that reserves a range
 * also releases it, which keeps the counters level for the next one. The commit ceiling is shared
 * state as well and is tied to a scope object.
 */
#include "win/virtual_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The destructor puts the limit back to 0 on every way out of the scope, also when a failed ASSERT
// returns early, so a later test does not inherit the ceiling.
struct CommitLimit {
  explicit CommitLimit(SIZE_T bytes) { tova::fault::SetVirtualCommitLimit(bytes); }
  ~CommitLimit() { tova::fault::SetVirtualCommitLimit(0); }
};

TEST(VirtualMemory, ReserveThenCommitRecordByRecordAndRelease) {
  auto ranges = tova::fault::VirtualReservedRanges();
  auto committed = tova::fault::VirtualCommittedBytes();
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 6 << 20, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % kVirtualPageSize, 0u);
  // Reserving adds one range but no committed bytes: the 6 MiB are address space until pages are
  // committed.
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges + 1);
  EXPECT_EQ(tova::fault::VirtualCommittedBytes(), committed);

  // A commit inside the range returns the page start and covers every page it touches.
  EXPECT_EQ(VirtualAlloc(base + 100, 50, MEM_COMMIT, PAGE_READWRITE), base);
  std::memset(base, 0x5A, kVirtualPageSize);
  // Bytes 4000 to 4199 cross the boundary at 4096, so pages 0 and 1 are touched. Page 0 was
  // already committed and is not counted twice, which gives two pages in all.
  EXPECT_EQ(VirtualAlloc(base + 4000, 200, MEM_COMMIT, PAGE_READWRITE), base);
  EXPECT_EQ(tova::fault::VirtualCommittedBytes(), committed + 2 * kVirtualPageSize);
  EXPECT_EQ(base[0], 0x5A);  // committing again keeps the bytes
  EXPECT_EQ(base[kVirtualPageSize + 10], 0);

  // Decommitted pages read zero when committed again.
  EXPECT_TRUE(VirtualFree(base, kVirtualPageSize, MEM_DECOMMIT));
  EXPECT_EQ(tova::fault::VirtualCommittedBytes(), committed + kVirtualPageSize);
  // One byte is enough to bring the whole page back. It must read 0 and not the 0x5A written
  // before the decommit.
  EXPECT_NE(VirtualAlloc(base, 1, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(base[0], 0);

  // Release: only the base with size 0.
  EXPECT_FALSE(VirtualFree(base + kVirtualPageSize, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(VirtualFree(base, 4096, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The range still has two committed pages here. Release takes them back with the range, so both
  // counters return to their starting values.
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges);
  EXPECT_EQ(tova::fault::VirtualCommittedBytes(), committed);
  EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));
}

// MEM_TOP_DOWN is a placement hint: a reserve with it works as one without it.
TEST(VirtualMemory, TopDownIsAHint) {
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 6u << 20, MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE));
  ASSERT_NE(base, nullptr) << GetLastError();
  ASSERT_NE(VirtualAlloc(base + 100, 50, MEM_COMMIT, PAGE_READWRITE), nullptr);
  // The last byte of the request: 100 + 50 - 1 = 149.
  base[149] = 1;
  auto* both = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  ASSERT_NE(both, nullptr);
  both[4095] = 1;
  EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(VirtualMemory, BadRequestsAreRefused) {
  // Two pages. A commit of 8192 bytes from base + 4096 would end at 12288, one page past the end.
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  struct Case {
    LPVOID address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
    DWORD error;
  } cases[] = {
      {nullptr, 0, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {nullptr, 10, 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {nullptr, 10, MEM_COMMIT | MEM_DECOMMIT, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {nullptr, 10, MEM_COMMIT, 0x40, ERROR_INVALID_PARAMETER},
      {base + 4096, 8192, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_ADDRESS},  // runs past the range
      {base, 10, MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_ADDRESS},          // already taken
  };
  for (const auto& c : cases) {
    // Clears the code left by the previous case, so a call that fails without setting an error
    // cannot pass on a stale value.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr) << c.size << " " << c.type;
    EXPECT_EQ(GetLastError(), c.error) << c.size << " " << c.type;
  }
  EXPECT_FALSE(VirtualFree(base, 0, MEM_DECOMMIT | MEM_RELEASE));
  // Size 0 stands for the whole range and is accepted with the base address, not with an address
  // in the middle.
  EXPECT_FALSE(VirtualFree(base + 4096, 0, MEM_DECOMMIT));
  int local = 0;
  EXPECT_FALSE(VirtualFree(&local, 4, MEM_DECOMMIT));
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(VirtualMemory, CommitLimitFailsWithNotEnoughMemoryAndCommitsNothing) {
  // The ceiling is relative to what is committed already, leaving room for exactly three pages.
  CommitLimit limit(tova::fault::VirtualCommittedBytes() + 3 * kVirtualPageSize);
  auto* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  auto before = tova::fault::VirtualCommittedBytes();
  // Four pages are one too many. The request fails as a whole: the three that would fit are not
  // committed either.
  EXPECT_EQ(VirtualAlloc(base, 4 * kVirtualPageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tova::fault::VirtualCommittedBytes(), before);
  EXPECT_EQ(VirtualAlloc(base, 3 * kVirtualPageSize, MEM_COMMIT, PAGE_READWRITE), base);
  // Pages already committed do not count again.
  EXPECT_EQ(VirtualAlloc(base, 3 * kVirtualPageSize, MEM_COMMIT, PAGE_READWRITE), base);
  auto ranges = tova::fault::VirtualReservedRanges();
  // The three pages have used up the room, so even one byte, which needs a full page, is refused.
  EXPECT_EQ(VirtualAlloc(nullptr, 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tova::fault::VirtualReservedRanges(), ranges);  // the failed reservation is gone again
  EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  // MEM_COMMIT without an address reserves a range too. Two pages fit because the release above
  // gave three back.
  auto* whole = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kVirtualPageSize, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(whole, nullptr);
  whole[2 * kVirtualPageSize - 1] = 1;
  EXPECT_TRUE(VirtualFree(whole, 0, MEM_RELEASE));
}

}  // namespace
