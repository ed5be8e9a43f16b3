// Port control numbers, port kinds and the 40-byte port information record, as the engine manager
// sends them through the port manager's GetPrinterDataFromPort (value name NULL).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tova::port {

// Control numbers (ControlID of GetPrinterDataFromPort).
inline constexpr std::uint32_t PORTCTL_RESET = 7;
inline constexpr std::uint32_t PORTCTL_GET_DEVICE_ID = 17;
inline constexpr std::uint32_t PORTCTL_SET_ECP_ADDRESS = 18;
inline constexpr std::uint32_t PORTCTL_START_DOC = 1024;
inline constexpr std::uint32_t PORTCTL_END_DOC = 1025;
inline constexpr std::uint32_t PORTCTL_READ = 1026;
inline constexpr std::uint32_t PORTCTL_WRITE = 1027;
inline constexpr std::uint32_t PORTCTL_WRITE_BURST = 1028;
inline constexpr std::uint32_t PORTCTL_SET_HEADER_LENGTH = 1029;
inline constexpr std::uint32_t PORTCTL_GET_PORT_INFO = 1030;
inline constexpr std::uint32_t PORTCTL_SET_PORT_INFO = 1031;
inline constexpr std::uint32_t PORTCTL_GET_ERROR_DETAILS = 1032;
inline constexpr std::uint32_t PORTCTL_GET_PORT_KIND = 1034;
inline constexpr std::uint32_t PORTCTL_ACQUIRE = 1035;
inline constexpr std::uint32_t PORTCTL_RELEASE = 1036;

// The class of a port, decided by the port manager when it opens the port.
inline constexpr std::uint32_t PORTKIND_UNSUPPORTED = 0;
inline constexpr std::uint32_t PORTKIND_DIRECT = 2;     // own parallel-port device
inline constexpr std::uint32_t PORTKIND_COMPLIANT = 3;  // compliant network port
inline constexpr std::uint32_t PORTKIND_LPT_USB = 4;
inline constexpr std::uint32_t PORTKIND_USBPRN = 5;
inline constexpr std::uint32_t PORTKIND_USB = 6;

// Kinds 4 to 6: USB-like ports whose replies are polled.
constexpr bool IsUsbKind(std::uint32_t kind) { return kind >= PORTKIND_LPT_USB && kind <= PORTKIND_USB; }

// PortInfo: ten little-endian u32.
namespace port_info {
inline constexpr std::size_t kReserved0 = 0;
inline constexpr std::size_t kReserved1 = 4;
inline constexpr std::size_t kCapabilities = 8;
inline constexpr std::size_t kFastestWrite = 12;
inline constexpr std::size_t kLinkMode = 16;
inline constexpr std::size_t kRepeatCount = 20;
inline constexpr std::size_t kProtocolTimeout = 24;
inline constexpr std::size_t kDataTimeout = 28;
inline constexpr std::size_t kDmaTimeout = 32;
inline constexpr std::size_t kLoopCount = 36;
inline constexpr std::size_t kSize = 40;
}  // namespace port_info

// The SET_HEADER_LENGTH input the engine sends before band data on the own device: {u32 4, u8 0x43, 0, 0, 0}.
inline constexpr std::uint32_t kBandHeaderCount = 4;
inline constexpr std::uint8_t kBandToggleStart = 0x43;

}  // namespace tova::port
