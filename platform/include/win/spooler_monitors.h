// Language monitors hosted by the spooler.
//
// A printer driver names its language monitor (DRIVER_INFO_3 pMonitorName). A monitor is registered as
// the key "System\CurrentControlSet\Control\Print\Monitors\<name>" below HKLM, whose REG_SZ value
// "Driver" names its library. At the first job of a printer whose driver names a registered monitor
// the spooler loads that library by name, calls its `InitializeMonitorEx`(registry root of the monitor,
// MONITOR*) once, and opens the printer's port with the monitor's OpenPortEx (handing it the table of
// the port monitor that serves the port). The port stays open for later jobs; it is closed (ClosePort)
// when a printer on it is deleted or moves to another port (here or, seen before the next job, in
// another program), when the machine root changes and by CloseLanguageMonitors.
//
// Every job of such a printer goes StartDocPort(port, printer, job id, 1, DOC_INFO_1) / WritePort until
// all is taken (FALSE: the job fails) / EndDocPort. A job cancelled while it prints gets no further
// writes; EndDocPort ends it. GetPrinterDataW of a value that the printer does not hold goes to the
// monitor's GetPrinterDataFromPort(port, 0, value, ...). The spooler holds none of its locks while it
// calls a monitor, so a monitor may call the spooler (OpenPrinterW, GetJobW, SetJobW) from any thread.
// A printer whose driver names no monitor, or one that is not registered (no key, or an empty
// "Driver"), prints straight to the port monitor. A registered monitor that cannot be loaded or
// initialised, or that does not open the port, fails the job with its error.
//
// On a Windows 95/98/Me machine (the driver registered for "Windows 4.0") the monitor is an 8-bit one:
// its `InitializeMonitorEx`(8-bit registry root, MONITOR_9X*) fills the 13-slot table, and every name
// it is handed (port, printer, document, value) is in the ANSI code page. Its OpenPortEx gets an 8-bit
// view of the spooler's port monitors, which opens a port by its 8-bit name.
#pragma once

#include <string_view>

#include "win/base.h"

namespace tova::spooler {

inline constexpr std::u16string_view kLanguageMonitorsKey = u"System\\CurrentControlSet\\Control\\Print\\Monitors";

// Registers a monitor: its key with "Driver" = `library`. A registry error code.
LONG RegisterLanguageMonitor(std::u16string_view name, std::u16string_view library);

// Closes every port held open at a language monitor. The monitors stay loaded and initialised for the
// life of the process (as a spooler keeps its monitors), or until the machine root changes: a monitor
// unloaded while the process runs would take the loader's lock before its own, the opposite of its
// initialisation, which loads its libraries under its own lock.
void CloseLanguageMonitors();

// Closes every port held open at a language monitor and unloads the monitors, for a program that ends
// while its machine root still stands (a monitor still loaded when the process exits detaches only at
// exit, after the libraries it uses may be gone). The next job loads its monitor again.
void UnloadLanguageMonitors();

}  // namespace tova::spooler
