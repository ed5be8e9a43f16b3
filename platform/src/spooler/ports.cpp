// Ports: the local port monitor's list (values of HKLM "...\Windows NT\CurrentVersion\Ports", in
// the order they were added) and the ports other monitors keep under their key
// ("...\Print\Monitors\<monitor>\Ports\<port>" with "Description" and "Port Type").
#include "spooler/spooler_p.h"
#include "win/text.h"

namespace tova::spooler {
namespace {

// Lists, finds, adds and deletes printer ports kept in the registry. AllPorts merges the local
// monitor's values with the port keys of the other monitors into PortRecords, and the existence
// check, the deletion and EnumPortsW all read that one list. Adding and deleting need an
// administrator and hold a Session from the lookup through the write.
constexpr const char16_t* kDescription = u"Description";
constexpr const char16_t* kPortType = u"Port Type";

struct PortRecord {
  std::u16string name;
  std::u16string monitor;
  std::u16string description;
  DWORD type;
};

std::u16string MonitorPortsKey(std::u16string_view monitor) {
  return std::u16string(kMonitorsKey) + u"\\" + std::u16string(monitor) + u"\\Ports";
}

// A key that cannot be opened is passed over, so the result holds what was readable and no error
// is reported.
std::vector<PortRecord> AllPorts() {
  std::vector<PortRecord> out;
  registry::Key local;
  if (local.Open(HKEY_LOCAL_MACHINE, kLocalPortsKey, KEY_READ) == ERROR_SUCCESS) {
    for (auto& name : local.ValueNames()) {
      auto upper = Upper(name);
      // "LPT1:" and "com2:" are listed as read and write, "FILE:" as write only; the stored name
      // keeps its own case.
      bool twoWay = upper.starts_with(u"LPT") || upper.starts_with(u"COM");
      out.push_back({name, std::u16string(kLocalMonitor), std::u16string(kLocalMonitor),
                     twoWay ? PORT_TYPE_WRITE | PORT_TYPE_READ : PORT_TYPE_WRITE});
    }
  }
  registry::Key monitors;
  if (monitors.Open(HKEY_LOCAL_MACHINE, kMonitorsKey, KEY_READ) != ERROR_SUCCESS) return out;
  for (auto& monitor : monitors.SubKeys()) {
    // The local ports were already taken from their own key above.
    if (EqualNoCase(monitor, kLocalMonitor)) continue;
    registry::Key ports;
    if (ports.Open(HKEY_LOCAL_MACHINE, MonitorPortsKey(monitor), KEY_READ) != ERROR_SUCCESS) continue;
    for (auto& name : ports.SubKeys()) {
      registry::Key port;
      if (port.Open(ports.get(), name, KEY_READ) != ERROR_SUCCESS) continue;
      out.push_back(
          {name, monitor, port.String(kDescription).value_or(u""), port.Dword(kPortType).value_or(PORT_TYPE_WRITE)});
    }
  }
  return out;
}

// Takes the first match without regard to case; local ports are listed first, so they win over a
// port of the same name elsewhere.
std::optional<PortRecord> FindPort(std::u16string_view name) {
  for (auto& p : AllPorts())
    if (EqualNoCase(p.name, name)) return p;
  return std::nullopt;
}

}  // namespace

bool PortExists(std::u16string_view port) { return FindPort(port).has_value(); }

BOOL AddPortForMonitor(std::u16string_view portName, std::u16string_view monitorName, std::u16string_view description,
                       DWORD portType) {
  if (!ValidKeyName(portName) || !ValidKeyName(monitorName)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!registry::CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  Session session;
  // The check spans all monitors, so a port name added here is unique across them, not just under
  // its own monitor.
  if (PortExists(portName)) return Fail(ERROR_ALREADY_EXISTS, FALSE);
  registry::Key key;
  LONG rc;
  if (EqualNoCase(monitorName, kLocalMonitor)) {
    rc = key.Create(HKEY_LOCAL_MACHINE, kLocalPortsKey, KEY_ALL_ACCESS);
    // A local port is nothing but a value name; its description and type are not stored, since
    // AllPorts derives both.
    if (rc == ERROR_SUCCESS) rc = key.SetString(portName, u"");
  } else {
    rc =
        key.Create(HKEY_LOCAL_MACHINE, MonitorPortsKey(monitorName) + u"\\" + std::u16string(portName), KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS) rc = key.SetString(kDescription, description);
    if (rc == ERROR_SUCCESS) rc = key.SetDword(kPortType, portType);
  }
  return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}

BOOL DeletePortForMonitor(std::u16string_view portName) {
  if (!registry::CallerIsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
  Session session;
  auto port = FindPort(portName);
  if (!port) return Fail(ERROR_UNKNOWN_PORT, FALSE);
  LONG rc;
  // An exact comparison is enough: AllPorts fills in kLocalMonitor itself and skips a monitor key
  // that differs from it only in case.
  if (port->monitor == kLocalMonitor) {
    registry::Key key;
    rc = key.Open(HKEY_LOCAL_MACHINE, kLocalPortsKey, KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key.get(), port->name.c_str());
  } else {
    // Uses the monitor and port names as found in the registry, not the caller's spelling, and
    // removes the port's key with its values.
    rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (MonitorPortsKey(port->monitor) + u"\\" + port->name).c_str());
  }
  return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}

}  // namespace tova::spooler

using namespace tova::spooler;
using tova::Fail;

BOOL EnumPortsW(LPCWSTR serverName, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) {
  if (!returned) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *returned = 0;
  if (!ServerNameIsLocal(serverName)) return Fail(ERROR_INVALID_NAME, FALSE);
  if (level != 1 && level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
  Session session;
  auto ports = AllPorts();
  std::size_t recordSize = level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W);
  BOOL ok = Deliver(buffer, size, needed, ports.size() * recordSize, [&](Packer& p) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (level == 1) {
        p.Put(i, PORT_INFO_1W{p.String(ports[i].name)});
      } else {
        PORT_INFO_2W info{};
        info.pPortName = p.String(ports[i].name);
        info.pMonitorName = p.String(ports[i].monitor);
        info.pDescription = p.String(ports[i].description);
        info.fPortType = ports[i].type;
        p.Put(i, info);
      }
    }
  });
  // Set only on success, so a call that fails for lack of room leaves the count at 0.
  if (ok) *returned = DWORD(ports.size());
  return ok;
}
