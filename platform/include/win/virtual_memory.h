// Virtual memory: reserving address ranges and committing pages in them, over mmap and mprotect.
#pragma once

#include "win/base.h"

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_DECOMMIT = 0x00004000;
inline constexpr DWORD MEM_RELEASE = 0x00008000;
// A placement hint of MEM_RESERVE (highest free address); taken and ignored.
inline constexpr DWORD MEM_TOP_DOWN = 0x00100000;

// Granularity of commits and of reservations (reservations start on a page boundary).
inline constexpr SIZE_T kVirtualPageSize = 4096;

// MEM_RESERVE: a new range of `size` bytes (rounded up to pages), inaccessible until committed; the
// address, when given, is where it is wanted (ERROR_INVALID_ADDRESS when that range is not free).
// MEM_COMMIT: commits the pages touching [address, address + size) of a reserved range (already
// committed pages keep their bytes, newly committed ones read zero); with a null address (or with
// MEM_RESERVE) reserves and commits a new range. Committing outside one reserved range fails with
// ERROR_INVALID_ADDRESS; beyond the commit limit with ERROR_NOT_ENOUGH_MEMORY, committing nothing.
// Protection PAGE_READWRITE, PAGE_READONLY or PAGE_NOACCESS (the protection of the committed pages).
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_DECOMMIT: the pages touching [address, address + size) of one reserved range become reserved
// only (size 0 with the range's base: the whole range). MEM_RELEASE: address must be a range's base
// and size 0; the whole range is released. Anything else fails with ERROR_INVALID_PARAMETER or
// ERROR_INVALID_ADDRESS.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

namespace tova::fault {

// Machine-wide commit limit for tests of low-memory paths: a commit that would take the committed
// bytes of all ranges above `bytes` fails with ERROR_NOT_ENOUGH_MEMORY. 0 = no limit (the default).
void SetVirtualCommitLimit(SIZE_T bytes);
// Bytes currently committed in all reserved ranges.
SIZE_T VirtualCommittedBytes();
// Ranges currently reserved; tests compare before and after.
SIZE_T VirtualReservedRanges();

}  // namespace tova::fault
