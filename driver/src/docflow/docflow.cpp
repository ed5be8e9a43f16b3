// Document and page flow through the driver.
#include "docflow.h"

#include <cstring>

#include "device/drvobj.h"
#include "device/variant.h"
#include "glyph_hooks.h"
#include "jobstream_writer.h"
#include "page_output.h"
#include "session.h"
#include "sheet.h"
#include "tova/bytes.h"

namespace tova::driver {

namespace {

DEVDATA* DeviceOf(SURFOBJ* so) {
  DEVDATA* pdev = so ? reinterpret_cast<DEVDATA*>(so->dhpdev) : nullptr;
  if (bValidatePDEV(pdev)) return pdev;
  EngSetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

bool Nup(const DEVDATA* pdev) { return pdev->pagesPerSheet > 1; }

// A document name of at most this many characters is kept.
constexpr std::size_t kMaxDocumentName = 1024;

bool CopyDocumentName(DEVDATA* pdev, const WCHAR* name) {
  if (pdev->documentName) HEAPFREE(pdev->heap, pdev->documentName);
  pdev->documentName = nullptr;
  std::size_t n = 0;
  while (name && n < kMaxDocumentName && name[n]) ++n;
  auto* copy = static_cast<WCHAR*>(HEAPALLOC(pdev->heap, (n + 1) * sizeof(WCHAR), pdev));
  if (!copy) return false;
  if (n) std::memcpy(copy, name, n * sizeof(WCHAR));
  copy[n] = 0;
  pdev->documentName = copy;
  return true;
}

// A new sheet in the stream: page number, sheet object, placement, page setup.
void StartSheet(DEVDATA* pdev) {
  Session* s = pdev->session;
  ++pdev->pageNumber;
  CreateSheet(pdev);  // null when memory ran out: the sheet is then dropped at its end
  GetPageShiftInfo(pdev);
  pdev->flags &= ~DF_RESET_TOOK_DOC;
  s->sheetOpen = true;
  KVD_PageInfo(pdev);
  KVD_BeginPage(pdev);
  KVD_BeginData(pdev);
}

// Whether the sheet ends for a page sent (DrvSendPage) or is ended early.
enum class Ending { PageSent, Early };

// The one way a sheet leaves the driver. The open sheet is printed into the page output (its bands,
// the page's bitmaps and the sheet end: Sheet::Print), or, with `print` false, when the store is
// disabled or memory ran out, dropped (no band data, but the sheet still ends in the output); it is
// freed and the output flushed. For a page sent, the fonts of the page go and, where glyphs are
// downloaded, the next page gets a glyph set. Last come the page-end commands. False when printing
// failed.
bool EndSheet(DEVDATA* pdev, bool print, Ending ending) {
  Session* s = pdev->session;
  const PageOutput& out = OutputOf(pdev);
  bool ok = true;
  if (s && s->sheetOpen) {
    if (print && s->valid() && !pdev->outOfMemory && pdev->page) {
      s->sheetPrinted = 1;
      ok = pdev->page->Print();
    } else {
      out.SheetEnd(pdev);
    }
    s->sheetOpen = false;
    s->nupPending = 0;
    s->pagesOnSheet = 0;
  }
  FreeSheet(pdev);
  out.Flush(pdev);
  if (ending == Ending::PageSent) {
    ReleasePageFonts(pdev);
    if (kDownloadsGlyphs && !s->NewGS()) ok = false;
  }
  KVD_EndPage(pdev);
  KVD_JCEndPage(pdev);
  return ok;
}

}  // namespace

bool EndOpenSheet(DEVDATA* pdev, bool print) {
  Session* s = pdev->session;
  if (!s || !s->sheetOpen) return true;
  return EndSheet(pdev, print, Ending::Early);
}

void FreeSession(DEVDATA* pdev) {
  Session* s = pdev->session;
  pdev->session = nullptr;
  DeleteDriverObject(s);
}

BOOL DrvStartDoc(SURFOBJ* so, LPWSTR documentName, DWORD) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  // The user-mode build keeps no glyph directory and no font list.
  if (kDownloadsGlyphs && !CreateGlyphDirectory(pdev)) return FALSE;
  pdev->flags |= DF_DOC_OPEN;
  // A document taken over from a reset goes on with its store and stream.
  if (pdev->flags & DF_RESET_TOOK_DOC) return TRUE;
  // A document started again without its end: the old one's objects go first.
  FreeSheet(pdev);
  FreeSession(pdev);
  pdev->pageNumber = 0;
  pdev->flags &= ~(DF_PAGE_STARTED | DF_PAGE_BIT16 | DF_PAGE_BIT19 | DF_OVERLAY_SECOND_START);
  if (!CopyDocumentName(pdev, documentName)) return FALSE;
  if (!OutputOf(pdev).OpenDocument(pdev)) {
    pdev->flags &= ~DF_DOC_OPEN;
    return FALSE;
  }
  Session* s = NewDriverObject<Session>(pdev, pdev);
  if (!s) return FALSE;
  pdev->session = s;
  s->pagesOnSheet = 0;
  s->nupPending = 0;
  s->sheetPrinted = 1;
  s->pagesPerSheet = pdev->pagesPerSheet ? pdev->pagesPerSheet : 1;
  OutputOf(pdev).StartDocument(pdev);
  KVD_BeginJob(pdev);
  return TRUE;
}

BOOL DrvStartPage(SURFOBJ* so) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  Session* s = pdev->session;
  if ((pdev->flags & DF_WRITE_FAILED) || !s) return FALSE;
  // A page that is already started is started again by the user interface when the overlay is on;
  // the second start changes nothing. Deciding by the started page rather than by the overlay switch
  // keeps every page when the device mode and the user interface disagree about the overlay.
  if (pdev->flags & DF_PAGE_STARTED) {
    pdev->flags &= ~DF_OVERLAY_SECOND_START;
    return TRUE;
  }
  if (!(pdev->flags & (DF_PAGE_BIT16 | DF_PAGE_BIT19))) {
    EmptyPageFontList(pdev);
    pdev->flags |= DF_PAGE_STARTED | DF_OVERLAY_SECOND_START;
    pdev->flags &= ~DF_PAGE_BIT21;
  }
  if (Nup(pdev)) {
    ++s->pagesOnSheet;
    if (s->sheetOpen && s->pagesOnSheet % s->pagesPerSheet != 1) {
      GetPageShiftInfo(pdev);
      return TRUE;
    }
    s->pagesOnSheet = 1;
  }
  EndOpenSheet(pdev, true);  // never left open by the flow; closed rather than lost
  StartSheet(pdev);
  return TRUE;
}

BOOL DrvSendPage(SURFOBJ* so) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  Session* s = pdev->session;
  if (!s) return FALSE;
  // 1. A page sent that nobody started still counts: on the open N-up sheet, or as a sheet of its
  // own with nothing drawn on it.
  if (!(pdev->flags & DF_PAGE_STARTED)) {
    if (Nup(pdev) && s->sheetOpen) {
      ++s->pagesOnSheet;
      GetPageShiftInfo(pdev);
    } else {
      EndOpenSheet(pdev, true);
      if (Nup(pdev)) s->pagesOnSheet = 1;
      StartSheet(pdev);
    }
  }
  pdev->flags &= ~DF_PAGE_STARTED;
  // 2. An N-up sheet waits for its next page.
  if (Nup(pdev) && s->sheetOpen && s->pagesOnSheet % s->pagesPerSheet != 0) {
    s->nupPending = 1;
    s->sheetPrinted = 0;
    return TRUE;
  }
  // 3. The sheet is printed (or dropped when memory ran out) and the page ends.
  bool ok = EndSheet(pdev, true, Ending::PageSent);
  return ok && !(pdev->flags & DF_WRITE_FAILED) ? TRUE : FALSE;
}

BOOL DrvEndDoc(SURFOBJ* so, FLONG flags) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  if (!(pdev->flags & DF_DOC_OPEN)) return FALSE;
  // An N-up sheet still waiting for pages, or a page never sent; an aborted document drops it.
  bool ok = EndOpenSheet(pdev, !(flags & ED_ABORTDOC));
  ReleaseDocumentObjects(pdev);
  KVD_EndJob(pdev);
  OutputOf(pdev).EndDocument(pdev);
  pdev->flags &= ~(DF_DOC_OPEN | DF_PAGE_BIT16 | DF_RESET_TOOK_DOC | DF_PAGE_STARTED | DF_OVERLAY_SECOND_START);
  return ok && !(pdev->flags & DF_WRITE_FAILED) ? TRUE : FALSE;
}

ULONG DrvEscape(SURFOBJ* so, ULONG escape, ULONG inBytes, PVOID in, ULONG outBytes, PVOID out) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return 0;
  auto inputNumber = [&](bool* given) -> DWORD {
    *given = in && inBytes >= 2;
    if (!*given) return 0;
    const auto* bytes = static_cast<const BYTE*>(in);
    return inBytes >= 4 ? tova::LoadLe32(bytes) : tova::LoadLe16(bytes);
  };
  bool copyCountOff = pdev->appFlags1 & 0x100;
  switch (escape) {
    case QUERYESCSUPPORT: {
      bool given;
      DWORD asked = inputNumber(&given);
      if (!given) return 0;
      if (asked == QUERYESCSUPPORT || asked == GETTECHNOLOGY) return 1;
      if (asked == SETCOPYCOUNT) return copyCountOff ? 0 : 1;
      return 0;
    }
    case SETCOPYCOUNT: {
      if (copyCountOff) return 0;
      bool given;
      DWORD asked = inputNumber(&given);
      if (given) {
        // The device mode's rule: 1 to 999 copies.
        WORD copies = WORD(asked < 1 || asked > 0x7FFFFFFF ? 1 : asked > 999 ? 999 : asked);
        if (copies != pdev->copies) {
          pdev->copies = copies;
          if (pdev->session) pdev->session->ChangeCopyCount();
        }
      }
      if (out && outBytes >= 2) tova::StoreLe16(static_cast<BYTE*>(out), pdev->copies);
      return 1;
    }
    case GETTECHNOLOGY: {
      static constexpr char kTechnology[] = "TOVA";
      if (!out || std::strlen(kTechnology) >= outBytes) {
        EngSetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFF;
      }
      std::memcpy(out, kTechnology, sizeof kTechnology);
      return 1;
    }
    default: return 0;
  }
}

}  // namespace tova::driver
