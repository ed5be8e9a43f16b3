// Handle table: a vector of slots reused through a free list, guarded by one mutex.
#include "base/handles.h"

#include <mutex>
#include <vector>

namespace tova {
namespace {

struct Table {
  std::mutex lock;
  std::vector<std::shared_ptr<KernelObject>> slots;
  std::vector<std::size_t> free;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during static destruction
  return *t;
}

std::size_t IndexOf(HANDLE h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (v == 0 || (v & 3) != 0 || v > 0xFFFFFFF0u) return SIZE_MAX;
  return v / 4 - 1;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard g(t.lock);
  std::size_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
    t.slots[index] = std::move(object);
  } else {
    index = t.slots.size();
    t.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>((index + 1) * 4);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto& t = table();
  std::size_t index = IndexOf(handle);
  std::lock_guard g(t.lock);
  if (index >= t.slots.size()) return nullptr;
  return t.slots[index];
}

bool RemoveHandle(HANDLE handle) {
  auto& t = table();
  std::size_t index = IndexOf(handle);
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard g(t.lock);
    if (index >= t.slots.size() || !t.slots[index]) return false;
    object = std::move(t.slots[index]);
    t.free.push_back(index);
  }
  if (object.use_count() == 1) object->OnLastHandleClosed();
  return true;
}

}  // namespace tova

BOOL CloseHandle(HANDLE handle) {
  if (!tova::RemoveHandle(handle)) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}
