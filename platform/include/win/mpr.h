// Network connections of a local device name ("LPT2:", "Z:") to a remote name ("\\server\share"), as
// Windows' multiple-provider router keeps them.
//
// Every process of a machine root sees the same connections. A remembered connection (made with
// CONNECT_UPDATE_PROFILE) is kept where Windows keeps it, HKEY_CURRENT_USER "Network\<device>" with
// the value "RemotePath" (and "ConnectionType": 1 disk, 2 print); a connection that is made now is
// kept in a key of the layer's own (kConnectedKey below, value "RemotePath"). A connection that is
// only remembered is not connected now: WNetGetConnectionW reports ERROR_CONNECTION_UNAVAIL for it.
//
// Device names: "LPT1".."LPT999" and "COM1".."COM999" (printer devices) and "A".."Z" (disks), each
// with or without a trailing ':', compared without case; anything else is ERROR_BAD_DEVICE.
// No server is reached: any remote name of the form "\\server\share..." is accepted.
#pragma once

#include <string_view>

#include "win/base.h"

inline constexpr DWORD ERROR_BAD_DEV_TYPE = 66;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
inline constexpr DWORD ERROR_BAD_DEVICE = 1200;
inline constexpr DWORD ERROR_CONNECTION_UNAVAIL = 1201;
inline constexpr DWORD ERROR_DEVICE_ALREADY_REMEMBERED = 1202;
inline constexpr DWORD ERROR_NOT_CONNECTED = 2250;

inline constexpr DWORD RESOURCE_CONNECTED = 0x00000001;
inline constexpr DWORD RESOURCE_GLOBALNET = 0x00000002;
inline constexpr DWORD RESOURCE_REMEMBERED = 0x00000003;

inline constexpr DWORD RESOURCETYPE_ANY = 0x00000000;
inline constexpr DWORD RESOURCETYPE_DISK = 0x00000001;
inline constexpr DWORD RESOURCETYPE_PRINT = 0x00000002;

inline constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0x00000000;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 0x00000003;

inline constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 0x00000001;

inline constexpr DWORD CONNECT_UPDATE_PROFILE = 0x00000001;
inline constexpr DWORD CONNECT_UPDATE_RECENT = 0x00000002;
inline constexpr DWORD CONNECT_TEMPORARY = 0x00000004;
inline constexpr DWORD CONNECT_INTERACTIVE = 0x00000008;
inline constexpr DWORD CONNECT_PROMPT = 0x00000010;

struct NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
};
using LPNETRESOURCEW = NETRESOURCEW*;

// Connects resource->lpLocalName to resource->lpRemoteName (password and user are kept by no one
// and may be null). dwType RESOURCETYPE_PRINT needs a printer device, RESOURCETYPE_DISK a disk
// (ERROR_BAD_DEV_TYPE otherwise); RESOURCETYPE_ANY takes the device's kind. CONNECT_UPDATE_PROFILE
// also remembers the connection. Results: NO_ERROR; ERROR_INVALID_PARAMETER (null resource or remote
// name, another type); ERROR_NOT_SUPPORTED (no local name: connections without a device are not
// kept); ERROR_BAD_DEVICE; ERROR_BAD_NET_NAME (a remote name not of the form "\\server\share...");
// ERROR_ALREADY_ASSIGNED (the device is connected now); ERROR_DEVICE_ALREADY_REMEMBERED (asked to
// remember while the device already has a remembered connection). Without CONNECT_UPDATE_PROFILE a
// device that is only remembered is connected now and its remembered connection stays as it was.
DWORD WNetAddConnection2W(LPNETRESOURCEW resource, LPCWSTR password, LPCWSTR userName, DWORD flags);
// Ends the connection of a device. With CONNECT_UPDATE_PROFILE the remembered connection goes too
// (also one that is not connected now). NO_ERROR; ERROR_INVALID_PARAMETER (null name);
// ERROR_NOT_CONNECTED (nothing to end: no connection now, and none remembered or not asked to forget
// it); a remote name ("\\...") ends nothing here and gives ERROR_NOT_CONNECTED. `force` changes
// nothing (there are no open files on a connection).
DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force);
// The remote name of a device's connection. *length is the buffer's size in characters; when it is
// too small: ERROR_MORE_DATA with *length set to the characters needed, terminator included (a null
// buffer with *length 0 asks the size this way). NO_ERROR for a connection made now;
// ERROR_CONNECTION_UNAVAIL for one only remembered (the remote name is filled all the same);
// ERROR_NOT_CONNECTED; ERROR_BAD_DEVICE; ERROR_INVALID_PARAMETER (null local name or length, or a
// null buffer with a non-zero length).
DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, LPDWORD length);

namespace tova::net {

// The key of the connections made now, below HKEY_CURRENT_USER: one subkey per device.
inline constexpr std::u16string_view kConnectedKey = u"Software\\Tova Platform\\Network Connections";
// The key of the remembered connections, below HKEY_CURRENT_USER.
inline constexpr std::u16string_view kRememberedKey = u"Network";

}  // namespace tova::net
