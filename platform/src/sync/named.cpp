// Named kernel objects: a map of names to weak references; a name lives while its object has handles.
#include "tova/platform/sync_named.h"

#include <mutex>
#include <unordered_map>

#include "tova/platform/base_handles.h"
#include "win/text.h"

namespace tova::sync {
namespace {

struct Names {
  std::mutex lock;
  std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> map;
  unsigned inserts = 0;
};

Names& names() {
  static Names* n = new Names;
  return *n;
}

}  // namespace

std::optional<std::u16string> ReadObjectName(LPCWSTR name, bool& bad) {
  bad = false;
  if (!name || !*name) return std::nullopt;
  std::size_t n = BoundedLength(name, MAX_PATH + 1);
  if (n > MAX_PATH) {
    bad = true;
    RecordError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return std::u16string(name, n);
}

namespace {

// The object of that name while it has handles (lock held); a dead entry is dropped.
std::shared_ptr<KernelObject> Live(Names& n, const std::u16string& name) {
  auto it = n.map.find(name);
  if (it == n.map.end()) return nullptr;
  auto object = it->second.lock();
  if (!object || !HasHandles(*object)) {
    n.map.erase(it);
    return nullptr;
  }
  return object;
}

}  // namespace

std::shared_ptr<KernelObject> FindNamed(const std::u16string& name) {
  auto& n = names();
  std::lock_guard g(n.lock);
  return Live(n, name);
}

HANDLE CreateNamed(const std::u16string& name, const std::function<std::shared_ptr<KernelObject>()>& make,
                   bool& existed, const std::function<HANDLE(const std::shared_ptr<KernelObject>&)>& use) {
  auto& n = names();
  std::lock_guard g(n.lock);
  if (auto object = Live(n, name)) {
    existed = true;
    return use(object);
  }
  existed = false;
  auto object = make();
  if (!object) return nullptr;  // make() recorded why
  // Drop names whose objects are gone now and then, so the map does not grow without bound.
  if (++n.inserts % 64 == 0) {
    std::erase_if(n.map, [](const auto& entry) {
      auto o = entry.second.lock();
      return !o || !HasHandles(*o);
    });
  }
  n.map[name] = object;
  return use(object);
}

HANDLE OpenNamedWith(const std::u16string& name,
                     const std::function<HANDLE(const std::shared_ptr<KernelObject>&)>& use) {
  auto& n = names();
  std::lock_guard g(n.lock);
  auto object = Live(n, name);
  if (!object) return Fail(ERROR_FILE_NOT_FOUND, HANDLE(nullptr));
  return use(object);
}

}  // namespace tova::sync
