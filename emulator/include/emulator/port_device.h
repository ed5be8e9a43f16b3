// The VX-20 at the far end of a USB-like or network port: received bytes go to a sink in order,
// replies queued by the printer's protocol side are read back, and the device ID is the attached
// protocol side's (the device's own when none is attached).
// Tests can make it take only part of each write, or be unreachable.
//
// What the VX-20's ports answer beyond bytes lives here, not in the layer: on a USB cable the port
// controls PORTCTL_RESET and PORTCTL_GET_DEVICE_ID, on the compliant network port the reservation
// PORTCTL_ACQUIRE and PORTCTL_RELEASE and, while the device is off, the network monitor's own error.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/protocol_peer.h"
#include "win/portmonitors.h"

namespace tova::emulator {

class StreamPortDevice : public spooler::PortDevice {
 public:
  enum class Cable { Usb, Network };
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  explicit StreamPortDevice(std::string deviceId = std::string(kVx20DeviceId));

  void SetSink(Sink sink);
  // Puts the printer's protocol side behind the port: every write goes to it (one it fails fails with
  // ERROR_WRITE_FAULT, a short one reports the bytes it took) and reads give its replies (after any
  // queued reverse bytes; one it fails fails with ERROR_READ_FAULT). The sink still sees the bytes.
  // The port then reports the protocol side's device ID.
  void AttachPeer(std::shared_ptr<ProtocolPeer> peer);
  // Whether written bytes are kept for Received() (on by default; a long-running printer turns it off).
  void KeepReceived(bool keep);
  void QueueReverse(std::span<const std::uint8_t> bytes);
  // At most this many bytes per write (0: no limit).
  void SetWriteLimit(std::size_t bytes);
  // Only a device on the network cable can be unreachable.
  void SetReachable(bool reachable);
  void SetCable(Cable cable);
  std::vector<std::uint8_t> Received() const;
  unsigned Acquired() const;  // acquisitions not yet released

  DWORD Write(std::span<const BYTE> data, DWORD& written) override;
  DWORD Read(std::span<BYTE> buffer, DWORD& read) override;
  std::string DeviceId() override;
  DWORD UnreachableError() override;
  DWORD Control(DWORD controlId, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) override;

 private:
  mutable std::mutex lock_;
  std::mutex deliverLock_;
  std::string deviceId_;
  Sink sink_;
  std::shared_ptr<ProtocolPeer> peer_;
  std::vector<std::uint8_t> received_;
  std::deque<std::uint8_t> reverse_;
  std::size_t writeLimit_ = 0;
  bool reachable_ = true;
  bool keepReceived_ = true;
  Cable cable_ = Cable::Usb;
  unsigned acquired_ = 0;
};

// The compliant network port monitor of the simulated machine: its name, its table, and a device
// connected as one of its ports, which also marks the port compliant in the monitor's registry key
// (the value the port manager looks for). The device is put on the network cable.
inline constexpr std::u16string_view kCompliantNetworkMonitorName = u"TOVA Network Port";
MONITOR* CompliantNetworkPortMonitor();
bool ConnectCompliantNetworkPort(std::u16string_view portName, std::shared_ptr<StreamPortDevice> device);

}  // namespace tova::emulator
