// What differs between the status manager's builds, in one place: the character width of the texts
// at its edges (exports, callbacks, engine table, WM_COPYDATA payloads, status blocks), the
// engine's table, the driver's environment key and the engine library's name rule. The NT-family
// builds (TOVM2SMN, TOVM1SMK) use UTF-16; the Windows 95/98/Me build (TOVM2SM, compile definition
// TOVA_OS_9X) uses 8-bit text in the ANSI code page. Inside, every name is UTF-16; texts are
// converted where they cross an edge.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_table.h"
#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_spl.h"
#include "win/codepage.h"

namespace tova::sm {

#ifdef TOVA_OS_9X
using TChar = char;
using EngineTable = EngineManagerTableA;
using MonitorTable = MONITOR_9X;
using Callbacks = SMSPL_CALLBACKSA;
using PortRecord = SmSplPortA;
inline constexpr bool kNtFamily = false;
inline constexpr TextWidth kWidth = TextWidth::Ansi;
#else
using TChar = WCHAR;
using EngineTable = EngineManagerTable;
using MonitorTable = MONITOR;
using Callbacks = SMSPL_CALLBACKS;
using PortRecord = SmSplPort;
inline constexpr bool kNtFamily = true;
inline constexpr TextWidth kWidth = TextWidth::Utf16;
#endif

using TString = std::basic_string<TChar>;
using EngineBlock = StatusBlockT<TChar>;

// UTF-16 to the build's width and back (the ANSI code page on 95/98/Me).
inline TString ToText(std::u16string_view s) {
#ifdef TOVA_OS_9X
  return codepage::ToAnsi(s);
#else
  return TString(s);
#endif
}
inline std::u16string FromText(std::basic_string_view<TChar> s) {
#ifdef TOVA_OS_9X
  return codepage::FromAnsi(s);
#else
  return std::u16string(s);
#endif
}
// A text given at an edge (null: empty).
inline std::u16string FromText(const TChar* s) {
  return s ? FromText(std::basic_string_view<TChar>(s)) : std::u16string();
}

// The driver's key below "...\Print\Environments\" and its engine library's name rule.
inline constexpr char16_t kEnvironment9x[] = u"Windows 4.0";

// A flattened block of this build read back with its texts in UTF-16 (nullopt when malformed).
std::optional<engine::FlatStatusBlock> ReadBlock(std::span<const std::uint8_t> bytes);
// The block in the network form (UTF-16 texts); the NT-family builds hold it in that form already.
std::vector<std::uint8_t> NetworkForm(std::span<const std::uint8_t> bytes);
// A network-form block in this build's width (what a local status window expects).
std::vector<std::uint8_t> LocalForm(std::span<const std::uint8_t> networkBytes);

}  // namespace tova::sm
