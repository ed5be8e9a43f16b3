// The Windows 95/98/Me build: 8-bit strings, the 13-slot monitor table, no port mode.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_ops.h"
#include "page_test_support.h"
#include "text.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/virtual_memory.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::ProtocolPeer;

// Stops the compilation if this test is built with the wide character type, where its 8-bit
// literals would not fit.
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
  // The umlaut must come back as the single byte 0xE4, the same value the device sent.
  EXPECT_EQ(b.deviceId, std::string("MFG:Zerak;MDL:VX-20;DES:Drucker \xE4;"));
  ASSERT_EQ(b.paperNames.size(), 8u);
  EXPECT_EQ(b.paperNames[0], std::string("A4"));
}

TEST_F(Engine9x, JobInfoNamesGoOutAsUtf16) {
  OperationTable t{};
  FillOperationTable(t);
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_COMPLIANT);
  HANDLE h = nullptr;
  int context = 0;
  ASSERT_TRUE(t.Open("NET:", port.Handle(), port.Table(), &h, &context, nullptr, "P1"));
  ASSERT_TRUE(t.StartDoc(h, nullptr, 7, 1, nullptr));
  // The machine name starts with two backslashes, which the sent name below no longer has. The
  // strings are modifiable because the structure takes non-const pointers.
  std::string machine = "\\\\PC\xE4", user = "J\xFCrgen", document = "Brief";
  JOB_INFO_2A info{};
  info.pMachineName = machine.data();
  info.pUserName = user.data();
  info.pDocument = document.data();
  auto packet = jobstream::EncodeBeginJob({});
  ASSERT_TRUE(t.SetJobInfo(h, 2, &info, packet.data()));
  // The names go out when the job runs.
  PageSpec spec;
  spec.copies = 1;
  const Bytes page = PageBytes(spec, PatternBitmap(16, 48, 1));
  // The address range is reserved first, then only the page's size is committed at the same
  // address. Copying before the commit would touch memory that is not there yet.
  LPVOID buffer = t.Alloc(h, nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(t.Alloc(h, buffer, page.size(), MEM_COMMIT, PAGE_READWRITE), nullptr);
  std::memcpy(buffer, page.data(), page.size());
  ASSERT_TRUE(t.WritePage(h, buffer, DWORD(page.size())));
  // Waits in steps of 100 ms on the virtual clock, at most 200 of them, and ends early once the
  // peer has the names.
  for (DWORD waited = 0; !peer.LastJobInfo() && waited < 20000; waited += 100) Sleep(100);
  auto sent = peer.LastJobInfo();
  // An assertion and not an expectation, since the lines below dereference the optional.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->machine, u"PC\u00E4");
  EXPECT_EQ(sent->user, u"J\u00FCrgen");
  EXPECT_EQ(sent->document, u"Brief");
  EXPECT_EQ(sent->expectedPages, 2u);
  EXPECT_EQ(peer.CountOf(KVD_JobInfo), 1u);
  // Cancelling needs an open document, so it comes before EndDoc.
  EXPECT_TRUE(t.Control(h, JOBREQ_CANCEL, 0));
  EXPECT_TRUE(t.EndDoc(h));
  EXPECT_TRUE(t.Close(h));
}

TEST_F(Engine9x, DeliverableFillsTheEightBitTable) {
  HMODULE module = LoadLibraryW(u"TOVM2EM.DLL");
  ASSERT_NE(module, nullptr);
  // GetProcAddress returns an untyped function pointer; the cast must name the 8-bit signature,
  // because the strings passed to it are 8-bit.
  auto init = reinterpret_cast<PFN_EMON_InitA>(GetProcAddress(module, "EMON_Init"));
  ASSERT_NE(init, nullptr);
  EngineManagerTableA t{};
  EXPECT_TRUE(init("SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor", &t));
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  HANDLE h = nullptr;
  int context = 0;
  ASSERT_TRUE(t.Open("USB001", port.Handle(), port.Table(), &h, &context, nullptr, "P1"));
  // The refusal must leave the engine usable, which the successful Close below confirms. The error
  // code is read at once, before another call can replace it.
  EXPECT_FALSE(t.Control(h, JOBREQ_PORTMODE, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(t.Close(h));
  // Freed last, because the entries of the table point into the module.
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace tova::engine::test
