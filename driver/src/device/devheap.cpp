// Device heap: every block of a device context lives in its device heap, so that disabling the device
// frees all.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "devdata.h"
#include "variant.h"
#include "win/memory.h"

namespace tova::driver {

namespace {

// The user-mode driver: a growable Win32 heap per device block, every block zero-filled.
struct Win32Heap {
  static constexpr SIZE_T kInitialBytes = 8192;
  static HANDLE AsHandle(DeviceHeap* heap) { return reinterpret_cast<HANDLE>(heap); }

  static DeviceHeap* Create() { return reinterpret_cast<DeviceHeap*>(HeapCreate(0, kInitialBytes, 0)); }
  static void* Alloc(DeviceHeap* heap, std::size_t size) {
    return heap ? HeapAlloc(AsHandle(heap), HEAP_ZERO_MEMORY, size) : nullptr;
  }
  static void Free(DeviceHeap* heap, void* p) {
    if (heap && p) HeapFree(AsHandle(heap), 0, p);
  }
  static void Destroy(DeviceHeap* heap) {
    if (heap) HeapDestroy(AsHandle(heap));
  }
};

// The NT 4.0 driver: engine pool blocks, each with a link in front of the caller's memory (rounded
// so the caller's block stays max-aligned), chained from the heap's head.
struct ChainedHeap {
  static constexpr std::size_t kLinkSize =
      (sizeof(HeapBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

  static DeviceHeap* Create() {
    return static_cast<DeviceHeap*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(DeviceHeap), kTagDeviceHeap));
  }
  static void* Alloc(DeviceHeap* heap, std::size_t size) {
    void* raw = nullptr;
    if (heap && size <= 0x7FFFFFFF - kLinkSize)
      raw = EngAllocMem(FL_ZERO_MEMORY, ULONG(size + kLinkSize), kTagDeviceHeap);
    if (!raw) return nullptr;
    auto* block = static_cast<HeapBlock*>(raw);
    block->next = heap->head;
    heap->head = block;
    return static_cast<BYTE*>(raw) + kLinkSize;
  }
  static void Free(DeviceHeap* heap, void* p) {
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
  static void Destroy(DeviceHeap* heap) {
    if (!heap) return;
    for (HeapBlock* b = heap->head; b;) {
      HeapBlock* next = b->next;
      EngFreeMem(b);
      b = next;
    }
    EngFreeMem(heap);
  }
};

using Heap = std::conditional_t<kUserModeDriver, Win32Heap, ChainedHeap>;

}  // namespace

DeviceHeap* HEAPCREATE() { return Heap::Create(); }

void* HEAPALLOC(DeviceHeap* heap, std::size_t size, DEVDATA* pdev) {
  void* p = Heap::Alloc(heap, size);
  if (!p && pdev) pdev->outOfMemory = 1;
  return p;
}

void HEAPFREE(DeviceHeap* heap, void* p) { Heap::Free(heap, p); }

void HEAPDESTROY(DeviceHeap* heap) { Heap::Destroy(heap); }

}  // namespace tova::driver
