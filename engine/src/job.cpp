// The job run of the engine thread: from reservation to release, the scheduling passes with their
// readiness, consumable, source and paper checks, sending a page's records and band data with the
// hold handshakes, the restart after a page error, and the cleaning page.
#include <algorithm>

#include "engine_object.h"
#include "win/clock.h"
#include "win/thread.h"

namespace tova::engine {

using namespace status_reply;

namespace {

constexpr DWORD kShortWait = 200;
constexpr DWORD kReserveRetry = 1000;
// Blocking bits of a cleaning page: the block mask without the empty source.
constexpr DWORD kCleaningBlock = 0xBFFCE06A;
// A cleaning page whose device never reports it done is given up after this long.
constexpr DWORD kCleaningLimit = 120000;
// Either busy bit counts as working when RunJob drops its hold or waits for the device to finish.
// CheckPage and DeviceWaitsForPaper test ACT_BUSY alone.
constexpr std::uint8_t kDeviceWorking = ACT_BUSY | ACT_BUSY_2;
// KVD_BeginJob feature word: bit 1 print on the loaded paper, bit 2 sizes not compared.
constexpr std::size_t kFeatureWord = 20;
constexpr DWORD kLoadedPaper = 0x2, kSizesFree = 0x4;

// Looks at the top four bits and bit 7 alone: 0xC0A5 masks to 0xC080 and is band data, while
// 0xC005 masks to 0xC000 and is not.
bool IsBandData(std::uint16_t code) { return (code & 0xF080) == 0xC080; }

}  // namespace

// ---- readiness ------------------------------------------------------------------------------------

bool Engine::ReadyForPrinting() const {
  const std::uint8_t st = ReplyByte(reply::kStatus);
  // Weaker than ClearForPage: a pause, a hold, a cancel or a page error does not fail it, so the
  // remaining records of a page already begun can still go out.
  return !(status.statusWord & PST_BLOCK_MASK) && !(st & (RS_NOT_READY | RS_PRINTING_DISABLED)) &&
         DeviceEngineState() == ENGINE_READY && (status.engineState & JS_PRINTING_ENABLED);
}

bool Engine::ClearForPage(bool firstOfPass) const {
  const std::uint8_t st = ReplyByte(reply::kStatus);
  // The first page of a pass may start while RS_NOT_READY is set; for a later page that bit also
  // blocks. The other conditions are the same for both.
  const std::uint8_t notReady = firstOfPass ? (RS_PRINTING_DISABLED | RS_NOT_READY_FOR_PAGE)
                                            : (RS_NOT_READY | RS_PRINTING_DISABLED | RS_NOT_READY_FOR_PAGE);
  return !(status.statusWord & (PST_BLOCK_MASK | PST_PAUSED)) && !(st & notReady) &&
         !(ReplyByte(kPageErrors) & PE_CLEAR_AT_END) && !(status.engineState & (JS_HOLD | JS_CANCELLING)) &&
         (status.engineState & JS_PRINTING_ENABLED) && DeviceEngineState() == ENGINE_READY;
}

bool Engine::JobReady() const {
  if (!(status.engineState & JS_JOB_PENDING) || job.pages.Empty() || job.beginJob.empty()) return false;
  // On a compliant port a pending remote job holds this one back; the engine thread asks again on
  // its next round.
  return !(Compliant() && status.RemotePending());
}

// Publishes what changed and waits with the engine lock released; a request or a new page wakes it
// early (every caller tests its conditions again).
void Engine::PauseFor(DWORD milliseconds) {
  NotifyChanges();
  if (!Stopping(STOP_ENGINE)) engineEvent.Wait(lock, milliseconds);
}

// ---- device commands of the run --------------------------------------------------------------------

bool Engine::StartPrinting() {
  std::array<std::uint8_t, reply::kHeadSize> r{};
  if (!Transact(EncodeCommand(KVD_PreStart), r)) return false;
  // The device is given the low 16 bits of the delivered count, the same point from which
  // ScheduleJobPages restarts. JS_PRINTING_ENABLED is set after both commands have succeeded, so a
  // failure of either leaves RunJob to try the pair again.
  if (!Transact(EncodeStartPrinting(printGuard, std::uint16_t(job.taken[3])), r)) return false;
  status.engineState |= JS_PRINTING_ENABLED;
  return true;
}

bool Engine::ClearPageErrorIfAny() {
  // Under a stop condition nothing is sent and the result is false. With no error to clear the
  // result is true, and PST_PAGE_STOPPED is dropped all the same.
  if (status.statusWord & PST_STOP_MASK) return false;
  if (ReplyByte(kPageErrors) & PE_CLEAR_AT_END) {
    std::array<std::uint8_t, reply::kHeadSize> r{};
    if (!Transact(EncodeCommand(KVD_ClearError), r)) return false;
    // The stored reply no longer holds them (a quick status read keeps the rest of it).
    status.PageErrorsCleared();
  }
  status.statusWord &= ~PST_PAGE_STOPPED;
  return true;
}

bool Engine::SendPageSetup(const QueuedPage& page) {
  const std::uint8_t* b = page.BeginPageBytes();
  std::array<std::uint8_t, reply::kHeadSize> r{};
  if (!Transact(EncodePageSetup(b[begin_page::kEnginePaper], b[begin_page::kEngineSource], b[begin_page::kEngineSetup]),
                r))
    return false;
  // Cleared after the device has accepted the command, so a failed setup stays due and is tried
  // again before the next copy or pass.
  pageSetupDue = 0;
  return true;
}

// ---- the run -----------------------------------------------------------------------------------------

void Engine::RunJob() {
  job.expectedRunning = job.expectedGiven;
  job.taken = {};
  job.pageState = 0;
  job.pagesSent = 0;
  status.statusWord &= ~PST_OUT_OF_PAPER;
  status.engineState &= ~(JS_ENDED | JS_COMPLETED | JS_CANCELLED | JS_JOB_PENDING | JS_PRINTING_ENABLED);
  // The run starts on hold: no page is scheduled until the loop has seen a decodable status with
  // no fatal bit and no busy bit.
  status.engineState |= JS_ACTIVE | JS_HOLD;
  // While this differs from kBandHeaderCount, SendBandData sets the port's header length before
  // its next burst.
  headerLengthSent = 0xFFFFFFFF;
  pageSetupDue = 1;
  job.pages.Rewind();
  lastSent = {};
  NotifyChanges();

  bool acquireFailed = false;
  // Each round rebuilds what a page needs, in this order: open port, acquired port,
  // identification, reservation, no hold, printing enabled. A step that fails pauses and starts
  // the round over, so everything before it is tested again after the lock was released. That is
  // also how a run recovers when a failed write has dropped JS_RESERVED and JS_PORT_ACQUIRED.
  while (!(status.engineState & (JS_CANCELLING | JS_COMPLETED)) && !Stopping(STOP_ENGINE)) {
    // A USB port that lost its device while the job waits ends the job.
    if ((link.Kind() == port::PORTKIND_USBPRN || link.Kind() == port::PORTKIND_USB) &&
        (status.statusWord & PST_COMM_ERROR) && !(status.engineState & JS_CANCELLING)) {
      // JS_CANCELLING makes the end of the run report the job as cancelled, since EndJobRun turns
      // it into JS_CANCELLED.
      status.engineState |= JS_HOLD | JS_PAUSE_REQUEST | JS_CANCELLING;
      break;
    }
    if (status.engineState & JS_PORT_REOPEN) {
      if (!OpenPortForStatus()) {
        PauseFor(kShortWait);
        continue;
      }
      status.engineState &= ~JS_PORT_REOPEN;
      docPortOpened = true;
    }
    if (Compliant() && !(status.engineState & JS_PORT_ACQUIRED)) {
      if (!PortControl(port::PORTCTL_ACQUIRE, {}, {}, nullptr)) {
        // The old error bits are removed before the refresh, so a bit seen afterwards was set by
        // the refresh and not left by an earlier attempt.
        status.statusWord &= ~(PST_INCOMPATIBLE | PST_COMM_ERROR | PST_NETWORK_ERROR);
        RefreshStatus();
        PauseFor(kShortWait);
        acquireFailed = true;
        continue;
      }
      status.engineState |= JS_PORT_ACQUIRED;
      // The remote job is dropped only when an earlier attempt of this run had failed; a port
      // acquired at the first try leaves it alone.
      if (acquireFailed) {
        status.DropRemoteJob();
        acquireFailed = false;
      }
    }
    if (!(status.engineState & JS_IDENTIFIED)) IdentifyDevice();
    if (!(status.statusWord & PST_FATAL_MASK) && !(status.engineState & JS_RESERVED)) {
      if (!Reserve()) {
        RefreshStatus();
        PauseFor(kReserveRetry);
        continue;
      }
      // A new reservation needs the page setup again, even if it was sent under the previous one.
      pageSetupDue = 1;
    }
    if (status.engineState & JS_CLEANING_REQUEST) PrintCleaningPage();
    if (!(status.statusWord & PST_FATAL_MASK) && DecodeDeviceStatus() == Decode::Ok &&
        !(ReplyByte(kActivity) & kDeviceWorking))
      status.engineState &= ~JS_HOLD;
    if (status.engineState & JS_HOLD) {
      PauseFor(kShortWait);
      continue;
    }
    if (!(status.engineState & JS_PRINTING_ENABLED) && (status.engineState & JS_RESERVED) && !StartPrinting()) {
      PauseFor(kShortWait);
      continue;
    }
    job.pages.Rewind();
    // A head page whose transform is requested may be in the work thread's hands outside the lock,
    // so its bytes are not read here. The setup stays due and SendPage sends it later.
    if (pageSetupDue)
      if (QueuedPage* head = job.pages.Head(); head && head->transformState != TransformState::Requested)
        SendPageSetup(*head);
    RefreshStatus();
    // A page error the user resumed from is cleared on the device before the next pass.
    if (!(status.statusWord & PST_PAGE_STOPPED) && (ReplyByte(kPageErrors) & PE_PAGE_STOPPED)) ClearPageErrorIfAny();
    if (status.statusWord & (PST_BLOCK_MASK | PST_PAUSED)) {
      if ((link.Kind() == port::PORTKIND_USBPRN || link.Kind() == port::PORTKIND_USB) &&
          (status.statusWord & PST_COMM_ERROR))
        status.engineState |= JS_HOLD | JS_PAUSE_REQUEST | JS_CANCELLING;
      PauseFor(kReserveRetry);
    } else if (status.engineState & (JS_HOLD | JS_CONSUMABLE_STOP)) {
      PauseFor(kShortWait);
    } else {
      ScheduleJobPages();
      // A pass can end early on an error, a hold or an empty source. Setting the hold again makes
      // the loop wait for an idle device before the next pass, which restarts at the delivered
      // count.
      status.engineState |= JS_HOLD;
    }
  }

  // The device finishes what it has.
  if (!(status.statusWord & PST_STOP_MASK) && DeviceEngineState() == ENGINE_READY) {
    const DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 0x20, or 32 ms. A device that stays busy is waited for no longer than jobTimeout.
    while (!Stopping(STOP_ENGINE) && GetTickCount() - start < jobTimeout && (ReplyByte(kActivity) & kDeviceWorking) &&
           DeviceEngineState() == ENGINE_READY && !(status.statusWord & PST_STOP_MASK)) {
      PauseFor(kShortWait);
      RefreshStatus();
    }
  }
  EndJobRun();
}

void Engine::EndJobRun() {
  // While the engine is stopping, the device and port commands are skipped and the state below is
  // still brought to its end.
  if (!Stopping(STOP_ENGINE)) {
    ClearPageErrorIfAny();
    if (!(status.statusWord & PST_STOP_MASK)) {
      status.engineState &= ~JS_PAUSE_REQUEST;
      std::array<std::uint8_t, reply::kHeadSize> r{};
      Transact(EncodeStartPrinting(printGuard, std::uint16_t(job.taken[3])), r);
    }
    if (status.engineState & JS_RESERVED) Release();
    if (Compliant()) {
      PortControl(port::PORTCTL_RELEASE, {}, {}, nullptr);
      status.engineState &= ~JS_PORT_ACQUIRED;
    }
  }
  status.engineState |= JS_RUN_ENDED;
  status.statusWord &= ~(PST_PAUSED | PST_PAGE_STOPPED | PST_HOST_MEMORY_LOW | PST_SOURCE_EMPTY | PST_PAPER_MISMATCH |
                         PST_BAD_PAPER_SIZE);
  if (status.engineState & JS_CANCELLING) status.engineState = (status.engineState & ~JS_CANCELLING) | JS_CANCELLED;
  // This may wait for the work thread with the lock released. JS_ACTIVE is therefore cleared and
  // JS_ENDED set after it, so no other thread sees an ended job whose pages are still being taken
  // down.
  ReleaseQueuedPages();
  job.beginJob.clear();
  job.feedingPage.reset();
  job.expectedGiven = 0;
  job.pagesSubmitted = 0;
  status.engineState &=
      ~(JS_ACTIVE | JS_SEND_JOB_INFO | JS_ANY_PAPER | JS_PAUSE_REQUEST | JS_RESUME_REQUEST | JS_CONTINUE_REQUEST |
        JS_PAPER_WAIT | JS_SOURCE_WAIT | JS_PRINTING_ENABLED | JS_CONSUMABLE_STOP | JS_HOLD);
  status.engineState |= JS_ENDED;
  job.pageState = 0;
  memoryEvent.Wake();
  NotifyChanges();
}

// A job cancelled before it ran ends without device I/O: its pages are dropped.
void Engine::EndCancelledPendingJob() {
  // Clearing JS_JOB_PENDING keeps EngineThreadLoop from coming here again for the same job while
  // cancelFlag is still set, and keeps JobReady false.
  status.engineState =
      (status.engineState & ~(JS_JOB_PENDING | JS_CANCELLING)) | JS_CANCELLED | JS_ENDED | JS_RUN_ENDED;
  ReleaseQueuedPages();
  job.beginJob.clear();
  job.expectedGiven = 0;
  job.pagesSubmitted = 0;
  memoryEvent.Wake();
  NotifyChanges();
}

void Engine::ReleaseQueuedPages() {
  // A page with the work thread is released by nobody else: wait until it comes back.
  while (workBusy && !Stopping(STOP_WORK)) engineEvent.Wait(lock, kShortWait);
  if (workBusy) return;  // closing: the engine's end releases the pages
  for (auto& page : job.pages.TakeAll()) FreePageBuffer(*page);
  // The requests went with their pages, so the work thread has nothing left to look for.
  workPending = false;
}

// ---- scheduling ------------------------------------------------------------------------------------

void Engine::ScheduleJobPages() {
  const DWORD delivered = job.taken[3];
  // A pass counts from what was delivered. With 5 pages sent and taken[3] at 3, pagesSent and the
  // other counters go back to 3, and the queue's send position is rewound to match.
  job.taken[0] = job.taken[1] = job.taken[2] = job.pagesSent = delivered;
  job.pageState = 0;
  job.pages.Rewind();
  ClearPageErrorIfAny();
  const bool fromStart = delivered == 0;
  bool first = true;
  for (;;) {
    if (Stopping(STOP_ENGINE)) return;
    RefreshStatus();
    if ((status.engineState & (JS_CANCELLING | JS_COMPLETED | JS_HOLD)) || (status.statusWord & PST_BLOCK_MASK)) return;
    QueuedPage* page = job.pages.NextToSend();
    // The queue is empty or its next page is still being transformed. The pass stays open while
    // the device could take a page, and a new page or a finished transform ends the pause early.
    if (page == nullptr || page->transformState == TransformState::Requested) {
      if (!ClearForPage(true)) return;
      if (DeviceWaitsForPaper()) return;
      PauseFor(kShortWait);
      continue;
    }
    // A marked page takes several rounds. The first requests the transform and wakes the work
    // thread; the test above then waits while it is Requested. Once it is back in another state,
    // the mark and state are reset here, and the following round sends the page.
    if (page->resendMark) {
      if (page->transformState == TransformState::None) {
        page->transformState = TransformState::Requested;
        page->transformType = kTransformLowerResolution;
        workPending = true;
        workEvent.Wake();
      } else {
        page->transformState = TransformState::None;
        page->resendMark = false;
      }
      PauseFor(kShortWait);
      continue;
    }
    page->copiesToSend = page->copies;
    if (fromStart && job.pagesSent == 0) status.engineState |= JS_PAGE_CHANGED;
    // The feature word occupies bytes 20 to 23, so a job record shorter than 24 bytes is treated
    // as having no features.
    if (job.beginJob.size() >= kFeatureWord + 4 && (LoadLe32(job.beginJob.data() + kFeatureWord) & kLoadedPaper))
      page->BeginPageBytes()[begin_page::kEngineFlags] |= 1;
    if (CheckPage(*page, first) != Check::Send) return;
    if (first && !StartPrinting()) return;
    // Tested again because StartPrinting has exchanged commands with the device since CheckPage
    // gave its answer.
    if (!ClearForPage(first)) return;
    // Recorded before the send: CheckPage compares the next page's source, setup and paper with
    // this copy.
    lastSent.valid = true;
    std::copy_n(page->BeginPageBytes(), lastSent.beginPage.size(), lastSent.beginPage.begin());
    lastSent.paperKey = page->paperKey;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    const bool sent = SendPage(*page, first);
    // The priority goes back to normal before the result is tested, so a failed page does not
    // leave the engine thread at time-critical level.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    if (!sent) return;
    job.pages.AdvanceNext();
    // Permission to print on any paper covers one page; the next one is checked against its tray
    // again.
    status.engineState &= ~JS_ANY_PAPER;
    first = false;
  }
}

Engine::Check Engine::CheckPage(QueuedPage& page, bool first) {
  // Repeats every 200 ms, or sooner when woken, until the page may go or the pass must end. A
  // problem found while earlier pages are still in the device sets `wait`; once they are through,
  // the same test reports it and leaves. This lets pages already sent finish before the user sees
  // the stop.
  for (;;) {
    if (Stopping(STOP_ENGINE) || (status.engineState & (JS_CANCELLING | JS_HOLD))) return Check::Leave;
    const std::uint8_t consumables = ReplyByte(kConsumables), activity = ReplyByte(kActivity);
    const bool working = activity & ACT_BUSY;
    const std::uint8_t s = page.Source();
    bool wait = false;
    // Consumables.
    if (consumables & (CS_TONER_EMPTY | CS_WASTE_FULL)) {
      if (!working) {
        if (consumables & CS_TONER_EMPTY) status.statusWord |= PST_TONER_EMPTY;
        if (consumables & CS_WASTE_FULL) status.statusWord |= PST_WASTE_TONER_FULL;
        status.engineState |= JS_CONSUMABLE_STOP;
        NotifyChanges();
        return Check::Leave;
      }
      wait = true;
    }
    // Source. A page of another source than the one being fed waits while the device works on that
    // page; with nothing in the device its empty source is reported at once.
    const auto hasPaper = [&](unsigned source) {
      return (ReplyByte(kPaperPresent) & SourceBit(source)) && !(DeviceStatus() & DS_OUT_OF_PAPER);
    };
    if (!wait && !hasPaper(s)) {
      const DWORD shown = status.ShownPaperSource();
      const bool current = s == shown || job.pagesSent == job.taken[3];
      if (!current && working && hasPaper(shown)) {
        wait = true;
      } else if (working) {
        wait = true;
      } else {
        status.SourceEmpty(s);
        NotifyChanges();
        return Check::Leave;
      }
    }
    // Paper.
    if (!wait) {
      const DWORD features = job.beginJob.size() >= kFeatureWord + 4 ? LoadLe32(job.beginJob.data() + kFeatureWord) : 0;
      // Compared with the last page sent, whatever pass it went in; the mismatch test below uses
      // this only after the first page of a pass.
      const bool sameSource = lastSent.valid && lastSent.beginPage[begin_page::kEngineSource] == s;
      const bool keyDiffers = sameSource && !(lastSent.paperKey == page.paperKey);
      if (features & kSizesFree) {
        // With sizes not compared there is no mismatch to report; a change of paper in the same
        // source just waits until taken[2] has caught up with taken[0].
        if (keyDiffers && job.taken[2] != job.taken[0]) wait = true;
      } else if (!(status.engineState & JS_ANY_PAPER)) {
        bool mismatch = false;
        // Within a pass the previous page stands for what the source holds. The first page, or one
        // from another source, is checked against the tray table instead.
        if (!first && sameSource) {
          mismatch = keyDiffers;
        } else if (status.TraysRead() && s < status.Trays().size()) {
          const TrayEntry& row = status.Trays()[s];
          // A row with no paper code, or with neither of these flag bits, gives nothing to
          // compare, and the page passes.
          if (row.paperCode != 0 && (row.flags & 0x30)) {
            // Bit 7 is ignored on both sides, so 0x89 and 0x09 count as the same code.
            const std::uint8_t code = row.paperCode & 0x7F, want = page.paperKey.paperCode & 0x7F;
            mismatch = code != want;
            // For these three codes an equal code is not enough; width and height must agree as
            // well.
            if (!mismatch && (code == 19 || code == 20 || code == 79))
              mismatch = row.width != page.paperKey.width || row.height != page.paperKey.height;
          }
        }
        if (mismatch) {
          // With taken[0] at 4 and taken[2] at 3 a page is still on its way, so the mismatch
          // waits; at 4 and 4 it is reported.
          if (job.taken[2] == job.taken[0]) {
            status.PaperMismatch(s);
            NotifyChanges();
            return Check::Leave;
          }
          wait = true;
        }
      }
    }
    // Readiness.
    if (!wait) {
      if (!ClearForPage(first)) {
        NotifyChanges();
        return Check::Leave;
      }
      if (first) return Check::Send;
      const auto same = [&](std::size_t at) { return lastSent.beginPage[at] == page.BeginPageBytes()[at]; };
      // A page that agrees with the last one in these five bytes follows it without a gap. Any
      // difference waits until the device has caught up: with 4 pages sent and taken[2] at 3 it is
      // held, and at 4 with ACT_BUSY clear it goes.
      if (lastSent.valid && same(begin_page::kEngineSource) && same(begin_page::kEngineSetup) &&
          same(begin_page::kDensity) && same(begin_page::kMediaType) && same(begin_page::kTonerSave))
        return Check::Send;
      if (job.pagesSent == job.taken[2] && !working) return Check::Send;
    }
    PauseFor(kShortWait);
    RefreshStatus();
  }
}

// The pages sent are with the device and the one it feeds next has no paper in its source, while
// nothing else is moving in the device: it stands until that source is refilled. No page of this
// host is left to check, so the empty source is reported here (as the check of a page to send
// would), and the refill found by the status refresh lets the job go on.
bool Engine::DeviceWaitsForPaper() {
  // Nothing can be waiting for paper when taken[1] has reached the pages sent, and a busy device
  // may still move on by itself.
  if (job.pagesSent <= job.taken[1] || (ReplyByte(kActivity) & ACT_BUSY)) return false;
  const QueuedPage* feeding = job.pages.Feeding();
  if (feeding == nullptr) return false;
  const std::uint8_t s = feeding->Source();
  if ((ReplyByte(kPaperPresent) & SourceBit(s)) && !(DeviceStatus() & DS_OUT_OF_PAPER)) return false;
  status.SourceEmpty(s);
  NotifyChanges();
  return true;
}

// ---- sending -----------------------------------------------------------------------------------------

bool Engine::SendPage(QueuedPage& page, bool firstOfPass) {
  std::uint8_t* bp = page.BeginPageBytes();
  // This byte turns on the last-page handshake, which SendRecord carries out at the end record of
  // each copy.
  if (Compliant()) bp[begin_page::kHandshake] = 1;
  while (page.copiesToSend > 0) {
    if (pageSetupDue) SendPageSetup(page);
    if (!ClearForPage(firstOfPass)) return false;
    const DWORD start = GetTickCount();
    bool lastPagePending = bp[begin_page::kHandshake] == 1;
    std::size_t at = page.beginPage;
    for (;;) {
      if (at + 2 > page.size) return tova::Fail(EMON_ERROR_BAD_DATA, false);
      const std::uint16_t code = LoadLe16(page.buffer + at);
      // A zero word between records is skipped two bytes at a time. If zeros run to the end of the
      // buffer, the page fails as bad data, because no end record was found.
      if (code == 0) {
        at += 2;
        continue;
      }
      if (at + jobstream::kHeadSize > page.size) return tova::Fail(EMON_ERROR_BAD_DATA, false);
      const std::size_t length = LoadLe16(page.buffer + at + 2);
      // The lower bound makes each step move forward; a zero length would repeat forever. The
      // upper bound is a subtraction that cannot wrap, as `at` is inside the page here: at 90 of
      // 100 bytes, a length of 12 exceeds the 10 left and fails.
      if (length < jobstream::kHeadSize || length > page.size - at) return tova::Fail(EMON_ERROR_BAD_DATA, false);
      const std::span<std::uint8_t> record(page.buffer + at, length);
      bool ok = true;
      if (code == jobstream::KVD_PAGE_INFO || code == jobstream::KVD_JC_END_PAGE)
        ;  // not for the device
      else if (IsBandData(code))
        ok = SendBandData(record, start);
      else
        ok = SendRecord(record, code == jobstream::KVD_BEGIN_PAGE, lastPagePending, start);
      if (!ok) return false;
      if (code == jobstream::KVD_END_PAGE) break;
      at += length;
    }
    // Counts copies, not queued pages: a page with three copies raises it by three. The next copy
    // gets its own page setup and is no longer the first of the pass.
    ++job.pagesSent;
    --page.copiesToSend;
    pageSetupDue = 1;
    firstOfPass = false;
  }
  return true;
}

// While a cancel runs a held record is given up once the job time-out has passed since the page
// started; otherwise the short wait.
bool Engine::WaitOrGiveUp(DWORD pageStart) {
  if (Stopping(STOP_ENGINE)) return false;
  if ((status.engineState & JS_CANCELLING) && GetTickCount() - pageStart >= jobTimeout) return false;
  if (DeviceWaitsForPaper()) return false;  // held until a page before this one gets paper
  PauseFor(kShortWait);
  return !Stopping(STOP_ENGINE);
}

void Engine::SendLastPage() {
  std::array<std::uint8_t, reply::kHeadSize> r{};
  Transact(EncodeCommand(KVD_LastPage), r);
  // The state and its change flag are set at the first such command since pageState was last 0;
  // later ones send the command alone.
  if (job.pageState == 0) {
    job.pageState = 1;
    status.engineState |= JS_STATUS_CHANGED;
  }
}

bool Engine::SendRecord(std::span<std::uint8_t> record, bool beginPage, bool& lastPagePending, DWORD pageStart) {
  const bool endPage = LoadLe16(record.data()) == jobstream::KVD_END_PAGE;
  for (;;) {
    if (Stopping(STOP_ENGINE)) return false;
    if (DecodeDeviceStatus() != Decode::Ok) return false;
    NotifyChanges();
    if (!ReadyForPrinting()) return false;
    // A pause, hold or cancel is tested at the begin record. Later records of the page pass with
    // ReadyForPrinting, so a page already begun is not cut off by them.
    if (beginPage && !ClearForPage(false) && !ClearForPage(true)) return false;
    const std::uint8_t st = ReplyByte(reply::kStatus);
    if (st & RS_HOLD_RECORDS) {
      // The device holds the end record although it has taken the earlier pages. Announcing the
      // last page here may be what it needs; clearing the flag keeps it to once per copy.
      if (lastPagePending && endPage && job.taken[2] == job.pagesSent) {
        SendLastPage();
        lastPagePending = false;
      }
      if (!WaitOrGiveUp(pageStart)) return false;
      continue;
    }
    if (lastPagePending && endPage) {
      // pagesSent does not yet include the page being sent. With 2 sent, the third page's end
      // record waits until taken[0] is 3, then the command goes out, and the next round writes the
      // record.
      if (job.taken[0] == job.pagesSent + 1) {
        SendLastPage();
        lastPagePending = false;
        continue;
      }
      if (!WaitOrGiveUp(pageStart)) return false;
      continue;
    }
    return WriteData(record);
  }
}

bool Engine::SendBandData(std::span<const std::uint8_t> record, DWORD pageStart) {
  for (;;) {
    if (Stopping(STOP_ENGINE)) return false;
    if (DecodeDeviceStatus() != Decode::Ok) return false;
    NotifyChanges();
    if (!ReadyForPrinting()) return false;
    if (ReplyByte(reply::kStatus) & RS_HOLD_BAND_DATA) {
      if (!WaitOrGiveUp(pageStart)) return false;
      continue;
    }
    // Only the direct port uses burst writes with a header length; on other ports band data goes
    // out like any record.
    if (link.Kind() != port::PORTKIND_DIRECT) return WriteData(record);
    if (headerLengthSent != port::kBandHeaderCount) {
      std::array<std::uint8_t, 8> header{};
      StoreLe32(header.data(), port::kBandHeaderCount);
      header[4] = port::kBandToggleStart;
      if (!PortControl(port::PORTCTL_SET_HEADER_LENGTH, header, {}, nullptr)) {
        const DWORD error = GetLastError();
        status.RaiseErrorClass();
        return tova::Fail(error, false);
      }
      headerLengthSent = port::kBandHeaderCount;
    }
    BOOL ok;
    {
      Unlocked unlocked(lock);
      DWORD needed = 0;
      ok = link.Control(port::PORTCTL_WRITE_BURST, record, {}, &needed);
    }
    if (!ok) {
      const DWORD error = GetLastError();
      // After a failed write the reservation and the port no longer count as held, so RunJob
      // obtains them again before it sends more.
      status.engineState &= ~(JS_RESERVED | JS_PORT_ACQUIRED);
      status.RaiseErrorClass();
      return tova::Fail(error, false);
    }
    return true;
  }
}

// Writes a record with WritePort: on USB ports (kinds 5 and 6) call after call until all is taken,
// elsewhere in one call. A write that takes nothing, or more than it was given, is a failure.
bool Engine::WriteData(std::span<const std::uint8_t> bytes) {
  const bool loop = link.Kind() == port::PORTKIND_USBPRN || link.Kind() == port::PORTKIND_USB;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (Stopping(STOP_ENGINE)) return tova::Fail(ERROR_OPERATION_ABORTED, false);
    const DWORD want = DWORD(bytes.size() - done);
    DWORD written = 0;
    BOOL ok;
    {
      Unlocked unlocked(lock);
      ok = link.Write(bytes.data() + done, want, &written);
    }
    if (!ok) {
      const DWORD error = GetLastError();
      status.engineState &= ~(JS_RESERVED | JS_PORT_ACQUIRED);
      status.RaiseErrorClass();
      return tova::Fail(error, false);
    }
    // Of 1000 bytes, a USB port may take 600 and get the other 400 in the next call; elsewhere 600
    // is a failure. Zero would repeat without end, and more than asked would carry `done` past the
    // record.
    if (written > want || written == 0 || (!loop && written != want)) {
      status.RaiseErrorClass();
      return tova::Fail(EMON_ERROR_SHORT_IO, false);
    }
    done += written;
  }
  return true;
}

// ---- the cleaning page ------------------------------------------------------------------------------

void Engine::PrintCleaningPage() {
  if ((status.statusWord & kCleaningBlock) || !OpenPortForStatus()) {
    // With no job active a blocked request is dropped. During a job it stays set, and RunJob tries
    // it again on a later round.
    if (!(status.engineState & JS_ACTIVE)) status.engineState &= ~JS_CLEANING_REQUEST;
    NotifyChanges();
    return;
  }
  // The page can run inside a job that already holds the port and the reservation. These flags
  // record what was obtained here, so only that is given back below.
  bool acquired = false, reservedHere = false;
  bool ready = true;
  if (Compliant() && !(status.engineState & JS_PORT_ACQUIRED)) {
    ready = PortControl(port::PORTCTL_ACQUIRE, {}, {}, nullptr);
    acquired = ready;
  }
  if (ready && !(status.engineState & JS_IDENTIFIED)) IdentifyDevice();
  if (ready && !(status.engineState & JS_RESERVED)) {
    ready = Reserve();
    reservedHere = ready;
  }
  if (ready) {
    status.engineState |= JS_HOLD;
    const DWORD start = GetTickCount();
    bool accepted = false;
    // One limit of 120 seconds covers both the wait for the device to accept the page and the wait
    // for it to finish.
    while (!(status.engineState & JS_CANCELLING) && !Stopping(STOP_ENGINE) && GetTickCount() - start < kCleaningLimit) {
      RefreshStatus();
      if (status.statusWord & kCleaningBlock) break;
      if (accepted) {
        // Once the page is accepted, a refresh that leaves PST_CLEANING clear is taken as its end.
        if (!(status.statusWord & PST_CLEANING)) break;
        PauseFor(kShortWait);
        continue;
      }
      // The page is fed from source 0, so an empty one is waited for within the limit instead of
      // being reported.
      if ((status.engineState & JS_HOLD) || !(ReplyByte(kPaperPresent) & SourceBit(0)) ||
          (DeviceStatus() & DS_OUT_OF_PAPER)) {
        PauseFor(kShortWait);
        continue;
      }
      std::array<std::uint8_t, reply::kHeadSize> r{};
      if (Transact(EncodeCleaningPage(printGuard), r)) {
        accepted = true;
        status.statusWord |= PST_CLEANING;
      }
      PauseFor(kShortWait);
    }
    // A cancel of the cleaning page alone ends with it.
    if (!(status.engineState & JS_ACTIVE)) status.engineState &= ~(JS_CANCELLING | JS_HOLD);
  }
  if (reservedHere) Release();
  if (acquired) PortControl(port::PORTCTL_RELEASE, {}, {}, nullptr);
  // Pairs with the OpenPortForStatus at the top; the early return there has no opened port to
  // close.
  ClosePortForStatus();
  status.engineState &= ~(JS_COMPLETED | JS_CANCELLED | JS_CLEANING_REQUEST);
  memoryEvent.Wake();
  NotifyChanges();
}

}  // namespace tova::engine
