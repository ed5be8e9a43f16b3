// The emulated VX-20 at the far end of a USB port of the simulated machine: everything the port is
// sent goes to the emulator's job-stream reader (and is kept), its device ID is the printer's.
#pragma once

#include <memory>
#include <string>

#include "emulator/jobreader.h"
#include "emulator/port_device.h"

namespace tova::test {

class EmulatorOnUsbPort {
 public:
  // Adds `port` (e.g. u"USB001") to the machine under the USB monitor and connects the emulator to it.
  explicit EmulatorOnUsbPort(std::u16string port = u"USB001");
  ~EmulatorOnUsbPort();
  EmulatorOnUsbPort(const EmulatorOnUsbPort&) = delete;
  EmulatorOnUsbPort& operator=(const EmulatorOnUsbPort&) = delete;

  bool connected() const { return connected_; }
  const std::u16string& port() const { return port_; }
  emulator::StreamPortDevice& device() { return *device_; }
  emulator::JobReader& reader() { return reader_; }

 private:
  std::u16string port_;
  std::shared_ptr<emulator::StreamPortDevice> device_ = std::make_shared<emulator::StreamPortDevice>();
  emulator::JobReader reader_;
  bool connected_ = false;
};

}  // namespace tova::test
