// The VX-20's printing: page records into the page memory, the band code decoded into page bitmaps,
// the mechanism's pace on the layer's clock, planned faults and the delivered pages.
#include <algorithm>
#include <limits>
#include <new>

#include "bandcode.h"
#include "emulator/jobreader.h"
#include "emulator/protocol_peer.h"
#include "tova/bytes.h"
#include "win/clock.h"

namespace tova::emulator {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;
using namespace engine;

namespace {

// Where a page in memory stands: waiting to be picked, then the three steps the counters report.
enum Stage : int { kWaiting = -1, kStarted = 0, kFed = 1, kPrinting = 2 };

// A host that sends pages past the full memory and never waits: further pages are dropped.
constexpr std::size_t kMaxHeldPages = 8;

struct FaultNameRow {
  FaultKind kind;
  std::string_view name;
};
constexpr FaultNameRow kFaultNames[] = {
    {FaultKind::PaperOut, "paper-out"},
    {FaultKind::Jam, "jam"},
    {FaultKind::CoverOpen, "cover-open"},
    {FaultKind::TonerEmpty, "toner-empty"},
    {FaultKind::WasteTonerFull, "waste-toner-full"},
    {FaultKind::PowerSave, "power-save"},
    {FaultKind::Offline, "offline"},
    {FaultKind::FailedWrites, "failed-writes"},
    {FaultKind::ShortWrites, "short-writes"},
    {FaultKind::FailedReads, "failed-reads"},
    {FaultKind::ShortReads, "short-reads"},
    {FaultKind::CounterJump, "counter-jump"},
};

}  // namespace

std::string_view FaultName(FaultKind kind) {
  for (const auto& row : kFaultNames)
    if (row.kind == kind) return row.name;
  return "?";
}

std::optional<FaultKind> FaultFromName(std::string_view name) {
  for (const auto& row : kFaultNames)
    if (row.name == name) return row.kind;
  return std::nullopt;
}

struct ProtocolPeer::HeldPage {
  std::uint16_t number = 0;
  std::array<std::uint8_t, js::begin_page::kSize> beginPage{};
  js::BeginPage setup;
  PageImage image;
  std::optional<bc::PageDecoder> decoder;  // while its band data arrive and decode without fault
  std::size_t bandBytes = 0;
  std::size_t rowsDecoded = 0;
  bool beganData = false;
  bool dataEnded = false;  // the page-end code 'B' was read
  bool complete = false;   // KVD_EndPage was read
  bool lastPageAnnounced = false;
  std::string fault;
  int stage = kWaiting;
  std::uint64_t pickedAt = 0;

  bool Handshake() const { return beginPage[js::begin_page::kHandshake] == 1; }
  unsigned Source() const { return beginPage[js::begin_page::kEngineSource]; }
  void Fault(std::string what) {
    if (fault.empty()) fault = std::move(what);
    decoder.reset();
  }
};

ProtocolPeer::ProtocolPeer() = default;
ProtocolPeer::~ProtocolPeer() = default;

namespace {

// The page bitmap for a setup the device can hold; the reason in `why` otherwise. Resolution code:
// bits 0-1 and 4-5 are the horizontal and vertical shifts up from 300 dpi (at most 1 on this device).
bool SetUpImage(const js::BeginPage& s, std::uint8_t code, PageImage& image, std::string& why) {
  const unsigned hShift = code & 3, vShift = (code >> 4) & 3;
  if (hShift > 1 || vShift > 1 || (code & 0xCC) != 0) {
    why = "resolution code " + std::to_string(code);
    return false;
  }
  const unsigned hDpi = 300u << hShift, vDpi = 300u << vShift;
  if (s.line_bytes == 0 || s.line_bytes % 4 != 0 || s.line_bytes > MaxLineBytes(hDpi)) {
    why = "line bytes " + std::to_string(s.line_bytes) + " at " + std::to_string(hDpi) + " dpi";
    return false;
  }
  if (s.Rows() > MaxRows(vDpi)) {
    why = std::to_string(s.Rows()) + " rows at " + std::to_string(vDpi) + " dpi";
    return false;
  }
  try {
    image.bits.assign(std::size_t(s.line_bytes) * s.Rows(), 0);
  } catch (const std::bad_alloc&) {
    why = "no memory for the page";
    return false;
  }
  image.line_bytes = s.line_bytes;
  image.rows = s.Rows();
  image.dpi = hDpi;
  return true;
}

}  // namespace

// ---- page records ---------------------------------------------------------------------------------------

void ProtocolPeer::Record(std::span<const std::uint8_t> packet) {
  const std::uint16_t code = LoadLe16(packet.data());
  HeldPage* open = !held_.empty() && !held_.back()->complete ? held_.back().get() : nullptr;
  switch (code) {
    case js::KVD_BEGIN_PAGE: {
      if (open) {
        open->Fault("a new page began before KVD_EndPage");
        open->complete = true;
      }
      if (held_.size() >= kMaxHeldPages) {
        ++protocolErrors_;
        return;
      }
      auto page = std::make_unique<HeldPage>();
      page->number = nextNumber_++;
      std::copy_n(packet.begin(), std::min(packet.size(), page->beginPage.size()), page->beginPage.begin());
      if (auto setup = js::DecodeBeginPage(packet)) {
        page->setup = *setup;
        std::string why;
        if (SetUpImage(page->setup, page->beginPage[js::begin_page::kResolution], page->image, why))
          page->decoder.emplace(page->image.bits, page->image.line_bytes, page->image.rows);
        else
          page->Fault("unusable page setup: " + why);
      } else {
        page->Fault("KVD_BeginPage of " + std::to_string(packet.size()) + " bytes");
      }
      held_.push_back(std::move(page));
      changed_ = true;
      return;
    }
    case js::KVD_BEGIN_DATA:
      if (open) open->beganData = true;
      return;
    case js::KVD_VIDEO_DATA: {
      if (!open) return;  // the rest of a page dropped by a pause or restart
      const auto data = packet.subspan(js::video_data::kData);
      open->bandBytes += data.size();
      if (!open->decoder || open->dataEnded) return;
      const bc::PageDecoder::Result r = open->decoder->DecodeBlock(data);
      open->rowsDecoded = open->decoder->rows_done();
      if (r.page_end)
        open->dataEnded = true;
      else if (r.error != bc::DecodeError::None)
        open->Fault(std::string(bc::DecodeErrorText(r.error)) + " in row " + std::to_string(open->rowsDecoded + 1));
      return;
    }
    case js::KVD_END_PAGE:
      if (!open) return;
      open->complete = true;
      if (open->decoder && !open->decoder->full())
        open->Fault("the band data end after " + std::to_string(open->rowsDecoded) + " of " +
                    std::to_string(open->image.rows) + " rows");
      open->decoder.reset();
      changed_ = true;
      return;
    default: return;  // the job commands are not the mechanism's
  }
}

void ProtocolPeer::LastPageAnnounced() {
  held_.back()->lastPageAnnounced = true;
  changed_ = true;
}

// ---- page memory ----------------------------------------------------------------------------------------

// Busy: the pages not yet printing hold more band data than the memory takes, and one of them is an
// older page that will free its share once printed (a page alone in memory may exceed it).
std::uint8_t ProtocolPeer::HoldBits() const {
  std::uint8_t b = state_.holdBits & (RS_HOLD_RECORDS | RS_HOLD_BAND_DATA);
  std::size_t bytes = 0;
  bool older = false;
  for (const auto& p : held_) {
    if (p->stage >= kPrinting) continue;
    bytes += p->bandBytes;
    if (p->complete) older = true;
  }
  const bool arriving = !held_.empty() && !held_.back()->complete;
  if (arriving && older && bytes > state_.pageMemoryBytes) b |= RS_HOLD_RECORDS | RS_HOLD_BAND_DATA;
  if (arriving) {
    const HeldPage& p = *held_.back();
    if (p.Handshake() && p.beganData && !p.lastPageAnnounced) b |= RS_HOLD_RECORDS;
  }
  return b;
}

bool ProtocolPeer::PageMemoryFull() const {
  const auto waiting = std::count_if(held_.begin(), held_.end(), [](const auto& p) { return p->stage < kPrinting; });
  return std::size_t(waiting) >= state_.pageSlots;
}

// Busy with earlier work: a page is on its way through the mechanism, or a whole page waits to be
// picked. A mechanism that stands because the page it picks next has no paper is not busy: it waits
// for the user.
bool ProtocolPeer::MechanismBusy() const {
  const bool moving = std::any_of(held_.begin(), held_.end(), [](const auto& p) { return p->stage != kWaiting; });
  if (moving) return true;
  const bool waiting = std::any_of(held_.begin(), held_.end(), [](const auto& p) { return p->complete; });
  return waiting && !StandsForPaper();
}

// The next page to pick is whole and its source is empty: the printer is out of paper for it, even
// while another source still has paper.
bool ProtocolPeer::StandsForPaper() const {
  for (const auto& p : held_) {
    if (p->stage != kWaiting) continue;
    return p->complete && printingEnabled_ && !paused_ &&
           (state_.PaperPresentByte() & status_reply::SourceBit(p->Source())) == 0;
  }
  return false;
}

void ProtocolPeer::DropUndelivered(bool keepPicked) {
  const auto n = held_.size();
  std::erase_if(held_, [&](const auto& p) { return !keepPicked || p->stage == kWaiting; });
  if (held_.size() != n) changed_ = true;
  nextNumber_ = std::uint16_t((held_.empty() ? counters_[3] : held_.back()->number) + 1);
}

void ProtocolPeer::Restart(std::uint16_t page) {
  DropUndelivered();
  counters_.fill(page);
  if (reportedCounters_) reportedCounters_->fill(page);
  nextNumber_ = std::uint16_t(page + 1);
  paused_ = false;
  changed_ = true;
}

// ---- the mechanism --------------------------------------------------------------------------------------

bool ProtocolPeer::Halted() const {
  const auto& s = state_;
  return s.jam || s.coverOpen || s.deviceError || s.printerError || s.noCartridge || s.powerSave || offline_;
}

bool ProtocolPeer::CanPick(const HeldPage& page) const {
  return page.complete && printingEnabled_ && !paused_ && !Halted() &&
         (state_.PaperPresentByte() & status_reply::SourceBit(page.Source())) != 0;
}

// While the mechanism stands, the pages in it wait: their times move on by the time it stood.
void ProtocolPeer::HaltChangeLocked(bool wasHalted, std::uint64_t now) {
  const bool halted = Halted();
  if (!wasHalted && halted) {
    haltedSince_ = now;
  } else if (wasHalted && !halted && haltedSince_) {
    const std::uint64_t stood = now - std::min(now, *haltedSince_);
    for (auto& p : held_)
      if (p->stage != kWaiting) p->pickedAt += stood;
    lastPick_ += stood;
    haltedSince_.reset();
  }
}

void ProtocolPeer::ApplyFault(const PageFault& fault, bool on) {
  auto& s = state_;
  switch (fault.kind) {
    case FaultKind::PaperOut:
      if (on)
        s.SetPaper(fault.source, false);
      else
        s.SetPaper(fault.source, true);
      break;
    case FaultKind::Jam: s.jam = on; break;
    case FaultKind::CoverOpen: s.coverOpen = on; break;
    case FaultKind::TonerEmpty: s.tonerEmpty = on; break;
    case FaultKind::WasteTonerFull: s.wasteTonerFull = on; break;
    case FaultKind::PowerSave: s.powerSave = on; break;
    case FaultKind::Offline: offline_ = on; break;
    case FaultKind::FailedWrites: failWrites_ = on ? fault.count : 0; break;
    case FaultKind::ShortWrites: shortWrites_ = on ? fault.count : 0; break;
    case FaultKind::FailedReads: failReads_ = on ? fault.count : 0; break;
    case FaultKind::ShortReads: shortReads_ = on ? fault.count : 0; break;
    case FaultKind::CounterJump:
      if (on)
        reportedCounters_ = counters_;
      else
        reportedCounters_.reset();
      break;
  }
  changed_ = true;
}

void ProtocolPeer::StrikeFaults(std::uint16_t page, bool fed, std::uint64_t at) {
  for (auto& f : faults_) {
    if (f.struck || f.fault.page != page || (f.fault.kind == FaultKind::Jam) != fed) continue;
    f.struck = true;
    ApplyFault(f.fault, true);
    if (f.fault.clearAfter != 0) f.clearAt = at + f.fault.clearAfter;
  }
}

// Runs the mechanism's events up to `now` in time order: picks, feeds, printing, deliveries, and the
// faults that clear by themselves. A pick happens no earlier than the last time the mechanism was
// brought up to date, since whatever allowed it (a whole page, the enable, a cleared fault) came after.
void ProtocolPeer::AdvanceTo(std::uint64_t now) {
  std::uint64_t from = std::max(lastAdvance_, haltedSince_.value_or(0));
  if (now < from) now = from;
  for (;;) {
    enum class Event { None, Clear, Pick, Step } event = Event::None;
    std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
    PlannedFault* fault = nullptr;
    HeldPage* page = nullptr;
    for (auto& f : faults_) {
      if (f.struck && !f.cleared && f.fault.clearAfter != 0 && f.clearAt < at) {
        at = f.clearAt;
        event = Event::Clear;
        fault = &f;
      }
    }
    if (!Halted()) {
      const auto& t = state_.timing;
      for (auto& p : held_) {
        if (p->stage == kWaiting) continue;
        const std::uint32_t after = p->stage == kStarted ? t.fed : p->stage == kFed ? t.printing : t.delivered;
        if (p->pickedAt + after < at) {
          at = p->pickedAt + after;
          event = Event::Step;
          page = p.get();
        }
      }
      for (auto& p : held_) {
        if (p->stage != kWaiting) continue;
        if (CanPick(*p)) {
          const std::uint64_t when = std::max(from, picked_ ? lastPick_ + t.pagePeriod : 0);
          if (when < at) {
            at = when;
            event = Event::Pick;
            page = p.get();
          }
        }
        break;  // pages are picked in order
      }
    }
    if (event == Event::None || at > now) break;
    from = std::max(from, at);
    const bool wasHalted = Halted();
    switch (event) {
      case Event::None: break;
      case Event::Clear:
        ApplyFault(fault->fault, false);
        fault->cleared = true;
        break;
      case Event::Pick:
        StrikeFaults(page->number, false, at);
        if (!CanPick(*page)) break;  // a fault struck as it was about to be picked
        page->stage = kStarted;
        page->pickedAt = at;
        lastPick_ = at;
        picked_ = true;
        ++counters_[0];
        changed_ = true;
        break;
      case Event::Step:
        if (page->stage == kStarted) {
          StrikeFaults(page->number, true, at);
          if (state_.jam) {
            // The sheet jams as it is fed: it and every page behind it are lost.
            auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& p) { return p.get() == page; });
            counters_[0] = std::uint16_t(page->number - 1);
            nextNumber_ = page->number;
            held_.erase(it, held_.end());
            changed_ = true;
            break;
          }
          ++counters_[1];
          page->stage = kFed;
        } else if (page->stage == kFed) {
          ++counters_[2];
          page->stage = kPrinting;
        } else {
          ++counters_[3];
          PrintedPage out;
          out.sequence = ++printed_;
          out.number = page->number;
          out.setup = page->setup;
          out.resolutionCode = page->beginPage[js::begin_page::kResolution];
          out.paperCode = page->beginPage[js::begin_page::kEnginePaper];
          out.source = page->beginPage[js::begin_page::kEngineSource];
          out.setupByte = page->beginPage[js::begin_page::kEngineSetup];
          out.image = std::move(page->image);
          out.rowsDecoded = page->rowsDecoded;
          out.bandBytes = page->bandBytes;
          out.fault = std::move(page->fault);
          outbox_.push_back(std::move(out));
          held_.erase(std::find_if(held_.begin(), held_.end(), [&](const auto& p) { return p.get() == page; }));
        }
        changed_ = true;
        break;
    }
    HaltChangeLocked(wasHalted, at);
  }
  lastAdvance_ = std::max(lastAdvance_, now);
}

void ProtocolPeer::DeliverPending(std::unique_lock<std::mutex>& lock) {
  if (outbox_.empty()) return;
  std::vector<PrintedPage> pages = std::move(outbox_);
  outbox_.clear();
  auto sink = pageSink_;
  const std::string folder = pageFolder_;
  const bool pbm = pagePbm_;
  lock.unlock();
  for (auto& p : pages) {
    if (!folder.empty() && p.image.rows != 0) {
      const std::string base = folder + "/page-" + std::to_string(p.sequence);
      p.files.push_back(WritePng(p.image, base + ".png") ? base + ".png" : "cannot write " + base + ".png");
      if (pbm) p.files.push_back(WritePbm(p.image, base + ".pbm") ? base + ".pbm" : "cannot write " + base + ".pbm");
    }
    if (sink) sink(p);
  }
}

// ---- test controls ------------------------------------------------------------------------------------

void ProtocolPeer::SetPageSink(std::function<void(const PrintedPage&)> sink) {
  std::lock_guard deliver(deliverMutex_);
  std::lock_guard lock(mutex_);
  pageSink_ = std::move(sink);
}

void ProtocolPeer::WritePagesTo(std::string folder, bool pbm) {
  std::lock_guard deliver(deliverMutex_);
  std::lock_guard lock(mutex_);
  pageFolder_ = std::move(folder);
  pagePbm_ = pbm;
}

void ProtocolPeer::PlanFault(const PageFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({fault});
}

void ProtocolPeer::ClearFault(FaultKind kind) {
  std::lock_guard deliver(deliverMutex_);
  std::unique_lock lock(mutex_);
  const std::uint64_t now = tova::clock::Now();
  AdvanceTo(now);
  const bool wasHalted = Halted();
  for (auto& f : faults_) {
    if (f.fault.kind != kind || !f.struck || f.cleared) continue;
    ApplyFault(f.fault, false);
    f.cleared = true;
  }
  if (kind == FaultKind::PaperOut) {
    state_.SetPaper(0, true);
    state_.SetPaper(1, true);
  } else {
    ApplyFault({.kind = kind}, false);
  }
  HaltChangeLocked(wasHalted, now);
  DeliverPending(lock);
}

void ProtocolPeer::Tick() {
  std::lock_guard deliver(deliverMutex_);
  std::unique_lock lock(mutex_);
  AdvanceTo(tova::clock::Now());
  DeliverPending(lock);
}

std::size_t ProtocolPeer::PagesInMemory() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t ProtocolPeer::PagesPrinted() const {
  std::lock_guard lock(mutex_);
  return printed_;
}

}  // namespace tova::emulator
