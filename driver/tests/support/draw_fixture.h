// Test support for the drawing tests: a printer device enabled through the GDI front, a one-page
// document whose page is drawn by a callback, the page the renderer draws from the lists, and
// reference drawing helpers (line pixels, the halftone pattern of a brush).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../src/docflow/session.h"
#include "../src/docflow/sheet.h"
#include "../src/drawing/drawing.h"
#include "devmode.h"
#include "halftone_file.h"
#include "renderer/rpl_line.h"
#include "support/device_fixture.h"
#include "tova/test/page_render.h"
#include "win/gdi_front.h"
#include "win/module.h"
#include "win/spooler_job.h"

namespace tova::driver::test_support {

using Devmode = std::function<void(DriverDevmode&)>;

inline std::unique_ptr<tova::gdi::PrinterDevice> OpenDevice(const Devmode& edit = {}) {
  InstallMachineOnce();
  DriverDevmode dm{};
  SetDefaultDevMode(GetModuleHandleW(nullptr), &dm, u"VX-20", TRUE);
  if (edit) edit(dm);
  auto dc = tova::gdi::PrinterDevice::Open(u"VX-20", reinterpret_cast<const BYTE*>(&dm), sizeof dm);
  EXPECT_TRUE(dc) << "error " << GetLastError();
  return dc;
}

inline DEVDATA* PdevOf(const tova::gdi::PrinterDevice& dc) { return reinterpret_cast<DEVDATA*>(dc.Pdev()); }

// The sheets the renderer draws from a document of `pages` pages, each drawn by `draw`.
inline std::vector<tova::test::PageImage> PrintPages(tova::gdi::PrinterDevice& dc, int pages,
                                                     const std::function<void(DEVDATA*, int)>& draw) {
  DWORD job = dc.StartDoc(u"drawing");
  EXPECT_NE(job, 0u);
  for (int p = 0; p < pages; ++p) {
    EXPECT_TRUE(dc.StartPage());
    draw(PdevOf(dc), p);
    EXPECT_TRUE(dc.EndPage());
  }
  EXPECT_TRUE(dc.EndDoc());
  auto spooled = tova::spooler::SpooledJobById(job);
  qpstream::ChunkedStream stream(spooled.chunks);
  qpstream::DocumentView doc = qpstream::ReadDocument(stream.bytes());
  EXPECT_TRUE(doc.problems.empty()) << (doc.problems.empty() ? "" : doc.problems.front());
  return tova::test::RenderSheets(doc);
}

inline tova::test::PageImage PrintPage(tova::gdi::PrinterDevice& dc, const std::function<void(DEVDATA*)>& draw) {
  auto pages = PrintPages(dc, 1, [&](DEVDATA* pdev, int) { draw(pdev); });
  EXPECT_EQ(pages.size(), 1u);
  return pages.empty() ? tova::test::PageImage() : pages[0];
}

// A blank page of the device's sheet size.
inline tova::test::PageImage BlankPage(const DEVDATA* pdev) {
  int width = pdev->outputPrintableWidthFeed + 1, rows = pdev->pageRows + 1;
  return tova::test::PageImage(width, rows, std::size_t(((width + 31) / 32) * 4));
}

// The pixels of the line from (x0, y0) to (x1, y1) as the line rasteriser walks it.
template <class F>
void ForEachLinePixel(int x0, int y0, int x1, int y1, F&& f) {
  rpl::SliceDesc d = rpl::SetupSlice(x0, y0, x1, y1, false);
  rpl::ForEachRun(d, [&](int x, int y, int n) {
    for (int i = 0; i < n; ++i) f(x + i * d.stepAx, y + i * d.stepAy);
  });
}

// Whether the pattern of a grey level (0 black .. top level white) has ink at page pixel (x, y).
inline bool GreyInk(const DEVDATA* pdev, int level, int x, int y) {
  const ResolutionConstants& r = ForResolution(pdev->resolution);
  const BYTE* p = halftone::EntryPattern(pdev->halftonePatternBlock, halftone::GreyEntry(r, level));
  return (p[4 * (y % 32) + (x % 32) / 8] >> (7 - x % 8)) & 1;
}

// Path points on the device heap from a list of sub-paths.
struct Path {
  Path(DEVDATA* d, std::initializer_list<std::vector<POINTL>> subpaths) : pdev(d) {
    EXPECT_TRUE(PathMemAlloc(pdev, &pp, 4, 1));
    for (const auto& s : subpaths) {
      for (POINTL p : s) EXPECT_TRUE(PathAddPoint(pdev, &pp, p.x, p.y));
      EXPECT_TRUE(PathEndSubpath(pdev, &pp));
    }
    pp.landscapePending = pdev->landscape != 0;
  }
  ~Path() { PathMemFree(pdev, &pp); }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  DEVDATA* pdev;
  PathPoints pp;
};

}  // namespace tova::driver::test_support
