/*
 * Adds a USB port to the simulated spooler, connects an emulated device to it and feeds what the
 * device emits to a reader. The destructor disconnects the port only if adding it succeeded.
 */
#include "tova/test/emulator_port.h"

#include "win/portmonitors.h"
#include "win/spooler.h"

namespace tova::test {

EmulatorOnUsbPort::EmulatorOnUsbPort(std::u16string port) : port_(std::move(port)) {
  connected_ = spooler::AddPortForMonitor(port_, spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE);
  if (connected_) spooler::ConnectUsbPort(port_, device_);
  device_->SetSink([this](std::span<const std::uint8_t> b) { reader_.Feed(b); });
}

EmulatorOnUsbPort::~EmulatorOnUsbPort() {
  if (connected_) spooler::DisconnectPort(port_);
}

}  // namespace tova::test
