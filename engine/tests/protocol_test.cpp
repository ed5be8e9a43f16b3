// The printer protocol, step by step on the test thread: replies, refusals, port opens and
// identification against the emulator's protocol side.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_ops.h"
#include "text.h"
#include "win/clock.h"

namespace tova::engine::test {
namespace {

using emulator::DeviceState;
using emulator::ProtocolPeer;

// Code and length go little-endian into the first four bytes, so `actual` must be at least 4. The
// announced length and the real size are separate on purpose: Reply(KVD_ReadStatus, 22, 15)
// announces 22 bytes but delivers 15, which is how the table below cuts a body short.
std::vector<std::uint8_t> Reply(std::uint16_t code, std::uint16_t length, std::size_t actual,
                                std::uint8_t fill = 0x5A) {
  std::vector<std::uint8_t> r(actual, fill);
  StoreLe16(r.data(), code);
  StoreLe16(r.data() + 2, length);
  // The guard keeps very short replies from being written past their end. Longer ones need this
  // byte set, or the fill value 0x5A would stand where the engine looks for a status.
  if (actual > reply::kStatus) r[reply::kStatus] = RS_NO_OTHER_JOB;
  return r;
}

class Protocol : public MachineTest {};

// Each row gets its own peer, port and engine, makes a reservation, then runs a single status read
// against a scripted reply or port fault. The return value, last error, reservation, status word
// and reset count are judged together, because a failure path has to get all of them right.
TEST_F(Protocol, ReadReplyCases) {
  struct Case {
    const char* name;
    DWORD kind;
    std::vector<std::uint8_t> reply;
    std::function<void(ProtocolPeer&)> fault;
    bool ok;
    std::size_t size;  // reported reply size
    DWORD error;       // last error on failure
    // Short transfers keep the reservation. A reply whose head announces only 5 bytes, a failed
    // read and a failed write drop it.
    bool reservationKept;
    DWORD raised;  // status bits raised
    // Failures on the reading side reset the port once, except on the compliant port. The two
    // write failures do not reset it.
    int resets;
  };
  const Case cases[] = {
      {"exact", port::PORTKIND_USB, Reply(KVD_ReadStatus, 22, 22), {}, true, 22, 0, true, 0, 0},
      {"long reply read up to the buffer",
       port::PORTKIND_USB,
       Reply(KVD_ReadStatus, 30, 30),
       {},
       true,
       22,
       0,
       true,
       0,
       0},
      {"short reply", port::PORTKIND_USB, Reply(KVD_ReadStatus, 10, 10), {}, true, 10, 0, true, 0, 0},
      {"head of 5",
       port::PORTKIND_USB,
       Reply(KVD_ReadStatus, 5, 6),
       {},
       false,
       0,
       EMON_ERROR_REPLY_TOO_SHORT,
       false,
       PST_COMM_ERROR,
       1},
      {"head of 5, compliant",
       port::PORTKIND_COMPLIANT,
       Reply(KVD_ReadStatus, 5, 6),
       {},
       false,
       0,
       EMON_ERROR_REPLY_TOO_SHORT,
       false,
       PST_NETWORK_ERROR,
       0},
      {"short head",
       port::PORTKIND_DIRECT,
       Reply(KVD_ReadStatus, 22, 4),
       {},
       false,
       0,
       EMON_ERROR_SHORT_IO,
       true,
       PST_COMM_ERROR,
       1},
      {"body cut short",
       port::PORTKIND_DIRECT,
       Reply(KVD_ReadStatus, 22, 15),
       {},
       false,
       0,
       EMON_ERROR_SHORT_IO,
       true,
       PST_COMM_ERROR,
       1},
      {"short read", port::PORTKIND_USBPRN, Reply(KVD_ReadStatus, 22, 22), [](ProtocolPeer& p) { p.ShortReads(1); },
       false, 0, EMON_ERROR_SHORT_IO, true, PST_COMM_ERROR, 1},
      {"failed read", port::PORTKIND_USBPRN, Reply(KVD_ReadStatus, 22, 22), [](ProtocolPeer& p) { p.FailReads(1); },
       false, 0, ERROR_READ_FAULT, false, PST_COMM_ERROR, 1},
      {"failed write", port::PORTKIND_USBPRN, Reply(KVD_ReadStatus, 22, 22), [](ProtocolPeer& p) { p.FailWrites(1); },
       false, 0, ERROR_WRITE_FAULT, false, PST_COMM_ERROR, 0},
      {"short write", port::PORTKIND_USBPRN, Reply(KVD_ReadStatus, 22, 22), [](ProtocolPeer& p) { p.ShortWrites(1); },
       false, 0, EMON_ERROR_SHORT_IO, true, PST_COMM_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolPeer peer;
    PeerPort port(peer, c.kind);
    DirectEngine d(port);
    ASSERT_TRUE(d.Run([](Engine& e) { return e.Reserve(); }));
    // Script and fault are set only after Reserve has gone through, so a fault that counts 1 hits
    // the status read and not the reservation exchange.
    peer.ReplyNextWith(KVD_ReadStatus, c.reply);
    if (c.fault) c.fault(peer);
    std::array<std::uint8_t, 22> buffer;
    // The pattern shows up bytes that Transact left untouched. After a reply of 10 bytes, bytes 10
    // to 21 must read 0 and not 0xEE.
    buffer.fill(0xEE);
    // 99 matches no size in the table, so a size that was never written cannot pass for a reported
    // one. It is compared on success only.
    std::size_t size = 99;
    bool ok = d.Run([&](Engine& e) { return e.Transact(EncodeCommand(KVD_ReadStatus), buffer, &size); });
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(size, c.size);
      for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < c.size ? c.reply[i] : 0) << "byte " << i;
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ((d.F().state & JS_RESERVED) != 0, c.reservationKept);
    // The whole word is compared, not just the expected bit, so a failure that raises a second
    // error class as well is caught.
    EXPECT_EQ(d.F().status, c.raised);
    EXPECT_EQ(port.resets.load(), c.resets);
  }
}

// The reply to Reserve is 300 bytes long, far more than a reservation needs. If the rest stayed in
// the port, the next read would start on fill bytes and see 0x5A5A where the command code belongs.
TEST_F(Protocol, LongReplyIsDrainedSoTheNextReplyIsInStep) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_DIRECT);
  DirectEngine d(port);
  peer.ReplyNextWith(KVD_Reserve, Reply(KVD_Reserve, 300, 300));
  ASSERT_TRUE(d.Run([](Engine& e) { return e.Reserve(); }));
  std::array<std::uint8_t, 22> status{};
  ASSERT_TRUE(d.Run([&](Engine& e) { return e.Transact(EncodeCommand(KVD_ReadStatus), status); }));
  // The code and the length of 22 prove that this is the status reply from its first byte on, not
  // a piece of the one before.
  EXPECT_EQ(LoadLe16(status.data()), KVD_ReadStatus);
  EXPECT_EQ(LoadLe16(status.data() + 2), 22);
}

// The device refuses one command with each status code, and the row says what the refusal does to
// the status word and the engine state. The status word is compared exactly; the state is checked
// only for the bits a row names.
TEST_F(Protocol, ErrorStatusTable) {
  struct Case {
    std::uint8_t status;
    DWORD statusBits;  // StatusWord afterwards (starting from PST_ERROR_FLAG)
    // A 0 here means the row makes no claim about that side: masking with 0 gives 0 and the check
    // passes whatever the state is.
    DWORD setState, clearedState;
  };
  // 0x89 to 0x8B only put the engine on hold, while 0x87 and 0x88 also cost the reservation. The
  // rows that clear JS_IDENTIFIED raise an error class with it, and 0xC1 raises the network one
  // even though the port here is USB, so the code decides and not the port kind.
  const Case cases[] = {
      {0x83, PST_PRINTER_ERROR | PST_ERROR_FLAG, 0, 0},
      {0x87, PST_DEVICE_BUSY, 0, JS_RESERVED},
      {0x88, 0, JS_HOLD, JS_RESERVED},
      {0x89, 0, JS_HOLD, 0},
      {0x8A, 0, JS_HOLD, 0},
      {0x8B, 0, JS_HOLD, 0},
      {0xC6, PST_COMM_ERROR, 0, JS_IDENTIFIED},
      {0xC8, 0, JS_HOLD, JS_RESERVED | JS_PORT_ACQUIRED},
      {0xC1, PST_NETWORK_ERROR, 0, JS_IDENTIFIED},
      {0x81, PST_COMM_ERROR, 0, JS_IDENTIFIED},
      {0x8C, PST_COMM_ERROR, 0, JS_IDENTIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    ProtocolPeer peer;
    PeerPort port(peer, port::PORTKIND_USB);
    DirectEngine d(port);
    // Identified and reserved through the device, with the error flag of a printer error before.
    ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice() && e.Reserve(); }));
    peer.RefuseNext(KVD_ClearError, c.status);
    std::array<std::uint8_t, 6> r{};
    EXPECT_FALSE(d.Run([&](Engine& e) { return e.Transact(EncodeCommand(KVD_ClearError), r); }));
    // The device's status byte stays readable in the last error: 0x87 comes out as 0x20000087,
    // which is also what a refused Reserve reports in the last test of this file.
    EXPECT_EQ(GetLastError(), 0x20000000u + c.status);
    EXPECT_EQ(d.F().status, c.statusBits);
    EXPECT_EQ(d.F().state & c.setState, c.setState);
    EXPECT_EQ(d.F().state & c.clearedState, 0u);
    EXPECT_EQ(port.resets.load(), 0);  // a refusal is a reply, not a failed one
  }
}

// Two limits are checked for each of the three USB kinds: a device that is merely slow must still
// get its answer through, and a silent one must be given up at the configured time, neither
// earlier nor much later.
TEST_F(Protocol, UsbRepliesArePolledUpToTheWaitLimit) {
  SetPrinterValue("SOFTWARE\\Zerak\\TOVM2\\P1", "UsbReadTimeOut", 70000);  // kept in 16 bits: 4464
  for (DWORD kind : {port::PORTKIND_LPT_USB, port::PORTKIND_USBPRN, port::PORTKIND_USB}) {
    ProtocolPeer peer;
    PeerPort port(peer, kind);
    DirectEngine d(port);
    // Thirty empty reads have to fit into the 100 ms allowed below, so the pause between polls may
    // average only about 3 ms.
    peer.DelayReplies(30);  // a slow device answers after 30 empty reads
    std::array<std::uint8_t, 22> r{};
    // Tick counts are subtracted as unsigned values, so the difference stays right even if the
    // counter wraps between the two calls.
    const DWORD start = GetTickCount();
    EXPECT_TRUE(d.Run([&](Engine& e) { return e.Transact(EncodeCommand(KVD_ReadStatus), r); }));
    EXPECT_LT(GetTickCount() - start, 100u);

    peer.SetOffline(true);  // never answers
    const DWORD t0 = GetTickCount();
    EXPECT_FALSE(d.Run([&](Engine& e) { return e.Transact(EncodeCommand(KVD_ReadStatus), r); }));
    const DWORD waited = GetTickCount() - t0;
    // 70000 - 65536 = 4464. The upper bound leaves 16 ms for the last poll and the tick step, so
    // neither the full 70000 nor a default of some other length would pass.
    EXPECT_GE(waited, 4464u);
    EXPECT_LT(waited, 4480u);
    EXPECT_EQ(d.F().status & PST_COMM_ERROR, PST_COMM_ERROR);
  }
}

// Failed opens are counted, and only the twentieth in a row marks the port busy. The test walks
// through the count, the recovery, nested opens and the shortcut taken while work is waiting, all
// on one engine, so each part starts from the state the previous one left.
TEST_F(Protocol, PortOpenFailuresMarkThePortBusy) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_DIRECT);
  DirectEngine d(port);
  // Exactly twenty failures are scripted: nineteen in the loop, the twentieth just after it. The
  // open that follows is therefore the first to succeed.
  port.failStartDocs = 20;
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(d.F().status & PST_PORT_BUSY, 0u);
  EXPECT_FALSE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(d.F().status & PST_PORT_BUSY, PST_PORT_BUSY);
  // The count starts again from zero once the bit is raised, so it is the bit and not the counter
  // that remembers the busy state.
  EXPECT_EQ(d.F().openFailures, 0u);
  // This successful open ends the busy state and is also the first of the two nested opens used
  // further down.
  EXPECT_TRUE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(d.F().status & PST_PORT_BUSY, 0u);
  EXPECT_EQ(port.lastPrinter, T("P1"));
  EXPECT_EQ(port.lastDocument, T("FakeDocument"));
  EXPECT_EQ(port.lastOutputFile, T("USB001"));
  EXPECT_EQ(port.lastDatatype, T("Fake"));
  // Status opens pass level 2 with a datatype. A print document started with level 1 reaches the
  // port as level 1, as the document test below shows.
  EXPECT_EQ(port.lastLevel, 2u);

  // Nested opens count; the port is closed once, and a close without an open does nothing.
  EXPECT_TRUE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  d.Run([](Engine& e) {
    e.ClosePortForStatus();
    return 0;
  });
  // Two opens are outstanding, so the first close only brings the count from 2 to 1 and the port's
  // document stays open.
  EXPECT_EQ(port.endDocs.load(), 0);
  d.Run([](Engine& e) {
    e.ClosePortForStatus();
    return 0;
  });
  d.Run([](Engine& e) {
    e.ClosePortForStatus();
    return 0;
  });
  EXPECT_EQ(port.endDocs.load(), 1);

  // One failure while a job or a cleaning page waits is enough.
  OperationTable t{};
  FillOperationTable(t);
  // The busy bit is clear and the failure count is 0 at this point, so when the bit comes up after
  // the next open, that single failure must have raised it.
  ASSERT_TRUE(t.Control(d.Handle(), JOBREQ_CLEANING, 0));
  port.failStartDocs = 1;
  EXPECT_FALSE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(d.F().status & PST_PORT_BUSY, PST_PORT_BUSY);
}

// An unreachable network is reported at the first failure and stays out of the busy count: the
// word holds PST_NETWORK_ERROR alone and openFailures remains 0.
TEST_F(Protocol, CompliantPortThatCannotBeReached) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_COMPLIANT);
  DirectEngine d(port);
  port.failStartDocs = 1;
  port.startDocError = EMON_ERROR_NETWORK_UNREACHABLE;
  EXPECT_FALSE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(d.F().status, PST_NETWORK_ERROR);
  EXPECT_EQ(d.F().openFailures, 0u);
}

TEST_F(Protocol, UsbPortHeldByAnotherPrintersEngineIsBusyElseCommError) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  // With this set, the port refuses a second document while one is open, so the open held by
  // `other` is what makes `mine` fail.
  port.oneJobAtATime = true;
  int mineContext = 0, otherContext = 0;
  // Both engines name the same port, USB001, but have separate contexts, which makes them two
  // printers sharing one cable.
  DirectEngine mine(port, "USB001", &mineContext), other(port, "USB001", &otherContext);
  OperationTable t{};
  FillOperationTable(t);
  EngineList::Lock();
  // An engine made directly in a test is entered in the list by hand so that `mine` can find the
  // holder of the port. The list is changed only under its lock.
  EngineList::Push(&other.e);
  EngineList::Unlock();
  ASSERT_TRUE(other.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  ASSERT_TRUE(t.Control(mine.Handle(), JOBREQ_CLEANING, 0));  // one failure counts 20
  EXPECT_FALSE(mine.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(mine.F().status, PST_PORT_BUSY);
  other.Run([](Engine& e) {
    e.ClosePortForStatus();
    return 0;
  });
  // The port opens again (which ends the busy state), then fails for a reason of its own.
  ASSERT_TRUE(mine.Run([](Engine& e) {
    // The result is kept before the close so that the assertion judges the open. The close leaves
    // the port free, and the next failure can then not be put down to another holder.
    bool ok = e.OpenPortForStatus();
    e.ClosePortForStatus();
    return ok;
  }));
  EXPECT_EQ(mine.F().status, 0u);
  port.failStartDocs = 1;
  EXPECT_FALSE(mine.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  EXPECT_EQ(mine.F().status, PST_COMM_ERROR);
  EngineList::Lock();
  // The list was given a pointer to a local object, so the entry has to come out before `other`
  // goes out of scope.
  EngineList::Unlink(&other.e);
  EngineList::Unlock();
}

// The table's document operations on an engine without threads.
TEST_F(Protocol, AnEngineEndsOnlyTheDocumentItOpened) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  const HANDLE h = d.Handle();
  OperationTable t{};
  FillOperationTable(t);
  // DocInfo1 takes a writable pointer, so the name lives in a local string, which lasts until the
  // port has been opened with it.
  TString doc = T("Letter");
  DocInfo1 info{doc.data(), nullptr, nullptr};
  ASSERT_TRUE(t.StartDoc(h, nullptr, 42, 1, reinterpret_cast<LPBYTE>(&info)));
  std::uint8_t buffer[16];
  DWORD read = 99;
  EXPECT_TRUE(t.ReadPort(h, buffer, sizeof(buffer), &read));  // the first read opens the port
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(port.lastDocument, T("Letter"));
  EXPECT_EQ(port.lastOutputFile, T("USB001"));
  EXPECT_EQ(port.lastLevel, 1u);
  EXPECT_TRUE(t.ReadPort(h, buffer, sizeof(buffer), &read));
  // The second read finds the port already opened for this document and must not start another
  // one.
  EXPECT_EQ(port.startDocs.load(), 1);
  EXPECT_TRUE(t.EndDoc(h));
  EXPECT_EQ(port.endDocs.load(), 1);
  EXPECT_FALSE(port.docOpen.load());

  // A document that never read leaves the port alone, even when a status open is in progress.
  ASSERT_TRUE(d.Run([](Engine& e) { return e.OpenPortForStatus(); }));
  ASSERT_TRUE(t.StartDoc(h, nullptr, 43, 2, nullptr));
  EXPECT_TRUE(t.EndDoc(h));
  // Document 43 never read, so its end leaves the count at 1 and the port's document still belongs
  // to the status open.
  EXPECT_EQ(port.endDocs.load(), 1);
  EXPECT_TRUE(port.docOpen.load());
  // A document whose first read finds the status open nests in it and ends only its own use.
  ASSERT_TRUE(t.StartDoc(h, nullptr, 44, 2, nullptr));
  // This read raises the use count from 1 to 2 without a new port document. EndDoc takes it back
  // to 1, and the status close below brings it to 0.
  EXPECT_TRUE(t.ReadPort(h, buffer, sizeof(buffer), &read));
  EXPECT_TRUE(t.EndDoc(h));
  EXPECT_TRUE(port.docOpen.load());
  d.Run([](Engine& e) {
    e.ClosePortForStatus();
    return 0;
  });
  EXPECT_FALSE(port.docOpen.load());
  // One start came from the first read of Letter and one from the status open; documents 43 and 44
  // added none.
  EXPECT_EQ(port.startDocs.load(), 2);
  EXPECT_EQ(port.endDocs.load(), 2);
}

// ---- identification ------------------------------------------------------------------------------

TEST_F(Protocol, IdentificationByKind) {
  const std::string good = "MFG:Zerak;CMD:TOVA;MDL:VX-20;";
  struct Case {
    const char* name;
    DWORD kind;
    std::string id;
    bool accepted;
    // Counted in characters of the stored ID, not in bytes. A refused ID is not stored, hence 0 in
    // those rows.
    std::size_t storedChars;
  };
  // The long row has 29 + 300 = 329 characters and is cut to 255. Manufacturer and model stand
  // within the first 29, so the cut does not affect acceptance.
  const Case cases[] = {
      {"own device, UTF-16", port::PORTKIND_DIRECT, good, true, good.size()},
      {"USB bytes", port::PORTKIND_USB, good, true, good.size()},
      {"USB cut to 255 bytes", port::PORTKIND_LPT_USB, good + std::string(300, 'x'), true, 255},
      {"network by command", port::PORTKIND_COMPLIANT, good, true, good.size()},
      {"no manufacturer", port::PORTKIND_USB, "MFG:Zeraq;MDL:VX-20;", false, 0},
      {"other model", port::PORTKIND_USB, "MFG:Zerak;MDL:VX-30;", false, 0},
      {"case matters", port::PORTKIND_USB, "MFG:ZERAK;MDL:VX-20;", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolPeer peer;
    peer.Update([&](DeviceState& s) { s.deviceId = c.id; });
    PeerPort port(peer, c.kind);
    DirectEngine d(port);
    EXPECT_EQ(d.Run([](Engine& e) { return e.IdentifyDevice(); }), c.accepted);
    EXPECT_EQ((d.F().state & JS_IDENTIFIED) != 0, c.accepted);
    EXPECT_EQ((d.F().status & PST_INCOMPATIBLE) != 0, !c.accepted);
    // The change bit is expected even for a refused ID, so the status block also picks up that the
    // device was turned down.
    EXPECT_EQ(d.F().state & JS_DEVICE_ID_CHANGED, JS_DEVICE_ID_CHANGED);
    EXPECT_EQ(d.F().deviceId.size(), c.storedChars);
    if (c.accepted) {
      EXPECT_EQ(d.F().deviceId, T(c.id.substr(0, c.storedChars)));
    }
    // Only the compliant port asks the device for its ID with a command; for the other kinds the
    // ID comes from the port itself, and the peer must not see that command.
    EXPECT_EQ(peer.CountOf(KVD_ReadDeviceId), c.kind == port::PORTKIND_COMPLIANT ? 1u : 0u);
    EXPECT_EQ(peer.CountOf(KVD_ReadDeviceInfo), c.accepted ? 1u : 0u);
  }
}

// Identification has two ways to accept an ID: searching it for the profile's strings, or finding
// it equal to the one already stored. Swapping the profile between two calls tells them apart.
TEST_F(Protocol, SameIdIsComparedAndSecondModelStringIsAccepted) {
  ProtocolPeer peer;
  peer.Update([](DeviceState& s) { s.deviceId = "MFG:Zerak;MDL:VX-20E;"; });
  PeerPort port(peer, port::PORTKIND_USB);
  DirectEngine d(port);
  // This is a copy, so the shared profile stays unchanged. The engine is then pointed at this
  // local, which has to outlive its use there.
  ModelProfile second = *d.Run([](Engine& e) { return e.Profile(); });
  second.modelId2 = "MDL:VX-20E;";
  d.Run([&](Engine& e) {
    e.UseProfile(&second);
    return 0;
  });
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  d.Run([](Engine& e) {
    e.PublishIfIdle();  // the block takes the change
    return 0;
  });
  // The stored ID is compared, not searched again: a profile without the string still accepts it.
  d.Run([](Engine& e) {
    e.UseProfile(FindModelProfile(T("zerak vx-20")));
    return 0;
  });
  ASSERT_TRUE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  // Publishing cleared the bit set by the first identification, so finding it still clear shows
  // that the second one took the ID as unchanged.
  EXPECT_EQ(d.F().state & JS_DEVICE_ID_CHANGED, 0u);
  // An empty answer on a USB port fails and raises the error class.
  port.deviceIdBytes = {};
  port.failDeviceId = true;
  EXPECT_FALSE(d.Run([](Engine& e) { return e.IdentifyDevice(); }));
  EXPECT_EQ(d.F().status & PST_COMM_ERROR, PST_COMM_ERROR);
  // An earlier success does not carry over: a failed ID read takes the identified state away even
  // though an accepted ID had been stored.
  EXPECT_EQ(d.F().state & JS_IDENTIFIED, 0u);
}

// A status read first sends the quick command and follows it with the full one only if the device
// reports something new. The peer's command counts make that visible, since both calls simply
// return true.
TEST_F(Protocol, ReserveQuickStatusAndRelease) {
  ProtocolPeer peer;
  PeerPort port(peer, port::PORTKIND_USBPRN);
  DirectEngine d(port);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.Reserve(); }));
  EXPECT_TRUE(peer.ReservedByHost());
  EXPECT_EQ(d.F().state & (JS_RESERVED | JS_RESERVE_MADE), JS_RESERVED | JS_RESERVE_MADE);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.ReadDeviceStatus(); }));
  EXPECT_EQ(peer.CountOf(KVD_QuickStatus), 1u);
  EXPECT_EQ(peer.CountOf(KVD_ReadStatus), 1u);  // the device had news
  // A copy, not a reference, because the next read writes into lastStatus.
  const auto before = d.F().lastStatus;
  ASSERT_TRUE(d.Run([](Engine& e) { return e.ReadDeviceStatus(); }));
  EXPECT_EQ(peer.CountOf(KVD_QuickStatus), 2u);
  EXPECT_EQ(peer.CountOf(KVD_ReadStatus), 1u);  // nothing new: the stored reply stays
  // Only the quick reply's head replaced the stored head; the counters and bits stayed.
  EXPECT_TRUE(
      std::equal(before.begin() + reply::kFlags + 1, before.end(), d.F().lastStatus.begin() + reply::kFlags + 1));
  EXPECT_EQ(d.F().lastStatus[reply::kStatus], before[reply::kStatus]);
  ASSERT_TRUE(d.Run([](Engine& e) { return e.Release(); }));
  EXPECT_FALSE(peer.ReservedByHost());
  EXPECT_EQ(d.F().state & (JS_RESERVED | JS_RESERVE_MADE), 0u);

  // Changed after the release, so this Reserve meets a device held elsewhere and gets status 0x87,
  // with the same last error and busy bit as in the refusal table.
  peer.Update([](DeviceState& s) { s.reservedByOtherHost = true; });
  EXPECT_FALSE(d.Run([](Engine& e) { return e.Reserve(); }));
  EXPECT_EQ(GetLastError(), 0x20000087u);
  EXPECT_EQ(d.F().status & PST_DEVICE_BUSY, PST_DEVICE_BUSY);
}

}  // namespace
}  // namespace tova::engine::test
