// The engine's registry settings: the printer's driver name, per-printer values (reply wait limit,
// StatusSense, print guard) and the per-port values of the monitor key.
#pragma once

#include <optional>

#include "build.h"
#include "win/registry.h"

namespace tova::engine::settings {

// REG_DWORD value; nullopt when the key or value is missing or has another type.
std::optional<DWORD> ReadDword(HKEY root, TStringView path, TStringView value);
// REG_SZ value (at most 4096 characters).
std::optional<TString> ReadString(HKEY root, TStringView path, TStringView value);
// Creates the key when needed.
bool WriteDword(HKEY root, TStringView path, TStringView value, DWORD data);

// HKLM "System\CurrentControlSet\control\Print\Printers\<printer>", value "Printer Driver".
TString DriverName(TStringView printer);
// HKLM "SOFTWARE\Zerak\TOVM2\<printer>" "UsbReadTimeOut": 10000 when missing, kept in 16 bits.
WORD ReplyWaitLimit(TStringView printer);
// HKLM "SOFTWARE\Zerak\TOVM2\<printer>\PSW" "StatusSense": 1 when missing.
DWORD StatusSense(TStringView printer);
// HKLM "SOFTWARE\Zerak\TOVM2\<printer>" "PrintGuard": the guard value of KVD_StartPrinting and
// KVD_CleaningPage; the device's own value when missing.
DWORD PrintGuard(TStringView printer);
// HKLM "SOFTWARE\Zerak\TOVM2\Monitors\TOVM2 Monitor\<port>".
TString PortKey(TStringView port);
// The requested link mode "Mode" of a port: 1 when missing or not a REG_DWORD.
DWORD PortMode(TStringView port);

}  // namespace tova::engine::settings
