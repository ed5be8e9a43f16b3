// The spooler's USB and compliant network port monitors: each port is connected to a device object
// (tova::spooler::PortDevice) that plays the far side of the cable.
#include <map>
#include <mutex>

#include "spooler/spooler_p.h"
#include "win/portmonitors.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

enum class Kind { Usb, Network };

struct Connection {
  Kind kind;
  std::shared_ptr<PortDevice> device;
};

struct Ports {
  std::mutex lock;
  std::map<std::u16string, Connection> byName;  // upper-cased port name
};
Ports& ports() {
  static auto* p = new Ports;
  return *p;
}

constexpr DWORD kHandleMagic = 0x4D4E4F50;  // "PONM"
constexpr DWORD kIoctlParQueryDeviceId = 0x16000C;
constexpr DWORD kPortCtlReset = 7;
constexpr DWORD kPortCtlGetDeviceId = 17;
constexpr DWORD kPortCtlAcquire = 1035;
constexpr DWORD kPortCtlRelease = 1036;

struct PortHandle {
  DWORD magic = kHandleMagic;
  Kind kind;
  std::shared_ptr<PortDevice> device;
  COMMTIMEOUTS timeouts{};
};

PortHandle* FromHandle(HANDLE h) {
  auto* p = static_cast<PortHandle*>(h);
  if (!p || p->magic != kHandleMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

BOOL Result(DWORD error) {
  if (error == ERROR_SUCCESS) return TRUE;
  return tova::Fail(error, FALSE);
}

// A network device that cannot be reached fails every call with the monitor's own error.
bool Unreachable(PortHandle* p) { return p->kind == Kind::Network && !p->device->Reachable(); }

BOOL OpenPortOf(Kind kind, LPWSTR name, PHANDLE handle) {
  if (!name || !handle) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::shared_ptr<PortDevice> device;
  {
    auto& p = ports();
    std::lock_guard g(p.lock);
    auto it = p.byName.find(Upper(std::u16string_view(name, BoundedLength(name, 256))));
    if (it == p.byName.end() || it->second.kind != kind) return tova::Fail(ERROR_FILE_NOT_FOUND, FALSE);
    device = it->second.device;
  }
  if (kind == Kind::Network && !device->Reachable()) return tova::Fail(kNetworkUnreachable, FALSE);
  auto* h = new PortHandle;
  h->kind = kind;
  h->device = std::move(device);
  *handle = h;
  return TRUE;
}

BOOL UsbOpenPort(LPWSTR name, PHANDLE handle) { return OpenPortOf(Kind::Usb, name, handle); }
BOOL NetOpenPort(LPWSTR name, PHANDLE handle) { return OpenPortOf(Kind::Network, name, handle); }

BOOL StartDocPort(HANDLE h, LPWSTR, DWORD, DWORD, LPBYTE) {
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  if (Unreachable(p)) return tova::Fail(kNetworkUnreachable, FALSE);
  return TRUE;
}

BOOL WritePort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD written) {
  if (written) *written = 0;
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  if (!buffer && size) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (Unreachable(p)) return tova::Fail(kNetworkUnreachable, FALSE);
  DWORD done = 0;
  DWORD error = p->device->Write(std::span<const BYTE>(buffer, size), done);
  if (written) *written = std::min(done, size);
  return Result(error);
}

BOOL ReadPort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD read) {
  if (read) *read = 0;
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  if (!buffer && size) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (Unreachable(p)) return tova::Fail(kNetworkUnreachable, FALSE);
  DWORD done = 0;
  DWORD error = p->device->Read(std::span<BYTE>(buffer, size), done);
  if (read) *read = std::min(done, size);
  return Result(error);
}

BOOL EndDocPort(HANDLE h) { return FromHandle(h) ? TRUE : FALSE; }

BOOL ClosePort(HANDLE h) {
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  p->magic = 0;
  delete p;
  return TRUE;
}

BOOL GetPrinterDataFromPort(HANDLE h, DWORD controlId, LPWSTR, LPWSTR, DWORD, LPWSTR outBuffer, DWORD outSize,
                            LPDWORD returned) {
  if (returned) *returned = 0;
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  if (Unreachable(p)) return tova::Fail(kNetworkUnreachable, FALSE);
  if (p->kind == Kind::Network) {
    if (controlId == kPortCtlAcquire) return Result(p->device->Acquire());
    if (controlId == kPortCtlRelease) return Result(p->device->Release());
    return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (controlId == kPortCtlReset) return TRUE;
  if (controlId == kIoctlParQueryDeviceId || controlId == kPortCtlGetDeviceId) {
    std::string id = p->device->DeviceId();
    if (returned) *returned = DWORD(id.size());
    if (!outBuffer || outSize < id.size()) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::copy(id.begin(), id.end(), reinterpret_cast<char*>(outBuffer));
    return TRUE;
  }
  return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL SetPortTimeOuts(HANDLE h, LPCOMMTIMEOUTS timeouts, DWORD) {
  PortHandle* p = FromHandle(h);
  if (!p) return FALSE;
  if (timeouts) p->timeouts = *timeouts;
  return TRUE;
}

MONITOR MakeTable(BOOL (*open)(LPWSTR, PHANDLE)) {
  MONITOR m{};
  m.pfnOpenPort = open;
  m.pfnStartDocPort = StartDocPort;
  m.pfnWritePort = WritePort;
  m.pfnReadPort = ReadPort;
  m.pfnEndDocPort = EndDocPort;
  m.pfnClosePort = ClosePort;
  m.pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
  m.pfnSetPortTimeOuts = SetPortTimeOuts;
  return m;
}

void Connect(Kind kind, std::u16string_view portName, std::shared_ptr<PortDevice> device) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  p.byName[Upper(portName)] = Connection{kind, std::move(device)};
}

}  // namespace

void ConnectUsbPort(std::u16string_view portName, std::shared_ptr<PortDevice> device) {
  Connect(Kind::Usb, portName, std::move(device));
}

void ConnectNetworkPort(std::u16string_view portName, std::shared_ptr<PortDevice> device) {
  Connect(Kind::Network, portName, std::move(device));
  const std::u16string path =
      std::u16string(kMonitorsKey) + u"\\" + std::u16string(kNetworkMonitorName) + u"\\" + std::u16string(portName);
  registry::Key key;
  if (key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS) == ERROR_SUCCESS) key.SetDword(u"TOVACompliant", 3);
}

void DisconnectPort(std::u16string_view portName) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  p.byName.erase(Upper(portName));
}

MONITOR* UsbPortMonitor() {
  static MONITOR m = MakeTable(UsbOpenPort);
  return &m;
}

MONITOR* NetworkPortMonitor() {
  static MONITOR m = MakeTable(NetOpenPort);
  return &m;
}

MONITOR* PortMonitorFor(std::u16string_view portName) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  auto it = p.byName.find(Upper(portName));
  if (it == p.byName.end()) return nullptr;
  return it->second.kind == Kind::Usb ? UsbPortMonitor() : NetworkPortMonitor();
}

}  // namespace tova::spooler
