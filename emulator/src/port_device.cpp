// The VX-20 as the far side of a USB-like or network port.
#include "emulator/port_device.h"

#include <algorithm>

#include "portdriver/portctl.h"
#include "portmanager/portmanager.h"
#include "win/registry.h"

namespace tova::emulator {

StreamPortDevice::StreamPortDevice(std::string deviceId) : deviceId_(std::move(deviceId)) {}

void StreamPortDevice::SetSink(Sink sink) {
  // Write holds deliverLock_ for its whole run, so this waits for a delivery under way, and the
  // old sink gets no call from Write once this returns. Both locks are taken in the same order as
  // in Write, deliverLock_ first.
  std::lock_guard deliver(deliverLock_);
  std::lock_guard g(lock_);
  sink_ = std::move(sink);
}

void StreamPortDevice::AttachPeer(std::shared_ptr<ProtocolPeer> peer) {
  // A Write under way finishes with the old peer first. Read, DeviceId and Control don't take
  // deliverLock_, so one of them may still be using its own copy of the old pointer.
  std::lock_guard deliver(deliverLock_);
  std::lock_guard g(lock_);
  peer_ = std::move(peer);
}

void StreamPortDevice::KeepReceived(bool keep) {
  std::lock_guard g(lock_);
  keepReceived_ = keep;
  // Turning it off also drops what was collected, so turning it on again starts from nothing.
  if (!keep) received_ = {};
}

void StreamPortDevice::QueueReverse(std::span<const std::uint8_t> bytes) {
  std::lock_guard g(lock_);
  reverse_.insert(reverse_.end(), bytes.begin(), bytes.end());
}

void StreamPortDevice::SetWriteLimit(std::size_t bytes) {
  std::lock_guard g(lock_);
  writeLimit_ = bytes;
}

void StreamPortDevice::SetReachable(bool reachable) {
  std::lock_guard g(lock_);
  reachable_ = reachable;
}

void StreamPortDevice::SetCable(Cable cable) {
  std::lock_guard g(lock_);
  cable_ = cable;
}

std::vector<std::uint8_t> StreamPortDevice::Received() const {
  std::lock_guard g(lock_);
  return received_;
}

unsigned StreamPortDevice::Acquired() const {
  std::lock_guard g(lock_);
  return acquired_;
}

DWORD StreamPortDevice::Write(std::span<const BYTE> data, DWORD& written) {
  std::lock_guard deliver(deliverLock_);  // keeps deliveries in order
  Sink sink;
  std::shared_ptr<ProtocolPeer> peer;
  std::size_t n;
  {
    std::lock_guard g(lock_);
    // A limit of 0 means no limit. With a limit of 512, a write of 2000 bytes offers the peer 512;
    // if it takes 300, then 300 are kept, reported as written and passed to the sink.
    n = writeLimit_ ? std::min(writeLimit_, data.size()) : data.size();
    peer = peer_;
  }
  written = 0;
  if (peer && n) {
    const PeerIo io = peer->Write(data.first(n));
    // A failed peer write leaves `written` at 0, and nothing is kept or passed on.
    if (!io.ok) return ERROR_WRITE_FAULT;
    n = std::min(n, io.count);
  }
  {
    std::lock_guard g(lock_);
    if (keepReceived_) received_.insert(received_.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    sink = sink_;
  }
  written = DWORD(n);
  // Called without lock_, so the sink may queue reverse bytes or query the device, but
  // deliverLock_ is still held: it must not call Write, SetSink or AttachPeer.
  if (sink && n) sink(data.first(n));
  return ERROR_SUCCESS;
}

DWORD StreamPortDevice::Read(std::span<BYTE> buffer, DWORD& read) {
  std::shared_ptr<ProtocolPeer> peer;
  {
    std::lock_guard g(lock_);
    std::size_t n = std::min(buffer.size(), reverse_.size());
    std::copy_n(reverse_.begin(), n, buffer.begin());
    reverse_.erase(reverse_.begin(), reverse_.begin() + std::ptrdiff_t(n));
    read = DWORD(n);
    // One read never mixes the two sources: with 10 bytes queued and room for 64 it returns 10,
    // and the peer is asked only by a later read that finds the queue empty.
    if (n != 0 || buffer.empty()) return ERROR_SUCCESS;
    peer = peer_;
  }
  // Nothing to read is a success with `read` at 0, not an error.
  if (!peer) return ERROR_SUCCESS;
  const PeerIo io = peer->Read(buffer);
  if (!io.ok) return ERROR_READ_FAULT;
  read = DWORD(io.count);
  return ERROR_SUCCESS;
}

std::string StreamPortDevice::DeviceId() {
  std::shared_ptr<ProtocolPeer> peer;
  {
    std::lock_guard g(lock_);
    if (!peer_) return deviceId_;
    peer = peer_;
  }
  return peer->DeviceId();
}

DWORD StreamPortDevice::UnreachableError() {
  std::lock_guard g(lock_);
  // The reachable flag counts only on the network cable; a USB cable ignores it.
  return cable_ == Cable::Network && !reachable_ ? portmanager::PM_ERROR_NETWORK_UNREACHABLE : ERROR_SUCCESS;
}

// On the network cable only the monitor's reservation; on a USB cable the port reset and the device
// ID by its port control number, and what every port device answers.
DWORD StreamPortDevice::Control(DWORD controlId, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) {
  returned = 0;
  {
    std::lock_guard g(lock_);
    if (cable_ == Cable::Network) {
      if (controlId == portctl::PORTCTL_ACQUIRE) {
        ++acquired_;
        return ERROR_SUCCESS;
      }
      if (controlId == portctl::PORTCTL_RELEASE) {
        // Acquires are counted, not exclusive. A release too many still succeeds, and the test
        // keeps the unsigned count from wrapping below 0.
        if (acquired_) --acquired_;
        return ERROR_SUCCESS;
      }
      return ERROR_INVALID_PARAMETER;
    }
  }
  if (controlId == portctl::PORTCTL_RESET) {
    std::shared_ptr<ProtocolPeer> peer;
    {
      std::lock_guard g(lock_);
      peer = peer_;
    }
    if (peer) peer->ResetLink();  // partial commands and pending replies are dropped
    return ERROR_SUCCESS;
  }
  if (controlId == portctl::PORTCTL_GET_DEVICE_ID) return CopyDeviceId(out, returned);
  return PortDevice::Control(controlId, in, out, returned);
}

MONITOR* CompliantNetworkPortMonitor() { return spooler::PortMonitorNamed(kCompliantNetworkMonitorName); }

bool ConnectCompliantNetworkPort(std::u16string_view portName, std::shared_ptr<StreamPortDevice> device) {
  // Set before connecting, so that the port already answers as a network one when it is first
  // used.
  device->SetCable(StreamPortDevice::Cable::Network);
  if (!spooler::ConnectPort(kCompliantNetworkMonitorName, portName, device)) return false;
  const std::u16string path = std::u16string(portmanager::kMonitorsKey) + u"\\" +
                              std::u16string(kCompliantNetworkMonitorName) + u"\\" + std::u16string(portName);
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD value = portmanager::kCompliantValue;
  // The result is held so that the key is closed on failure too. A false return from the registry
  // steps leaves the port connected.
  LONG error = RegSetValueExW(key, portmanager::kCompliantValueName, 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return error == ERROR_SUCCESS;
}

}  // namespace tova::emulator
