// Resource sets of loaded images and the registration that compiled resources make at load time.
#include "tova/platform/resources_sets.h"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <map>
#include <mutex>

#include "win/text.h"

namespace tova::res {
namespace {

// Guards the map behind Sets(). It is not recursive, so SetOf must not be called while it is held.
std::mutex g_lock;
// Built on first use, so an image that registers during static initialization finds the map
// whatever the initialization order.
std::map<const void*, std::shared_ptr<const ResourceSet>>& Sets() {
  static auto* sets = new std::map<const void*, std::shared_ptr<const ResourceSet>>;  // outlives every image
  return *sets;
}

bool Matches(const ResourceId& id, const ResourceQuery& q) {
  if (q.isNumber) return id.IsNumber() && id.id == q.id;
  return !id.IsNumber() && EqualNoCase(id.name, q.name);
}

}  // namespace

// The load base returned here is the map key for registration and lookup alike; null means the
// address lies in no loaded image.
HMODULE ImageOf(const void* address) {
  Dl_info info{};
  if (!address || !dladdr(address, &info) || !info.dli_fbase) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE ProgramModule() {
  // The program headers lie in the executable's first mapped segment.
  static HMODULE image = ImageOf(reinterpret_cast<const void*>(getauxval(AT_PHDR)));
  return image;
}

std::optional<ResourceQuery> MakeQuery(LPCWSTR p) {
  if (IS_INTRESOURCE(p)) {
    WORD id = WORD(reinterpret_cast<ULONG_PTR>(p));
    if (id == 0) return std::nullopt;
    return ResourceQuery{true, id, {}};
  }
  std::size_t n = BoundedLength(p, kMaxNameLength + 1);
  if (n == 0 || n > kMaxNameLength) return std::nullopt;
  std::u16string_view s(p, n);
  if (s[0] == u'#') {
    // At most five digits follow the '#', so v stays at or below 99999 and cannot overflow before
    // the range check. "#101" builds 1, 10, 101; "#0" and "#65536" are refused.
    if (n < 2 || n > 6) return std::nullopt;
    unsigned v = 0;
    for (char16_t c : s.substr(1)) {
      if (c < u'0' || c > u'9') return std::nullopt;
      v = v * 10 + unsigned(c - u'0');
    }
    if (v == 0 || v > 0xFFFF) return std::nullopt;
    return ResourceQuery{true, WORD(v), {}};
  }
  return ResourceQuery{false, 0, s};
}

ResourceSet::ResourceSet(std::vector<ContainerEntry> entries, std::shared_ptr<const std::vector<BYTE>> owned)
    : owned_(std::move(owned)) {
  resources_.reserve(entries.size());
  for (auto& e : entries) {
    resources_.push_back({std::move(e.type), std::move(e.name), e.language, e.data, e.size});
  }
}

// One pass decides: an exact language match returns at once, otherwise the first neutral entry
// wins, then the first entry in any language. error is written only on failure and tells a missing
// type from a missing name.
const Resource* ResourceSet::Find(const ResourceQuery& type, const ResourceQuery& name, WORD language,
                                  DWORD& error) const {
  const Resource* neutral = nullptr;
  const Resource* any = nullptr;
  bool typeSeen = false;
  for (const auto& r : resources_) {
    if (!Matches(r.type, type)) continue;
    typeSeen = true;
    if (!Matches(r.name, name)) continue;
    if (r.language == language) return &r;
    if (r.language == LANG_NEUTRAL && !neutral) neutral = &r;
    if (!any) any = &r;
  }
  if (neutral) return neutral;
  if (any) return any;
  error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
  return nullptr;
}

bool ResourceSet::Owns(const void* resource) const {
  if (resources_.empty()) return false;
  auto* p = static_cast<const Resource*>(resource);
  // Compare addresses as integers: the pointer may belong to no array at all.
  auto a = reinterpret_cast<std::uintptr_t>(p);
  auto lo = reinterpret_cast<std::uintptr_t>(resources_.data());
  auto hi = reinterpret_cast<std::uintptr_t>(resources_.data() + resources_.size());
  // The remainder test accepts only the start of an element, which is the form of pointer Find
  // hands out.
  return a >= lo && a < hi && (a - lo) % sizeof(Resource) == 0;
}

// The entries keep pointers into container. Either owned holds those bytes or the caller keeps
// them alive as long as the set.
std::shared_ptr<const ResourceSet> MakeResourceSet(std::span<const BYTE> container,
                                                   std::shared_ptr<const std::vector<BYTE>> owned) {
  auto entries = ParseContainer(container);
  if (!entries) return nullptr;
  return std::make_shared<const ResourceSet>(std::move(*entries), std::move(owned));
}

// An existing set for the key stays in place and the result is false; such a caller must not
// unregister the key.
bool RegisterSet(const void* key, std::shared_ptr<const ResourceSet> set) {
  std::lock_guard g(g_lock);
  return Sets().emplace(key, std::move(set)).second;
}

void UnregisterSet(const void* key) {
  std::lock_guard g(g_lock);
  Sets().erase(key);
}

std::shared_ptr<const ResourceSet> SetOf(HMODULE module) {
  // The key is resolved before locking: dladdr can need the loader's lock, which may be held while
  // a loading image registers and waits for g_lock.
  const void* key = module ? static_cast<const void*>(module) : ProgramModule();
  std::lock_guard g(g_lock);
  auto it = Sets().find(key);
  return it == Sets().end() ? nullptr : it->second;
}

std::shared_ptr<const ResourceSet> SetOwning(HMODULE module, const void* resource) {
  if (!resource) return nullptr;
  auto first = SetOf(module);
  if (first && first->Owns(resource)) return first;
  std::lock_guard g(g_lock);
  for (const auto& [key, set] : Sets()) {
    // The loop dereferences each registered set, so a null set must not be registered.
    if (set->Owns(resource)) return set;
  }
  return nullptr;
}

}  // namespace tova::res

namespace tova {

ResourceImageRegistration::ResourceImageRegistration(const unsigned char* container, std::size_t size) noexcept {
  try {
    HMODULE image = res::ImageOf(container);
    if (!image) return;
    auto set = res::MakeResourceSet({container, size});
    // key_ is set only after a successful registration, so the destructor leaves alone a set that
    // another registration put in for the same image.
    if (set && res::RegisterSet(image, std::move(set))) key_ = image;
  } catch (...) {
    // Out of memory while the image loads: it simply has no resources.
  }
}

ResourceImageRegistration::~ResourceImageRegistration() {
  if (key_) res::UnregisterSet(key_);
}

}  // namespace tova
