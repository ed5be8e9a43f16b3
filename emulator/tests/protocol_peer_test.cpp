/*
 * Drives the emulated printer as a host would: encoded command packets go in through Write, and
 * replies come back through Read as raw bytes checked at the protocol's named offsets. Each test
 * builds its own ProtocolPeer, so faults, paper state and reservations do not carry over between
 * tests. Setters, Update and one-shot overrides change the device's side between exchanges, and
 * the next reply shows the effect. Order matters within a test, because the peer remembers
 * reservations, unread reply bytes and partly written commands.
 */
#include <gtest/gtest.h>

#include <vector>

#include "emulator/protocol_peer.h"
#include "tova/bytes.h"

using namespace tova::engine;
using tova::LoadLe16;
using tova::emulator::DeviceState;
using tova::emulator::ProtocolPeer;

namespace {

// Does one full exchange. The 400-byte buffer exceeds the longest reply in the command table
// (349), and the result is cut to the bytes read, so its size is the reply's length and an
// unanswered command gives an empty vector.
std::vector<std::uint8_t> Transact(ProtocolPeer& peer, const CommandPacket& cmd) {
  EXPECT_TRUE(peer.Write(cmd.Span()).ok);
  std::vector<std::uint8_t> out(400);
  auto io = peer.Read(out);
  out.resize(io.count);
  return out;
}

// Needs a reply of at least 12 bytes, since the word lies at offset 10 and nothing here checks the
// size.
std::uint16_t DeviceStatus(const std::vector<std::uint8_t>& r) {
  return tova::LoadLe16(r.data() + status_reply::kDeviceStatus);
}

}  // namespace

TEST(ProtocolPeer, StatusReplyFollowsInjectedConditions) {
  ProtocolPeer peer;
  auto r = Transact(peer, EncodeCommand(KVD_ReadStatus));
  // Fatal on purpose: the indexed reads below would run past a shorter reply.
  ASSERT_EQ(r.size(), status_reply::kSize);
  EXPECT_EQ(tova::LoadLe16(r.data()), KVD_ReadStatus);
  EXPECT_EQ(tova::LoadLe16(r.data() + 2), status_reply::kSize);
  EXPECT_EQ(r[reply::kStatus], RS_PRINTING_DISABLED | RS_NO_OTHER_JOB);
  EXPECT_EQ(r[status_reply::kPaperPresent], 0xC0);  // manual feed and drawer
  EXPECT_EQ(DeviceStatus(r), 0);
  EXPECT_EQ(tova::LoadLe16(r.data() + status_reply::kEngineState), status_reply::ENGINE_READY);

  peer.SetJam(true);
  peer.SetCoverOpen(true);
  // Source 1 is the drawer, bit 0x80 >> 1 = 0x40, so 0xC0 becomes 0x80. DS_OUT_OF_PAPER stays
  // clear until source 0 is empty too.
  peer.SetPaperOut(1, true);
  r = Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(DeviceStatus(r), DS_PAPER_JAM | DS_COVER_OPEN);
  EXPECT_EQ(r[status_reply::kPaperPresent], 0x80);
  EXPECT_TRUE(r[reply::kStatus] & RS_NOT_READY);
  peer.SetPaperOut(0, true);
  r = Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(DeviceStatus(r), DS_PAPER_JAM | DS_COVER_OPEN | DS_OUT_OF_PAPER);
  EXPECT_EQ(r[status_reply::kPaperPresent], 0);
}

TEST(ProtocolPeer, QuickStatusReportsNewsOnce) {
  ProtocolPeer peer;
  // The full read sets the baseline: QS_CHANGED means news since the last KVD_ReadStatus.
  Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_QuickStatus))[reply::kFlags], 0);
  peer.SetPowerSave(true);
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_QuickStatus))[reply::kFlags], QS_CHANGED);
  Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_QuickStatus))[reply::kFlags], 0);
}

TEST(ProtocolPeer, ReservationGuardAndPrintingEnable) {
  ProtocolPeer peer;
  // The guard is right here; the command is refused because nothing has been reserved yet.
  auto r = Transact(peer, EncodeStartPrinting(kDefaultPrintGuard, 0));
  EXPECT_EQ(r[reply::kStatus], RS_ERR_RESERVATION_LOST);
  peer.Update([](DeviceState& s) { s.reservedByOtherHost = true; });
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_Reserve))[reply::kStatus], RS_ERR_BUSY);
  peer.Update([](DeviceState& s) { s.reservedByOtherHost = false; });
  // Only bit 7 is tested, as a successful reply still carries readiness bits in the lower ones.
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_Reserve))[reply::kStatus] & RS_ERROR, 0);
  EXPECT_TRUE(peer.ReservedByHost());
  // Flipping the lowest bit gives 0x5AA5C33D, a wrong guard under a valid reservation, so the
  // guard alone causes this refusal.
  EXPECT_TRUE(Transact(peer, EncodeStartPrinting(kDefaultPrintGuard ^ 1, 0))[reply::kStatus] & RS_ERROR);
  EXPECT_FALSE(peer.PrintingEnabled());
  EXPECT_EQ(Transact(peer, EncodeStartPrinting(kDefaultPrintGuard, 0))[reply::kStatus] & RS_ERROR, 0);
  EXPECT_TRUE(peer.PrintingEnabled());
  Transact(peer, EncodeCommand(KVD_Release));
  EXPECT_FALSE(peer.ReservedByHost());
  EXPECT_FALSE(peer.PrintingEnabled());
}

// Page records go to the record sink unanswered; a KVD_EndPage without a page makes no page.
TEST(ProtocolPeer, RecordsAreHandedOnUnanswered) {
  ProtocolPeer peer;
  Transact(peer, EncodeCommand(KVD_Reserve));
  Transact(peer, EncodeStartPrinting(kDefaultPrintGuard, 0));
  // Little-endian head without a body: code 0xD0A2, length 4.
  std::uint8_t endPage[4] = {0xA2, 0xD0, 4, 0};
  std::vector<std::vector<std::uint8_t>> records;
  // Installed after the reservation and start commands, so the count below covers just what is
  // written from here on. The bytes are copied because a span owns nothing.
  peer.SetRecordSink([&](std::span<const std::uint8_t> r) { records.emplace_back(r.begin(), r.end()); });
  peer.Write(endPage);
  EXPECT_EQ(records.size(), 1u);
  std::uint8_t reply[8];
  EXPECT_EQ(peer.Read(reply).count, 0u);
  auto r = Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(tova::LoadLe16(r.data() + status_reply::kPagesStarted), 0);
  EXPECT_EQ(peer.PagesInMemory(), 0u);
}

TEST(ProtocolPeer, PortFaultsAndSplitCommands) {
  ProtocolPeer peer;
  auto cmd = EncodeCommand(KVD_ReadStatus);
  peer.FailWrites(1);
  EXPECT_FALSE(peer.Write(cmd.Span()).ok);
  peer.ShortWrites(1);
  // One byte of the four is held back, which leaves the command incomplete.
  EXPECT_EQ(peer.Write(cmd.Span()).count, 3u);
  std::uint8_t buf[64];
  EXPECT_EQ(peer.Read(buf).count, 0u);  // the command is not complete
  peer.ResetLink();                     // a host that gives up on it resets the link

  // A command written in two pieces is answered once it is complete.
  EXPECT_TRUE(peer.Write(cmd.Span().first(2)).ok);
  EXPECT_EQ(peer.Read(buf).count, 0u);
  peer.Write(cmd.Span().subspan(2));
  peer.ShortReads(1);
  // The short read delivers 5 of the 6 bytes asked for. The failed read after it consumes nothing,
  // so 22 - 5 = 17 bytes remain for the last one.
  EXPECT_EQ(peer.Read(std::span(buf, 6)).count, 5u);
  peer.FailReads(1);
  EXPECT_FALSE(peer.Read(buf).ok);
  EXPECT_EQ(peer.Read(buf).count, 17u);

  // Two reads come back empty but successful in count terms, then the whole 22-byte reply arrives
  // at once.
  peer.DelayReplies(2);
  peer.Write(cmd.Span());
  EXPECT_EQ(peer.Read(buf).count, 0u);
  EXPECT_EQ(peer.Read(buf).count, 0u);
  EXPECT_EQ(peer.Read(buf).count, 22u);

  peer.SetOffline(true);
  peer.Write(cmd.Span());
  EXPECT_EQ(peer.Read(buf).count, 0u);
  // Matches the three commands written in full: the split one, the delayed one and the one sent
  // while offline. The failed and the cut-short write do not add to it.
  EXPECT_EQ(peer.CountOf(KVD_ReadStatus), 3u);
}

TEST(ProtocolPeer, DeviceIdJobOwnerAndOverrides) {
  ProtocolPeer peer;
  auto id = Transact(peer, EncodeCommand(KVD_ReadDeviceId));
  // The ID text follows the 6-byte reply head and has no terminator.
  EXPECT_EQ(std::string(id.begin() + 6, id.end()), peer.DeviceId());

  peer.Update([](DeviceState& s) { s.otherHostJob = tova::emulator::OtherHostJob{4, u"PC2", u"eve", u"Report"}; });
  auto owner = DecodeJobOwner(Transact(peer, EncodeCommand(KVD_ReadJobOwner)));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->expectedPages, 4u);
  EXPECT_EQ(owner->user, u"eve");
  EXPECT_EQ(owner->document, u"Report");
  auto st = Transact(peer, EncodeCommand(KVD_ReadStatus));
  EXPECT_EQ(tova::LoadLe16(st.data() + status_reply::kEngineState), status_reply::ENGINE_OTHER_JOB);
  EXPECT_EQ(st[reply::kStatus] & RS_NO_OTHER_JOB, 0);

  peer.RefuseNext(KVD_ClearError, 0x89);
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_ClearError))[reply::kStatus], 0x89);
  // The override is sent as given, even though three bytes are less than a reply head.
  peer.ReplyNextWith(KVD_Pause, {1, 2, 3});
  EXPECT_EQ(Transact(peer, EncodeCommand(KVD_Pause)), (std::vector<std::uint8_t>{1, 2, 3}));

  // The escaped literal is two backslashes and PC1; EncodeJobInfo strips the backslashes, hence
  // the bare name below.
  Transact(peer, EncodeJobInfo(2, u"\\\\PC1", u"bob", u"Letter"));
  ASSERT_TRUE(peer.LastJobInfo());
  EXPECT_EQ(peer.LastJobInfo()->machine, u"PC1");
}
