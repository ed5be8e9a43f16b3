// The VX-20 at the far end of a USB-like or network port: received bytes go to a sink in order,
// replies queued by the printer's protocol side are read back, and the device ID is its own.
// Tests can make it take only part of each write, or be unreachable.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "win/portmonitors.h"

namespace tova::emulator {

class StreamPortDevice : public spooler::PortDevice {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  explicit StreamPortDevice(std::string deviceId = std::string(kVx20DeviceId));

  void SetSink(Sink sink);
  void QueueReverse(std::span<const std::uint8_t> bytes);
  // At most this many bytes per write (0: no limit).
  void SetWriteLimit(std::size_t bytes);
  void SetReachable(bool reachable);
  std::vector<std::uint8_t> Received() const;
  unsigned Acquired() const;  // acquisitions not yet released

  DWORD Write(std::span<const BYTE> data, DWORD& written) override;
  DWORD Read(std::span<BYTE> buffer, DWORD& read) override;
  std::string DeviceId() override;
  bool Reachable() override;
  DWORD Acquire() override;
  DWORD Release() override;

 private:
  mutable std::mutex lock_;
  std::mutex deliverLock_;
  std::string deviceId_;
  Sink sink_;
  std::vector<std::uint8_t> received_;
  std::deque<std::uint8_t> reverse_;
  std::size_t writeLimit_ = 0;
  bool reachable_ = true;
  unsigned acquired_ = 0;
};

}  // namespace tova::emulator
