// The language monitor loaded by name as the spooler loads it, on a fresh machine with the VX-20
// installed on a USB port or LPT1 whose far end is the emulated printer; the machine runs on the
// virtual clock. Jobs are job streams coded from 1-bit pages, written to the monitor in pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "emulator/ieee1284_peripheral.h"
#include "emulator/page_image.h"
#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "engine_job.h"
#include "jobstream_format.h"
#include "page_job.h"
#include "testbed.h"
#include "tova/bytes.h"
#include "tova/test/deliverable.h"
#include "tova/test/machine.h"
#include "tova/test/printer_install.h"
#include "win/clock.h"
#include "win/kernel.h"
#include "win/machine.h"
#include "win/monitor.h"
#include "win/parport.h"
#include "win/portmonitors.h"
#include "win/simport.h"
#include "win/spooler.h"

namespace tova::lm::test {

namespace em = tova::emulator;
namespace js = tova::jobstream;

using InitializeMonitorExW = BOOL (*)(LPWSTR registryRoot, MONITOR* monitor);

inline constexpr char16_t kPrinter[] = u"VX-20";
inline constexpr char16_t kMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\TOVM2 Monitor";

// `count` small portrait pages at 600 dpi, each with its own pattern (page n has a bar at n * 40).
inline std::vector<em::PageImage> Pages(unsigned count) {
  std::vector<em::PageImage> pages;
  std::mt19937 random(20261217);
  for (unsigned n = 0; n < count; ++n) {
    em::PageImage p;
    p.line_bytes = 32;
    p.rows = 400;
    p.bits.assign(std::size_t(p.line_bytes) * p.rows, 0);
    for (std::uint32_t y = n * 40; y < n * 40 + 20 && y < p.rows; ++y)
      for (std::uint32_t x = 0; x < p.line_bytes; ++x) p.bits[std::size_t(y) * p.line_bytes + x] = 0xFF;
    for (std::uint32_t y = 300; y < 360; ++y)
      for (std::uint32_t x = 0; x < p.line_bytes; ++x)
        p.bits[std::size_t(y) * p.line_bytes + x] = std::uint8_t(random());
    pages.push_back(std::move(p));
  }
  return pages;
}

struct JobOptions {
  std::uint32_t copies = 1, collate = 0, duplex = 1, features = 0;
};

// The job stream of `pages` with the job-start packet's copies, collate, duplex and feature words.
inline std::vector<std::uint8_t> JobStreamOf(const std::vector<em::PageImage>& pages, JobOptions o = {}) {
  std::string error;
  auto stream = tova::demo::EncodePageJob(pages, 600, &error);
  EXPECT_FALSE(stream.empty()) << error;
  if (stream.size() < js::begin_job::kSize) return stream;
  StoreLe32(stream.data() + js::begin_job::kCopies, o.copies);
  StoreLe32(stream.data() + js::begin_job::kCollate, o.collate);
  StoreLe32(stream.data() + js::begin_job::kDuplex, o.duplex);
  StoreLe32(stream.data() + js::begin_job::kFeatures, o.features);
  return stream;
}

enum class Port { Usb, Lpt1 };

class LmMachine : public tova::test::MachineRootTest {
 protected:
  virtual Port PortKind() const { return Port::Usb; }
  virtual const char16_t* Module() const { return u"TOVM2LMN"; }

  void SetUp() override {
    MachineRootTest::SetUp();
    clock::UseVirtualClock(0);
    peer_->SetPageSink([this](const em::PrintedPage& p) {
      std::lock_guard lock(mutex_);
      printed_.push_back(p);
    });
    port_ = PortKind() == Port::Usb ? u"USB001" : u"LPT1:";
    if (PortKind() == Port::Usb) {
      device_ = std::make_shared<em::StreamPortDevice>();
      device_->AttachPeer(peer_);
      ASSERT_TRUE(spooler::AddPortForMonitor(port_, spooler::kUsbMonitorName, u"USB", PORT_TYPE_WRITE));
      spooler::ConnectUsbPort(port_, device_);
    } else {
      peripheral_ = std::make_shared<em::Ieee1284Peripheral>();
      parallel_ = std::make_shared<sim::ParallelPort>();
      em::ConnectToParallelInterface(*peer_, *peripheral_);
      parallel_->Attach(peripheral_);
      ASSERT_EQ(kernel::AddSystemParallelPort(0, parallel_), STATUS_SUCCESS);
      ASSERT_EQ(kernel::LoadDriver(u"TOVM2LP", u"BriskPortM2", &driver_), STATUS_SUCCESS) << LastLoaderMessage();
    }
    std::string error;
    ASSERT_TRUE(testbed::InstallVx20({.printerName = kPrinter, .portName = port_}, &error)) << error;
    NameTheLanguageMonitor();
    lm_ = std::make_unique<tova::test::Deliverable>(Module());
    ASSERT_TRUE(lm_->loaded()) << lm_->error();
    auto init = lm_->Proc<InitializeMonitorExW>("InitializeMonitorEx");
    ASSERT_NE(init, nullptr);
    std::u16string key = kMonitorKey;
    ASSERT_TRUE(init(key.data(), &m_)) << GetLastError();
  }

  void TearDown() override {
    if (handle_) m_.pfnClosePort(handle_);
    handle_ = nullptr;
    lm_.reset();
    if (driver_) kernel::UnloadDriver(driver_);
    if (parallel_) kernel::RemoveSystemParallelPort(0);
    if (peripheral_) peripheral_->SetSink(nullptr);
    if (device_) spooler::DisconnectPort(port_);
    peer_->SetPageSink(nullptr);
    clock::UseRealClock();
    MachineRootTest::TearDown();
  }

  // The driver as the installation registers it names this language monitor, which is what makes the
  // status manager take the printer as one of its own.
  static void NameTheLanguageMonitor() {
    const std::u16string folder = machine::PrinterDriverRoot() + u"\\2\\";
    auto driver = tova::test::Nt4Driver();
    driver.environment = u"Windows NT x86";
    driver.driverPath = folder + u"TOVM2N.DLL";
    driver.dataFile = folder + u"TOVM2INN.DAT";
    driver.configFile = folder + u"TOVM2UIN.DLL";
    EXPECT_TRUE(tova::test::RegisterDriver(driver)) << GetLastError();
  }

  BOOL Open() {
    std::u16string port = port_, printer = kPrinter;
    return m_.pfnOpenPortEx(port.data(), printer.data(), &handle_, spooler::PortMonitorFor(port_));
  }
  BOOL StartDoc(DWORD jobId = 7) {
    std::u16string printer = kPrinter, doc = u"Test document";
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    return m_.pfnStartDocPort(handle_, printer.data(), jobId, 1, reinterpret_cast<LPBYTE>(&info));
  }
  // Writes `bytes` in pieces whose sizes cycle through `pieces`; false at the first refused write.
  bool WriteInPieces(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& pieces) {
    std::size_t at = 0, i = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min(pieces[i++ % pieces.size()], bytes.size() - at);
      DWORD written = 0;
      std::vector<std::uint8_t> piece(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n));
      if (!m_.pfnWritePort(handle_, piece.data(), DWORD(n), &written)) return false;
      EXPECT_EQ(written, n);
      at += n;
    }
    return true;
  }

  std::vector<em::PrintedPage> Printed() {
    std::lock_guard lock(mutex_);
    return printed_;
  }

  // Prints a whole job: open, start, write in pieces, end; the pages the printer delivered.
  std::vector<em::PrintedPage> PrintJob(const std::vector<std::uint8_t>& stream,
                                        const std::vector<std::size_t>& pieces = {4096}) {
    EXPECT_TRUE(Open()) << GetLastError();
    EXPECT_TRUE(StartDoc()) << GetLastError();
    EXPECT_TRUE(WriteInPieces(stream, pieces)) << GetLastError();
    EXPECT_TRUE(m_.pfnEndDocPort(handle_)) << GetLastError();
    return Printed();
  }

  // The index (0-based) of the sent page an image equals; -1 for a blank page, -2 for none.
  static int WhichPage(const em::PageImage& image, const std::vector<em::PageImage>& sent) {
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (image.line_bytes == sent[i].line_bytes && image.rows == sent[i].rows && image.bits == sent[i].bits)
        return int(i);
    return image.BlackPixels() == 0 ? -1 : -2;
  }
  static std::vector<int> Order(const std::vector<em::PrintedPage>& printed, const std::vector<em::PageImage>& sent) {
    std::vector<int> order;
    for (const auto& p : printed) order.push_back(WhichPage(p.image, sent) + 1);  // page numbers, 0 blank
    return order;
  }

  std::u16string port_;
  std::shared_ptr<em::ProtocolPeer> peer_ = std::make_shared<em::ProtocolPeer>();
  std::shared_ptr<em::StreamPortDevice> device_;
  std::shared_ptr<em::Ieee1284Peripheral> peripheral_;
  std::shared_ptr<sim::ParallelPort> parallel_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::unique_ptr<tova::test::Deliverable> lm_;
  MONITOR m_{};
  HANDLE handle_ = nullptr;
  std::mutex mutex_;
  std::vector<em::PrintedPage> printed_;
};

}  // namespace tova::lm::test
