// The printer protocol over the engine's port: opening and closing the port for status, device
// identification, reservation and the status read.
#include <algorithm>

#include "engine_object.h"
#include "text.h"

namespace tova::engine {

using namespace status_reply;

// Runs the status session on a port: a document is started to open it, the device is identified,
// its status is read, and the document is ended. Opens nest by a count, so inner open and close
// pairs leave the port alone. Device commands go through Transact, and outcomes are kept as bits
// in `engineState` and `statusWord`. A full status read also feeds the device's page counters into
// CounterStep, which moves pages through the job queue.
TString Engine::FallbackPrinterName() const { return printerName.empty() ? Widen("FakePrinter") : printerName; }

// Walks the engine list under its lock. Engines with the same context do not count as others, and
// the open state is read from `portOpenShared` because the other engine's own lock is not taken.
bool Engine::OtherEngineHoldsPort() const {
  bool held = false;
  EngineList::Lock();
  for (Engine* e = EngineList::Head(); e != nullptr; e = EngineList::Next(e)) {
    if (e != this && e->context != context && e->portOpenShared.load() && EqualNoCase(e->link.Name(), link.Name())) {
      held = true;
      break;
    }
  }
  EngineList::Unlock();
  return held;
}

bool Engine::OpenPortForStatus() {
  if (status.engineState & JS_PORT_OPEN) {
    ++portOpenCount;
    return true;
  }
  // A copy, so the defaults filled in below do not reach the job. It must outlive StartDoc, since
  // `info` points into its strings.
  DocInfoCopy d = job.doc.value_or(DocInfoCopy{});
  const DWORD level = job.doc ? job.docLevel : 2;
  if (d.document.empty()) d.document = Widen("FakeDocument");
  if (d.outputFile.empty()) d.outputFile = link.Name();
  if (d.datatype.empty()) d.datatype = Widen("Fake");
  DocInfo2 info{d.document.data(), d.outputFile.data(), d.datatype.data(), d.mode, d.jobId};
  TString printer = FallbackPrinterName();
  const BOOL ok = link.StartDoc(printer.data(), job.jobId, level, reinterpret_cast<LPBYTE>(&info));
  if (ok) {
    // Other ports must identify the device again after each real open; a USB port keeps its
    // identification unless a communication error was noted.
    if (!link.Usb() || (status.statusWord & PST_COMM_ERROR)) status.engineState &= ~JS_IDENTIFIED;
    status.statusWord &= ~(PST_NETWORK_ERROR | PST_PORT_BUSY);
    status.engineState |= JS_PORT_OPEN;
    portOpenShared = true;
    openFailures = 0;
    portOpenCount = 1;
    return true;
  }
  const DWORD error = GetLastError();
  if (Compliant() && error == EMON_ERROR_NETWORK_UNREACHABLE) {
    status.Raise(PST_NETWORK_ERROR);
  } else {
    // Failures are weighted: an idle engine raises a status at its 20th failure in a row, while an
    // active or cleaning one adds 20 and raises it at the first.
    openFailures += (status.engineState & (JS_ACTIVE | JS_CLEANING_REQUEST)) ? 20 : 1;
    if (openFailures > 19) {
      openFailures = 0;
      if (link.Usb())
        status.Raise(OtherEngineHoldsPort() ? PST_PORT_BUSY : PST_COMM_ERROR);
      else
        status.Raise(PST_PORT_BUSY);
    }
  }
  return tova::Fail(error, false);
}

// Ends the status document only when this engine has one open: an engine never ends a document
// that another engine (or nobody) started on the port.
void Engine::ClosePortForStatus() {
  if (!(status.engineState & JS_PORT_OPEN)) return;
  // An inner close just lowers the count; the last one ends the document.
  if (portOpenCount > 1) {
    --portOpenCount;
    return;
  }
  portOpenCount = 0;
  status.engineState &= ~JS_PORT_OPEN;
  portOpenShared = false;
  link.EndDoc();
}

bool Engine::ReadDeviceIdText(TString& id) {
  id.clear();
  if (Compliant()) {
    // After a network error on an acquired port the reservation is released before the device is
    // asked again. The result is ignored, as the read below shows whether the device answers.
    if ((status.statusWord & PST_NETWORK_ERROR) && (status.engineState & JS_PORT_ACQUIRED)) Release();
    std::array<std::uint8_t, kDeviceIdReplyMax> r{};
    std::size_t n = 0;
    if (!Transact(EncodeCommand(KVD_ReadDeviceId), r, &n)) return false;
    // The text starts behind the reply head and stops one short of `kDeviceIdChars`.
    for (std::size_t i = reply::kHeadSize; i < n && id.size() < kDeviceIdChars - 1; ++i) id.push_back(IdChar(r[i]));
    return true;
  }
  std::array<std::uint8_t, 510> out{};
  DWORD n = 0;
  if (!PortControl(port::PORTCTL_GET_DEVICE_ID, {}, out, &n)) {
    DWORD error = GetLastError();
    status.RaiseErrorClass();
    return tova::Fail(error, false);
  }
  if (link.Usb()) {
    // A successful call with no bytes is a failure on USB, while the branch for the own port
    // device accepts an empty text.
    if (n == 0) {
      status.RaiseErrorClass();
      return tova::Fail(EMON_ERROR_SHORT_IO, false);
    }
    n = std::min<DWORD>(n, 255);
    for (DWORD i = 0; i < n; ++i) id.push_back(IdChar(out[i]));
  } else {  // the own port device answers in UTF-16
    // Takes two bytes per character and drops an odd last byte: 7 bytes give 3 characters.
    for (DWORD i = 0; i + 1 < n && id.size() < kDeviceIdChars - 1; i += 2)
      id.push_back(IdChar(LoadLe16(out.data() + i)));
  }
  return true;
}

bool Engine::IdentifyDevice() {
  TString id;
  if (!ReadDeviceIdText(id)) return false;
  // An answer of any content proves that the device can be reached, so earlier link errors are
  // cleared before the text is judged.
  status.statusWord &= ~(PST_INCOMPATIBLE | PST_COMM_ERROR | PST_NETWORK_ERROR);
  if (id != status.DeviceId()) {
    status.engineState |= JS_DEVICE_ID_CHANGED;
    auto contains = [&](const char* s) { return s != nullptr && id.find(Widen(s)) != TString::npos; };
    // A new text must name the maker and at least one of the profile's two model ids; a null id
    // matches nothing. On refusal the text is not kept, so the next call tests it again.
    if (!contains("MFG:Zerak;") || !(contains(profile->modelId) || contains(profile->modelId2))) {
      status.Raise(PST_INCOMPATIBLE);
      status.engineState &= ~JS_IDENTIFIED;
      return tova::Fail(ERROR_NOT_SUPPORTED, false);
    }
  }
  std::array<std::uint8_t, kDeviceInfoSize> info{};
  if (!Transact(EncodeCommand(KVD_ReadDeviceInfo), info)) return false;
  // Kept only after the device info arrived. If that read fails, the old id stays and the next
  // call still sees a change.
  status.KeepDevice(std::move(id), info);
  status.statusWord &= ~PST_INCOMPATIBLE;
  status.engineState |= JS_IDENTIFIED;
  return true;
}

bool Engine::Reserve() {
  std::array<std::uint8_t, reply::kHeadSize> r{};
  if (!Transact(EncodeCommand(KVD_Reserve), r)) return false;
  status.engineState |= JS_RESERVED | JS_RESERVE_MADE;
  status.statusWord &= ~PST_DEVICE_BUSY;
  return true;
}

bool Engine::Release() {
  // Cleared before sending, so the engine counts as not reserved even if the command fails.
  status.engineState &= ~(JS_RESERVED | JS_RESERVE_MADE);
  std::array<std::uint8_t, reply::kHeadSize> r{};
  return Transact(EncodeCommand(KVD_Release), r);
}

bool Engine::ReadDeviceStatus() {
  if (status.statusWord & PST_FATAL_MASK) return tova::Fail(ERROR_NOT_READY, false);
  // While reserved, a short query comes first, and the full status is read only if the device
  // reports a change.
  if (status.engineState & JS_RESERVED) {
    std::array<std::uint8_t, reply::kHeadSize> q{};
    if (!Transact(EncodeCommand(KVD_QuickStatus), q)) return false;
    if (!(q[reply::kFlags] & QS_CHANGED)) {
      status.KeepQuickReply(q);
      return true;
    }
  }
  std::array<std::uint8_t, kSize> r{};
  if (!Transact(EncodeCommand(KVD_ReadStatus), r)) return false;
  if ((status.engineState & JS_ACTIVE) && (status.engineState & JS_PRINTING_ENABLED) &&
      !(r[reply::kStatus] & RS_PRINTING_DISABLED))
    TakeOverCounters(r);
  // Must follow TakeOverCounters, which compares the new reply with the one stored before.
  status.KeepReply(r);
  return true;
}

// A device counter that moved on since the last reply is taken over step by step, as far as it is
// ahead of the engine's own count and never beyond the pages sent (started: one more, for the
// last-page handshake); a counter that jumped further than that is not taken.
void Engine::TakeOverCounters(std::span<const std::uint8_t> r) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint16_t now = LoadLe16(r.data() + kPagesStarted + 2 * i);
    const std::uint16_t before = LoadLe16(status.LastReply().data() + kPagesStarted + 2 * i);
    if (now == before) continue;
    // 16-bit arithmetic survives the counter's wrap: with 65535 taken and the device at 1, it is 2
    // ahead.
    const std::uint16_t ahead = std::uint16_t(now - std::uint16_t(job.taken[i]));
    const DWORD most = job.pagesSent + (i == 0 ? 1 : 0);
    // Guards the unsigned subtraction. With 5 pages sent and 5 taken, the started counter has room
    // for 1 and the others for 0.
    const DWORD room = most > job.taken[i] ? most - job.taken[i] : 0;
    if (ahead == 0 || ahead > room) continue;
    for (std::uint16_t k = 0; k < ahead; ++k) CounterStep(i);
  }
}

void Engine::CounterStep(std::size_t counter) {
  const DWORD number = ++job.taken[counter];
  switch (counter) {
    case 0:  // started: the page is picked
      if (job.pageState == 0) {
        const QueuedPage* page = job.pages.Holding(number);
        // A page with a nonzero handshake byte does not enter state 1 here; a number that no
        // queued page holds does.
        if (page == nullptr || page->BeginPageBytes()[begin_page::kHandshake] == 0) {
          job.pageState = 1;
          status.engineState |= JS_STATUS_CHANGED;
        }
      }
      break;
    case 1:  // fed
      job.pageState = 2;
      status.engineState |= JS_STATUS_CHANGED;
      if (QueuedPage* page = job.pages.Feeding()) {
        // The facts are copied because the printing step needs them after the queue has moved on.
        PageFacts facts;
        facts.paperFormat = page->paperFormat;
        facts.formName = page->formName;
        std::copy_n(page->BeginPageBytes(), facts.beginPage.size(), facts.beginPage.begin());
        job.feedingPage = std::move(facts);
        // With 2 copies to feed, the first feed leaves 1 and the second moves feeding to the next
        // page.
        if (page->copiesToFeed > 0 && --page->copiesToFeed == 0) job.pages.AdvanceFeeding();
      }
      break;
    case 2:  // printing
      if (job.feedingPage) {
        const auto& b = job.feedingPage->beginPage;
        const Block& shown = status.CurrentBlock();
        // Compares the fed page's source, setup and paper with the current status block; one
        // difference is enough to flag a page change.
        if (b[begin_page::kEngineSource] != shown.paperSource || b[begin_page::kEngineSetup] != shown.setupByte ||
            job.feedingPage->paperFormat != shown.paperFormat)
          status.engineState |= JS_PAGE_CHANGED;
      }
      break;
    case 3:  // delivered
      status.engineState |= JS_STATUS_CHANGED;
      if (job.taken[3] == job.expectedRunning) status.engineState |= JS_COMPLETED;
      if (QueuedPage* head = job.pages.Head()) {
        // Each delivered copy uses up one page number: a head at page 7 with 3 copies becomes page
        // 8 with 2.
        ++head->firstPage;
        if (head->copies > 0) --head->copies;
        // A page whose transform is still requested stays queued even with no copies left.
        if (head->copies == 0 && head->transformState != TransformState::Requested) {
          std::unique_ptr<QueuedPage> done = job.pages.PopHead();
          FreePageBuffer(*done);
          // Woken after the buffer is freed, so that a waiter finds the memory available.
          memoryEvent.Wake();
        }
      }
      break;
  }
}

// A page error: the page that holds the number of the last fed page goes again at lower resolution.
void Engine::MarkStoppedPage() {
  // With 5 fed and 3 delivered, page 5 is marked; with both at 3, nothing is between feeding and
  // delivery, so page 4 is.
  const DWORD number = job.taken[1] > job.taken[3] ? job.taken[1] : job.taken[3] + 1;
  if (QueuedPage* page = job.pages.Holding(number)) page->resendMark = true;
}

}  // namespace tova::engine
