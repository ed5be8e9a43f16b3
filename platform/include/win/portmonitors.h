// The spooler's own port monitors, whose ports end at a device object that a test or the printer
// emulator supplies (the far side of the cable). The monitor tables are in win/monitor.h.
//
// Every monitor made here behaves the same: OpenPort opens a port connected to that monitor,
// WritePort and ReadPort move bytes to and from the device, GetPrinterDataFromPort hands the control
// number to the device's raw control hook. What a particular device answers there is the device's.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "win/monitor.h"

namespace tova::spooler {

// The far side of a port: the device at the end of the cable. Methods return a Win32 error code; they
// may be called from several threads (a device serialises itself).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // Takes up to data.size() bytes; `written` may be less when the device is full.
  virtual DWORD Write(std::span<const BYTE> data, DWORD& written) = 0;
  // Gives what the device has to send, 0 bytes when it has nothing now.
  virtual DWORD Read(std::span<BYTE> buffer, DWORD& read) = 0;
  // The IEEE 1284 device ID text (without length bytes).
  virtual std::string DeviceId() = 0;
  // ERROR_SUCCESS while the device can be reached; otherwise the error that every open, document,
  // read, write and control on its port fails with.
  virtual DWORD UnreachableError() { return ERROR_SUCCESS; }
  // The raw control hook: a GetPrinterDataFromPort control number with its input and output bytes.
  // Returns a Win32 error; `returned` is the count of bytes given in `out` (or needed, with
  // ERROR_INSUFFICIENT_BUFFER). The base answers kQueryDeviceId with DeviceId() and refuses every
  // other number with ERROR_INVALID_PARAMETER.
  virtual DWORD Control(DWORD controlId, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned);

  // IOCTL_PAR_QUERY_DEVICE_ID of the parallel and USB printer classes.
  static constexpr DWORD kQueryDeviceId = 0x16000C;
  // Copies DeviceId() into `out` (ERROR_INSUFFICIENT_BUFFER when it does not fit; `returned` its size).
  DWORD CopyDeviceId(std::span<BYTE> out, DWORD& returned);
};

// The USB port monitor's name.
inline constexpr std::u16string_view kUsbMonitorName = u"USB Monitor";

// Connects a device to a port of the named monitor (a port connected again gets the new device and
// monitor). False when the machine already has the most monitors it can make (8).
bool ConnectPort(std::u16string_view monitorName, std::u16string_view portName, std::shared_ptr<PortDevice> device);
// A port of the USB monitor ("USB001", "LPT_USB1", "USBPRN1", ...).
void ConnectUsbPort(std::u16string_view portName, std::shared_ptr<PortDevice> device);
void DisconnectPort(std::u16string_view portName);

// The monitor tables the spooler hands to a language monitor's OpenPortEx: the named monitor's (made
// at first use; null when no more can be made), the USB monitor's, and the one whose ports include
// `portName` (or null). The tables live as long as the process.
MONITOR* PortMonitorNamed(std::u16string_view monitorName);
MONITOR* UsbPortMonitor();
MONITOR* PortMonitorFor(std::u16string_view portName);

}  // namespace tova::spooler
