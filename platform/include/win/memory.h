// Heaps, global and local memory, and allocation-failure injection for tests.
#pragma once

#include "win/base.h"

inline constexpr DWORD HEAP_NO_SERIALIZE = 0x1;
inline constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x4;
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x8;

HANDLE GetProcessHeap();
HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
BOOL HeapDestroy(HANDLE heap);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_SHARE = 0x2000;
inline constexpr UINT GMEM_DDESHARE = 0x2000;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
inline constexpr UINT GMEM_INVALID_HANDLE = 0x8000;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_MOVEABLE = 0x0002;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LHND = LMEM_MOVEABLE | LMEM_ZEROINIT;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A fixed block's handle is its address; a moveable block's handle is a small integer that
// GlobalLock turns into the address (blocks never actually move).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
HGLOBAL GlobalFree(HGLOBAL mem);  // null on success, the handle on failure
SIZE_T GlobalSize(HGLOBAL mem);
UINT GlobalFlags(HGLOBAL mem);  // lock count in the low byte, GMEM_INVALID_HANDLE for a bad handle
HGLOBAL GlobalHandle(LPCVOID pointer);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
LPVOID LocalLock(HLOCAL mem);
BOOL LocalUnlock(HLOCAL mem);
HLOCAL LocalFree(HLOCAL mem);
SIZE_T LocalSize(HLOCAL mem);

namespace tova::fault {

// Allocation-failure injection for every allocator of the layer (heaps, global and local memory,
// the graphics engine's pool). After `skip` further successful allocations, the next `count`
// allocations fail (count 0 = all of them until reset).
void FailAllocations(std::uint64_t skip, std::uint64_t count = 1);
void ResetAllocationFaults();
// Consulted by each allocator once per request; true when this one is to fail.
bool AllocationShouldFail();
// Allocation requests seen since the process started (successful or failed).
std::uint64_t AllocationRequests();
// Blocks currently outstanding in all allocators of the layer; tests compare before and after.
std::int64_t LiveBlocks();
void NoteBlockAllocated();
void NoteBlockFreed();

// The C++ allocator. While reached, operator new and new[] take part in the injection above on the
// chosen threads (a failed one throws std::bad_alloc, a nothrow one returns null), so that a test
// can drive the paths where a module's own C++ code runs out of memory. Off by default: until a test
// asks for it, only the layer's allocators count and fail.
enum class NewFaults {
  Off,
  ThisThread,    // the thread that called ReachOperatorNew
  LayerThreads,  // threads made by CreateThread (and the kernel's system threads)
  AllThreads,
};
void ReachOperatorNew(NewFaults reach);
// Whether this program's operator new consults the injection: the test programs' replacement of it
// does (the test-support library), except under ThreadSanitizer, whose run time keeps operator new.
bool OperatorNewReachable();
// For such a replacement: registers it once, and tells per request whether this one is to fail.
void NoteOperatorNewReplaced();
bool OperatorNewShouldFail() noexcept;

}  // namespace tova::fault
