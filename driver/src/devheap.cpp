// Device heap: every block of a device context is chained so that disabling the device frees all.
#include <cstring>

#include "devdata.h"
#include "win/memory.h"

namespace tova::driver {

#if defined(TOVA_OS_W2K)

// The user-mode build: a growable Win32 heap per device block, every block zero-filled.
namespace {
constexpr SIZE_T kInitialHeapBytes = 8192;
HANDLE AsHandle(DeviceHeap* heap) { return reinterpret_cast<HANDLE>(heap); }
}  // namespace

DeviceHeap* HEAPCREATE() { return reinterpret_cast<DeviceHeap*>(HeapCreate(0, kInitialHeapBytes, 0)); }

void* HEAPALLOC(DeviceHeap* heap, std::size_t size, DEVDATA* pdev) {
  void* p = heap ? HeapAlloc(AsHandle(heap), HEAP_ZERO_MEMORY, size) : nullptr;
  if (!p && pdev) pdev->outOfMemory = 1;
  return p;
}

void HEAPFREE(DeviceHeap* heap, void* p) {
  if (heap && p) HeapFree(AsHandle(heap), 0, p);
}

void HEAPDESTROY(DeviceHeap* heap) {
  if (heap) HeapDestroy(AsHandle(heap));
}

#else

namespace {
// The link sits in front of the caller's memory, rounded so the caller's block stays max-aligned.
constexpr std::size_t kLinkSize =
    (sizeof(HeapBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}  // namespace

DeviceHeap* HEAPCREATE() {
  return static_cast<DeviceHeap*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(DeviceHeap), kTagDeviceHeap));
}

void* HEAPALLOC(DeviceHeap* heap, std::size_t size, DEVDATA* pdev) {
  void* raw = nullptr;
  if (heap && size <= 0x7FFFFFFF - kLinkSize)
    raw = EngAllocMem(FL_ZERO_MEMORY, ULONG(size + kLinkSize), kTagDeviceHeap);
  if (!raw) {
    if (pdev) pdev->outOfMemory = 1;
    return nullptr;
  }
  auto* block = static_cast<HeapBlock*>(raw);
  block->next = heap->head;
  heap->head = block;
  return static_cast<BYTE*>(raw) + kLinkSize;
}

void HEAPFREE(DeviceHeap* heap, void* p) {
  if (!heap || !p) return;
  auto* target = reinterpret_cast<HeapBlock*>(static_cast<BYTE*>(p) - kLinkSize);
  for (HeapBlock** link = &heap->head; *link; link = &(*link)->next) {
    if (*link == target) {
      *link = target->next;
      EngFreeMem(target);
      return;
    }
  }
  // A pointer that is not in the chain is ignored.
}

void HEAPDESTROY(DeviceHeap* heap) {
  if (!heap) return;
  for (HeapBlock* b = heap->head; b;) {
    HeapBlock* next = b->next;
    EngFreeMem(b);
    b = next;
  }
  EngFreeMem(heap);
}

#endif

}  // namespace tova::driver
