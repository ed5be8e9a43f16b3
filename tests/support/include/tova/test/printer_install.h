// Printers installed by hand for tests whose subject reads only the spooler's records of them: the
// driver registered as an installation registers it (its files are not copied) and a printer added
// on a port. Tests that need the driver's files installed use Vx20MachineTest (tova/test/machine.h).
#pragma once

#include <string>

#include "win/base.h"

namespace tova::test {

inline constexpr char16_t kVx20DriverName[] = u"Zerak VX-20";
inline constexpr char16_t kVx20MonitorName[] = u"TOVM2 Monitor";

// A printer driver's level-3 information. Empty texts are left out of the registration (the spooler's
// defaults apply); an empty data file is the driver file.
struct DriverRecord {
  std::u16string name = kVx20DriverName;
  DWORD version = 2;
  std::u16string environment;
  std::u16string driverPath;
  std::u16string dataFile;
  std::u16string configFile;
  std::u16string monitor;
  std::u16string defaultDataType;
  bool operator==(const DriverRecord&) const = default;
};

// The VX-20's Windows NT 4.0 driver as its installation registers it: version 2, TOVM2N.DLL with
// TOVM2UIN.DLL in "C:\WINNT\system32\spool\drivers\w32x86\2", naming the language monitor, RAW.
DriverRecord Nt4Driver();
// The Windows 2000/XP driver: version 3, TOVM2K.DLL with TOVM2UIK.DLL in "...\w32x86\3", naming the
// language monitor.
DriverRecord W2kDriver();
// The Windows 95/98/Me driver under "Windows 4.0": `file` (as given, without a folder as the
// installation writes it) with TOVM2UI.DLL, naming `monitor`, RAW.
DriverRecord Win9xDriver(std::u16string file = u"TOVM2.DRV", std::u16string monitor = kVx20MonitorName);

// Registers `driver` (AddPrinterDriverW at level 3). False with the spooler's last error when refused.
bool RegisterDriver(const DriverRecord& driver);

// A printer's level-2 information for AddPrinterW, printed through WinPrint.
struct PrinterRecord {
  std::u16string name = u"VX-20";
  std::u16string port = u"LPT1:";
  std::u16string driver = kVx20DriverName;
  // Shared under this name when not empty.
  std::u16string shareName;
};

// Adds `printer` (AddPrinterW at level 2). The handle AddPrinterW returns goes to `opened` when it is
// given (the caller closes it) and is closed otherwise. False with the spooler's last error when refused.
bool AddPrinter(const PrinterRecord& printer, HANDLE* opened = nullptr);

}  // namespace tova::test
