// The emulator's IEEE 1284 peripheral on a simulated port, driven by any host: register reads and
// writes of the data, status, control, FIFO and extended control registers, with negotiations of
// the modes it knows as single steps so that the fuzzer reaches every mode. The device ID and the
// reverse data it answers with come from the input too.
//
// Input: u8 flags, u8 device-ID length, the raw device ID (length bytes included), u8 reverse length,
// the reverse bytes, then operations {u8 op, u8 value}.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "win/simport.h"

namespace {

namespace em = tova::emulator;
namespace sim = tova::sim;

constexpr std::uint32_t kBase = 0x378;
constexpr std::uint32_t kData = kBase, kStatus = kBase + 1, kControl = kBase + 2;
constexpr std::uint32_t kFifo = kBase + 0x400, kEcr = kBase + 0x402;
constexpr std::uint8_t kRequests[] = {0x00, 0x04, 0x10, 0x14, 0x28, 0x2C, 0x01, 0x7F};

// Events 0 to 6 of a negotiation, with the status sampled where a host samples it.
void Negotiate(sim::ParallelPort& port, std::uint8_t request) {
  port.Write(kEcr, 0x34);
  port.Write(kControl, 0x0C);
  port.Write(kData, request);
  port.Write(kControl, 0x06);
  (void)port.Read(kStatus);
  port.Write(kControl, 0x07);
  port.Write(kControl, 0x04);
  (void)port.Read(kStatus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > 16384) return 0;
  std::span<const std::uint8_t> in(data, size);
  const std::uint8_t flags = in[0];
  const std::size_t idLength = std::min<std::size_t>(in[1], in.size() - 2);
  const std::vector<std::uint8_t> id(in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(idLength));
  in = in.subspan(2 + idLength);
  std::vector<std::uint8_t> reverse;
  if (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    reverse.assign(in.begin() + 1, in.begin() + 1 + std::ptrdiff_t(n));
    in = in.subspan(1 + n);
  }

  sim::PortConfig config;
  config.ecpMode = !(flags & 1);
  config.hasEcr = !(flags & 2);
  auto port = std::make_shared<sim::ParallelPort>(config);
  auto device = std::make_shared<em::Ieee1284Peripheral>();
  std::size_t received = 0;
  device->SetSink([&](std::span<const std::uint8_t> b) { received += b.size(); });
  if (flags & 4)
    device->SetRawDeviceId(id);
  else if (!id.empty())
    device->SetDeviceId(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  if (flags & 8) device->RejectRequest(0x2C);
  device->QueueReverse(reverse);
  port->Attach(device);

  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    const std::uint8_t op = in[i], value = in[i + 1];
    switch (op % 10) {
      case 0: port->Write(kData, value); break;
      case 1: (void)port->Read(kStatus); break;
      case 2: port->Write(kControl, value); break;
      case 3: (void)port->Read(kData); break;
      case 4: port->Write(kEcr, value); break;
      case 5: port->Write(kFifo, value); break;
      case 6: (void)port->Read(kFifo); break;
      case 7: (void)port->Read(kEcr); break;
      case 8: Negotiate(*port, kRequests[value % 8]); break;
      default:
        // A strobed byte in compatibility or a forward mode.
        port->Write(kData, value);
        port->Write(kControl, (op & 0x10) ? 0x05 : 0x0D);
        port->Write(kControl, (op & 0x10) ? 0x04 : 0x0C);
        (void)port->Read(kStatus);
        break;
    }
  }
  (void)device->Received();
  (void)device->Mode();
  port->Detach();
  return 0;
}
