// Engines opened through the operation table, with their threads, against the emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "engine_fixture.h"
#include "settings.h"
#include "text.h"
#include "tova/test/child.h"
#include "win/clock.h"
#include "win/handles.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/thread.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::ProtocolPeer;

bool HasDeviceId(const FlatBlock& b) { return b.deviceId.has_value() && b.words[10] == 8; }
DWORD StatusOf(const FlatBlock& b) { return b.words[1]; }
DWORD StateOf(const FlatBlock& b) { return b.words[2]; }

std::array<std::uint8_t, 24> BeginJobPacket() {
  std::array<std::uint8_t, 24> p{};
  StoreLe16(p.data(), 1);
  StoreLe16(p.data() + 2, 24);
  StoreLe32(p.data() + 4, 0xFADEDACE);
  return p;
}

TEST_F(EngineTest, ReportsTheEmulatedPrinterAsItChanges) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USBPRN);
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(WaitForBlock(HasDeviceId));
  EXPECT_EQ(Blocks().front().deviceId, T(peer.DeviceId()));

  std::size_t mark = BlockCount();
  peer.SetJam(true);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return StatusOf(b) & PST_PAPER_JAM; }, mark));
  mark = BlockCount();
  peer.SetJam(false);
  ASSERT_TRUE(WaitForBlock([&](const FlatBlock& b) { return !(StatusOf(b) & PST_PAPER_JAM); }, mark));
  // The first refresh is done by now.
  EXPECT_TRUE(StateOf(Blocks().back()) & JS_STATUS_READ);

  mark = BlockCount();
  peer.SetPaperOut(0, true);
  peer.SetPaperOut(1, true);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return StatusOf(b) & PST_OUT_OF_PAPER; }, mark));
  EXPECT_EQ(Blocks().back().paperCodes[0], 0xFFFFu);

  // Changes are reported, not every poll: a quiet device gives no further blocks.
  const std::size_t count = BlockCount();
  Sleep(5000);
  EXPECT_EQ(BlockCount(), count);
  Close(h);
  EXPECT_EQ(port.startDocs.load(), port.endDocs.load());
  EXPECT_GE(peer.CountOf(KVD_ReadStatus), 5u);
}

TEST_F(EngineTest, OpenAndCloseManyTimes) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  for (int i = 0; i < 25; ++i) {
    HANDLE h = Open(port);
    ASSERT_NE(h, nullptr);
    if (i % 5 == 0) Sleep(1500);  // some closes find the engine mid-poll, others at once
    Close(h);
    EXPECT_FALSE(port.docOpen.load());
  }
}

TEST_F(EngineTest, OpenRefusals) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE first = Open(port);
  ASSERT_NE(first, nullptr);
  // A second engine with the same context.
  HANDLE second = nullptr;
  TString name = T("USB001"), printer = T("P1");
  EXPECT_FALSE(
      table_.Open(name.c_str(), port.Handle(), port.Table(), &second, &contexts_.front(), Callback, printer.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(WaitForBlock(HasDeviceId));

  // A printer of another driver, and one without a driver value.
  SetPrinterDriver("P2", "Zerak VX-30");
  EXPECT_EQ(Open(port, "USB001", "P2"), nullptr);
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_PROFILE);
  EXPECT_EQ(Open(port, "USB001", "P3"), nullptr);
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_PROFILE);
  SetPrinterDriver("P4", "ZERAK vx-20");
  EXPECT_NE(Open(port, "USB001", "P4"), nullptr);

  EXPECT_FALSE(table_.Close(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int notAnEngine = 0;
  EXPECT_FALSE(table_.StartDoc(&notAnEngine, nullptr, 1, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Every table entry that takes an engine handle, called with `h`; each must fail with
// ERROR_INVALID_HANDLE when `h` is not a live engine handle.
void ExpectEveryEntryRefuses(OperationTable& t, HANDLE h, const char* what) {
  SCOPED_TRACE(what);
  TString name = T("EnumSources");
  std::uint8_t buffer[64] = {};
  DWORD n = 0;
  auto packet = BeginJobPacket();
  const std::function<BOOL()> calls[] = {
      [&] { return t.StartDoc(h, nullptr, 1, 1, nullptr); },
      [&] { return t.EndDoc(h); },
      [&] { return t.WritePage(h, buffer, sizeof(buffer)); },
      [&] { return t.Control(h, JOBREQ_PAUSE, 0); },
      [&] { return t.SetJobInfo(h, 1, nullptr, packet.data()); },
      [&] { return t.ReadPort(h, buffer, sizeof(buffer), &n); },
      [&] { return t.GetPrinterData(h, 0, name.c_str(), nullptr, 0, buffer, sizeof(buffer), &n); },
      [&] { return BOOL(t.Alloc(h, nullptr, 4096, 0, 0) != nullptr); },
      [&] { return t.Free(h, buffer, 0, 0); },
      [&] { return t.SetPrinterName(h, name.c_str()); },
      [&] { return t.Close(h); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SetLastError(0);
    EXPECT_FALSE(calls[i]()) << "entry " << i;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << "entry " << i;
  }
}

TEST_F(EngineTest, StaleForeignAndForgedHandlesAreRefused) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE stale = Open(port);
  ASSERT_NE(stale, nullptr);
  ASSERT_TRUE(WaitForBlock(HasDeviceId));
  Close(stale);
  ExpectEveryEntryRefuses(table_, stale, "closed");

  // A newer engine, perhaps in the closed one's slot: the stale handle never reaches it.
  HANDLE live = Open(port);
  ASSERT_NE(live, nullptr);
  ExpectEveryEntryRefuses(table_, stale, "stale beside a newer engine");
  EXPECT_TRUE(table_.StartDoc(live, nullptr, 1, 1, nullptr));

  // Handles of another kind: an event stays usable after the engine entries refused it, and
  // CloseHandle cannot close an engine.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ExpectEveryEntryRefuses(table_, event, "event");
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(live));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

  // Forged values: a pointer, an odd value, a live handle's neighbours, the largest values.
  int notAnEngine = 0;
  const auto v = reinterpret_cast<std::uintptr_t>(live);
  for (std::uintptr_t forged : {reinterpret_cast<std::uintptr_t>(&notAnEngine), std::uintptr_t(0x1234567), v + 4, v - 4,
                                v ^ (std::uintptr_t(1) << 22), std::uintptr_t(0xFFFFFFFC), ~std::uintptr_t(0)})
    ExpectEveryEntryRefuses(table_, reinterpret_cast<HANDLE>(forged), "forged");
  ExpectEveryEntryRefuses(table_, nullptr, "null");

  // The live engine was not disturbed by any of it.
  EXPECT_TRUE(table_.EndDoc(live));
}

// Table calls racing EMON_Close: each finds the engine (and keeps it while it runs) or gets
// ERROR_INVALID_HANDLE; none touches a freed engine.
TEST_F(EngineTest, CallsRacingCloseKeepTheEngineOrAreRefused) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  struct Race {
    OperationTable* table;
    HANDLE engine;
    std::atomic<int> ok{0}, refused{0}, wrong{0};
  };
  for (int round = 0; round < 5; ++round) {
    HANDLE h = Open(port);
    ASSERT_NE(h, nullptr);
    open_.clear();
    Race race{&table_, h};
    auto caller = [](LPVOID parameter) -> DWORD {
      auto& r = *static_cast<Race*>(parameter);
      for (int i = 0; i < 200; ++i) {
        if (r.table->Control(r.engine, JOBREQ_STATUSSENSE, 0))
          ++r.ok;
        else if (GetLastError() == ERROR_INVALID_HANDLE)
          ++r.refused;
        else
          ++r.wrong;
      }
      return 0;
    };
    HANDLE threads[3];
    for (HANDLE& t : threads) t = CreateThread(nullptr, 0, caller, &race, 0, nullptr);
    Sleep(round * 3);
    EXPECT_TRUE(table_.Close(h));
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(race.wrong.load(), 0);
    EXPECT_EQ(race.ok.load() + race.refused.load(), 600);
    EXPECT_FALSE(table_.Control(h, JOBREQ_STATUSSENSE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
  EXPECT_FALSE(port.docOpen.load());
}

TEST_F(EngineTest, SecondOpenForAContextTouchesNeitherPortNorRegistry) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE first = Open(port);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForBlock(HasDeviceId));

  // The own parallel-port kind: an open that got as far as the port would ask the port's kind and
  // information and write CurrentMode and Attribute for LPT2:.
  auto& otherPeer = NewPeer();
  auto& other = NewPort(otherPeer, port::PORTKIND_DIRECT);
  HANDLE second = nullptr;
  TString name = T("LPT2:"), printer = T("P1");
  EXPECT_FALSE(
      table_.Open(name.c_str(), other.Handle(), other.Table(), &second, &contexts_.front(), Callback, printer.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  EXPECT_EQ(second, nullptr);
  Sleep(3000);
  EXPECT_EQ(other.controls.load(), 0);
  EXPECT_EQ(other.startDocs.load(), 0);
  EXPECT_TRUE(otherPeer.Commands().empty());
  const TString portKey = settings::PortKey(T("LPT2:"));
  EXPECT_FALSE(settings::ReadDword(HKEY_LOCAL_MACHINE, portKey, T("CurrentMode")));
  EXPECT_FALSE(settings::ReadDword(HKEY_LOCAL_MACHINE, portKey, T("Attribute")));
}

TEST_F(EngineTest, UnsupportedPortDoesNoPortIo) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_UNSUPPORTED);
  HANDLE h = Open(port, "LPT4:");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return StatusOf(b) == PST_UNSUPPORTED_PORT; }));
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 7, 1, nullptr));
  auto packet = BeginJobPacket();
  EXPECT_FALSE(table_.SetJobInfo(h, 3, nullptr, packet.data()));
  EXPECT_EQ(GetLastError(), EMON_ERROR_UNSUPPORTED_PORT);
  std::uint8_t page[8] = {};
  EXPECT_FALSE(table_.WritePage(h, page, sizeof(page)));
  EXPECT_EQ(GetLastError(), EMON_ERROR_UNSUPPORTED_PORT);
  EXPECT_TRUE(table_.EndDoc(h));
  Sleep(3000);
  EXPECT_TRUE(peer.Commands().empty());
  EXPECT_EQ(port.startDocs.load(), 0);
}

TEST_F(EngineTest, DocumentRules) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  auto packet = BeginJobPacket();
  // Job information before the document: refused, and the lock stays usable.
  EXPECT_FALSE(table_.SetJobInfo(h, 3, nullptr, packet.data()));
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  EXPECT_TRUE(table_.Control(h, JOBREQ_PAUSE, 0));
  EXPECT_FALSE(table_.EndDoc(h));
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  EXPECT_FALSE(table_.Control(h, JOBREQ_CANCEL, 0));
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  EXPECT_FALSE(table_.Control(h, 0x804, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  TString doc = T("Letter");
  DocInfo1 info{doc.data(), nullptr, nullptr};
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 42, 1, reinterpret_cast<LPBYTE>(&info)));
  EXPECT_FALSE(table_.StartDoc(h, nullptr, 43, 1, nullptr));
  EXPECT_EQ(GetLastError(), EMON_ERROR_DOC_STARTED);
  // A malformed job-start packet.
  auto bad = packet;
  StoreLe16(bad.data(), 2);
  EXPECT_FALSE(table_.SetJobInfo(h, 0, nullptr, bad.data()));
  EXPECT_EQ(GetLastError(), EMON_ERROR_BAD_DATA);

  // Without pages the document ends at once, even with job data.
  std::u16string machine = u"\\\\PC1", user = u"bob", name = u"Letter";
  JobInfo2 job{};
  TString m = FromUtf16(machine), u = FromUtf16(user), n = FromUtf16(name);
  job.pMachineName = m.data();
  job.pUserName = u.data();
  job.pDocument = n.data();
  ASSERT_TRUE(table_.SetJobInfo(h, 0, &job, packet.data()));
  const DWORD start = GetTickCount();
  EXPECT_TRUE(table_.EndDoc(h));
  EXPECT_LT(GetTickCount() - start, 100u);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return b.user.has_value(); }));
  EXPECT_EQ(Blocks().back().user, T("bob"));

  // The next document starts clean.
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 44, 2, nullptr));
  EXPECT_TRUE(table_.SetJobInfo(h, 0, nullptr, packet.data()));
  EXPECT_TRUE(table_.EndDoc(h));
}

TEST_F(EngineTest, PrinterValuesAreRead) {
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1", "UsbReadTimeOut", 70000);
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1\\PSW", "StatusSense", 0);
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1", "PrintGuard", 0x1234);
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  const std::shared_ptr<Engine> e = tova::LookupHandleAs<Engine>(h);
  ASSERT_TRUE(e);
  e->Lock();
  const EngineFacts facts = e->Facts();
  e->Unlock();
  EXPECT_EQ(facts.replyWaitLimit, 4464);
  EXPECT_EQ(facts.statusSense, 0u);
  EXPECT_EQ(facts.printGuard, 0x1234u);

  // Without StatusSense only the first ten polls read the device.
  Sleep(15000);
  const std::size_t reads = peer.CountOf(KVD_ReadStatus);
  EXPECT_EQ(reads, 10u);
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1\\PSW", "StatusSense", 1);
  EXPECT_TRUE(table_.Control(h, JOBREQ_STATUSSENSE, 0));
  Sleep(3000);
  EXPECT_GT(peer.CountOf(KVD_ReadStatus), reads);
}

TEST_F(EngineTest, OwnParallelPortKeepsItsModeInTheRegistry) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_DIRECT);
  HANDLE h = Open(port, "LPT1:");
  ASSERT_NE(h, nullptr);
  const TString key = settings::PortKey(T("LPT1:"));
  EXPECT_EQ(settings::ReadDword(HKEY_LOCAL_MACHINE, key, T("CurrentMode")), 3u);
  EXPECT_EQ(settings::ReadDword(HKEY_LOCAL_MACHINE, key, T("Attribute")), 7u);
  ASSERT_TRUE(settings::WriteDword(HKEY_LOCAL_MACHINE, key, T("Mode"), 2));
  EXPECT_TRUE(table_.Control(h, JOBREQ_PORTMODE, 0));
  EXPECT_EQ(port.infoSets.load(), 1);
  EXPECT_EQ(settings::ReadDword(HKEY_LOCAL_MACHINE, key, T("CurrentMode")), 2u);
  // The device ID of the own port comes as UTF-16.
  ASSERT_TRUE(WaitForBlock(HasDeviceId));
  EXPECT_EQ(Blocks().back().deviceId, T(peer.DeviceId()));
}

TEST_F(EngineTest, EnumSources) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  TString name = T("enumsources");
  std::uint8_t out[64] = {};
  DWORD needed = 0;
  EXPECT_FALSE(table_.GetPrinterData(h, 0, name.c_str(), nullptr, 0, out, 64, &needed));
  EXPECT_EQ(GetLastError(), EMON_ERROR_NO_DOC);
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 1, 1, nullptr));
  EXPECT_TRUE(table_.GetPrinterData(h, 0, name.c_str(), nullptr, 0, out, 64, &needed));
  EXPECT_EQ(needed, 64u);
  EXPECT_EQ(LoadLe32(out + 4), 4u);
  EXPECT_EQ(LoadLe32(out + 12), 9u);  // A4 in the manual feed
  EXPECT_EQ(LoadLe32(out + 36), 1u);
  EXPECT_FALSE(table_.GetPrinterData(h, 0, name.c_str(), nullptr, 0, out, 63, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 64u);
  TString other = T("Other");
  EXPECT_FALSE(table_.GetPrinterData(h, 0, other.c_str(), nullptr, 0, out, 64, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(table_.GetPrinterData(h, 5, nullptr, nullptr, 0, out, 64, &needed));
  EXPECT_EQ(needed, 0u);
  EXPECT_TRUE(table_.GetPrinterData(h, EMON_CONTROL_CANCEL, nullptr, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(table_.EndDoc(h));
}

TEST_F(EngineTest, EnumSourcesWaitsABoundedTime) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  port.failStartDocs = 1000000;  // the port never opens: no status refresh ever happens
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(table_.StartDoc(h, nullptr, 1, 1, nullptr));
  TString name = T("EnumSources");
  std::uint8_t out[64];
  DWORD needed = 0;
  const DWORD start = GetTickCount();
  EXPECT_TRUE(table_.GetPrinterData(h, 0, name.c_str(), nullptr, 0, out, 64, &needed));
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 31000u);
  EXPECT_EQ(LoadLe32(out + 12), 0u);  // no tray known
  EXPECT_TRUE(table_.EndDoc(h));
}

TEST_F(EngineTest, CallbackMayCallTheEngineAndEvenCloseIt) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  std::atomic<HANDLE> engine{nullptr};
  std::atomic<int> calls{0}, closed{0};
  onBlock_ = [&](const Block& b) {
    HANDLE h = engine.load();
    if (h == nullptr) return;
    if (table_.Control(h, JOBREQ_RESUME, 0) && table_.Control(h, JOBREQ_STATUSSENSE, 0)) ++calls;
    if (b.statusWord & PST_COVER_OPEN) {
      engine = nullptr;
      if (table_.Close(h)) ++closed;
    }
  };
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  open_.clear();  // the callback closes it
  ASSERT_TRUE(WaitForBlock([](const FlatBlock&) { return true; }));
  engine = h;
  peer.SetCoverOpen(true);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return StatusOf(b) & PST_COVER_OPEN; }));
  for (int i = 0; i < 100 && closed.load() == 0; ++i) Sleep(10);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_GE(calls.load(), 1);
  const std::size_t commands = peer.Commands().size();
  Sleep(5000);
  EXPECT_EQ(peer.Commands().size(), commands);
  EXPECT_FALSE(port.docOpen.load());
}

TEST_F(EngineTest, ChangeWhileTheCallbackRunsIsDeliveredWhenItReturns) {
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> first{true};
  onBlock_ = [&](const Block&) {
    if (first.exchange(false)) WaitForSingleObject(gate, INFINITE);
  };
  HANDLE h = Open(port);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock&) { return true; }));
  peer.SetJam(true);
  Sleep(4000);  // several polls see the jam while the callback still holds the first block
  EXPECT_EQ(BlockCount(), 1u);
  const DWORD released = GetTickCount();
  SetEvent(gate);
  ASSERT_TRUE(WaitForBlock([](const FlatBlock& b) { return StatusOf(b) & PST_PAPER_JAM; }));
  EXPECT_LT(GetTickCount() - released, 200u);  // not only at the next poll
  Close(h);
  CloseHandle(gate);
}

TEST_F(EngineTest, CloseWhileAReadIsPending) {
  {
    auto& peer = NewPeer();
    auto& port = NewPort(peer, port::PORTKIND_DIRECT);
    HANDLE h = Open(port, "LPT1:");
    ASSERT_NE(h, nullptr);
    port.readDelay = 5000;  // every read blocks for five seconds
    Sleep(1500);            // the engine is inside a read now
    const DWORD start = GetTickCount();
    Close(h);
    EXPECT_LE(GetTickCount() - start, 10000u);
    EXPECT_EQ(port.startDocs.load(), port.endDocs.load());
  }
  {
    auto& peer = NewPeer();
    peer.SetOffline(true);  // a USB device that never answers: the engine polls its reads
    auto& port = NewPort(peer, port::PORTKIND_USB);
    HANDLE h = Open(port);
    ASSERT_NE(h, nullptr);
    Sleep(500);
    const DWORD start = GetTickCount();
    Close(h);
    EXPECT_LT(GetTickCount() - start, 100u);  // the stop ends the polling at once
    EXPECT_EQ(port.startDocs.load(), port.endDocs.load());
  }
  {
    auto& peer = NewPeer();
    auto& port = NewPort(peer, port::PORTKIND_DIRECT);
    HANDLE h = Open(port, "LPT2:");
    ASSERT_NE(h, nullptr);
    port.readDelay = 60000;  // a read that outlasts the close
    Sleep(1500);
    const DWORD start = GetTickCount();
    Close(h);
    const DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 5000u);
    EXPECT_LT(waited, 5100u);
    EXPECT_TRUE(port.docOpen.load());  // the engine still runs in its read
    Sleep(130000);                     // the read ends; the engine's last thread frees it
    EXPECT_FALSE(port.docOpen.load());
    const std::size_t commands = peer.Commands().size();
    Sleep(5000);
    EXPECT_EQ(peer.Commands().size(), commands);
  }
}

TEST_F(EngineTest, UnloadingTheLibraryClosesItsEngines) {
  HMODULE module = LoadLibraryW(u"TOVM2EMN.DLL");
  ASSERT_NE(module, nullptr);
  auto init = reinterpret_cast<PFN_EMON_Init>(GetProcAddress(module, "EMON_Init"));
  ASSERT_NE(init, nullptr);
  EngineManagerTable t{};
  EXPECT_TRUE(init(u"SOFTWARE\\Zerak\\TOVM2\\Monitors\\TOVM2 Monitor", &t));
  EXPECT_EQ(t.size, sizeof(EngineManagerTable));
  auto& peer = NewPeer();
  auto& port = NewPort(peer, port::PORTKIND_USB);
  HANDLE h = nullptr;
  int context = 0;
  ASSERT_TRUE(t.Open(u"USB001", port.Handle(), port.Table(), &h, &context, nullptr, u"P1"));
  Sleep(2500);
  EXPECT_TRUE(FreeLibrary(module));
  const std::size_t commands = peer.Commands().size();
  EXPECT_GT(commands, 0u);
  Sleep(5000);
  EXPECT_EQ(peer.Commands().size(), commands);
  EXPECT_FALSE(port.docOpen.load());
}

// A program that loads the library, makes one timed wait on its main thread and ends without
// freeing it: the library's destructor closes its engines under the engine-list lock while the
// process ends, after the main thread's thread-local objects are gone.
TEST(EngineExitChild, EndsWithTheLibraryLoaded) {
  if (!std::getenv("TOVA_ENGINE_EXIT_CHILD")) GTEST_SKIP();
  ASSERT_NE(LoadLibraryW(u"TOVM2EMN.DLL"), nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(never, 1), DWORD(WAIT_TIMEOUT));
}

TEST(EngineExit, TheProcessEndsCleanlyWithTheLibraryStillLoaded) {
  EXPECT_EQ(tova::test::RunTestInChild("EngineExitChild.EndsWithTheLibraryLoaded", {"TOVA_ENGINE_EXIT_CHILD=1"}), 0);
}

}  // namespace
}  // namespace tova::engine::test
