// The VX-20's IEEE 1284 interface seen from a minimal host on the simulated port: the compatibility
// handshake, the fast-burst decoding rules and the reset.
#include "emulator/ieee1284_peripheral.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tova::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Host {
 public:
  Host() : port_(sim::PortConfig{}), peripheral_(std::make_shared<Ieee1284Peripheral>()) { port_.Attach(peripheral_); }
  void Data(std::uint8_t v) { port_.Write(0x378, v); }
  void Control(std::uint8_t v) { port_.Write(0x37A, v); }
  std::uint8_t Status() { return std::uint8_t((port_.Read(0x379) ^ 0x87) & 0xF8); }
  Ieee1284Peripheral& device() { return *peripheral_; }

  // Negotiates `request` and answers the device's acknowledge as a host does.
  void Negotiate(std::uint8_t request) {
    Control(0x0C);
    Data(request);
    Control(0x06);
    ASSERT_EQ(Status() & 0x78, 0x38);  // nAck low; PError, Select, nFault high
    Control(0x07);
    Control(0x04);
    ASSERT_EQ(Status(), 0x58);
    Control(0x06);
    ASSERT_EQ(Status(), 0xF8);  // forward idle, ready
  }
  // One toggle burst: seed, strobe, `cycles` line values, release.
  void Burst(std::uint8_t seed, const Bytes& cycles) {
    Data(seed);
    Control(0x05);
    ASSERT_EQ(Status() & 0x80, 0x80);
    for (auto v : cycles) Data(v);
    Control(0x04);
    ASSERT_EQ(Status() & 0x80, 0x00);  // acknowledged
  }
  void Single(std::uint8_t v) {
    Data(v);
    Control(0x04);
    Control(0x05);
    Control(0x04);
    Status();
  }

 private:
  sim::ParallelPort port_;
  std::shared_ptr<Ieee1284Peripheral> peripheral_;
};

TEST(Ieee1284Peripheral, CompatibilityHandshakeDeliversToTheSink) {
  Host host;
  Bytes sunk;
  host.device().SetSink([&](std::span<const std::uint8_t> b) { sunk.insert(sunk.end(), b.begin(), b.end()); });
  const Bytes data = {0x00, 0x41, 0xFF, 0x80};
  for (auto v : data) {
    ASSERT_EQ(host.Status() & 0x80, 0x00);  // not busy
    host.Data(v);
    host.Control(0x0D);  // nStrobe low: latched, BUSY
    EXPECT_EQ(host.Status() & 0x80, 0x80);
    host.Control(0x0C);  // released: nAck pulse until sampled
    EXPECT_EQ(host.Status() & 0x40, 0x00);
    EXPECT_EQ(host.Status() & 0xC0, 0x40);  // nAck high, BUSY low again
  }
  EXPECT_EQ(sunk, data);
  EXPECT_EQ(host.device().Mode(), PeripheralMode::Compatibility);
  // Strobes while nSelectIn is high and no negotiation is asked are not data.
  host.Control(0x04);
  host.Control(0x05);
  host.Control(0x04);
  EXPECT_EQ(host.device().Received(), data);
}

TEST(Ieee1284Peripheral, ToggleBurstDecoding) {
  Host host;
  host.Negotiate(0x2C);
  // Each byte held two cycles; seed 0x43: bytes 0x43 leave the lines unchanged.
  const std::uint8_t seed = 0x43;
  auto cycles = [&](const Bytes& bytes, int repeat) {
    Bytes c;
    std::uint8_t v = seed;
    for (auto d : bytes) {
      v = std::uint8_t(seed ^ v ^ d);
      for (int r = 0; r < repeat; ++r) c.push_back(v);
    }
    return c;
  };
  const Bytes data = {0x10, 0x43, 0x43, 0x99, 0x00, 0x43};
  host.Burst(seed, cycles(data, 2));
  EXPECT_EQ(host.device().Received(), data);
  // Runs alone cannot tell a doubled hold from a repeated seed byte; the packet head sent singly
  // before the burst tells the device how many bytes follow.
  host.device().ClearReceived();
  const Bytes seeds = {0x43, 0x43, 0x43, 0x43};
  for (auto v : Bytes{0xA0, 0xC0, 8, 0}) host.Single(v);
  host.Burst(seed, cycles(seeds, 3));
  EXPECT_EQ(host.device().Received(), (Bytes{0xA0, 0xC0, 8, 0, 0x43, 0x43, 0x43, 0x43}));
}

// Toggle-start bytes leave the lines unchanged, so runs alone cannot tell how long a byte was held:
// the burst is read from its framing (a head sent singly, or whole packets), at every repeat count.
TEST(Ieee1284Peripheral, ToggleBurstsAreReadFromTheirFraming) {
  const std::uint8_t seed = 0x43;
  auto cycles = [&](const Bytes& bytes, int repeat) {
    Bytes c;
    std::uint8_t v = seed;
    for (auto d : bytes) {
      v = std::uint8_t(seed ^ v ^ d);
      for (int r = 0; r < repeat; ++r) c.push_back(v);
    }
    return c;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes data = {0x10, 0x43, 0x20, 0x43};
  const Bytes head = {0x34, 0x12, 8, 0};  // a packet of 8 bytes of a kind that is no band data
  const Bytes next = {0xA1, 0xD0, 4, 0};  // a head-only packet
  struct Case {
    const char* what;
    Bytes singly, burst;
  };
  const Case cases[] = {
      {"the rest of a packet whose head came singly", head, data},
      {"the rest of a packet and a further one", head, join({data, next})},
      {"whole packets", {}, join({head, data, next})},
      {"a packet ending in toggle-start bytes", {}, join({Bytes{0x01, 0x00, 0x0C, 0}, Bytes(4, 0x43), data})},
  };
  for (int repeat : {1, 2, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", repeat " + std::to_string(repeat));
      Host host;
      host.Negotiate(0x2C);
      for (auto v : c.singly) host.Single(v);
      host.Burst(seed, cycles(c.burst, repeat));
      EXPECT_EQ(host.device().Received(), join({c.singly, c.burst}));
      EXPECT_EQ(host.device().UnframedBursts(), 0u);
    }
  }
}

// A burst that frames no packets (test data) is read with the repeat count the link's framed bursts
// showed; before any it is counted as unframed.
TEST(Ieee1284Peripheral, UnframedBurstsTakeTheLinksRepeatCount) {
  const std::uint8_t seed = 0x43;
  auto cycles = [&](const Bytes& bytes, int repeat) {
    Bytes c;
    std::uint8_t v = seed;
    for (auto d : bytes) {
      v = std::uint8_t(seed ^ v ^ d);
      for (int r = 0; r < repeat; ++r) c.push_back(v);
    }
    return c;
  };
  Host host;
  host.Negotiate(0x28);
  const Bytes data = {0x10, 0x43, 0x20, 0x43};
  host.Burst(seed, cycles(Bytes{0xA1, 0xD0, 4, 0}, 2));  // a framed burst: the link holds bytes 2 cycles
  host.device().ClearReceived();
  host.Burst(seed, cycles(data, 2));
  EXPECT_EQ(host.device().Received(), data);
  EXPECT_EQ(host.device().UnframedBursts(), 1u);

  Host fresh;
  fresh.Negotiate(0x2C);
  fresh.Burst(seed, cycles(Bytes{0x99, 0x00, 0x12}, 2));
  EXPECT_EQ(fresh.device().Received(), (Bytes{0x99, 0x00, 0x12}));
  EXPECT_EQ(fresh.device().UnframedBursts(), 1u);
}

TEST(Ieee1284Peripheral, ResetReturnsToCompatibilityAndDropsReplies) {
  Host host;
  host.Negotiate(0x10);
  host.device().QueueReverse(Bytes{1, 2, 3});
  EXPECT_EQ(host.device().Mode(), PeripheralMode::Forward);
  host.Control(0x08);  // nInit low with nSelectIn low
  host.Control(0x0C);
  EXPECT_EQ(host.device().Mode(), PeripheralMode::Compatibility);
  EXPECT_EQ(host.device().Resets(), 1u);
  EXPECT_EQ(host.device().ReverseQueued(), 0u);
  EXPECT_EQ(host.Status(), 0x58);
}

// The printer behind the interface is reset with it, between the bytes received before the pulse and
// those after; with no sink set nothing is connected and no reset is handed on.
TEST(Ieee1284Peripheral, ResetIsHandedOnBetweenTheBytesAroundIt) {
  Host host;
  std::string events;
  auto send = [&](std::uint8_t v) {
    host.Data(v);
    host.Control(0x0D);
    host.Control(0x0C);
    host.Status();
    host.Status();
  };
  host.device().SetResetHandler([&] { events += '|'; });
  send('x');  // no sink yet: neither the byte nor a reset goes anywhere
  host.Control(0x08);
  host.Control(0x0C);
  EXPECT_EQ(events, "");
  host.device().SetSink([&](std::span<const std::uint8_t> b) { events.append(b.begin(), b.end()); });
  send('a');
  send('b');
  host.Control(0x08);  // nInit low with nSelectIn low, then high again
  host.Control(0x0C);
  send('c');
  EXPECT_EQ(events, "ab|c");
  EXPECT_EQ(host.device().Resets(), 2u);
}

}  // namespace
}  // namespace tova::emulator
