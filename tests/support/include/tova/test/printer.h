// A fresh simulated machine per test with one VX-20 printer, opened with full access.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "tova/test/printer_install.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"

class PrinterTest : public tova::test::MachineRootTest {
 protected:
  // Also passed as the driver name in SetUp, so it must equal the name Nt4Driver() registers,
  // kVx20DriverName.
  static constexpr const char16_t* kPrinterName = u"Zerak VX-20";

  // The driver has to be registered before a printer can name it. A failed ASSERT leaves SetUp
  // early with printer_ still null, which TearDown allows for.
  void SetUp() override {
    tova::test::MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::NT4);
    ASSERT_TRUE(tova::test::RegisterDriver(tova::test::Nt4Driver())) << GetLastError();
    ASSERT_TRUE(tova::test::AddPrinter({.name = kPrinterName, .port = u"LPT1:", .driver = kPrinterName}))
        << GetLastError();
    printer_ = Open(PRINTER_ALL_ACCESS);
  }

  // The handle is closed before the base class removes the machine root, and the flavour is reset
  // so that NT4 does not carry over to the next test.
  void TearDown() override {
    if (printer_ != nullptr) ClosePrinter(printer_);
    tova::system::ResetFlavour();
    tova::test::MachineRootTest::TearDown();
  }

  // A refused open is recorded as a test failure but does not stop the test. The caller owns the
  // returned handle.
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
    // REG_DWORD data is four little-endian bytes: 0x01020304 is stored as 04 03 02 01.
    tova::PutLe32(data, v);
    return Set(name, REG_DWORD, data);
  }
  // The value's type and bytes; an empty vector and type 0 when missing.
  std::pair<DWORD, std::vector<BYTE>> Get(const char16_t* name) {
    // The first call passes no buffer and only learns the size; the second one fetches that many
    // bytes.
    DWORD type = 0, needed = 0;
    if (GetPrinterDataW(printer_, name, &type, nullptr, 0, &needed) != ERROR_MORE_DATA && needed == 0) return {0, {}};
    std::vector<BYTE> data(needed);
    if (GetPrinterDataW(printer_, name, &type, data.data(), needed, &needed) != ERROR_SUCCESS) return {0, {}};
    return {type, data};
  }

  HANDLE printer_ = nullptr;
};
