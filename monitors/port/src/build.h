// What differs between the port manager's builds: TOVM2PTN (NT family: UTF-16 names, 14-slot
// monitor table, the NT port driver with device control codes) and TOVM2PT (Windows 95/98/Me:
// 8-bit names, 13-slot table, the port VxD that takes the control numbers themselves).
#pragma once

#include "win/monitor.h"

namespace tova::portmanager {

#if defined(TOVA_OS_9X)
using Char = char;
using MonitorTable = MONITOR_9X;
inline constexpr const char* kDeviceFormat = "\\\\.\\TOVM2LP%d.VXD";
inline constexpr bool kMapsControlCodes = false;
#else
using Char = WCHAR;
using MonitorTable = MONITOR;
inline constexpr const char* kDeviceFormat = "\\\\.\\TOVM2LP%d";
inline constexpr bool kMapsControlCodes = true;
#endif
using Str = Char*;

}  // namespace tova::portmanager
