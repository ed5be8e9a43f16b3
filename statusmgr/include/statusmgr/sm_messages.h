// The SM window's messages: the WM_COPYDATA codes into and out of it, their payloads (byte records,
// texts zero-terminated in the status manager's character width: UTF-16 in the NT-family builds,
// 8-bit text in the ANSI code page in the Windows 95/98/Me build; offsets and lengths in bytes), the control
// codes, the private window messages and the job-request codes. The payload builders and the
// checked parsers are the one place these byte forms are made and read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"

// WM_COPYDATA codes into the SM window (wParam 0).
inline constexpr ULONG_PTR SMCD_JOBREQUEST = 1;
inline constexpr ULONG_PTR SMCD_ATTACH = 3;
inline constexpr ULONG_PTR SMCD_DETACH = 4;
inline constexpr ULONG_PTR SMCD_RPC_JOBREQUEST = 5;
inline constexpr ULONG_PTR SMCD_RPC_POLL = 6;

// WM_COPYDATA codes from the status manager to a status window.
inline constexpr ULONG_PTR SMCD_STATUS = 1;
inline constexpr ULONG_PTR SMCD_CONTROL = 2;
inline constexpr ULONG_PTR SMCD_NEWNAME = 3;

// Control codes of SMCD_CONTROL.
inline constexpr DWORD SMCTL_WRONGPORT = 0;
inline constexpr DWORD SMCTL_QUERYING = 1;
inline constexpr DWORD SMCTL_PORTBUSY = 2;
inline constexpr DWORD SMCTL_SERVERLOST = 3;

// Private messages into the SM window (from the tray launcher).
inline constexpr UINT SMWM_STARTSERVER = 0x0400 + 100;
inline constexpr UINT SMWM_STOPSERVER = 0x0400 + 101;

// Private messages to a status window.
inline constexpr UINT PSWM_REFRESH = 0x0400 + 2;
inline constexpr UINT PSWM_CLOSE = 0x0400 + 3;
inline constexpr UINT PSWM_SHOWN = 0x0400 + 4;
inline constexpr UINT PSWM_RESTART = 0x0400 + 6;
inline constexpr UINT PSWM_PRINTERDELETED = 0x0400 + 7;

// The status manager's window and where its handle is published.
inline constexpr char16_t kSmWindowClass[] = u"SMWindowClass";
inline constexpr char16_t kSmWindowName[] = u"SMWindow";
inline constexpr char16_t kSmWindowHandleValue[] = u"LP Window handle";

// SmShareResult values (REG_DWORD under the share-result key, value name the share name). The SM
// window stores one only for a share it serves (never SM_SHARE_UNKNOWN: a name from outside adds
// nothing to the registry); the RPC server program removes the value when it has read it.
inline constexpr DWORD SM_SHARE_DONE = 0;
inline constexpr DWORD SM_SHARE_UNKNOWN = 1;
inline constexpr DWORD SM_SHARE_NO_INSTANCE = 2;

namespace tova::sm {

// Monitor key of a model group (HKLM): "SOFTWARE\Zerak\TOVM<n>\Monitors\TOVM<n> Monitor".
std::u16string MonitorKey(int modelGroup);
// The key of the SmShareResult values (HKLM): the monitor key's subkey "Share Results".
std::u16string ShareResultKey(int modelGroup);

// The character width of the texts in a payload.
enum class TextWidth { Utf16, Ansi };

// ---- payloads into the SM window ------------------------------------------------------------------

struct JobRequest {
  DWORD code = 0;
  DWORD parameter = 0;
  std::u16string name;  // printer name (SMCD_JOBREQUEST) or share name (SMCD_RPC_JOBREQUEST)
};
struct Attach {
  DWORD window = 0;  // the status window's handle as a 32-bit word
  std::u16string printer;
  std::u16string port;
};
struct RpcPoll {
  DWORD lastSequence = 0;
  std::u16string share;
  std::u16string client;
};

// The byte forms as senders make them.
std::vector<std::uint8_t> BuildJobRequest(DWORD code, DWORD parameter, std::u16string_view name,
                                          TextWidth width = TextWidth::Utf16);
std::vector<std::uint8_t> BuildAttach(DWORD window, std::u16string_view printer, std::u16string_view port,
                                      TextWidth width = TextWidth::Utf16);
std::vector<std::uint8_t> BuildDetach(std::u16string_view printer, TextWidth width = TextWidth::Utf16);
std::vector<std::uint8_t> BuildRpcPoll(DWORD lastSequence, std::u16string_view share, std::u16string_view client,
                                       TextWidth width = TextWidth::Utf16);
std::vector<std::uint8_t> BuildControl(DWORD control);

// The checked readers: nullopt unless the payload is exactly what the sender makes: its length is
// the header plus the texts with their terminators, every offset is the one the layout fixes, each
// text ends in its terminator inside the payload, holds no other zero unit, is not empty and is at
// most kMaxNameChars long. 8-bit texts are read and made in the ANSI code page (1252).
inline constexpr std::size_t kMaxNameChars = 260;
std::optional<JobRequest> ParseJobRequest(std::span<const std::uint8_t> payload, TextWidth width = TextWidth::Utf16);
std::optional<Attach> ParseAttach(std::span<const std::uint8_t> payload, TextWidth width = TextWidth::Utf16);
std::optional<std::u16string> ParseDetach(std::span<const std::uint8_t> payload, TextWidth width = TextWidth::Utf16);
std::optional<RpcPoll> ParseRpcPoll(std::span<const std::uint8_t> payload, TextWidth width = TextWidth::Utf16);
// SMCD_CONTROL's payload: {8, control}; nullopt for any other length or first word.
std::optional<DWORD> ParseControl(std::span<const std::uint8_t> payload);
// SMCD_NEWNAME's payload.
std::optional<std::u16string> ParseNewName(std::span<const std::uint8_t> payload, TextWidth width = TextWidth::Utf16);

// Whether a share name from outside may be used as a value name under the monitor key: a share
// name as Windows allows it (1 to 80 characters, none of the reserved punctuation or control
// characters) that is not the name of the key's own value "LP Window handle".
bool UsableShareName(std::u16string_view share);

}  // namespace tova::sm
