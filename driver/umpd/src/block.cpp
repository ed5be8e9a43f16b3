// Reference-counted blocks in global memory.
#include "umpd/block.h"

#include <new>

#include "win/memory.h"

namespace tova::umpd {

// Puts a count-and-size header in front of each GlobalAlloc block and hands out the address just
// past it. The 16-byte alignment of the header carries over to the data, and Release frees the
// whole allocation once the count reaches zero.
struct alignas(16) BlockRef::Header {
  std::uint32_t refs;
  std::size_t size;
};

BlockRef BlockRef::Allocate(std::size_t size, bool zeroed) {
  // A larger size would wrap the sum below and yield too small a block.
  if (size > SIZE_MAX - sizeof(Header)) return {};
  HGLOBAL mem = GlobalAlloc(zeroed ? GPTR : GMEM_FIXED, sizeof(Header) + size);
  if (!mem) return {};
  BlockRef ref;
  ref.h_ = new (mem) Header{1, size};
  return ref;
}

std::uint8_t* BlockRef::data() const { return h_ ? reinterpret_cast<std::uint8_t*>(h_ + 1) : nullptr; }

std::size_t BlockRef::size() const { return h_ ? h_->size : 0; }

std::uint32_t BlockRef::refs() const { return h_ ? h_->refs : 0; }

void BlockRef::AddRef() {
  if (h_) ++h_->refs;
}

void BlockRef::Release() {
  if (h_ && --h_->refs == 0) GlobalFree(h_);
  h_ = nullptr;
}

}  // namespace tova::umpd
