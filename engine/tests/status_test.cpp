// Status decoding and the status block, step by step on the test thread.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_ops.h"
#include "text.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::OtherHostJob;
using emulator::ProtocolPeer;

class Status : public MachineTest {};

// Runs one refresh on a fresh peer, port and engine and returns the resulting status word. The
// change is applied before the engine exists, and nothing survives the call, so no row can inherit
// bits from the one before. `warning` may be null when only the status word is of interest.
DWORD RefreshWith(const std::function<void(DeviceState&)>& change, DWORD* warning = nullptr) {
  ProtocolPeer peer;
  peer.Update(change);
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  if (warning) *warning = d.F().warning;
  return d.F().status;
}

// Each row sets one device condition, or a few together, and compares the whole status word, so it
// also proves which bits stay off. Rows that combine conditions show which one wins: a device
// error alone also raises PST_PRINTER_ERROR, but together with a missing cartridge it does not.
TEST_F(Status, StatusBitTable) {
  struct Case {
    const char* name;
    std::function<void(DeviceState&)> change;
    DWORD expected;
  };
  const Case cases[] = {
      {"nothing", [](DeviceState&) {}, 0},
      {"engine serves another job", [](DeviceState& s) { s.engineState = 1; }, PST_ENGINE_OTHER_JOB},
      {"interruptible", [](DeviceState& s) { s.engineState = 2; }, PST_ENGINE_INTERRUPTIBLE},
      {"byte 7 bit 4", [](DeviceState& s) { s.pageErrors = 0x10; }, PST_PRINTER_ERROR | PST_ERROR_FLAG},
      {"page stopped", [](DeviceState& s) { s.pageErrors = 0x04; }, PST_PAGE_STOPPED},
      {"toner empty", [](DeviceState& s) { s.tonerEmpty = true; }, PST_TONER_EMPTY},
      {"waste toner full", [](DeviceState& s) { s.wasteTonerFull = true; }, PST_WASTE_TONER_FULL},
      {"please wait", [](DeviceState& s) { s.pleaseWait = true; }, PST_PLEASE_WAIT},
      {"status bit 1", [](DeviceState& s) { s.extraDeviceStatus = DS_PRINTER_ERROR; }, PST_PRINTER_ERROR},
      {"fuser",
       [](DeviceState& s) {
         // The same status bit gives plain PST_PRINTER_ERROR in the row above; the detail value
         // adds the fuser bit to it.
         s.extraDeviceStatus = DS_PRINTER_ERROR;
         s.errorDetail = 0x400;
       },
       PST_PRINTER_ERROR | PST_FUSER_ERROR},
      {"cleaning", [](DeviceState& s) { s.extraDeviceStatus = DS_CLEANING; }, PST_CLEANING},
      {"toner mixing", [](DeviceState& s) { s.tonerMixing = true; }, PST_TONER_MIXING},
      {"no cartridge", [](DeviceState& s) { s.noCartridge = true; }, PST_NO_CARTRIDGE},
      {"no cartridge and device error", [](DeviceState& s) { s.noCartridge = s.deviceError = true; },
       PST_NO_CARTRIDGE | PST_DEVICE_ERROR},
      {"device error", [](DeviceState& s) { s.deviceError = true; }, PST_DEVICE_ERROR | PST_PRINTER_ERROR},
      {"jam", [](DeviceState& s) { s.jam = true; }, PST_PAPER_JAM},
      {"cover open", [](DeviceState& s) { s.coverOpen = true; }, PST_COVER_OPEN},
      {"no paper anywhere",
       [](DeviceState& s) {
         // Both sources have to be empty before PST_OUT_OF_PAPER appears. The next row empties
         // only source 1 and expects 0.
         s.SetPaper(0, false);
         s.SetPaper(1, false);
       },
       PST_OUT_OF_PAPER},
      {"drawer empty only", [](DeviceState& s) { s.SetPaper(1, false); }, 0},
      {"status bit 9", [](DeviceState& s) { s.extraDeviceStatus = DS_OUT_OF_PAPER; }, PST_OUT_OF_PAPER},
      {"ext byte 7 bit 2",
       [](DeviceState& s) {
         // The second element is the one the row names call byte 7: 0x04 is its bit 2, 0x08 bit 3
         // and 0x10 bit 4. Bits 3 and 4 both end up as a paper jam.
         s.extStatus = std::array<std::uint8_t, 2>{0, 0x04};
       },
       PST_BAD_PAPER_SIZE},
      {"ext byte 7 bit 3",
       [](DeviceState& s) {
         s.extStatus = std::array<std::uint8_t, 2>{0, 0x08};
       },
       PST_PAPER_JAM},
      {"ext byte 7 bit 4",
       [](DeviceState& s) {
         s.extStatus = std::array<std::uint8_t, 2>{0, 0x10};
       },
       PST_PAPER_JAM},
      {"ext by status bit 7",
       [](DeviceState& s) {
         // The extended status is announced here by an explicit status bit, and the outcome must
         // be the same as in the first row with this byte.
         s.extraDeviceStatus = DS_EXT_STATUS_B;
         s.extStatus = std::array<std::uint8_t, 2>{0, 0x04};
       },
       PST_BAD_PAPER_SIZE},
      {"another host holds the device", [](DeviceState& s) { s.reservedByOtherHost = true; }, PST_DEVICE_BUSY},
      {"power save",
       [](DeviceState& s) {
         // The jam is set but not expected: in power save the device's conditions are not taken
         // over, and a first refresh has no earlier ones to keep.
         s.powerSave = true;
         s.jam = true;
       },
       PST_POWER_SAVE},
  };
  for (const auto& c : cases) EXPECT_EQ(RefreshWith(c.change), c.expected) << c.name;

  // Warnings travel in a word of their own, so these two calls ignore the returned status word and
  // look only at the out parameter.
  DWORD warning = 0;
  RefreshWith([](DeviceState& s) { s.warningA = true; }, &warning);
  EXPECT_EQ(warning, WW_WARNING_A);
  RefreshWith([](DeviceState& s) { s.warningB = true; }, &warning);
  EXPECT_EQ(warning, WW_WARNING_B);
}

// In power save a refresh adds PST_POWER_SAVE to what was known before and takes over nothing new.
// Three refreshes show this: jam seen, jam kept while the device has moved on, then the real state
// after waking.
TEST_F(Status, PowerSaveKeepsTheLastKnownConditions) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  auto refresh = [&] {
    d.Run([](Engine& e) {
      e.RefreshStatus();
      return 0;
    });
  };
  peer.SetJam(true);
  refresh();
  EXPECT_EQ(d.F().status, PST_PAPER_JAM);
  // The jam goes and the cover opens in the same step as power save begins, so the next refresh
  // would show the wrong bits if it trusted the sleeping device.
  peer.Update([](DeviceState& s) {
    s.powerSave = true;
    s.jam = false;
    s.coverOpen = true;
  });
  refresh();
  EXPECT_EQ(d.F().status, PST_PAPER_JAM | PST_POWER_SAVE);
  peer.SetPowerSave(false);
  refresh();
  // Exact equality matters here: the kept jam and the power save bit must both be gone once a full
  // refresh gets through.
  EXPECT_EQ(d.F().status, PST_COVER_OPEN);
}

// A refused status read must not look like a device without faults. The cover bit from the first
// refresh stays, and the refusal shows only as JS_HOLD in the engine state.
TEST_F(Status, FailedReadKeepsTheLastKnownConditions) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  peer.SetCoverOpen(true);
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  peer.RefuseNext(KVD_ReadStatus, 0x89);  // try again later
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  EXPECT_EQ(d.F().status, PST_COVER_OPEN);
  EXPECT_EQ(d.F().state & JS_HOLD, JS_HOLD);
}

// A resume or continue that arrives while a status refresh has let go of the engine lock (its status
// read is on the port, the conditions it re-reads are cleared meanwhile) is judged on those
// conditions as well, and that very refresh applies it: the request is not dropped.
TEST_F(Status, RequestsArrivingDuringARefreshAreNotDropped) {
  struct Case {
    const char* name;
    DWORD request;
    std::function<void(DeviceState&)> change;
    // The bit that has to be up before the request is made and gone after the refresh that applies
    // it.
    DWORD condition;
  };
  const Case cases[] = {
      {"resume from a page error", JOBREQ_RESUME, [](DeviceState& s) { s.pageErrors = status_reply::PE_PAGE_STOPPED; },
       PST_PAGE_STOPPED},
      {"continue on a bad paper size", JOBREQ_CONTINUE,
       [](DeviceState& s) {
         s.extStatus = std::array<std::uint8_t, 2>{0, ext_status::B7_BAD_PAPER_SIZE};
       },
       PST_BAD_PAPER_SIZE},
  };
  OperationTable table{};
  FillOperationTable(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolPeer peer;
    peer.Update(c.change);
    PeerPort port(peer, port::PORTKIND_USB);
    DirectEngine d(port);
    const HANDLE h = d.Handle();
    // Job 1 is the one the later request names. No read follows, so the document itself does not
    // open the port.
    ASSERT_TRUE(table.StartDoc(h, nullptr, 1, 1, nullptr));
    auto refresh = [&] {
      d.Run([](Engine& e) {
        e.RefreshStatus();
        return 0;
      });
    };
    refresh();
    ASSERT_EQ(d.F().status & c.condition, c.condition);
    if (c.request == JOBREQ_CONTINUE) {
      // A continue that does not name the job (one left over from another) goes nowhere.
      EXPECT_FALSE(table.Control(h, c.request, 0));
      refresh();
      ASSERT_EQ(d.F().status & c.condition, c.condition);
    }
    // The request (for the document's job) comes as the next refresh writes its status read.
    BOOL answered = FALSE;
    // The hook runs inside the refresh() below, at its first port write, and so calls Control in
    // the middle of that refresh on the same thread. It captures locals by reference, which is
    // fine because it fires before they go out of scope.
    port.beforeNextWrite = [&] { answered = table.Control(h, c.request, 1); };
    refresh();
    // `answered` starts as FALSE, so TRUE proves both that the hook ran and that Control accepted
    // the request at that moment.
    EXPECT_TRUE(answered);
    // The test never takes the fault back on the peer, so the bit can only have gone because the
    // request was applied.
    EXPECT_EQ(d.F().status & c.condition, 0u);
  }
}

// ---- golden blocks ---------------------------------------------------------------------------------

void ExpectWords(const FlatBlock& b, const std::array<std::uint32_t, 31>& words) {
  // Word i sits at byte 4 * i, which the message prints to make a mismatch easy to find in the
  // layout. The 31 words fill 31 * 4 = 124 bytes.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(b.words[i], words[i]) << "word " << i << " (offset " << 4 * i << ")";
}

// The variable part starts right behind the fixed words, and the device ID is its first entry, so
// its offset equals the size given in word 0.
constexpr std::uint32_t kIdOffset = 124;
// Behind the emulator's device ID and its terminator.
const std::uint32_t kAfterId = std::uint32_t(124 + (DeviceState{}.deviceId.size() + 1) * sizeof(TChar));

// One empty tray is not an error, so the status word stays 0 while the tray part still lists eight
// paper slots. The codes start behind the ID and the names 32 bytes later, which is 8 codes of 4
// bytes each.
TEST_F(Status, GoldenBlockWithAnEmptyTray) {
  ProtocolPeer peer;
  peer.SetPaperOut(1, true);
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  FlatBlock b = d.Flat();
  // The state word is copied before the rebuilt parts clear their change bits.
  ExpectWords(b, {124,
                  0,
                  JS_IDENTIFIED | JS_DEVICE_ID_CHANGED | JS_TRAYS_CHANGED,
                  0,
                  0,
                  kIdOffset,
                  2,
                  1,
                  0,
                  0,
                  8,
                  kAfterId,
                  kAfterId + 32,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0});
  EXPECT_EQ(b.deviceId, T(peer.DeviceId()));
  // Only the first slot holds a paper, A4 with code 9. The unused slots carry 0xFFFF and have no
  // name.
  EXPECT_EQ(b.paperCodes, (std::vector<std::uint32_t>{9, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  // This is an assertion rather than an expectation because the lines below index the list.
  ASSERT_EQ(b.paperNames.size(), 8u);
  EXPECT_EQ(b.paperNames[0], T("A4"));
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(b.paperNames[i]) << i;
}

// The tray read is refused during the first refresh, so the block has to go out without a tray
// part: slot count and both offsets are 0, and JS_TRAYS_CHANGED is missing from the state word.
TEST_F(Status, GoldenBlockBeforeAnyTrayTable) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  // 0x89 puts the engine on hold, which is where JS_HOLD in the expected state word comes from.
  peer.RefuseNext(KVD_ReadTrayInfo, 0x89);
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  FlatBlock b = d.Flat();
  ExpectWords(b, {124, 0, JS_IDENTIFIED | JS_HOLD | JS_DEVICE_ID_CHANGED,
                  0,   0, kIdOffset,
                  2,   1, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0,   0, 0,
                  0});
  EXPECT_TRUE(b.paperCodes.empty());
}

// While another host prints, the block describes that host's job: its number 4, its three names
// and JS_ACTIVE in the state word. When the job ends, a further refresh must remove all of it
// again.
TEST_F(Status, GoldenBlockOfAnotherHostsJob) {
  ProtocolPeer peer;
  peer.Update([](DeviceState& s) { s.otherHostJob = OtherHostJob{4, u"PC2", u"eve", u"Report"}; });
  PeerPort port(peer, port::PORTKIND_COMPLIANT);
  DirectEngine d(port);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  FlatBlock b = d.Flat();
  // Eight paper codes and eight name entries of 4 bytes each take 64 bytes behind the ID, and the
  // job's strings follow them.
  const std::uint32_t names = kAfterId + 64;
  // The string offsets below count the terminators: "PC2" and "eve" take 4 characters each, so
  // user starts at 4 * u and document at 8 * u.
  const std::uint32_t u = sizeof(TChar);
  constexpr DWORD kChanged = JS_DEVICE_ID_CHANGED | JS_TRAYS_CHANGED | JS_PAGE_CHANGED | JS_STATUS_CHANGED;
  ExpectWords(b, {124,
                  PST_ENGINE_OTHER_JOB,
                  JS_IDENTIFIED | JS_ACTIVE | kChanged,
                  0,
                  0,
                  kIdOffset,
                  2,
                  1,
                  255,
                  0,
                  8,
                  kAfterId,
                  kAfterId + 32,
                  0,
                  4,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  names,
                  names + 4 * u,
                  names + 8 * u,
                  0,
                  0,
                  0,
                  0,
                  0});
  EXPECT_EQ(b.machine, T("PC2"));
  EXPECT_EQ(b.user, T("eve"));
  EXPECT_EQ(b.document, T("Report"));
  EXPECT_FALSE(b.notifyName);
  // One refresh asks for the owner once, although machine, user and document all come from that
  // answer.
  EXPECT_EQ(peer.CountOf(KVD_ReadJobOwner), 1u);

  // The other job ends: the block is this host's again.
  peer.Update([](DeviceState& s) { s.otherHostJob.reset(); });
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  b = d.Flat();
  // The change bits are masked out because only the lasting state matters here. JS_ACTIVE is gone,
  // and JS_STATUS_READ shows up now because the first block is built before the first read is
  // marked.
  EXPECT_EQ(b.words[status_block::kEngineState / 4] & ~JS_CHANGE_MASK, JS_IDENTIFIED | JS_STATUS_READ);
  EXPECT_EQ(b.words[status_block::kPaperSource / 4], 0u);
  EXPECT_FALSE(b.machine);
  EXPECT_FALSE(b.user);
}

// Writes one 32-byte record for each of the two sources, first from real tray data and then after
// a communication error, when the records remain but say nothing about the paper.
TEST_F(Status, EnumSourcesRecords) {
  ProtocolPeer peer;
  peer.Update([](DeviceState& s) { s.trays[1] = {0x50, 1, 13, 2159, 2794}; });  // Letter in the drawer
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  // Two records of 32 bytes fill the buffer exactly.
  std::array<std::uint8_t, 64> out{};
  d.Run([&](Engine& e) {
    e.Profile()->enumSources(e, out);
    return 0;
  });
  // Each record is eight words: its size, the source number, then type, paper code, width and
  // length, and two zeros. Sizes are in tenths of a millimetre, so A4 gives 2100 by 2970 and
  // Letter 2159 by 2794.
  const std::uint32_t expected[16] = {32, 4, 0x40, 9, 2100, 2970, 0, 0, 32, 1, 0x50, 1, 2159, 2794, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(LoadLe32(out.data() + 4 * i), expected[i]) << i;
  peer.FailReads(1);  // a failed status read raises the port's error class
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  ASSERT_EQ(d.F().status & PST_COMM_ERROR, PST_COMM_ERROR);
  d.Run([&](Engine& e) {
    e.Profile()->enumSources(e, out);
    return 0;
  });
  // Only size and source number survive the error. `out` still holds the first result, so the
  // zeros must really be written by the second call.
  const std::uint32_t fatal[16] = {32, 4, 0, 0, 0, 0, 0, 0, 32, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(LoadLe32(out.data() + 4 * i), fatal[i]) << i;
}

// A paper code the profile does not know still takes up its slot. It shows as code 0 with a name,
// unlike an unused slot, which has 0xFFFF and no name.
TEST_F(Status, UnknownEnginePaperShowsUserDefined) {
  ProtocolPeer peer;
  peer.Update([](DeviceState& s) { s.trays[0].paperCode = 99; });
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  d.Run([](Engine& e) {
    e.RefreshStatus();
    return 0;
  });
  FlatBlock b = d.Flat();
  ASSERT_EQ(b.paperCodes.size(), 8u);
  EXPECT_EQ(b.paperCodes[0], 0u);
  EXPECT_EQ(b.paperNames[0], T("User Defined"));
}

// The status model on its own: a scripted device answers its reads, without a port or an engine.
class ScriptedDevice final : public StatusDevice {
 public:
  // Every command is logged, refused ones too, so `sent` gives the full order of reads. Only the
  // error detail is answered; the tray read fails, and the model has to manage without it.
  bool Transact(const CommandPacket& packet, std::span<std::uint8_t> reply, std::size_t* replySize) override {
    sent.push_back(packet.Code());
    if (packet.Code() != KVD_ReadErrorDetail) return false;
    StoreLe16(reply.data() + error_detail::kDetail, detail);
    // Callers may leave out the size, so the pointer is checked before it is written.
    if (replySize != nullptr) *replySize = error_detail::kSize;
    return true;
  }
  // Logged as one full status read, without the engine's quick command. The scripted reply is
  // handed straight back to the model, which is in the middle of its own refresh at that time.
  bool ReadDeviceStatus() override {
    sent.push_back(KVD_ReadStatus);
    model.KeepReply(reply);
    return true;
  }
  bool Compliant() const override { return false; }
  void StepAside() override {}
  void MarkStoppedPage() override {}
  // The lookup result is dereferenced at once, so the name has to belong to an existing profile.
  const ModelProfile& BlockProfile() const override { return *FindModelProfile(T("Zerak VX-20")); }
  void WakeStatusWaiters() override { ++statusWaiterWakes; }
  void WakeNotifier() override { ++notifierWakes; }

  JobRecord job;
  // The model is bound to this object and to `job`, which is declared first so that it is built
  // before the model and destroyed after it. `reply`, `detail` and `sent` are not yet initialised
  // at this point, so they are usable only once construction is complete.
  StatusModel model{*this, job};
  StatusModel::Reply reply{};
  std::uint16_t detail = 0;
  std::vector<std::uint16_t> sent;
  int statusWaiterWakes = 0, notifierWakes = 0;
};

// Follows a first refresh from its reads to the published block and the two wake-ups, then repeats
// it with identical input. The second pass must read just as much but publish nothing and wake
// nobody.
TEST(StatusModelAlone, RefreshReadsThroughItsDeviceAndPublishesAChangeOnce) {
  ScriptedDevice d;
  StoreLe16(d.reply.data() + status_reply::kDeviceStatus, DS_PRINTER_ERROR);
  StoreLe16(d.reply.data() + status_reply::kEngineState, status_reply::ENGINE_READY);
  // Source 0 reports paper, which keeps PST_OUT_OF_PAPER out of the exact comparison below.
  d.reply[status_reply::kPaperPresent] = status_reply::SourceBit(0);
  d.detail = error_detail::FUSER;
  // The order counts. The status reply comes first because its printer error bit is the reason for
  // asking for the detail, and the tray table is read last.
  const std::vector<std::uint16_t> reads = {KVD_ReadStatus, KVD_ReadErrorDetail, KVD_ReadTrayInfo};

  d.model.RefreshStatus();
  EXPECT_EQ(d.sent, reads);
  EXPECT_EQ(d.model.statusWord, PST_PRINTER_ERROR | PST_FUSER_ERROR);
  EXPECT_EQ(d.model.engineState, JS_STATUS_READ);
  EXPECT_EQ(d.statusWaiterWakes, 1);
  EXPECT_EQ(d.notifierWakes, 1);
  ASSERT_TRUE(d.model.BlockWaiting());
  // Taking the block ends the waiting state, as BlockWaiting shows two lines on. The result is a
  // reference, so it is examined before the next refresh.
  const Block& block = d.model.TakeBlock();
  EXPECT_EQ(block.statusWord, PST_PRINTER_ERROR | PST_FUSER_ERROR);
  EXPECT_EQ(block.engineState, JS_STATUS_CHANGED);  // built before the first read was marked
  EXPECT_FALSE(d.model.BlockWaiting());

  // The same reply again: read again, nothing new to publish, nobody woken.
  d.sent.clear();
  // The reply and the detail are unchanged, so this refresh arrives at the same status word. Both
  // wake counters staying at 1 shows that waking depends on a change and not on the read itself.
  d.model.RefreshStatus();
  EXPECT_EQ(d.sent, reads);
  EXPECT_FALSE(d.model.BlockWaiting());
  EXPECT_EQ(d.statusWaiterWakes, 1);
  EXPECT_EQ(d.notifierWakes, 1);
}

}  // namespace
}  // namespace tova::engine::test
