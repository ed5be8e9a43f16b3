// The port manager's public values: its last-error codes, the error a compliant network port monitor
// reports (which the port manager passes on), and how a port monitor declares a port compliant.
#pragma once

#include <cstdint>

namespace tova::portmanager {

// A call of the wrapped port monitor failed without an error of its own.
inline constexpr std::uint32_t PM_ERROR_WRAPPED_FAILURE = 0x20000100;
// A second document on a one-job port (PORTKIND_LPT_USB, PORTKIND_USB) before the first ended.
inline constexpr std::uint32_t PM_ERROR_SECOND_JOB = 0x20000101;
// A compliant network port monitor's error while its device cannot be reached.
inline constexpr std::uint32_t PM_ERROR_NETWORK_UNREACHABLE = 0x20000200;

// A port is compliant (PORTKIND_COMPLIANT) when some monitor key under HKLM kMonitorsKey has a subkey
// named like the port holding REG_DWORD kCompliantValueName equal to kCompliantValue.
inline constexpr char16_t kMonitorsKey[] = u"System\\CurrentControlSet\\control\\Print\\Monitors";
inline constexpr char16_t kCompliantValueName[] = u"TOVACompliant";
inline constexpr std::uint32_t kCompliantValue = 3;

}  // namespace tova::portmanager
