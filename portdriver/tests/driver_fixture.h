// Test fixture of the port driver: a fresh machine root, the virtual clock, one simulated port at
// index 0 with the VX-20's IEEE 1284 peripheral on it, and TOVM2LP started on top.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch.h"
#include "emulator/ieee1284_peripheral.h"
#include "portdriver/portctl.h"
#include "tova/test/machine.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/memory.h"
#include "win/parport.h"
#include "win/registry.h"
#include "win/simport.h"

namespace tova::portdriver::testing {

using Bytes = std::vector<std::uint8_t>;

// One register write of a trace as text: D data, S status, C control, X chip, F FIFO, E ECR.
inline std::string Trace(const std::vector<sim::PortAccess>& accesses, std::uint32_t ecrOffset, bool withData = true) {
  std::string out;
  char buf[8];
  for (const auto& a : accesses) {
    if (!a.write) continue;
    char reg = a.offset == 0               ? 'D'
               : a.offset == 2             ? 'C'
               : a.offset == 9             ? 'X'
               : a.offset == ecrOffset     ? 'E'
               : a.offset == ecrOffset - 2 ? 'F'
                                           : '?';
    if (!withData && (reg == 'D' || reg == 'F')) continue;
    std::snprintf(buf, sizeof(buf), "%s%c%02X", out.empty() ? "" : " ", reg, a.value);
    out += buf;
  }
  return out;
}

class MachineTest : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    clock::UseVirtualClock(0);
  }
  void TearDown() override {
    clock::UseRealClock();
    MachineRootTest::TearDown();
  }
  // Writes a per-port value under the monitor key.
  static void SetPortValue(const char16_t* port, const char16_t* name, DWORD value) {
    std::u16string path = std::u16string(portctl::kMonitorKey) + u"\\" + port;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
};

class DriverTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    port_ = std::make_shared<sim::ParallelPort>(config_);
    peripheral_ = std::make_shared<emulator::Ieee1284Peripheral>();
    port_->Attach(peripheral_);
    ASSERT_EQ(kernel::AddSystemParallelPort(0, port_), STATUS_SUCCESS);
    before_ = kernel::Counts();
  }
  void TearDown() override {
    CloseDevice();
    StopDriver();
    kernel::RemoveSystemParallelPort(0);
    MachineTest::TearDown();
  }

  void StartDriver() { ASSERT_EQ(kernel::StartDriver(BpDriverEntry, u"BriskPortM2", &driver_), STATUS_SUCCESS); }
  void StopDriver() {
    if (driver_) kernel::UnloadDriver(driver_);
    driver_ = nullptr;
  }
  HANDLE OpenDevice() {
    handle_ = CreateFileW(u"\\\\.\\TOVM2LP1", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return handle_;
  }
  void CloseDevice() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  void StartAndOpen() {
    StartDriver();
    ASSERT_NE(OpenDevice(), INVALID_HANDLE_VALUE) << GetLastError();
  }

  // A port control by number; false with the last error on failure.
  bool Ctl(std::uint32_t number, const Bytes& in, Bytes* out = nullptr, std::size_t outSize = 0) {
    if (out) out->assign(outSize, 0xEE);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(handle_, portctl::DeviceControlCode(number),
                              in.empty() ? nullptr : const_cast<std::uint8_t*>(in.data()), DWORD(in.size()),
                              out && outSize ? out->data() : nullptr, DWORD(outSize), &got, nullptr);
    if (out) out->resize(got);
    return ok != 0;
  }
  bool Ctl(std::uint32_t number) { return Ctl(number, {}); }
  // Reads the device ID (which negotiates the link mode) and returns it as text.
  std::string DeviceId() {
    Bytes out;
    if (!Ctl(portctl::PORTCTL_GET_DEVICE_ID, {}, &out, 510)) return "<failed>";
    std::string id;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) id += char(out[i]);
    return id;
  }
  portctl::PortInfo GetPortInfo() {
    Bytes out;
    EXPECT_TRUE(Ctl(portctl::PORTCTL_GET_PORT_INFO, {}, &out, 40));
    out.resize(40);
    return portctl::PortInfo::Load(out);
  }
  std::uint32_t ErrorDetails() {
    Bytes out;
    EXPECT_TRUE(Ctl(portctl::PORTCTL_GET_ERROR_DETAILS, {}, &out, 8));
    out.resize(8);
    return tova::LoadLe32(&out[4]);
  }
  static LONGLONG Now100ns() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
  }

  sim::PortConfig config_{};
  std::shared_ptr<sim::ParallelPort> port_;
  std::shared_ptr<emulator::Ieee1284Peripheral> peripheral_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  kernel::KernelCounts before_;
};

// A job-stream band data block: the 4-byte head {0xC0A0, length} and `body`. Made at its full size
// at once (appending the body to a 4-byte head makes GCC 12 at -O3 warn about the reallocation).
inline Bytes BandBlock(const Bytes& body) {
  Bytes b(4 + body.size());
  tova::StoreLe16(b.data(), 0xC0A0);
  tova::StoreLe16(b.data() + 2, std::uint16_t(b.size()));
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}

}  // namespace tova::portdriver::testing
