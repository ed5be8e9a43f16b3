// Handle table: a vector of slots reused through a free list, guarded by one mutex. Each slot keeps a
// generation that changes when its handle closes; the handle carries both. The table also counts the
// live handles of each object, so "the last handle closed" does not depend on who else holds a reference.
#include "tova/platform/base_handles.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace tova {
namespace {

constexpr unsigned kIndexBits = 20;  // slot index + 1 in bits 2..21
constexpr std::size_t kMaxSlots = (std::size_t(1) << kIndexBits) - 1;
constexpr std::uint32_t kGenerationMask = 0x3FF;  // bits 22..31

struct Slot {
  std::shared_ptr<KernelObject> object;
  std::uint32_t generation = 0;
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  std::vector<std::size_t> free;
  std::unordered_map<const KernelObject*, std::size_t> counts;  // live handles per object
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during static destruction
  return *t;
}

HANDLE MakeHandle(std::size_t index, std::uint32_t generation) {
  auto v = (std::uintptr_t(generation & kGenerationMask) << (kIndexBits + 2)) | (std::uintptr_t(index + 1) << 2);
  return reinterpret_cast<HANDLE>(v);
}

// The live slot a handle names (table locked), or null.
Slot* SlotOf(Table& t, HANDLE h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (v == 0 || (v & 3) != 0 || v > 0xFFFFFFFFu) return nullptr;
  std::size_t index = ((v >> 2) & kMaxSlots);
  if (index == 0 || index > t.slots.size()) return nullptr;
  Slot& s = t.slots[index - 1];
  if (!s.object || s.generation != ((v >> (kIndexBits + 2)) & kGenerationMask)) return nullptr;
  return &s;
}

// Marks the handle dead and returns its object (table locked); `last` tells whether it was the
// object's last handle.
std::shared_ptr<KernelObject> Take(Table& t, HANDLE handle, bool (*ok)(const KernelObject&), bool& last) {
  last = false;
  Slot* s = SlotOf(t, handle);
  if (!s || (ok && !ok(*s->object))) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(s->object);
  s->object.reset();
  s->generation = (s->generation + 1) & kGenerationMask;
  t.free.push_back(std::size_t(s - t.slots.data()));  // capacity reserved by InsertHandle
  auto count = t.counts.find(object.get());
  if (count != t.counts.end() && --count->second == 0) {
    t.counts.erase(count);
    last = true;
  }
  return object;
}

// Closes a handle and tells its object when that was its last handle (outside the table's lock).
bool Close(HANDLE handle, bool (*ok)(const KernelObject&)) {
  auto& t = table();
  bool last = false;
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard g(t.lock);
    object = Take(t, handle, ok, last);
  }
  if (!object) return false;
  if (last) object->OnLastHandleClosed();
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) return nullptr;
  auto& t = table();
  std::lock_guard g(t.lock);
  // Everything that may allocate comes first, so a failure leaves the table as it was.
  auto [count, added] = t.counts.try_emplace(object.get(), 0);
  try {
    std::size_t index;
    if (!t.free.empty()) {
      index = t.free.back();
      t.free.pop_back();
    } else {
      if (t.slots.size() >= kMaxSlots) {
        if (added) t.counts.erase(count);
        return nullptr;
      }
      if (t.free.capacity() <= t.slots.size()) t.free.reserve(2 * t.slots.size() + 16);
      t.slots.emplace_back();
      index = t.slots.size() - 1;
    }
    t.slots[index].object = std::move(object);
    ++count->second;
    return MakeHandle(index, t.slots[index].generation);
  } catch (...) {
    if (added) t.counts.erase(count);
    throw;
  }
}

bool HasHandles(const KernelObject& object) {
  auto& t = table();
  std::lock_guard g(t.lock);
  return t.counts.contains(&object);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto& t = table();
  std::lock_guard g(t.lock);
  Slot* s = SlotOf(t, handle);
  return s ? s->object : nullptr;
}

std::shared_ptr<KernelObject> TakeHandle(HANDLE handle, bool (*ok)(const KernelObject&)) {
  auto& t = table();
  std::lock_guard g(t.lock);
  bool last;
  return Take(t, handle, ok, last);
}

bool RemoveHandle(HANDLE handle) { return Close(handle, nullptr); }

}  // namespace tova

BOOL CloseHandle(HANDLE handle) {
  if (!tova::Close(handle, [](const tova::KernelObject& o) { return o.ClosableByCloseHandle(); }))
    return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}
