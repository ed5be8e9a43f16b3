// Printers installed by hand: what the spooler keeps of them is what the records say.
#include "tova/test/printer_install.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tova/test/machine.h"
#include "win/spooler.h"
#include "win/system.h"

namespace {

// Registers a driver record, puts a printer on it and compares what GetPrinterDriverW and
// GetPrinterW return with that record. One test does so for two driver families, each under its
// own system flavour; the other expects an unregistered driver to be refused. Null string pointers
// are read as empty strings, so an unset field compares equal to an empty one in the record.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

class PrinterInstall : public tova::test::MachineRootTest {};

// Each family's driver, with a printer on it (shared under a name where asked), reads back as
// registered; an empty field stays unset.
TEST_F(PrinterInstall, RecordsReadBackAsRegistered) {
  struct Case {
    const char* family;
    tova::system::Flavour flavour;
    tova::test::DriverRecord driver;
    std::u16string printer;
    std::u16string share;
  };
  const Case cases[] = {
      {"NT 4.0", tova::system::Flavour::NT4, tova::test::Nt4Driver(), u"VX-20 NT", u""},
      {"2000/XP", tova::system::Flavour::XP, tova::test::W2kDriver(), u"VX-20 XP", u"VXSHARE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    tova::system::SetFlavour(c.flavour);
    ASSERT_TRUE(tova::test::RegisterDriver(c.driver)) << GetLastError();
    HANDLE printer = nullptr;
    ASSERT_TRUE(tova::test::AddPrinter({.name = c.printer, .port = u"LPT1:", .shareName = c.share}, &printer))
        << GetLastError();
    ASSERT_NE(printer, nullptr);
    DWORD needed = 0;
    // Called without a buffer just to learn the size in `needed`; the result is not checked
    // because no data can be returned here.
    GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed);
    // 64-bit elements give the structure the alignment its pointers need, and the extra one covers
    // the rounding: 100 bytes needed gives 13 elements, 104 bytes.
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    ASSERT_TRUE(GetPrinterDriverW(printer, nullptr, 3, reinterpret_cast<LPBYTE>(buffer.data()),
                                  DWORD(buffer.size() * 8), &needed))
        << GetLastError();
    // The structure's strings are reached through its pointers, so `d` is read only until the
    // buffer is filled again for the printer.
    const auto& d = *reinterpret_cast<const DRIVER_INFO_3W*>(buffer.data());
    EXPECT_EQ(d.cVersion, c.driver.version);
    EXPECT_EQ(Text(d.pName), c.driver.name);
    EXPECT_EQ(Text(d.pDriverPath), c.driver.driverPath);
    EXPECT_EQ(Text(d.pDataFile), c.driver.driverPath) << "no data file of its own: the driver file";
    EXPECT_EQ(Text(d.pConfigFile), c.driver.configFile);
    EXPECT_EQ(Text(d.pMonitorName), c.driver.monitor);
    EXPECT_EQ(Text(d.pDefaultDataType), c.driver.defaultDataType);
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    // Refilling may move the storage and overwrites the driver data; from here on the expected
    // values come from `c`, not `d`.
    buffer.assign(needed / 8 + 1, 0);
    ASSERT_TRUE(GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed));
    const auto& p = *reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    EXPECT_EQ(Text(p.pPortName), u"LPT1:");
    EXPECT_EQ(Text(p.pDriverName), c.driver.name);
    EXPECT_EQ(Text(p.pShareName), c.share);
    // The shared attribute must follow the share name: set for "VXSHARE", clear for the empty
    // name.
    EXPECT_EQ((p.Attributes & PRINTER_ATTRIBUTE_SHARED) != 0, !c.share.empty());
    ClosePrinter(printer);
  }
  // The flavour set in the loop is not tied to a case's scope, so it is put back after the last
  // one.
  tova::system::ResetFlavour();
}

// A printer on a driver nobody registered is refused, with the spooler's reason.
TEST_F(PrinterInstall, APrinterOnAnUnknownDriverIsRefused) {
  EXPECT_FALSE(tova::test::AddPrinter({.driver = u"Nobody's driver"}));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_UNKNOWN_PRINTER_DRIVER));
}

}  // namespace
