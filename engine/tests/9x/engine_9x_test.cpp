// The Windows 95/98/Me build: 8-bit strings, the 13-slot monitor table, no port mode.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "text.h"
#include "win/module.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::ProtocolPeer;

static_assert(sizeof(TChar) == 1);
static_assert(std::is_same_v<MonitorTable, MONITOR_9X>);

class Engine9x : public MachineTest {};

TEST_F(Engine9x, IdentifiesAndPublishesEightBitText) {
  ProtocolPeer peer;
  peer.Update([](DeviceState& s) { s.deviceId = "MFG:Zerak;MDL:VX-20;DES:Drucker \xE4;"; });
  PeerPort port(peer, port::PORTKIND_DIRECT);  // the port driver's UTF-16 is kept as bytes
  DirectEngine d(port, "LPT1:");
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  FlatBlock b = d.Flat();
  EXPECT_EQ(b.deviceId, std::string("MFG:Zerak;MDL:VX-20;DES:Drucker \xE4;"));
  ASSERT_EQ(b.paperNames.size(), 8u);
  EXPECT_EQ(b.paperNames[0], std::string("A4"));
}

TEST_F(Engine9x, DeliverableFillsTheEightBitTable) {
  HMODULE module = LoadLibraryW(u"TOVM2EM.DLL");
  ASSERT_NE(module, nullptr);
  auto init = reinterpret_cast<PFN_EMON_InitA>(GetProcAddress(module, "EMON_Init"));
  ASSERT_NE(init, nullptr);
  EngineManagerTableA t{};
  EXPECT_TRUE(init("SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor", &t));
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  HANDLE h = nullptr;
  int context = 0;
  ASSERT_TRUE(t.Open("USB001", port.Handle(), port.Table(), &h, &context, nullptr, "P1"));
  EXPECT_FALSE(t.Control(h, JOBREQ_PORTMODE, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(t.Close(h));
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace tova::engine::test
