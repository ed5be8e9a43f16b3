// Device heap: every block of a device context is chained so that disabling the device frees all.
#include <cstring>

#include "devdata.h"

namespace tova::driver {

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

}  // namespace tova::driver
