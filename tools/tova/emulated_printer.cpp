// The emulated VX-20 at the far end of a port (emulated_printer.h).
#include "emulated_printer.h"

#include <cstring>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/jobreader.h"
#include "emulator/page_image.h"
#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "win/module.h"
#include "win/parport.h"
#include "win/portmonitors.h"
#include "win/simport.h"
#include "win/spooler.h"

namespace tova::demo {

namespace em = tova::emulator;

EmulatedPrinter::EmulatedPrinter() : peer_(std::make_shared<em::ProtocolPeer>()) {}

// Disconnect drops the page sink, which captures `this`, before the members it uses are destroyed.
EmulatedPrinter::~EmulatedPrinter() { Disconnect(); }

bool EmulatedPrinter::Connect(const EmulatedPrinterOptions& options, std::string* error) {
  options_ = options;
  portName_ = PortNameOf(options.port);
  if (!options.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.outDir, ec);
  }
  if (options.protocol) {
    peer_->SetPageSink([this](const em::PrintedPage& page) {
      // `firstPage` shifts the peer's own count: with `firstPage` 5, the page of sequence 1 is
      // page 5 and that of sequence 3 is page 7.
      const std::size_t n = options_.firstPage - 1 + page.sequence;
      std::string line = "page " + std::to_string(n) + " delivered: " + std::to_string(page.image.width()) + " x " +
                         std::to_string(page.image.rows) + " dots, " + std::to_string(page.image.BlackPixels()) +
                         " black";
      if (!page.fault.empty()) line += "; FAULTY: " + page.fault;
      // A page without rows gets no picture file, but it is still reported and counted.
      if (!options_.outDir.empty() && page.image.rows > 0) line += WritePage(n, page.image);
      Delivered(n, line);
    });
  } else {
    // A reader exists before the first write, so bytes that do not start with a job head still
    // reach one; RawBytes replaces it when a head comes.
    reader_ = std::make_unique<em::JobReader>(em::JobOptions{.keep_pages = false});
  }
  switch (options.port) {
    case PortChoice::Lpt1:
      // The LPT1 link takes a ProtocolPeer and has no place for a byte sink, so a raw stream has
      // no path here.
      if (!options.protocol) {
        *error = "the raw job stream is read on USB or network ports only";
        return false;
      }
      return lpt1_.Connect(*peer_, error);
    case PortChoice::Usb:
    case PortChoice::Network: {
      device_ = std::make_shared<em::StreamPortDevice>();
      if (options.protocol)
        device_->AttachPeer(peer_);
      else
        device_->SetSink([this](std::span<const std::uint8_t> bytes) { RawBytes(bytes); });
      const bool usb = options.port == PortChoice::Usb;
      if (usb) {
        // The USB port is added to its monitor first and then given its device; the network port
        // below gets its device first and is then added.
        if (!spooler::AddPortForMonitor(portName_, spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE)) {
          *error = "the USB port cannot be added (error " + std::to_string(GetLastError()) + ")";
          return false;
        }
        spooler::ConnectUsbPort(portName_, device_);
      } else if (!em::ConnectCompliantNetworkPort(portName_, device_) ||
                 !spooler::AddPortForMonitor(portName_, em::kCompliantNetworkMonitorName, u"Network",
                                             PORT_TYPE_WRITE)) {
        *error = "the network port cannot be connected";
        return false;
      }
      return true;
    }
  }
  return false;
}

// Can be called twice, or after a Connect that failed halfway: the link checks its own members and
// `device_` guards the port. The peer itself stays, without its page sink.
void EmulatedPrinter::Disconnect() {
  lpt1_.Disconnect();
  if (device_) spooler::DisconnectPort(portName_);
  device_.reset();
  peer_->SetPageSink(nullptr);
}

// Writes page-N.png (and page-N.pbm when asked) into the output folder; what was written, for the line.
std::string EmulatedPrinter::WritePage(std::size_t n, const em::PageImage& image) const {
  const auto file = options_.outDir / ("page-" + std::to_string(n) + ".png");
  // A file that cannot be written only changes the line; the page still counts as delivered.
  std::string what =
      em::WritePng(image, file.string()) ? ", wrote " + file.string() : "; cannot write " + file.string();
  if (options_.pbm) {
    auto pbm = file;
    pbm.replace_extension(".pbm");
    what += em::WritePbm(image, pbm.string()) ? ", wrote " + pbm.string() : "; cannot write " + pbm.string();
  }
  return what;
}

void EmulatedPrinter::Delivered(std::size_t, const std::string& line) {
  // Counted before the callback runs, so a callback that asks pagesDelivered finds its own page
  // included.
  ++pages_;
  if (options_.onPage) options_.onPage(line);
}

// A raw job stream: each job (a write that begins with KVD_BeginJob's head) is read by a fresh reader;
// its pages are numbered on from the earlier jobs'.
void EmulatedPrinter::RawBytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kJobHead[] = {1, 0, 24, 0, 0xCE, 0xDA, 0xDE, 0xFA};
  // Held while the reader is chosen and fed, so two writes can neither mix in one reader nor
  // replace it in the middle of a feed.
  std::lock_guard g(rawLock_);
  // A head counts only at the start of a write that holds all of it; any other bytes go on to the
  // current reader.
  if (bytes.size() >= sizeof kJobHead && std::memcmp(bytes.data(), kJobHead, sizeof kJobHead) == 0) {
    reader_ = std::make_unique<em::JobReader>(em::JobOptions{.keep_pages = false});
  }
  if (!reader_) return;
  // Set on every write, so a reader made just above has its callback before its first byte.
  reader_->OnPage([this](const em::PageReport&, const em::PageImage& image) {
    // The counter belongs to the printer, not to the reader, so a second job goes on counting:
    // after two pages from `firstPage` 5, the next is page 7.
    const std::size_t n = options_.firstPage + rawPages_++;
    std::string line = "page " + std::to_string(n) + " delivered: " + std::to_string(image.width()) + " x " +
                       std::to_string(image.rows) + " dots, " + std::to_string(image.BlackPixels()) + " black";
    if (!options_.outDir.empty()) line += WritePage(n, image);
    Delivered(n, line);
  });
  reader_->Feed(bytes);
}

}  // namespace tova::demo
