// Test support: a machine with the VX-20 installed, a device block filled like an A4 portrait page at
// 600 dpi without going through enable (for the list, store and command tests), a spooler job behind
// its printer handle, and the intermediate stream read back from that job.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "devdata.h"
#include "halftone_file.h"
#include "qpstream_reader.h"
#include "resolution_table.h"
#include "testbed.h"
#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/memory.h"
#include "win/spooler.h"
#include "win/spooler_job.h"

namespace tova::driver::test_support {

// A machine root of this test program's own with the VX-20 installed; set up again whenever another
// test moved the root elsewhere.
inline void InstallMachineOnce() {
  static const std::filesystem::path root = tova::test::ProgramRootFolder("docflow");
  if (tova::machine::Root() == root && std::filesystem::exists(root)) return;
  tova::testbed::UseMachineRoot(root);
  std::string error;
  ASSERT_TRUE(tova::testbed::InstallVx20({}, &error)) << error;
}

// The geometry of A4 portrait at 600 dpi as enable leaves it: printable 4736 x 6776 dots (stored
// 4735 x 6775), margins 112 and 120, 66 bands of 104 rows, the last of 16.
inline void FillA4Portrait600(DEVDATA& d) {
  d.signature = d.endSignature = kSignatureTOVD;
  d.resolution = 600;
  d.rowsPerBand = kResolution600.rowsPerBand;
  d.pageRows = 6775;
  d.outputPrintableLength = d.outputPrintableLengthFeed = 6775;
  d.outputPrintableWidthFeed = 4735;
  d.outputRow = DotsRow{9, 0x1A, 0, 600, 4960, 7015, 4735, 6775, 112, 120};
  d.documentRow = d.outputRow;
  d.copies = 1;
  d.collate = 0;
  d.duplex = 1;
  d.density = 31;
  d.printerModel = 2;
  d.pagesPerSheet = 1;
  d.paperSource = d.paperSourceCopy = 1;
  d.trayOrder1 = d.trayOrder2 = 1;
}

// A device block on its own device heap with a spooler job open behind its printer handle.
class FixtureDevice {
 public:
  explicit FixtureDevice(void (*fill)(DEVDATA&) = FillA4Portrait600) {
    InstallMachineOnce();
    heap_ = HEAPCREATE();
    pdev_ = static_cast<DEVDATA*>(HEAPALLOC(heap_, sizeof(DEVDATA)));
    pdev_->heap = heap_;
    pdev_->writeBuffer.capacity = kWriteBufferSize;
    pdev_->writeBuffer.next = pdev_->writeBuffer.bytes;
    fill(*pdev_);
    // A pattern block with an entry for every predefined brush: entry i is filled with byte i.
    constexpr std::size_t entries = kResolution600.patternEntries;
    pattern_ = std::make_unique<BYTE[]>(halftone::PatternBlockBytes(kResolution600));
    for (std::size_t i = 0; i < entries; ++i)
      std::memset(pattern_.get() + halftone::kEntrySize * i, int(i), halftone::kEntrySize);
    pdev_->halftonePatternBlock = pattern_.get();
    std::u16string name = u"VX-20";
    EXPECT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
    pdev_->printer = printer_;
    std::u16string doc = u"fixture";
    DOC_INFO_1W info{doc.data(), nullptr, nullptr};
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(job_, 0u);
  }
  ~FixtureDevice() {
    tova::spooler::ResetWriteFaults();
    pdev_->halftonePatternBlock = nullptr;
    HEAPDESTROY(heap_);
    EndDocPrinter(printer_);
    ClosePrinter(printer_);
  }
  FixtureDevice(const FixtureDevice&) = delete;
  FixtureDevice& operator=(const FixtureDevice&) = delete;

  DEVDATA* operator->() const { return pdev_; }
  DEVDATA* get() const { return pdev_; }
  DWORD job() const { return job_; }
  // What the spooler received so far: one chunk per write.
  std::vector<std::vector<BYTE>> Chunks() const { return tova::spooler::SpooledJobById(job_).chunks; }
  std::vector<BYTE> Bytes() const { return tova::spooler::SpooledJobById(job_).Bytes(); }
  std::vector<tova::qpstream::Frame> Frames() {
    bytes_ = Bytes();
    return tova::qpstream::ReadFrames(bytes_);
  }

 private:
  DeviceHeap* heap_ = nullptr;
  DEVDATA* pdev_ = nullptr;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  std::unique_ptr<BYTE[]> pattern_;
  std::vector<BYTE> bytes_;
};

}  // namespace tova::driver::test_support
