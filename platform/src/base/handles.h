// The layer's table of kernel-object handles (events, threads, files, mappings, heaps, ...).
// Private to the platform layer: each area derives its objects from KernelObject.
#pragma once

#include <memory>

#include "win/base.h"

namespace tova {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called when the last handle to the object is closed.
  virtual void OnLastHandleClosed() {}
};

// Inserts an object and returns its new handle (4, 8, 12, ...; never 0 or -1).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; false when it names nothing.
bool RemoveHandle(HANDLE handle);

}  // namespace tova
