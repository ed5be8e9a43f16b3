/*
 * Takes the flag lookup through the spooler calls: printer data is stored with Set, read back by
 * GetAppInfo, then matched by SetAppFlag against the current program. SetAppFlag finds the name
 * and version at the program path, so the executable has to be written and that path set before
 * the call.
 */
#include <gtest/gtest.h>

#include "appflags.h"
#include "tova/bytes.h"
#include "tova/test/printer.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/version.h"

namespace {

class PrinterAppFlags : public PrinterTest {
 protected:
  void TearDown() override {
    tova::SetProgramPath(u"");
    PrinterTest::TearDown();
  }
  void Text(const char16_t* name, std::u16string_view text) {
    std::vector<BYTE> b;
    for (char16_t c : std::u16string(text) + u'\0') tova::PutLe16(b, c);
    ASSERT_EQ(Set(name, REG_SZ, b), ERROR_SUCCESS);
  }
  void Record(const char16_t* name, const AppFlagRecord& r) {
    auto b = EncodeAppFlagRecord(r);
    ASSERT_EQ(Set(name, REG_BINARY, {b.begin(), b.end()}), ERROR_SUCCESS);
  }
};

// The flag editor's store as it saves it (upper-case names), read back for the calling program.
TEST_F(PrinterAppFlags, SetAppFlagReadsThePrintersStore) {
  // 25 characters and a terminator make 26 UTF-16 units, hence 52 bytes.
  ASSERT_EQ(SetDword(u"APPINFO-SIZE", 52), ERROR_SUCCESS);
  Text(u"APPINFO", u"02NOTEPAD.EXE;01CALC.EXE;");
  Record(u"APP-NOTEPAD.EXE-01", {kOsAnyWindows, 0x00050000, 0, 0x8, 0});
  Record(u"APP-NOTEPAD.EXE-02", {kOsAnyWindows, 0x00050000, 0, 0x20000000, 0x1});
  Record(u"APP-CALC.EXE-01", {kOsNt4, 0x00040000, 0, 0x40, 0});

  AppFlagList list;
  ASSERT_TRUE(GetAppInfo(printer_, list));
  EXPECT_EQ(list.entries().size(), 3u);

  tova::VersionSpec spec;
  spec.fileVersion = {5, 0, 0, 0};
  std::vector<tova::ResourceFileEntry> entries{tova::VersionResource(spec)};
  ASSERT_TRUE(tova::WriteResourceFile(u"C:\\WINNT\\notepad.exe", entries));
  tova::SetProgramPath(u"C:\\WINNT\\notepad.exe");
  DriverDevmode dm{};
  ASSERT_TRUE(SetAppFlag(printer_, &dm));
  // Both NOTEPAD.EXE records equal the program's version 5.0, so their flags combine: 0x8 and
  // 0x20000000 give 0x20000008.
  EXPECT_EQ(dm.priv.AppFlags1, 0x20000008u);
  EXPECT_EQ(dm.priv.AppFlags2, 0x1u);

  ASSERT_EQ(DeletePrinterDataW(printer_, u"APPINFO"), ERROR_SUCCESS);  // no list: no flags, success
  // dm still holds the flags of the first call, so the zero below shows that they are cleared.
  ASSERT_TRUE(SetAppFlag(printer_, &dm));
  EXPECT_EQ(dm.priv.AppFlags1, 0u);
}

}  // namespace
