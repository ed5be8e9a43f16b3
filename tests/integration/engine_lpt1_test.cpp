// The engine manager on the printer's parallel port, end to end: TOVM2EMN loaded by name and opened on
// LPT1 through the port manager TOVM2PTN, which reaches the printer through the parallel-port driver
// TOVM2LP (run by the layer's kernel) and the simulated port, at whose far end the VX-20 emulator's
// IEEE 1284 interface hands the engine's commands to its protocol side and sends the replies back in
// the reverse direction. The engine identifies the printer and reports a paper jam and its clearing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/protocol_peer.h"
#include "engine/engine_table.h"
#include "engine/protocol.h"
#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/kernel.h"
#include "win/module.h"
#include "win/parport.h"
#include "win/registry.h"
#include "win/simport.h"
#include "win/sync.h"

namespace {

namespace em = tova::emulator;
namespace eng = tova::engine;

constexpr char16_t kMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";

// What a status block said, kept by the callback.
struct Seen {
  DWORD status = 0;
  DWORD state = 0;
  std::u16string deviceId;  // empty before an ID was read
};

// The link mode asked for through the engine's port key: 1 and 2 the two fast modes (reverse data in
// fast-mode cycles or nibbles), 3 ECP.
class EngineOnLpt1 : public tova::test::Vx20MachineTest, public ::testing::WithParamInterface<DWORD> {
 protected:
  tova::testbed::PrinterSetup Vx20Setup() const override { return {.printerName = u"VX-20", .portName = u"LPT1:"}; }

  void SetUp() override {
    Vx20MachineTest::SetUp();
    if (HasFatalFailure()) return;
    tova::clock::UseVirtualClock(0);

    // The printer on the first parallel port; the port driver serves it as LPT1.
    em::ConnectToParallelInterface(peer_, *peripheral_);
    port_->Attach(peripheral_);
    ASSERT_EQ(tova::kernel::AddSystemParallelPort(0, port_), STATUS_SUCCESS);
    ASSERT_EQ(tova::kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver_), STATUS_SUCCESS);

    portManager_ = LoadLibraryW(u"TOVM2PTN");
    ASSERT_NE(portManager_, nullptr) << tova::LastLoaderMessage();
    auto initMonitor =
        reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(portManager_, "InitializeMonitorEx"));
    ASSERT_NE(initMonitor, nullptr);
    std::u16string key = kMonitorKey;
    ASSERT_TRUE(initMonitor(key.data(), &monitor_));

    engineModule_ = LoadLibraryW(u"TOVM2EMN");
    ASSERT_NE(engineModule_, nullptr) << tova::LastLoaderMessage();
    auto initEngine = reinterpret_cast<PFN_EMON_Init>(GetProcAddress(engineModule_, "EMON_Init"));
    ASSERT_NE(initEngine, nullptr);
    ASSERT_TRUE(initEngine(key.c_str(), &engines_));
  }

  void TearDown() override {
    if (engine_ != nullptr) {
      EXPECT_TRUE(engines_.Close(engine_));
    }
    if (port_handle_ != nullptr) {
      EXPECT_TRUE(monitor_.pfnClosePort(port_handle_));
    }
    if (engineModule_ != nullptr) FreeLibrary(engineModule_);
    if (portManager_ != nullptr) FreeLibrary(portManager_);
    if (driver_ != nullptr) tova::kernel::UnloadDriver(driver_);
    tova::kernel::RemoveSystemParallelPort(0);
    peripheral_->SetSink(nullptr);
    tova::clock::UseRealClock();
    Vx20MachineTest::TearDown();
  }

  // Opens LPT1 through the port manager, as the language monitor does, and the engine on it.
  void OpenEngine() {
    std::u16string port = u"LPT1:", printer = u"VX-20";
    ASSERT_TRUE(monitor_.pfnOpenPortEx(port.data(), printer.data(), &port_handle_, nullptr)) << GetLastError();
    ASSERT_TRUE(engines_.Open(port.c_str(), port_handle_, &monitor_, &engine_, this, Callback, printer.c_str()))
        << std::hex << GetLastError();
  }

  // The engine's port key under the monitor's settings, as the port's property page writes it.
  static void SetPortValue(const char16_t* name, DWORD value) {
    const std::u16string path = u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor\\LPT1:";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::optional<DWORD> PortValue(const char16_t* name) {
    const std::u16string path = u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor\\LPT1:";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
  }

  static int Callback(void* context, const StatusBlock* block) {
    auto* self = static_cast<EngineOnLpt1*>(context);
    Seen seen{block->statusWord, block->engineState, block->deviceId ? std::u16string(block->deviceId) : u""};
    std::lock_guard lock(self->mutex_);
    self->seen_.push_back(std::move(seen));
    return 1;
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Waits (in virtual time) for a block from index `from` on that satisfies `pred`.
  bool WaitFor(const std::function<bool(const Seen&)>& pred, std::size_t from = 0, DWORD timeoutMs = 60000) {
    const DWORD start = GetTickCount();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < seen_.size(); ++i)
          if (pred(seen_[i])) return true;
      }
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(50);
    }
  }
  // What the blocks and the printer saw, for a failure message.
  std::string Diagnosis() {
    std::string text = "blocks:";
    char word[40];
    {
      std::lock_guard lock(mutex_);
      for (const Seen& s : seen_) {
        std::snprintf(word, sizeof word, " %08X/%08X%s", unsigned(s.status), unsigned(s.state),
                      s.deviceId.empty() ? "" : "+id");
        text += word;
      }
    }
    text += "\ncommands:";
    for (std::uint16_t c : peer_.Commands()) {
      std::snprintf(word, sizeof word, " %04X", c);
      text += word;
    }
    text += "\nreceived " + std::to_string(peripheral_->Received().size()) + " bytes, reverse queued " +
            std::to_string(peripheral_->ReverseQueued()) + ", protocol errors " +
            std::to_string(peer_.ProtocolErrors());
    return text;
  }
  Seen Last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  em::ProtocolPeer peer_;
  std::shared_ptr<em::Ieee1284Peripheral> peripheral_ = std::make_shared<em::Ieee1284Peripheral>();
  std::shared_ptr<tova::sim::ParallelPort> port_ = std::make_shared<tova::sim::ParallelPort>();
  PDRIVER_OBJECT driver_ = nullptr;
  HMODULE portManager_ = nullptr;
  HMODULE engineModule_ = nullptr;
  MONITOR monitor_{};
  EngineManagerTable engines_{};
  HANDLE port_handle_ = nullptr;
  HANDLE engine_ = nullptr;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_P(EngineOnLpt1, IdentifiesThePrinterAndReportsAJamAndItsClearing) {
  const DWORD mode = GetParam();
  SetPortValue(u"Mode", mode);
  OpenEngine();
  ASSERT_NE(engine_, nullptr);
  // The engine hands the port driver the link mode of its port key and keeps the one in use.
  ASSERT_TRUE(engines_.Control(engine_, JOBREQ_PORTMODE, 0)) << std::hex << GetLastError();
  EXPECT_EQ(PortValue(u"CurrentMode"), mode);
  // The device ID came over the reverse channel of the port driver (UTF-16 from the driver), and the
  // device information and status were read with commands answered by the printer.
  ASSERT_TRUE(WaitFor([](const Seen& s) { return !s.deviceId.empty() && (s.state & JS_IDENTIFIED); })) << Diagnosis();
  const std::u16string id(em::kVx20DeviceId.begin(), em::kVx20DeviceId.end());
  EXPECT_EQ(Last().deviceId, id);
  EXPECT_EQ(Last().status & (PST_COMM_ERROR | PST_INCOMPATIBLE | PST_PAPER_JAM), 0u);
  EXPECT_GE(peer_.CountOf(eng::KVD_ReadDeviceInfo), 1u);
  EXPECT_GE(peer_.CountOf(eng::KVD_ReadStatus), 1u);
  EXPECT_EQ(peer_.ProtocolErrors(), 0u);

  std::size_t mark = Count();
  peer_.SetJam(true);
  ASSERT_TRUE(WaitFor([](const Seen& s) { return (s.status & PST_PAPER_JAM) != 0; }, mark)) << Diagnosis();
  mark = Count();
  peer_.SetJam(false);
  ASSERT_TRUE(WaitFor([](const Seen& s) { return (s.status & PST_PAPER_JAM) == 0; }, mark)) << Diagnosis();
  EXPECT_EQ(Last().status & PST_COMM_ERROR, 0u);

  EXPECT_TRUE(engines_.Close(engine_));
  engine_ = nullptr;
  // Closed: the engine talks to the printer no more.
  const std::size_t commands = peer_.Commands().size();
  Sleep(5000);
  EXPECT_EQ(peer_.Commands().size(), commands);
}

INSTANTIATE_TEST_SUITE_P(LinkModes, EngineOnLpt1, ::testing::Values(DWORD(1), DWORD(2), DWORD(3)),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           return info.param == 3 ? std::string("Ecp") : "Fast" + std::to_string(info.param);
                         });

}  // namespace
