// The test programs' operator new and delete: over malloc and free, and failing when the layer's
// allocation-failure injection reaches the C++ allocator (tova::fault::ReachOperatorNew). Compiled
// into each test program itself, since a program's own definitions are the ones every loaded
// module binds to. ThreadSanitizer's run time defines these operators itself: there the file is
// empty and the injection does not reach operator new.
#include <cstdlib>
#include <new>

#include "win/memory.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVA_KEEP_OPERATOR_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOVA_KEEP_OPERATOR_NEW 1
#endif

#ifndef TOVA_KEEP_OPERATOR_NEW

namespace {

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (tova::fault::OperatorNewShouldFail()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = Allocate(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

[[maybe_unused]] const bool g_registered = [] {
  tova::fault::NoteOperatorNewReplaced();
  return true;
}();

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateOrThrow(size, std::size_t(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, std::size_t(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
