// Growable arrays on the device heap.
#include "rplarray.h"

#include <algorithm>
#include <cstring>

#include "device/drvobj.h"
#include "resource.h"
#include "tova/bytes.h"

namespace tova::driver {

// Keeps typed arrays in one heap block each and lets them grow by whole steps. Both array kinds
// ask Reserve for room, and Reserve calls realloc only when the capacity is too small; realloc
// moves the elements to a new block, so pointers into the old one must not be kept. PrinterArray
// appends at count_, which is its length. ObjectArray may have holes, so there count_ is the
// number of filled slots and a search has to run to capacity_.
WORD ScaleSize(ArrayScale scale) {
  switch (scale) {
    case ArrayScale::Byte: return 1;
    case ArrayScale::Word: return 2;
    case ArrayScale::DoubleWord: return 4;
    case ArrayScale::Pointer: return WORD(sizeof(void*));
  }
  return 1;
}

// A step of 0 becomes 1 because realloc takes a remainder by it. If the allocation fails, the
// capacity stays 0 and the next append tries again through Reserve.
Array::Array(DEVDATA* pdev, WORD initialCapacity, ArrayScale scale, WORD step)
    : step_(step ? step : 1), elementSize_(ScaleSize(scale)), pdev_(pdev) {
  std::size_t capacity = std::min<std::size_t>(initialCapacity, maxElements());
  if (capacity && pdev) {
    storage_ = static_cast<BYTE*>(HEAPALLOC(pdev->heap, capacity * elementSize_, pdev));
    if (storage_) capacity_ = WORD(capacity);
  }
}

Array::~Array() {
  if (storage_ && pdev_) HEAPFREE(pdev_->heap, storage_);
}

bool Array::realloc(std::size_t count) {
  if (count > maxElements() || !pdev_) return false;
  // Goes on to the next multiple of the step above count, then clips: with 4-byte elements and a
  // step of 4000, 4000 gives 8000, and 16000 gives 20000, clipped to 16128.
  std::size_t capacity = std::min(maxElements(), count + step_ - count % step_);
  auto* fresh = static_cast<BYTE*>(HEAPALLOC(pdev_->heap, capacity * elementSize_, pdev_));
  if (!fresh) return false;
  if (storage_) {
    // All of the old storage: an object array's slots need not be the first `count` ones.
    std::memcpy(fresh, storage_, std::size_t(capacity_) * elementSize_);
    HEAPFREE(pdev_->heap, storage_);
  }
  storage_ = fresh;
  capacity_ = WORD(capacity);
  return true;
}

bool Array::Reserve(std::size_t count) { return count <= capacity_ || realloc(count); }

// ---- PrinterArray --------------------------------------------------------------------------------

BYTE* PrinterArray::Grow(std::size_t elements) {
  std::size_t count = std::size_t(count_) + elements;
  if (!Reserve(count)) return nullptr;
  BYTE* at = storage_ + std::size_t(count_) * elementSize_;
  SetCount(count);
  return at;
}

bool PrinterArray::add(BYTE a) {
  BYTE* p = Grow(1);
  if (!p) return false;
  p[0] = a;
  return true;
}

bool PrinterArray::addWord(WORD w) {
  // Two bytes are two elements of a byte array and one of a word array; the fallback to 1 keeps
  // wider elements from growing by 0.
  BYTE* p = Grow(2 / elementSize_ ? 2 / elementSize_ : 1);
  if (!p) return false;
  tova::StoreBe16(p, w);
  return true;
}

bool PrinterArray::addN(const void* elements, std::size_t n) {
  // Grow(0) on an array without storage would return null and look like a failure.
  if (n == 0) return true;
  BYTE* p = Grow(n);
  if (!p) return false;
  std::memcpy(p, elements, n * elementSize_);
  return true;
}

bool PrinterArray::set(std::size_t position, BYTE b) {
  if (position >= count_ || elementSize_ != 1) return false;
  storage_[position] = b;
  return true;
}

// ---- ObjectArray ---------------------------------------------------------------------------------

ObjectArray::ObjectArray(DEVDATA* pdev, WORD initialCapacity, WORD step, DWORD kind)
    : Array(pdev, initialCapacity, ArrayScale::Pointer, step), kind_(kind) {}

ObjectArray::~ObjectArray() {
  for (std::size_t i = 0; i < capacity_; ++i) Destroy(i);
}

long ObjectArray::add(Resource* obj) {
  // When no slot is empty, the index ends at capacity_ and addAt grows the array.
  std::size_t index = 0;
  while (index < capacity_ && Slots()[index]) ++index;
  return addAt(obj, index) ? long(index) : -1;
}

bool ObjectArray::addAt(Resource* obj, std::size_t index) {
  if (!obj) {
    Destroy(index);
    return true;
  }
  // Room comes first, so a refusal leaves the old object in its slot. The slot is looked up
  // afterwards because growing moves the storage.
  if (!Reserve(index + 1)) return false;
  Resource*& slot = Slots()[index];
  // Without this test, storing the same object again would delete it and keep a dangling pointer.
  if (slot == obj) return true;
  if (slot)
    DeleteDriverObject(slot);
  else
    SetCount(std::size_t(count_) + 1);
  slot = obj;
  return true;
}

bool ObjectArray::IsInArray(const Resource* obj) const {
  for (std::size_t i = 0; i < capacity_; ++i)
    if (Slots()[i] == obj) return obj != nullptr;
  return false;
}

void ObjectArray::Destroy(std::size_t index) {
  if (Resource* obj = Release(index)) DeleteDriverObject(obj);
}

Resource* ObjectArray::Release(std::size_t index) {
  if (index >= capacity_ || !Slots()[index]) return nullptr;
  Resource* obj = Slots()[index];
  Slots()[index] = nullptr;
  SetCount(std::size_t(count_) - 1);
  return obj;
}

Resource* ObjectArray::Get(std::size_t index) const { return index < capacity_ ? Slots()[index] : nullptr; }

}  // namespace tova::driver
