// Throughput of TOVM2LP against the emulated peripheral: PORTCTL_WRITE (every byte handshaked), and
// PORTCTL_WRITE_BURST in ECP mode (FIFO) and in fast mode 0x2C (toggle bursts), 4 KB band blocks.
//   Arg 0: wall time: bytes per second of real time and the host CPU per megabyte (all threads).
//   Arg 1: virtual clock: what the link would reach on a 500 ns ISA bus (counter virtual_MB_per_s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <random>

#include "emulator/ieee1284_peripheral.h"
#include "portdriver/portctl.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/parport.h"
#include "win/registry.h"
#include "win/simport.h"

namespace {

using namespace tova;
using Bytes = std::vector<std::uint8_t>;

class Rig {
 public:
  Rig(DWORD mode, bool virtualClock) {
    root_ = std::filesystem::temp_directory_path() / ("tova-bench-portdriver-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    machine::SetRoot(root_);
    if (virtualClock) clock::UseVirtualClock(0);
    std::u16string key = std::u16string(portctl::kMonitorKey) + u"\\LPT1:";
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    RegSetValueExW(h, u"Mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), 4);
    RegCloseKey(h);
    port_ = std::make_shared<sim::ParallelPort>();
    peripheral_ = std::make_shared<emulator::Ieee1284Peripheral>();
    peripheral_->SetSink([this](std::span<const std::uint8_t> b) { delivered_ += b.size(); });
    port_->Attach(peripheral_);
    kernel::AddSystemParallelPort(0, port_);
    // The deliverable module, loaded by name and started through its DriverEntry.
    if (kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver_) != STATUS_SUCCESS) driver_ = nullptr;
    handle_ = CreateFileW(u"\\\\.\\TOVM2LP1", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Bytes id(510);
    Control(portctl::PORTCTL_GET_DEVICE_ID, {}, &id);
    Control(portctl::PORTCTL_SET_HEADER_LENGTH, {4, 0, 0, 0, 0x43, 0, 0, 0});
  }
  ~Rig() {
    CloseHandle(handle_);
    if (driver_) kernel::UnloadDriver(driver_);
    kernel::RemoveSystemParallelPort(0);
    clock::UseRealClock();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool started() const { return driver_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  bool Control(std::uint32_t number, Bytes in, Bytes* out = nullptr) {
    DWORD got = 0;
    return DeviceIoControl(handle_, portctl::DeviceControlCode(number), in.empty() ? nullptr : in.data(),
                           DWORD(in.size()), out ? out->data() : nullptr, out ? DWORD(out->size()) : 0, &got, nullptr);
  }
  std::uint64_t delivered() const { return delivered_; }
  // The band data block {0xC0A0, length} and random data.
  static Bytes Block(std::size_t body) {
    std::mt19937 rng(42);
    Bytes b = {0xA0, 0xC0, std::uint8_t((body + 4) & 0xFF), std::uint8_t((body + 4) >> 8)};
    for (std::size_t i = 0; i < body; ++i) b.push_back(std::uint8_t(rng()));
    return b;
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<sim::ParallelPort> port_;
  std::shared_ptr<emulator::Ieee1284Peripheral> peripheral_;
  PDRIVER_OBJECT driver_ = nullptr;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::uint64_t delivered_ = 0;
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

LONGLONG Now100ns() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

void Run(benchmark::State& state, DWORD mode, std::uint32_t control, std::size_t body) {
  bool virtualClock = state.range(0) != 0;
  Rig rig(mode, virtualClock);
  if (!rig.started()) return state.SkipWithError("TOVM2LP did not load or its device did not open");
  Bytes block = Rig::Block(body);
  LONGLONG virtualTime = 0;
  std::uint64_t bytes = 0;
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    LONGLONG t0 = Now100ns();
    if (!rig.Control(control, block)) state.SkipWithError("write failed");
    virtualTime += Now100ns() - t0;
    bytes += block.size();
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  if (rig.delivered() != bytes) state.SkipWithError("the peripheral did not receive every byte");
  state.SetBytesProcessed(std::int64_t(bytes));
  double megabytes = double(bytes) / 1e6;
  if (virtualClock) {
    state.counters["virtual_MB_per_s"] = virtualTime ? megabytes / (double(virtualTime) / 1e7) : 0;
  }
  // Host CPU of every thread (the caller and the driver's worker) per megabyte.
  state.counters["host_cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1000 / megabytes : 0;
}

// Every byte with its own strobe handshake (ECP link mode; the header path of the bursts).
void BM_SingleBytes(benchmark::State& state) { Run(state, 0, portctl::PORTCTL_WRITE, 1020); }
// ECP FIFO bursts (link mode 3).
void BM_EcpBurst(benchmark::State& state) { Run(state, 0, portctl::PORTCTL_WRITE_BURST, 4092); }
// Toggle bursts with the repeat count of the measured speed (link mode 1, request 0x2C).
void BM_ToggleBurst(benchmark::State& state) { Run(state, 1, portctl::PORTCTL_WRITE_BURST, 4092); }

BENCHMARK(BM_SingleBytes)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EcpBurst)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToggleBurst)->Arg(0)->Arg(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
