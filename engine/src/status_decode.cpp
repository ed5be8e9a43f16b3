// Status decoding: the status reply turned into StatusWord, EngineStateWord and WarningWord, the
// full refresh of the engine thread, and change notification.
#include "engine_object.h"
#include "text.h"
#include "win/clock.h"

namespace tova::engine {

using namespace status_reply;

namespace {

// Conditions a full refresh reads afresh from the device.
constexpr DWORD kRefreshed = PST_NO_CARTRIDGE | PST_TONER_EMPTY | PST_WASTE_TONER_FULL | PST_CLEANING |
                             PST_PAGE_STOPPED | PST_OUT_OF_PAPER | PST_BAD_PAPER_SIZE | PST_TONER_MIXING |
                             PST_DEVICE_ERROR | PST_COVER_OPEN | PST_PAPER_JAM | PST_PRINTER_ERROR;
constexpr DWORD kResumable = PST_PAUSED | PST_PAGE_STOPPED | PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE;

void SetIf(DWORD& word, DWORD bits, bool on) { word = on ? (word | bits) : (word & ~bits); }

}  // namespace

Decode Engine::DecodeDeviceStatus() {
  // 1. Step aside for a thread queued for the lock.
  if (lock.OthersWaiting()) {
    Unlocked unlocked(lock);
    Sleep(1);
  }
  // 2. A pause that is due.
  if (state & JS_PAUSE_REQUEST) {
    state &= ~JS_PAUSE_REQUEST;
    if (!(status & PST_STOP_MASK) && DeviceEngineState() == ENGINE_READY) {
      std::array<std::uint8_t, reply::kHeadSize> r{};
      if (!Transact(EncodeCommand(KVD_Pause), r)) return Decode::Failed;
    }
  }
  // 3. The status read.
  if (!ReadDeviceStatus()) return Decode::Failed;
  const std::uint16_t ds = DeviceStatus();
  const std::uint8_t st = ReplyByte(reply::kStatus), activity = ReplyByte(kActivity);
  const std::uint8_t pageErrors = ReplyByte(kPageErrors), consumables = ReplyByte(kConsumables);
  // 4. Power save: nothing else of the reply counts.
  status &= ~PST_POWER_SAVE;
  if (ds & DS_POWER_SAVE) {
    status |= PST_POWER_SAVE;
    return Decode::PowerSave;
  }
  // 5, 6. Engine state and warnings.
  SetIf(status, PST_ENGINE_OTHER_JOB, DeviceEngineState() == ENGINE_OTHER_JOB);
  SetIf(status, PST_ENGINE_INTERRUPTIBLE, DeviceEngineState() == ENGINE_OTHER_JOB_INTERRUPTIBLE);
  warning = ((consumables & CS_WARNING_A) ? WW_WARNING_A : 0) | ((consumables & CS_WARNING_B) ? WW_WARNING_B : 0);
  // 7-10. Errors and conditions.
  status &= ~(PST_FUSER_ERROR | PST_ERROR_FLAG);
  if (ds & DS_PRINTER_ERROR) {
    std::array<std::uint8_t, error_detail::kSize> r{};
    errorDetail = Transact(EncodeCommand(KVD_ReadErrorDetail), r) ? LoadLe16(r.data() + error_detail::kDetail) : 0;
    if (errorDetail & error_detail::FUSER) status |= PST_FUSER_ERROR;
    status |= PST_PRINTER_ERROR;
  }
  if (pageErrors & PE_PRINTER_ERROR) status |= PST_PRINTER_ERROR | PST_ERROR_FLAG;
  if (ds & DS_NO_CARTRIDGE)
    status |= PST_NO_CARTRIDGE;
  else if (ds & DS_DEVICE_ERROR)
    status |= PST_PRINTER_ERROR;
  SetIf(status, PST_TONER_MIXING, ds & DS_TONER_MIXING);
  SetIf(status, PST_PLEASE_WAIT, ds & DS_PLEASE_WAIT);
  if (ds & DS_PAPER_JAM) status |= PST_PAPER_JAM;
  if (ds & DS_COVER_OPEN) status |= PST_COVER_OPEN;
  if (ds & DS_DEVICE_ERROR) status |= PST_DEVICE_ERROR;
  if (ds & DS_CLEANING) status |= PST_CLEANING;
  // 11. Extended status.
  if (ds & (DS_EXT_STATUS_A | DS_EXT_STATUS_B)) {
    std::array<std::uint8_t, ext_status::kSize> x{};
    if (!Transact(EncodeCommand(KVD_ReadExtStatus), x)) return Decode::Failed;
    if (x[ext_status::kByte7] & ext_status::B7_BAD_PAPER_SIZE) status |= PST_BAD_PAPER_SIZE;
    if (x[ext_status::kByte7] & ext_status::B7_JAM) status |= PST_PAPER_JAM;
    lastExtStatus = x;
    if (x[ext_status::kByte6] & ext_status::B6_FORGET) lastExtStatus[ext_status::kByte6] = 0;
  } else {
    lastExtStatus[ext_status::kByte6] = lastExtStatus[ext_status::kByte7] = 0;
  }
  // 12. Another job on the device.
  if (!(activity & ACT_OTHER_JOB)) {
    status &= ~PST_DEVICE_BUSY;
  } else if ((!Compliant() || (st & RS_NO_OTHER_JOB)) && !(state & (JS_ACTIVE | JS_CLEANING_REQUEST))) {
    state &= ~JS_RESERVED;
    RaiseStatus(PST_DEVICE_BUSY);
  }
  // 13. Another host's job (compliant network ports, while this host holds no acquisition).
  if (Compliant() && !(state & JS_PORT_ACQUIRED)) {
    if (st & RS_NO_OTHER_JOB) {
      StopShowingRemote();
      ownerFlags &= ~(REMOTE_QUERY_DUE | REMOTE_SHOWN | REMOTE_PENDING);
    } else if (!(ownerFlags & REMOTE_PENDING)) {
      ownerFlags = REMOTE_QUERY_DUE | REMOTE_PENDING;
      state &= ~(JS_COMPLETED | JS_CANCELLED);
    }
  }
  // 14-17.
  if (st & RS_PRINTING_DISABLED) state &= ~JS_PRINTING_ENABLED;
  if (pageErrors & PE_PAGE_STOPPED) {
    if ((state & JS_ACTIVE) && !(status & PST_PAGE_STOPPED)) MarkStoppedPage();
    status |= PST_PAGE_STOPPED;
  }
  if ((state & JS_PAPER_WAIT) && (!(ReplyByte(kPaperPresent) & SourceBit(waitingSource)) || (ds & DS_OUT_OF_PAPER)))
    state = (state & ~JS_PAPER_WAIT) | JS_SOURCE_WAIT;
  if (!(state & JS_ACTIVE)) {
    SetIf(status, PST_TONER_EMPTY, consumables & CS_TONER_EMPTY);
    SetIf(status, PST_WASTE_TONER_FULL, consumables & CS_WASTE_FULL);
  }
  return Decode::Ok;
}

bool Engine::ReadTrayTable() {
  std::array<std::uint8_t, tray::kReplySize> r{};
  std::size_t n = 0;
  if (!Transact(EncodeCommand(KVD_ReadTrayInfo), r, &n)) return false;
  TrayTable t = DecodeTrayTable({r.data(), n});
  if (!traysRead || t != trays) state |= JS_TRAYS_CHANGED;
  trays = t;
  traysRead = true;
  return true;
}

void Engine::ApplyRequests() {
  const std::uint16_t ds = DeviceStatus();
  const std::uint8_t consumables = ReplyByte(kConsumables);
  if ((state & JS_CONTINUE_REQUEST) && (status & (PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE))) {
    status &= ~(PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE);
    state &= ~JS_PAPER_WAIT;
    // From now on every page prints on the loaded paper and sizes are not compared.
    if (job.beginJob.size() >= 24) StoreLe32(job.beginJob.data() + 20, LoadLe32(job.beginJob.data() + 20) | 0x6);
  }
  if ((state & JS_RESUME_REQUEST) && (status & kResumable)) {
    status &= ~kResumable;
    state = (state & ~JS_PAPER_WAIT) | JS_ANY_PAPER;
  }
  if ((state & JS_SOURCE_WAIT) && (ReplyByte(kPaperPresent) & SourceBit(waitingSource)) && !(ds & DS_OUT_OF_PAPER)) {
    status &= ~(PST_SOURCE_EMPTY | PST_PAPER_MISMATCH | PST_BAD_PAPER_SIZE);
    state &= ~JS_SOURCE_WAIT;
  }
  if (state & JS_CONSUMABLE_STOP) {
    status &= ~(PST_TONER_EMPTY | PST_WASTE_TONER_FULL);
    state &= ~JS_CONSUMABLE_STOP;
    if (consumables & CS_TONER_EMPTY) {
      status |= PST_TONER_EMPTY;
      state |= JS_CONSUMABLE_STOP;
    }
    if (consumables & CS_WASTE_FULL) {
      status |= PST_WASTE_TONER_FULL;
      state |= JS_CONSUMABLE_STOP;
    }
  }
}

void Engine::StopShowingRemote() {
  if (ownerFlags & REMOTE_SHOWN) state |= JS_JOB_CHANGED | JS_PAGE_CHANGED;
  ownerFlags &= ~(REMOTE_SHOWN | REMOTE_STRINGS_CHANGED);
  job.owner.reset();
}

void Engine::QueryRemoteJob() {
  if (ownerFlags & REMOTE_QUERY_DUE) {
    std::array<std::uint8_t, job_owner::kMaxReply> r{};
    std::size_t n = 0;
    std::optional<JobOwner> owner;
    if (Transact(EncodeCommand(KVD_ReadJobOwner), r, &n)) owner = DecodeJobOwner({r.data(), n});
    if (owner) {
      if (!job.owner || job.owner->rawNames != owner->rawNames) ownerFlags |= REMOTE_STRINGS_CHANGED;
      if (!(ownerFlags & REMOTE_SHOWN)) state |= JS_PAGE_CHANGED;
      ownerFlags |= REMOTE_SHOWN;
      if (owner->expectedPages != 0) ownerFlags &= ~REMOTE_QUERY_DUE;
      job.owner = std::move(owner);
    } else {
      StopShowingRemote();
    }
  }
  if (ownerFlags & REMOTE_SHOWN) {
    const std::uint16_t delivered = LoadLe16(lastStatus.data() + kPagesDelivered);
    if (delivered != job.ownerDelivered) {
      job.ownerDelivered = delivered;
      state |= JS_STATUS_CHANGED;
    }
  }
}

void Engine::RefreshStatus() {
  Decode decoded = Decode::Failed;
  if (!(status & PST_FATAL_MASK)) {
    const DWORD before = status;
    status &= ~kRefreshed;
    refreshHeld = before & kRefreshed;
    decoded = DecodeDeviceStatus();
    refreshHeld = 0;
    // A device in power save, or one that could not be read, keeps the conditions last known.
    if (decoded != Decode::Ok) status = (status & ~kRefreshed) | (before & kRefreshed);
    if (decoded == Decode::Ok && !(status & PST_FATAL_MASK)) {
      if (!(ReplyByte(kActivity) & (ACT_BUSY | ACT_BUSY_2))) state &= ~JS_HOLD;
      ReadTrayTable();
    }
  }
  if (decoded == Decode::Ok && !(status & PST_FATAL_MASK)) {
    const bool noPaper = ReplyByte(kPaperPresent) == 0 || (DeviceStatus() & DS_OUT_OF_PAPER);
    const bool judged = !(state & JS_ACTIVE) || (Compliant() && (ownerFlags & REMOTE_SHOWN));
    if (judged && noPaper) status |= PST_OUT_OF_PAPER;
  }
  if (!(status & PST_STOP_MASK)) ApplyRequests();
  if (!(status & PST_FATAL_MASK) && Compliant() && (ownerFlags & REMOTE_PENDING)) QueryRemoteJob();
  state &= ~(JS_CONTINUE_REQUEST | JS_RESUME_REQUEST);
  NotifyChanges();
  if (!(state & JS_STATUS_READ)) {
    state |= JS_STATUS_READ;
    memoryEvent.Wake();
  }
}

void Engine::NotifyChanges() {
  if ((state & JS_ACTIVE) && job.expectedGiven != 0) {
    if (job.expectedRunning != job.expectedGiven) {
      job.expectedRunning = job.expectedGiven;
      state |= JS_STATUS_CHANGED;
    }
    if ((state & JS_PRINTING_ENABLED) && job.taken[3] == job.expectedRunning) state |= JS_COMPLETED;
  }
  constexpr DWORD kJobBits = JS_COMPLETED | JS_CANCELLED | JS_ACTIVE | JS_CANCELLING;
  constexpr DWORD kRemoteBits = REMOTE_SHOWN | REMOTE_STRINGS_CHANGED;
  if (status != reportedStatus || ((state ^ reportedState) & kJobBits) ||
      ((ownerFlags ^ reportedOwnerFlags) & kRemoteBits) || warning != reportedWarnings)
    state |= JS_STATUS_CHANGED;
  if (Compliant() && (state & JS_SEND_JOB_INFO) && (state & JS_ACTIVE)) {
    std::u16string machine, user, document;
    if (job.jobInfo) {
      machine = ToUtf16(job.jobInfo->machine);
      user = ToUtf16(job.jobInfo->user);
      document = ToUtf16(job.jobInfo->document);
    }
    std::array<std::uint8_t, reply::kHeadSize> r{};
    Transact(EncodeJobInfo(job.expectedRunning, machine, user, document), r);
    state &= ~JS_SEND_JOB_INFO;
  }
  PublishIfIdle();
}

void Engine::PublishIfIdle() {
  if (state & JS_CHANGE_MASK) {
    if (!(state & JS_ACTIVE) && (reportedStatus & PST_IDLE_ERROR_MASK) && !(status & PST_IDLE_ERROR_MASK))
      state &= ~(JS_COMPLETED | JS_CANCELLED);
    if (((reportedStatus ^ status) & PST_IDLE_ERROR_MASK) && (reportedStatus & ~status & PST_IDLE_ERROR_MASK))
      state &= ~JS_CANCELLED;
    if (!job.notifyBusy) {
      BuildBlock();
      blockReady = true;
      notifyEvent.Wake();
    }
  }
  reportedStatus = status;
  reportedState = state;
  reportedOwnerFlags = ownerFlags;
  reportedWarnings = warning;
}

}  // namespace tova::engine
