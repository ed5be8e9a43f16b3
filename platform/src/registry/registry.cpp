// Registry calls (UTF-16 forms) over the SQLite store.
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "registry/store.h"
#include "tova/platform/registry_access.h"
#include "win/handles.h"
#include "win/text.h"

// Implements the wide registry calls as a layer over Store. A typical call checks its arguments,
// splits the subkey text into a KeyPath, and runs a lambda under WithStore that resolves the HKEY,
// checks the rights stored in the handle, applies the read-only marks for callers who are not
// administrators, and then calls a Store method. Results land in locals first and are copied into
// the caller's buffers after WithStore returns. QueryValue, EnumValueAt, EnumKeyAt and DeliverData
// are shared with the 8-bit forms, which need the data before it is measured against a buffer.
static_assert(std::endian::native == std::endian::little, "registry data is stored as UTF-16LE");

namespace tova::registry {
namespace {

// Starts as true, so read-only marks have no effect until SetCallerIsAdministrator(false). Atomic
// because the setter does not take the store's lock that Denied runs under.
std::atomic<bool> g_administrator{true};

// Rights that change a key.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// What an HKEY outside the predefined ones refers to. It holds a key id and not the row itself, so
// the key can be deleted while the handle is open; store calls then answer ERROR_KEY_DELETED. The
// fields are const, so threads can share the object without locking.
class KeyHandle : public KernelObject {
 public:
  KeyHandle(KeyId id, REGSAM access, unsigned generation) : id(id), access(access), generation(generation) {}
  const KeyId id;
  const REGSAM access;
  // Generation of the store the id came from. Resolve refuses a handle from another generation,
  // because the same id could name a different key in another root's database.
  const unsigned generation;
};

// Generic rights become the key rights they stand for; MAXIMUM_ALLOWED gives all of them.
REGSAM MapAccess(REGSAM desired) {
  // Keeps the specific rights and drops the generic bits and the WOW64 view bits, which carry no
  // right of their own. GENERIC_READ | KEY_WOW64_64KEY is 0x80000100: this line leaves 0, and the
  // next one makes it KEY_READ, 0x20019.
  REGSAM out = desired & 0x00FFFFFF & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY | kMaximumAllowed);
  if (desired & GENERIC_READ) out |= KEY_READ;
  if (desired & GENERIC_WRITE) out |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) out |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | kMaximumAllowed)) out |= KEY_ALL_ACCESS;
  return out;
}

// Accepts the predefined values zero-extended or sign-extended to 64 bits. 0xFFFFFFFF80000002 has
// high 0xFFFFFFFF and low 0x80000002, which gives index 2, the HKEY_LOCAL_MACHINE entry of
// kPredefined in store.cpp.
std::optional<unsigned> PredefinedIndex(HKEY key) {
  auto v = reinterpret_cast<std::uintptr_t>(key);
  auto high = std::uint64_t(v) >> 32;
  auto low = std::uint32_t(v);
  if ((high == 0 || high == 0xFFFFFFFFu) && low >= 0x80000000u && low <= 0x80000003u) return low - 0x80000000u;
  return std::nullopt;
}

struct Resolved {
  KeyId id = 0;
  REGSAM access = 0;
  bool predefined = false;
};

LONG Resolve(Store& store, HKEY key, Resolved* out) {
  // Predefined keys bypass the handle table and carry full rights. They need no generation check,
  // since their id is taken from the current store here.
  if (auto index = PredefinedIndex(key)) {
    *out = {store.Predefined(*index), KEY_ALL_ACCESS, true};
    return ERROR_SUCCESS;
  }
  auto handle = LookupHandleAs<KeyHandle>(key);
  if (!handle || handle->generation != store.generation()) return ERROR_INVALID_HANDLE;
  *out = {handle->id, handle->access, false};
  return ERROR_SUCCESS;
}

// Resolves the handle and checks that it carries `needed` rights.
LONG ResolveFor(Store& store, HKEY key, REGSAM needed, Resolved* out) {
  LONG rc = Resolve(store, key, out);
  if (rc != ERROR_SUCCESS) return rc;
  // All bits of `needed` must be present. With `needed` 0 any valid handle passes, which
  // RegDeleteKeyW and SetReadOnlyForUsers rely on.
  return (out->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The key at `path` below a handle that carries `needed` rights.
LONG FindBelow(Store& store, HKEY key, const KeyPath& path, REGSAM needed, KeyId* out) {
  // Rights are checked on the starting handle alone; the keys along the path are not checked.
  Resolved base;
  LONG rc = ResolveFor(store, key, needed, &base);
  return rc == ERROR_SUCCESS ? store.Find(base.id, path, out) : rc;
}

// Compares ids and not paths, so SOFTWARE\Classes opened below HKEY_LOCAL_MACHINE is recognised as
// HKEY_CLASSES_ROOT too.
bool IsPredefinedKey(Store& store, KeyId id) {
  for (unsigned i = 0; i < 4; ++i)
    if (id == store.Predefined(i)) return true;
  return false;
}

// The flag is tested first, so administrators skip the walk up the parents that ReadOnly makes.
bool Denied(Store& store, KeyId id) { return !g_administrator.load() && store.ReadOnly(id); }

LONG NewHandle(KeyId id, REGSAM access, unsigned generation, PHKEY result) {
  HANDLE h = InsertHandle(std::make_shared<KeyHandle>(id, access, generation));
  *result = static_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

void StoreFileTime(PFILETIME out, ULONGLONG value) {
  // Low half first: 0x0000000100000002 becomes low 2, high 1.
  if (out) *out = {DWORD(value), DWORD(value >> 32)};
}

// Copies a name into a character buffer of *chars (terminator included) and returns its length.
LONG DeliverName(std::u16string_view text, LPWSTR name, LPDWORD chars) {
  if (!name || !chars) return ERROR_INVALID_PARAMETER;
  // Equality is refused too, because the terminator needs a place: a name of 4 units needs *chars
  // of at least 5. On failure neither the buffer nor *chars is changed.
  if (*chars <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.data(), text.size() * sizeof(WCHAR));
  name[text.size()] = 0;
  *chars = DWORD(text.size());
  return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM desired, bool create, PHKEY result, LPDWORD disposition) {
  // The result is nulled before anything else can fail, so a caller never finds a stale handle
  // after an error. The path is split before the store is entered, so a malformed one costs no
  // database access.
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyPath path;
  LONG rc = SplitPath(View(subKey), &path);
  if (rc != ERROR_SUCCESS) return rc;
  REGSAM access = MapAccess(desired);
  return WithStore([&](Store& store) -> LONG {
    Resolved base;
    LONG rc = Resolve(store, key, &base);
    if (rc != ERROR_SUCCESS) return rc;
    KeyId id;
    bool created = false;
    if (create) {
      auto mayCreate = [&](KeyId parent) -> LONG {
        // Store::Create asks this once, with the parent of the first missing key. The handle's own
        // right matters when that parent is the handle's key; the read-only mark is tested
        // wherever the parent lies.
        if (parent == base.id && !(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        return Denied(store, parent) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
      };
      rc = store.Create(base.id, path, mayCreate, &id, &created);
    } else {
      rc = store.Find(base.id, path, &id);
    }
    if (rc != ERROR_SUCCESS) return rc;
    // A key just created has passed mayCreate already. An existing read-only key can still be
    // opened by a user, as long as no write right is asked for.
    if (!created && (access & kWriteRights) && Denied(store, id)) return ERROR_ACCESS_DENIED;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(id, access, store.generation(), result);
  });
}

}  // namespace

LONG DeliverData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size) {
  // Without `size` the caller wants no data, perhaps only the type. With `size` but no `data` the
  // call reports the length and succeeds. Ten bytes offered a buffer of 4 set *size to 10 and copy
  // nothing.
  if (!size) return ERROR_SUCCESS;
  DWORD needed = DWORD(bytes.size());
  if (data) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (needed) std::memcpy(data, bytes.data(), needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

void SetCallerIsAdministrator(bool administrator) { g_administrator.store(administrator); }
bool CallerIsAdministrator() { return g_administrator.load(); }

LONG SetReadOnlyForUsers(HKEY root, std::u16string_view subKey, bool readOnly) {
  KeyPath path;
  LONG rc = SplitPath(subKey, &path);
  if (rc != ERROR_SUCCESS) return rc;
  return WithStore([&](Store& store) -> LONG {
    KeyId id;
    // Marks one key, but the mark covers everything below it, since Store::ReadOnly looks at all
    // ancestors.
    LONG rc = FindBelow(store, root, path, 0, &id);
    return rc == ERROR_SUCCESS ? store.SetReadOnly(id, readOnly) : rc;
  });
}

LONG QueryValue(HKEY key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data) {
  // SetValue callers cannot store a name this long through RegSetValueExW, so it is reported as
  // absent without a query.
  if (name.size() > kMaxValueNameChars) return ERROR_FILE_NOT_FOUND;
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_QUERY_VALUE, &r);
    return rc == ERROR_SUCCESS ? store.GetValue(r.id, name, type, data) : rc;
  });
}

LONG EnumValueAt(HKEY key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data) {
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_QUERY_VALUE, &r);
    return rc == ERROR_SUCCESS ? store.EnumValue(r.id, index, name, type, data) : rc;
  });
}

// The index counts in the current order of the case-folded names. Deleting the subkey at index 0
// moves the one at index 1 to 0, so a caller that deletes while enumerating must not advance.
LONG EnumKeyAt(HKEY key, DWORD index, std::u16string* name, ULONGLONG* written) {
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_ENUMERATE_SUB_KEYS, &r);
    return rc == ERROR_SUCCESS ? store.EnumKey(r.id, index, name, written) : rc;
  });
}

}  // namespace tova::registry

using namespace tova::registry;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return OpenOrCreate(key, subKey, desired, false, result, nullptr);
}

LONG RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  // Full access includes write rights, so a caller who is not an administrator gets
  // ERROR_ACCESS_DENIED for a read-only key here.
  return OpenOrCreate(key, subKey, KEY_ALL_ACCESS, false, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  return OpenOrCreate(key, subKey, desired, true, result, disposition);
}

LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
  return OpenOrCreate(key, subKey, KEY_ALL_ACCESS, true, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  // Predefined keys have no table entry to remove, so closing one is a successful no-op.
  if (PredefinedIndex(key)) return ERROR_SUCCESS;
  // Checks the kind of object first, so a handle to something other than a key is not removed. The
  // generation is not compared: handles from an earlier root can still be closed.
  if (!tova::LookupHandleAs<KeyHandle>(key)) return ERROR_INVALID_HANDLE;
  return tova::RemoveHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegFlushKey(HKEY key) {
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = Resolve(store, key, &r);
    // Works on the whole database, not on this key alone.
    return rc == ERROR_SUCCESS ? store.Checkpoint() : rc;
  });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  DWORD t;
  std::vector<BYTE> bytes;
  LONG rc = QueryValue(key, View(name), &t, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  // Set before the data is delivered, so the type is known even when the buffer turns out too
  // small.
  if (type) *type = t;
  return DeliverData(bytes, data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  // Null data with size 0 is allowed and stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  auto valueName = View(name);
  if (valueName.size() > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_SET_VALUE, &r);
    if (rc != ERROR_SUCCESS) return rc;
    // Tested again although opening tested it, because the mark may have been set after the handle
    // was opened.
    if (Denied(store, r.id)) return ERROR_ACCESS_DENIED;
    return store.SetValue(r.id, valueName, type, std::span<const BYTE>(data, size));
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
  return WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_SET_VALUE, &r);
    if (rc != ERROR_SUCCESS) return rc;
    if (Denied(store, r.id)) return ERROR_ACCESS_DENIED;
    return store.DeleteValue(r.id, View(name));
  });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // Null is refused, but an empty string gives an empty path and so means the handle's own key.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  KeyPath path;
  LONG rc = SplitPath(subKey, &path);
  if (rc != ERROR_SUCCESS) return rc;
  return WithStore([&](Store& store) -> LONG {
    KeyId id;
    LONG rc = FindBelow(store, key, path, 0, &id);
    if (rc != ERROR_SUCCESS) return rc;
    if (IsPredefinedKey(store, id) || Denied(store, id)) return ERROR_ACCESS_DENIED;
    return store.DeleteKey(id);
  });
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  KeyPath path;
  LONG rc = SplitPath(View(subKey), &path);
  if (rc != ERROR_SUCCESS) return rc;
  return WithStore([&](Store& store) -> LONG {
    KeyId id;
    LONG rc = FindBelow(store, key, path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE, &id);
    if (rc != ERROR_SUCCESS) return rc;
    // Null empties the key and keeps it, while an empty string names the same key and deletes it
    // as well.
    bool withKey = subKey != nullptr && !IsPredefinedKey(store, id);  // a predefined key only loses its contents
    // Denied looks at the key and upwards, AnyReadOnlyBelow looks downwards. One marked descendant
    // therefore stops the whole deletion before anything is removed.
    if (Denied(store, id) || (!CallerIsAdministrator() && store.AnyReadOnlyBelow(id))) return ERROR_ACCESS_DENIED;
    return store.DeleteTree(id, withKey);
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime) {
  if (reserved || !name || !nameChars) return ERROR_INVALID_PARAMETER;
  std::u16string text;
  ULONGLONG written = 0;
  LONG rc = EnumKeyAt(key, index, &text, &written);
  if (rc != ERROR_SUCCESS) return rc;
  rc = DeliverName(text, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  // The store keeps no class names, so the class is reported as empty.
  if (keyClass && classChars && *classChars) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  StoreFileTime(lastWriteTime, written);
  return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  if (reserved || !name || !nameChars || (data && !size)) return ERROR_INVALID_PARAMETER;
  std::u16string text;
  DWORD t;
  std::vector<BYTE> bytes;
  LONG rc = EnumValueAt(key, index, &text, &t, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  rc = DeliverName(text, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  // When the data does not fit, the name, its length and the type have already been written; the
  // caller can retry the same index with a larger data buffer, after restoring *nameChars.
  if (type) *type = t;
  return DeliverData(bytes, data, size);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                      LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  KeyInfo info;
  LONG rc = WithStore([&](Store& store) -> LONG {
    Resolved r;
    LONG rc = ResolveFor(store, key, KEY_QUERY_VALUE, &r);
    return rc == ERROR_SUCCESS ? store.Info(r.id, &info) : rc;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (keyClass && classChars && *classChars) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyChars) *maxSubKeyChars = info.maxSubKeyChars;
  if (maxClassChars) *maxClassChars = 0;
  if (values) *values = info.values;
  // Counted in UTF-16 units without the terminator: for a reported 7, RegEnumValueW needs
  // *nameChars of at least 8.
  if (maxValueNameChars) *maxValueNameChars = info.maxValueNameChars;
  if (maxValueBytes) *maxValueBytes = info.maxValueBytes;
  if (securityDescriptorBytes) *securityDescriptorBytes = 0;
  StoreFileTime(lastWriteTime, info.written);
  return ERROR_SUCCESS;
}
