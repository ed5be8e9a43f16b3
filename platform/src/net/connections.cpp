// Network connections of local devices, kept in the machine root's registry so that every process of
// the root sees them: remembered ones where Windows keeps them, connections made now in a key of the
// layer's own.
#include <algorithm>
#include <optional>
#include <string>

#include "tova/platform/registry_access.h"
#include "win/export.h"
#include "win/mpr.h"
#include "win/registry.h"
#include "win/text.h"

namespace tova::net {
namespace {

// Maps local device names to remote names through two registry keys, one for current connections
// and one for remembered ones. The exported calls pass through Run, which turns exceptions into
// error codes and records failures; Add, Cancel and Get do the work and just return a code. Device
// names are normalized first, so that "lpt2" and "LPT2:" share one subkey. No state is kept in
// memory, so processes coordinate through the creation of the connected key.
constexpr const char16_t* kRemotePath = u"RemotePath";
constexpr const char16_t* kConnectionType = u"ConnectionType";
constexpr const char16_t* kUserName = u"UserName";

struct Device {
  std::u16string name;  // upper case, no colon: "LPT2", "Z"
  DWORD type;           // RESOURCETYPE_PRINT or RESOURCETYPE_DISK
};

// "LPT2:", "lpt2", "Z:", "z": the device in its stored form; nothing for any other name.
std::optional<Device> ParseDevice(std::u16string_view name) {
  // For "lpt2:" the colon goes, the rest becomes "LPT2", the digits are "2", and the device is a
  // printer. "LPT0" and "LPT01" fail on the leading zero, "LPT" on the missing digits and
  // "LPT1000" on their number. COM ports are classed as printers too.
  if (name.ends_with(u':')) name.remove_suffix(1);
  const std::u16string upper = Upper(name);
  if (upper.size() == 1 && upper[0] >= u'A' && upper[0] <= u'Z') return Device{upper, RESOURCETYPE_DISK};
  if (!upper.starts_with(u"LPT") && !upper.starts_with(u"COM")) return std::nullopt;
  const std::u16string_view digits = std::u16string_view(upper).substr(3);
  if (digits.empty() || digits.size() > 3 || digits[0] == u'0') return std::nullopt;
  for (char16_t c : digits)
    if (c < u'0' || c > u'9') return std::nullopt;
  return Device{upper, RESOURCETYPE_PRINT};
}

// "\\server\share" with anything after it: a non-empty server and share.
bool IsRemoteName(std::u16string_view name) {
  if (!name.starts_with(u"\\\\")) return false;
  name.remove_prefix(2);
  const auto slash = name.find(u'\\');
  // In "\\srv\p" the search after the prefix finds the backslash at 3 with "p" behind it, so the
  // name passes. "\\srv" has no separator, "\\\p" has an empty server, and "\\srv\" and "\\srv\\p"
  // have an empty share.
  return slash != 0 && slash != std::u16string_view::npos && slash + 1 < name.size() && name[slash + 1] != u'\\';
}

std::u16string ConnectedPath(const Device& d) { return std::u16string(kConnectedKey) + u"\\" + d.name; }
std::u16string RememberedPath(const Device& d) { return std::u16string(kRememberedKey) + u"\\" + d.name; }

// The remote name kept under `path` (HKEY_CURRENT_USER), if the key exists and holds one.
std::optional<std::u16string> RemoteAt(const std::u16string& path) {
  registry::Key key;
  if (key.Open(HKEY_CURRENT_USER, path, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  return key.String(kRemotePath);
}

// A key that can't be opened for whatever reason counts as absent.
bool KeyExists(const std::u16string& path) {
  registry::Key key;
  return key.Open(HKEY_CURRENT_USER, path, KEY_READ) == ERROR_SUCCESS;
}

DWORD Result(DWORD rc) {
  // Success leaves the thread's last error as it was.
  if (rc != NO_ERROR) RecordError(rc);
  return rc;
}

// Runs an entry's body; an exception becomes the error the guard records.
template <typename Body>
DWORD Run(Body body) {
  // Marks a body that ended in an exception; the real code is then fetched from the last error.
  constexpr DWORD kFailed = 0xFFFFFFFF;
  const DWORD rc = Guarded(kFailed, [&]() -> DWORD { return Result(body()); });
  return rc == kFailed ? GetLastError() : rc;
}

// Validates everything before the first write, then claims the device, and last writes the
// remembered entry. A failure after the claim removes what was made, so the device doesn't stay
// half connected.
DWORD Add(const NETRESOURCEW* resource, LPCWSTR userName, DWORD flags) {
  if (!resource || !resource->lpRemoteName) return ERROR_INVALID_PARAMETER;
  if (resource->dwType != RESOURCETYPE_ANY && resource->dwType != RESOURCETYPE_DISK &&
      resource->dwType != RESOURCETYPE_PRINT)
    return ERROR_INVALID_PARAMETER;
  // A connection without a local device has no subkey to live under.
  if (!resource->lpLocalName || !resource->lpLocalName[0]) return ERROR_NOT_SUPPORTED;
  const auto device = ParseDevice(resource->lpLocalName);
  if (!device) return ERROR_BAD_DEVICE;
  // RESOURCETYPE_ANY takes the type from the device name; otherwise the two must agree, so a disk
  // request for "LPT1" is refused.
  if (resource->dwType != RESOURCETYPE_ANY && resource->dwType != device->type) return ERROR_BAD_DEV_TYPE;
  const std::u16string remote = resource->lpRemoteName;
  if (!IsRemoteName(remote)) return ERROR_BAD_NET_NAME;

  const std::u16string connected = ConnectedPath(*device), remembered = RememberedPath(*device);
  if (KeyExists(connected)) return ERROR_ALREADY_ASSIGNED;
  const bool remember = (flags & CONNECT_UPDATE_PROFILE) != 0;
  if (remember && KeyExists(remembered)) return ERROR_DEVICE_ALREADY_REMEMBERED;

  DWORD disposition = 0;
  HKEY made = nullptr;
  // Creating the key is the claim itself. The earlier KeyExists test gives the usual answer early,
  // but two processes can both pass it; the disposition then tells which of them made the key.
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, connected.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                            &disposition);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  registry::Key key(made);
  // Another process connected the device in between.
  if (disposition != REG_CREATED_NEW_KEY) return ERROR_ALREADY_ASSIGNED;
  rc = key.SetString(kRemotePath, remote);
  if (rc != ERROR_SUCCESS) {
    // The handle is closed before the key it refers to is deleted.
    key.Close();
    RegDeleteKeyW(HKEY_CURRENT_USER, connected.c_str());
    return DWORD(rc);
  }
  if (!remember) return NO_ERROR;

  registry::Key profile;
  rc = profile.Create(HKEY_CURRENT_USER, remembered, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = profile.SetString(kRemotePath, remote);
  if (rc == ERROR_SUCCESS) rc = profile.SetDword(kConnectionType, device->type);
  if (rc == ERROR_SUCCESS && userName) rc = profile.SetString(kUserName, userName);
  if (rc != ERROR_SUCCESS) {
    profile.Close();
    key.Close();
    // Deleting the remembered tree can't lose an older entry seen by the check above, since that
    // case has already returned.
    RegDeleteTreeW(HKEY_CURRENT_USER, remembered.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, connected.c_str());
    return DWORD(rc);
  }
  return NO_ERROR;
}

// Drops the current connection and, with CONNECT_UPDATE_PROFILE, the remembered one as well.
// Removing either is success. Without the flag a remembered entry survives, and Get then reports
// the device as remembered but unavailable.
DWORD Cancel(LPCWSTR name, DWORD flags) {
  if (!name) return ERROR_INVALID_PARAMETER;
  const auto device = ParseDevice(name);
  if (!device) return ERROR_NOT_CONNECTED;
  const std::u16string connected = ConnectedPath(*device), remembered = RememberedPath(*device);
  const bool wasConnected = RegDeleteTreeW(HKEY_CURRENT_USER, connected.c_str()) == ERROR_SUCCESS;
  bool forgot = false;
  if (flags & CONNECT_UPDATE_PROFILE) forgot = RegDeleteTreeW(HKEY_CURRENT_USER, remembered.c_str()) == ERROR_SUCCESS;
  return wasConnected || forgot ? NO_ERROR : ERROR_NOT_CONNECTED;
}

DWORD Get(LPCWSTR localName, LPWSTR remoteName, LPDWORD length) {
  // A null buffer is allowed with a length of 0, as a query for the size.
  if (!localName || !length || (!remoteName && *length != 0)) return ERROR_INVALID_PARAMETER;
  const auto device = ParseDevice(localName);
  if (!device) return ERROR_BAD_DEVICE;
  DWORD status = NO_ERROR;
  auto remote = RemoteAt(ConnectedPath(*device));
  if (!remote) {
    remote = RemoteAt(RememberedPath(*device));
    if (!remote) return ERROR_NOT_CONNECTED;
    // The name still goes to the caller, with a status saying that the device is remembered but
    // not connected now.
    status = ERROR_CONNECTION_UNAVAIL;
  }
  // Counts characters with the terminator: "\\srv\p" has 7 and needs 8. With a length of 7 nothing
  // is copied, the length becomes 8 and ERROR_MORE_DATA replaces the other status. A successful
  // copy leaves the length unchanged.
  const DWORD needed = DWORD(remote->size() + 1);
  if (!remoteName || *length < needed) {
    *length = needed;
    return ERROR_MORE_DATA;
  }
  std::copy(remote->begin(), remote->end(), remoteName);
  remoteName[remote->size()] = u'\0';
  return status;
}

}  // namespace
}  // namespace tova::net

DWORD WNetAddConnection2W(LPNETRESOURCEW resource, LPCWSTR, LPCWSTR userName, DWORD flags) {
  return tova::net::Run([&] { return tova::net::Add(resource, userName, flags); });
}

DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL) {
  return tova::net::Run([&] { return tova::net::Cancel(name, flags); });
}

DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, LPDWORD length) {
  return tova::net::Run([&] { return tova::net::Get(localName, remoteName, length); });
}
