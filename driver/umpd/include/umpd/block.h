// Memory blocks of the spooler-side half: kept frames of the intermediate stream and band bitmaps.
// Each block lives in the layer's global memory (so allocation faults and leaks show in tests) and
// is shared by reference count: a frame or bitmap that the renderer's directory refers to stays
// alive until the renderer lets go of it, even after the band that brought it is done.
//
// Counts are not atomic: all references of one job are taken and dropped on the job's own calls,
// which never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tova::umpd {

class BlockRef {
 public:
  BlockRef() = default;
  // A new block of `size` bytes (zero-filled when asked); empty when memory runs out.
  static BlockRef Allocate(std::size_t size, bool zeroed);

  BlockRef(const BlockRef& other) : h_(other.h_) { AddRef(); }
  BlockRef(BlockRef&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  BlockRef& operator=(const BlockRef& other) {
    BlockRef copy(other);
    std::swap(h_, copy.h_);
    return *this;
  }
  BlockRef& operator=(BlockRef&& other) noexcept {
    BlockRef moved(std::move(other));
    std::swap(h_, moved.h_);
    return *this;
  }
  ~BlockRef() { Release(); }

  void reset() { BlockRef().swap(*this); }
  void swap(BlockRef& other) noexcept { std::swap(h_, other.h_); }
  explicit operator bool() const { return h_ != nullptr; }
  std::uint8_t* data() const;
  std::size_t size() const;
  std::span<std::uint8_t> bytes() const { return {data(), size()}; }
  std::uint32_t refs() const;

 private:
  struct Header;
  void AddRef();
  void Release();
  Header* h_ = nullptr;
};

}  // namespace tova::umpd
