// The status model's decoding: the status reply turned into StatusWord, EngineStateWord and
// WarningWord, the full refresh of the engine thread, and change notification.
#include <algorithm>

#include "job_record.h"
#include "status_model.h"
#include "text.h"

namespace tova::engine {

using namespace status_reply;

namespace {

// Conditions a full refresh reads afresh from the device.
constexpr DWORD kRefreshed = PST_NO_CARTRIDGE | PST_TONER_EMPTY | PST_WASTE_TONER_FULL | PST_CLEANING |
                             PST_PAGE_STOPPED | PST_OUT_OF_PAPER | PST_BAD_PAPER_SIZE | PST_TONER_MIXING |
                             PST_DEVICE_ERROR | PST_COVER_OPEN | PST_PAPER_JAM | PST_PRINTER_ERROR;
// Conditions a resume request lifts together. With none of them set, ApplyRequests does nothing
// for the request.
constexpr DWORD kResumable = PST_PAUSED | PST_PAGE_STOPPED | PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE;

// Clears as well as sets, unlike the plain |= lines of the decode. Callers pass masked integers;
// any nonzero result counts as on.
void SetIf(DWORD& word, DWORD bits, bool on) { word = on ? (word | bits) : (word & ~bits); }

}  // namespace

// The test looks at the whole status word, so a fatal bit raised earlier also takes the
// identification away. Code that sets statusWord directly skips this effect.
void StatusModel::Raise(DWORD bits) {
  statusWord |= bits;
  if (statusWord & PST_FATAL_MASK) engineState &= ~JS_IDENTIFIED;
}

// PST_ERROR_FLAG is dropped first and comes back only for RS_ERR_PRINTER.
void StatusModel::ApplyErrorStatus(std::uint8_t s) {
  statusWord &= ~PST_ERROR_FLAG;
  switch (s) {
    case RS_ERR_PRINTER: Raise(PST_PRINTER_ERROR | PST_ERROR_FLAG); break;
    case RS_ERR_BUSY:
      Raise(PST_DEVICE_BUSY);
      engineState &= ~JS_RESERVED;
      break;
    case RS_ERR_RESERVATION_LOST: engineState = (engineState & ~JS_RESERVED) | JS_HOLD; break;
    // The retry codes raise no status bit. They only set JS_HOLD, which RefreshStatus removes once
    // the device shows neither busy bit.
    case RS_ERR_RETRY_FIRST:
    case RS_ERR_RETRY_FIRST + 1:
    case RS_ERR_RETRY_LAST: engineState |= JS_HOLD; break;
    // When the error class is PST_NETWORK_ERROR, both that bit and PST_COMM_ERROR are raised.
    case RS_ERR_PORT: Raise(errorClass_ | PST_COMM_ERROR); break;
    case RS_ERR_RELEASED: engineState = (engineState & ~(JS_RESERVED | JS_PORT_ACQUIRED)) | JS_HOLD; break;
    // Codes without a case of their own are split by a single bit into network and communication
    // errors.
    default: Raise((s & RS_ERR_NETWORK_CLASS) ? PST_NETWORK_ERROR : PST_COMM_ERROR); break;
  }
}

// Bytes behind the head keep their values from the last full reply, so later decoding may combine
// a new head with older details.
void StatusModel::KeepQuickReply(std::span<const std::uint8_t, reply::kHeadSize> head) {
  std::copy(head.begin(), head.end(), lastStatus_.begin());
}

void StatusModel::KeepDevice(TString id, const std::array<std::uint8_t, kDeviceInfoSize>& info) {
  deviceInfo_ = info;
  deviceId_ = std::move(id);
}

// The status bit shows the condition and the engine bit holds the wait. ApplyRequests ends both
// when this source reports paper.
void StatusModel::SourceEmpty(DWORD source) {
  statusWord |= PST_SOURCE_EMPTY;
  engineState |= JS_SOURCE_WAIT;
  waitingSource_ = source;
}

// Unlike an empty source, this wait does not end just because paper is present. It ends by a
// continue or resume request, or turns into a source wait when the source runs empty.
void StatusModel::PaperMismatch(DWORD source) {
  statusWord |= PST_PAPER_MISMATCH;
  engineState |= JS_PAPER_WAIT;
  waitingSource_ = source;
}

// The change bits make the block be published again, and JS_SEND_JOB_INFO has NotifyChanges send
// this host's job texts once more.
void StatusModel::DropRemoteJob() {
  job_.owner.reset();
  ownerFlags_ &= ~(REMOTE_PENDING | REMOTE_SHOWN | REMOTE_STRINGS_CHANGED | REMOTE_QUERY_DUE);
  engineState |= JS_STATUS_CHANGED | JS_JOB_CHANGED | JS_SEND_JOB_INFO;
}

// Many conditions are only set here, not cleared; RefreshStatus clears them beforehand. A Failed
// result may come after some bits have already changed, for instance when the extended status
// cannot be read.
Decode StatusModel::DecodeDeviceStatus() {
  // 1. Step aside for a thread queued for the lock.
  device_.StepAside();
  // 2. A pause that is due.
  if (engineState & JS_PAUSE_REQUEST) {
    // The request is taken off before it is tried, so a pause that fails, or finds a stop
    // condition or a device that is not ready, is not repeated. The engine state tested below
    // comes from the previous reply, as the new read follows later.
    engineState &= ~JS_PAUSE_REQUEST;
    if (!(statusWord & PST_STOP_MASK) && DeviceEngineState() == ENGINE_READY) {
      std::array<std::uint8_t, reply::kHeadSize> r{};
      if (!device_.Transact(EncodeCommand(KVD_Pause), r)) return Decode::Failed;
    }
  }
  // 3. The status read.
  if (!device_.ReadDeviceStatus()) return Decode::Failed;
  const std::uint16_t ds = DeviceStatus();
  const std::uint8_t st = ReplyByte(reply::kStatus), activity = ReplyByte(kActivity);
  const std::uint8_t pageErrors = ReplyByte(kPageErrors), consumables = ReplyByte(kConsumables);
  // 4. Power save: nothing else of the reply counts.
  statusWord &= ~PST_POWER_SAVE;
  if (ds & DS_POWER_SAVE) {
    statusWord |= PST_POWER_SAVE;
    return Decode::PowerSave;
  }
  // 5, 6. Engine state and warnings.
  SetIf(statusWord, PST_ENGINE_OTHER_JOB, DeviceEngineState() == ENGINE_OTHER_JOB);
  SetIf(statusWord, PST_ENGINE_INTERRUPTIBLE, DeviceEngineState() == ENGINE_OTHER_JOB_INTERRUPTIBLE);
  // Rebuilt from zero, so a warning missing from this reply disappears.
  warning_ = ((consumables & CS_WARNING_A) ? WW_WARNING_A : 0) | ((consumables & CS_WARNING_B) ? WW_WARNING_B : 0);
  // 7-10. Errors and conditions.
  statusWord &= ~(PST_FUSER_ERROR | PST_ERROR_FLAG);
  if (ds & DS_PRINTER_ERROR) {
    std::array<std::uint8_t, error_detail::kSize> r{};
    // A failed detail read does not end the decode: the detail becomes 0, no fuser error is shown,
    // and the printer error is still set.
    errorDetail_ =
        device_.Transact(EncodeCommand(KVD_ReadErrorDetail), r) ? LoadLe16(r.data() + error_detail::kDetail) : 0;
    if (errorDetail_ & error_detail::FUSER) statusWord |= PST_FUSER_ERROR;
    statusWord |= PST_PRINTER_ERROR;
  }
  if (pageErrors & PE_PRINTER_ERROR) statusWord |= PST_PRINTER_ERROR | PST_ERROR_FLAG;
  // A missing cartridge takes precedence: DS_DEVICE_ERROR then gives PST_DEVICE_ERROR further down
  // but no PST_PRINTER_ERROR here.
  if (ds & DS_NO_CARTRIDGE)
    statusWord |= PST_NO_CARTRIDGE;
  else if (ds & DS_DEVICE_ERROR)
    statusWord |= PST_PRINTER_ERROR;
  SetIf(statusWord, PST_TONER_MIXING, ds & DS_TONER_MIXING);
  SetIf(statusWord, PST_PLEASE_WAIT, ds & DS_PLEASE_WAIT);
  if (ds & DS_PAPER_JAM) statusWord |= PST_PAPER_JAM;
  if (ds & DS_COVER_OPEN) statusWord |= PST_COVER_OPEN;
  if (ds & DS_DEVICE_ERROR) statusWord |= PST_DEVICE_ERROR;
  if (ds & DS_CLEANING) statusWord |= PST_CLEANING;
  // 11. Extended status.
  if (ds & (DS_EXT_STATUS_A | DS_EXT_STATUS_B)) {
    std::array<std::uint8_t, ext_status::kSize> x{};
    if (!device_.Transact(EncodeCommand(KVD_ReadExtStatus), x)) return Decode::Failed;
    if (x[ext_status::kByte7] & ext_status::B7_BAD_PAPER_SIZE) statusWord |= PST_BAD_PAPER_SIZE;
    if (x[ext_status::kByte7] & ext_status::B7_JAM) statusWord |= PST_PAPER_JAM;
    // The kept copy is made after the bits were judged; the next line may blank byte 6 in the copy
    // alone.
    lastExtStatus_ = x;
    if (x[ext_status::kByte6] & ext_status::B6_FORGET) lastExtStatus_[ext_status::kByte6] = 0;
  } else {
    // Only bytes 6 and 7 are blanked; the other bytes stay as last read.
    lastExtStatus_[ext_status::kByte6] = lastExtStatus_[ext_status::kByte7] = 0;
  }
  // 12. Another job on the device.
  if (!(activity & ACT_OTHER_JOB)) {
    statusWord &= ~PST_DEVICE_BUSY;
  } else if ((!device_.Compliant() || (st & RS_NO_OTHER_JOB)) && !(engineState & (JS_ACTIVE | JS_CLEANING_REQUEST))) {
    engineState &= ~JS_RESERVED;
    Raise(PST_DEVICE_BUSY);
  }
  // 13. Another host's job (compliant network ports, while this host holds no acquisition).
  if (device_.Compliant() && !(engineState & JS_PORT_ACQUIRED)) {
    if (st & RS_NO_OTHER_JOB) {
      // Has to run before the flags are cleared, since it reads REMOTE_SHOWN to decide whether the
      // block changes.
      StopShowingRemote();
      ownerFlags_ &= ~(REMOTE_QUERY_DUE | REMOTE_SHOWN | REMOTE_PENDING);
    } else if (!(ownerFlags_ & REMOTE_PENDING)) {
      // A plain assignment, so flags left from an earlier remote job go. While REMOTE_PENDING
      // stays set, later decodes do not start the view over.
      ownerFlags_ = REMOTE_QUERY_DUE | REMOTE_PENDING;
      engineState &= ~(JS_COMPLETED | JS_CANCELLED);
    }
  }
  // 14-17.
  if (st & RS_PRINTING_DISABLED) engineState &= ~JS_PRINTING_ENABLED;
  if (pageErrors & PE_PAGE_STOPPED) {
    if ((engineState & JS_ACTIVE) && !(statusWord & PST_PAGE_STOPPED)) device_.MarkStoppedPage();
    statusWord |= PST_PAGE_STOPPED;
  }
  // The mismatched paper is gone, so the job now waits for paper to be put in, and ApplyRequests
  // can release it when the source is filled.
  if ((engineState & JS_PAPER_WAIT) &&
      (!(ReplyByte(kPaperPresent) & SourceBit(waitingSource_)) || (ds & DS_OUT_OF_PAPER)))
    engineState = (engineState & ~JS_PAPER_WAIT) | JS_SOURCE_WAIT;
  if (!(engineState & JS_ACTIVE)) {
    SetIf(statusWord, PST_TONER_EMPTY, consumables & CS_TONER_EMPTY);
    SetIf(statusWord, PST_WASTE_TONER_FULL, consumables & CS_WASTE_FULL);
  }
  return Decode::Ok;
}

bool StatusModel::ReadTrayTable() {
  std::array<std::uint8_t, tray::kReplySize> r{};
  std::size_t n = 0;
  if (!device_.Transact(EncodeCommand(KVD_ReadTrayInfo), r, &n)) return false;
  TrayTable t = DecodeTrayTable({r.data(), n});
  // The first successful read counts as a change even if the table equals the empty initial one. A
  // failed read returns earlier and keeps the old table.
  if (!traysRead_ || t != trays_) engineState |= JS_TRAYS_CHANGED;
  trays_ = t;
  traysRead_ = true;
  return true;
}

void StatusModel::ApplyRequests() {
  const std::uint16_t ds = DeviceStatus();
  const std::uint8_t consumables = ReplyByte(kConsumables);
  if ((engineState & JS_CONTINUE_REQUEST) && (statusWord & (PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE))) {
    statusWord &= ~(PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE);
    engineState &= ~JS_PAPER_WAIT;
    // From now on every page prints on the loaded paper and sizes are not compared.
    if (job_.beginJob.size() >= 24) StoreLe32(job_.beginJob.data() + 20, LoadLe32(job_.beginJob.data() + 20) | 0x6);
  }
  // Wider than a continue request: it also lifts the pause, stopped page and empty source, and
  // sets JS_ANY_PAPER.
  if ((engineState & JS_RESUME_REQUEST) && (statusWord & kResumable)) {
    statusWord &= ~kResumable;
    engineState = (engineState & ~JS_PAPER_WAIT) | JS_ANY_PAPER;
  }
  // Both signs must agree: the source's paper bit is set and the device does not report being out
  // of paper.
  if ((engineState & JS_SOURCE_WAIT) && (ReplyByte(kPaperPresent) & SourceBit(waitingSource_)) &&
      !(ds & DS_OUT_OF_PAPER)) {
    statusWord &= ~(PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE);
    engineState &= ~JS_SOURCE_WAIT;
  }
  if (engineState & JS_CONSUMABLE_STOP) {
    // Both conditions are cleared and set again from the current reply. If toner was replaced but
    // the waste box is full, only the waste condition and the stop remain.
    statusWord &= ~(PST_TONER_EMPTY | PST_WASTE_TONER_FULL);
    engineState &= ~JS_CONSUMABLE_STOP;
    if (consumables & CS_TONER_EMPTY) {
      statusWord |= PST_TONER_EMPTY;
      engineState |= JS_CONSUMABLE_STOP;
    }
    if (consumables & CS_WASTE_FULL) {
      statusWord |= PST_WASTE_TONER_FULL;
      engineState |= JS_CONSUMABLE_STOP;
    }
  }
}

void StatusModel::StopShowingRemote() {
  if (ownerFlags_ & REMOTE_SHOWN) engineState |= JS_JOB_CHANGED | JS_PAGE_CHANGED;
  ownerFlags_ &= ~(REMOTE_SHOWN | REMOTE_STRINGS_CHANGED);
  job_.owner.reset();
}

void StatusModel::QueryRemoteJob() {
  if (ownerFlags_ & REMOTE_QUERY_DUE) {
    std::array<std::uint8_t, job_owner::kMaxReply> r{};
    std::size_t n = 0;
    std::optional<JobOwner> owner;
    // The owner stays empty both when the command fails and when its reply cannot be decoded.
    if (device_.Transact(EncodeCommand(KVD_ReadJobOwner), r, &n)) owner = DecodeJobOwner({r.data(), n});
    if (owner) {
      // Compared before the new owner is moved in below; afterwards the old names are gone.
      if (!job_.owner || job_.owner->rawNames != owner->rawNames) ownerFlags_ |= REMOTE_STRINGS_CHANGED;
      if (!(ownerFlags_ & REMOTE_SHOWN)) engineState |= JS_PAGE_CHANGED;
      ownerFlags_ |= REMOTE_SHOWN;
      // An owner with 0 expected pages leaves the query due, so the next refresh asks again; any
      // other number ends the asking.
      if (owner->expectedPages != 0) ownerFlags_ &= ~REMOTE_QUERY_DUE;
      job_.owner = std::move(owner);
    } else {
      // The query flag is left set here, so a later refresh tries again.
      StopShowingRemote();
    }
  }
  if (ownerFlags_ & REMOTE_SHOWN) {
    const std::uint16_t delivered = LoadLe16(lastStatus_.data() + kPagesDelivered);
    if (delivered != job_.ownerDelivered) {
      job_.ownerDelivered = delivered;
      engineState |= JS_STATUS_CHANGED;
    }
  }
}

// With a fatal bit set the device is not read, but changes are still published and first-time
// waiters still woken.
void StatusModel::RefreshStatus() {
  Decode decoded = Decode::Failed;
  if (!(statusWord & PST_FATAL_MASK)) {
    const DWORD before = statusWord;
    statusWord &= ~kRefreshed;
    // DecodeDeviceStatus may let another thread take the lock. StatusForRequests adds these bits
    // back meanwhile, so a request made then does not see an error as gone.
    refreshHeld_ = before & kRefreshed;
    decoded = DecodeDeviceStatus();
    refreshHeld_ = 0;
    // A device in power save, or one that could not be read, keeps the conditions last known.
    if (decoded != Decode::Ok) statusWord = (statusWord & ~kRefreshed) | (before & kRefreshed);
    if (decoded == Decode::Ok && !(statusWord & PST_FATAL_MASK)) {
      if (!(ReplyByte(kActivity) & (ACT_BUSY | ACT_BUSY_2))) engineState &= ~JS_HOLD;
      // The result is not used. A failed command can raise a fatal bit, which is why the mask is
      // tested again below.
      ReadTrayTable();
    }
  }
  if (decoded == Decode::Ok && !(statusWord & PST_FATAL_MASK)) {
    const bool noPaper = ReplyByte(kPaperPresent) == 0 || (DeviceStatus() & DS_OUT_OF_PAPER);
    // During this host's own job an empty tray alone is no reason to show out of paper; a remote
    // job on display is judged even so.
    const bool judged = !(engineState & JS_ACTIVE) || (device_.Compliant() && (ownerFlags_ & REMOTE_SHOWN));
    if (judged && noPaper) statusWord |= PST_OUT_OF_PAPER;
  }
  if (!(statusWord & PST_STOP_MASK)) ApplyRequests();
  if (!(statusWord & PST_FATAL_MASK) && device_.Compliant() && (ownerFlags_ & REMOTE_PENDING)) QueryRemoteJob();
  // Requests last for one refresh. If a stop condition kept ApplyRequests from running, they are
  // dropped and not held for later.
  engineState &= ~(JS_CONTINUE_REQUEST | JS_RESUME_REQUEST);
  NotifyChanges();
  if (!(engineState & JS_STATUS_READ)) {
    // Set after the first refresh whatever its outcome, so waiters are woken once and must look at
    // the status themselves.
    engineState |= JS_STATUS_READ;
    device_.WakeStatusWaiters();
  }
}

void StatusModel::NotifyChanges() {
  if ((engineState & JS_ACTIVE) && job_.expectedGiven != 0) {
    if (job_.expectedRunning != job_.expectedGiven) {
      job_.expectedRunning = job_.expectedGiven;
      engineState |= JS_STATUS_CHANGED;
    }
    // Tested after the expected count is brought up to date: with expectedGiven at 5, completion
    // needs taken[3] to be 5, not a match with an older count.
    if ((engineState & JS_PRINTING_ENABLED) && job_.taken[3] == job_.expectedRunning) engineState |= JS_COMPLETED;
  }
  constexpr DWORD kJobBits = JS_COMPLETED | JS_CANCELLED | JS_ACTIVE | JS_CANCELLING;
  constexpr DWORD kRemoteBits = REMOTE_SHOWN | REMOTE_STRINGS_CHANGED;
  // XOR finds bits that differ in either direction, so an ended job counts as a change just as a
  // started one does.
  if (statusWord != reportedStatus_ || ((engineState ^ reportedState_) & kJobBits) ||
      ((ownerFlags_ ^ reportedOwnerFlags_) & kRemoteBits) || warning_ != reportedWarnings_)
    engineState |= JS_STATUS_CHANGED;
  if (device_.Compliant() && (engineState & JS_SEND_JOB_INFO) && (engineState & JS_ACTIVE)) {
    std::u16string machine, user, document;
    if (job_.jobInfo) {
      machine = ToUtf16(job_.jobInfo->machine);
      user = ToUtf16(job_.jobInfo->user);
      document = ToUtf16(job_.jobInfo->document);
    }
    std::array<std::uint8_t, reply::kHeadSize> r{};
    device_.Transact(EncodeJobInfo(job_.expectedRunning, machine, user, document), r);
    // Cleared whatever the transaction returned, so the texts are tried once for each time the
    // flag is set.
    engineState &= ~JS_SEND_JOB_INFO;
  }
  PublishIfIdle();
}

void StatusModel::PublishIfIdle() {
  if (engineState & JS_CHANGE_MASK) {
    // When the last idle error goes with no job active, the finished or cancelled mark of the
    // earlier job goes with it.
    if (!(engineState & JS_ACTIVE) && (reportedStatus_ & PST_IDLE_ERROR_MASK) && !(statusWord & PST_IDLE_ERROR_MASK))
      engineState &= ~(JS_COMPLETED | JS_CANCELLED);
    if (((reportedStatus_ ^ statusWord) & PST_IDLE_ERROR_MASK) && (reportedStatus_ & ~statusWord & PST_IDLE_ERROR_MASK))
      engineState &= ~JS_CANCELLED;
    // While the callback is busy no block is built. The change bits are not cleared here, so a
    // later call can still publish them.
    if (!job_.notifyBusy) {
      BuildBlock();
      // Set before the wake-up so that the notify thread finds the block waiting.
      blockReady_ = true;
      device_.WakeNotifier();
    }
  }
  // Saved even when no block was built; the pending change is then remembered by the bits in
  // engineState, not by a difference from these copies.
  reportedStatus_ = statusWord;
  reportedState_ = engineState;
  reportedOwnerFlags_ = ownerFlags_;
  reportedWarnings_ = warning_;
}

}  // namespace tova::engine
