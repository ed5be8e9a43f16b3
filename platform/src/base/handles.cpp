// Handle table: a vector of slots reused through a free list, guarded by one mutex. Each slot keeps a
// generation that changes when its handle closes; the handle carries both.
#include "win/handles.h"

#include <mutex>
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

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  auto& t = table();
  std::lock_guard g(t.lock);
  std::size_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) return nullptr;
    index = t.slots.size();
    t.slots.emplace_back();
  }
  t.slots[index].object = std::move(object);
  return MakeHandle(index, t.slots[index].generation);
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
  Slot* s = SlotOf(t, handle);
  if (!s || (ok && !ok(*s->object))) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(s->object);
  s->object.reset();
  s->generation = (s->generation + 1) & kGenerationMask;
  t.free.push_back(std::size_t(s - t.slots.data()));
  return object;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object = TakeHandle(handle);
  if (!object) return false;
  if (object.use_count() == 1) object->OnLastHandleClosed();
  return true;
}

}  // namespace tova

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<tova::KernelObject> object =
      tova::TakeHandle(handle, [](const tova::KernelObject& o) { return o.ClosableByCloseHandle(); });
  if (!object) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  if (object.use_count() == 1) object->OnLastHandleClosed();
  return TRUE;
}
