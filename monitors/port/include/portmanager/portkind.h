// PortKind: the class of a port that the port manager decides when it opens the port, answered to
// PORTCTL_GET_PORT_KIND as a u32.
#pragma once

#include <cstdint>

namespace tova::portmanager {

inline constexpr std::uint32_t PORTKIND_UNSUPPORTED = 0;  // through the wrapped monitor, no rule applies
inline constexpr std::uint32_t PORTKIND_DIRECT = 2;       // LPT1 to LPT3 on the own parallel-port device
inline constexpr std::uint32_t PORTKIND_COMPLIANT = 3;    // a monitor declares the port compliant (portmanager.h)
inline constexpr std::uint32_t PORTKIND_LPT_USB = 4;      // "LPT_USB..." or "LPT-USB..."
inline constexpr std::uint32_t PORTKIND_USBPRN = 5;       // "USBPRN..."
inline constexpr std::uint32_t PORTKIND_USB = 6;          // "USB" and exactly three digits, not 000

// Kinds that allow one document at a time per port record.
constexpr bool IsOneJobKind(std::uint32_t kind) { return kind == PORTKIND_LPT_USB || kind == PORTKIND_USB; }

}  // namespace tova::portmanager
