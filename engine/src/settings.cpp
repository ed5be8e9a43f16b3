// The engine's registry settings.
#include "settings.h"

#include <vector>

#include "engine/protocol.h"
#include "engine/settings_read.h"
#include "text.h"

namespace tova::engine::settings {

namespace {

// Registry access goes through overloads that pick the wide or the ANSI API by the character type
// of the path, so the code above them reads the same for either width. A Key opens or creates the
// registry key and closes it on scope exit; ReadDword and ReadString query through it and give
// nullopt when a step fails. The named getters build a path below HKEY_LOCAL_MACHINE, call one of
// these two and put their own default in place of nullopt. Nothing is cached, so each getter call
// goes to the registry again.
[[maybe_unused]] LONG Open(HKEY root, const WCHAR* path, REGSAM sam, HKEY* key) {
  return RegOpenKeyExW(root, path, 0, sam, key);
}
// Called when TString holds char. Only one width of each pair is used in a build, hence the
// maybe_unused marks.
[[maybe_unused]] LONG Open(HKEY root, const char* path, REGSAM sam, HKEY* key) {
  return RegOpenKeyExA(root, path, 0, sam, key);
}
// An existing key is opened as it is. KEY_WRITE gives no right to query, so a key from here can
// only be written.
[[maybe_unused]] LONG Create(HKEY root, const WCHAR* path, HKEY* key) {
  return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key, nullptr);
}
[[maybe_unused]] LONG Create(HKEY root, const char* path, HKEY* key) {
  return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key, nullptr);
}
[[maybe_unused]] LONG Query(HKEY key, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size) {
  return RegQueryValueExW(key, name, nullptr, type, data, size);
}
[[maybe_unused]] LONG Query(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  return RegQueryValueExA(key, name, nullptr, type, data, size);
}
[[maybe_unused]] LONG Set(HKEY key, const WCHAR* name, DWORD type, const BYTE* data, DWORD size) {
  return RegSetValueExW(key, name, 0, type, data, size);
}
[[maybe_unused]] LONG Set(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  return RegSetValueExA(key, name, 0, type, data, size);
}

// Owns one registry handle; a null get() is the sole sign of failure. Copying is deleted because
// two owners would close the same handle twice.
class Key {
 public:
  Key(HKEY root, TStringView path) {
    // A view need not end in a zero, and the API needs one, so the path is copied first.
    TString p(path);
    if (Open(root, p.c_str(), KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  // The bool only selects this overload; its value is not looked at, so false creates the key too.
  Key(HKEY root, TStringView path, bool /*create*/) {
    TString p(path);
    if (Create(root, p.c_str(), &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

constexpr std::string_view kZerakKey = "SOFTWARE\\Zerak\\TOVM2\\";

}  // namespace

std::optional<DWORD> ReadDword(HKEY root, TStringView path, TStringView value) {
  Key key(root, path);
  if (!key.get()) return std::nullopt;
  TString name(value);
  DWORD type = 0, data = 0, size = sizeof(data);
  // Size enters as 4, so a longer value fails here instead of overrunning data.
  if (Query(key.get(), name.c_str(), &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // A four-byte REG_BINARY passes the size test but is refused by its type.
  if (type != REG_DWORD || size != sizeof(data)) return std::nullopt;
  return data;
}

std::optional<TString> ReadString(HKEY root, TStringView path, TStringView value) {
  Key key(root, path);
  if (!key.get()) return std::nullopt;
  TString name(value);
  DWORD type = 0, size = 0;
  // With no buffer the query returns just type and byte size. REG_EXPAND_SZ is refused as well.
  if (Query(key.get(), name.c_str(), &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  if (size > 4096 * sizeof(TChar)) return std::nullopt;
  // Registry strings may be stored without a terminator, so one zero element is added: 10 bytes of
  // 2-byte text give 6 elements.
  std::vector<TChar> buffer(size / sizeof(TChar) + 1, 0);
  if (Query(key.get(), name.c_str(), &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return CopyText(buffer.data(), buffer.size() - 1);
}

bool WriteDword(HKEY root, TStringView path, TStringView value, DWORD data) {
  Key key(root, path, true);
  if (!key.get()) return false;
  TString name(value);
  return Set(key.get(), name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data)) == ERROR_SUCCESS;
}

TString DriverName(TStringView printer) {
  TString path = Widen("System\\CurrentControlSet\\control\\Print\\Printers\\") + TString(printer);
  return ReadString(HKEY_LOCAL_MACHINE, path, Widen("Printer Driver")).value_or(TString());
}

WORD ReplyWaitLimit(TStringView printer) {
  auto v = ReadDword(HKEY_LOCAL_MACHINE, Widen(kZerakKey) + TString(printer), Widen("UsbReadTimeOut"));
  // The cast keeps the low 16 bits: a stored 70000 becomes 4464.
  return static_cast<WORD>(v.value_or(10000));
}

DWORD StatusSense(TStringView printer) {
  auto v = ReadDword(HKEY_LOCAL_MACHINE, Widen(kZerakKey) + TString(printer) + Widen("\\PSW"), Widen("StatusSense"));
  return v.value_or(1);
}

DWORD PrintGuard(TStringView printer) {
  auto v = ReadDword(HKEY_LOCAL_MACHINE, Widen(kZerakKey) + TString(printer), Widen("PrintGuard"));
  return v.value_or(kDefaultPrintGuard);
}

TString PortKey(TStringView port) { return Widen("SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor\\") + TString(port); }

DWORD PortMode(TStringView port) { return ReadDword(HKEY_LOCAL_MACHINE, PortKey(port), Widen("Mode")).value_or(1); }

}  // namespace tova::engine::settings

#ifndef TOVA_OS_9X
namespace tova::engine {

// A missing value does not fail the whole read: the driver name is then empty and the numbers take
// their defaults.
StoredSettings ReadStoredSettings(std::u16string_view printer, std::u16string_view port) {
  StoredSettings s;
  s.driverName = settings::DriverName(printer);
  s.replyWaitLimit = settings::ReplyWaitLimit(printer);
  s.statusSense = settings::StatusSense(printer);
  s.printGuard = settings::PrintGuard(printer);
  s.portMode = settings::PortMode(port);
  return s;
}

}  // namespace tova::engine
#endif
