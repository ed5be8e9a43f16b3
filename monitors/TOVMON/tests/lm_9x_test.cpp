// The Windows 95/98/Me build (TOVM2LM): 8-bit names and the 13-slot table. Without its status
// manager TOVM2SM, or with a TOVM2SM that lacks the SmSpl_ entries, it refuses to start, cleanly and
// every time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "testbed.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/system.h"

#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "win/monitor.h"

namespace {

using InitializeMonitorExA = BOOL (*)(LPSTR registryRoot, MONITOR_9X* monitor);

class Lm9x : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tova::system::SetFlavour(tova::system::Flavour::Win9x);
  }
  void TearDown() override {
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }
};

// The bin folder (where bare module names end after the program's and the system folder) pointed
// elsewhere for the scope, so that only what the machine's folders hold can be loaded.
class ScopedBinFolder {
 public:
  explicit ScopedBinFolder(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TOVA_BIN")) old_ = old;
    setenv("TOVA_BIN", folder.c_str(), 1);
  }
  ~ScopedBinFolder() {
    if (old_)
      setenv("TOVA_BIN", old_->c_str(), 1);
    else
      unsetenv("TOVA_BIN");
  }
  ScopedBinFolder(const ScopedBinFolder&) = delete;
  ScopedBinFolder& operator=(const ScopedBinFolder&) = delete;

 private:
  std::optional<std::string> old_;
};

// Starts TOVM2LM (installed into the system folder) twice; each start must fail with `error` and hand
// out nothing, and a missing table is refused before anything is loaded.
void ExpectRefusedStart(DWORD error) {
  const std::u16string lmPath = tova::machine::SystemDirectory() + u"\\TOVM2LM.DLL";
  for (int attempt = 0; attempt < 2; ++attempt) {
    tova::test::Deliverable lm(lmPath);
    ASSERT_TRUE(lm.loaded()) << lm.error();
    auto init = lm.Proc<InitializeMonitorExA>("InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    MONITOR_9X table{};
    char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
    EXPECT_FALSE(init(root, &table));
    EXPECT_EQ(GetLastError(), error);
    const MONITOR_9X empty{};
    EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0);  // nothing handed out
    EXPECT_FALSE(init(root, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Lm9x, WithoutItsStatusManagerItDoesNotStart) {
  const auto bin = tova::testbed::BuildBinFolder();
  ASSERT_TRUE(tova::InstallModuleFile(tova::machine::SystemDirectory() + u"\\TOVM2LM.DLL", bin / "TOVM2LM.so"));
  {
    // A machine whose folders hold no TOVM2SM at all.
    ScopedBinFolder empty(tova::test::FreshFolder("lm9x-empty-bin"));
    ExpectRefusedStart(ERROR_MOD_NOT_FOUND);
  }
  // A TOVM2SM.DLL that is some other library: it loads, but lacks the status manager's entries.
  ASSERT_TRUE(tova::InstallModuleFile(tova::machine::SystemDirectory() + u"\\TOVM2SM.DLL", bin / "TOVM2EM.so"));
  ExpectRefusedStart(ERROR_PROC_NOT_FOUND);
}

// A port monitor of 8-bit names that records what reaches it.
struct Monitor9x {
  static inline int opens = 0, closes = 0, starts = 0, ends = 0, queries = 0;
  static inline DWORD bytes = 0;
  static inline std::string lastOpen, lastPrinter, lastValue;
  static inline int token = 0;
  static BOOL OpenPort(LPSTR name, PHANDLE h) {
    ++opens;
    lastOpen = name;
    *h = &token;
    return TRUE;
  }
  static BOOL StartDocPort(HANDLE h, LPSTR printer, DWORD, DWORD, LPBYTE) {
    lastPrinter = printer;
    return h == &token && ++starts;
  }
  static BOOL WritePort(HANDLE h, LPBYTE, DWORD size, LPDWORD written) {
    bytes += size;
    *written = size;
    return h == &token;
  }
  static BOOL EndDocPort(HANDLE h) { return h == &token && ++ends; }
  static BOOL ClosePort(HANDLE h) { return h == &token && ++closes; }
  static BOOL GetData(HANDLE h, DWORD, LPSTR value, LPSTR, DWORD, LPSTR, DWORD, LPDWORD) {
    lastValue = value;
    return h == &token && ++queries;
  }
  static MONITOR_9X Table() {
    opens = closes = starts = ends = queries = 0;
    bytes = 0;
    MONITOR_9X m{};
    m.pfnOpenPort = OpenPort;
    m.pfnStartDocPort = StartDocPort;
    m.pfnWritePort = WritePort;
    m.pfnEndDocPort = EndDocPort;
    m.pfnClosePort = ClosePort;
    m.pfnGetPrinterDataFromPort = GetData;
    return m;
  }
};

// With its status manager the 8-bit build starts, fills the 13-slot table, passes a share through
// untouched and sends every other port through the port manager TOVM2PT to the status manager (which,
// knowing no such printer, refuses it; the port is closed again).
TEST_F(Lm9x, WithAStatusManagerSharesPassThrough) {
  tova::test::Deliverable lm(u"TOVM2LM");
  ASSERT_TRUE(lm.loaded()) << lm.error();
  auto init = lm.Proc<InitializeMonitorExA>("InitializeMonitorEx");
  MONITOR_9X m{};
  char root[] = "System\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
  ASSERT_TRUE(init(root, &m)) << GetLastError();
  EXPECT_NE(m.pfnOpenPortEx, nullptr);
  EXPECT_NE(m.pfnGetPrinterDataFromPort, nullptr);
  EXPECT_EQ(m.pfnSetPortTimeOuts, nullptr);
  EXPECT_EQ(m.pfnOpenPort, nullptr);

  MONITOR_9X share = Monitor9x::Table();
  char port[] = "\\\\server\\share", printer[] = "Caf\xe9 printer";
  HANDLE h = nullptr;
  ASSERT_TRUE(m.pfnOpenPortEx(port, printer, &h, &share)) << GetLastError();
  EXPECT_EQ(Monitor9x::lastOpen, port);
  EXPECT_TRUE(m.pfnStartDocPort(h, printer, 1, 1, nullptr));
  EXPECT_EQ(Monitor9x::lastPrinter, printer);
  BYTE data[3] = {1, 2, 3};
  DWORD written = 0;
  EXPECT_TRUE(m.pfnWritePort(h, data, 3, &written));
  char value[] = "GetStatus:Caf\xe9 printer";
  DWORD needed = 0;
  EXPECT_TRUE(m.pfnGetPrinterDataFromPort(h, 0, value, nullptr, 0, nullptr, 0, &needed));
  EXPECT_EQ(Monitor9x::lastValue, value);
  EXPECT_TRUE(m.pfnEndDocPort(h));
  EXPECT_TRUE(m.pfnClosePort(h));
  EXPECT_EQ(Monitor9x::bytes, 3u);
  EXPECT_EQ(Monitor9x::ends, 1);
  EXPECT_EQ(Monitor9x::closes, 1);

  char other[] = "NET9:";
  EXPECT_FALSE(m.pfnOpenPortEx(other, printer, &h, &share));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(Monitor9x::opens, Monitor9x::closes);
}

}  // namespace
