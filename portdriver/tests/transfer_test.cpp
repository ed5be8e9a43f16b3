// Data through the whole driver (user mode, queue, worker, link layer) and the peripheral: random
// round trips in every link mode, device-ID cases and time-outs on the virtual clock.
#include <algorithm>
#include <random>

#include "driver_fixture.h"
#include "tova/bytes.h"

namespace tova::portdriver::testing {
namespace {

using namespace tova::portctl;

Bytes Random(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& v : b) v = std::uint8_t(rng());
  return b;
}

struct ModeCase {
  DWORD mode;      // the registry's Mode
  ULONG linkMode;  // what the driver picks on an ECP port
  std::uint8_t request;
};

class RoundTrip : public DriverTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RoundTrip, RandomDataBothWays) {
  const ModeCase mc = GetParam();
  SetPortValue(u"LPT1:", u"Mode", mc.mode);
  StartAndOpen();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  EXPECT_EQ(GetPortInfo().linkMode, mc.linkMode);
  EXPECT_EQ(peripheral_->NegotiatedRequest(), mc.request);
  EXPECT_EQ(peripheral_->Mode(), emulator::PeripheralMode::Forward);

  std::mt19937 rng(1234 + mc.mode);
  for (std::uint32_t header : {4u, 0u}) {
    Bytes setHeader = {std::uint8_t(header), 0, 0, 0, 0x43, 0, 0, 0};
    ASSERT_TRUE(Ctl(PORTCTL_SET_HEADER_LENGTH, setHeader));
    for (std::size_t size : {1u, 3u, 16u, 17u, 300u, 4000u}) {
      Bytes block = header ? BandBlock(Random(rng, size)) : Random(rng, size + 8);
      peripheral_->ClearReceived();
      ASSERT_TRUE(Ctl(PORTCTL_WRITE_BURST, block))
          << "size=" << size << " header=" << header << " error=" << GetLastError();
      EXPECT_EQ(peripheral_->Received(), block) << "size=" << size << " header=" << header;
    }
  }
  // Single handshaked bytes, and a write request (executed as a burst).
  Bytes singles = Random(rng, 50);
  peripheral_->ClearReceived();
  ASSERT_TRUE(Ctl(PORTCTL_WRITE, singles));
  EXPECT_EQ(peripheral_->Received(), singles);
  Bytes block = BandBlock(Random(rng, 777));
  peripheral_->ClearReceived();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle_, block.data(), DWORD(block.size()), &written, nullptr));
  EXPECT_EQ(written, block.size());
  EXPECT_EQ(peripheral_->Received(), block);

  // Reverse: exactly what is queued, then what is left when the buffer is larger.
  Bytes reply = Random(rng, 300);
  peripheral_->QueueReverse(reply);
  Bytes out;
  ASSERT_TRUE(Ctl(PORTCTL_READ, {}, &out, 200));
  EXPECT_EQ(out, Bytes(reply.begin(), reply.begin() + 200));
  ASSERT_TRUE(Ctl(PORTCTL_READ, {}, &out, 500));
  EXPECT_EQ(out, Bytes(reply.begin() + 200, reply.end()));
  ASSERT_TRUE(Ctl(PORTCTL_READ, {}, &out, 10));
  EXPECT_TRUE(out.empty());
  // And forward again after the turn.
  peripheral_->ClearReceived();
  ASSERT_TRUE(Ctl(PORTCTL_WRITE, {0x42}));
  EXPECT_EQ(peripheral_->Received(), Bytes{0x42});
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip,
                         ::testing::Values(ModeCase{1, 1, 0x2C}, ModeCase{2, 2, 0x28}, ModeCase{0, 3, 0x10}),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

class DeviceIdCases : public DriverTest {};

TEST_F(DeviceIdCases, LengthsAndCommandSet) {
  StartAndOpen();
  struct Case {
    const char* name;
    Bytes raw;
    std::size_t chars;
    bool negotiates;
  };
  Bytes longId = {0x01, 0x23};
  for (int i = 0; i < 400; ++i) longId.push_back(std::uint8_t('A' + i % 26));
  std::string with = "MFG:Zerak;CMD:TOVA;";
  std::string without = "MFG:Zerak;CMD:PCL;";
  auto raw = [](const std::string& id) {
    Bytes b(2 + id.size());
    tova::StoreBe16(b.data(), std::uint16_t(id.size() + 2));
    std::copy(id.begin(), id.end(), b.begin() + 2);
    return b;
  };
  const Case cases[] = {
      {"length 0x0123", longId, 253, false},
      {"length 0", {0x00, 0x00, 'C', 'M', 'D'}, 0, false},
      {"length 1", {0x00, 0x01, 'C', 'M', 'D'}, 0, false},
      {"with CMD:TOVA", raw(with), with.size(), true},
      {"without CMD:TOVA", raw(without), without.size(), false},
  };
  for (const auto& c : cases) {
    peripheral_->SetRawDeviceId(c.raw);
    ASSERT_TRUE(Ctl(PORTCTL_RESET)) << c.name;  // forget the stored ID
    Bytes out;
    ASSERT_TRUE(Ctl(PORTCTL_GET_DEVICE_ID, {}, &out, 1024)) << c.name;
    ASSERT_EQ(out.size(), 2 * c.chars) << c.name;
    for (std::size_t i = 0; i < c.chars; ++i) {
      EXPECT_EQ(out[2 * i], c.raw[2 + i]) << c.name;
      EXPECT_EQ(out[2 * i + 1], 0) << c.name;
    }
    // Without "CMD:TOVA" the link stays in compatibility mode and the next write fails.
    bool wrote = Ctl(PORTCTL_WRITE, {0x01});
    EXPECT_EQ(wrote, c.negotiates) << c.name;
    if (!wrote) {
      EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE) << c.name;
    }
  }
  // A 2-byte buffer gets one character.
  peripheral_->SetDeviceId(emulator::kVx20DeviceId);
  ASSERT_TRUE(Ctl(PORTCTL_RESET));
  Bytes out;
  ASSERT_TRUE(Ctl(PORTCTL_GET_DEVICE_ID, {}, &out, 2));
  EXPECT_EQ(out, (Bytes{'M', 0}));
  // A stored ID is kept while the link reaches forward idle: nothing is read again.
  unsigned negotiations = peripheral_->Negotiations();
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  EXPECT_EQ(peripheral_->Negotiations(), negotiations);
}

class TimeOuts : public DriverTest {};

// Runs `op` and returns the virtual time it took, in 100 ns.
template <class Op>
LONGLONG Timed(Op op) {
  LARGE_INTEGER t0, t1;
  KeQuerySystemTime(&t0);
  op();
  KeQuerySystemTime(&t1);
  return t1.QuadPart - t0.QuadPart;
}

TEST_F(TimeOuts, FailJustAfterTheLimitNeverBefore) {
  SetPortValue(u"LPT1:", u"ProtocolTimeout", 700);
  StartAndOpen();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  constexpr LONGLONG kMs = 10000;

  // Data time-out (default 2000 ms): the device never gets ready for a byte [36].
  peripheral_->SetFault(emulator::PeripheralFault::NotReady);
  LONGLONG took = Timed([&] { EXPECT_FALSE(Ctl(PORTCTL_WRITE, {0x55})); });
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_GT(took, 2000 * kMs);
  EXPECT_LT(took, 2004 * kMs);
  std::uint32_t details = ErrorDetails();
  EXPECT_EQ(details >> 16, ERRCLASS_SINGLE_WRITE);
  EXPECT_EQ((details >> 8) & 0xFF, 36u);
  EXPECT_EQ(details & 0xFF, 0x78u);  // BUSY low, nAck, PError, Select and nFault high

  // Protocol time-out (700 ms from the registry): no acknowledge after the strobe [32].
  peripheral_->SetFault(emulator::PeripheralFault::None);
  EXPECT_FALSE(Ctl(PORTCTL_WRITE, {0x55}));  // the failure reset the link: it needs the device ID again
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  peripheral_->SetFault(emulator::PeripheralFault::NoStrobeAck);
  took = Timed([&] { EXPECT_FALSE(Ctl(PORTCTL_WRITE, {0x55})); });
  EXPECT_GT(took, 700 * kMs);
  EXPECT_LT(took, 704 * kMs);
  details = ErrorDetails();
  EXPECT_EQ(details >> 16, ERRCLASS_SINGLE_WRITE);
  EXPECT_EQ((details >> 8) & 0xFF, 32u);

  // A device that ignores the negotiation request [2].
  peripheral_->SetFault(emulator::PeripheralFault::NoNegotiation);
  Bytes out;
  took = Timed([&] { EXPECT_FALSE(Ctl(PORTCTL_GET_DEVICE_ID, {}, &out, 64)); });
  EXPECT_GT(took, 700 * kMs);
  EXPECT_LT(took, 704 * kMs);

  // Every failure reset the link: it works again once the device answers.
  peripheral_->SetFault(emulator::PeripheralFault::None);
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  EXPECT_TRUE(Ctl(PORTCTL_WRITE, {0x55}));
}

// The longest time-out the settings take (ten minutes) is 6 * 10^9 units of 100 ns: past 32 bits.
TEST_F(TimeOuts, LongestTimeOutTakesItsWholeTime) {
  SetPortValue(u"LPT1:", u"DataTimeout", kMaxTimeout);
  StartAndOpen();
  ASSERT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  constexpr LONGLONG kMs = 10000;
  peripheral_->SetFault(emulator::PeripheralFault::NotReady);
  LONGLONG took = Timed([&] { EXPECT_FALSE(Ctl(PORTCTL_WRITE, {0x55})); });
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_GT(took, LONGLONG(kMaxTimeout) * kMs);
  EXPECT_LT(took, LONGLONG(kMaxTimeout + 4) * kMs);
  EXPECT_EQ(ErrorDetails() >> 16, ERRCLASS_SINGLE_WRITE);
}

TEST_F(TimeOuts, SettingsOutOfRangeTakeTheirDefaults) {
  SetPortValue(u"LPT1:", u"ProtocolTimeout", 0);
  SetPortValue(u"LPT1:", u"DataTimeout", 0xFFFFFFFF);
  SetPortValue(u"LPT1:", u"LoopCount", 0xFFFFFFFF);
  SetPortValue(u"LPT1:", u"Speed", 1000);
  SetPortValue(u"LPT1:", u"DmaTimeout", 250);
  StartAndOpen();
  PortInfo info = GetPortInfo();
  EXPECT_EQ(info.protocolTimeout, 2000u);
  EXPECT_EQ(info.dataTimeout, 2000u);
  EXPECT_EQ(info.loopCount, 64u);
  EXPECT_EQ(info.dmaTimeout, 250u);
  EXPECT_EQ(info.linkMode, 3u);
}

}  // namespace
}  // namespace tova::portdriver::testing
