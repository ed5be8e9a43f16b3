// One page end to end on Windows NT 4.0: drawn through the graphics driver TOVM2N as GDI drives it,
// spooled, printed by the spooler through the spooler-side half TOVM2UMN (which renders every band
// with TOVM2RDN and compresses it) to the printer's USB port, and read there by the VX-20 emulator.
// The printed page equals the page rendered directly from the lists TOVM2N wrote, pixel for pixel,
// and equals what was drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "devmode.h"
#include "emulator/jobreader.h"
#include "halftone_file.h"
#include "qpstream_reader.h"
#include "rplobj.h"
#include "session.h"
#include "sheet.h"
#include "testbed.h"
#include "tova/test/emulator_port.h"
#include "tova/test/machine.h"
#include "tova/test/page_render.h"
#include "win/gdi_front.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"

namespace {

using namespace tova::driver;
namespace qp = tova::qpstream;
namespace em = tova::emulator;

constexpr const char16_t* kPort = u"USB001";

class Nt4Path : public tova::test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    printer_.emplace(kPort);
    ASSERT_TRUE(printer_->connected());
    std::string error;
    ASSERT_TRUE(tova::testbed::InstallVx20({.portName = kPort, .spoolerSideHalf = true}, &error)) << error;
  }
  void TearDown() override {
    printer_.reset();
    MachineRootTest::TearDown();
  }

  std::optional<tova::test::EmulatorOnUsbPort> printer_;
};

TEST_F(Nt4Path, DrawnPageReachesThePrinterAsDrawn) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  auto dc = tova::gdi::PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(&dm), sizeof dm);
  ASSERT_TRUE(dc) << GetLastError();
  const DWORD job = dc->StartDoc(u"Testseite");
  ASSERT_NE(job, 0u) << GetLastError();
  ASSERT_TRUE(dc->StartPage());

  tova::test::PageImage drawn(4736, 6776, 592);
  auto* pdev = reinterpret_cast<DEVDATA*>(dc->Pdev());
  Sheet* sheet = pdev->page;
  ASSERT_NE(sheet, nullptr);
  // A frame of spans in band 0, a black bar across band 3, a grey square in band 10.
  RPLobj* b0 = sheet->GetRPL(0);
  b0->SetRopBrush(0xF0, 0x8140);
  for (int y = 20; y < 90; ++y) b0->FillRow1(y, 200 + y, 900 - y);
  for (int y = 20; y < 90; ++y) drawn.Fill(200 + y, y, 900 - y, y + 1);
  RPLobj* b3 = sheet->GetRPL(3);
  b3->SetRopBrush(0xF0, 0x8140);
  b3->Rect(320, 300, 400, 4400);
  drawn.Fill(300, 320, 4400, 400);
  const WORD grey = pdev->session->PredefinedBR(0x8300 + 32);
  RPLobj* b10 = sheet->GetRPL(10);
  b10->SetRopBrush(0xF0, grey);
  b10->Rect(1045, 2000, 1135, 2090);
  const BYTE* pattern = pdev->halftonePatternBlock + tova::halftone::kEntrySize * Session::IndexFromPreID(0x8300 + 32) +
                        tova::halftone::kEntryPattern;
  for (int y = 1045; y < 1135; ++y)
    for (int x = 2000; x < 2090; ++x)
      if ((pattern[4 * (y % 32) + (x % 32) / 8] >> (7 - x % 8)) & 1) drawn.Set(x, y);
  // Glyphs of one downloaded set in bands 20 and 40: the set goes to the renderer with band 20's
  // list, band 40 draws from it again.
  GSobj* gs = pdev->session->CurrentGS();
  auto* block = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 32, kTagDeviceHeap));
  for (int r = 0; r < 8; ++r) block[4 * r] = block[4 * r + 1] = 0xFF;
  const WORD g = gs->Add(block, 8, 16);
  for (int band : {20, 40}) {
    RPLobj* b = sheet->GetRPL(WORD(band));
    b->SetRopBrush(0x88, 0x8140);
    for (int i = 0; i < 10; ++i) {
      b->TextChar(g, gs->id(), band * 104 + 30, 500 + 20 * i);
      drawn.Fill(500 + 20 * i, band * 104 + 30, 516 + 20 * i, band * 104 + 38);
    }
  }
  // Band 50 is flushed half way (as a full list is) and drawn on again.
  RPLobj* b50 = sheet->GetRPL(50);
  b50->SetRopBrush(0xF0, 0x8140);
  b50->Rect(5210, 100, 5220, 4000);
  b50 = sheet->NewRPL(50, false);
  ASSERT_NE(b50, nullptr);
  b50->SetRopBrush(0xF0, 0x8140);
  b50->Rect(5240, 100, 5250, 4000);
  drawn.Fill(100, 5210, 4000, 5220);
  drawn.Fill(100, 5240, 4000, 5250);

  ASSERT_TRUE(dc->EndPage());
  ASSERT_TRUE(dc->EndDoc());
  dc.reset();

  // The lists TOVM2N wrote, rendered directly.
  const std::vector<BYTE> stream = tova::spooler::SpooledJobById(job).Bytes();
  const qp::DocumentView doc = qp::ReadDocument(stream);
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  const auto direct = tova::test::RenderSheets(doc);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].Difference(drawn), "");

  // The spooler prints the job: TOVM2UMN, the USB port, the emulator.
  DWORD out = 0;
  ASSERT_TRUE(tova::spooler::PrintSpooledJob(job, &out)) << GetLastError();
  printer_->reader().Finish();
  const em::JobReport& report = printer_->reader().report();
  ASSERT_TRUE(report.ok()) << em::FormatReport(report);
  ASSERT_EQ(printer_->reader().pages().size(), 1u);
  const em::PageImage& printed = printer_->reader().pages()[0];
  ASSERT_EQ(printed.line_bytes, direct[0].lineBytes);
  ASSERT_EQ(printed.rows, std::uint32_t(direct[0].rows));
  EXPECT_EQ(printed.bits, direct[0].bits) << "the printed page differs from the lists rendered directly";
  EXPECT_EQ(report.pages[0].out_of_memory, 0);
  EXPECT_EQ(printer_->device().Received(), tova::spooler::SpooledJobById(out).Bytes());
}

}  // namespace
