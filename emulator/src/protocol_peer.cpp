// The VX-20's protocol side: command parsing, replies from the engine state, page counters and
// injected faults.
#include "emulator/protocol_peer.h"

#include <algorithm>

#include "jobstream_format.h"
#include "tova/bytes.h"
#include "win/clock.h"

namespace tova::emulator {

using namespace engine;

namespace {

// Simulates the printer's end of the link as two byte queues around an engine state. Write adds
// host bytes to input_, WriteLocked cuts them into length-prefixed commands, and Process either
// hands a job-stream record to the sink or carries out a command and has Answer or Refuse append a
// reply to output_, which Read drains. The test controls change the same state under the same
// mutex_. Paths that can deliver pages take deliverMutex_ first and mutex_ second, and that order
// must be kept to avoid deadlock. ConnectToParallelInterface joins both queues to an IEEE 1284
// peripheral.
constexpr std::uint8_t kErrBadCommand = 0x81;  // unknown command or wrong guard value

// Job-stream records travel to the device unanswered: page records (0xC0A0 band data, 0xD0Ax page
// commands) and the job commands 1 to 4. No device command has such a code.
bool IsStreamRecord(std::uint16_t code) {
  // The mask keeps the top four bits and bit 7, so a whole family of codes matches: 0xC0A0 and
  // 0xC5FF both reduce to 0xC080, while 0xC020 reduces to 0xC000 and is treated as a command.
  return (code & 0xF080) == 0xC080 || (code >= 0xD0A0 && code <= 0xD0A2) || (code >= 1 && code <= 4);
}

}  // namespace

// Sizes are in tenths of a millimetre: 2100 by 2970 is 210 by 297 mm.
DeviceState::DeviceState() {
  // The manual feed (source 0) and the drawer (source 1), both holding A4.
  trays[0] = {tray::F_PAPER_PRESENT, 0, 2, 2100, 2970};
  trays[1] = {tray::F_PAPER_PRESENT, 1, 2, 2100, 2970};
}

void DeviceState::SetPaper(unsigned source, bool present) {
  for (auto& t : trays) {
    // A row with no flags and no paper code counts as unused; without this test a zeroed row would
    // match source 0 and gain paper. A real tray keeps its paper code when it runs out, so it can
    // be filled again.
    if (t.sourceId != source || (t.flags == 0 && t.paperCode == 0)) continue;
    t.flags = present ? (t.flags | tray::F_PAPER_PRESENT) : (t.flags & ~tray::F_PAPER_PRESENT);
  }
}

// Merges the rows into one bit per source. Zero means no source has paper, which Blocked and
// DeviceStatusBits rely on.
std::uint8_t DeviceState::PaperPresentByte() const {
  std::uint8_t b = 0;
  for (const auto& t : trays)
    if (t.flags & tray::F_PAPER_PRESENT) b |= status_reply::SourceBit(t.sourceId);
  return b;
}

// ---- port side ----------------------------------------------------------------------------------------

PeerIo ProtocolPeer::Write(std::span<const std::uint8_t> bytes) {
  std::lock_guard deliver(deliverMutex_);
  std::unique_lock lock(mutex_);
  // Brings the engine up to the present before the new bytes are parsed, so that commands act on
  // current state and not on that of the previous call.
  AdvanceTo(tova::clock::Now());
  const PeerIo io = WriteLocked(bytes);
  DeliverPending(lock);
  return io;
}

// Needs mutex_ held. On return input_ holds at most one incomplete command, because complete ones
// are processed and removed here.
PeerIo ProtocolPeer::WriteLocked(std::span<const std::uint8_t> bytes) {
  if (failWrites_ > 0) {
    --failWrites_;
    return {false, 0};
  }
  // A one-byte write shortened this way succeeds with a count of 0, so the caller must look at the
  // count as well as the ok flag.
  if (shortWrites_ > 0 && !bytes.empty()) {
    --shortWrites_;
    bytes = bytes.first(bytes.size() - 1);  // the last byte is not taken: the host may send it again
  }
  const std::uint64_t now = tova::clock::Now();
  // The timeout is tested only when more bytes arrive, and a packetTimeout of 0 turns it off. The
  // stale part must go before the insert, or the new command would be read as its tail.
  if (!input_.empty() && !bytes.empty() && state_.packetTimeout != 0 && now - inputStart_ >= state_.packetTimeout) {
    ++protocolErrors_;  // the rest of that command never came in time
    input_.clear();
  }
  const std::size_t before = input_.size();
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (input_.size() - at >= kCommandHeadSize) {
    std::uint16_t length = tova::LoadLe16(input_.data() + at + 2);
    // A length smaller than the head cannot be stepped over, and a length of 0 would keep the loop
    // on the same bytes forever.
    if (length < kCommandHeadSize) {  // out of step: drop everything we have
      ++protocolErrors_;
      at = input_.size();
      break;
    }
    if (input_.size() - at < length) break;
    // The span points into input_, so nothing called from Process may change that buffer; the
    // erase waits until the loop has ended.
    Process({input_.data() + at, length});
    at += length;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
  // With 3 bytes buffered, 10 arriving and an 8-byte command completed, at is 8 and the 5 bytes
  // left are all new, so the clock restarts. If the old command is still incomplete, its first
  // arrival time stays and slow trickling cannot extend the timeout.
  if (at > before || before == 0) inputStart_ = now;  // the command left over began with these bytes
  return {true, bytes.size()};
}

// Hands out queued bytes without regard to reply boundaries, so one call may return part of a
// reply or several joined. No data is reported as success with a count of 0; only an injected
// failure returns false.
PeerIo ProtocolPeer::Read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (failReads_ > 0) {
    --failReads_;
    return {false, 0};
  }
  if (offline_ || output_.empty()) return {true, 0};
  // Counts down only while a reply is waiting: with a delay of 2, two reads come back empty and
  // the third delivers.
  if (emptyReadsLeft_ > 0) {
    --emptyReadsLeft_;
    return {true, 0};
  }
  std::size_t n = std::min(out.size(), output_.size());
  if (shortReads_ > 0 && n > 0) {
    --shortReads_;
    --n;
  }
  std::copy_n(output_.begin(), n, out.begin());
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
  if (output_.empty()) emptyReadsLeft_ = replyDelay_;
  return {true, n};
}

// Clears the link's buffers only. The reservation, printing state, counters and queued faults
// survive a reset.
void ProtocolPeer::ResetLink() {
  std::lock_guard lock(mutex_);
  input_.clear();
  output_.clear();
  emptyReadsLeft_ = replyDelay_;
}

std::string ProtocolPeer::DeviceId() const {
  std::lock_guard lock(mutex_);
  return state_.deviceId;
}

// ---- commands -----------------------------------------------------------------------------------------

void ProtocolPeer::Process(std::span<const std::uint8_t> packet) {
  const std::uint16_t code = tova::LoadLe16(packet.data());
  if (IsStreamRecord(code)) {
    Record(packet);
    // Write holds mutex_ during this call, so the sink must not call back into the peer's locking
    // methods.
    if (sink_) sink_(packet);
    return;
  }
  // Logged before the offline test, so Commands and CountOf include commands that got no answer.
  // Stream records have already returned and never appear in the log.
  log_.push_back(code);
  if (offline_) return;
  if (output_.empty()) emptyReadsLeft_ = replyDelay_;
  // A canned reply replaces the command entirely: its bytes go out unchanged and the command has
  // no effect on the state. The first entry for the code is used up, and a refusal queued for the
  // same code waits for the next such command.
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if (it->first != code) continue;
    output_.insert(output_.end(), it->second.begin(), it->second.end());
    overrides_.erase(it);
    return;
  }
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->first != code) continue;
    std::uint8_t status = it->second;
    refusals_.erase(it);
    return Refuse(code, status);
  }
  const CommandSpec* spec = FindCommand(code);
  // A table length of 0 skips the size check, and longer packets pass. The cases below read
  // arguments at fixed offsets, so the table length must cover them; KVD_StartPrinting reads up to
  // byte 9.
  if (spec == nullptr || (spec->length != 0 && packet.size() < spec->length)) return Refuse(code, kErrBadCommand);

  switch (code) {
    case KVD_ReadStatus: {
      auto r = StatusReply();
      changed_ = false;
      // StatusReply leaves room for the head, which Answer writes itself, so that part is cut off
      // here.
      return Answer(code, std::span(r).subspan(reply::kHeadSize));
    }
    // Leaves changed_ as it is, so repeated polls keep reporting QS_CHANGED until a KVD_ReadStatus
    // clears it.
    case KVD_QuickStatus: return Answer(code, {}, changed_ ? QS_CHANGED : 0);
    case KVD_ReadTrayInfo: {
      std::array<std::uint8_t, tray::kReplySize - reply::kHeadSize> rows{};
      for (std::size_t i = 0; i < tray::kEntries; ++i)
        EncodeTrayEntry(rows.data() + i * tray::kEntrySize, state_.trays[i]);
      return Answer(code, rows);
    }
    case KVD_ReadDeviceId: {
      std::size_t n = std::min<std::size_t>(state_.deviceId.size(), kDeviceIdReplyMax - reply::kHeadSize);
      return Answer(code, {reinterpret_cast<const std::uint8_t*>(state_.deviceId.data()), n});
    }
    case KVD_ReadDeviceInfo: return Answer(code, state_.deviceInfo);
    case KVD_ReadExtStatus: {
      std::uint8_t b[2] = {};
      if (state_.extStatus) std::copy_n(state_.extStatus->begin(), 2, b);
      return Answer(code, b);
    }
    case KVD_ReadErrorDetail: {
      std::uint8_t b[2];
      tova::StoreLe16(b, state_.errorDetail);
      return Answer(code, b);
    }
    case KVD_ReadJobOwner: {
      // The job_owner offsets count from the start of the reply, while p starts after the head,
      // hence the subtraction throughout. With no other host's job the fixed part goes out as
      // zeros, without strings.
      std::vector<std::uint8_t> p(job_owner::kStrings - reply::kHeadSize, 0);
      if (const auto& job = state_.otherHostJob) {
        tova::StoreLe32(p.data() + job_owner::kExpectedPages - reply::kHeadSize, job->expectedPages);
        const std::u16string* names[] = {&job->machine, &job->user, &job->document};
        const std::size_t lengthAt[] = {job_owner::kMachineBytes, job_owner::kUserBytes, job_owner::kDocumentBytes};
        for (int i = 0; i < 3; ++i) {
          // Lengths are in bytes, two per UTF-16 unit: "PC" stores 4 and appends 50 00 43 00.
          // p.data() is fetched anew each time because PutLe16 grows the vector and may move it.
          tova::StoreLe16(p.data() + lengthAt[i] - reply::kHeadSize, static_cast<std::uint16_t>(names[i]->size() * 2));
          for (char16_t c : *names[i]) tova::PutLe16(p, c);
        }
      }
      return Answer(code, p);
    }
    case KVD_Reserve:
      if (state_.reservedByOtherHost) return Refuse(code, RS_ERR_BUSY);
      reserved_ = true;
      return Answer(code, {});
    case KVD_Release:
      reserved_ = false;
      printingEnabled_ = false;
      DropUndelivered();
      return Answer(code, {});
    // Clears the stored page errors only; while printerError is set, StatusReply still adds
    // PE_PRINTER_ERROR.
    case KVD_ClearError: state_.pageErrors = 0; return Answer(code, {});
    case KVD_StartPrinting:
      // The guard is tested before the reservation, so a command wrong in both ways is refused
      // with kErrBadCommand.
      if (tova::LoadLe32(packet.data() + 4) != state_.guard) return Refuse(code, kErrBadCommand);
      if (!reserved_) return Refuse(code, RS_ERR_RESERVATION_LOST);
      printingEnabled_ = true;
      Restart(tova::LoadLe16(packet.data() + 8));
      return Answer(code, {});
    case KVD_CleaningPage:
      if (tova::LoadLe32(packet.data() + 4) != state_.guard) return Refuse(code, kErrBadCommand);
      // Counted in status replies: StatusReply takes its bits before lowering the count, so a
      // value of 2 shows DS_CLEANING in two replies.
      cleaningLeft_ = state_.cleaningReads;
      changed_ = true;
      return Answer(code, {});
    case KVD_JobInfo: {
      // Stored the way the owner reply carries it, so tests can compare names.
      std::vector<std::uint8_t> r(packet.begin(), packet.end());
      auto owner = DecodeJobOwner(r);
      // A packet that cannot be decoded leaves the previous lastJobInfo_ in place.
      if (!owner) return Refuse(code, kErrBadCommand);
      lastJobInfo_ = std::move(owner);
      return Answer(code, {});
    }
    case KVD_Pause:
      paused_ = true;
      DropUndelivered(true);
      return Answer(code, {});
    case KVD_LastPage:
      if (!held_.empty()) LastPageAnnounced();
      return Answer(code, {});
    case KVD_PageSetup: std::copy_n(packet.begin() + 4, 3, pageSetup_.begin()); return Answer(code, {});
    // Any command that FindCommand knows but no case handles is acknowledged here without effect,
    // so a new table entry that should do something needs its own case.
    default:  // KVD_PreStart
      return Answer(code, {});
  }
}

// The status byte is computed now, after the case has changed the state, so a successful
// KVD_StartPrinting already reports printing as enabled. The length field has 16 bits and includes
// the head, which limits the payload.
void ProtocolPeer::Answer(std::uint16_t code, std::span<const std::uint8_t> payload, std::uint8_t flags) {
  std::uint8_t head[reply::kHeadSize];
  tova::StoreLe16(head + reply::kCode, code);
  tova::StoreLe16(head + reply::kLength, static_cast<std::uint16_t>(reply::kHeadSize + payload.size()));
  head[reply::kStatus] = StatusByte();
  head[reply::kFlags] = flags;
  output_.insert(output_.end(), head, head + reply::kHeadSize);
  output_.insert(output_.end(), payload.begin(), payload.end());
}

// Sends a bare head. The status byte carries the error code with RS_ERROR and none of the
// StatusByte state bits.
void ProtocolPeer::Refuse(std::uint16_t code, std::uint8_t status) {
  std::uint8_t head[reply::kHeadSize];
  tova::StoreLe16(head + reply::kCode, code);
  tova::StoreLe16(head + reply::kLength, reply::kHeadSize);
  head[reply::kStatus] = status | RS_ERROR;
  head[reply::kFlags] = 0;
  output_.insert(output_.end(), head, head + reply::kHeadSize);
}

// ---- engine state -------------------------------------------------------------------------------------

bool ProtocolPeer::Blocked() const {
  const auto& s = state_;
  return s.jam || s.coverOpen || s.deviceError || s.printerError || s.noCartridge || s.PaperPresentByte() == 0;
}

std::uint8_t ProtocolPeer::StatusByte() const {
  std::uint8_t b = HoldBits();
  if (!printingEnabled_) b |= RS_PRINTING_DISABLED;
  if (Blocked() || state_.powerSave) b |= RS_NOT_READY;
  if (PageMemoryFull()) b |= RS_NOT_READY_FOR_PAGE;
  if (!state_.otherHostJob) b |= RS_NO_OTHER_JOB;
  return b;
}

std::uint16_t ProtocolPeer::DeviceStatusBits() const {
  const auto& s = state_;
  // Bits are only ever added from here on, so extraDeviceStatus can force a bit on but cannot hide
  // one.
  std::uint16_t d = s.extraDeviceStatus;
  if (s.printerError) d |= DS_PRINTER_ERROR;
  if (cleaningLeft_ > 0) d |= DS_CLEANING;
  if (s.tonerMixing) d |= DS_TONER_MIXING;
  if (s.noCartridge) d |= DS_NO_CARTRIDGE;
  if (s.extStatus) d |= DS_EXT_STATUS_A;
  if (s.jam) d |= DS_PAPER_JAM;
  if (s.PaperPresentByte() == 0 || StandsForPaper()) d |= DS_OUT_OF_PAPER;
  if (s.pleaseWait) d |= DS_PLEASE_WAIT;
  if (s.deviceError) d |= DS_DEVICE_ERROR;
  if (s.coverOpen) d |= DS_COVER_OPEN;
  if (s.powerSave) d |= DS_POWER_SAVE;
  return d;
}

std::uint8_t ProtocolPeer::ActivityByte() const {
  std::uint8_t b = state_.extraActivity;
  if (state_.reservedByOtherHost || state_.otherHostJob) b |= status_reply::ACT_OTHER_JOB;
  // Replies whose counters stand still show the mechanism busy as it was.
  if (MechanismBusy() || reportedCounters_) b |= status_reply::ACT_BUSY;
  return b;
}

std::array<std::uint8_t, status_reply::kSize> ProtocolPeer::StatusReply() {
  using namespace status_reply;
  std::array<std::uint8_t, kSize> r{};
  r[kActivity] = ActivityByte();
  r[kPageErrors] = state_.pageErrors | (state_.printerError ? PE_PRINTER_ERROR : 0);
  r[kPaperPresent] = state_.PaperPresentByte();
  r[kConsumables] = (state_.warningA ? CS_WARNING_A : 0) | (state_.tonerEmpty ? CS_TONER_EMPTY : 0) |
                    (state_.warningB ? CS_WARNING_B : 0) | (state_.wasteTonerFull ? CS_WASTE_FULL : 0);
  tova::StoreLe16(r.data() + kDeviceStatus, DeviceStatusBits());
  // When reportedCounters_ is set the host sees those values, while counters_ keeps the live ones.
  const auto& counters = reportedCounters_ ? *reportedCounters_ : counters_;
  tova::StoreLe16(r.data() + kPagesStarted, counters[0]);
  tova::StoreLe16(r.data() + kPagesFed, counters[1]);
  tova::StoreLe16(r.data() + kPagesPrinting, counters[2]);
  tova::StoreLe16(r.data() + kPagesDelivered, counters[3]);
  tova::StoreLe16(r.data() + kEngineState, state_.otherHostJob ? ENGINE_OTHER_JOB : state_.engineState);
  if (cleaningLeft_ > 0 && --cleaningLeft_ == 0) changed_ = true;
  return r;
}

// ---- test controls ------------------------------------------------------------------------------------

void ProtocolPeer::Update(const std::function<void(DeviceState&)>& change) {
  std::lock_guard deliver(deliverMutex_);
  std::unique_lock lock(mutex_);
  const std::uint64_t now = tova::clock::Now();
  AdvanceTo(now);
  // Read after AdvanceTo and before the change: HaltChangeLocked needs the earlier value to tell
  // whether this change started or ended a halt.
  const bool wasHalted = Halted();
  change(state_);
  changed_ = true;
  HaltChangeLocked(wasHalted, now);
  DeliverPending(lock);
}

DeviceState ProtocolPeer::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ProtocolPeer::SetJam(bool on) {
  Update([&](DeviceState& s) { s.jam = on; });
}
void ProtocolPeer::SetCoverOpen(bool on) {
  Update([&](DeviceState& s) { s.coverOpen = on; });
}
void ProtocolPeer::SetPaperOut(unsigned source, bool out) {
  Update([&](DeviceState& s) { s.SetPaper(source, !out); });
}
void ProtocolPeer::SetPowerSave(bool on) {
  Update([&](DeviceState& s) { s.powerSave = on; });
}
void ProtocolPeer::SetTonerEmpty(bool on) {
  Update([&](DeviceState& s) { s.tonerEmpty = on; });
}
void ProtocolPeer::SetWasteTonerFull(bool on) {
  Update([&](DeviceState& s) { s.wasteTonerFull = on; });
}

// Follows the steps of Update, but offline_ belongs to the peer and not to DeviceState, and
// changed_ is left alone. Replies already queued are kept and can be read once the device is back
// online.
void ProtocolPeer::SetOffline(bool on) {
  std::lock_guard deliver(deliverMutex_);
  std::unique_lock lock(mutex_);
  const std::uint64_t now = tova::clock::Now();
  AdvanceTo(now);
  const bool wasHalted = Halted();
  offline_ = on;
  HaltChangeLocked(wasHalted, now);
  DeliverPending(lock);
}
// The count is in calls, not bytes, and replaces any earlier count, so 0 cancels the fault. The
// next three setters work the same way.
void ProtocolPeer::FailWrites(unsigned n) {
  std::lock_guard lock(mutex_);
  failWrites_ = n;
}
void ProtocolPeer::ShortWrites(unsigned n) {
  std::lock_guard lock(mutex_);
  shortWrites_ = n;
}
void ProtocolPeer::FailReads(unsigned n) {
  std::lock_guard lock(mutex_);
  failReads_ = n;
}
void ProtocolPeer::ShortReads(unsigned n) {
  std::lock_guard lock(mutex_);
  shortReads_ = n;
}
void ProtocolPeer::DelayReplies(unsigned emptyReads) {
  std::lock_guard lock(mutex_);
  replyDelay_ = emptyReads;
  // Applies the new delay to a reply that is already waiting, not just to later ones.
  emptyReadsLeft_ = emptyReads;
}
// Each call queues one refusal, so two calls with the same code refuse two commands, in the order
// given.
void ProtocolPeer::RefuseNext(std::uint16_t code, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  refusals_.emplace_back(code, status);
}
// The reply must include its own head, since no Answer is involved. An empty vector makes the
// command go unanswered.
void ProtocolPeer::ReplyNextWith(std::uint16_t code, std::vector<std::uint8_t> reply) {
  std::lock_guard lock(mutex_);
  overrides_.emplace_back(code, std::move(reply));
}

std::vector<std::uint16_t> ProtocolPeer::Commands() const {
  std::lock_guard lock(mutex_);
  return log_;
}
std::size_t ProtocolPeer::CountOf(std::uint16_t code) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), code));
}
void ProtocolPeer::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}
bool ProtocolPeer::ReservedByHost() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}
bool ProtocolPeer::PrintingEnabled() const {
  std::lock_guard lock(mutex_);
  return printingEnabled_;
}
// Returns the live counters, which can differ from those a status reply shows while
// reportedCounters_ is set.
std::array<std::uint16_t, 4> ProtocolPeer::Counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}
std::optional<JobOwner> ProtocolPeer::LastJobInfo() const {
  std::lock_guard lock(mutex_);
  return lastJobInfo_;
}
std::size_t ProtocolPeer::ProtocolErrors() const {
  std::lock_guard lock(mutex_);
  return protocolErrors_;
}
void ProtocolPeer::SetRecordSink(std::function<void(std::span<const std::uint8_t>)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// ---- the parallel interface ---------------------------------------------------------------------------

void ConnectToParallelInterface(ProtocolPeer& peer, Ieee1284Peripheral& peripheral) {
  // The id is read once, so a later change to the device state does not reach the peripheral. Both
  // handlers keep a reference to the peer, which must outlive them.
  peripheral.SetDeviceId(peer.DeviceId());
  // nInit resets the printer's interface: half a command and unread replies are dropped.
  peripheral.SetResetHandler([&peer] { peer.ResetLink(); });
  // The sink lives in the peripheral, so the reference to it stays valid as long as the sink does.
  peripheral.SetSink([&peer, &peripheral](std::span<const std::uint8_t> bytes) {
    peer.Write(bytes);
    std::array<std::uint8_t, 256> reply{};
    for (;;) {
      const PeerIo io = peer.Read(reply);
      // The first empty or failed read ends the loop, so a reply held back by DelayReplies stays
      // queued until a later write runs it again.
      if (!io.ok || io.count == 0) break;
      peripheral.QueueReverse({reply.data(), io.count});
    }
  });
}

}  // namespace tova::emulator
