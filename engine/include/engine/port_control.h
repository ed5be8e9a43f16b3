// Port control numbers, port kinds and the 40-byte port information record as the engine manager
// sends them through the port manager's GetPrinterDataFromPort (value name NULL). The numbers and the
// record live with the port driver, the kinds with the port manager; this header gives the engine's
// names for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "portdriver/portctl.h"
#include "portmanager/portkind.h"

namespace tova::port {

using namespace ::tova::portctl;
using namespace ::tova::portmanager;

// Kinds 4 to 6: USB-like ports whose replies are polled.
constexpr bool IsUsbKind(std::uint32_t kind) { return kind >= PORTKIND_LPT_USB && kind <= PORTKIND_USB; }

// PortInfo field offsets.
namespace port_info {
inline constexpr std::size_t kCapabilities = portctl::PortInfo::kCapabilities;
inline constexpr std::size_t kLinkMode = portctl::PortInfo::kLinkMode;
inline constexpr std::size_t kSize = portctl::PortInfo::kSize;
}  // namespace port_info

// The SET_HEADER_LENGTH input the engine sends before band data on the own device: {u32 4, u8 0x43, 0, 0, 0}.
inline constexpr std::uint32_t kBandHeaderCount = 4;
inline constexpr std::uint8_t kBandToggleStart = 0x43;

}  // namespace tova::port
