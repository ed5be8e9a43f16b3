// The IEEE 1284 link layer against the VX-20 peripheral: golden control/ECR write traces of every
// handshake, the probe and mode-selection tables, and burst edge cases.
#include <algorithm>

#include "driver_fixture.h"
#include "extension.h"

namespace tova::portdriver::testing {
namespace {

using namespace tova::portctl;

BOOLEAN AlwaysAllocate(PVOID) { return TRUE; }
void NoFree(PVOID) {}

// The link layer on a hand-made device extension, run on the test thread.
class LinkTest : public MachineTest {
 protected:
  void SetUp() override { MachineTest::SetUp(); }
  void TearDown() override {
    if (port_) kernel::UnmapPort(port_.get());
    MachineTest::TearDown();
  }

  void MakePort(sim::PortConfig config = {}) {
    port_ = std::make_shared<sim::ParallelPort>(config);
    peripheral_ = std::make_shared<emulator::Ieee1284Peripheral>();
    port_->Attach(peripheral_);
    kernel::MapPort(port_);
    ext_ = DEVICE_EXTENSION{};
    ext_.PortBase = reinterpret_cast<PUCHAR>(std::uintptr_t(config.base));
    ext_.EcrAddress = ext_.PortBase + port_->EcrOffset();
    ext_.TryAllocatePort = AlwaysAllocate;
    ext_.FreePort = NoFree;
    const char16_t name[] = u"LPT1:";
    std::copy(std::begin(name), std::end(name), ext_.PortName);
    ext_.ToggleStart = kDefaultToggleStart;  // as the driver's device creation sets it
  }
  // Opens the link and brings it to forward idle in `mode` (as a device-ID read does).
  void Negotiated(ULONG linkMode) {
    ASSERT_EQ(OpenPort(&ext_), STATUS_SUCCESS);
    SelectMode(&ext_, linkMode, 0);
    ASSERT_EQ(ext_.LinkMode, linkMode);
    ASSERT_EQ(GetDeviceId(&ext_), STATUS_SUCCESS);
    ASSERT_EQ(ext_.LinkState, 1u);
  }
  std::string Traced(const std::function<void()>& op, bool withData = false) {
    port_->StartTrace();
    op();
    return Trace(port_->StopTrace(), port_->EcrOffset(), withData);
  }

  std::shared_ptr<sim::ParallelPort> port_;
  std::shared_ptr<emulator::Ieee1284Peripheral> peripheral_;
  DEVICE_EXTENSION ext_{};
};

TEST_F(LinkTest, NegotiationTraceForEachRequestByte) {
  struct Case {
    ULONG request;
    const char* trace;
    ULONG state;
  };
  const Case cases[] = {
      {0x00, "E34 C0C D00 C06 C07 C04 C06", 4},  // nibble mode, nothing to read: reverse idle
      {0x04, "E34 C0C D04 C06 C07 C04", 5},      // device ID in nibble mode: data available
      {0x10, "E34 C0C D10 C06 C07 C04 C06", 1}, {0x14, "E34 C0C D14 C06 C07 C04 C06", 1},
      {0x28, "E34 C0C D28 C06 C07 C04 C06", 1}, {0x2C, "E34 C0C D2C C06 C07 C04 C06", 1},
  };
  MakePort();
  ASSERT_EQ(OpenPort(&ext_), STATUS_SUCCESS);
  for (const auto& c : cases) {
    P1284Reset(&ext_, true);
    NTSTATUS status;
    EXPECT_EQ(Traced([&] { status = P1284Open(&ext_, c.request, true); }, true), c.trace) << std::hex << c.request;
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ext_.LinkState, c.state);
    EXPECT_EQ(ext_.NegotiatedRequest, c.request);
    EXPECT_EQ(peripheral_->NegotiatedRequest(), c.request);
    EXPECT_EQ(Traced([&] { status = P1284Close(&ext_, true); }), "E34 C0C C0E C0C") << std::hex << c.request;
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(peripheral_->Mode(), emulator::PeripheralMode::Compatibility);
  }
  // Any other request byte is refused before the port is touched.
  EXPECT_EQ(Traced([&] { EXPECT_EQ(P1284Open(&ext_, 0x08, true), STATUS_INVALID_PARAMETER); }), "");
}

TEST_F(LinkTest, RejectedRequestTerminatesAndIsNotSupported) {
  MakePort();
  peripheral_->RejectRequest(0x10);
  ASSERT_EQ(OpenPort(&ext_), STATUS_SUCCESS);
  NTSTATUS status;
  EXPECT_EQ(Traced([&] { status = P1284Open(&ext_, 0x10, true); }), "E34 C0C C06 C07 C04 E34 C0C C0E C0C");
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(ext_.LinkState, 0u);
  EXPECT_EQ(peripheral_->Mode(), emulator::PeripheralMode::Compatibility);
}

TEST_F(LinkTest, ResetTurnsAndSingleByteTraces) {
  MakePort();
  Negotiated(3);
  EXPECT_EQ(Traced([&] { P1284Reset(&ext_, true); }), "E34 C08 C08 C08 C08 C0C");
  EXPECT_EQ(Traced([&] { P1284Reset(&ext_, false); }), "E34 C0C");
  EXPECT_EQ(ext_.LinkState, 0u);
  EXPECT_EQ(ext_.DeviceIdLength, 0u);  // forgotten

  ASSERT_EQ(GetDeviceId(&ext_), STATUS_SUCCESS);  // ECP again
  EXPECT_EQ(Traced([&] { EXPECT_EQ(ForceReverseIdle(&ext_, true), STATUS_SUCCESS); }), "E34 C26 C22");
  EXPECT_EQ(ext_.LinkState, 2u);
  EXPECT_EQ(Traced([&] { EXPECT_EQ(ForceForwardIdle(&ext_, true), STATUS_SUCCESS); }), "E34 C26 C06");
  EXPECT_EQ(ext_.LinkState, 1u);
  peripheral_->ClearReceived();
  EXPECT_EQ(Traced([&] { EXPECT_EQ(ECPWrite1(&ext_, 0x5A, true), STATUS_SUCCESS); }, true), "E34 D5A C04 C05 C04");
  EXPECT_EQ(peripheral_->Received(), Bytes{0x5A});

  // Mode 1 turns with request 0x2C.
  SelectMode(&ext_, 1, 0);
  P1284Reset(&ext_, true);
  ASSERT_EQ(GetDeviceId(&ext_), STATUS_SUCCESS);
  ASSERT_EQ(ext_.NegotiatedRequest, 0x2Cu);
  EXPECT_EQ(Traced([&] { EXPECT_EQ(ForceReverseIdle(&ext_, true), STATUS_SUCCESS); }), "E34 C06 C02");
  EXPECT_EQ(ext_.LinkState, 3u);
  EXPECT_EQ(Traced([&] { EXPECT_EQ(ForceForwardIdle(&ext_, true), STATUS_SUCCESS); }), "E34 C06 C06");
  EXPECT_EQ(ext_.LinkState, 1u);
}

std::string Singles(const Bytes& data, std::size_t count) {
  std::string s;
  char buf[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof(buf), "%sE34 D%02X C04 C05 C04", s.empty() ? "" : " ", data[i]);
    s += buf;
  }
  return s;
}

TEST_F(LinkTest, EcpFifoBurstTrace) {
  MakePort();
  Negotiated(3);
  ext_.HeaderLength = 4;
  Bytes body(20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(0xF0 + i);
  Bytes block = BandBlock(body);
  peripheral_->ClearReceived();
  std::string trace =
      Traced([&] { EXPECT_EQ(P1284WriteBurst(&ext_, block.data(), ULONG(block.size()), true), STATUS_SUCCESS); }, true);
  // Header count + 1 bytes singly, then ECP mode, a block of 16 and one of 3 through the FIFO.
  std::string fifo = " C04 E74";
  for (std::size_t i = 5; i < block.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), " F%02X", block[i]);
    fifo += buf;
  }
  EXPECT_EQ(trace, Singles(block, 5) + fifo + " E34");
  EXPECT_EQ(peripheral_->Received(), block);
}

TEST_F(LinkTest, ToggleBurstTraceAndSeedBytes) {
  MakePort();
  Negotiated(1);
  ASSERT_EQ(ext_.RepeatCount, 2u);  // speed class 2 at 500 ns per bus cycle
  ext_.HeaderLength = 4;
  Bytes block = BandBlock({0x43, 0x43, 0x10});
  peripheral_->ClearReceived();
  std::string trace =
      Traced([&] { EXPECT_EQ(P1284WriteBurst(&ext_, block.data(), ULONG(block.size()), true), STATUS_SUCCESS); }, true);
  // Seed 0x43 then each byte held two cycles: 0x43 and 0x43 leave the lines at 0x43, 0x10 moves them
  // to 0x43 ^ 0x43 ^ 0x10.
  EXPECT_EQ(trace, Singles(block, 4) + " D43 C05 D43 D43 D43 D43 D10 D10 C04");
  EXPECT_EQ(peripheral_->Received(), block);

  // Clamped header count: a block no longer than the header is sent singly and nothing is burst.
  ext_.HeaderLength = 100;
  Bytes shortBlock = {1, 2, 3};
  peripheral_->ClearReceived();
  trace = Traced([&] { EXPECT_EQ(P1284WriteBurst(&ext_, shortBlock.data(), 3, true), STATUS_SUCCESS); }, true);
  EXPECT_EQ(trace, Singles(shortBlock, 3));
  EXPECT_EQ(peripheral_->Received(), shortBlock);
}

TEST_F(LinkTest, FifoThatNeverEmptiesIsATimeOutNotAnOverrun) {
  MakePort();
  Negotiated(3);
  ext_.HeaderLength = 0;
  ext_.LoopCount = 64;
  peripheral_->SetFault(emulator::PeripheralFault::FifoStall);
  Bytes data(40, 0x11);
  EXPECT_EQ(P1284WriteBurst(&ext_, data.data(), ULONG(data.size()), true), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(port_->FifoOverruns(), 0u);
  EXPECT_EQ(ext_.LastError >> 16, ERRCLASS_FIFO_BURST);
}

TEST_F(LinkTest, ProbeTable) {
  struct Case {
    const char* name;
    sim::PortConfig config;
    ULONG capabilities;
  };
  const Case cases[] = {
      {"ECP port", {}, PORTCAP_ECR | PORTCAP_BIDIRECTIONAL | PORTCAP_ECP},
      {"ECR without ECP mode", {.ecpMode = false}, PORTCAP_ECR | PORTCAP_BIDIRECTIONAL},
      {"PS/2 port", {.hasEcr = false}, PORTCAP_BIDIRECTIONAL},
      {"SPP port", {.bidirectional = false, .hasEcr = false}, 0},
      {"direction bit not readable", {.directionReadable = false, .hasEcr = false}, 0},
  };
  for (const auto& c : cases) {
    MakePort(c.config);
    EXPECT_EQ(OpenPort(&ext_), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(ext_.Capabilities, c.capabilities) << c.name;
    EXPECT_EQ(ext_.Reserved[0], 0xFFFFFFFFu);
    EXPECT_EQ(ext_.FastestWrite, 500u) << c.name;  // one bus cycle per byte
    EXPECT_EQ(ext_.SpeedClass, 2u);
    kernel::UnmapPort(port_.get());
  }
}

TEST_F(LinkTest, ChipPortsUseTheirOwnEcrAndChipRegister) {
  MakePort({.base = 0x540});
  std::string trace = Traced([&] { ASSERT_EQ(OpenPort(&ext_), STATUS_SUCCESS); });
  EXPECT_EQ(trace.rfind("X50 E34 C0C", 0), 0u) << trace;  // chip register first, ECR at base + 0x0E
  EXPECT_EQ(ext_.Capabilities, 7u);
  EXPECT_EQ(Traced([&] { ClosePort(&ext_); }), "E34 C0C E21 X00");  // back to what was found
}

TEST_F(LinkTest, ModeSelectionTable) {
  struct Case {
    ULONG capabilities, speedClass, mode, speed;
    ULONG linkMode, request, repeat;
  };
  const Case cases[] = {
      {7, 2, 0, 0, 3, 0x10, 0},  // best: ECP
      {7, 2, 3, 5, 3, 0x10, 0},  // no repeat count in ECP mode
      {7, 2, 1, 0, 1, 0x2C, 2},  // standard
      {7, 1, 2, 0, 2, 0x28, 1},  // no ECP, bidirectional
      {3, 2, 0, 0, 2, 0x28, 2},  // no ECP mode on the port
      {0, 2, 0, 0, 1, 0x2C, 2},  // neither
      {4, 2, 2, 0, 1, 0x2C, 2},  // Mode 2 without the bidirectional bit
      {1, 1, 0, 3, 2, 0x28, 3},  // Speed above the speed class is the floor
      {1, 0, 0, 0, 2, 0x28, 0},
  };
  for (const auto& c : cases) {
    DEVICE_EXTENSION ext{};
    ext.Capabilities = c.capabilities;
    ext.SpeedClass = c.speedClass;
    SelectMode(&ext, c.mode, c.speed);
    EXPECT_EQ(ext.LinkMode, c.linkMode) << c.capabilities << "/" << c.mode;
    EXPECT_EQ(ext.ModeRequest, c.request) << c.capabilities << "/" << c.mode;
    EXPECT_EQ(ext.RepeatCount, c.repeat) << c.capabilities << "/" << c.mode;
  }
}

}  // namespace
}  // namespace tova::portdriver::testing
