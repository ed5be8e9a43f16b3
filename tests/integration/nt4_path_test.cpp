// One page end to end on Windows NT 4.0: the demo's test page (lines of every width and style,
// rectangles, polygons in both fill modes, curves, clipped drawing, grey and hatch brushes, text in
// several faces and sizes, a scaled grey picture, 1-bit bitmaps) drawn through the GDI front into the
// graphics driver TOVM2N, spooled, printed by the spooler through the spooler-side half TOVM2UMN
// (which renders every band with TOVM2RDN and compresses it) to the printer's USB port, and read
// there by the VX-20 emulator. The page rendered directly from the lists TOVM2N wrote matches the
// page as drawn (the same calls drawn by the engine), and the printed page equals the rendered one
// pixel for pixel. With the driver's halftone switch on, the picture the driver halftones with its
// own dither matrix is held against the picture's grey levels tile by tile instead (the engine that
// draws the page as drawn screens with its own matrix); with it off, GDI halftones every picture and
// the whole page is compared pixel by pixel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "demo_page.h"
#include "devmode.h"
#include "emulator/jobreader.h"
#include "qpstream_reader.h"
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
#include "win/wingdi.h"

namespace {

namespace qp = tova::qpstream;
namespace em = tova::emulator;

constexpr const char16_t* kPort = u"USB001";

// The parameter: the driver's halftone switch (printer data HALFTONE).
class Nt4Path : public tova::test::MachineRootTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    printer_.emplace(kPort);
    ASSERT_TRUE(printer_->connected());
    std::string error;
    ASSERT_TRUE(tova::testbed::InstallVx20({.portName = kPort, .spoolerSideHalf = true}, &error)) << error;
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    ASSERT_TRUE(OpenPrinterW(u"VX-20", &printer, &admin));
    const char16_t value[] = u"0";
    if (!GetParam()) {
      EXPECT_EQ(SetPrinterDataW(printer, u"HALFTONE", REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
                DWORD(ERROR_SUCCESS));
    }
    ClosePrinter(printer);
  }
  void TearDown() override {
    printer_.reset();
    MachineRootTest::TearDown();
  }

  std::optional<tova::test::EmulatorOnUsbPort> printer_;
};

TEST_P(Nt4Path, DrawnPageReachesThePrinterAsDrawn) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
  ASSERT_NE(dc, nullptr) << GetLastError();
  const int width = GetDeviceCaps(dc, HORZRES), rows = GetDeviceCaps(dc, VERTRES);
  ASSERT_GE(width, 4700);  // A4 at 600 dpi
  ASSERT_GE(rows, 6700);
  DOCINFOW info{sizeof(DOCINFOW), u"Testseite", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &info);
  ASSERT_GT(job, 0) << GetLastError();
  ASSERT_GT(StartPage(dc), 0);
  std::string error;
  ASSERT_TRUE(tova::demo::DrawTestPage(dc, &error)) << error;
  // A black bar across a band boundary: exact edges.
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  SelectObject(dc, GetStockObject(NULL_PEN));
  // Without a pen the rectangle is one pixel smaller: columns 300 to 4398, rows 6620 to 6679 (bands 63
  // and 64).
  ASSERT_TRUE(Rectangle(dc, 300, 6620, 4400, 6681));
  ASSERT_GT(EndPage(dc), 0);
  ASSERT_GT(EndDoc(dc), 0);
  ASSERT_TRUE(DeleteDC(dc));

  // The page as drawn: the same calls drawn by the engine on a bitmap.
  tova::demo::Bits drawn = tova::demo::DrawnPage(width, rows, 600, &error);
  ASSERT_FALSE(drawn.bits.empty()) << error;
  for (int y = 6620; y < 6680; ++y)
    for (int x = 300; x < 4400; ++x)
      drawn.bits[std::size_t(y) * drawn.lineBytes + std::size_t(x / 8)] |= BYTE(0x80 >> (x % 8));

  // The lists TOVM2N wrote, rendered directly.
  const std::vector<BYTE> stream = tova::spooler::SpooledJobById(DWORD(job)).Bytes();
  const qp::DocumentView doc = qp::ReadDocument(stream);
  ASSERT_TRUE(doc.problems.empty()) << doc.problems.front();
  const auto direct = tova::test::RenderSheets(doc);
  ASSERT_EQ(direct.size(), 1u);
  const tova::demo::Bits rendered{direct[0].width, direct[0].rows, direct[0].lineBytes, direct[0].bits};
  EXPECT_EQ(tova::demo::ComparePages(rendered, drawn, GetParam()), "");
  for (int x : {300, 4398})
    for (int y : {6620, 6655, 6656, 6679}) EXPECT_TRUE(rendered.Black(x, y)) << x << "," << y;
  for (int y : {6619, 6680}) EXPECT_FALSE(rendered.Black(1000, y)) << y;
  EXPECT_FALSE(rendered.Black(4399, 6650));
  EXPECT_FALSE(rendered.Black(299, 6650));

  // The spooler prints the job: TOVM2UMN, the USB port, the emulator.
  DWORD out = 0;
  ASSERT_TRUE(tova::spooler::PrintSpooledJob(DWORD(job), &out)) << GetLastError();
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

INSTANTIATE_TEST_SUITE_P(HalftoneSwitch, Nt4Path, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DriverHalftones" : "GdiHalftones"; });

}  // namespace
