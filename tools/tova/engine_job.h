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

EngineJobResult PrintThroughEngine(std::span<const std::uint8_t> stream, const EngineJobOptions& options);

}  // namespace tova::demo
