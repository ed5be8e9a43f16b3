/*
 * Takes one started driver through a whole session, in which the device ID read brings up the link
 * that the burst write and the reverse read then use.
 */
#include "driver_fixture.h"

namespace tova::portdriver::testing {
namespace {

class Smoke : public DriverTest {};

TEST_F(Smoke, OpenIdWriteRead) {
  StartAndOpen();
  // Has to precede the transfers: this read negotiates the link, and a write before it fails.
  EXPECT_EQ(DeviceId(), std::string(emulator::kVx20DeviceId));
  auto info = GetPortInfo();
  EXPECT_EQ(info.linkMode, 3u);
  EXPECT_EQ(info.capabilities, 7u);
  // The leading 4 matches the 4-byte head BandBlock puts before the body.
  EXPECT_TRUE(Ctl(portctl::PORTCTL_SET_HEADER_LENGTH, {4, 0, 0, 0, 0x43, 0, 0, 0}));
  Bytes body;
  // Wraps at 256: i = 37 gives 259, stored as 3.
  for (int i = 0; i < 100; ++i) body.push_back(std::uint8_t(i * 7));
  Bytes block = BandBlock(body);
  peripheral_->ClearReceived();
  EXPECT_TRUE(Ctl(portctl::PORTCTL_WRITE_BURST, block)) << GetLastError() << " " << std::hex << ErrorDetails();
  EXPECT_EQ(peripheral_->Received(), block);
  Bytes reply = {1, 2, 3, 4, 5, 6};
  peripheral_->QueueReverse(reply);
  Bytes out;
  EXPECT_TRUE(Ctl(portctl::PORTCTL_READ, {}, &out, 6)) << GetLastError();
  EXPECT_EQ(out, reply);
}

}  // namespace
}  // namespace tova::portdriver::testing
