// Text output: DrvTextOut draws each glyph from GDI's bitmap, downloaded once into a glyph set of the
// resource store and written into the band lists as glyph operations; glyphs too large for a set
// and glyphs cut by the clip are written as inline bitmaps; glyphs without a bitmap are filled as
// paths by the engine. Also the glyph mode and font destruction GDI asks about.
#include "textout.h"

#include <algorithm>
#include <cstring>

#include "device/variant.h"
#include "docflow/rplobj.h"
#include "docflow/session.h"
#include "docflow/sheet.h"
#include "drawing/drawing.h"
#include "drawing/paths.h"

namespace tova::driver {

namespace {

constexpr WORD kNoBrush = rpl::kBlackBrush;
// Rows of an inline bitmap written at once (a part that fits a list).
constexpr std::size_t kInlineChunkBytes = 0x4000;

BYTE GlyphRop(WORD brush) { return brush == rpl::kBlackBrush ? 0x88 : brush == rpl::kWhiteBrush ? 0xBB : 0xB8; }

bool Bit(const GLYPHBITS* gb, LONG x, LONG y) {
  const std::size_t stride = std::size_t(gb->sizlBitmap.cx + 7) / 8;
  return (gb->aj[std::size_t(y) * stride + std::size_t(x / 8)] >> (7 - x % 8)) & 1;
}

// The printable area of the output page (exclusive right and bottom), in sheet coordinates.
RECTL PrintableArea(const DEVDATA* pdev) {
  return RECTL{0, 0, LONG(pdev->outputPrintableWidthFeed) + 1, LONG(pdev->pageRows) + 1};
}

// The printable area as GDI's surface runs: turned back for a landscape page.
RECTL SurfaceArea(const DEVDATA* pdev) {
  const RECTL sheet = PrintableArea(pdev);
  return pdev->landscape ? RECTL{0, 0, sheet.bottom, sheet.right} : sheet;
}

// A rectangle of GDI's surface (a glyph box, the clip's bounds) on the sheet: turned as the glyphs
// are when the rotate flag is on, so that glyph boxes and clip bounds meet in one frame.
RECTL OnSheet(const DEVDATA* pdev, const RECTL& r) {
  if (!pdev->rotate) return r;
  const LONG P = LandscapeLength(pdev);
  return RECTL{r.top, P - r.right, r.bottom, P - r.left};
}

// The clip's bounds on the sheet, within the printable area; false when nothing is left.
bool SheetLimit(const DEVDATA* pdev, const CLIPOBJ* pco, RECTL* limit) {
  *limit = PrintableArea(pdev);
  return !pco || IntersectRectL(limit, *limit, OnSheet(pdev, pco->rclBounds));
}

struct TextCall {
  DEVDATA* pdev;
  SURFOBJ* so;
  FONTOBJ* fo;
  FontInfo* font;
  CLIPOBJ* pco;
  BRUSHOBJ* fore;
  MIX mix;
  WORD brush = kNoBrush;
  BYTE rop = 0x88;
};

// Writes the part of a glyph bitmap (rows of `rows`, placed with its top-left at x, y) that lies in
// `limit` as inline bitmaps, band by band.
bool DrawRowsClipped(TextCall& t, const GlyphRows& rows, LONG x, LONG y, const RECTL& limit) {
  RECTL box{x, y, x + rows.width, y + rows.rows};
  if (!IntersectRectL(&box, box, limit)) return true;
  const LONG w = box.right - box.left;
  const std::size_t outBytes = std::size_t((w + 31) / 32) * 4;
  ++t.pdev->glyphState;
  BandWriter bw(t.pdev, t.rop, t.brush, false);
  // Rows as the list carries them: bytes in page order, each row whole 32-bit words.
  std::vector<DWORD> part;
  LONG row = box.top;
  while (row < box.bottom) {
    const int band = bw.BandOf(row);
    if (band < 0 || band >= bw.BandCount()) break;
    const LONG bandLast = std::min(bw.LastRow(band), box.bottom - 1);
    const LONG chunk = std::max<LONG>(1, LONG(kInlineChunkBytes / outBytes));
    const LONG end = std::min(bandLast + 1, row + chunk);
    part.assign(outBytes / 4 * std::size_t(end - row), 0);
    BYTE* dst = reinterpret_cast<BYTE*>(part.data());
    // Source columns from `first` on, a byte at a time: each output byte from the two source bytes it
    // straddles, the last one cut to the part's width.
    const std::size_t first = std::size_t(box.left - x), srcBytes = rows.RowBytes();
    const unsigned shift = unsigned(first % 8);
    const std::size_t whole = std::size_t(w) / 8, partBytes = (std::size_t(w) + 7) / 8;
    const BYTE lastMask = BYTE(0xFF00u >> (w % 8));
    for (LONG r = row; r < end; ++r) {
      const BYTE* src = rows.bytes.data() + std::size_t(r - y) * srcBytes;
      BYTE* out = dst + std::size_t(r - row) * outBytes;
      for (std::size_t k = 0; k < partBytes; ++k) {
        const std::size_t i = first / 8 + k;
        const unsigned hi = i < srcBytes ? src[i] : 0u, lo = i + 1 < srcBytes ? src[i + 1] : 0u;
        const BYTE v = BYTE((hi << shift) | (lo >> (8 - shift)));
        out[k] = k == whole ? BYTE(v & lastMask) : v;
      }
    }
    if (bw.Select(band)) {
      const LONG h = end - row;
      bool ok = bw.Put([&](RPLobj* l) {
        return l->InitBitmap(0, 0, WORD(w), WORD(h), box.left, row, part.size()) &&
               l->AppendLongs(part.data(), part.size());
      });
      if (!ok) return false;
    }
    row = end;
  }
  return true;
}

// The glyph drawn as a bitmap into the clip: every rectangle of a complex clip, else its bounds,
// within the printable area.
bool DrawGlyphBitmap(TextCall& t, const GlyphRows& rows, LONG x, LONG y) {
  const RECTL printable = PrintableArea(t.pdev);
  if (t.pco && t.pco->iDComplexity == DC_COMPLEX) {
    CLIPOBJ_cEnumStart(t.pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
    struct {
      ULONG c;
      RECTL r[16];
    } batch;
    bool more;
    do {
      more = CLIPOBJ_bEnum(t.pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
      for (ULONG i = 0; i < batch.c && i < 16; ++i) {
        RECTL r;
        if (IntersectRectL(&r, OnSheet(t.pdev, batch.r[i]), printable) && !DrawRowsClipped(t, rows, x, y, r))
          return false;
      }
    } while (more);
    return true;
  }
  RECTL limit;
  if (!SheetLimit(t.pdev, t.pco, &limit)) return true;
  return DrawRowsClipped(t, rows, x, y, limit);
}

// A downloaded glyph written into every band it crosses (only its top band when `topOnly`).
bool DumpChar(TextCall& t, const GSobj& gs, BYTE number, WORD width, WORD height, LONG x, LONG y) {
  const RECTL printable = PrintableArea(t.pdev);
  if (x >= printable.right || y >= printable.bottom) return true;
  t.pdev->session->SetResLastPage(gs.id());
  BandWriter bw(t.pdev, t.rop, t.brush, false);
  const int first = bw.BandOf(y), last = std::min(bw.BandOf(y + height - 1), bw.BandOf(printable.bottom - 1));
  for (int band = std::max(first, 0); band <= last && band < bw.BandCount(); ++band) {
    if (!bw.Select(band)) continue;
    bool ok = bw.Put([&](RPLobj* l) {
      return width < 128 ? l->TextChar(number, gs.id(), y, x) : l->TextCharWord(number, gs.id(), y, x);
    });
    if (!ok) return false;
  }
  return true;
}

// Downloads a glyph into the current glyph set (a new one when it is full or was sent); the set in
// `*set`. False when no set can be made.
bool PutT3CharDown(TextCall& t, GlyphEntry& entry, GlyphRows& rows, GSobj** set) {
  Session* s = t.pdev->session;
  const std::size_t bytes = rows.bytes.size();
  GSobj* gs = s->CurrentGS();
  if (!gs || !gs->Fits(bytes) || gs->sentMark) gs = s->NewGS();
  if (!gs) return false;
  BYTE* mem = static_cast<BYTE*>(EngAllocMem(0, ULONG(std::max<std::size_t>(bytes, 4)), 0));
  if (!mem) return false;
  std::memcpy(mem, rows.bytes.data(), bytes);
  const WORD number = gs->Add(mem, rows.rows, rows.width);
  if (!number) {
    EngFreeMem(mem);
    return false;
  }
  ++t.pdev->glyphState;
  entry.slot = gs->id();
  entry.number = BYTE(number);
  t.font->totalBytes += DWORD(bytes);
  t.font->pageLastUse = WORD(t.pdev->pageNumber);
  *set = gs;
  return true;
}

bool FillGlyphPath(TextCall& t, const GLYPHPOS& gp) {
  HGLYPH hg = gp.hg;
  void* data = nullptr;
  if (!FONTOBJ_cGetGlyphs(t.fo, FO_PATHOBJ, 1, &hg, &data) || !data) return false;
  const GLYPHDATA* gd = static_cast<GLYPHDATA*>(data);
  PATHOBJ* ppo = gd->gdf.ppo;
  if (!ppo) return false;
  // An outline wholly outside the printable area (or the clip) draws nothing. The outline is filled
  // in GDI's surface coordinates (the fill turns it for a landscape page), so it is tested there; for
  // pages turned onto a sheet of several, the fill alone decides.
  RECTL limit = SurfaceArea(t.pdev);
  if (t.pco && !IntersectRectL(&limit, limit, t.pco->rclBounds)) return true;
  const RECTL ink{gp.ptl.x + gd->rclInk.left, gp.ptl.y + gd->rclInk.top, gp.ptl.x + gd->rclInk.right,
                  gp.ptl.y + gd->rclInk.bottom};
  const bool turnedPage = t.pdev->rotate && !t.pdev->landscape;
  if (!turnedPage && !IntersectRectL(nullptr, ink, limit)) return true;
  POINTL at = gp.ptl;
  PATHOBJ_bOffset(ppo, &at);
  ++t.pdev->glyphState;
  POINTL org{0, 0};
  return EngFillPath(t.so, ppo, t.pco, t.fore, &org, t.mix, FP_ALTERNATEMODE) != FALSE;
}

// Whether a glyph (its box on the sheet) is cut by the clip or the printable area.
bool Clipped(const TextCall& t, const RECTL& box) {
  if (!t.pco) return false;
  if (t.pco->iDComplexity == DC_COMPLEX) return true;
  RECTL limit;
  if (!SheetLimit(t.pdev, t.pco, &limit)) return true;
  return box.left < limit.left || box.top < limit.top || box.right > limit.right || box.bottom > limit.bottom;
}

bool DrawGlyphs(TextCall& t, STROBJ* str, ULONG count, GLYPHPOS* gps) {
  t.brush = t.fore ? SelectBrush(t.pdev, t.fore) : kNoBrush;
  if (t.brush == kBrushNotRealized) t.brush = kNoBrush;
  t.rop = GlyphRop(t.brush);
  ++t.pdev->glyphState;
  const bool rotate = t.pdev->rotate != 0;
  const bool advance = str->flAccel & SO_MAXEXT_EQUAL_BM_SIDE;
  LONG runX = 0, runY = 0;
  for (ULONG i = 0; i < count; ++i) {
    const GLYPHPOS& gp = gps[i];
    HGLYPH hg = gp.hg;
    void* data = nullptr;
    const GLYPHBITS* gb = nullptr;
    if (FONTOBJ_cGetGlyphs(t.fo, FO_GLYPHBITS, 1, &hg, &data) && data) gb = static_cast<GLYPHDATA*>(data)->gdf.pgb;
    if (!gb) {
      if (!FillGlyphPath(t, gp)) return false;
      continue;
    }
    const LONG w = gb->sizlBitmap.cx, h = gb->sizlBitmap.cy;
    // Placement of the glyph's top-left corner (page coordinates before rotation).
    LONG gx, gy;
    if (advance && i > 0) {
      gx = runX;
      gy = runY;
    } else {
      gx = gp.ptl.x + gb->ptlOrigin.x;
      gy = gp.ptl.y + gb->ptlOrigin.y;
    }
    runX = gx + w;
    runY = gy;
    if (w <= 0 || h <= 0) continue;  // an empty glyph draws nothing
    const RECTL box = OnSheet(t.pdev, RECTL{gx, gy, gx + w, gy + h});
    // The downloaded rows' size and shape, known before the rows are made (only a glyph drawn as a
    // bitmap or downloaded now needs them).
    const LONG cw = std::clamp<LONG>(w, 0, 0xFFFF), ch = std::clamp<LONG>(h, 0, 0xFFFF);
    const WORD rowsWidth = WORD(rotate ? ch : cw), rowsCount = WORD(rotate ? cw : ch);
    const std::size_t rowsBytes = std::size_t((rowsWidth + 31) / 32) * 4 * rowsCount;
    GlyphEntry* entry = t.font ? t.font->Find(hg) : nullptr;
    if (Clipped(t, box) || rowsBytes > kMaxGlyphBytes || !entry) {  // clipped, or large: a bitmap at every use
      if (!DrawGlyphBitmap(t, PrepareGlyphRows(gb, rotate), box.left, box.top)) return false;
      continue;
    }
    GSobj* gs = nullptr;
    if (entry->number) {
      gs = dynamic_cast<GSobj*>(t.pdev->session->At(entry->slot));
      if (!gs) *entry = GlyphEntry{};
    }
    if (!gs) {
      GlyphRows rows = PrepareGlyphRows(gb, rotate);
      if (!PutT3CharDown(t, *entry, rows, &gs)) return false;
    }
    if (t.font) t.font->pageLastUse = WORD(t.pdev->pageNumber);
    if (!DumpChar(t, *gs, entry->number, rowsWidth, rowsCount, box.left, box.top)) return false;
  }
  return true;
}

}  // namespace

GlyphRows PrepareGlyphRows(const GLYPHBITS* gb, bool rotate) {
  GlyphRows g;
  const LONG w = std::clamp<LONG>(gb->sizlBitmap.cx, 0, 0xFFFF), h = std::clamp<LONG>(gb->sizlBitmap.cy, 0, 0xFFFF);
  g.width = WORD(rotate ? h : w);
  g.rows = WORD(rotate ? w : h);
  g.bytes.assign(g.RowBytes() * g.rows, 0);
  if (!rotate) {
    // Row by row: the source's whole bytes, the bits past the width cleared.
    const std::size_t stride = std::size_t(gb->sizlBitmap.cx + 7) / 8, used = std::size_t(w + 7) / 8;
    const BYTE last = BYTE(0xFF << ((8 - w % 8) % 8));
    for (LONG r = 0; r < g.rows && used; ++r) {
      BYTE* out = g.bytes.data() + std::size_t(r) * g.RowBytes();
      std::memcpy(out, gb->aj + std::size_t(r) * stride, used);
      out[used - 1] &= last;
    }
    return g;
  }
  for (LONG r = 0; r < g.rows; ++r)
    for (LONG c = 0; c < g.width; ++c) {
      // Rotated: output row r is source column w - 1 - r, output column c is source row c.
      const bool on = rotate ? Bit(gb, w - 1 - r, c) : Bit(gb, c, r);
      if (on) g.bytes[std::size_t(r) * g.RowBytes() + std::size_t(c / 8)] |= BYTE(0x80 >> (c % 8));
    }
  return g;
}

BOOL DrvTextOut(SURFOBJ* so, STROBJ* str, FONTOBJ* fo, CLIPOBJ* pco, RECTL* extra, RECTL* opaque, BRUSHOBJ* fore,
                BRUSHOBJ* opaqueBrush, POINTL*, MIX mix) {
  DEVDATA* pdev = so ? reinterpret_cast<DEVDATA*>(so->dhpdev) : nullptr;
  if (!so || !str || !fo || !bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pdev->flags & DF_WRITE_FAILED) return FALSE;
  if (!pdev->page || !pdev->session) return FALSE;
  pdev->rop4 = MixToRop4(mix);
  const BYTE rop = BYTE(pdev->rop4);
  if ((pdev->appFlags1 & 0x80000) && fore) fore->iSolidColor = 0;
  // Where glyphs are never downloaded no font is selected: every glyph is drawn as a bitmap.
  FontInfo* font = nullptr;
  if constexpr (kDownloadsGlyphs) {
    const int index = SelectFont(pdev, fo);
    if (index < 0) return FALSE;
    font = pdev->glyphDirectory->fonts[std::size_t(index)];
  }
  TextCall t{pdev, so, fo, font, pco, fore, mix};
  // The opaque and extra rectangles keep within the clip object's bounds.
  const RECTL* clipRect = pco ? &pco->rclBounds : nullptr;
  if (opaque && !OutputRect(pdev, opaque, clipRect, nullptr, nullptr, opaqueBrush, rop)) return FALSE;
  if (str->pgp) {
    if (str->cGlyphs && !DrawGlyphs(t, str, str->cGlyphs, str->pgp)) return FALSE;
  } else {
    STROBJ_vEnumStart(str);
    bool more;
    do {
      ULONG c = 0;
      GLYPHPOS* gp = nullptr;
      more = STROBJ_bEnum(str, &c, &gp);
      if (c && gp && !DrawGlyphs(t, str, c, gp)) return FALSE;
    } while (more);
  }
  for (; extra && (extra->left | extra->top | extra->right | extra->bottom); ++extra)
    if (!OutputRect(pdev, extra, clipRect, nullptr, nullptr, fore, rop)) return FALSE;
  return TRUE;
}

ULONG DrvGetGlyphMode(DHPDEV dhpdev, FONTOBJ* fo) {
  auto* pdev = reinterpret_cast<DEVDATA*>(dhpdev);
  if (!bValidatePDEV(pdev) || !fo) return FO_HGLYPHS;
  if constexpr (!kDownloadsGlyphs)
    return (fo->flFontType & FO_TYPE_TRUETYPE) && (pdev->appFlags1 & 0x4000) ? FO_PATHOBJ : FO_GLYPHBITS;
  if (!(fo->flFontType & FO_TYPE_TRUETYPE)) return FO_GLYPHBITS;
  if (pdev->appFlags1 & 0x4000) return FO_PATHOBJ;
  if (pdev->appFlags1 & 0x2000) return FO_GLYPHBITS;
  if (pdev->appFlags1 & 0x8000) {
    const IFIMETRICS* ifi = FONTOBJ_pifi(fo);
    if (ifi && (ifi->flInfo & FM_INFO_DBCS_FIXED_PITCH)) return FO_GLYPHBITS;
  }
  return FO_HGLYPHS;
}

void DrvDestroyFont(FONTOBJ* fo) {
  if (!fo) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  auto* fi = static_cast<FontInfo*>(fo->pvConsumer);
  fo->pvConsumer = nullptr;
  // A font info of a directory that is gone (the document ended) is never read.
  if (!IsLiveFontInfo(fi) || !bValidatePDEV(fi->pdev)) return;
  GlyphDirectory* dir = fi->pdev->glyphDirectory;
  if (!dir || !dir->Holds(fi)) return;
  dir->destroyed.push_back(fi);
  // Its glyph map goes now; the font info stays until the page's end releases it.
  fi->handles.clear();
  fi->glyphs.clear();
}

}  // namespace tova::driver
