// Port control numbers, the 40-byte PortInfo record, the port driver's error-detail word and the
// per-port settings: the one description shared by the port driver, the port manager, the engine
// manager, the status window and the troubleshooter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tova/bytes.h"

namespace tova::portctl {

// Port control numbers (the ControlID of GetPrinterDataFromPort).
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
inline constexpr std::uint32_t PORTCTL_UNNAMED_1033 = 1033;  // mapped by the port manager, refused by the driver
inline constexpr std::uint32_t PORTCTL_GET_PORT_KIND = 1034;
inline constexpr std::uint32_t PORTCTL_ACQUIRE = 1035;
inline constexpr std::uint32_t PORTCTL_RELEASE = 1036;

// The Windows control that asks a USB port monitor for the device ID.
inline constexpr std::uint32_t IOCTL_PAR_QUERY_DEVICE_ID = 0x16000C;

// True for the numbers that the NT family sends as device control codes of the port driver.
constexpr bool IsDeviceControlNumber(std::uint32_t number) {
  return number == PORTCTL_RESET || number == PORTCTL_GET_DEVICE_ID || number == PORTCTL_SET_ECP_ADDRESS ||
         (number >= PORTCTL_START_DOC && number <= PORTCTL_UNNAMED_1033);
}

// CTL_CODE(0x16, 0x800 + number, buffered, any access) for those numbers; any other number unchanged.
constexpr std::uint32_t DeviceControlCode(std::uint32_t number) {
  if (!IsDeviceControlNumber(number)) return number;
  return (0x16u << 16) | ((0x800u + number) << 2);
}
static_assert(DeviceControlCode(PORTCTL_RESET) == 0x16201C);
static_assert(DeviceControlCode(PORTCTL_GET_DEVICE_ID) == 0x162044);
static_assert(DeviceControlCode(PORTCTL_SET_ECP_ADDRESS) == 0x162048);
static_assert(DeviceControlCode(PORTCTL_START_DOC) == 0x163000);
static_assert(DeviceControlCode(PORTCTL_UNNAMED_1033) == 0x163024);

// The number behind a device control code, or 0 when the code is none of the port controls.
constexpr std::uint32_t PortControlNumber(std::uint32_t code) {
  if ((code >> 16) != 0x16 || (code & 0xC003) != 0) return 0;
  std::uint32_t function = (code >> 2) & 0xFFF;
  if (function < 0x800) return 0;
  std::uint32_t number = function - 0x800;
  return IsDeviceControlNumber(number) ? number : 0;
}

// Capability flags of PortInfo.
inline constexpr std::uint32_t PORTCAP_BIDIRECTIONAL = 0x1;
inline constexpr std::uint32_t PORTCAP_ECR = 0x2;
inline constexpr std::uint32_t PORTCAP_ECP = 0x4;
inline constexpr std::uint32_t PORTCAP_DMA = 0x8;

// The 40-byte port information record: ten little-endian u32.
struct PortInfo {
  std::uint32_t reserved0 = 0xFFFFFFFF;
  std::uint32_t reserved1 = 0xFFFFFFFF;
  std::uint32_t capabilities = 0;
  std::uint32_t fastestWriteNs = 0;   // nanoseconds per byte
  std::uint32_t linkMode = 0;         // 1, 2 or 3 (SET: the requested Mode)
  std::uint32_t repeatCount = 0;      // SET: the requested Speed
  std::uint32_t protocolTimeout = 0;  // ms
  std::uint32_t dataTimeout = 0;      // ms
  std::uint32_t dmaTimeout = 0;       // ms
  std::uint32_t loopCount = 0;

  static constexpr std::size_t kSize = 40;
  enum Offset : std::size_t {
    kReserved0 = 0,
    kReserved1 = 4,
    kCapabilities = 8,
    kFastestWrite = 12,
    kLinkMode = 16,
    kRepeatCount = 20,
    kProtocolTimeout = 24,
    kDataTimeout = 28,
    kDmaTimeout = 32,
    kLoopCount = 36,
  };

  std::array<std::uint8_t, kSize> Store() const;
  // Reads the record from at least kSize bytes.
  static PortInfo Load(std::span<const std::uint8_t> bytes);
  bool operator==(const PortInfo&) const = default;
};

inline std::array<std::uint8_t, PortInfo::kSize> PortInfo::Store() const {
  std::array<std::uint8_t, kSize> b{};
  StoreLe32(&b[kReserved0], reserved0);
  StoreLe32(&b[kReserved1], reserved1);
  StoreLe32(&b[kCapabilities], capabilities);
  StoreLe32(&b[kFastestWrite], fastestWriteNs);
  StoreLe32(&b[kLinkMode], linkMode);
  StoreLe32(&b[kRepeatCount], repeatCount);
  StoreLe32(&b[kProtocolTimeout], protocolTimeout);
  StoreLe32(&b[kDataTimeout], dataTimeout);
  StoreLe32(&b[kDmaTimeout], dmaTimeout);
  StoreLe32(&b[kLoopCount], loopCount);
  return b;
}

inline PortInfo PortInfo::Load(std::span<const std::uint8_t> b) {
  PortInfo r;
  r.reserved0 = LoadLe32(&b[kReserved0]);
  r.reserved1 = LoadLe32(&b[kReserved1]);
  r.capabilities = LoadLe32(&b[kCapabilities]);
  r.fastestWriteNs = LoadLe32(&b[kFastestWrite]);
  r.linkMode = LoadLe32(&b[kLinkMode]);
  r.repeatCount = LoadLe32(&b[kRepeatCount]);
  r.protocolTimeout = LoadLe32(&b[kProtocolTimeout]);
  r.dataTimeout = LoadLe32(&b[kDataTimeout]);
  r.dmaTimeout = LoadLe32(&b[kDmaTimeout]);
  r.loopCount = LoadLe32(&b[kLoopCount]);
  return r;
}

// Failure classes of the driver's last-error word (bits 16-31; bits 8-15 the handshake phase,
// bits 0-7 the normalised status lines).
inline constexpr std::uint32_t ERRCLASS_NEGOTIATE_ID = 0x0201;
inline constexpr std::uint32_t ERRCLASS_NIBBLE_READ = 0x0202;
inline constexpr std::uint32_t ERRCLASS_TERMINATE = 0x0203;
inline constexpr std::uint32_t ERRCLASS_NEGOTIATE_DATA = 0x0204;
inline constexpr std::uint32_t ERRCLASS_IDLE_FORWARD = 0x0205;
inline constexpr std::uint32_t ERRCLASS_IDLE_REVERSE = 0x0206;
inline constexpr std::uint32_t ERRCLASS_FORWARD_TO_REVERSE = 0x0207;
inline constexpr std::uint32_t ERRCLASS_REVERSE_TO_FORWARD = 0x0208;
inline constexpr std::uint32_t ERRCLASS_FAST_READ = 0x0209;
inline constexpr std::uint32_t ERRCLASS_SINGLE_WRITE = 0x020A;
inline constexpr std::uint32_t ERRCLASS_FAST_BURST = 0x020B;
inline constexpr std::uint32_t ERRCLASS_FIFO_BURST = 0x020C;

// The per-port settings key under HKLM (a subkey per port, named like "LPT1:").
inline constexpr char16_t kMonitorKey[] = u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor";
inline constexpr std::uint32_t kDefaultProtocolTimeout = 2000;
inline constexpr std::uint32_t kDefaultDataTimeout = 2000;
inline constexpr std::uint32_t kDefaultDmaTimeout = 500;
inline constexpr std::uint32_t kDefaultLoopCount = 64;
inline constexpr std::uint32_t kDefaultSpeed = 0;
inline constexpr std::uint32_t kDefaultDriverMode = 0;

// Accepted ranges of the settings (from the registry or SET_PORT_INFO).
inline constexpr std::uint32_t kMinTimeout = 1;
inline constexpr std::uint32_t kMaxTimeout = 600000;  // ten minutes
inline constexpr std::uint32_t kMaxLoopCount = 1000000;
inline constexpr std::uint32_t kMaxSpeed = 64;

}  // namespace tova::portctl
