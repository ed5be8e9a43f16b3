// A saved job stream through the engine manager to the emulated VX-20.
#include "engine_job.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "emulator/port_device.h"
#include "engine/engine_table.h"
#include "jobstream_format.h"
#include "testbed.h"
#include "tova/bytes.h"
#include "win/clock.h"
#include "win/kernel.h"
#include "win/module.h"
#include "win/parport.h"
#include "win/portmonitors.h"
#include "win/simport.h"
#include "win/spooler.h"
#include "win/sync.h"
#include "win/text.h"
#include "win/thread.h"

namespace tova::demo {

namespace js = tova::jobstream;
namespace em = tova::emulator;

namespace {

// VirtualAlloc's allocation types, as the language monitor passes them to EMON_Alloc.
constexpr DWORD kMemCommit = 0x1000;
constexpr DWORD kMemReserve = 0x2000;
constexpr DWORD kMemRelease = 0x8000;
// The language monitor reserves this much per page and commits what the page takes.
constexpr SIZE_T kPageReserve = kMaxPageBuffer;

// Given to both the port manager's InitializeMonitorEx and the engine's EMON_Init.
constexpr char16_t kMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";
constexpr char16_t kPrinterName[] = u"VX-20";

struct BitName {
  DWORD bit;
  const char* name;
};
// The order here is the order of the names in a status line.
constexpr BitName kStatusNames[] = {
    {PST_PAUSED, "paused"},
    {PST_NO_CARTRIDGE, "no cartridge"},
    {PST_ENGINE_INTERRUPTIBLE, "other job (interruptible)"},
    {PST_ENGINE_OTHER_JOB, "other job"},
    {PST_ERROR_FLAG, "error"},
    {PST_TONER_EMPTY, "toner empty"},
    {PST_WASTE_TONER_FULL, "waste toner full"},
    {PST_PLEASE_WAIT, "please wait"},
    {PST_FUSER_ERROR, "fuser error"},
    {PST_POWER_SAVE, "power save"},
    {PST_CLEANING, "cleaning"},
    {PST_HOST_MEMORY_LOW, "host memory low"},
    {PST_PAGE_STOPPED, "page stopped"},
    {PST_SOURCE_EMPTY, "source empty"},
    {PST_OUT_OF_PAPER, "out of paper"},
    {PST_PAPER_MISMATCH, "paper mismatch"},
    {PST_BAD_PAPER_SIZE, "bad paper size"},
    {PST_TONER_MIXING, "toner mixing"},
    {PST_DEVICE_ERROR, "device error"},
    {PST_COVER_OPEN, "cover open"},
    {PST_PAPER_JAM, "paper jam"},
    {PST_PRINTER_ERROR, "printer error"},
    {PST_DEVICE_BUSY, "device busy"},
    {PST_INCOMPATIBLE, "incompatible"},
    {PST_COMM_ERROR, "communication error"},
    {PST_NETWORK_ERROR, "network error"},
    {PST_PORT_BUSY, "port busy"},
    {PST_UNSUPPORTED_PORT, "unsupported port"},
};
constexpr BitName kJobNames[] = {
    {JS_DOC_STARTED, "document"}, {JS_ACTIVE, "printing"},     {JS_CANCELLING, "cancelling"},
    {JS_ENDED, "ended"},          {JS_COMPLETED, "completed"}, {JS_CANCELLED, "cancelled"},
};

// Joins the names of the set bits in table order: JS_DOC_STARTED with JS_ACTIVE gives "document,
// printing". Bits missing from the table add nothing, so a word made only of such bits reads as
// `none`.
std::string Names(DWORD word, std::span<const BitName> names, const char* none) {
  std::string text;
  for (const auto& n : names) {
    if (!(word & n.bit)) continue;
    if (!text.empty()) text += ", ";
    text += n.name;
  }
  return text.empty() ? none : text;
}

}  // namespace

// Matches the exact lower-case names that PortName gives back; anything else is no port.
std::optional<PortChoice> PortFromName(std::string_view name) {
  if (name == "lpt1") return PortChoice::Lpt1;
  if (name == "usb") return PortChoice::Usb;
  if (name == "network") return PortChoice::Network;
  return std::nullopt;
}

// The spooler knows the port by this name: it is added, connected, opened and disconnected under
// it, so all of these steps must take it from here.
std::u16string PortNameOf(PortChoice port) {
  switch (port) {
    case PortChoice::Lpt1: return u"LPT1:";
    case PortChoice::Usb: return u"USB001";
    case PortChoice::Network: return u"NET_VX20";
  }
  return u"";
}

// Builds the link from the printer inwards: the peer behind the peripheral, the peripheral on the
// port, the port in the system, and the driver last, when there is something for it to find. After
// a failure the parts already made stay in the members for Disconnect.
bool Lpt1Link::Connect(em::ProtocolPeer& peer, std::string* error) {
  peripheral_ = std::make_shared<em::Ieee1284Peripheral>();
  parallel_ = std::make_shared<sim::ParallelPort>();
  em::ConnectToParallelInterface(peer, *peripheral_);
  parallel_->Attach(peripheral_);
  if (kernel::AddSystemParallelPort(0, parallel_) != STATUS_SUCCESS ||
      kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver_) != STATUS_SUCCESS) {
    *error = "the parallel-port driver TOVM2LP does not start: " + LastLoaderMessage();
    return false;
  }
  return true;
}

// Undoes Connect from the driver outwards, so the driver is unloaded while its port still exists.
// Each part is checked and then cleared, which makes a second call, or one after a failed Connect,
// harmless.
void Lpt1Link::Disconnect() {
  if (driver_) kernel::UnloadDriver(driver_);
  driver_ = nullptr;
  if (parallel_) kernel::RemoveSystemParallelPort(0);
  parallel_.reset();
  if (peripheral_) peripheral_->SetSink(nullptr);
  peripheral_.reset();
}

std::string_view PortName(PortChoice port) {
  switch (port) {
    case PortChoice::Lpt1: return "lpt1";
    case PortChoice::Usb: return "usb";
    case PortChoice::Network: return "network";
  }
  return "?";
}

// Zero words are asked for as packets of their own, so that Packet can keep those inside a page
// and the page buffer stays byte for byte what the stream held.
JobStreamSplitter::JobStreamSplitter(PageSink onPage) : onPage_(std::move(onPage)), assembler_({.zero_words = true}) {}

// Keeps the reason as well as returning it: once a stream has failed, later calls of Feed and
// Finish repeat this first failure instead of reading on.
bool JobStreamSplitter::Fail(std::string* error, const std::string& why, std::uint64_t at) {
  failure_ = why + " at byte " + std::to_string(at);
  *error = failure_;
  return false;
}

// Takes pieces of any size, cut anywhere. Each step consumes some of the bytes and completes at
// most one packet; a packet cut by the end of a piece waits in the assembler for the next call.
bool JobStreamSplitter::Feed(std::span<const std::uint8_t> bytes, std::string* error) {
  while (!bytes.empty()) {
    if (!failure_.empty()) {
      *error = failure_;
      return false;
    }
    const js::PacketAssembler::Step step = assembler_.Push(bytes);
    bytes = bytes.subspan(step.consumed);
    if (step.packet && !Packet(*step.packet, error)) return false;
    if (step.error != js::PacketError::None)
      return Fail(error, std::string(js::PacketErrorText(step.error)), step.error_offset);
  }
  // Reached without entering the loop when the piece is empty, so an earlier failure is reported
  // then too.
  if (!failure_.empty()) *error = failure_;
  return failure_.empty();
}

bool JobStreamSplitter::Packet(const js::Packet& p, std::string* error) {
  // Zero words carry nothing: kept inside a page as they came, dropped between pages; a stream that
  // starts with them is not a job.
  if (p.IsZeroWord() && !beginJob_.empty() && !inPage_) return true;
  // Zero words between pages have returned above, so they may still follow KVD_EndJob; any other
  // packet may not.
  if (ended_) return Fail(error, "data after KVD_EndJob", p.offset);
  if (beginJob_.empty()) {
    if (p.kind != js::KVD_BEGIN_JOB || !js::HasJobSignature(p.bytes))
      return Fail(error, "the stream does not start with KVD_BeginJob", p.offset);
    // Kept apart from the pages: page buffers do not contain it, and it goes to the engine through
    // SetJobInfo.
    beginJob_.assign(p.bytes.begin(), p.bytes.end());
    return true;
  }
  switch (p.kind) {  // a zero word (kind 0) inside a page is kept like any packet
    case js::KVD_BEGIN_JOB: return Fail(error, "a second KVD_BeginJob (one job per stream)", p.offset);
    case js::KVD_PAGE_INFO: {
      if (inPage_) return Fail(error, "KVD_PageInfo inside a page", p.offset);
      // The size is checked before the copies field is read from the packet.
      if (p.bytes.size() < js::page_info::kSize) return Fail(error, "a short KVD_PageInfo", p.offset);
      inPage_ = true;
      pageOffset_ = p.offset;
      // The page buffer begins with the KVD_PageInfo packet itself, replacing whatever the buffer
      // held before.
      page_.assign(p.bytes.begin(), p.bytes.end());
      const std::uint32_t copies = LoadLe32(p.bytes.data() + js::page_info::kCopies);
      // Counts printed sheets, not page buffers: pages with copies 0, 3 and 1 add 1 + 3 + 1, so 5
      // pages are expected from 3 buffers.
      expectedPages_ += copies == 0 ? 1 : copies;
      return true;
    }
    case js::KVD_END_JOB:
      if (inPage_) return Fail(error, "KVD_EndJob inside a page", p.offset);
      ended_ = true;
      return true;
    default: break;
  }
  if (!inPage_) return Fail(error, std::string(js::KindName(p.kind)) + " outside a page", p.offset);
  // Tested before the bytes are added, so the buffer never grows past kMaxPageBuffer. The same
  // figure is the address range reserved per page when printing, so a page that passes here fits
  // that range.
  if (page_.size() + p.bytes.size() > kMaxPageBuffer)
    return Fail(error,
                "page " + std::to_string(pages_ + 1) + " (from byte " + std::to_string(pageOffset_) +
                    ") is larger than the " + std::to_string(kMaxPageBuffer >> 20) + " MB a page buffer may have",
                p.offset);
  page_.insert(page_.end(), p.bytes.begin(), p.bytes.end());
  // The end packet has already been added, so a finished buffer runs from KVD_PageInfo through
  // KVD_JC_EndPage, both included.
  if (p.kind != js::KVD_JC_END_PAGE) return true;
  inPage_ = false;
  ++pages_;
  // The sink writes its reason straight into `failure_`, which stops the splitter for good. The
  // span it gets is valid only during the call, because the buffer is reused for the next page.
  if (onPage_ && !onPage_(page_, &failure_)) {
    if (failure_.empty()) failure_ = "page " + std::to_string(pages_) + " was not taken";
    *error = failure_;
    return false;
  }
  page_.clear();
  return true;
}

// Must follow the last Feed, since only here does a missing end become an error. A stream cut
// inside its first packet is reported as truncated rather than empty, because that test comes
// first.
bool JobStreamSplitter::Finish(std::string* error) {
  if (!failure_.empty()) {
    *error = failure_;
    return false;
  }
  if (assembler_.InsidePacket())
    return Fail(error, std::string(js::PacketErrorText(js::PacketError::TruncatedBody)), assembler_.packet_offset());
  if (beginJob_.empty()) {
    failure_ = *error = "an empty stream";
    return false;
  }
  // Also catches a stream that stops inside a page, as KVD_EndJob is accepted only between pages.
  if (!ended_) return Fail(error, "the stream ends without KVD_EndJob", assembler_.offset());
  return true;
}

bool SplitJobStream(std::span<const std::uint8_t> stream, SplitJob* job, std::string* error) {
  *job = SplitJob{};
  // Each page is copied, as the splitter clears its buffer after the call. If the stream fails
  // later, the pages read so far stay in `job` while its other fields keep their defaults.
  JobStreamSplitter splitter([job](std::span<const std::uint8_t> page, std::string*) {
    job->pages.emplace_back(page.begin(), page.end());
    return true;
  });
  if (!splitter.Feed(stream, error) || !splitter.Finish(error)) return false;
  job->beginJob = splitter.beginJob();
  job->expectedPages = splitter.expectedPages();
  return true;
}

// Wraps the one page in a small job of its own, the given KVD_BeginJob before it and a made-up
// KVD_EndJob after it, so that the printer's job reader can judge it as a whole stream. Empty when
// the reader finds no fault from the page's start on.
std::string PageBufferFault(std::span<const std::uint8_t> beginJob, std::span<const std::uint8_t> page) {
  em::JobReader reader({.keep_pages = false});
  reader.Feed(beginJob);
  reader.Feed(page);
  // A packet that is nothing but its head: the length field gives the head's own size and the
  // other bytes stay zero.
  std::uint8_t endJob[js::kHeadSize] = {};
  StoreLe16(endJob + js::kHeadKind, js::KVD_END_JOB);
  StoreLe16(endJob + js::kHeadLength, js::kHeadSize);
  reader.Feed(endJob);
  reader.Finish();
  for (const em::Diagnostic& d : reader.report().errors) {
    // Offsets in the page buffer, not in the reader's stream.
    if (d.offset < beginJob.size()) continue;
    // Only the first such fault is told. With a KVD_BeginJob of 64 bytes, a fault at offset 100 of
    // the reader's stream is byte 36 of the page buffer.
    return std::string(em::JobErrorName(d.error)) + (d.detail.empty() ? "" : ": " + d.detail) + " (byte " +
           std::to_string(d.offset - beginJob.size()) + " of the page buffer)";
  }
  return "";
}

// Run::Callback compares this text with the previous one to drop repeats, so whatever is put into
// the line also decides which status blocks are shown as news.
std::string DescribeStatus(const StatusBlock& b) {
  std::string line = "status: " + Names(b.statusWord, kStatusNames, "ready");
  line += " | job: " + Names(b.engineState, kJobNames, "none");
  line += " | pages fed " + std::to_string(b.pagesFed) + ", delivered " + std::to_string(b.pagesDelivered) + " of " +
          std::to_string(b.expectedPages);
  static constexpr const char* kPageStates[] = {"", ", picked", ", fed"};
  // The state comes from the block, so it is checked before it indexes the table; state 0 and
  // unknown states add nothing.
  if (b.pageState < 3) line += kPageStates[b.pageState];
  return line;
}

namespace {

// Everything one run sets up, torn down in reverse order.
class Run {
 public:
  // Only a reference is kept, so the options must outlive the Run.
  explicit Run(const EngineJobOptions& o) : options_(o) {}
  ~Run() { TearDown(); }

  void Print(const StreamSource& source);
  void TearDown();
  // After TearDown: no thread reports any more.
  EngineJobResult TakeResult() { return std::move(result_); }

 private:
  bool SetUp(std::string* error);
  bool ConnectPrinter(std::string* error);
  static int Callback(void* context, const StatusBlock* block);
  void OnPage(const em::PrintedPage& page);
  std::string WaitForEnd(std::uint32_t expectedPages);

  const EngineJobOptions& options_;
  std::u16string portName_;
  std::shared_ptr<em::ProtocolPeer> peer_ = std::make_shared<em::ProtocolPeer>();
  Lpt1Link lpt1_;
  std::shared_ptr<em::StreamPortDevice> device_;
  HMODULE portManager_ = nullptr, engineModule_ = nullptr;
  MONITOR monitor_{};
  EngineManagerTable engines_{};
  HANDLE port_ = nullptr, engine_ = nullptr;
  // Set once the process's clock has been switched, so TearDown puts the real clock back only when
  // this run replaced it.
  bool virtualClock_ = false;

  // Guards the result, the last line and the two flags below against the page, record and status
  // callbacks.
  std::mutex mutex_;
  EngineJobResult result_;
  std::string lastLine_;
  bool submitted_ = false;  // the job has been given to the engine
  bool jobEnded_ = false;   // since then, a block showed the engine's job run ended
};

// Builds the chain from the far end: machine, clock, printer, installed driver, port manager,
// port, engine. It returns at the first failure and leaves the parts made so far to TearDown,
// which skips those still null.
bool Run::SetUp(std::string* error) {
  portName_ = PortNameOf(options_.port);
  if (!testbed::MakeMachineRoot(options_.root, error)) return false;
  clock::UseVirtualClock(0);
  virtualClock_ = true;
  // Faults and sinks are in place before the printer is connected, so nothing it does can come too
  // early for them.
  for (const auto& f : options_.faults) peer_->PlanFault(f);
  peer_->SetPageSink([this](const em::PrintedPage& p) { OnPage(p); });
  if (!options_.outDir.empty()) peer_->WritePagesTo(options_.outDir.string(), options_.pbm);
  // Counts page starts as they reach the printer, apart from the pages it delivers: a page that
  // starts but never comes out shows only here.
  peer_->SetRecordSink([this](std::span<const std::uint8_t> record) {
    if (LoadLe16(record.data()) != js::KVD_BEGIN_PAGE) return;
    std::lock_guard lock(mutex_);
    ++result_.pagesReceived;
  });
  if (!ConnectPrinter(error)) return false;
  if (!testbed::InstallVx20({.printerName = kPrinterName, .portName = portName_}, error)) return false;

  portManager_ = LoadLibraryW(u"TOVM2PTN");
  if (!portManager_) {
    *error = "TOVM2PTN does not load: " + LastLoaderMessage();
    return false;
  }
  // Fills `monitor_`, the table through which the port is opened and closed. The key is copied
  // into a string because the call takes a writable pointer.
  auto initMonitor = reinterpret_cast<BOOL (*)(LPWSTR, MONITOR*)>(GetProcAddress(portManager_, "InitializeMonitorEx"));
  std::u16string key = kMonitorKey;
  if (!initMonitor || !initMonitor(key.data(), &monitor_)) {
    *error = "the port manager does not start";
    return false;
  }
  engineModule_ = LoadLibraryW(u"TOVM2EMN");
  if (!engineModule_) {
    *error = "TOVM2EMN does not load: " + LastLoaderMessage();
    return false;
  }
  auto initEngine = reinterpret_cast<PFN_EMON_Init>(GetProcAddress(engineModule_, "EMON_Init"));
  if (!initEngine || !initEngine(key.c_str(), &engines_)) {
    *error = "TOVM2EMN has no EMON_Init";
    return false;
  }
  std::u16string port = portName_, printer = kPrinterName;
  // On USB and network the port manager is handed the spooler's monitor for the port; on LPT1 it
  // gets none.
  MONITOR* wrapped = options_.port == PortChoice::Lpt1 ? nullptr : spooler::PortMonitorFor(portName_);
  if (!monitor_.pfnOpenPortEx(port.data(), printer.data(), &port_, wrapped)) {
    *error = "the port manager cannot open " + ToUtf8(portName_) + " (error " + std::to_string(GetLastError()) + ")";
    // A failed open may have left something in the handle; cleared, it is not closed by TearDown.
    // The engine's handle below is treated the same way.
    port_ = nullptr;
    return false;
  }
  // `this` comes back as the callback's context, so status blocks may arrive from here on, before
  // any job has been given.
  if (!engines_.Open(port.c_str(), port_, &monitor_, &engine_, this, Callback, printer.c_str())) {
    *error = "the engine does not open (error " + std::to_string(GetLastError()) + ")";
    engine_ = nullptr;
    return false;
  }
  return true;
}

bool Run::ConnectPrinter(std::string* error) {
  switch (options_.port) {
    case PortChoice::Lpt1: return lpt1_.Connect(*peer_, error);
    case PortChoice::Usb:
      device_ = std::make_shared<em::StreamPortDevice>();
      // The peer is attached before the port is connected, so the device has a printer behind it
      // from the start.
      device_->AttachPeer(peer_);
      if (!spooler::AddPortForMonitor(portName_, spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE)) {
        *error = "the USB port cannot be added";
        return false;
      }
      spooler::ConnectUsbPort(portName_, device_);
      return true;
    case PortChoice::Network:
      device_ = std::make_shared<em::StreamPortDevice>();
      device_->AttachPeer(peer_);
      if (!em::ConnectCompliantNetworkPort(portName_, device_) ||
          !spooler::AddPortForMonitor(portName_, em::kCompliantNetworkMonitorName, u"Network", PORT_TYPE_WRITE)) {
        *error = "the network port cannot be connected";
        return false;
      }
      return true;
  }
  return false;
}

// The order matters: the engine is closed before the port it was given, both before the modules
// whose code closes them are freed, and the printer goes after its users. Each handle is cleared,
// so the destructor's second call finds nothing to do.
void Run::TearDown() {
  if (engine_) engines_.Close(engine_);
  engine_ = nullptr;
  if (port_) monitor_.pfnClosePort(port_);
  port_ = nullptr;
  if (engineModule_) FreeLibrary(engineModule_);
  engineModule_ = nullptr;
  if (portManager_) FreeLibrary(portManager_);
  portManager_ = nullptr;
  lpt1_.Disconnect();
  if (device_) spooler::DisconnectPort(portName_);
  device_.reset();
  peer_->SetPageSink(nullptr);
  if (virtualClock_) clock::UseRealClock();
  virtualClock_ = false;
}

int Run::Callback(void* context, const StatusBlock* block) {
  auto* self = static_cast<Run*>(context);
  std::string line = DescribeStatus(*block);
  std::function<void(const std::string&)> show;
  {
    std::lock_guard lock(self->mutex_);
    self->result_.lastStatus = block->statusWord;
    self->result_.lastState = block->engineState;
    // An ending job may show its cancellation only briefly: a cleared error drops the bit again.
    if (block->engineState & JS_CANCELLED) self->result_.cancelled = true;
    // An ended state seen before submission says nothing about this job and must not stop the
    // wait.
    if ((block->engineState & JS_ENDED) && self->submitted_) self->jobEnded_ = true;
    // Repeats are dropped only after the state above has been recorded, so every block counts even
    // when its text is not new.
    if (line == self->lastLine_) return 1;
    self->lastLine_ = line;
    self->result_.statusLines.push_back(line);
    // The function is copied under the lock and called after it is released, so a slow caller's
    // function does not hold up the other callbacks or WaitForEnd.
    show = self->options_.onStatus;
  }
  if (show) show(line);
  return 1;
}

void Run::OnPage(const em::PrintedPage& page) {
  std::string line = "page " + std::to_string(page.sequence) + " delivered: " + std::to_string(page.image.width()) +
                     " x " + std::to_string(page.image.rows) + " dots at " + std::to_string(page.image.dpi) + " dpi, " +
                     std::to_string(page.image.BlackPixels()) + " black";
  if (!page.fault.empty()) line += "; FAULTY: " + page.fault;
  // An entry that starts with "cannot" is a message about a failed write; the others are names of
  // written files.
  for (const auto& file : page.files) line += (file.starts_with("cannot") ? "; " : ", wrote ") + file;
  std::function<void(const std::string&)> show;
  {
    std::lock_guard lock(mutex_);
    // Without keepPages the image is dropped, but an entry is still added for each page, because
    // the size of this list is the count of delivered pages that WaitForEnd and Print rely on.
    em::PrintedPage kept = options_.keepPages ? page : em::PrintedPage{};
    if (!options_.keepPages) {
      kept.sequence = page.sequence;
      kept.number = page.number;
      kept.fault = page.fault;
    }
    result_.pages.push_back(std::move(kept));
    show = options_.onPage;
  }
  if (show) show(line);
}

// Waits on the virtual clock until every expected page is delivered or the time limit has passed
// (then the job is cancelled); returns the reason when it did not end well.
std::string Run::WaitForEnd(std::uint32_t expectedPages) {
  const std::uint64_t limit = clock::Now() + options_.timeLimit;
  bool ended = false;  // seen one pass ago, so a page delivered with the job's end is counted
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Tested before `ended`. With 3 pages expected, 2 delivered and the job just ended, this
      // pass only notes the end; if page 3 arrives during the sleep, the next pass returns
      // success.
      if (result_.pages.size() >= expectedPages) return "";
      if (ended)
        return "the engine ended the job after " + std::to_string(result_.pages.size()) + " of " +
               std::to_string(expectedPages) + " pages";
      ended = jobEnded_;
    }
    // Checked after the count, so pages that are complete at the very limit still succeed. The
    // lock is already released here, which lets callbacks record pages during the sleep.
    if (clock::Now() >= limit) break;
    Sleep(1000);
  }
  engines_.Control(engine_, JOBREQ_CANCEL, 0);
  return "the job did not end within " + std::to_string(options_.timeLimit / 1000) + " s; cancelled";
}

// Why the engine refused a page: the printer's reading of the page when it finds a fault, else the
// engine's error.
std::string RefusalReason(DWORD error, std::span<const std::uint8_t> beginJob, std::span<const std::uint8_t> page) {
  // Only bad data is worth a second reading of the page; the other errors are not about its
  // contents.
  if (error == EMON_ERROR_BAD_DATA) {
    const std::string fault = PageBufferFault(beginJob, page);
    return fault.empty() ? "the engine cannot read the page buffer (error 0x20000004)" : fault;
  }
  if (error == ERROR_CANCELLED) return "the job was cancelled";
  if (error == EMON_ERROR_NO_DOC) return "no document is open on the engine (error 0x20000003)";
  if (error == EMON_ERROR_UNSUPPORTED_PORT) return "the engine does not support the port (error 0x20000005)";
  return "error " + std::to_string(error);
}

// Reads the source twice, first to check and count, then to print, so the source must be able to
// give the same stream again. Nothing is set up for a job that fails the first reading.
void Run::Print(const StreamSource& source) {
  EngineJobResult& r = result_;
  // A first reading checks the whole job and counts its pages (the engine is told the count before
  // the first page); only one page is held at a time.
  JobStreamSplitter check;
  const bool read = source([&](std::span<const std::uint8_t> piece) { return check.Feed(piece, &r.error); }, &r.error);
  // The return value alone is not enough: the source for a stream in memory ignores what `take`
  // answers and returns true, so the error text is tested as well.
  if (!read || !r.error.empty() || !check.Finish(&r.error)) return;
  const std::vector<std::uint8_t> beginJob = check.beginJob();
  const std::uint32_t expectedPages = check.expectedPages();
  if (!options_.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.outDir, ec);
  }
  if (!SetUp(&r.error)) return;
  const std::uint64_t start = clock::Now();

  std::u16string document = u"Job stream", machine = u"\\\\TOVA", user = u"tova";
  DOC_INFO_1W doc{document.data(), nullptr, nullptr};
  if (!engines_.StartDoc(engine_, kPrinterName, 1, 1, reinterpret_cast<LPBYTE>(&doc))) {
    r.error = "EMON_StartDoc failed (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  JOB_INFO_2W info{};
  info.JobId = 1;
  info.pMachineName = machine.data();
  info.pUserName = user.data();
  info.pDocument = document.data();
  info.TotalPages = expectedPages;
  // The engine gets a copy; `beginJob` stays as read, for explaining refusals and for the
  // comparison after the second reading.
  std::vector<std::uint8_t> beginJobCopy = beginJob;
  if (!engines_.SetJobInfo(engine_, expectedPages, &info, beginJobCopy.data())) {
    r.error = "EMON_SetJobInfo failed (error " + std::to_string(GetLastError()) + ")";
    // The document is open by now and has to be closed here; the rest is left to TearDown.
    engines_.EndDoc(engine_);
    return;
  }
  {
    // Set only once the engine has accepted the job, and under the lock because the status
    // callback reads it.
    std::lock_guard lock(mutex_);
    submitted_ = true;
  }
  // The second reading hands each page to the engine as soon as it is in.
  std::size_t number = 0;
  JobStreamSplitter pages([&](std::span<const std::uint8_t> page, std::string* failure) {
    ++number;
    // Reserves the full range but commits only the page's own size at its start: a page of 3 MB
    // commits about 3 MB, whatever the reserve.
    void* base = engines_.Alloc(engine_, nullptr, kPageReserve, kMemReserve, PAGE_READWRITE);
    void* committed = base ? engines_.Alloc(engine_, base, page.size(), kMemCommit, PAGE_READWRITE) : nullptr;
    if (!committed) {
      *failure = "EMON_Alloc gave no memory for page " + std::to_string(number) + " (error " +
                 std::to_string(GetLastError()) + ")";
      // The reservation can succeed and the commit fail; the range is then given back here.
      if (base) engines_.Free(engine_, base, 0, kMemRelease);
      return false;
    }
    std::memcpy(base, page.data(), page.size());
    // A page the engine takes is not freed here; only a refused one is, below.
    if (engines_.WritePage(engine_, base, DWORD(page.size()))) return true;
    // Read at once, before building the reason and freeing the memory, which could change the last
    // error.
    const DWORD why = GetLastError();
    *failure = "the engine refused page " + std::to_string(number) + ": " + RefusalReason(why, beginJob, page);
    if (why == ERROR_CANCELLED) {
      std::lock_guard lock(mutex_);
      r.cancelled = true;
    }
    engines_.Free(engine_, base, 0, kMemRelease);
    return false;
  });
  std::string failure;
  const bool printed =
      source([&](std::span<const std::uint8_t> piece) { return pages.Feed(piece, &failure); }, &failure) &&
      failure.empty() && pages.Finish(&failure);
  // The engine was promised the count and KVD_BeginJob of the first reading, so a source that
  // differs the second time is a failure even if each reading was valid.
  if (printed && (pages.expectedPages() != expectedPages || pages.beginJob() != beginJob))
    failure = "the job stream changed while it was printed";
  if (failure.empty())
    failure = WaitForEnd(expectedPages);
  else
    engines_.Control(engine_, JOBREQ_CANCEL, 0);  // the pages not handed over will never come
  // Called after failures too, so the document is always closed; its own error is told only when
  // nothing went wrong earlier.
  if (!engines_.EndDoc(engine_) && failure.empty())
    failure = "EMON_EndDoc failed (error " + std::to_string(GetLastError()) + ")";
  Sleep(2000);  // the last status block
  r.virtualMs = clock::Now() - start;
  // Closed here and not left to TearDown, so the engine is finished before the result is judged;
  // the cleared handle keeps TearDown from closing it again.
  engines_.Close(engine_);
  engine_ = nullptr;
  r.lastPageCommands = peer_->CountOf(engine::KVD_LastPage);

  std::lock_guard lock(mutex_);
  if (failure.empty()) {
    for (const auto& p : r.pages)
      if (!p.fault.empty()) failure = "page " + std::to_string(p.sequence) + " is faulty: " + p.fault;
    // The wait ends as soon as enough pages are in, so extra ones show up only here: 4 delivered
    // for 3 expected is an error. This message replaces one about a faulty page.
    if (r.pages.size() != expectedPages)
      failure = std::to_string(r.pages.size()) + " pages delivered, " + std::to_string(expectedPages) + " expected";
  }
  r.error = failure;
  r.ok = failure.empty();
}

}  // namespace

EngineJobResult PrintThroughEngine(const StreamSource& source, const EngineJobOptions& options) {
  Run run(options);
  run.Print(source);
  // Comes before TakeResult, which moves the result out without taking the lock.
  run.TearDown();
  return run.TakeResult();
}

// Hands over the whole stream as a single piece on each reading. The answer of `take` is dropped,
// as a failure is already in the error text Print looks at.
EngineJobResult PrintThroughEngine(std::span<const std::uint8_t> stream, const EngineJobOptions& options) {
  return PrintThroughEngine(
      [stream](const std::function<bool(std::span<const std::uint8_t>)>& take, std::string*) {
        take(stream);
        return true;
      },
      options);
}

}  // namespace tova::demo
