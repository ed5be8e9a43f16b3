// Enabling the graphics driver for a printer: entry table, device block, what GDI is told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../src/device/enable_p.h"
#include "../src/entry/driver_entry.h"
#include "devdata.h"
#include "devmode.h"
#include "testbed.h"
#include "tova/test/machine.h"
#include "win/gdi_front.h"
#include "win/machine.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/spooler.h"

using namespace tova::driver;

namespace {

// These tests check how the driver is enabled for a printer, from the entry table and block
// validation through scaling arithmetic to the values GDI receives. Most open a device through the
// GDI front with a prepared device mode, or with none, then read the driver's own block behind the
// handle or the capabilities reported for it. Others call the entry points or the scaling
// functions directly, without a device. Printer data, installed files, kept drivers and allocation
// faults outlive a single open, so the order of setting, opening and resetting matters within a
// test.
class DriverEnable : public tova::test::Vx20MachineTest {
 protected:
  // The driver's default device mode with `edit` applied.
  template <class Edit>
  DriverDevmode Devmode(Edit edit) {
    DriverDevmode dm{};
    HMODULE self = GetModuleHandleW(nullptr);
    SetDefaultDevMode(self, &dm, u"VX-20", TRUE);
    edit(dm);
    return dm;
  }

  // A null `dm` goes in with length 0, and the driver then works from its defaults. Otherwise the
  // length is that of the whole structure, even where a test has written smaller sizes into its
  // header.
  std::unique_ptr<tova::gdi::PrinterDevice> Open(const DriverDevmode* dm) {
    return tova::gdi::PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(dm), dm ? sizeof *dm : 0);
  }

  // The handle GDI holds is the address of the driver's block, so the result is valid only as long
  // as `dc` is open.
  static DEVDATA* Pdev(const tova::gdi::PrinterDevice& dc) { return reinterpret_cast<DEVDATA*>(dc.Pdev()); }
};

TEST(DriverEntry, EnableDriverChecksVersionAndSize) {
  DRVENABLEDATA data{};
  SetLastError(0);
  // One below the accepted version 0x20000, with the right size, so that only the version can be
  // the reason for the refusal.
  EXPECT_FALSE(DrvEnableDriver(0x1FFFF, sizeof data, &data));
  EXPECT_EQ(GetLastError(), ERROR_BAD_DRIVER_LEVEL);
  EXPECT_FALSE(DrvEnableDriver(0x20000, sizeof data - 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_BAD_DRIVER_LEVEL);
  ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof data, &data));
  EXPECT_EQ(data.iDriverVersion, 0x20000u);
  // Asserted rather than expected: the loop below indexes the table up to 21 and must not run on a
  // shorter one.
  ASSERT_EQ(data.c, 22u);
  const ULONG order[22] = {0, 7, 1, 2, 3, 4, 18, 20, 19, 23, 32, 14, 15, 16, 17, 12, 33, 35, 24, 34, 37, 43};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(data.pdrvfn[i].iFunc, order[i]) << "entry " << i;
}

TEST(DriverEntry, InvalidBlocksAreRefusedWithError87) {
  // Zeroed, so neither the leading nor the closing signature matches.
  DEVDATA bogus{};
  SetLastError(0);
  // This call returns nothing, which leaves the last error as the only sign of a refusal; hence it
  // is cleared first.
  DrvCompletePDEV(reinterpret_cast<DHPDEV>(&bogus), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(DrvResetPDEV(reinterpret_cast<DHPDEV>(&bogus), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DrvEnableSurface(nullptr), nullptr);
  // The block is accepted only when both ends carry the signature, so a matching start alone must
  // still fail.
  bogus.signature = kSignatureTOVD;  // only one signature
  EXPECT_FALSE(bValidatePDEV(&bogus));
  bogus.endSignature = kSignatureTOVD;
  EXPECT_TRUE(bValidatePDEV(&bogus));
}

TEST(DriverScaling, NupFactorOnA4Portrait600) {
  // A4 at 600 dpi: printable 4735 x 6775 (printable - 1), margins 112 and 120.
  const int expected[5] = {100, 68, 47, 31, 30};
  // The N-up code is the index into `expected`. Codes 1, 2 and 4 reappear as the scales 68, 47 and
  // 30 of the 2-up, 4-up and 9-up rows in the enable cases.
  for (int code = 0; code <= 4; ++code) EXPECT_EQ(NupFactor(code, false, 4735, 6775, 112, 120), expected[code]);
  EXPECT_EQ(NupFactor(2, false, 0, 6775, 112, 120), 100);  // no extent, no division
}

TEST(DriverScaling, DefaultScalingFactorTableAndCustomPapers) {
  DriverDevmode dm{};
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 0, 2), 69);   // A3 onto A4
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 5, 6), 100);  // Letter onto Legal
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 12, 6), 191);
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 4, 4), 100);
  // Custom paper 1, 1500 x 2000 mm printable area 1400 x 1900: fit onto Letter.
  auto& c = dm.priv.customPapers[0];
  // Sizes and edges count in tenths of a millimetre here, as do the Letter dimensions 2159 x 2794
  // in the expectation below. The imageable area is the difference of the edges: 1450 - 50 = 1400
  // wide, 1950 - 50 = 1900 long.
  c.width = 1500;
  c.length = 2000;
  c.left = 50;
  c.top = 50;
  c.right = 1450;
  c.bottom = 1950;
  // Width gives 205900 / 1400 = 147 and length 269400 / 1900 = 141, both truncated; the smaller
  // one, 141, is used so that both directions fit.
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 13, 5), std::min((2159 - 100) * 100 / 1400, (2794 - 100) * 100 / 1900));
  // A huge custom paper onto Monarch is clamped to 10 %.
  c.right = 30000;
  // With left and top still 50 the area is 29950 x 59950, for which an unclamped fit onto so small
  // a paper would be only a few percent.
  c.bottom = 60000;
  EXPECT_EQ(GetDefaultScalingFactor1(dm, 13, 12), 10);
  // Records no division may fail on: an inch record 1 to 3 thousandths wide is 0 mm, and imageable
  // edges whose difference leaves 32 bits.
  struct Odd {
    const char* name;
    CustomPaperRecord rec;
  };
  // 3 thousandths of an inch are 0.76 tenths of a millimetre, which truncates to 0. Read as signed
  // numbers, 0x7FFFFFFF minus 0x80000000 is 4294967295, too large for a signed 32-bit result.
  const Odd odd[] = {
      {"3 thousandths of an inch", {3, 3, 1, 0, 0, 0, 0, 0, {}}},
      {"1 thousandth, edges equal", {1, 11000, 1, 0, 5, 5, 5, 5, {}}},
      {"edges across the sign", {2100, 2970, 0, 0, 0x80000000u, 0x80000000u, 0x7FFFFFFFu, 0x7FFFFFFFu, {}}},
      {"inch edges across the sign", {8500, 11000, 1, 0, 0x80000000u, 0, 0x7FFFFFFFu, 0xFFFFFFFFu, {}}},
  };
  for (const Odd& o : odd) {
    SCOPED_TRACE(o.name);
    DriverDevmode d{};
    // Both custom papers get the record, so that going from 13 to 14 has the odd extents on both
    // sides of the division.
    d.priv.customPapers[0] = d.priv.customPapers[1] = o.rec;
    for (int to : {2, 5, 12, 14}) {
      const int f = GetDefaultScalingFactor1(d, 13, to);
      EXPECT_GE(f, 10);
      EXPECT_LE(f, 200);
      // The reverse direction makes the odd record the target instead of the divisor; both must
      // stay within 10 to 200.
      const int back = GetDefaultScalingFactor1(d, to, 13);
      EXPECT_GE(back, 10);
      EXPECT_LE(back, 200);
    }
  }
  DriverDevmode zero{};
  zero.priv.customPapers[0] = odd[0].rec;
  EXPECT_EQ(GetDefaultScalingFactor1(zero, 13, 5), 100) << "a paper of no extent is not scaled";

  EXPECT_EQ(PickDefaultHTPatSize(600, 600, false), 7u);
  EXPECT_EQ(PickDefaultHTPatSize(300, 300, false), 5u);
  EXPECT_EQ(PickDefaultHTPatSize(2400, 2400, true), 13u);
  // With unequal axes the high one must not raise the size: 100 x 2400 gets 3, less than the 5 of
  // 300 x 300.
  EXPECT_EQ(PickDefaultHTPatSize(100, 2400, false), 3u);
}

// One row of the table: an edit to the default device mode and the geometry expected from it. The
// edit is a plain function pointer, so the lambdas in the table cannot capture anything.
struct EnableCase {
  const char* name;
  void (*edit)(DriverDevmode&);
  // The printable size is that of the document's paper, while `pageRows` belongs to the paper
  // printed on: A3 onto A4 has 9681 document rows but 6775 page rows. Landscape swaps the
  // document's width and length but not the page rows, which stay at 3179 for Letter at 300.
  WORD resolution, docPrintableW, docPrintableL, pageRows, rowsPerBand, scale, pagesPerSheet;
  // Resolution times scale over 100: 600 * 69 / 100 = 414 for A3 onto A4, 600 * 47 / 100 = 282 for
  // 4-up.
  DWORD logical;
};

const EnableCase kEnableCases[] = {
    {"A4 portrait 600", [](DriverDevmode&) {}, 600, 4735, 6775, 6775, 104, 100, 1, 600},
    {"Letter landscape 300",
     [](DriverDevmode& d) {
       d.pub.dmPaperSize = 1;
       d.pub.dmOrientation = 2;
       d.pub.dmPrintQuality = 300;
       d.pub.dmYResolution = 300;
     },
     300, 3179, 2431, 3179, 208, 100, 1, 300},
    {"A3 onto A4", [](DriverDevmode& d) { d.pub.dmPaperSize = 8; }, 600, 6783, 9681, 6775, 104, 69, 1, 414},
    {"B4 onto A4", [](DriverDevmode& d) { d.pub.dmPaperSize = 12; }, 600, 5823, 8357, 6775, 104, 81, 1, 486},
    {"4-up A4", [](DriverDevmode& d) { d.priv.nupCode = 2; }, 600, 4735, 6775, 6775, 104, 47, 4, 282},
    {"2-up A4", [](DriverDevmode& d) { d.priv.nupCode = 1; }, 600, 4735, 6775, 6775, 104, 68, 2, 408},
    {"9-up A4", [](DriverDevmode& d) { d.priv.nupCode = 4; }, 600, 4735, 6775, 6775, 104, 30, 9, 180},
    {"unknown paper 70 is A4", [](DriverDevmode& d) { d.pub.dmPaperSize = 70; }, 600, 4735, 6775, 6775, 104, 100, 1,
     600},
    {"N-up code out of range is off", [](DriverDevmode& d) { d.priv.nupCode = 9; }, 600, 4735, 6775, 6775, 104, 100, 1,
     600},
    {"resolution code -4", [](DriverDevmode& d) { d.pub.dmPrintQuality = -4; }, 600, 4735, 6775, 6775, 104, 100, 1,
     600},
    {"resolution code -2", [](DriverDevmode& d) { d.pub.dmPrintQuality = -2; }, 300, 2367, 3387, 3387, 208, 100, 1,
     300},
};

TEST_F(DriverEnable, DevmodeToGeometryTable) {
  for (const auto& c : kEnableCases) {
    SCOPED_TRACE(c.name);
    DriverDevmode dm = Devmode(c.edit);
    auto dc = Open(&dm);
    ASSERT_TRUE(dc) << "error " << GetLastError();
    DEVDATA* p = Pdev(*dc);
    EXPECT_EQ(p->resolution, c.resolution);
    EXPECT_EQ(p->documentRow.printableWidth, c.docPrintableW);
    EXPECT_EQ(p->documentRow.printableLength, c.docPrintableL);
    EXPECT_EQ(p->pageRows, c.pageRows);
    EXPECT_EQ(p->rowsPerBand, c.rowsPerBand);
    EXPECT_EQ(p->scale, c.scale);
    EXPECT_EQ(p->pagesPerSheet, c.pagesPerSheet);
    EXPECT_EQ(p->logicalResolution, c.logical);
    // Scaling reaches GDI as a lower resolution. A3 at 414 dpi needs 6783 * 69 / 100 = 4680 of the
    // 4735 dots across A4, so the drawing fits.
    EXPECT_EQ(dc->Caps().ulLogPixelsX, c.logical);
  }
}

TEST_F(DriverEnable, GdiInfoGoldenFieldsA4At600) {
  auto dc = Open(nullptr);
  ASSERT_TRUE(dc) << "error " << GetLastError();
  const GDIINFO& gi = dc->Caps();
  EXPECT_EQ(gi.ulVersion, 0x400u);
  EXPECT_EQ(gi.ulTechnology, 2u);
  EXPECT_EQ(LONG(gi.ulHorzSize), -200448);  // -(4735 * 25400 / 600) micrometres
  // The negative sign marks the size as micrometres instead of millimetres; 6775 * 25400 / 600
  // truncates to 286808.
  EXPECT_EQ(LONG(gi.ulVertSize), -286808);
  EXPECT_EQ(gi.ulHorzRes, 4735u);
  EXPECT_EQ(gi.ulVertRes, 6775u);
  EXPECT_EQ(gi.cBitsPixel, 1u);
  EXPECT_EQ(gi.cPlanes, 1u);
  EXPECT_EQ(gi.ulNumColors, 2u);
  EXPECT_EQ(gi.flTextCaps, 0x19F7u);
  EXPECT_EQ(gi.ulAspectX, 600u);
  // The diagonal of a 600 x 600 dot square, 600 * 1.41421 = 848.5, truncated.
  EXPECT_EQ(gi.ulAspectXY, 848u);
  EXPECT_EQ(gi.denStyleStep, 24);
  EXPECT_EQ(gi.ptlPhysOffset.x, 112);
  EXPECT_EQ(gi.ptlPhysOffset.y, 120);
  // The whole sheet, margins included: 4960 - 2 * 112 = 4736 dots, one more than the horizontal
  // resolution reported above, which is the printable width minus 1.
  EXPECT_EQ(gi.szlPhysSize.cx, 4960);
  EXPECT_EQ(gi.szlPhysSize.cy, 7015);
  EXPECT_EQ(gi.ulHTPatternSize, 7u);
  EXPECT_EQ(gi.flHTFlags, 2u);
  EXPECT_EQ(gi.ciDevice.Red.x, 6380);
  EXPECT_EQ(gi.ciDevice.MagentaInYellowDye, 10000);
  const DEVINFO& di = dc->Info();
  EXPECT_EQ(di.flGraphicsCaps, 0x14Cu | 0x10u | 0x2000u);  // halftone on, journal off by default
  EXPECT_EQ(di.iDitherFormat, 5u);
  EXPECT_NE(di.hpalDefault, nullptr);
}

TEST_F(DriverEnable, HalftoneInfoFromPrinterDataOnlyWhenExactlySized) {
  HANDLE h = nullptr;
  std::u16string name = u"VX-20";
  // Writing printer data needs more than the default access, so the handle is opened with full
  // rights.
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, &defaults));
  DEVHTINFO ht{};
  // Values that differ from the defaults, so that each check below shows whether the record was
  // taken.
  ht.HTPatternSize = 9;
  ht.DevPelsDPI = 300;
  ht.ColorInfo.Red.x = 1111;
  ht.ColorInfo.AlignmentWhite.Y = 2222;
  ht.ColorInfo.MagentaInYellowDye = 3333;
  std::u16string value = u"CurDevHTInfo";
  // One byte short of the 132 the driver accepts. The call itself succeeds; the record is turned
  // down later, when a device is enabled.
  ASSERT_EQ(SetPrinterDataW(h, value.data(), REG_BINARY, reinterpret_cast<LPBYTE>(&ht), 131), ERROR_SUCCESS);
  {
    auto dc = Open(nullptr);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->Caps().ulHTPatternSize, 7u);  // 131 bytes: defaults
  }
  // The same record at its exact length, now taken as a whole. A new device is opened because the
  // earlier one was enabled before this write.
  ASSERT_EQ(SetPrinterDataW(h, value.data(), REG_BINARY, reinterpret_cast<LPBYTE>(&ht), 132), ERROR_SUCCESS);
  {
    auto dc = Open(nullptr);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->Caps().ulHTPatternSize, 9u);
    EXPECT_EQ(dc->Caps().ulDevicePelsDPI, 300u);
    EXPECT_EQ(dc->Caps().ciDevice.Red.x, 1111);
    EXPECT_EQ(dc->Caps().ciDevice.AlignmentWhite.Y, 2222);
    EXPECT_EQ(dc->Caps().ciDevice.MagentaInYellowDye, 3333);
  }
  // A record of the right length still has its pattern size checked: 16 is not passed on, and 5 is
  // reported, not the 7 used when the record is absent or of the wrong length.
  ht.HTPatternSize = 16;
  ASSERT_EQ(SetPrinterDataW(h, value.data(), REG_BINARY, reinterpret_cast<LPBYTE>(&ht), 132), ERROR_SUCCESS);
  {
    auto dc = Open(nullptr);
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->Caps().ulHTPatternSize, 5u);
  }
  ClosePrinter(h);
}

TEST_F(DriverEnable, MissingHalftoneFileFailsTheEnable) {
  std::filesystem::remove(tova::machine::MapPath(tova::machine::PrinterDriverRoot() + u"\\2\\TOVM2HT.BIN"));
  EXPECT_FALSE(Open(nullptr));
}

TEST_F(DriverEnable, AllocationFailureAnywhereInTheEnableFailsItAndFreesEverything) {
  // Every allocation an enable makes, the forms database's included, is fatal to it: fail each one
  // in turn, every point of the walk.
  // Each enable loads the driver afresh, as the first device of a process does (its load-time
  // allocations included).
  auto dm = Devmode([](DriverDevmode&) {});
  // Let go before counting, so that the clean run includes the driver's load-time allocations just
  // as each run of the walk does.
  tova::gdi::ReleaseKeptDrivers();
  const auto before = tova::fault::AllocationRequests();
  auto clean = Open(&dm);
  const auto points = tova::fault::AllocationRequests() - before;
  ASSERT_TRUE(clean);
  clean.reset();
  // A broken counter would leave the loop with nothing to do and the test would pass without
  // failing a single allocation.
  ASSERT_GT(points, 5u);
  for (std::uint64_t k = 0; k < points; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(points));
    // This must come before the live blocks are counted; releasing a driver afterwards could lower
    // the count and distort the leak check.
    tova::gdi::ReleaseKeptDrivers();
    auto live = tova::fault::LiveBlocks();
    // Lets `k` requests through and fails the one after them, so `k` = 0 hits the very first.
    tova::fault::FailAllocations(k, 1);
    auto dc = Open(&dm);
    // Reset right after the open, so that a fault not yet used up cannot strike the checks or the
    // next round.
    tova::fault::ResetAllocationFaults();
    EXPECT_FALSE(dc) << "the enable carried on without the allocation";
    if (!dc) {
      EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    }
    dc.reset();
    EXPECT_EQ(tova::fault::LiveBlocks(), live) << "leak";
  }
}

// The inodes of the files mapped into this process under `host` (a replaced file shows as deleted).
std::vector<ino_t> MappedInodes(const std::filesystem::path& host) {
  std::ifstream maps("/proc/self/maps");
  std::vector<ino_t> inodes;
  for (std::string line; std::getline(maps, line);) {
    // A substring match, so a mapping whose file was replaced is still found: its line keeps the
    // path with a deleted mark after it.
    if (line.find(host.string()) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    // A library is mapped in several segments, each with its own line, so every inode is kept just
    // once.
    if (std::find(inodes.begin(), inodes.end(), ino_t(inode)) == inodes.end()) inodes.push_back(ino_t(inode));
  }
  return inodes;
}

// The driver stays loaded between devices; a device made after its file was replaced runs the new
// file, and once the kept drivers are let go a driver no device uses is unloaded.
TEST_F(DriverEnable, DriverIsKeptLoadedUntilItsFileChanges) {
  const std::u16string path = tova::machine::PrinterDriverRoot() + u"\\2\\TOVM2N.DLL";
  const std::filesystem::path host = tova::machine::MapPath(path);
  struct stat first {};
  ASSERT_EQ(stat(host.c_str(), &first), 0);
  // The device is a temporary and is gone at the end of this statement, so the module found next
  // is held by the kept driver alone.
  ASSERT_TRUE(Open(nullptr));
  EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);
  // Resolved before the file is replaced: the rename below puts a plain file where a link may have
  // been, and the old target could no longer be found through it.
  const std::filesystem::path loaded = std::filesystem::canonical(host);  // the installed file may be a link
  EXPECT_EQ(MappedInodes(loaded), std::vector<ino_t>{first.st_ino});

  // Replaced by a copy of itself under a new inode.
  const std::filesystem::path copy = host.string() + ".new";
  // Copied beside the original and renamed over it, which gives the path a new inode and leaves
  // the mapped file untouched. Writing into the file in place would keep the inode and change code
  // that is still loaded.
  ASSERT_TRUE(std::filesystem::copy_file(host, copy));
  std::filesystem::rename(copy, host);
  struct stat second {};
  ASSERT_EQ(stat(host.c_str(), &second), 0);
  ASSERT_NE(second.st_ino, first.st_ino);
  auto dc = Open(nullptr);
  ASSERT_TRUE(dc);
  // If the path was a link, nothing of its old target may remain mapped. If it was not, both names
  // are the same and the new file is mapped there, so the next check decides.
  EXPECT_TRUE(MappedInodes(loaded).empty() || loaded == host);
  // Exactly one inode: a leftover mapping of the replaced file would appear as a second entry.
  EXPECT_EQ(MappedInodes(host), std::vector<ino_t>{second.st_ino});

  tova::gdi::ReleaseKeptDrivers();
  EXPECT_NE(GetModuleHandleW(path.c_str()), nullptr);  // the device still uses it
  dc.reset();
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  EXPECT_TRUE(MappedInodes(host).empty());
}

// The device mode bytes handed to DrvEnablePDEV, as the engine would: exactly `bytes` long.
struct DirectEnable {
  HANDLE printer = nullptr;
  HDEV hdev = nullptr;
  GDIINFO caps{};
  DEVINFO info{};
  // Checks here use EXPECT because the fatal ASSERT forms return from the function and cannot be
  // used in a constructor.
  DirectEnable() {
    std::u16string name = u"VX-20";
    EXPECT_TRUE(OpenPrinterW(name.data(), &printer, nullptr));
    DWORD needed = 0;
    // The first call has no buffer and only reports the size needed; the second fills it. The
    // paths in the result point into `buffer`, so it has to live until the engine device is made.
    GetPrinterDriverW(printer, nullptr, 3, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    EXPECT_TRUE(GetPrinterDriverW(printer, nullptr, 3, buffer.data(), needed, &needed));
    const auto* files = reinterpret_cast<const DRIVER_INFO_3W*>(buffer.data());
    hdev = tova::gdi::CreateEngineDevice({files->pDriverPath, files->pDataFile});
  }
  ~DirectEnable() {
    tova::gdi::DeleteEngineDevice(hdev);
    ClosePrinter(printer);
  }
  // Calls the entry point without the front's own check of the device mode. The vector holds
  // exactly the bytes given, so there is nothing valid to read past its end. The caller owns the
  // returned device and must disable it before this object is destroyed.
  DHPDEV Enable(std::vector<BYTE> devmode) {
    std::u16string device = u"VX-20";
    HSURF patterns[18] = {};
    return DrvEnablePDEV(devmode.data(), nullptr, 18, patterns, sizeof caps, reinterpret_cast<ULONG*>(&caps),
                         sizeof info, &info, hdev, device.data(), printer);
  }
};

// `n` takes a prefix of the structure and must not exceed its size.
std::vector<BYTE> BytesOf(const DriverDevmode& dm, std::size_t n = sizeof(DriverDevmode)) {
  const auto* p = reinterpret_cast<const BYTE*>(&dm);
  return {p, p + n};
}

TEST_F(DriverEnable, DevmodeShorterThanItsHeaderIsRefused) {
  // At the front: dmSize + dmDriverExtra under the header is refused before the driver sees a copy.
  DriverDevmode dm = Devmode([](DriverDevmode& d) {
    d.pub.dmSize = 10;
    d.pub.dmDriverExtra = 0;
  });
  SetLastError(0);
  EXPECT_FALSE(Open(&dm));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  dm.pub.dmSize = 60;
  dm.pub.dmDriverExtra = 40;  // the total would pass, the public part is still short
  EXPECT_FALSE(Open(&dm));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // In the driver: the length is checked before any field past the sizes is read.
  DirectEnable direct;
  // Only the header is handed over, although its size fields still claim 60 + 40 = 100 bytes.
  std::vector<BYTE> header = BytesOf(dm, kDevmodeHeaderBytes);
  SetLastError(0);
  EXPECT_EQ(direct.Enable(header), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DriverDevmode whole = Devmode([](DriverDevmode&) {});
  // The same engine device and printer accept a whole device mode, which shows that the refusal
  // came from the length and not from the setup.
  DHPDEV pdev = direct.Enable(BytesOf(whole));
  ASSERT_NE(pdev, nullptr);
  DrvDisablePDEV(pdev);
}

TEST_F(DriverEnable, DevmodeOfVersionZeroKeepsTheDefaults) {
  // Public size 200 is known by its spec version, which reads 0: nothing of it can be merged.
  DriverDevmode dm = Devmode([](DriverDevmode& d) {
    d.pub.dmSpecVersion = 0;
    d.pub.dmSize = 200;
    d.pub.dmDriverExtra = 0;
    // Copies and resolution both differ from the defaults of 1 and 600, so any merged field would
    // show below.
    d.pub.dmCopies = 7;
    d.pub.dmPrintQuality = d.pub.dmYResolution = 300;
  });
  SetLastError(0);
  auto dc = Open(&dm);
  ASSERT_TRUE(dc) << "error " << GetLastError();
  EXPECT_EQ(Pdev(*dc)->copies, 1);
  EXPECT_EQ(Pdev(*dc)->resolution, 600);
}

TEST_F(DriverEnable, UserFormNamedLikeADefaultCustomPaperIsNeverBound) {
  HANDLE h = nullptr;
  std::u16string name = u"VX-20";
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, &defaults));
  struct Case {
    std::u16string form;
    WORD width;  // of custom paper 1 after the enable, 0.1 mm
  };
  // The first name binds its form and takes over the width, 150000 thousandths of a millimetre =
  // 1500 tenths. The second looks like a default custom paper name, so the form is ignored and the
  // default width 2100 stays.
  const Case cases[] = {{u"Meine Karte", 1500}, {u"Größe 1", 2100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form.begin(), c.form.end()));
    std::u16string formName = c.form;
    FORM_INFO_1W form{};
    form.Flags = 0;
    form.pName = formName.data();
    form.Size = {150000, 250000};
    form.ImageableArea = {5000, 5000, 145000, 245000};
    ASSERT_TRUE(AddFormW(h, 1, reinterpret_cast<LPBYTE>(&form)));
    std::u16string value = u"CustomPaperName1";
    // The registry string includes its terminating null, two bytes a character: 11 characters make
    // 2 * 12 = 24 bytes.
    ASSERT_EQ(SetPrinterDataW(h, value.data(), REG_SZ, reinterpret_cast<const BYTE*>(formName.c_str()),
                              DWORD(2 * (formName.size() + 1))),
              ERROR_SUCCESS);
    auto dc = Open(nullptr);
    ASSERT_TRUE(dc);
    EXPECT_EQ(Pdev(*dc)->devmode.priv.customPapers[0].width, c.width);
  }
  ClosePrinter(h);
}

TEST_F(DriverEnable, AllocationFailureAfterEnableSetsTheOutOfMemoryFlag) {
  auto dc = Open(nullptr);
  ASSERT_TRUE(dc);
  DEVDATA* p = Pdev(*dc);
  EXPECT_EQ(p->outOfMemory, 0u);
  // Passing the device block along is what lets a failed allocation be recorded in it.
  void* block = HEAPALLOC(p->heap, 100, p);
  EXPECT_NE(block, nullptr);
  tova::fault::FailAllocations(0, 1);
  EXPECT_EQ(HEAPALLOC(p->heap, 100, p), nullptr);
  tova::fault::ResetAllocationFaults();
  // The flag stays set after the faults are reset; it records that a failure happened, not the
  // present state of memory.
  EXPECT_EQ(p->outOfMemory, 1u);
  HEAPFREE(p->heap, block);
  HEAPFREE(p->heap, block);  // not in the chain any more: ignored
}

}  // namespace
