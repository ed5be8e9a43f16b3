// The spooler's own port monitors for USB-like and network ports, whose far side is a device object
// that a test or the printer emulator supplies. The monitor tables are in win/monitor.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "win/monitor.h"

namespace tova::spooler {

// The far side of a USB-like or network port: the device at the end of the cable. Methods return a
// Win32 error code; they may be called from several threads (a device serialises itself).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // Takes up to data.size() bytes; `written` may be less when the device is full.
  virtual DWORD Write(std::span<const BYTE> data, DWORD& written) = 0;
  // Gives what the device has to send, 0 bytes when it has nothing now.
  virtual DWORD Read(std::span<BYTE> buffer, DWORD& read) = 0;
  // The IEEE 1284 device ID text (without length bytes).
  virtual std::string DeviceId() = 0;
  // False while the device cannot be reached (a network device that is off).
  virtual bool Reachable() { return true; }
  // A network device's reservation for this host's job (PORTCTL_ACQUIRE and PORTCTL_RELEASE).
  virtual DWORD Acquire() { return ERROR_SUCCESS; }
  virtual DWORD Release() { return ERROR_SUCCESS; }
};

// The USB port monitor's name and the compliant network port monitor's name and its error when
// the device cannot be reached.
inline constexpr std::u16string_view kUsbMonitorName = u"USB Monitor";
inline constexpr std::u16string_view kNetworkMonitorName = u"TOVA Network Port";
inline constexpr DWORD kNetworkUnreachable = 0x20000200;

// Connects a device to a port of the USB monitor ("USB001", "LPT_USB1", "USBPRN1", ...) or of the
// network monitor, which also marks the port compliant (REG_DWORD "TOVACompliant" = 3 in the port's
// subkey of its monitor key). A port connected again gets the new device.
void ConnectUsbPort(std::u16string_view portName, std::shared_ptr<PortDevice> device);
void ConnectNetworkPort(std::u16string_view portName, std::shared_ptr<PortDevice> device);
void DisconnectPort(std::u16string_view portName);

// The monitor tables the spooler hands to a language monitor's OpenPortEx: the one whose ports
// include `portName`, or null. The tables live as long as the process.
MONITOR* UsbPortMonitor();
MONITOR* NetworkPortMonitor();
MONITOR* PortMonitorFor(std::u16string_view portName);

}  // namespace tova::spooler
