// The parallel-port driver TOVM2LP (loaded by name, as the kernel stand-in loads it) with any caller
// and any printer: its per-port registry settings, the device ID and the reverse data the 1284
// peripheral answers with, and a sequence of device controls and writes with arbitrary input
// buffers and output sizes. Runs on the virtual clock, so every time-out passes at once.
//
// Input: u8 flags, u8 settings count, settings {u8 name, u8 type, u8 length, bytes},
// u8 device-ID length, the raw device ID, u8 reverse length, the reverse bytes, then requests
// {u8 pick, u8 input length, input, u8 output size}.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "portdriver/portctl.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/parport.h"
#include "win/registry.h"
#include "win/simport.h"

namespace {

namespace pc = tova::portctl;

constexpr std::uint32_t kNumbers[] = {
    pc::PORTCTL_RESET,         pc::PORTCTL_GET_DEVICE_ID, pc::PORTCTL_SET_ECP_ADDRESS,
    pc::PORTCTL_START_DOC,     pc::PORTCTL_END_DOC,       pc::PORTCTL_READ,
    pc::PORTCTL_WRITE,         pc::PORTCTL_WRITE_BURST,   pc::PORTCTL_SET_HEADER_LENGTH,
    pc::PORTCTL_GET_PORT_INFO, pc::PORTCTL_SET_PORT_INFO, pc::PORTCTL_GET_ERROR_DETAILS,
    pc::PORTCTL_UNNAMED_1033,  pc::PORTCTL_GET_PORT_KIND, pc::PORTCTL_ACQUIRE,
    pc::PORTCTL_RELEASE};
constexpr const char16_t* kSettings[] = {u"Mode",        u"Speed",      u"ProtocolTimeout",
                                         u"DataTimeout", u"DmaTimeout", u"LoopCount"};

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t U8() {
    if (in.empty()) return 0;
    const std::uint8_t v = in[0];
    in = in.subspan(1);
    return v;
  }
  std::vector<std::uint8_t> Take(std::size_t n) {
    n = std::min(n, in.size());
    std::vector<std::uint8_t> out(in.begin(), in.begin() + std::ptrdiff_t(n));
    in = in.subspan(n);
    return out;
  }
};

void WriteSettings(Reader& r) {
  const std::u16string path = std::u16string(pc::kMonitorKey) + u"\\LPT1:";
  HKEY key = nullptr;
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  for (std::uint8_t n = r.U8() % 8; n > 0; --n) {
    const std::uint8_t name = r.U8(), type = r.U8();
    const auto value = r.Take(r.U8() % 64);
    RegSetValueExW(key, kSettings[name % 6], 0, type % 12, value.data(), DWORD(value.size()));
  }
  RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tova::machine::SetRoot(std::filesystem::temp_directory_path() /
                           ("tova-fuzz-portdriver-" + std::to_string(getpid())));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tova::machine::Root(), ec);
    });
    tova::clock::UseVirtualClock(0);
    // Kept loaded, so that unloading the driver between inputs leaves its code (and its coverage
    // counters) in place.
    (void)LoadLibraryW(u"TOVM2LP.DLL");
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 8192) return 0;
  Reader r{{data, size}};
  const std::uint8_t flags = r.U8();
  WriteSettings(r);
  const auto id = r.Take(r.U8());
  const auto reverse = r.Take(r.U8());

  tova::sim::PortConfig config;
  config.ecpMode = !(flags & 1);
  config.hasEcr = !(flags & 2);
  auto port = std::make_shared<tova::sim::ParallelPort>(config);
  auto device = std::make_shared<tova::emulator::Ieee1284Peripheral>();
  if (flags & 4) device->SetRawDeviceId(id);
  if (flags & 8) device->SetFault(tova::emulator::PeripheralFault(r.U8() % 10));
  device->QueueReverse(reverse);
  port->Attach(device);
  if (tova::kernel::AddSystemParallelPort(0, port) != STATUS_SUCCESS) return 0;

  PDRIVER_OBJECT driver = nullptr;
  if (tova::kernel::LoadDriver(u"TOVM2LP.DLL", u"BriskPortM2", &driver) == STATUS_SUCCESS) {
    HANDLE h = CreateFileW(u"\\\\.\\TOVM2LP1", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      for (int n = 0; n < 32 && !r.in.empty(); ++n) {
        const std::uint8_t pick = r.U8();
        std::vector<std::uint8_t> input = r.Take(r.U8() * ((pick & 0x40) ? 16 : 1));
        std::vector<std::uint8_t> output(std::size_t(r.U8()) * ((pick & 0x20) ? 4 : 1), 0xEE);
        DWORD got = 0;
        if ((pick & 0x1F) == 0x1F) {
          (void)WriteFile(h, input.data(), DWORD(input.size()), &got, nullptr);
        } else {
          const std::uint32_t number = kNumbers[pick % 16];
          // Bit 7: a raw code near the port controls instead of the number's own.
          const std::uint32_t code = (pick & 0x80) ? pc::DeviceControlCode(number) ^ (std::uint32_t(pick & 0x1F) << 1)
                                                   : pc::DeviceControlCode(number);
          (void)DeviceIoControl(h, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                                output.empty() ? nullptr : output.data(), DWORD(output.size()), &got, nullptr);
        }
        if (got > std::max(output.size(), input.size())) __builtin_trap();
      }
      CloseHandle(h);
    }
    tova::kernel::UnloadDriver(driver);
  }
  tova::kernel::RemoveSystemParallelPort(0);
  return 0;
}
