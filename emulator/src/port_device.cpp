// The VX-20 as the far side of a USB-like or network port.
#include "emulator/port_device.h"

#include <algorithm>

namespace tova::emulator {

StreamPortDevice::StreamPortDevice(std::string deviceId) : deviceId_(std::move(deviceId)) {}

void StreamPortDevice::SetSink(Sink sink) {
  std::lock_guard deliver(deliverLock_);
  std::lock_guard g(lock_);
  sink_ = std::move(sink);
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
  std::size_t n;
  {
    std::lock_guard g(lock_);
    n = writeLimit_ ? std::min(writeLimit_, data.size()) : data.size();
    received_.insert(received_.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    sink = sink_;
  }
  written = DWORD(n);
  if (sink && n) sink(data.first(n));
  return ERROR_SUCCESS;
}

DWORD StreamPortDevice::Read(std::span<BYTE> buffer, DWORD& read) {
  std::lock_guard g(lock_);
  std::size_t n = std::min(buffer.size(), reverse_.size());
  std::copy_n(reverse_.begin(), n, buffer.begin());
  reverse_.erase(reverse_.begin(), reverse_.begin() + std::ptrdiff_t(n));
  read = DWORD(n);
  return ERROR_SUCCESS;
}

std::string StreamPortDevice::DeviceId() {
  std::lock_guard g(lock_);
  return deviceId_;
}

bool StreamPortDevice::Reachable() {
  std::lock_guard g(lock_);
  return reachable_;
}

DWORD StreamPortDevice::Acquire() {
  std::lock_guard g(lock_);
  ++acquired_;
  return ERROR_SUCCESS;
}

DWORD StreamPortDevice::Release() {
  std::lock_guard g(lock_);
  if (acquired_) --acquired_;
  return ERROR_SUCCESS;
}

}  // namespace tova::emulator
