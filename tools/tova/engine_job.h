// A saved job stream printed through the engine manager on the emulated VX-20, as a program would:
// TOVM2EMN and the port manager TOVM2PTN loaded by name, the port opened through the port manager on
// LPT1 (parallel-port driver TOVM2LP and the simulated port), a USB port or a compliant network port,
// the job handed to the engine page buffer by page buffer, the status blocks followed, and the pages
// the printer delivers collected (and written as files when asked). Runs on the virtual clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/protocol_peer.h"
#include "engine/status_block.h"
#include "jobstream_format.h"
#include "win/kernel.h"

namespace tova::emulator {
class Ieee1284Peripheral;
}
namespace tova::sim {
class ParallelPort;
}

namespace tova::demo {

enum class PortChoice { Lpt1, Usb, Network };
// "lpt1", "usb", "network".
std::optional<PortChoice> PortFromName(std::string_view name);
std::string_view PortName(PortChoice port);
// The port's name on the machine: "LPT1:", "USB001", "NET_VX20".
std::u16string PortNameOf(PortChoice port);

// The emulated VX-20 behind LPT1: an IEEE 1284 peripheral for `peer` on the simulated parallel port,
// and the parallel-port driver TOVM2LP started on it. Disconnect undoes what Connect made (also after
// a failed Connect).
class Lpt1Link {
 public:
  bool Connect(emulator::ProtocolPeer& peer, std::string* error);
  void Disconnect();

 private:
  std::shared_ptr<emulator::Ieee1284Peripheral> peripheral_;
  std::shared_ptr<sim::ParallelPort> parallel_;
  PDRIVER_OBJECT driver_ = nullptr;
};

// The job stream cut as the language monitor cuts it: the job-start packet, then one page buffer per
// sheet (KVD_PageInfo to KVD_JCEndPage). False with the reason for a stream that is not one job.
struct SplitJob {
  std::vector<std::uint8_t> beginJob;
  std::vector<std::vector<std::uint8_t>> pages;
  std::uint32_t expectedPages = 0;  // the sheets times their copies
};
bool SplitJobStream(std::span<const std::uint8_t> stream, SplitJob* job, std::string* error);

// The language monitor reserves this much engine memory for a page buffer; a larger page cannot be
// printed.
inline constexpr std::size_t kMaxPageBuffer = std::size_t{6} << 20;

// Cuts a job stream as SplitJobStream does while its bytes arrive in pieces of any size, handing each
// page buffer on as soon as its KVD_JCEndPage is in: only one page is held. A stream that is not one
// job is refused at the first packet that shows it, and a page buffer at the moment it grows past
// kMaxPageBuffer.
class JobStreamSplitter {
 public:
  // Takes each page buffer; false (with the reason) stops the splitting.
  using PageSink = std::function<bool(std::span<const std::uint8_t> page, std::string* error)>;
  explicit JobStreamSplitter(PageSink onPage = {});

  // False with the reason once the stream (or the sink) failed; later calls fail again.
  bool Feed(std::span<const std::uint8_t> bytes, std::string* error);
  // The stream has ended: false unless it was one whole job.
  bool Finish(std::string* error);

  const std::vector<std::uint8_t>& beginJob() const { return beginJob_; }
  std::uint32_t expectedPages() const { return expectedPages_; }  // the sheets so far times their copies
  std::size_t pages() const { return pages_; }

 private:
  bool Packet(const jobstream::Packet& p, std::string* error);
  bool Fail(std::string* error, const std::string& why, std::uint64_t at);

  PageSink onPage_;
  jobstream::PacketAssembler assembler_;
  std::vector<std::uint8_t> beginJob_, page_;
  std::uint64_t pageOffset_ = 0;
  bool inPage_ = false, ended_ = false;
  std::string failure_;
  std::uint32_t expectedPages_ = 0;
  std::size_t pages_ = 0;
};

// One human-readable line for a status block: the conditions, the job state and the page counts.
std::string DescribeStatus(const StatusBlock& block);

struct EngineJobOptions {
  PortChoice port = PortChoice::Usb;
  std::filesystem::path root;    // the machine root, made afresh (MakeMachineRoot)
  std::filesystem::path outDir;  // where page-N.png goes; empty: no files
  bool pbm = false;              // also page-N.pbm
  bool keepPages = false;        // keep the delivered pages in the result
  std::vector<emulator::PageFault> faults;
  std::uint64_t timeLimit = 3600000;                 // virtual ms the job may take
  std::function<void(const std::string&)> onStatus;  // each changed status line
  std::function<void(const std::string&)> onPage;    // a line for each delivered page
};

struct EngineJobResult {
  bool ok = false;                           // every step succeeded and the job ended completed
  std::string error;                         // why not
  std::vector<emulator::PrintedPage> pages;  // delivered, in order (images only with keepPages)
  std::vector<std::string> statusLines;
  std::size_t pagesReceived = 0;     // KVD_BeginPage records the printer was sent (a page sent again counts again)
  std::size_t lastPageCommands = 0;  // KVD_LastPage commands the printer was sent (the compliant port's handshake)
  DWORD lastStatus = 0, lastState = 0;
  bool cancelled = false;  // a block showed the job cancelled, or the engine refused a page as cancelled
  std::uint64_t virtualMs = 0;
};

// Where a job stream comes from: a call hands the whole stream, from its start, to `take` in pieces,
// stopping when `take` returns false; it returns false with the reason when the stream cannot be read.
// The stream is read twice: once to count its pages, once to print them.
using StreamSource =
    std::function<bool(const std::function<bool(std::span<const std::uint8_t>)>& take, std::string* error)>;

EngineJobResult PrintThroughEngine(const StreamSource& source, const EngineJobOptions& options);
EngineJobResult PrintThroughEngine(std::span<const std::uint8_t> stream, const EngineJobOptions& options);

// Why the printer refuses a page buffer, read as the printer reads it behind the job's KVD_BeginJob:
// its first fault ("bad page setup: ..."), or empty when it finds none.
std::string PageBufferFault(std::span<const std::uint8_t> beginJob, std::span<const std::uint8_t> page);

}  // namespace tova::demo
