// The emulated VX-20 at the far end of a port of this process's machine: on LPT1 (the parallel-port
// driver TOVM2LP and the simulated port), a USB port or a compliant network port. With the engine's
// protocol (the language monitor's path) the printer answers the engine and prints what it is sent;
// without it (raw) it reads the job stream as it arrives. Either way each delivered page is written
// as page-N.png (and page-N.pbm) into a folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine_job.h"
#include "win/kernel.h"

namespace tova::emulator {
class ProtocolPeer;
class StreamPortDevice;
class JobReader;
struct PageImage;
}  // namespace tova::emulator

namespace tova::demo {

struct EmulatedPrinterOptions {
  PortChoice port = PortChoice::Usb;
  bool protocol = true;  // the engine's protocol; false: the raw job stream (USB and network only)
  std::filesystem::path outDir;
  bool pbm = false;
  std::function<void(const std::string&)> onPage;  // a line for each delivered page
  std::size_t firstPage = 1;  // the number of the first delivered page (page-N.png), counted on from there
};

class EmulatedPrinter {
 public:
  EmulatedPrinter();
  ~EmulatedPrinter();
  EmulatedPrinter(const EmulatedPrinter&) = delete;
  EmulatedPrinter& operator=(const EmulatedPrinter&) = delete;

  // Adds the port to the machine (whose root is set) and connects the printer; false with the reason.
  bool Connect(const EmulatedPrinterOptions& options, std::string* error);
  void Disconnect();
  std::u16string portName() const { return portName_; }
  std::size_t pagesDelivered() const { return pages_; }
  emulator::ProtocolPeer& peer() { return *peer_; }

 private:
  void Delivered(std::size_t number, const std::string& line);
  void RawBytes(std::span<const std::uint8_t> bytes);
  std::string WritePage(std::size_t n, const emulator::PageImage& image) const;

  EmulatedPrinterOptions options_;
  std::u16string portName_;
  std::shared_ptr<emulator::ProtocolPeer> peer_;
  Lpt1Link lpt1_;
  std::shared_ptr<emulator::StreamPortDevice> device_;
  std::mutex rawLock_;
  std::unique_ptr<emulator::JobReader> reader_;
  std::size_t rawPages_ = 0;
  std::atomic<std::size_t> pages_{0};
};

}  // namespace tova::demo
