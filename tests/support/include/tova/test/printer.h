// A fresh simulated machine per test with one VX-20 printer, opened with full access.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"

class PrinterTest : public tova::test::MachineRootTest {
 protected:
  static constexpr const char16_t* kPrinterName = u"Zerak VX-20";

  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);
    ASSERT_TRUE(AddDriver()) << GetLastError();
    PRINTER_INFO_2W p{};
    p.pPrinterName = const_cast<LPWSTR>(kPrinterName);
    p.pPortName = const_cast<LPWSTR>(u"LPT1:");
    p.pDriverName = const_cast<LPWSTR>(kPrinterName);
    p.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
    HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&p));
    ASSERT_NE(added, nullptr) << GetLastError();
    ClosePrinter(added);
    printer_ = Open(PRINTER_ALL_ACCESS);
  }

  void TearDown() override {
    if (printer_ != nullptr) ClosePrinter(printer_);
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  static HANDLE Open(ACCESS_MASK access) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenPrinterW(kPrinterName, &h, &defaults)) << GetLastError();
    return h;
  }

  DWORD Set(const char16_t* name, DWORD type, std::vector<BYTE> data) {
    return SetPrinterDataW(printer_, name, type, data.data(), DWORD(data.size()));
  }
  DWORD SetDword(const char16_t* name, DWORD v) {
    std::vector<BYTE> data;
    tova::PutLe32(data, v);
    return Set(name, REG_DWORD, data);
  }
  // The value's type and bytes; an empty vector and type 0 when missing.
  std::pair<DWORD, std::vector<BYTE>> Get(const char16_t* name) {
    DWORD type = 0, needed = 0;
    if (GetPrinterDataW(printer_, name, &type, nullptr, 0, &needed) != ERROR_MORE_DATA && needed == 0) return {0, {}};
    std::vector<BYTE> data(needed);
    if (GetPrinterDataW(printer_, name, &type, data.data(), needed, &needed) != ERROR_SUCCESS) return {0, {}};
    return {type, data};
  }

  HANDLE printer_ = nullptr;

 private:
  static BOOL AddDriver() {
    std::u16string dir = u"C:\\WINNT\\system32\\spool\\drivers\\w32x86\\2\\";
    std::u16string driver = dir + u"TOVM2N.DLL", config = dir + u"TOVM2UIN.DLL";
    DRIVER_INFO_3W info{};
    info.cVersion = 2;
    info.pName = const_cast<LPWSTR>(kPrinterName);
    info.pDriverPath = driver.data();
    info.pDataFile = driver.data();
    info.pConfigFile = config.data();
    info.pMonitorName = const_cast<LPWSTR>(u"TOVM2 Monitor");
    info.pDefaultDataType = const_cast<LPWSTR>(u"RAW");
    return AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&info));
  }
};
