// Printers installed by hand for tests.
#include "tova/test/printer_install.h"

#include "win/spooler.h"

namespace tova::test {

namespace {

// The trailing backslash lets file names be appended directly.
constexpr char16_t kNt4Folder[] = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
constexpr char16_t kW2kFolder[] = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\";

// The text's characters for a structure field; null for an empty text.
LPWSTR Field(const std::u16string& text) { return text.empty() ? nullptr : const_cast<LPWSTR>(text.c_str()); }

}  // namespace

// Name and version keep the defaults of DriverRecord. The environment and data file stay empty;
// RegisterDriver turns the first into null and replaces the second with the driver path.
DriverRecord Nt4Driver() {
  const std::u16string folder = kNt4Folder;
  return {.driverPath = folder + u"TOVM2N.DLL",
          .configFile = folder + u"TOVM2UIN.DLL",
          .monitor = kVx20MonitorName,
          .defaultDataType = u"RAW"};
}

// No default data type is set, so the registration passes null for it.
DriverRecord W2kDriver() {
  const std::u16string folder = kW2kFolder;
  return {.version = 3,
          .driverPath = folder + u"TOVM2K.DLL",
          .configFile = folder + u"TOVM2UIK.DLL",
          .monitor = kVx20MonitorName};
}

DriverRecord Win9xDriver(std::u16string file, std::u16string monitor) {
  return {.version = 0,
          .environment = u"Windows 4.0",
          .driverPath = std::move(file),
          .configFile = u"TOVM2UI.DLL",
          .monitor = std::move(monitor),
          .defaultDataType = u"RAW"};
}

// The structure only borrows the strings of `driver`, which must therefore stay alive and
// unchanged until the call returns.
bool RegisterDriver(const DriverRecord& driver) {
  DRIVER_INFO_3W info{};
  info.cVersion = driver.version;
  info.pName = Field(driver.name);
  info.pEnvironment = Field(driver.environment);
  info.pDriverPath = Field(driver.driverPath);
  // For Nt4Driver() the data file thus becomes the full path of TOVM2N.DLL.
  info.pDataFile = Field(driver.dataFile.empty() ? driver.driverPath : driver.dataFile);
  info.pConfigFile = Field(driver.configFile);
  info.pMonitorName = Field(driver.monitor);
  info.pDefaultDataType = Field(driver.defaultDataType);
  return AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&info));
}

// As in RegisterDriver, the structure points into the record's own strings. Empty names are passed
// as null rather than as empty texts.
bool AddPrinter(const PrinterRecord& printer, HANDLE* opened) {
  PRINTER_INFO_2W info{};
  info.pPrinterName = Field(printer.name);
  info.pPortName = Field(printer.port);
  info.pDriverName = Field(printer.driver);
  info.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
  // The shared attribute and the share name are set together; without a name the printer stays
  // unshared.
  if (!printer.shareName.empty()) {
    info.Attributes |= PRINTER_ATTRIBUTE_SHARED;
    info.pShareName = Field(printer.shareName);
  }
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  // `opened` is left untouched on failure, so callers should initialise their handle.
  if (!h) return false;
  // Exactly one side ends up owning the handle: the caller when `opened` is given, otherwise this
  // function, which closes it while the printer itself remains.
  if (opened)
    *opened = h;
  else
    ClosePrinter(h);
  return true;
}

}  // namespace tova::test
