// Per-port settings: Mode, Speed, ProtocolTimeout, DataTimeout, DmaTimeout and LoopCount in the
// port's subkey of the monitor key, read at every link open.
#include <string>

#include "extension.h"
#include "portdriver/portctl.h"
#include "win/registry.h"

namespace tova::portdriver {

using namespace tova::portctl;

// Both limits are allowed. These checks decide whether a registry value is used or replaced by its
// default.
bool TimeoutInRange(ULONG ms) { return ms >= kMinTimeout && ms <= kMaxTimeout; }
bool LoopCountInRange(ULONG count) { return count <= kMaxLoopCount; }
bool SpeedInRange(ULONG speed) { return speed <= kMaxSpeed; }

void ReadSettings(PDEVICE_EXTENSION ext) {
  // The variables start at their defaults because the result of the query is ignored. The def
  // copies serve the table, which stores them for a single value that is missing.
  ULONG mode = kDefaultDriverMode, speed = kDefaultSpeed, protocol = kDefaultProtocolTimeout,
        data = kDefaultDataTimeout, dma = kDefaultDmaTimeout, loops = kDefaultLoopCount;
  ULONG defMode = kDefaultDriverMode, defSpeed = kDefaultSpeed, defProtocol = kDefaultProtocolTimeout,
        defData = kDefaultDataTimeout, defDma = kDefaultDmaTimeout, defLoops = kDefaultLoopCount;
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Mode"), &mode, REG_DWORD, &defMode, sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Speed"), &speed, REG_DWORD, &defSpeed, sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ProtocolTimeout"), &protocol, REG_DWORD, &defProtocol,
       sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"DataTimeout"), &data, REG_DWORD, &defData,
       sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"DmaTimeout"), &dma, REG_DWORD, &defDma, sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"LoopCount"), &loops, REG_DWORD, &defLoops,
       sizeof(ULONG)},
      {}};
  // Building the path allocates and may throw; OpenPort catches that to give the port back before
  // passing it on.
  std::u16string path = u"\\Registry\\Machine\\" + std::u16string(kMonitorKey) + u"\\";
  // Stops at the first zero or at the end of the array, so a name that fills PortName needs no
  // terminator.
  for (WCHAR c : ext->PortName) {
    if (!c) break;
    path += c;
  }
  // A missing key leaves every value at its default.
  RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path.c_str(), table, nullptr, nullptr);
  // Stored unchecked, because SelectMode accepts any number and treats those other than 1 and 2 as
  // a wish for the best mode.
  ext->RequestedMode = mode;
  // A value out of range is replaced by its default and not moved to the nearest limit, here and
  // in the lines below.
  ext->SpeedFloor = SpeedInRange(speed) ? speed : kDefaultSpeed;
  ext->ProtocolTimeout = TimeoutInRange(protocol) ? protocol : kDefaultProtocolTimeout;
  ext->DataTimeout = TimeoutInRange(data) ? data : kDefaultDataTimeout;
  ext->DmaTimeout = TimeoutInRange(dma) ? dma : kDefaultDmaTimeout;
  ext->LoopCount = LoopCountInRange(loops) ? loops : kDefaultLoopCount;
}

}  // namespace tova::portdriver
