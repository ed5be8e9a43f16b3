// What differs between the engine manager's builds: the NT family (TOVM2EMN, UTF-16 strings,
// 14-slot monitor table) and Windows 95/98/Me (TOVM2EM, 8-bit strings, 13-slot monitor table,
// compile definition TOVA_OS_9X). Everything else is one source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/engine_table.h"

namespace tova::engine {

#ifdef TOVA_OS_9X
using TChar = char;
using MonitorTable = MONITOR_9X;
using JobInfo2 = JOB_INFO_2A;
using DocInfo1 = DOC_INFO_1A;
using DocInfo2 = DOC_INFO_2A;
using OperationTable = EngineManagerTableA;
inline constexpr bool kNtFamily = false;
#else
using TChar = WCHAR;
using MonitorTable = MONITOR;
using JobInfo2 = JOB_INFO_2W;
using DocInfo1 = DOC_INFO_1W;
using DocInfo2 = DOC_INFO_2W;
using OperationTable = EngineManagerTable;
inline constexpr bool kNtFamily = true;
#endif

using TString = std::basic_string<TChar>;
using TStringView = std::basic_string_view<TChar>;
using Block = StatusBlockT<TChar>;
using StatusCallback = OperationTable::StatusCallback;

// Characters of the device-ID buffer (UTF-16 units on the NT family, bytes on 95/98/Me).
inline constexpr std::size_t kDeviceIdChars = 256;

}  // namespace tova::engine
