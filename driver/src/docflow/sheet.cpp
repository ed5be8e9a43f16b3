// The sheet: its bands, their lists, and sending them to the renderer side.
#include "sheet.h"

#include <algorithm>

#include "device/drvobj.h"
#include "glyph_hooks.h"
#include "jobstream_format.h"
#include "page_output.h"
#include "session.h"

namespace tova::driver {

namespace js = tova::jobstream;

namespace {

WORD RowsPerBand(const DEVDATA* pdev) { return std::max<WORD>(pdev->rowsPerBand, 1); }

WORD Bands(const DEVDATA* pdev) { return WORD(js::BandCount(pdev->pageRows, RowsPerBand(pdev))); }

// Raster operation and brush of the redraw prelude: copy the band bitmap as it is.
constexpr BYTE kPreludeRop = 0xCC;

}  // namespace

Sheet::Sheet(DEVDATA* pd)
    : bands(pd, Bands(pd), 8, 0),
      pdev(pd),
      pageStamp(WORD(pd->pageNumber)),
      pageRows(pd->pageRows),
      rowsPerBand(RowsPerBand(pd)) {}

WORD Sheet::BandCount() const { return WORD(js::BandCount(pageRows, rowsPerBand)); }

WORD Sheet::BandRows(WORD band) const { return WORD(js::BandRows(band, pageRows, rowsPerBand)); }

Sheet::BandBitmap Sheet::SetupBitmapHeaderForHreRpl() const {
  WORD w = pdev->outputPrintableWidthFeed;
  return BandBitmap{WORD(w + 1), rowsPerBand, js::LineBytesFromStored(w)};
}

RPLobj* Sheet::NewList(WORD band) { return NewDriverObject<RPLobj>(pdev, pdev, Layout(), band); }

RPLobj* Sheet::GetRPL(WORD band) {
  if (band >= BandCount()) return nullptr;
  auto* rpl = static_cast<RPLobj*>(bands.Get(band));
  if (!rpl) {
    rpl = NewList(band);
    if (!rpl) return nullptr;
    if (!bands.addAt(rpl, band)) {
      DeleteDriverObject(rpl);
      return nullptr;
    }
  }
  rpl->SetPlacement(placementFlags, xOffset, yOffset);
  return rpl;
}

RPLobj* Sheet::Prelude(WORD band, WORD slot, DWORD bitmapBytes) {
  RPLobj* rpl = NewList(band);
  if (!rpl) return nullptr;
  BandBitmap bb = SetupBitmapHeaderForHreRpl();
  rpl->SetRopBrush(kPreludeRop, rpl::kBlackBrush);
  rpl->BitmapR(0, rpl->firstRow(), bb.lineBytes, bb.height, slot);
  rpl->MarkPrelude();
  rpl->AddResourceSize(bitmapBytes);
  return rpl;
}

RPLobj* Sheet::SendBand(WORD band, bool print, Sent* sent) {
  *sent = Sent::No;
  if (band >= BandCount()) return nullptr;
  // 1. The list that continues the band; none once memory has run out.
  RPLobj* fresh = NewList(band);
  if (pdev->outOfMemory) {
    DeleteDriverObject(fresh);
    return nullptr;
  }
  auto* old = static_cast<RPLobj*>(bands.Get(band));
  Session* s = pdev->session;
  if (old && s) {
    // 2a. The band bitmap the renderer side keeps for this band.
    WORD slot = WORD(s->windowFirst() + band);
    BandBitmap bb = SetupBitmapHeaderForHreRpl();
    auto* bitmap = dynamic_cast<BMobj*>(s->At(slot));
    bool existed = bitmap != nullptr;
    if (!bitmap) bitmap = s->NewHREBM(0, bb.width, bb.height, band, slot);
    // 2b. Nothing drawn since the band was rendered: the rendered bitmap stands as it is.
    if (existed && old->IsPreludeOnly()) {
      *sent = Sent::Yes;
      if (print) SendRPLwHEADER(band, pdev);
      DeleteDriverObject(fresh);
      return old;
    }
    // 2c. The resources the band may use: glyph sets and brushes of this page, its own bitmaps.
    WORD page = s->CurrentPage();
    auto travels = [&](WORD i) {
      Resource* r = s->At(i);
      if (!r || s->InWindow(i) || r->pageLastUse != page) return false;
      if (r->cls() == kClassBitmap) return static_cast<BMobj*>(r)->bandIndex() == band;
      return r->cls() == kClassGlyphSet || r->cls() == kClassBrush;
    };
    for (WORD i = 0; i < Session::kSlots; ++i) {
      if (!travels(i)) continue;
      Resource* r = s->At(i);
      s->SendDataUMPD(r, band, false);
      r->SetFlag(0);
    }
    // 2d. The list itself; the next list starts from the band as rendered.
    s->SendDataUMPD(old, band, print);
    *sent = Sent::Yes;
    DeleteDriverObject(fresh);
    // A band beyond the window has no bitmap slot to continue from: its list starts empty.
    fresh = s->InWindow(slot) ? Prelude(band, slot, bitmap ? bitmap->dataSize : 0) : NewList(band);
    // 2e. This band's bitmaps went with it.
    for (WORD i = 0; i < Session::kSlots; ++i) {
      auto* bm = dynamic_cast<BMobj*>(s->At(i));
      if (bm && !s->InWindow(i) && bm->bandIndex() == band && bm->pageLastUse == page) s->DestroyResource(i);
    }
    bands.Destroy(band);
  }
  // 3. The new list takes the band's place.
  if (!fresh) return nullptr;
  if (pdev->outOfMemory || !bands.addAt(fresh, band)) {
    if (bands.Get(band) != fresh) DeleteDriverObject(fresh);
    return nullptr;
  }
  fresh->SetPlacement(placementFlags, xOffset, yOffset);
  return fresh;
}

RPLobj* Sheet::NewRPL(WORD band, bool print) {
  Sent sent;
  return SendBand(band, print, &sent);
}

bool Sheet::HREPrint(bool nullBands) {
  WORD count = BandCount();
  bool ok = true;
  for (WORD band = 0; band < count; ++band) {
    Sent sent = Sent::No;
    if (bands.Get(band) && ok) {
      SendBand(band, nullBands, &sent);
      if (pdev->outOfMemory) ok = false;
    }
    // A band without a list, or one that could no longer be sent, goes out empty so that the sheet
    // still has every band.
    if (sent == Sent::No && nullBands) SendDataNullBand(band, pdev, count);
  }
  return ok;
}

bool Sheet::Print() {
  printing = 1;
  Session* s = pdev->session;
  if (!s) return true;
  bool ok = !pdev->outOfMemory && HREPrint(true);
  // The page's own bitmaps, then their rows are no longer needed.
  WORD page = s->CurrentPage();
  for (WORD i = 0; i < Session::kSlots; ++i) {
    auto* bm = dynamic_cast<BMobj*>(s->At(i));
    if (!bm || bm->pageCreated != page) continue;
    s->SendData(bm);
    bm->FreeRows();
  }
  ok = OutputOf(pdev).SheetEnd(pdev) && ok;
  if (pdev->appFlags1 & 0x1000) {
    s->DeleteAllResources(false);
    ReplaceGlyphDirectory(pdev);
  }
  return ok && !(pdev->flags & DF_WRITE_FAILED);
}

void Sheet::GenerateNewHreRPLForBand(WORD band, WORD slot) {
  Session* s = pdev->session;
  if (!s || !bands.Get(band)) return;
  auto* bitmap = dynamic_cast<BMobj*>(s->At(slot));
  if (!bitmap) return;
  if (RPLobj* rpl = Prelude(band, slot, bitmap->dataSize)) {
    if (!bands.addAt(rpl, band)) DeleteDriverObject(rpl);
  }
}

bool Sheet::SendDataNullBand(WORD band, DEVDATA* pd, WORD bandCount) {
  WORD rows = band < bandCount ? BandRows(band) : rowsPerBand;
  return OutputOf(pd).NullBand(pd, band, pd->outputPrintableWidthFeed, rows);
}

bool Sheet::SendRPLwHEADER(WORD band, DEVDATA* pd) { return OutputOf(pd).RenderedBand(pd, band); }

// ---- what the store asks of the open sheet --------------------------------------------------------

void SendSheetBands(DEVDATA* pdev) {
  if (pdev->page) pdev->page->HREPrint(false);
}

void ContinueBandAt(DEVDATA* pdev, WORD band, WORD slot) {
  if (pdev->page) pdev->page->GenerateNewHreRPLForBand(band, slot);
}

void CountBandBitmap(DEVDATA* pdev, WORD band, WORD bytes) {
  if (pdev->page)
    if (RPLobj* rpl = pdev->page->GetRPL(band)) rpl->AddResourceSize(bytes);
}

// ---- sheet life and N-up placement ---------------------------------------------------------------

Sheet* CreateSheet(DEVDATA* pdev) {
  FreeSheet(pdev);
  if (pdev->session) pdev->session->DeleteHRE();
  pdev->page = NewDriverObject<Sheet>(pdev, pdev);
  return pdev->page;
}

void FreeSheet(DEVDATA* pdev) {
  Sheet* sheet = pdev->page;
  pdev->page = nullptr;
  DeleteDriverObject(sheet);
}

namespace {

// Flag words of the N-up orders, indexed by order x pages per sheet + position - 1.
constexpr WORD index2in1[] = {0x0, 0x1, 0x1, 0x0};
constexpr WORD index4in1P[] = {0x0, 0x2, 0x1, 0x3, 0x2, 0x0, 0x3, 0x1, 0x0, 0x1, 0x2, 0x3, 0x2, 0x3, 0x0, 0x1};
constexpr WORD index4in1L[] = {0x0, 0x1, 0x2, 0x3, 0x1, 0x0, 0x3, 0x2, 0x0, 0x2, 0x1, 0x3, 0x1, 0x3, 0x0, 0x2};
constexpr WORD index8in1P[] = {0x0,  0x21, 0x41, 0x81, 0x2,  0x23, 0x43, 0x83, 0x81, 0x41, 0x21,
                               0x0,  0x83, 0x43, 0x23, 0x2,  0x0,  0x2,  0x21, 0x23, 0x41, 0x43,
                               0x81, 0x83, 0x81, 0x83, 0x41, 0x43, 0x21, 0x23, 0x0,  0x2};
constexpr WORD index8in1L[] = {0x0,  0x2,  0x21, 0x23, 0x41, 0x43, 0x81, 0x83, 0x2,  0x0, 0x23,
                               0x21, 0x43, 0x41, 0x83, 0x81, 0x0,  0x21, 0x41, 0x81, 0x2, 0x23,
                               0x43, 0x83, 0x2,  0x23, 0x43, 0x83, 0x0,  0x21, 0x41, 0x81};
constexpr WORD index9in1P[] = {0x0,   0x202, 0x402, 0x21,  0x223, 0x423, 0x41,  0x243, 0x443, 0x402, 0x202, 0x0,
                               0x423, 0x223, 0x21,  0x443, 0x243, 0x41,  0x0,   0x21,  0x41,  0x202, 0x223, 0x243,
                               0x402, 0x423, 0x443, 0x402, 0x423, 0x443, 0x202, 0x223, 0x243, 0x0,   0x21,  0x41};
constexpr WORD index9in1L[] = {0x0,   0x21,  0x41,  0x202, 0x223, 0x243, 0x402, 0x423, 0x443, 0x41, 0x21,  0x0,
                               0x243, 0x223, 0x202, 0x443, 0x423, 0x402, 0x0,   0x202, 0x402, 0x21, 0x223, 0x423,
                               0x41,  0x243, 0x443, 0x41,  0x243, 0x443, 0x21,  0x223, 0x423, 0x0,  0x202, 0x402};

template <std::size_t N>
WORD Lookup(const WORD (&table)[N], std::size_t pagesPerSheet, std::size_t order, std::size_t pos) {
  if (pos == 0 || pos > pagesPerSheet) return 0;
  std::size_t index = order * pagesPerSheet + pos - 1;
  return index < N ? table[index] : 0;
}

}  // namespace

void GetPageShiftInfo(DEVDATA* pdev) {
  Sheet* sheet = pdev->page;
  if (!sheet) return;
  std::size_t pos = pdev->session ? pdev->session->pagesOnSheet : 1;
  std::size_t order = pdev->nupOrder;
  bool L = pdev->landscape != 0;
  // The output paper as held in the device block (its fields swapped in landscape).
  int W = pdev->outputRow.printableWidth, H = pdev->outputRow.printableLength;
  int left = pdev->outputRow.left, top = pdev->outputRow.top;
  WORD flags = 0;
  int x = 0, y = 0;
  switch (pdev->pagesPerSheet) {
    case 2:
      flags = Lookup(index2in1, 2, order, pos);
      x = (L ? H : W) / 2;
      y = (L ? W : H) / 2 + (L ? left : top);
      if (!L) y = -y;
      break;
    case 4:
      flags = L ? Lookup(index4in1L, 4, order, pos) : Lookup(index4in1P, 4, order, pos);
      x = (L ? H : W) / 2 + (L ? top : left);
      y = (L ? W : H) / 2 + (L ? left : top);
      if (L) y = -y;
      break;
    case 8: {
      flags = L ? Lookup(index8in1L, 8, order, pos) : Lookup(index8in1P, 8, order, pos);
      x = (L ? H : W) / 2 + (L ? top : left);
      int q = (L ? W : H) / 4;
      y = (flags & 0x20) ? q : (flags & 0x40) ? 2 * q : (flags & 0x80) ? 3 * q : 0;
      if (!L) y = -y;
      break;
    }
    case 9: {
      flags = L ? Lookup(index9in1L, 9, order, pos) : Lookup(index9in1P, 9, order, pos);
      int t = (L ? H : W) / 3;
      x = (flags & 0x200) ? t : (flags & 0x400) ? 2 * t : 0;
      int u = (L ? W : H) / 3;
      y = (flags & 0x20) ? u : (flags & 0x40) ? 2 * u : 0;
      if (L) y = -y;
      break;
    }
    default: break;
  }
  sheet->placementFlags = flags;
  sheet->xOffset = SHORT(x);
  sheet->yOffset = SHORT(y);
}

}  // namespace tova::driver
