// Heaps over malloc with a per-heap block set, global/local memory blocks, failure injection.
#include "win/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "tova/platform/base_fault.h"
#include "win/handles.h"

namespace tova::fault {
namespace {
std::atomic<std::uint64_t> g_requests{0};
std::atomic<std::int64_t> g_live{0};
// Guards g_armed, g_skip and g_count, which have to change together; the two totals above are
// atomics and are read without it.
std::mutex g_faultLock;
bool g_armed = false;
std::uint64_t g_skip = 0;
std::uint64_t g_count = 0;  // 0 = unlimited
}  // namespace

// Arms an injection, replacing one already in force. With skip 2 and count 1, requests one and two
// pass, the third fails and disarms it, and the fourth passes. With count 0 requests go on failing
// until ResetAllocationFaults.
void FailAllocations(std::uint64_t skip, std::uint64_t count) {
  std::lock_guard g(g_faultLock);
  g_armed = true;
  g_skip = skip;
  g_count = count;
}

void ResetAllocationFaults() {
  std::lock_guard g(g_faultLock);
  g_armed = false;
}

// Counts the request whether or not an injection is armed, then uses up the skip before the count.
bool AllocationShouldFail() {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard g(g_faultLock);
  if (!g_armed) return false;
  if (g_skip > 0) {
    --g_skip;
    return false;
  }
  if (g_count == 0) return true;
  // Has to disarm on reaching 0, since a g_count of 0 would read as unlimited at the next request.
  if (--g_count == 0) g_armed = false;
  return true;
}

namespace {
std::atomic<int> g_newReach{int(NewFaults::Off)};
std::atomic<std::uint64_t> g_newEpoch{0};  // which ReachOperatorNew(ThisThread) is in force
thread_local std::uint64_t t_newEpoch = 0;
thread_local int t_exempt = 0;
thread_local bool t_layerThread = false;
std::atomic<bool> g_newReplaced{false};
}  // namespace

// Each call starts a new epoch, so a thread chosen earlier by ThisThread drops out without its
// thread-local being touched. If thread A gets epoch 1 and B then gets 2, A still holds 1 and no
// longer matches.
void ReachOperatorNew(NewFaults reach) {
  const std::uint64_t epoch = g_newEpoch.fetch_add(1) + 1;
  if (reach == NewFaults::ThisThread) t_newEpoch = epoch;
  g_newReach.store(int(reach));
}

bool OperatorNewReachable() { return g_newReplaced.load(); }
void NoteOperatorNewReplaced() { g_newReplaced.store(true); }

// A depth rather than a flag, so scopes can nest and the exemption ends with the outermost one.
ExemptScope::ExemptScope() { ++t_exempt; }
ExemptScope::~ExemptScope() { --t_exempt; }

void MarkLayerThread(bool layerThread) noexcept { t_layerThread = layerThread; }

// Threads that are exempt or out of reach return before AllocationShouldFail, so their allocations
// are not counted as requests and use up neither skip nor count.
bool OperatorNewShouldFail() noexcept {
  if (t_exempt > 0) return false;
  switch (NewFaults(g_newReach.load(std::memory_order_relaxed))) {
    case NewFaults::Off: return false;
    case NewFaults::ThisThread:
      if (t_newEpoch != g_newEpoch.load()) return false;
      break;
    case NewFaults::LayerThreads:
      if (!t_layerThread) return false;
      break;
    case NewFaults::AllThreads: break;
  }
  return AllocationShouldFail();
}

std::uint64_t AllocationRequests() { return g_requests.load(); }
std::int64_t LiveBlocks() { return g_live.load(); }
void NoteBlockAllocated() { g_live.fetch_add(1); }
void NoteBlockFreed() { g_live.fetch_sub(1); }

}  // namespace tova::fault

namespace {

using tova::fault::AllocationShouldFail;
using tova::fault::NoteBlockAllocated;
using tova::fault::NoteBlockFreed;

// Owns the blocks it hands out: blocks_ maps each address to the size asked for, and whatever is
// still listed is freed with the heap.
class Heap : public tova::KernelObject {
 public:
  ~Heap() override { FreeAll(); }

  // A request for 0 bytes allocates one, so that success is still a non-null pointer; the recorded
  // size stays 0.
  void* Alloc(DWORD flags, SIZE_T bytes) {
    if (AllocationShouldFail()) return nullptr;
    void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p) return nullptr;
    std::lock_guard g(lock_);
    blocks_[p] = bytes;
    NoteBlockAllocated();
    return p;
  }

  // The lookup comes first, so an unknown pointer uses up no injected failure. When realloc fails,
  // the old block stays valid and listed. The live count is unchanged because one block replaces
  // another.
  void* ReAlloc(DWORD flags, void* old, SIZE_T bytes) {
    std::lock_guard g(lock_);
    auto it = blocks_.find(old);
    if (it == blocks_.end()) return nullptr;
    if (AllocationShouldFail()) return nullptr;
    void* p = std::realloc(old, bytes ? bytes : 1);
    if (!p) return nullptr;
    // Read before the erase invalidates the iterator. Growing 10 bytes to 16 with HEAP_ZERO_MEMORY
    // clears bytes 10 to 15.
    SIZE_T oldSize = it->second;
    blocks_.erase(it);
    if ((flags & HEAP_ZERO_MEMORY) && bytes > oldSize) std::memset(static_cast<BYTE*>(p) + oldSize, 0, bytes - oldSize);
    blocks_[p] = bytes;
    return p;
  }

  // A pointer this heap does not list is refused and never reaches std::free.
  bool Free(void* p) {
    std::lock_guard g(lock_);
    auto it = blocks_.find(p);
    if (it == blocks_.end()) return false;
    blocks_.erase(it);
    std::free(p);
    NoteBlockFreed();
    return true;
  }

  // An unknown pointer gives SIZE_T(-1), as 0 is a valid size.
  SIZE_T Size(const void* p) {
    std::lock_guard g(lock_);
    auto it = blocks_.find(const_cast<void*>(p));
    return it == blocks_.end() ? SIZE_T(-1) : it->second;
  }

  // Takes lock_ itself, so it must not be called with the lock held. Clearing the map makes the
  // destructor's call after HeapDestroy harmless.
  void FreeAll() {
    std::lock_guard g(lock_);
    for (auto& [p, size] : blocks_) {
      std::free(p);
      NoteBlockFreed();
    }
    blocks_.clear();
  }

 private:
  std::mutex lock_;
  std::unordered_map<void*, SIZE_T> blocks_;
};

// The shared reference keeps the heap alive for the length of a call even if its handle is closed
// meanwhile.
std::shared_ptr<Heap> HeapOf(HANDLE h) { return tova::LookupHandleAs<Heap>(h); }

// Global and local blocks share one table keyed by handle value (moveable) or address (fixed).
struct GlobalBlock {
  void* data = nullptr;
  SIZE_T size = 0;
  bool moveable = false;
  // Counted for moveable blocks only; stays 0 for fixed ones.
  UINT locks = 0;
};

// The two maps mirror each other under the lock: blocks leads from handle to block, byAddress from
// data address back to handle.
struct GlobalTable {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, GlobalBlock> blocks;
  std::unordered_map<void*, std::uintptr_t> byAddress;
  std::uintptr_t nextMoveable = 0x40000;  // moveable handles: 0x40000, 0x40004, ...
};

GlobalTable& globals() {
  static GlobalTable* t = new GlobalTable;
  return *t;
}

HGLOBAL AllocBlock(UINT flags, SIZE_T bytes) {
  if (AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock b{p, bytes, (flags & GMEM_MOVEABLE) != 0, 0};
  std::uintptr_t key;
  if (b.moveable) {
    // Skips values still in use, which can occur once the counter has wrapped from 0x7FFFFFF0 back
    // to 0x40000.
    do {
      key = t.nextMoveable;
      t.nextMoveable = t.nextMoveable >= 0x7FFFFFF0 ? 0x40000 : t.nextMoveable + 4;
    } while (t.blocks.count(key));
  } else {
    key = reinterpret_cast<std::uintptr_t>(p);
  }
  t.blocks[key] = b;
  t.byAddress[p] = key;
  NoteBlockAllocated();
  return reinterpret_cast<HGLOBAL>(key);
}

// Call with the table locked; the result is valid only until the block is erased.
GlobalBlock* FindBlock(GlobalTable& t, HGLOBAL h) {
  auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(h));
  return it == t.blocks.end() ? nullptr : &it->second;
}

}  // namespace

HANDLE GetProcessHeap() {
  static HANDLE h = tova::InsertHandle(std::make_shared<Heap>());
  return h;
}

HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) {
  if (AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
  return tova::InsertHandle(std::make_shared<Heap>());
}

BOOL HeapDestroy(HANDLE heap) {
  auto h = HeapOf(heap);
  if (heap == GetProcessHeap() || !h) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  tova::RemoveHandle(heap);
  // Frees the blocks now instead of leaving it to the destructor, which waits for the last
  // reference; h keeps the object alive after its handle is gone.
  h->FreeAll();
  return TRUE;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  auto h = HeapOf(heap);
  if (!h) return tova::Fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
  void* p = h->Alloc(flags, bytes);
  if (!p) tova::RecordError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes) {
  auto h = HeapOf(heap);
  if (!h) return tova::Fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
  void* p = h->ReAlloc(flags, memory, bytes);
  if (!p) tova::RecordError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
  // Null succeeds before the heap handle is even looked at.
  if (!memory) return TRUE;
  auto h = HeapOf(heap);
  if (!h || !h->Free(memory)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  return TRUE;
}

SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID memory) {
  auto h = HeapOf(heap);
  if (!h) return tova::Fail(ERROR_INVALID_HANDLE, SIZE_T(-1));
  return h->Size(memory);
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) { return AllocBlock(flags, bytes); }

// The handle and its lock count survive, but the data may move, so an address from an earlier
// GlobalLock can be stale afterwards.
HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock* b = FindBlock(t, mem);
  if (!b) return tova::Fail(ERROR_INVALID_HANDLE, HGLOBAL(nullptr));
  if (!b->moveable) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));  // fixed blocks cannot move
  if (AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  void* p = std::realloc(b->data, bytes ? bytes : 1);
  if (!p) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
  if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(static_cast<BYTE*>(p) + b->size, 0, bytes - b->size);
  t.byAddress.erase(b->data);
  b->data = p;
  b->size = bytes;
  t.byAddress[p] = reinterpret_cast<std::uintptr_t>(mem);
  return mem;
}

LPVOID GlobalLock(HGLOBAL mem) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock* b = FindBlock(t, mem);
  if (!b) return tova::Fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
  // Stops at 255, the largest count GlobalFlags can report in its low byte.
  if (b->moveable && b->locks < 0xFF) ++b->locks;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock* b = FindBlock(t, mem);
  if (!b) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  // Testing for 0 first keeps the unsigned count from wrapping. After two locks, the first unlock
  // leaves 1 and returns TRUE, the second reaches 0 and returns FALSE.
  if (b->locks == 0 || --b->locks == 0) {
    SetLastError(ERROR_SUCCESS);  // not locked (any more): FALSE with no error, as Win32 reports it
    return FALSE;
  }
  return TRUE;
}

// Returns null on success and the handle itself on failure; the lock count is not consulted.
HGLOBAL GlobalFree(HGLOBAL mem) {
  if (!mem) return nullptr;
  auto& t = globals();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(reinterpret_cast<std::uintptr_t>(mem));
  if (it == t.blocks.end()) return tova::Fail(ERROR_INVALID_HANDLE, mem);
  t.byAddress.erase(it->second.data);
  std::free(it->second.data);
  t.blocks.erase(it);
  NoteBlockFreed();
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL mem) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock* b = FindBlock(t, mem);
  if (!b) return tova::Fail(ERROR_INVALID_HANDLE, SIZE_T(0));
  return b->size;
}

UINT GlobalFlags(HGLOBAL mem) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  GlobalBlock* b = FindBlock(t, mem);
  if (!b) return tova::Fail(ERROR_INVALID_HANDLE, GMEM_INVALID_HANDLE);
  return b->locks & 0xFF;
}

// Matches only the start address of a block, not a pointer into its middle.
HGLOBAL GlobalHandle(LPCVOID pointer) {
  auto& t = globals();
  std::lock_guard g(t.lock);
  auto it = t.byAddress.find(const_cast<void*>(pointer));
  if (it == t.byAddress.end()) return tova::Fail(ERROR_INVALID_HANDLE, HGLOBAL(nullptr));
  return reinterpret_cast<HGLOBAL>(it->second);
}

// Local blocks live in the global table, so a handle from either family works with the other's
// calls.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return GlobalAlloc(flags, bytes); }
HLOCAL LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return GlobalReAlloc(mem, bytes, flags); }
LPVOID LocalLock(HLOCAL mem) { return GlobalLock(mem); }
BOOL LocalUnlock(HLOCAL mem) { return GlobalUnlock(mem); }
HLOCAL LocalFree(HLOCAL mem) { return GlobalFree(mem); }
SIZE_T LocalSize(HLOCAL mem) { return GlobalSize(mem); }
