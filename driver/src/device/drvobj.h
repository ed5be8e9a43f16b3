// The driver's objects (lists, resources, sheets, the resource store) live in engine pool memory with
// the tag 'Dwps'; a failed allocation sets the device block's out-of-memory flag.
#pragma once

#include <new>
#include <utility>

#include "devdata.h"

namespace tova::driver {

template <class T, class... Args>
T* NewDriverObject(DEVDATA* pdev, Args&&... args) {
  void* p = EngAllocMem(FL_ZERO_MEMORY, ULONG(sizeof(T)), kTagObjects);
  if (!p) {
    if (pdev) pdev->outOfMemory = 1;
    return nullptr;
  }
  return new (p) T(std::forward<Args>(args)...);
}

// Destroys an object made by NewDriverObject, also through a pointer to its polymorphic base.
template <class T>
void DeleteDriverObject(T* obj) {
  if (!obj) return;
  void* p;
  if constexpr (std::is_polymorphic_v<T>)
    p = dynamic_cast<void*>(obj);
  else
    p = obj;
  obj->~T();
  EngFreeMem(p);
}

}  // namespace tova::driver
