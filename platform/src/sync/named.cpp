// Named kernel objects: a map of names to weak references; a name lives while its object does.
#include "sync/named.h"

#include <mutex>
#include <unordered_map>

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

std::shared_ptr<KernelObject> FindNamed(const std::u16string& name) {
  auto& n = names();
  std::lock_guard g(n.lock);
  auto it = n.map.find(name);
  if (it == n.map.end()) return nullptr;
  auto object = it->second.lock();
  if (!object) n.map.erase(it);
  return object;
}

std::shared_ptr<KernelObject> CreateNamed(const std::u16string& name,
                                          const std::function<std::shared_ptr<KernelObject>()>& make, bool& existed) {
  auto& n = names();
  std::lock_guard g(n.lock);
  auto& slot = n.map[name];
  if (auto object = slot.lock()) {
    existed = true;
    return object;
  }
  existed = false;
  auto object = make();
  slot = object;
  // Drop names whose objects are gone now and then, so the map does not grow without bound.
  if (++n.inserts % 64 == 0) {
    std::erase_if(n.map, [](const auto& entry) { return entry.second.expired(); });
  }
  return object;
}

}  // namespace tova::sync
