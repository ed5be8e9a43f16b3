// The spooler's own port monitors: each port is connected to a device object
// (tova::spooler::PortDevice) that plays the far side of the cable. Port handles live in the layer's
// handle table.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "spooler/spooler_p.h"
#include "win/handles.h"
#include "win/portmonitors.h"
#include "win/text.h"

namespace tova::spooler {

// Links port names to device objects and serves them through MONITOR callback tables, one table
// per monitor name. ConnectPort files a device under its port name and monitor slot in a
// process-wide state guarded by one lock. Opening a port through a table finds the device there
// and wraps it in a PortHandle; the later calls work from that handle alone and take no lock here.
// A slot, once given to a monitor name, is kept, so table pointers handed out stay valid.
DWORD PortDevice::CopyDeviceId(std::span<BYTE> out, DWORD& returned) {
  std::string id = DeviceId();
  returned = DWORD(id.size());
  // The size is set before this check, so a short buffer still learns it: a 40-byte id and 16
  // bytes of room give returned = 40 and nothing copied.
  if (out.size() < id.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(id.begin(), id.end(), out.begin());
  return ERROR_SUCCESS;
}

DWORD PortDevice::Control(DWORD controlId, std::span<const BYTE>, std::span<BYTE> out, DWORD& returned) {
  returned = 0;
  if (controlId == kQueryDeviceId) return CopyDeviceId(out, returned);
  return ERROR_INVALID_PARAMETER;
}

namespace {

constexpr std::size_t kMaxMonitors = 8;

struct Connection {
  std::size_t monitor;
  std::shared_ptr<PortDevice> device;
};

struct Ports {
  std::mutex lock;
  std::map<std::u16string, Connection> byName;     // upper-cased port name
  std::array<std::u16string, kMaxMonitors> names;  // upper-cased monitor names, in slot order
  std::size_t monitors = 0;
  // Callers keep pointers into this array after the lock is released, so its elements must not
  // move; a growing vector would break them.
  std::array<MONITOR, kMaxMonitors> tables{};
};
// Allocated once and not destroyed, so the lock and tables remain usable during process exit.
Ports& ports() {
  static auto* p = new Ports;
  return *p;
}

// Shares ownership of the device, so an open handle keeps working on it after DisconnectPort or a
// reconnect under the same name.
struct PortHandle final : HandleObject {
  std::shared_ptr<PortDevice> device;
  COMMTIMEOUTS timeouts{};
};

std::shared_ptr<PortHandle> FromHandle(HANDLE h) {
  auto p = LookupHandleAs<PortHandle>(h);
  if (!p) RecordError(ERROR_INVALID_HANDLE);
  return p;
}

BOOL Result(DWORD error) {
  if (error == ERROR_SUCCESS) return TRUE;
  return Fail(error, FALSE);
}

BOOL OpenPortOf(std::size_t monitor, LPWSTR name, PHANDLE handle) {
  if (!name || !handle) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  std::shared_ptr<PortDevice> device;
  {
    // The lock covers the lookup only; the device is asked whether it is reachable after the
    // release, so a slow device does not hold up other ports.
    auto& p = ports();
    std::lock_guard g(p.lock);
    auto it = p.byName.find(Upper(std::u16string_view(name, BoundedLength(name, 256))));
    // A port of another monitor counts as not found: one connected under slot 1 cannot be opened
    // through slot 0's table.
    if (it == p.byName.end() || it->second.monitor != monitor) return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    device = it->second.device;
  }
  if (DWORD error = device->UnreachableError()) return Fail(error, FALSE);
  auto h = std::make_shared<PortHandle>();
  h->device = std::move(device);
  HANDLE value = InsertHandle(std::move(h));
  if (!value) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  *handle = value;
  return TRUE;
}

// The open callback gets no monitor argument, so the slot is built into the function:
// OpenPortSlot<3> calls OpenPortOf(3, name, handle).
template <std::size_t N>
BOOL OpenPortSlot(LPWSTR name, PHANDLE handle) {
  return OpenPortOf(N, name, handle);
}

template <std::size_t... N>
constexpr std::array<BOOL (*)(LPWSTR, PHANDLE), sizeof...(N)> MakeOpens(std::index_sequence<N...>) {
  return {OpenPortSlot<N>...};
}
constexpr auto kOpens = MakeOpens(std::make_index_sequence<kMaxMonitors>());

BOOL StartDocPort(HANDLE h, LPWSTR, DWORD, DWORD, LPBYTE) {
  auto p = FromHandle(h);
  if (!p) return FALSE;
  return Result(p->device->UnreachableError());
}

BOOL WritePort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD written) {
  if (written) *written = 0;
  auto p = FromHandle(h);
  if (!p) return FALSE;
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DWORD error = p->device->UnreachableError()) return Fail(error, FALSE);
  DWORD done = 0;
  DWORD error = p->device->Write(std::span<const BYTE>(buffer, size), done);
  // The count is reported even when Write fails, so partial progress shows, and it is capped at
  // what the caller asked for.
  if (written) *written = std::min(done, size);
  return Result(error);
}

BOOL ReadPort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD read) {
  if (read) *read = 0;
  auto p = FromHandle(h);
  if (!p) return FALSE;
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DWORD error = p->device->UnreachableError()) return Fail(error, FALSE);
  DWORD done = 0;
  DWORD error = p->device->Read(std::span<BYTE>(buffer, size), done);
  if (read) *read = std::min(done, size);
  return Result(error);
}

// StartDocPort keeps no state, so there is only the handle to check.
BOOL EndDocPort(HANDLE h) { return FromHandle(h) ? TRUE : FALSE; }

BOOL ClosePort(HANDLE h) {
  if (!CloseHandleAs<PortHandle>(h)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

BOOL GetPrinterDataFromPort(HANDLE h, DWORD controlId, LPWSTR, LPWSTR in, DWORD inSize, LPWSTR out, DWORD outSize,
                            LPDWORD returned) {
  if (returned) *returned = 0;
  auto p = FromHandle(h);
  if (!p) return FALSE;
  if (!in && inSize) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (DWORD error = p->device->UnreachableError()) return Fail(error, FALSE);
  DWORD got = 0;
  std::span<const BYTE> input(reinterpret_cast<const BYTE*>(in), in ? inSize : 0);
  // A null buffer becomes an empty span whatever outSize says. Both sizes are in bytes despite the
  // LPWSTR types.
  std::span<BYTE> output(reinterpret_cast<BYTE*>(out), out ? outSize : 0);
  DWORD error = p->device->Control(controlId, input, output, got);
  // Not capped like the count in WritePort, because for a short buffer it is the size needed.
  if (returned) *returned = got;
  return Result(error);
}

BOOL SetPortTimeOuts(HANDLE h, LPCOMMTIMEOUTS timeouts, DWORD) {
  auto p = FromHandle(h);
  if (!p) return FALSE;
  if (timeouts) p->timeouts = *timeouts;
  return TRUE;
}

// The tables differ only in the open function; the other callbacks find their device through the
// handle.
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

// The slot of a monitor name, made when `make` (lock held); kMaxMonitors when there is none.
std::size_t MonitorSlotLocked(Ports& p, std::u16string_view monitorName, bool make) {
  std::u16string upper = Upper(monitorName);
  for (std::size_t i = 0; i < p.monitors; ++i)
    if (p.names[i] == upper) return i;
  if (!make || p.monitors == kMaxMonitors) return kMaxMonitors;
  std::size_t i = p.monitors++;
  p.names[i] = std::move(upper);
  p.tables[i] = MakeTable(kOpens[i]);
  return i;
}

}  // namespace

// Connecting a known port name replaces its device and monitor for later opens. It fails only for
// a new monitor name when the slots are used up.
bool ConnectPort(std::u16string_view monitorName, std::u16string_view portName, std::shared_ptr<PortDevice> device) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  std::size_t slot = MonitorSlotLocked(p, monitorName, true);
  if (slot == kMaxMonitors) return false;
  p.byName[Upper(portName)] = Connection{slot, std::move(device)};
  return true;
}

void ConnectUsbPort(std::u16string_view portName, std::shared_ptr<PortDevice> device) {
  ConnectPort(kUsbMonitorName, portName, std::move(device));
}

void DisconnectPort(std::u16string_view portName) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  p.byName.erase(Upper(portName));
}

// Makes the slot for an unknown name, so a table can be fetched before its first port is
// connected. PortMonitorFor, in contrast, only looks up.
MONITOR* PortMonitorNamed(std::u16string_view monitorName) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  std::size_t slot = MonitorSlotLocked(p, monitorName, true);
  return slot == kMaxMonitors ? nullptr : &p.tables[slot];
}

MONITOR* UsbPortMonitor() { return PortMonitorNamed(kUsbMonitorName); }

MONITOR* PortMonitorFor(std::u16string_view portName) {
  auto& p = ports();
  std::lock_guard g(p.lock);
  auto it = p.byName.find(Upper(portName));
  if (it == p.byName.end()) return nullptr;
  return &p.tables[it->second.monitor];
}

}  // namespace tova::spooler
