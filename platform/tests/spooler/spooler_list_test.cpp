// The printer list as a status hub reads it: printers with their driver's monitor and port in the
// registry, shares (the LanMan keys of Windows 95/98/Me), and the change notices windows get when
// printers come, go, change name, port or share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tova/test/machine.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/system.h"
#include "win/text.h"
#include "win/user.h"

namespace {

constexpr const char16_t* kDriver = u"Zerak VX-20";
constexpr const char16_t* kPrintersKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr const char16_t* kLanManKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan\\";

std::vector<std::pair<UINT, std::string>> g_notices;

// An 8-bit window, as the Windows 95/98/Me status hub registers it.
LRESULT WatcherProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_WININICHANGE || m == WM_DEVMODECHANGE) {
    g_notices.emplace_back(m, l ? reinterpret_cast<const char*>(l) : "");
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

std::optional<std::u16string> ReadText(std::u16string_view key, const char16_t* value) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::u16string(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return std::nullopt;
  WCHAR buffer[260];
  DWORD size = sizeof buffer, type = 0;
  LONG rc = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::u16string(buffer);
}

class PrinterList : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    g_notices.clear();
    WNDCLASSA wc{};
    wc.lpfnWndProc = WatcherProc;
    wc.lpszClassName = "TovaPrinterWatcher";
    UnregisterClassA("TovaPrinterWatcher", nullptr);
    ASSERT_NE(RegisterClassA(&wc), 0);
    watcher_ =
        CreateWindowExA(0, "TovaPrinterWatcher", "", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(watcher_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(watcher_);
    UnregisterClassA("TovaPrinterWatcher", nullptr);
    tova::system::ResetFlavour();
    MachineRootTest::TearDown();
  }

  static BOOL AddDriver(const char16_t* monitor) {
    std::u16string file = u"TOVM2.DRV";
    DRIVER_INFO_3W info{};
    info.pName = const_cast<LPWSTR>(kDriver);
    info.pDriverPath = file.data();
    info.pDataFile = file.data();
    info.pConfigFile = file.data();
    info.pMonitorName = const_cast<LPWSTR>(monitor);
    info.cVersion = tova::system::CurrentFlavour() == tova::system::Flavour::Win9x ? 0 : 2;
    return AddPrinterDriverW(nullptr, 3, reinterpret_cast<LPBYTE>(&info));
  }

  static HANDLE AddShared(const char16_t* name, const char16_t* share, const char16_t* port = u"LPT1:") {
    PRINTER_INFO_2W info{};
    info.pPrinterName = const_cast<LPWSTR>(name);
    info.pShareName = const_cast<LPWSTR>(share);
    info.pPortName = const_cast<LPWSTR>(port);
    info.pDriverName = const_cast<LPWSTR>(kDriver);
    info.pPrintProcessor = const_cast<LPWSTR>(u"WinPrint");
    info.Attributes = share ? PRINTER_ATTRIBUTE_SHARED : 0;
    return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  }

  // Changes a printer's name, port and share through level 2.
  static BOOL Change(HANDLE printer, const char16_t* name, const char16_t* port, const char16_t* share) {
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(printer, 2, buffer.data(), needed, &needed)) return FALSE;
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
    info->pPrinterName = const_cast<LPWSTR>(name);
    info->pPortName = const_cast<LPWSTR>(port);
    info->pShareName = const_cast<LPWSTR>(share ? share : u"");
    info->Attributes =
        share ? info->Attributes | PRINTER_ATTRIBUTE_SHARED : info->Attributes & ~PRINTER_ATTRIBUTE_SHARED;
    info->pDevMode = nullptr;
    return SetPrinterW(printer, 2, buffer.data(), 0);
  }

  HWND watcher_ = nullptr;
};

using Notices = std::vector<std::pair<UINT, std::string>>;

TEST_F(PrinterList, Windows9xSharesNoticesRenameAndDelete) {
  tova::system::SetFlavour(tova::system::Flavour::Win9x);
  ASSERT_TRUE(AddDriver(u"TOVM2 Monitor")) << GetLastError();
  HANDLE printer = AddShared(u"VX-20", u"LASER");
  ASSERT_NE(printer, nullptr) << GetLastError();
  EXPECT_EQ(g_notices, (Notices{{WM_WININICHANGE, "devices"}}));

  // What the hub reads: the printer's driver, port and name, the driver's monitor, the share's path.
  std::u16string key = std::u16string(kPrintersKey) + u"VX-20";
  EXPECT_EQ(ReadText(key, u"Printer Driver"), kDriver);
  EXPECT_EQ(ReadText(key, u"Port"), u"LPT1:");
  EXPECT_EQ(ReadText(key, u"Name"), u"VX-20");
  EXPECT_EQ(ReadText(u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows 4.0\\Drivers\\Zerak VX-20",
                     u"Monitor"),
            u"TOVM2 Monitor");
  EXPECT_EQ(ReadText(std::u16string(kLanManKey) + u"LASER", u"Path"), u"VX-20");

  // A new share name: the old share key goes, the new one names the printer; a settings notice.
  g_notices.clear();
  ASSERT_TRUE(Change(printer, u"VX-20", u"LPT1:", u"LASER2")) << GetLastError();
  EXPECT_FALSE(ReadText(std::u16string(kLanManKey) + u"LASER", u"Path"));
  EXPECT_EQ(ReadText(std::u16string(kLanManKey) + u"LASER2", u"Path"), u"VX-20");
  EXPECT_EQ(g_notices, (Notices{{WM_DEVMODECHANGE, "VX-20"}}));

  // A rename moves the key and the share's path; a port change is news for the device list too.
  g_notices.clear();
  ASSERT_TRUE(Change(printer, u"VX-20 B", u"LPT1:", u"LASER2")) << GetLastError();
  EXPECT_FALSE(ReadText(key, u"Name"));
  EXPECT_EQ(ReadText(std::u16string(kPrintersKey) + u"VX-20 B", u"Name"), u"VX-20 B");
  EXPECT_EQ(ReadText(std::u16string(kLanManKey) + u"LASER2", u"Path"), u"VX-20 B");
  ASSERT_TRUE(Change(printer, u"VX-20 B", u"LPT2:", u"LASER2")) << GetLastError();
  EXPECT_EQ(g_notices, (Notices{{WM_WININICHANGE, "devices"}, {WM_WININICHANGE, "devices"}}));

  // No longer shared: no share key. A share name that cannot name a key is refused.
  ASSERT_TRUE(Change(printer, u"VX-20 B", u"LPT2:", nullptr)) << GetLastError();
  EXPECT_FALSE(ReadText(std::u16string(kLanManKey) + u"LASER2", u"Path"));
  EXPECT_FALSE(Change(printer, u"VX-20 B", u"LPT2:", u"A\\B"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SHARENAME);
  EXPECT_EQ(AddShared(u"Other", u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SHARENAME);

  // Deleted while shared: key and share go, the device list is news.
  ASSERT_TRUE(Change(printer, u"VX-20 B", u"LPT2:", u"LASER3")) << GetLastError();
  g_notices.clear();
  ASSERT_TRUE(DeletePrinter(printer));
  EXPECT_FALSE(ReadText(std::u16string(kPrintersKey) + u"VX-20 B", u"Name"));
  EXPECT_FALSE(ReadText(std::u16string(kLanManKey) + u"LASER3", u"Path"));
  EXPECT_EQ(g_notices, (Notices{{WM_WININICHANGE, "devices"}}));
  ClosePrinter(printer);
}

TEST_F(PrinterList, NtKeepsTheShareInThePrintersValues) {
  tova::system::SetFlavour(tova::system::Flavour::NT4);
  ASSERT_TRUE(AddDriver(u"TOVM2 Monitor")) << GetLastError();
  HANDLE printer = AddShared(u"VX-20", u"LASER");
  ASSERT_NE(printer, nullptr) << GetLastError();
  std::u16string key = std::u16string(kPrintersKey) + u"VX-20";
  EXPECT_EQ(ReadText(key, u"Share Name"), u"LASER");
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD attributes = 0, size = 4;
  ASSERT_EQ(RegQueryValueExW(k, u"Attributes", nullptr, nullptr, reinterpret_cast<LPBYTE>(&attributes), &size),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_TRUE(attributes & PRINTER_ATTRIBUTE_SHARED);
  EXPECT_FALSE(ReadText(std::u16string(kLanManKey) + u"LASER", u"Path"));
  // The driver of an NT 4.0 machine sits under its own version.
  EXPECT_EQ(ReadText(u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-2\\"
                     u"Zerak VX-20",
                     u"Monitor"),
            u"TOVM2 Monitor");
  ASSERT_TRUE(DeletePrinter(printer));
  ClosePrinter(printer);
}

// The notices reach a window of another process's thread the same way; here a window of another
// thread, which gets them when it next reads its queue.
TEST_F(PrinterList, NoticesWaitForTheWatchersLoop) {
  tova::system::SetFlavour(tova::system::Flavour::NT4);
  ASSERT_TRUE(AddDriver(u"TOVM2 Monitor"));
  DestroyWindow(watcher_);
  watcher_ = nullptr;
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    HWND h = CreateWindowExA(0, "TovaPrinterWatcher", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    other = h;
    MSG msg;
    while (!stop) {
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DestroyWindow(h);
  });
  while (!other) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HANDLE printer = AddShared(u"VX-20", nullptr);
  ASSERT_NE(printer, nullptr);
  // A send to the watcher is handled after the notice that came before it.
  SendMessageW(other, WM_NULL, 0, 0);
  stop = true;
  t.join();
  EXPECT_EQ(g_notices, (Notices{{WM_WININICHANGE, "devices"}}));
  DeletePrinter(printer);
  ClosePrinter(printer);
}

}  // namespace
