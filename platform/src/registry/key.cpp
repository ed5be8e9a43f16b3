// Typed registry helpers of the layer.
#include <cstring>

#include "tova/platform/registry_access.h"

namespace tova::registry {

// The buffer starts zeroed, so the terminator needs no write of its own: "ab" takes 6 bytes with
// it, 4 without.
std::vector<BYTE> TextBytes(std::u16string_view text, bool terminate) {
  std::vector<BYTE> out((text.size() + (terminate ? 1 : 0)) * sizeof(char16_t), 0);
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size() * sizeof(char16_t));
  return out;
}

// An odd last byte is dropped: 5 bytes give 2 units. Copying avoids any demand on the alignment of
// the bytes.
std::u16string UnitsOf(std::span<const BYTE> bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(char16_t));
  return out;
}

// Stored text may lack its terminator; then all units are taken. Otherwise the text ends at the
// first zero.
std::u16string TextOf(std::span<const BYTE> bytes) {
  std::u16string out = UnitsOf(bytes);
  auto end = out.find(u'\0');
  if (end != std::u16string::npos) out.resize(end);
  return out;
}

std::vector<std::u16string> MultiTextOf(std::span<const BYTE> bytes) {
  std::u16string all = UnitsOf(bytes);
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find(u'\0', start);
    // A last text without its zero still counts.
    if (end == std::u16string::npos) end = all.size();
    if (end == start) break;  // the empty text ends the list
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Empty texts are left out because MultiTextOf would take one as the end of the list: "a", "", "b"
// becomes a, 0, b, 0, 0. No texts at all give a single zero.
std::vector<BYTE> MultiTextBytes(const std::vector<std::u16string>& texts) {
  std::u16string all;
  for (auto& t : texts) {
    if (t.empty()) continue;
    all += t;
    all += u'\0';
  }
  all += u'\0';
  return TextBytes(all, false);
}

// The old handle is closed before the new key is opened, so root must not be the handle held here.
// The path is copied because a view need not end in the zero the call expects.
LONG Key::Open(HKEY root, std::u16string_view path, REGSAM access) {
  Close();
  std::u16string p(path);
  return RegOpenKeyExW(root, p.c_str(), 0, access, &key_);
}

// A key that already exists is opened with its contents intact, which lets CopyTree merge into an
// existing tree.
LONG Key::Create(HKEY root, std::u16string_view path, REGSAM access) {
  Close();
  std::u16string p(path);
  return RegCreateKeyExW(root, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr);
}

void Key::Close() {
  if (key_) RegCloseKey(key_);
  // Makes a second Close harmless.
  key_ = nullptr;
}

// For REG_MULTI_SZ only the first text is returned, as TextOf stops at the first zero.
// REG_EXPAND_SZ text comes back with its variables unexpanded.
std::optional<std::u16string> Key::String(std::u16string_view name) const {
  DWORD type;
  std::vector<BYTE> data;
  if (QueryValue(key_, name, &type, &data) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
  return TextOf(data);
}

// Four bytes stored as REG_BINARY are accepted as a number too; any other length gives nothing.
std::optional<DWORD> Key::Dword(std::u16string_view name) const {
  DWORD type;
  std::vector<BYTE> data;
  if (QueryValue(key_, name, &type, &data) != ERROR_SUCCESS || data.size() != 4) return std::nullopt;
  if (type != REG_DWORD && type != REG_BINARY) return std::nullopt;
  // The lowest byte comes first whatever the host's order: 01 02 00 00 gives 513. SetDword writes
  // the same order.
  return DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
}

// The type is not checked, so text and numbers come back as their raw bytes.
std::optional<std::vector<BYTE>> Key::Binary(std::u16string_view name) const {
  DWORD type;
  std::vector<BYTE> data;
  if (QueryValue(key_, name, &type, &data) != ERROR_SUCCESS) return std::nullopt;
  return data;
}

LONG Key::SetString(std::u16string_view name, std::u16string_view value, DWORD type) const {
  return SetBinary(name, TextBytes(value), type);
}

LONG Key::SetDword(std::u16string_view name, DWORD value) const {
  BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
  return SetBinary(name, bytes, REG_DWORD);
}

LONG Key::SetBinary(std::u16string_view name, std::span<const BYTE> value, DWORD type) const {
  std::u16string n(name);
  return RegSetValueExW(key_, n.c_str(), 0, type, value.data(), DWORD(value.size()));
}

// The first result other than success ends the list, so an error looks to the caller like the end
// of the keys.
std::vector<std::u16string> SubKeyNames(HKEY key) {
  std::vector<std::u16string> out;
  std::u16string name;
  ULONGLONG written;
  for (DWORD i = 0; EnumKeyAt(key, i, &name, &written) == ERROR_SUCCESS; ++i) out.push_back(name);
  return out;
}

std::vector<std::u16string> ValueNamesOf(HKEY key) {
  std::vector<std::u16string> out;
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
  for (DWORD i = 0; EnumValueAt(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i) out.push_back(name);
  return out;
}

std::vector<std::u16string> Key::SubKeys() const { return SubKeyNames(key_); }
std::vector<std::u16string> Key::ValueNames() const { return ValueNamesOf(key_); }

// Copies the values of a key first, then each subkey by recursion. Values of the same name in `to`
// are overwritten and others stay. The first failure ends the copy and leaves in place what was
// already written.
LONG CopyTree(HKEY from, HKEY to) {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
  LONG rc;
  for (DWORD i = 0; (rc = EnumValueAt(from, i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
    rc = RegSetValueExW(to, name.c_str(), 0, type, data.data(), DWORD(data.size()));
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Only this code means that every value was seen; any other is a real failure of the
  // enumeration.
  if (rc != ERROR_NO_MORE_ITEMS) return rc;
  for (auto& child : SubKeyNames(from)) {
    Key in, out;
    if ((rc = in.Open(from, child, KEY_READ)) != ERROR_SUCCESS) return rc;
    if ((rc = out.Create(to, child, KEY_ALL_ACCESS)) != ERROR_SUCCESS) return rc;
    if ((rc = CopyTree(in.get(), out.get())) != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace tova::registry
