/*
 * Exercises the spooler calls for drivers, printers, printer data, ports and forms from the
 * caller's side, checking buffer sizing, error codes, access rights and what lands in the
 * registry. The tests share a fixture that sets up a machine root and picks the Windows flavour.
 * Its helpers register a driver, then a printer that names it, and read records back with a size
 * query followed by a fetch. That order matters, because a printer naming an unregistered driver
 * is refused. Returned records hold pointers into the byte buffer they came in, so the buffer has
 * to outlive each use of them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tova/test/machine.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"
#include "win/text.h"

namespace {

using Bytes = std::vector<BYTE>;
// Driver and printer carry the same text, so a registry path or level 1 description that contains
// it twice is not a mistake.
constexpr const char16_t* kDriver = u"Zerak VX-20";
constexpr const char16_t* kPrinter = u"Zerak VX-20";

// A device mode of 220 public and 1240 private bytes with a recognisable fill.
Bytes DevMode() {
  // Public and private parts add up to the whole: 220 + 1240 = 1460. The size fields are written
  // after the fill because the fill would otherwise overwrite them.
  Bytes dm(1460);
  for (std::size_t i = 0; i < dm.size(); ++i) dm[i] = BYTE(i * 7);
  dm[68] = 220, dm[69] = 0;   // dmSize
  // Low byte first: 0xD8 is 216 and 4 * 256 is 1024, which gives 1240.
  dm[70] = 0xD8, dm[71] = 4;  // dmDriverExtra 1240
  return dm;
}

// Views the buffer in place without copying. The pointer dies when the vector is reassigned, and
// since the parameter is a non-const reference a temporary cannot be passed, so callers keep the
// result in a named variable.
template <class T>
T* As(Bytes& b) {
  return reinterpret_cast<T*>(b.data());
}

class Spooler : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    // The base fixture goes first here and last in TearDown, so the flavour is set and reset while
    // the machine root is in place.
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);  // runs version-2 drivers
  }
  void TearDown() override {
    // One test turns administrator rights off and does not turn them back on itself. Restoring
    // them here also covers a test that stops early at a failed ASSERT.
    tova::registry::SetCallerIsAdministrator(true);
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  // Registers a complete level 3 driver record. Version 3 selects folder 3 and its driver file;
  // every other version, including the 0 used for Windows 4.0, takes the folder 2 names. A null
  // environment leaves the choice to the spooler.
  static BOOL AddDriver(DWORD version, const char16_t* name = kDriver, const char16_t* environment = nullptr) {
    std::u16string dir = version == 3 ? u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\"
                                      : u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
    std::u16string driver = dir + (version == 3 ? u"TOVM2K.DLL" : u"TOVM2N.DLL"), data = driver,
                   config = dir + u"TOVM2UIK.DLL", help = dir + u"TOVM2.HLP";
    // A list of names, each ended by a null, with one more null closing the list. The nulls are
    // appended by hand because joining strings drops the terminators of the literals.
    std::u16string deps = dir + u"TOVM2RDN.DLL" + u'\0' + u"TOVM2HT.BIN" + u'\0' + u'\0';
    DRIVER_INFO_3W info{};
    info.cVersion = version;
    info.pName = const_cast<LPWSTR>(name);
    info.pEnvironment = const_cast<LPWSTR>(environment);
    // The record only borrows these pointers, so the local strings must stay alive and unchanged
    // until the call below returns.
    info.pDriverPath = driver.data();
    info.pDataFile = data.data();
    info.pConfigFile = config.data();
    info.pHelpFile = help.data();
    info.pDependentFiles = deps.data();
    info.pMonitorName = const_cast<LPWSTR>(u"TOVM2 Monitor");
    info.pDefaultDataType = const_cast<LPWSTR>(u"RAW");
    return AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&info));
  }

  // Returns the new printer's handle, or null with the reason in GetLastError; the caller closes
  // it. Datatype, share name, separator file and parameters stay null, so what reads back for
  // those is what the spooler filled in.
  static HANDLE AddPrinter(const char16_t* name, const char16_t* port = u"LPT1:", const Bytes* devMode = nullptr,
                           const char16_t* driver = kDriver) {
    PRINTER_INFO_2W info{};
    info.pPrinterName = const_cast<LPWSTR>(name);
    info.pPortName = const_cast<LPWSTR>(port);
    info.pDriverName = const_cast<LPWSTR>(driver);
    info.pComment = const_cast<LPWSTR>(u"Laser");
    info.pLocation = const_cast<LPWSTR>(u"Raum 2");
    info.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
    info.pDevMode = devMode ? reinterpret_cast<LPDEVMODEW>(const_cast<BYTE*>(devMode->data())) : nullptr;
    info.Attributes = PRINTER_ATTRIBUTE_QUEUED;
    info.Priority = 1;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  }

  static HANDLE Open(const char16_t* name, ACCESS_MASK access) {
    // Zero access passes no defaults at all, which the tests use as the ordinary user's handle. A
    // null name opens the print server instead of a printer.
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    HANDLE h = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(OpenPrinterW(name, &h, access ? &defaults : nullptr)) << GetLastError();
    return h;
  }

  // Size query, then fetch into a buffer of exactly the size asked for.
  template <class Call>
  static Bytes Fetch(Call call) {
    DWORD needed = 0;
    // The size query must fail, so an enumeration with no results, which succeeds with a null
    // buffer, cannot go through here. The call runs twice, and a count captured by the lambda ends
    // up with the value from the second run.
    EXPECT_FALSE(call(nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    Bytes out(needed);
    EXPECT_TRUE(call(out.data(), needed, &needed)) << GetLastError();
    return out;
  }

  static Bytes Printer(HANDLE h, DWORD level) {
    return Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterW(h, level, b, s, n); });
  }
};

TEST_F(Spooler, DriversByEnvironmentAndVersion) {
  tova::system::SetFlavour(tova::system::Flavour::W2K);
  // Eight bytes hold four characters, too few for any driver folder path.
  BYTE small[8];
  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR dir[260];
  ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
  EXPECT_EQ(std::u16string(dir), u"C:\\WINNT\\system32\\spool\\drivers\\w32x86");
  // The size is in bytes and includes the terminator: the path has 38 characters, so (38 + 1) * 2
  // = 78.
  EXPECT_EQ(needed, (std::u16string(dir).size() + 1) * 2);
  EXPECT_TRUE(std::filesystem::is_directory(tova::machine::MapPath(dir)));
  // The environment name is given in lower case to show that it is matched without regard to case.
  ASSERT_TRUE(
      GetPrinterDriverDirectoryW(nullptr, u"windows 4.0", 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
  EXPECT_EQ(std::u16string(dir), u"C:\\WINNT\\system32\\spool\\drivers\\WIN40");
  EXPECT_FALSE(
      GetPrinterDriverDirectoryW(nullptr, u"Windows IA64", 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ENVIRONMENT);

  // A file named with a folder is copied into the driver's folder.
  auto temp = tova::machine::MapPath(u"C:\\TEMP\\TOVM2UIK.DLL");
  // Opening a file for writing does not create its folder, so the folder has to exist first.
  std::filesystem::create_directories(temp.parent_path());
  std::ofstream(temp) << "ui";
  ASSERT_TRUE(AddDriver(2));
  DRIVER_INFO_3W copied{};
  // Only the configuration file was created in C:\TEMP. The driver file named here was not, and
  // the call is still expected to succeed.
  std::u16string from = u"C:\\TEMP\\TOVM2UIK.DLL", file = u"C:\\TEMP\\TOVM2K.DLL";
  // Same name as the version 2 driver just added; the two versions are kept as separate records.
  copied.cVersion = 3;
  copied.pName = const_cast<LPWSTR>(kDriver);
  copied.pDriverPath = copied.pDataFile = file.data();
  copied.pConfigFile = from.data();
  ASSERT_TRUE(AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&copied)));
  EXPECT_TRUE(
      std::filesystem::exists(tova::machine::MapPath(u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\TOVM2UIK.DLL")));
  // The record above had no monitor name or dependent files, so the values checked below can only
  // come from this second add.
  ASSERT_TRUE(AddDriver(3));  // adding again replaces the record

  // The registry holds file names; the driver calls give full paths.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\"
                          u"Version-3\\Zerak VX-20",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR value[64];
  DWORD size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, u"Configuration File", nullptr, nullptr, reinterpret_cast<LPBYTE>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(value), u"TOVM2UIK.DLL");
  DWORD version = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"Version", nullptr, nullptr, reinterpret_cast<LPBYTE>(&version), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(version, 3u);
  RegCloseKey(key);

  HANDLE printer = AddPrinter(kPrinter);
  ASSERT_NE(printer, nullptr) << GetLastError();
  // The same printer handle yields version 3 here and version 2 after the flavour changes, so the
  // driver version is chosen at each call and not fixed when the printer is opened.
  auto info = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverW(printer, nullptr, 3, b, s, n); });
  auto* d = As<DRIVER_INFO_3W>(info);
  EXPECT_EQ(d->cVersion, 3u);
  EXPECT_EQ(std::u16string(d->pDriverPath), u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\TOVM2K.DLL");
  EXPECT_EQ(std::u16string(d->pConfigFile), u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\TOVM2UIK.DLL");
  EXPECT_EQ(std::u16string(d->pMonitorName), u"TOVM2 Monitor");
  // The list contains nulls, so it needs an explicit length. The first path has 53 characters plus
  // a null, the second 52 plus a null: 54 + 53 = 107. The null that closes the list lies just past
  // this range.
  std::u16string deps(d->pDependentFiles, 107);
  EXPECT_EQ(deps, std::u16string(u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\TOVM2RDN.DLL\0"
                                 u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\3\\TOVM2HT.BIN\0\0",
                                 107));

  // An NT 4.0 machine runs version 2.
  tova::system::SetFlavour(tova::system::Flavour::NT4);
  info = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetPrinterDriverW(printer, nullptr, 2, b, s, n); });
  EXPECT_EQ(As<DRIVER_INFO_2W>(info)->cVersion, 2u);
  EXPECT_EQ(std::u16string(As<DRIVER_INFO_2W>(info)->pDataFile),
            u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\TOVM2N.DLL");

  DWORD count = 0;
  auto list =
      Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumPrinterDriversW(nullptr, nullptr, 1, b, s, n, &count); });
  EXPECT_EQ(count, 2u);  // versions 2 and 3
  // The printer still names this driver, so deletion is refused; closing the handle would not
  // change that, as the printer itself remains.
  EXPECT_FALSE(DeletePrinterDriverW(nullptr, nullptr, kDriver));
  EXPECT_EQ(GetLastError(), ERROR_PRINTER_DRIVER_IN_USE);
  ClosePrinter(printer);

  // Windows 95/98/Me keeps one driver per name, without version folders, in the system folder.
  tova::system::SetFlavour(tova::system::Flavour::Win9x);
  // The helper still passes its folder 2 paths for version 0. What this checks is the registry
  // key, which has no Version level between Drivers and the driver's name.
  ASSERT_TRUE(AddDriver(0, kDriver, u"Windows 4.0"));
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows 4.0\\Drivers\\Zerak VX-20",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed));
  EXPECT_EQ(std::u16string(dir), u"C:\\WINNT\\system32");
}

TEST_F(Spooler, GetPrinterLevel2PacksIntoTheCallersBuffer) {
  ASSERT_TRUE(AddDriver(2));
  Bytes dm = DevMode();
  EXPECT_EQ(tova::devmode::TotalSize(dm.data()), 1460u);
  HANDLE h = AddPrinter(kPrinter, u"LPT1:", &dm);
  ASSERT_NE(h, nullptr) << GetLastError();

  DWORD needed = 0;
  EXPECT_FALSE(GetPrinterW(h, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Strictly greater, because the strings need room besides the fixed record and the device mode.
  ASSERT_GT(needed, sizeof(PRINTER_INFO_2W) + 1460);
  // One byte short: refused, nothing written, the size reported again.
  Bytes small(needed - 1, 0xCD);
  DWORD again = 0;
  EXPECT_FALSE(GetPrinterW(h, 2, small.data(), needed - 1, &again));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  EXPECT_EQ(small, Bytes(needed - 1, 0xCD));

  // Runs once with the exact size and once with spare room. The odd 13 bytes shift the buffer's
  // end, so data packed backwards from there would still have to be rounded to the alignment
  // checked below.
  for (DWORD size : {needed, needed + 13}) {
    Bytes buffer(size, 0xCD);
    ASSERT_TRUE(GetPrinterW(h, 2, buffer.data(), size, &again));
    auto* info = As<PRINTER_INFO_2W>(buffer);
    auto inside = [&](const void* p, std::size_t bytes) {
      auto* b = static_cast<const BYTE*>(p);
      // Accepts only memory behind the fixed record and wholly within the buffer, so a null
      // pointer, an overlap with the record or a pointer into the spooler's own storage fails.
      return b >= buffer.data() + sizeof(PRINTER_INFO_2W) && b + bytes <= buffer.data() + size;
    };
    EXPECT_EQ(std::u16string(info->pPrinterName), kPrinter);
    EXPECT_EQ(std::u16string(info->pPortName), u"LPT1:");
    EXPECT_EQ(std::u16string(info->pDriverName), kDriver);
    EXPECT_EQ(std::u16string(info->pLocation), u"Raum 2");
    // AddPrinter gave no datatype, so RAW is the spooler's default.
    EXPECT_EQ(std::u16string(info->pDatatype), u"RAW");
    EXPECT_EQ(info->pServerName, nullptr);
    // Texts that were never set must still come back as readable strings and not as null. Two
    // bytes is the least such a string takes, its terminator. The server name is the exception,
    // null for a local printer.
    for (LPWSTR s : {info->pPrinterName, info->pShareName, info->pPortName, info->pDriverName, info->pComment,
                     info->pLocation, info->pSepFile, info->pPrintProcessor, info->pDatatype, info->pParameters})
      EXPECT_TRUE(inside(s, 2));
    ASSERT_TRUE(inside(info->pDevMode, 1460));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(info->pDevMode) % 8, 0u);
    // Compares the private driver bytes as well as the public part, so the stored device mode must
    // come back unaltered.
    EXPECT_EQ(std::memcmp(info->pDevMode, dm.data(), 1460), 0);
    // The helper sets only the queued bit; the spooler adds the local one.
    EXPECT_EQ(info->Attributes, PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_LOCAL);
    EXPECT_EQ(info->cJobs, 0u);
  }
  // The level is judged before the buffer: with no buffer at all the error is still the invalid
  // level.
  EXPECT_FALSE(GetPrinterW(h, 3, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  auto five = Printer(h, 5);
  // Level 2 has no field for this timeout, so the value is the default given to a new printer.
  EXPECT_EQ(As<PRINTER_INFO_5W>(five)->TransmissionRetryTimeout, 45000u);
  auto one = Printer(h, 1);
  // The description is built from printer name, driver name and location, joined by commas.
  EXPECT_EQ(std::u16string(As<PRINTER_INFO_1W>(one)->pDescription), u"Zerak VX-20,Zerak VX-20,Raum 2");
  ClosePrinter(h);
}

TEST_F(Spooler, AddPrinterChecksWhatItNames) {
  ASSERT_TRUE(AddDriver(2));
  HANDLE h = AddPrinter(kPrinter);
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  // Each case spoils one thing in an otherwise valid request. The first name differs from the
  // existing printer only in case and counts as a duplicate. In "LPT1:,LPT9:" the comma separates
  // two ports, and one unknown port is enough to refuse the whole list.
  struct Case {
    const char16_t* name;
    const char16_t* port;
    const char16_t* driver;
    DWORD error;
  } cases[] = {
      {u"zerak vx-20", u"LPT1:", kDriver, ERROR_PRINTER_ALREADY_EXISTS},
      {u"Other", u"LPT1:", u"Unknown Driver", ERROR_UNKNOWN_PRINTER_DRIVER},
      {u"Other", u"LPT9:", kDriver, ERROR_UNKNOWN_PORT},
      {u"Other", u"LPT1:,LPT9:", kDriver, ERROR_UNKNOWN_PORT},
      {u"Bad,Name", u"LPT1:", kDriver, ERROR_INVALID_PRINTER_NAME},
      {u"Bad\\Name", u"LPT1:", kDriver, ERROR_INVALID_PRINTER_NAME},
      {u"", u"LPT1:", kDriver, ERROR_INVALID_PRINTER_NAME},
  };
  for (auto& c : cases) {
    EXPECT_EQ(AddPrinter(c.name, c.port, nullptr, c.driver), nullptr) << tova::ToUtf8(c.name);
    // Read straight after the failing call, since another call in between could replace the last
    // error. The text streamed above is only converted when that check fails.
    EXPECT_EQ(GetLastError(), c.error);
  }
  tova::registry::SetCallerIsAdministrator(false);
  EXPECT_EQ(AddPrinter(u"Other"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE denied;
  PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  // The printer exists and could be opened with fewer rights; it is the request for full access
  // that a caller without administrator rights is denied.
  EXPECT_FALSE(OpenPrinterW(kPrinter, &denied, &all));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenPrinterW(u"No Such Printer", &denied, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(Spooler, PrinterDataSizeQueryAndAccessPerHandle) {
  ASSERT_TRUE(AddDriver(2));
  ClosePrinter(AddPrinter(kPrinter));
  // Two handles to one printer with different rights. The access checks below depend on the handle
  // used, since the caller is an administrator throughout.
  HANDLE user = Open(kPrinter, 0);
  HANDLE admin = Open(u"ZERAK VX-20", PRINTER_ACCESS_ADMINISTER);
  const Bytes record(92, 0x5A);

  // The printer data calls return their error code directly, so GetLastError is not consulted.
  EXPECT_EQ(SetPrinterDataW(user, u"PrinterData", REG_BINARY, record.data(), 92), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeletePrinterDataW(user, u"PrinterData"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(SetPrinterDataW(admin, u"PrinterData", REG_BINARY, record.data(), 92), ERROR_SUCCESS);
  DWORD size92 = 92;
  ASSERT_EQ(SetPrinterDataW(admin, u"PrinterDataSize", REG_DWORD, reinterpret_cast<BYTE*>(&size92), 4), ERROR_SUCCESS);

  DWORD type = 0, needed = 0;
  // Too little room is reported as ERROR_MORE_DATA here, unlike ERROR_INSUFFICIENT_BUFFER from the
  // printer calls, and the type is filled in all the same.
  EXPECT_EQ(GetPrinterDataW(user, u"PrinterData", &type, nullptr, 0, &needed), ERROR_MORE_DATA);
  EXPECT_EQ(needed, 92u);
  EXPECT_EQ(type, REG_BINARY);
  Bytes out(needed);
  // The lower-case name finds the value too. Passing needed both as the size and as the output is
  // fine because the size is copied before the call starts.
  ASSERT_EQ(GetPrinterDataW(user, u"printerdata", &type, out.data(), needed, &needed), ERROR_SUCCESS);
  EXPECT_EQ(out, record);
  EXPECT_EQ(GetPrinterDataW(user, u"Missing", &type, out.data(), needed, &needed), ERROR_FILE_NOT_FOUND);

  // The values live in the printer's key, where setup and the troubleshooter look for them.
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Zerak VX-20\\PrinterDriverData", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // 8-bit forms convert texts.
  const char appInfo[] =
      "01Gr\xF6\xDF"
      "e.exe;";
  ASSERT_EQ(SetPrinterDataA(admin, "APPINFO", REG_SZ, reinterpret_cast<const BYTE*>(appInfo), sizeof appInfo),
            ERROR_SUCCESS);
  WCHAR wide[32];
  ASSERT_EQ(GetPrinterDataW(user, u"APPINFO", &type, reinterpret_cast<LPBYTE>(wide), sizeof wide, &needed),
            ERROR_SUCCESS);
  // Stored as wide text, the 13 characters take 26 bytes; the 8-bit read below reports 13 again.
  EXPECT_EQ(needed, sizeof appInfo * 2);
  EXPECT_EQ(std::u16string(wide), u"01Gr\u00f6\u00dfe.exe;");
  char ansi[32];
  ASSERT_EQ(GetPrinterDataA(user, "APPINFO", &type, reinterpret_cast<LPBYTE>(ansi), sizeof ansi, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(needed, sizeof appInfo);
  EXPECT_STREQ(ansi, appInfo);

  // Enumeration: the largest sizes first, then each value in creation order.
  DWORD nameNeeded = 0, dataNeeded = 0;
  // Index 0 with both sizes zero asks for the maxima. They can come from different values: the
  // longest name is 15 characters plus a terminator, 32 bytes, while the largest data is the
  // 92-byte record.
  ASSERT_EQ(EnumPrinterDataW(user, 0, nullptr, 0, &nameNeeded, nullptr, nullptr, 0, &dataNeeded), ERROR_SUCCESS);
  EXPECT_EQ(nameNeeded, sizeof(u"PrinterDataSize"));
  EXPECT_EQ(dataNeeded, 92u);
  std::vector<std::u16string> names;
  Bytes data(dataNeeded);
  for (DWORD i = 0;; ++i) {
    DWORD rc = EnumPrinterDataW(user, i, wide, sizeof wide, &nameNeeded, &type, data.data(), dataNeeded, &needed);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(wide);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"PrinterData", u"PrinterDataSize", u"APPINFO"}));
  // Four bytes hold only two characters of the name, so the call fails although the data buffer is
  // large enough.
  EXPECT_EQ(EnumPrinterDataW(user, 0, wide, 4, &nameNeeded, &type, data.data(), dataNeeded, &needed), ERROR_MORE_DATA);

  ASSERT_EQ(DeletePrinterDataW(admin, u"APPINFO"), ERROR_SUCCESS);
  EXPECT_EQ(DeletePrinterDataW(admin, u"APPINFO"), ERROR_FILE_NOT_FOUND);
  HANDLE server = Open(nullptr, 0);
  EXPECT_EQ(GetPrinterDataW(server, u"PrinterData", &type, nullptr, 0, &needed), ERROR_INVALID_HANDLE);
  for (HANDLE h : {user, admin, server}) EXPECT_TRUE(ClosePrinter(h));
  // A closed handle must be recognised as invalid and not accepted a second time.
  EXPECT_FALSE(ClosePrinter(user));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Spooler, SetPrinterRenamePauseAndDelete) {
  ASSERT_TRUE(AddDriver(2));
  Bytes dm = DevMode();
  ClosePrinter(AddPrinter(kPrinter, u"LPT1:", &dm));
  HANDLE admin = Open(kPrinter, PRINTER_ACCESS_ADMINISTER);
  // Opened before any change, so that later reads show whether an older handle sees what the other
  // one did.
  HANDLE watcher = Open(kPrinter, 0);

  // Read level 2, add the bidirectional bit, write it back (a null device mode keeps the stored one).
  auto two = Printer(admin, 2);
  auto* info = As<PRINTER_INFO_2W>(two);
  info->Attributes |= PRINTER_ATTRIBUTE_ENABLE_BIDI;
  info->pDevMode = nullptr;
  ASSERT_TRUE(SetPrinterW(admin, 2, two.data(), 0)) << GetLastError();
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Zerak VX-20", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD attributes = 0, size = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"Attributes", nullptr, nullptr, reinterpret_cast<LPBYTE>(&attributes), &size),
            ERROR_SUCCESS);
  EXPECT_TRUE(attributes & PRINTER_ATTRIBUTE_ENABLE_BIDI);
  RegCloseKey(key);
  auto again = Printer(watcher, 2);
  ASSERT_NE(As<PRINTER_INFO_2W>(again)->pDevMode, nullptr);

  EXPECT_FALSE(SetPrinterW(watcher, 0, nullptr, PRINTER_CONTROL_PAUSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetPrinterW(admin, 0, nullptr, PRINTER_CONTROL_PAUSE));
  // The assignment keeps the fetched bytes alive in a named buffer while the record is read. It
  // also replaces the previous contents, so pointers taken from the earlier result are no longer
  // valid.
  EXPECT_EQ(As<PRINTER_INFO_2W>(again = Printer(watcher, 2))->Status, PRINTER_STATUS_PAUSED);
  ASSERT_TRUE(SetPrinterW(admin, 0, nullptr, PRINTER_CONTROL_RESUME));
  EXPECT_EQ(As<PRINTER_INFO_2W>(again = Printer(watcher, 2))->Status, 0u);
  EXPECT_FALSE(SetPrinterW(admin, 0, nullptr, 77));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_COMMAND);

  // A rename moves the key with its printer data; open handles follow it.
  DWORD one = 1;
  ASSERT_EQ(SetPrinterDataW(admin, u"Permission", REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  // Fetched afresh, which brings back the device mode pointer nulled above. The info pointer
  // belonged to the old buffer and must not be used from here on.
  two = Printer(admin, 2);
  std::u16string newName = u"VX-20 B\u00fcro";
  As<PRINTER_INFO_2W>(two)->pPrinterName = newName.data();
  ASSERT_TRUE(SetPrinterW(admin, 2, two.data(), 0)) << GetLastError();
  EXPECT_EQ(std::u16string(As<PRINTER_INFO_2W>(again = Printer(watcher, 2))->pPrinterName), newName);
  HANDLE gone;
  EXPECT_FALSE(OpenPrinterW(kPrinter, &gone, nullptr));
  DWORD type, needed, value = 0;
  // This handle was opened under the old name, and still finds the value stored before the rename.
  EXPECT_EQ(GetPrinterDataW(watcher, u"Permission", &type, reinterpret_cast<LPBYTE>(&value), 4, &needed),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  EXPECT_FALSE(DeletePrinter(admin));  // administer is not delete
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE all = Open(newName.c_str(), PRINTER_ALL_ACCESS);
  ASSERT_TRUE(DeletePrinter(all));
  // Deletion succeeds while other handles are open. Those handles then report a deleted printer,
  // but still have to be closed, as done at the end.
  EXPECT_FALSE(GetPrinterW(watcher, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_PRINTER_DELETED);
  EXPECT_EQ(GetPrinterDataW(watcher, u"Permission", &type, nullptr, 0, &needed), ERROR_PRINTER_DELETED);
  EXPECT_FALSE(OpenPrinterW(newName.c_str(), &gone, nullptr));
  for (HANDLE h : {admin, watcher, all}) EXPECT_TRUE(ClosePrinter(h));
}

TEST_F(Spooler, EnumPrintersInNameOrder) {
  ASSERT_TRUE(AddDriver(2));
  // Added out of order on purpose. A plain comparison of character codes would put "laser" after
  // "Zerak VX-20", since lower-case letters have the higher codes, so the expected order shows
  // that case is ignored.
  for (auto* name : {u"Zerak VX-20", u"Archiv", u"laser"}) ClosePrinter(AddPrinter(name));
  DWORD count = 0;
  for (DWORD level : {1u, 2u, 4u, 5u}) {
    auto list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) {
      return EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, level, b, s, n, &count);
    });
    ASSERT_EQ(count, 3u);
    std::vector<std::u16string> names;
    // The fixed records lie side by side at the start of the buffer, and their size depends on the
    // level, so indexing needs the matching type.
    for (DWORD i = 0; i < count; ++i) {
      switch (level) {
        case 1: names.emplace_back(As<PRINTER_INFO_1W>(list)[i].pName); break;
        case 2: names.emplace_back(As<PRINTER_INFO_2W>(list)[i].pPrinterName); break;
        case 4: names.emplace_back(As<PRINTER_INFO_4W>(list)[i].pPrinterName); break;
        case 5: names.emplace_back(As<PRINTER_INFO_5W>(list)[i].pPrinterName); break;
      }
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Archiv", u"laser", u"Zerak VX-20"})) << level;
  }
  Bytes small(40);
  DWORD needed = 0;
  // Preset to a wrong value to show that a failed call sets the count to zero.
  count = 9;
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, small.data(), 40, &needed, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_GT(needed, 3 * sizeof(PRINTER_INFO_2W));
  // There are no connections, so nothing is needed and even a null buffer succeeds.
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_NAME, u"\\\\SERVER", 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(Spooler, PortsLocalFirstThenOtherMonitors) {
  ASSERT_TRUE(
      tova::spooler::AddPortForMonitor(u"USB001", u"USB Monitor", u"Zerak VX-20", PORT_TYPE_WRITE | PORT_TYPE_READ));
  EXPECT_FALSE(tova::spooler::AddPortForMonitor(u"usb001", u"USB Monitor", u"", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  DWORD count = 0;
  auto list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumPortsW(nullptr, 2, b, s, n, &count); });
  // Eight local ports plus the one added above. The repeated add in lower case was refused and
  // does not count.
  ASSERT_EQ(count, 9u);
  auto* ports = As<PORT_INFO_2W>(list);
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < count; ++i) names.emplace_back(ports[i].pPortName);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"LPT1:", u"LPT2:", u"LPT3:", u"COM1:", u"COM2:", u"COM3:", u"COM4:",
                                                u"FILE:", u"USB001"}));
  EXPECT_EQ(std::u16string(ports[0].pMonitorName), u"Local Port");
  EXPECT_EQ(std::u16string(ports[8].pMonitorName), u"USB Monitor");
  EXPECT_EQ(std::u16string(ports[8].pDescription), u"Zerak VX-20");

  ASSERT_TRUE(AddDriver(2));
  HANDLE h = AddPrinter(kPrinter, u"USB001");
  ASSERT_NE(h, nullptr) << GetLastError();
  ClosePrinter(h);
  // The port can be removed although a printer still names it. Local ports go through the same
  // call, which leaves 9 - 2 = 7.
  ASSERT_TRUE(tova::spooler::DeletePortForMonitor(u"USB001"));
  ASSERT_TRUE(tova::spooler::DeletePortForMonitor(u"LPT3:"));
  list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumPortsW(nullptr, 1, b, s, n, &count); });
  EXPECT_EQ(count, 7u);
}

TEST_F(Spooler, FormsBuiltInOrderAndUserForms) {
  HANDLE server = Open(nullptr, 0);
  DWORD count = 0;
  auto list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumFormsW(server, 1, b, s, n, &count); });
  auto* forms = As<FORM_INFO_1W>(list);
  // The table below goes up to id 41, so index 40 must exist.
  ASSERT_GE(count, 41u);
  // The paper ids the driver's paper table uses: form index + 1 is the id.
  struct {
    DWORD id;
    std::u16string name;
    LONG cx, cy;
  } known[] = {{1, u"Letter", 215900, 279400},
               {2, u"Letter Small", 215900, 279400},
               {3, u"Tabloid", 279400, 431800},
               {4, u"Ledger", 431800, 279400},
               {5, u"Legal", 215900, 355600},
               {6, u"Statement", 139700, 215900},
               {7, u"Executive", 184150, 266700},
               {8, u"A3", 297000, 420000},
               {9, u"A4", 210000, 297000},
               {11, u"A5", 148000, 210000},
               {12, u"B4 (JIS)", 257000, 364000},
               {13, u"B5 (JIS)", 182000, 257000},
               {19, u"Envelope #9", 98425, 225425},
               {20, u"Envelope #10", 104775, 241300},
               {27, u"Envelope DL", 110000, 220000},
               {28, u"Envelope C5", 162000, 229000},
               {37, u"Envelope Monarch", 98425, 190500},
               {41, u"German Legal Fanfold", 215900, 330200}};
  for (auto& k : known) {
    // Id 9, for example, reads index 8, which must be A4. Sizes are in thousandths of a
    // millimetre, so its width of 210000 is 210 mm.
    auto& f = forms[k.id - 1];
    EXPECT_EQ(std::u16string(f.pName), k.name);
    EXPECT_EQ(f.Flags, FORM_BUILTIN);
    EXPECT_EQ(f.Size.cx, k.cx) << k.id;
    EXPECT_EQ(f.Size.cy, k.cy) << k.id;
    EXPECT_EQ(f.ImageableArea.right, k.cx);
  }
  // Saved because later enumerations overwrite count; it is also the index of the first user form.
  DWORD builtIn = count;

  // User forms follow in the order they were added.
  auto add = [&](const char16_t* name, LONG cx, LONG cy, LONG margin) {
    // The margin is taken off each side, so a height of 127000 with margin 5000 gives a bottom
    // edge of 122000.
    FORM_INFO_1W f{FORM_USER, const_cast<LPWSTR>(name), {cx, cy}, {margin, margin, cx - margin, cy - margin}};
    return AddFormW(server, 1, reinterpret_cast<LPBYTE>(&f));
  };
  ASSERT_TRUE(add(u"Karte", 76200, 127000, 5000));
  ASSERT_TRUE(add(u"Etikett", 100000, 150000, 5000));
  EXPECT_FALSE(add(u"KARTE", 1000, 1000, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Built-in names are reserved as well, again without regard to case.
  EXPECT_FALSE(add(u"a4", 1000, 1000, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(add(u"Leer", 0, 1000, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_SIZE);
  // The left edge is 600 and the right edge 1000 - 600 = 400, so right lies before left.
  EXPECT_FALSE(add(u"Quer", 1000, 1000, 600));  // imageable area turned inside out
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_SIZE);
  EXPECT_FALSE(add(u"", 1000, 1000, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_NAME);

  list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumFormsW(server, 1, b, s, n, &count); });
  ASSERT_EQ(count, builtIn + 2);
  // The list was replaced, so the earlier pointer is stale and has to be taken again.
  forms = As<FORM_INFO_1W>(list);
  EXPECT_EQ(std::u16string(forms[builtIn].pName), u"Karte");
  EXPECT_EQ(forms[builtIn].Flags, FORM_USER);
  EXPECT_EQ(forms[builtIn].ImageableArea.bottom, 122000);
  EXPECT_EQ(std::u16string(forms[builtIn + 1].pName), u"Etikett");

  // A printer handle serves too; SetForm keeps the form's place.
  ASSERT_TRUE(AddDriver(2));
  HANDLE printer = AddPrinter(kPrinter);
  // The form is picked by the name argument of SetFormW. The name inside the record has no effect,
  // and the form keeps its original spelling.
  FORM_INFO_1W changed{FORM_USER, const_cast<LPWSTR>(u"ignored"), {80000, 130000}, {0, 0, 80000, 130000}};
  ASSERT_TRUE(SetFormW(printer, u"karte", 1, reinterpret_cast<LPBYTE>(&changed)));
  auto one = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return GetFormW(printer, u"KARTE", 1, b, s, n); });
  EXPECT_EQ(std::u16string(As<FORM_INFO_1W>(one)->pName), u"Karte");
  EXPECT_EQ(As<FORM_INFO_1W>(one)->Size.cx, 80000);
  list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumFormsW(printer, 1, b, s, n, &count); });
  EXPECT_EQ(std::u16string(As<FORM_INFO_1W>(list)[builtIn].pName), u"Karte");

  // Built-in forms can be neither deleted nor changed, and both attempts report an invalid
  // parameter.
  EXPECT_FALSE(DeleteFormW(printer, u"A4"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetFormW(printer, u"Letter", 1, reinterpret_cast<LPBYTE>(&changed)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeleteFormW(printer, u"Karte"));
  EXPECT_FALSE(DeleteFormW(printer, u"Karte"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_NAME);
  DWORD needed;
  // An unknown name is reported as such even without a buffer, so the lookup comes before the size
  // check.
  EXPECT_FALSE(GetFormW(printer, u"Karte", 1, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_NAME);
  list = Fetch([&](LPBYTE b, DWORD s, LPDWORD n) { return EnumFormsW(printer, 1, b, s, n, &count); });
  // One of the two user forms is left.
  EXPECT_EQ(count, builtIn + 1);
  ClosePrinter(printer);
  ClosePrinter(server);
}

}  // namespace
