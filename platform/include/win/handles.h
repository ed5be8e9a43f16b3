// The layer's handle table, shared by the layer's own objects (events, threads, files, mappings, heaps,
// ...) and every handle a module hands out (engines, port records, renderers, jobs, ...).
//
// A handle is a 32-bit value: a slot index and the slot's generation, so a handle that was closed
// never reaches a newer object that took its slot. Looking a handle up gives a counted reference: the
// object lives while a caller holds it, even when another thread closes the handle meanwhile. Closing
// marks the handle dead at once (every later lookup fails) and the object is freed when the last
// reference goes. Nothing validates a handle by reading through it.
#pragma once

#include <memory>

#include "win/base.h"

namespace tova {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called when the last handle to the object is closed.
  virtual void OnLastHandleClosed() {}
  // Whether CloseHandle may close it; a module's own handles are closed by its own close call.
  virtual bool ClosableByCloseHandle() const { return true; }
};

// Base of the objects a module hands out as handles: closed only through the module's own close entry
// (CloseHandle on one fails with ERROR_INVALID_HANDLE).
class HandleObject : public KernelObject {
 public:
  bool ClosableByCloseHandle() const override { return false; }
};

// Inserts an object and returns its new handle (never 0 or -1, always a multiple of 4 below 2^32).
// Null when the table is full (about a million live handles).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object of a live handle; null for a closed, stale, forged or null handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Marks the handle dead and returns its object; null (nothing changed) when the handle is not live.
// `ok` may refuse the object, e.g. one of another kind, and then nothing changes either.
std::shared_ptr<KernelObject> TakeHandle(HANDLE handle, bool (*ok)(const KernelObject&) = nullptr);
// Closes a live handle of kind T and returns its object (freed with the last reference); null when the
// handle is not a live handle of kind T.
template <class T>
std::shared_ptr<T> CloseHandleAs(HANDLE handle) {
  return std::static_pointer_cast<T>(
      TakeHandle(handle, [](const KernelObject& o) { return dynamic_cast<const T*>(&o) != nullptr; }));
}
// Removes the handle; false when it names nothing.
bool RemoveHandle(HANDLE handle);

}  // namespace tova
