// Windows 2000/XP against Windows NT 4.0: the same documents drawn through the GDI front, once into the
// user-mode driver TOVM2K (which renders and compresses in the printing program's own process and
// writes the printer job stream as a RAW job) and once into the NT 4.0 pair TOVM2N and TOVM2UMN, each
// printed by the spooler to the printer's USB port and read there by the VX-20 emulator. Both paths
// give the same pages, pixel for pixel, with the same copies and page setup. Two threads of one
// program printing two documents at once through TOVM2K give two correct jobs.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo_page.h"
#include "devmode.h"
#include "emulator/jobreader.h"
#include "testbed.h"
#include "tova/test/emulator_port.h"
#include "tova/test/machine.h"
#include "win/gdi_dib.h"
#include "win/gdi_front.h"
#include "win/module.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"
#include "win/system.h"
#include "win/wingdi.h"
#include "win/wingdi_text.h"

namespace {

namespace em = tova::emulator;
using tova::system::Flavour;

constexpr const char16_t* kPort = u"USB001";

// The machine's configured flavour for a scope.
struct FlavourScope {
  explicit FlavourScope(Flavour f) { tova::system::SetFlavour(f); }
  ~FlavourScope() { tova::system::ResetFlavour(); }
};

struct Document {
  const char* name;
  std::function<void(DriverDevmode&)> setup;  // device-mode changes
  int pages;
  std::function<bool(HDC, int page, std::string* error)> draw;
};

HFONT Font(const char16_t* face, LONG height, LONG escapement = 0) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = FW_NORMAL;
  lf.lfEscapement = escapement;
  lf.lfOrientation = escapement;
  for (int i = 0; face[i] && i < 31; ++i) lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&lf);
}

bool DrawText(HDC dc, int page, std::string* error) {
  const std::u16string lines[] = {u"The quick brown fox jumps over the lazy dog 0123456789",
                                  u"Sphinx of black quartz, judge my vow! Zwölf Boxkämpfer jagen Viktor.",
                                  u"VX-20 user-mode driver page " + std::u16string(1, char16_t(u'1' + page))};
  const LONG heights[] = {40, 90, 160};
  int y = 200;
  for (LONG h : heights) {
    HFONT f = Font(u"DejaVu Sans", h);
    if (!f) return *error = "CreateFontIndirectW", false;
    HGDIOBJ old = SelectObject(dc, f);
    for (const std::u16string& t : lines) {
      if (!TextOutW(dc, 150, y, t.c_str(), int(t.size()))) return *error = "TextOutW", false;
      y += int(h * 1.3);
    }
    SelectObject(dc, old);
    DeleteObject(f);
  }
  // Text that crosses band boundaries, clipped by a rectangle.
  HRGN clip = CreateRectRgn(400, 5000, 3000, 5200);
  SelectClipRgn(dc, clip);
  HFONT big = Font(u"DejaVu Sans", 300);
  HGDIOBJ old = SelectObject(dc, big);
  const std::u16string cut = u"Clipped";
  const bool ok = TextOutW(dc, 300, 4950, cut.c_str(), int(cut.size()));
  SelectObject(dc, old);
  DeleteObject(big);
  SelectClipRgn(dc, nullptr);
  DeleteObject(clip);
  return ok || (*error = "clipped TextOutW", false);
}

// A grey ramp and a 1-bit checker board, 1:1 and stretched.
bool DrawImages(HDC dc, int, std::string* error) {
  constexpr int kW = 256, kH = 64;
  std::vector<BYTE> ramp(std::size_t(kW) * 3 * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) ramp[(std::size_t(y) * kW + std::size_t(x)) * 3 + std::size_t(c)] = BYTE(x);
  BITMAPINFO rgb{};
  rgb.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), kW, -kH, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  if (StretchDIBits(dc, 200, 300, kW, kH, 0, 0, kW, kH, ramp.data(), &rgb, DIB_RGB_COLORS, SRCCOPY) != kH)
    return *error = "1:1 ramp", false;
  if (StretchDIBits(dc, 200, 500, 3 * kW, 5 * kH, 0, 0, kW, kH, ramp.data(), &rgb, DIB_RGB_COLORS, SRCCOPY) != kH)
    return *error = "stretched ramp", false;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colors[2];
  } mono{};
  mono.h = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 64, -64, 1, 1, BI_RGB, 0, 0, 0, 0, 2};
  mono.colors[1] = RGBQUAD{255, 255, 255, 0};
  std::vector<BYTE> checker(8 * 64);
  for (int y = 0; y < 64; ++y)
    for (int b = 0; b < 8; ++b) checker[std::size_t(y) * 8 + std::size_t(b)] = ((y / 8) % 2) ? 0x0F : 0xF0;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(&mono);
  if (StretchDIBits(dc, 1500, 300, 64, 64, 0, 0, 64, 64, checker.data(), info, DIB_RGB_COLORS, SRCCOPY) != 64)
    return *error = "1:1 checker", false;
  // Across the boundary of two bands, stretched.
  if (StretchDIBits(dc, 1500, 1180, 256, 128, 0, 0, 64, 64, checker.data(), info, DIB_RGB_COLORS, SRCCOPY) != 64)
    return *error = "stretched checker", false;
  return true;
}

bool DrawGraphics(HDC dc, int, std::string* error) { return tova::demo::DrawTestPage(dc, error); }

bool DrawMixed(HDC dc, int page, std::string* error) {
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  if (!Rectangle(dc, 100 + 40 * page, 100, 900, 700 + 100 * page)) return *error = "Rectangle", false;
  return DrawText(dc, page, error) && DrawImages(dc, page, error);
}

const Document kDocuments[] = {
    {"text", nullptr, 1, DrawText},
    {"graphics", nullptr, 1, DrawGraphics},
    {"images", nullptr, 1, DrawImages},
    {"nup4", [](DriverDevmode& dm) { dm.priv.nupCode = 2; }, 5, DrawMixed},
    {"landscape", [](DriverDevmode& dm) { dm.pub.dmOrientation = kOrientationLandscape; }, 2, DrawMixed},
    {"copies", [](DriverDevmode& dm) { dm.pub.dmCopies = 3; }, 2, DrawMixed},
};

// Draws the document on a new printer device context of the VX-20; the spooled job's id, 0 on failure.
DWORD DrawDocument(const Document& d, std::string* error) {
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  if (d.setup) d.setup(dm);
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, &dm);
  if (!dc) return *error = "CreateDCW: " + std::to_string(GetLastError()), 0;
  const std::u16string name = u"w2k " + std::u16string(d.name, d.name + std::char_traits<char>::length(d.name));
  DOCINFOW info{sizeof(DOCINFOW), name.c_str(), nullptr, nullptr, 0};
  const int job = StartDocW(dc, &info);
  bool ok = job > 0;
  for (int p = 0; ok && p < d.pages; ++p) ok = StartPage(dc) > 0 && d.draw(dc, p, error) && EndPage(dc) > 0;
  ok = ok && EndDoc(dc) > 0;
  DeleteDC(dc);
  if (!ok && error->empty()) *error = "printing failed: " + std::to_string(GetLastError());
  return ok ? DWORD(job) : 0;
}

struct Printed {
  em::JobReport report;
  std::vector<em::PageImage> pages;
  std::string error;
  bool raw = false;  // the application's spooled job went to the port as it was
};

// The document printed on a fresh machine of the flavour, through the spooler to the emulator.
Printed PrintOn(Flavour flavour, const Document& d) {
  Printed out;
  tova::test::ScopedMachineRoot root(std::string("w2k-") + d.name);
  FlavourScope scope(flavour);
  tova::test::EmulatorOnUsbPort printer(kPort);
  if (!printer.connected()) return out.error = "no emulator on the port", out;
  if (!tova::testbed::InstallVx20({.portName = kPort, .spoolerSideHalf = true}, &out.error)) return out;
  const DWORD job = DrawDocument(d, &out.error);
  if (!job) return out;
  DWORD sent = 0;
  if (!tova::spooler::PrintSpooledJob(job, &sent))
    return out.error = "PrintSpooledJob: " + std::to_string(GetLastError()), out;
  out.raw = sent == job && printer.device().Received() == tova::spooler::SpooledJobById(job).Bytes();
  printer.reader().Finish();
  out.report = printer.reader().report();
  out.pages = printer.reader().TakePages();
  return out;
}

class W2kPath : public ::testing::TestWithParam<Document> {};

TEST_P(W2kPath, GivesTheNt4PathsPages) {
  const Document& d = GetParam();
  const Printed nt4 = PrintOn(Flavour::NT4, d);
  ASSERT_EQ(nt4.error, "");
  const Printed w2k = PrintOn(Flavour::W2K, d);
  ASSERT_EQ(w2k.error, "");
  ASSERT_TRUE(nt4.report.ok()) << em::FormatReport(nt4.report);
  ASSERT_TRUE(w2k.report.ok()) << em::FormatReport(w2k.report);
  // TOVM2K wrote the printer job stream itself, which the spooler sent as it was; the NT 4.0 driver's
  // intermediate stream went through TOVM2UMN.
  EXPECT_TRUE(w2k.raw);
  EXPECT_FALSE(nt4.raw);
  ASSERT_EQ(w2k.pages.size(), nt4.pages.size());
  ASSERT_EQ(w2k.report.jobs.size(), nt4.report.jobs.size());
  EXPECT_EQ(w2k.report.jobs.back().copies, nt4.report.jobs.back().copies);
  for (std::size_t i = 0; i < nt4.pages.size(); ++i) {
    SCOPED_TRACE("sheet " + std::to_string(i + 1));
    const em::PageReport &a = nt4.report.pages[i], &b = w2k.report.pages[i];
    EXPECT_EQ(b.setup.line_bytes, a.setup.line_bytes);
    EXPECT_EQ(b.setup.stored_length, a.setup.stored_length);
    EXPECT_EQ(b.info.page_format, a.info.page_format);
    EXPECT_EQ(b.out_of_memory, 0);
    ASSERT_EQ(w2k.pages[i].rows, nt4.pages[i].rows);
    ASSERT_EQ(w2k.pages[i].line_bytes, nt4.pages[i].line_bytes);
    std::size_t differing = 0, black = 0;
    for (std::size_t k = 0; k < nt4.pages[i].bits.size(); ++k) {
      differing += w2k.pages[i].bits[k] != nt4.pages[i].bits[k];
      black += nt4.pages[i].bits[k] != 0;
    }
    EXPECT_EQ(differing, 0u) << "bytes of the page that differ";
    EXPECT_GT(black, 0u) << "the page has something drawn on it";
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, W2kPath, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<Document>& i) { return std::string(i.param.name); });

// Two threads of one program print two documents at once through TOVM2K: each job is the one its
// document gives when printed alone.
TEST(W2kThreads, TwoDocumentsAtOnceGiveTwoCorrectJobs) {
  tova::test::ScopedMachineRoot root("w2k-threads");
  FlavourScope scope(Flavour::XP);
  std::string error;
  ASSERT_TRUE(tova::testbed::InstallVx20({}, &error)) << error;
  const Document& a = kDocuments[3];  // N-up: text, images and rectangles on every page
  const Document& b = kDocuments[4];  // landscape
  auto stream = [](DWORD job) { return tova::spooler::SpooledJobById(job).Bytes(); };
  std::string errorA, errorB;
  const DWORD aloneA = DrawDocument(a, &errorA), aloneB = DrawDocument(b, &errorB);
  ASSERT_NE(aloneA, 0u) << errorA;
  ASSERT_NE(aloneB, 0u) << errorB;
  std::array<DWORD, 2> jobs{};
  std::array<std::string, 2> errors;
  for (int round = 0; round < 2; ++round) {
    std::thread ta([&] { jobs[0] = DrawDocument(a, &errors[0]); });
    std::thread tb([&] { jobs[1] = DrawDocument(b, &errors[1]); });
    ta.join();
    tb.join();
    ASSERT_NE(jobs[0], 0u) << errors[0];
    ASSERT_NE(jobs[1], 0u) << errors[1];
    // The driver's output is the job stream itself: the same bytes as each document alone.
    EXPECT_EQ(stream(jobs[0]), stream(aloneA));
    EXPECT_EQ(stream(jobs[1]), stream(aloneB));
    const em::JobReport report = em::ReadJobStream(stream(jobs[0]));
    EXPECT_TRUE(report.ok()) << em::FormatReport(report);
    EXPECT_EQ(report.pages.size(), 2u);  // five pages four to a sheet
  }
}

}  // namespace
