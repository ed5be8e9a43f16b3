// A page of the VX-20 for a fuzz target that draws through the GDI front: one device context per
// process, made once with the machine, inside a document kept open; each input draws one page. Before
// each page the context's state goes back to its defaults (stock pen and brush, the context's own
// font, no clip, copy mix, alternate fill, opaque background, text mapping, no world transform, no
// path), and after each page its document is aborted, so that nothing an input drew stays. No
// device, file or process is set up per input.
#pragma once

#include "tova/test/vx20_once.h"
#include "win/spooler_job.h"
#include "win/wingdi.h"
#include "win/wingdi_text.h"

namespace tova::fuzz {

class PrinterPage {
 public:
  // The context with a fresh page started; null when the device or the page could not be had.
  static HDC Begin(const char* name) {
    PrinterPage& p = Instance(name);
    if (!p.dc_) return nullptr;
    if (!p.inDocument_) {
      DOCINFOW doc{sizeof(DOCINFOW), u"fuzz", nullptr, nullptr, 0};
      if (StartDocW(p.dc_, &doc) <= 0) return nullptr;
      p.inDocument_ = true;
      p.pages_ = 0;
    }
    p.Reset();
    if (StartPage(p.dc_) <= 0) {
      AbortDoc(p.dc_);
      p.inDocument_ = false;
      return nullptr;
    }
    ++p.pages_;
    return p.dc_;
  }

  // Ends the page; the objects an input made are deleted after this (none of them stays selected).
  static void End(const char* name) {
    PrinterPage& p = Instance(name);
    p.Reset();
    EndPage(p.dc_);
    if (p.pages_ >= kPagesPerDocument) {
      AbortDoc(p.dc_);
      p.inDocument_ = false;
      tova::spooler::ClearSpooledJobs();
    }
  }

 private:
  // A document of one page: its spooled data goes with each input, so that an input leaves behind
  // no memory it took (libFuzzer then has no reason to look for leaks after it).
  static constexpr int kPagesPerDocument = 1;

  explicit PrinterPage(const char* name) {
    (void)tova::test::InstallVx20Once(name);
    dc_ = CreateDCW(nullptr, u"VX-20", nullptr, nullptr);
    if (!dc_) return;
    // The context's own font, found by selecting another in its place.
    LOGFONTW lf{};
    lf.lfHeight = 12;
    if (HFONT probe = CreateFontIndirectW(&lf)) {
      font_ = SelectObject(dc_, probe);
      SelectObject(dc_, font_);
      DeleteObject(probe);
    }
  }

  static PrinterPage& Instance(const char* name) {
    static PrinterPage page(name);
    return page;
  }

  void Reset() {
    AbortPath(dc_);
    SelectObject(dc_, GetStockObject(BLACK_PEN));
    SelectObject(dc_, GetStockObject(WHITE_BRUSH));
    if (font_) SelectObject(dc_, font_);
    SelectClipRgn(dc_, nullptr);
    SetROP2(dc_, R2_COPYPEN);
    SetPolyFillMode(dc_, ALTERNATE);
    SetBkMode(dc_, OPAQUE);
    SetBkColor(dc_, RGB(255, 255, 255));
    SetTextColor(dc_, RGB(0, 0, 0));
    SetTextAlign(dc_, 0);
    SetGraphicsMode(dc_, GM_ADVANCED);
    const XFORM identity{1, 0, 0, 1, 0, 0};
    SetWorldTransform(dc_, &identity);
    SetGraphicsMode(dc_, GM_COMPATIBLE);
    SetMapMode(dc_, MM_TEXT);
    SetWindowOrgEx(dc_, 0, 0, nullptr);
    SetViewportOrgEx(dc_, 0, 0, nullptr);
    MoveToEx(dc_, 0, 0, nullptr);
  }

  HDC dc_ = nullptr;
  HGDIOBJ font_ = nullptr;
  bool inDocument_ = false;
  int pages_ = 0;
};

}  // namespace tova::fuzz
