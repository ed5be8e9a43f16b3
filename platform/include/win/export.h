// How a module exports an entry point, and the guard every exported entry runs through.
//
//   TOVA_EXPORT BOOL WINAPI Foo(HANDLE h) noexcept {
//     return tova::Guarded(FALSE, [&] { ... });
//   }
//
// No C++ exception crosses an export: allocation failure becomes ERROR_NOT_ENOUGH_MEMORY and the entry's
// failure value, anything else ERROR_INTERNAL_ERROR. The last error goes through the layer's one
// recording path (tova::RecordError / tova::Fail).
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "win/base.h"

#define TOVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace tova {

// Records the error of an exception caught at an export.
inline void RecordException(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    RecordError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    RecordError(ERROR_INTERNAL_ERROR);
  }
}

// Runs an export's body; on an exception records its error and returns `failure`.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    RecordException(std::current_exception());
    return failure;
  }
}

// The same for an export that returns nothing.
template <class F>
void GuardedVoid(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    RecordException(std::current_exception());
  }
}

}  // namespace tova
