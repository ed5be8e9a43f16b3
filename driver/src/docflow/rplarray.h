// Growable arrays on the device heap: the operand streams of a render-primitive list (PrinterArray)
// and the object arrays of a sheet's bands and of the glyph directory (ObjectArray).
//
// An array never grows past 0xFC00 bytes. An append that cannot grow the array (memory or that cap)
// writes nothing and leaves the counts as they were; the caller sees false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devdata.h"

namespace tova::driver {

class Resource;

// Element sizes by ArrayScale (ScaleSize); a pointer takes the host's pointer size.
enum class ArrayScale : WORD { Byte = 0, Word = 1, DoubleWord = 2, Pointer = 3 };
WORD ScaleSize(ArrayScale scale);

inline constexpr std::size_t kArrayCapBytes = 0xFC00;

class Array {
 public:
  Array(DEVDATA* pdev, WORD initialCapacity, ArrayScale scale, WORD step);
  ~Array();
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // Grows the storage to hold `count` elements: new capacity min(cap, count + step - count % step);
  // every element of the old storage is kept, the new ones are zero. False when that cannot hold
  // `count` or the allocation fails (the heap then set the flag).
  bool realloc(std::size_t count);
  // Makes room for `count` elements in all; false when it cannot.
  bool Reserve(std::size_t count);

  WORD count() const { return count_; }
  WORD capacity() const { return capacity_; }
  WORD elementSize() const { return elementSize_; }
  std::size_t bytes() const { return std::size_t(count_) * elementSize_; }
  BYTE* data() const { return storage_; }
  std::size_t maxElements() const { return kArrayCapBytes / elementSize_; }
  DEVDATA* owner() const { return pdev_; }

 protected:
  void SetCount(std::size_t count) { count_ = WORD(count); }

  WORD step_ = 0;
  WORD elementSize_ = 1;
  WORD capacity_ = 0;
  WORD count_ = 0;
  BYTE* storage_ = nullptr;
  DEVDATA* pdev_ = nullptr;
};

// An operand stream of a list. Words and double words are stored big-endian.
class PrinterArray : public Array {
 public:
  using Array::Array;

  bool add(BYTE a);
  bool addWord(WORD w);
  // n elements copied as they are.
  bool addN(const void* elements, std::size_t n);
  // Overwrites the byte at a position already appended.
  bool set(std::size_t position, BYTE b);

 private:
  BYTE* Grow(std::size_t elements);  // room for that many more elements, counted; null when none
};

// An array of objects; destroying it destroys every object it holds. kind 0 holds lists, any other
// kind fonts.
class ObjectArray : public Array {
 public:
  ObjectArray(DEVDATA* pdev, WORD initialCapacity, WORD step, DWORD kind);
  ~ObjectArray();

  // Puts the object into the first empty slot; its index, or -1 when the array cannot grow.
  long add(Resource* obj);
  // Stores the object at `index`, growing as needed; the count rises only when the slot was empty.
  // An object already there is destroyed first.
  bool addAt(Resource* obj, std::size_t index);
  bool IsInArray(const Resource* obj) const;
  // Destroys the object at `index` and clears its slot.
  void Destroy(std::size_t index);
  // Takes the object out of its slot without destroying it.
  Resource* Release(std::size_t index);
  Resource* Get(std::size_t index) const;
  std::size_t slots() const { return capacity_; }
  DWORD kind() const { return kind_; }

 private:
  Resource** Slots() const { return reinterpret_cast<Resource**>(storage_); }
  DWORD kind_;
};

}  // namespace tova::driver
