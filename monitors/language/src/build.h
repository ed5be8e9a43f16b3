// What differs between the language monitor's builds: TOVM2LMN (NT 4.0) and TOVM2LMK (Windows
// 2000/XP) use UTF-16 names, the 14-slot monitor table, the NT-family port manager TOVM2PTN and the
// VX-20's NT-family status manager TOVM2SMN; TOVM2LM (Windows 95/98/Me) uses 8-bit names, the
// 13-slot table, TOVM2PT and TOVM2SM, and converts a page's UTF-16 form name to the ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "engine/engine_table.h"
#include "statusmgr/sm_spl.h"
#include "win/base.h"
#include "win/monitor.h"
#include "win/spooler.h"

namespace tova::lm {

#if defined(TOVA_OS_9X)
using Char = char;
using MonitorTable = MONITOR_9X;
using EngineTable = EngineManagerTableA;
using JobInfo2 = JOB_INFO_2A;
using SmPort = SmSplPortA;
using SmCallbacks = SMSPL_CALLBACKSA;
inline constexpr const char16_t* kStatusManager = u"TOVM2SM";
inline constexpr const char16_t* kPortManager = u"TOVM2PT";
#else
using Char = WCHAR;
using MonitorTable = MONITOR;
using EngineTable = EngineManagerTable;
using JobInfo2 = JOB_INFO_2W;
using SmPort = SmSplPort;
using SmCallbacks = SMSPL_CALLBACKS;
// No Windows 2000/XP status manager of its own exists for the VX-20: both NT-family builds bind the
// NT-family one.
inline constexpr const char16_t* kStatusManager = u"TOVM2SMN";
inline constexpr const char16_t* kPortManager = u"TOVM2PTN";
#endif

using Str = Char*;
using String = std::basic_string<Char>;
using View = std::basic_string_view<Char>;

using PFN_SmInit = BOOL (*)(const SmCallbacks* callbacks);
using PFN_SmOpenPrinter = BOOL (*)(const Char* printerName, const Char* portName, HANDLE port, MonitorTable* monitor,
                                   SmPort** instance);
using PFN_SmClosePort = BOOL (*)(const Char* portName);
using PFN_SmTerminate = BOOL (*)();
using PFN_InitializeMonitorEx = BOOL (*)(Str registryRoot, MonitorTable* monitor);

}  // namespace tova::lm
