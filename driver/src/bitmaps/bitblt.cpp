// Bit-block transfers: the entries DrvBitBlt, DrvCopyBits and DrvStretchBlt, source-less raster
// operations as rectangle fills, 1-bit black-and-white sources cut per band into inline bitmaps or
// bitmap resources, and the rotation of landscape pages.
#include "bitblt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "docflow/session.h"
#include "docflow/sheet.h"
#include "drawing/paths.h"

namespace tova::driver {

namespace {

// Each writing entry asks this first: without a page and a session there is nowhere to put output,
// and once outOfMemory is set nothing more is written.
bool Drawable(const DEVDATA* pdev) { return pdev && pdev->page && pdev->session && !pdev->outOfMemory; }

// Rows of one inline piece at most (the list's size limit is far larger).
constexpr std::size_t kInlinePieceBytes = 16384;

// The resources a transfer may ask for before it writes inline instead.
constexpr std::size_t kMaxResourcesPerCall = 1024;

// Gives the brush id to use after the resource store was asked for room, since packing may have
// made the old id stale. An ink without a brush object keeps its fixed id, and a brush that cannot
// be realized is replaced by black.
WORD Reselect(DEVDATA* pdev, const BltInk& ink) {
  if (!ink.brush) return ink.uid;
  const WORD uid = SelectBrush(pdev, ink.brush);
  return uid == kBrushNotRealized ? WORD(rpl::kBlackBrush) : uid;
}

// Writes rows [first, first + n) of the image as one inline bitmap at `top` in band `band`.
bool PutInline(BandWriter& w, int band, const MonoRows& img, int first, int n, LONG column, LONG top) {
  if (!w.Select(band)) return false;
  const BYTE* rows = img.bits + std::size_t(first) * img.stride;
  // The length is passed on in 4-byte units and a remainder would be dropped, so the stride has to
  // be a multiple of four.
  const std::size_t longs = img.stride / 4 * std::size_t(n);
  return w.Put([&](RPLobj* r) {
    // The rows start with `skip` unused bits, so the bitmap is placed that many pixels further
    // left: with column 100 and skip 3 it starts at 97 and the first real pixel lands on 100.
    return r->InitBitmap(0, BYTE(img.skip), WORD(img.width), WORD(n), column - img.skip, top, longs) &&
           r->AppendLongs(rows, longs);
  });
}

// Writes rows [first, first + n) as a bitmap resource drawn in band `band`; the resource is made
// again for a fresh list when the band's list is full.
bool PutResource(DEVDATA* pdev, WORD band, const MonoRows& img, int first, int n, LONG column, LONG top, BltInk& ink) {
  Sheet* sheet = pdev->page;
  Session* s = pdev->session;
  // The first try may fail because the list is full; the second works on the fresh list made at
  // the end of the loop. A second failure is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RPLobj* rpl = sheet->GetRPL(band);
    if (rpl && IsRplFull1(rpl, 32)) rpl = sheet->NewRPL(band, false);
    if (!rpl) return false;
    // The ink is a reference, so a newly selected id also serves the pieces the caller writes
    // after this one.
    if (s->HandleResStoreNearFull(2)) ink.uid = Reselect(pdev, ink);
    BMobj* bm = s->NewBM(BYTE(img.skip), WORD(img.width), WORD(n), band);
    if (!bm) return false;
    // The copy fits because WriteMonoRows takes this way only when a row is no longer than
    // kMaxDataBytes, and limits n to the rows that fit.
    std::memcpy(bm->Rows(), img.bits + std::size_t(first) * img.stride, img.stride * std::size_t(n));
    rpl = sheet->GetRPL(band);  // the store may have been packed, which replaces every list
    if (!rpl) return false;
    if (rpl->SetRopBrush(ink.rop, ink.uid) && rpl->BitmapR(column - img.skip, top, img.stride, WORD(n), bm->id()))
      return true;
    if (!sheet->NewRPL(band, false)) return false;
  }
  return false;
}

}  // namespace

// Splits the image by bands and each band's part into pieces, all inline or all as resources.
// Empty or off-page parts count as success. A failure ends the call at once, and pieces already
// written are not taken back.
BOOL WriteMonoRows(DEVDATA* pdev, const MonoRows& img, LONG column, LONG row, BltInk ink, bool inlineRows) {
  if (!Drawable(pdev) || !img.bits) return FALSE;
  if (img.width <= 0 || img.rows <= 0) return TRUE;
  // Width goes into a 16-bit field and skip stays within one byte. The stride must be exactly what
  // the skip and width call for, because the rows are copied as one block without repacking.
  if (img.width > 0xFFFF || img.skip < 0 || img.skip > 7 ||
      img.stride != rpl::BitmapRowBytes(std::uint32_t(img.skip), std::uint32_t(img.width)))
    return FALSE;
  // Serves only for the arithmetic between rows and bands; the writer that puts pieces is made
  // later, once the ink is settled.
  BandWriter geometry(pdev, ink.rop, ink.uid, false);
  const LONG bottom = row + img.rows;  // exclusive
  const int firstBand = std::max(geometry.BandOf(row), 0);
  const int lastBand = std::min(geometry.BandOf(bottom - 1), geometry.BandCount() - 1);
  // An image wholly above the page needs no output. One wholly below gives a firstBand beyond
  // lastBand, so the band loops do not run.
  if (lastBand < 0 || geometry.BandOf(bottom - 1) < 0) return TRUE;

  bool inlined = inlineRows && img.stride <= kScanBufBytes;
  const std::size_t resourceRows = std::max<std::size_t>(1, BMobj::kMaxDataBytes / img.stride);
  if (!inlined) {
    if (img.stride > BMobj::kMaxDataBytes) return FALSE;
    // Pieces are counted beforehand so that room can be asked for in one go. Each band rounds up
    // on its own: with 100 rows to a resource, 250 rows in a band take 3 pieces.
    std::size_t pieces = 0;
    for (int b = firstBand; b <= lastBand; ++b) {
      const LONG t = std::max(row, geometry.FirstRow(b)), u = std::min(bottom, geometry.LastRow(b) + 1);
      if (t < u) pieces += (std::size_t(u - t) + resourceRows - 1) / resourceRows;
    }
    if (pieces > kMaxResourcesPerCall) {
      // Rows too long for the scan buffer cannot go inline either, so no way is left to write
      // them.
      if (img.stride > kScanBufBytes) return FALSE;
      inlined = true;
    } else if (pdev->session->HandleResStoreNearFull(WORD(pieces + 1))) {
      // Making room may have packed the store, so the brush is selected again before any piece
      // refers to it.
      ink.uid = Reselect(pdev, ink);
    }
  }
  // At least one row goes into each piece, so the loop below always moves on. Inline, a stride of
  // 620 bytes gives 16384 / 620 = 26 rows.
  const std::size_t pieceRows = inlined ? std::max<std::size_t>(1, kInlinePieceBytes / img.stride) : resourceRows;
  // A new writer, because the id may have changed since `geometry` was built.
  BandWriter w(pdev, ink.rop, ink.uid, false);
  for (int b = firstBand; b <= lastBand; ++b) {
    const LONG t = std::max(row, geometry.FirstRow(b)), u = std::min(bottom, geometry.LastRow(b) + 1);
    for (LONG top = t; top < u; top += LONG(pieceRows)) {
      const int n = int(std::min<LONG>(LONG(pieceRows), u - top));
      const int first = int(top - row);
      const bool ok = inlined ? PutInline(w, b, img, first, n, column, top)
                              : PutResource(pdev, WORD(b), img, first, n, column, top, ink);
      if (!ok) return FALSE;
    }
  }
  return TRUE;
}

// Draws a one-pixel-wide vertical run: the first bit lands on `bottom` and later bits go upwards.
// It works up band by band, so a run that crosses a border becomes several pieces.
BOOL newBitmapV(DEVDATA* pdev, const BYTE* bits, int skip, int count, LONG column, LONG bottom, BltInk ink) {
  if (!Drawable(pdev) || !bits) return FALSE;
  BandWriter w(pdev, ink.rop, ink.uid, false);
  while (count > 0) {
    const int band = w.BandOf(bottom);
    if (band < 0) return TRUE;  // the rest lies above the page
    const LONG top = std::max<LONG>(bottom - count + 1, w.FirstRow(band));
    const int n = int(bottom - top + 1);
    // A part below the last band, or in a band that cannot be selected, is left out, but the bit
    // position still moves on so that the rest keeps its place.
    if (band < w.BandCount() && w.Select(band)) {
      if (!w.Put([&](RPLobj* r) { return r->BitmapV(BYTE(skip), WORD(n), column, bottom, bits); })) return FALSE;
    }
    // Moves the bit position by n, keeping skip within 0 to 7: skip 5 and 20 pixels make 25, so
    // three bytes on and skip 1.
    bits += (skip + n) / 8;
    skip = (skip + n) % 8;
    count -= n;
    bottom = top - 1;
  }
  return TRUE;
}

// ---- 1-bit sources -----------------------------------------------------------------------------------

bool IsBitBltGuts(const SURFOBJ* src, const XLATEOBJ* xlate) {
  // Accepts a two-entry table that maps 0 to black and 1 to white, the top byte of each entry
  // being ignored. The reverse order is refused and takes the colour path, since BitBltGutsOut
  // inverts page bits on the strength of this order.
  if (!src || src->iBitmapFormat != BMF_1BPP || !xlate) return false;
  if (!(xlate->flXlate & XO_TABLE) || xlate->cEntries != 2 || !xlate->pulXlate) return false;
  return (xlate->pulXlate[0] & 0xFFFFFF) == 0 && (xlate->pulXlate[1] & 0xFFFFFF) == 0xFFFFFF;
}

namespace {

// The row of a surface's bits; the bytes a row holds are |lDelta|.
const BYTE* SourceRow(const SURFOBJ* src, LONG y) {
  // lDelta is negative for a surface stored bottom-up; the product is then a step backwards from
  // pvScan0, which is the top row.
  return static_cast<const BYTE*>(src->pvScan0) + std::ptrdiff_t(y) * src->lDelta;
}

bool SourceUsable(const SURFOBJ* src, ULONG bitsPerPixel) {
  if (!src || !src->pvScan0 || src->sizlBitmap.cx <= 0 || src->sizlBitmap.cy <= 0) return false;
  // Rounded up to whole bytes: 17 pixels at 1 bit need 3. Both sides are 64-bit, so neither a huge
  // width nor negating the lowest LONG overflows.
  const std::uint64_t need = (std::uint64_t(src->sizlBitmap.cx) * bitsPerPixel + 7) / 8;
  const std::uint64_t delta = std::uint64_t(src->lDelta < 0 ? -std::int64_t(src->lDelta) : src->lDelta);
  return delta >= need;
}

// An edge moved inward by a negative source coordinate (without overflow).
LONG MovedEdge(LONG edge, LONG negative) {
  // `negative` is below zero, so subtracting moves the edge right or down: edge 10 and source -4
  // give 14.
  return LONG(std::min<std::int64_t>(std::int64_t(edge) - negative, std::numeric_limits<LONG>::max()));
}

// Cuts the image's left or top edge to `limit`, moving the source with it.
void CutLow(LONG& edge, LONG limit, LONG& srcEdge) {
  if (edge < limit) {
    // The source moves by the same amount as the edge: an edge at -5 cut to 0 skips five source
    // pixels.
    srcEdge += limit - edge;
    edge = limit;
  }
}

}  // namespace

// With pageFlag the rectangle is in page coordinates: it is cut to the printable area, the bits
// are inverted and a landscape page is turned. Without it, position and bits are taken as device
// data already.
BOOL BitBltGutsOut(DEVDATA* pdev, SURFOBJ* src, XLATEOBJ*, const RECTL* dst, const POINTL* srcPoint, BltInk ink,
                   bool pageFlag) {
  if (!Drawable(pdev) || !dst || !srcPoint || !SourceUsable(src, 1)) return FALSE;
  if (pdev->session->HandleResStoreNearFull(2)) ink.uid = Reselect(pdev, ink);
  RECTL d = *dst;
  POINTL s = *srcPoint;
  // A source point left of or above the source moves the image with it.
  if (s.x < 0) {
    d.left = MovedEdge(d.left, s.x);
    s.x = 0;
  }
  if (s.y < 0) {
    d.top = MovedEdge(d.top, s.y);
    s.y = 0;
  }
  // The destination ends where the source does: from left 0, a source 80 wide read from x = 10
  // reaches 70 at most. It also empties the rectangle when the source point lies beyond the
  // source.
  d.right = LONG(std::min<std::int64_t>(d.right, std::int64_t(d.left) + src->sizlBitmap.cx - s.x));
  d.bottom = LONG(std::min<std::int64_t>(d.bottom, std::int64_t(d.top) + src->sizlBitmap.cy - s.y));
  if (pageFlag) {
    const LONG width = pdev->outputRow.printableWidth, length = pdev->outputRow.printableLength;
    if (d.right <= 0 || d.bottom <= 0 || d.left >= width || d.top >= length) return TRUE;
    CutLow(d.left, 0, s.x);
    CutLow(d.top, 0, s.y);
    d.right = std::min(d.right, width);
    d.bottom = std::min(d.bottom, length);
  }
  if (d.left >= d.right || d.top >= d.bottom) return TRUE;
  const int width = int(d.right - d.left), rows = int(d.bottom - d.top);

  // The rows with their skip, masked, black as 1.
  const int skip = int(s.x % 8);
  const std::size_t stride = rpl::BitmapRowBytes(std::uint32_t(skip), std::uint32_t(width));
  // Source bytes left in a row from the first one used. The padded stride can be longer, and
  // copying all of it could read past the last row's end.
  const std::size_t available = std::size_t((src->sizlBitmap.cx + 7) / 8 - s.x / 8);
  std::vector<BYTE> bits(stride * std::size_t(rows), 0);
  const int lastBit = skip + width;  // bits before it are the row's
  for (int r = 0; r < rows; ++r) {
    BYTE* out = bits.data() + std::size_t(r) * stride;
    std::memcpy(out, SourceRow(src, s.y + r) + s.x / 8, std::min(stride, available));
    // The source has white as 1 and the output black as 1. Inverting also sets the skipped and
    // padding bits, so the masks have to come afterwards.
    if (pageFlag)
      for (std::size_t i = 0; i < stride; ++i) out[i] = BYTE(~out[i]);
    out[0] &= BYTE(0xFF >> skip);
    // Keeps just the bits before lastBit in the final byte: skip 3 and width 10 give lastBit 13,
    // so byte 1 is masked with 0xF8. The loop after it clears whole padding bytes, here from byte
    // 2.
    if (lastBit % 8) out[lastBit / 8] &= BYTE(0xFF << (8 - lastBit % 8));
    for (std::size_t i = std::size_t((lastBit + 7) / 8); i < stride; ++i) out[i] = 0;
  }

  const bool landscape = pdev->landscape && pageFlag;
  // A single row on a landscape page turns into a column, which newBitmapV can write without
  // building a turned image. The source's left end goes to the bottom: with length 1000 and left
  // 10 it lands on row 989.
  if (landscape && rows == 1 && ink.rop == 0xCC)
    return newBitmapV(pdev, bits.data(), skip, width, d.top, LandscapeLength(pdev) - d.left - 1, ink);
  if (!landscape) {
    BandWriter geometry(pdev, ink.rop, ink.uid, false);
    const int bands = geometry.BandOf(d.bottom - 1) - geometry.BandOf(d.top) + 1;
    // Single rows, images up to 32 pixels wide and device images touching at most two bands are
    // asked for inline; others go to resources unless WriteMonoRows finds there would be too many.
    const bool inlineRows = rows == 1 || width <= 32 || (!pageFlag && bands <= 2);
    return WriteMonoRows(pdev, MonoRows{bits.data(), stride, skip, width, rows}, d.left, d.top, ink, inlineRows);
  }
  // Landscape: device column c holds source row c, device row r source column (right - 1 - r).
  const int dw = rows, dh = width;
  const std::size_t dstride = rpl::BitmapRowBytes(0, std::uint32_t(dw));
  // Starts out all white, so the loops only have to set black pixels. The turned rows begin on a
  // byte boundary, hence skip 0.
  std::vector<BYTE> turned(dstride * std::size_t(dh), 0);
  for (int c = 0; c < dw; ++c) {
    const BYTE* in = bits.data() + std::size_t(c) * stride;
    for (int r = 0; r < dh; ++r) {
      // Device row 0 takes the last source column, skip + width - 1, and each further row the one
      // before it.
      const int bit = skip + width - 1 - r;
      if ((in[bit / 8] >> (7 - bit % 8)) & 1)
        turned[std::size_t(r) * dstride + std::size_t(c / 8)] |= BYTE(0x80 >> (c % 8));
    }
  }
  // The source's top becomes the column and its right edge the first row: with length 1000 and
  // right 30 the image starts at row 970, 30 rows from the end.
  return WriteMonoRows(pdev, MonoRows{turned.data(), dstride, 0, dw, dh}, d.top, LandscapeLength(pdev) - d.right, ink,
                       dw <= 32);
}

namespace {

// Runs f(rect) for the clip's rectangles: one without a clip or with a trivial one (null), the
// bounds of a rectangular one, each enumerated rectangle of a complex one (15 at a time). False
// when f failed; an unknown clip kind gives `unknown`.
template <class F>
BOOL ForEachClip(CLIPOBJ* pco, F&& f, BOOL unknown = FALSE) {
  RECTL bounds;
  const int complexity = GetClipComplexity(pco, &bounds);
  if (complexity == 0) return f(static_cast<const RECTL*>(nullptr));
  if (complexity == 1) return f(static_cast<const RECTL*>(&bounds));
  if (complexity != 3) return unknown;
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  struct {
    ULONG c;
    RECTL arcl[15];
  } batch;
  BOOL more;
  do {
    // The count is cleared before each call, so a call that fills nothing in runs no rectangle.
    batch.c = 0;
    // A false result means no further batch follows, though this one may still hold rectangles.
    // They are therefore handled before the loop tests `more`.
    more = CLIPOBJ_bEnum(pco, sizeof batch, reinterpret_cast<ULONG*>(&batch));
    for (ULONG i = 0; i < batch.c && i < 15; ++i)
      if (!f(static_cast<const RECTL*>(&batch.arcl[i]))) return FALSE;
  } while (more);
  return TRUE;
}

}  // namespace

BOOL BitBltGutsSurf(DEVDATA* pdev, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL* dst,
                    const POINTL* srcPoint, BltInk ink, bool pageFlag) {
  if (!pdev || !src || !src->pvScan0 || !dst || !srcPoint) return FALSE;
  return ForEachClip(clip, [&](const RECTL* c) -> BOOL {
    RECTL d = *dst;
    POINTL s = *srcPoint;
    if (c) {
      RECTL cut = *c;
      // The clip is in page coordinates while this destination is already in device ones, so the
      // clip is turned before the two are intersected.
      if (pdev->landscape && !pageFlag) LandscapeConvRect(pdev, &cut);
      RECTL area;
      // A clip rectangle that misses the destination counts as success, so the enumeration goes on
      // to the next.
      if (!IntersectRectL(&area, d, cut)) return TRUE;
      // The source point follows the cut: a destination at 100 clipped to start at 130 begins 30
      // source pixels further in.
      s.x += area.left - d.left;
      s.y += area.top - d.top;
      d = area;
    }
    return BitBltGutsOut(pdev, src, xlate, &d, &s, ink, pageFlag);
  });
}

// Draws a caller's plain top-down buffer, black as 1 and placed in device coordinates, by
// describing it as a temporary surface. The bits are only read on this path, despite the
// const_cast. The brush is a ready id, so Reselect leaves it alone.
BOOL BitBltGuts(DEVDATA* pdev, LONG width, LONG height, LONG stride, const BYTE* bits, CLIPOBJ* clip, const RECTL* dst,
                const POINTL* srcPoint, WORD brush, BYTE rop) {
  if (!bits || width <= 0 || height <= 0 || stride < (width + 7) / 8) return FALSE;
  SURFOBJ so{};
  so.sizlBitmap = {width, height};
  so.pvBits = so.pvScan0 = const_cast<BYTE*>(bits);
  so.lDelta = stride;
  so.iBitmapFormat = BMF_1BPP;
  so.iType = STYPE_BITMAP;
  so.fjBitmap = BMF_TOPDOWN;
  return BitBltGutsSurf(pdev, &so, clip, nullptr, dst, srcPoint, BltInk{nullptr, brush, rop}, false);
}

// ---- Entries -------------------------------------------------------------------------------------

namespace {

// The sixteen source-less ROP4 values (0xAAAA, which leaves the destination as it is, never gets
// here). 0xAAF0 uses its mask and is no source-less fill.
constexpr ROP4 kFillRops[] = {0x0000, 0x0505, 0x0A0A, 0x0F0F, 0x5050, 0x5555, 0x5A5A, 0x5F5F,
                              0xA0A0, 0xA5A5, 0xAAAA, 0xAFAF, 0xF0F0, 0xF5F5, 0xFAFA, 0xFFFF};

DEVDATA* DeviceOfCall(SURFOBJ* so) {
  DEVDATA* pdev = so ? reinterpret_cast<DEVDATA*>(so->dhpdev) : nullptr;
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An earlier write failure ends the call without setting a last error; only a bad device handle
  // sets one.
  if (pdev->flags & DF_WRITE_FAILED) return nullptr;
  return pdev;
}

bool IsDevice(const SURFOBJ* so) { return so && so->iType == STYPE_DEVICE; }

// GDI's halftoning runs at most once at a time on a thread: the result that comes back through
// DrvCopyBits is never sent to GDI again.
thread_local int tGdiHalftone = 0;

// EngStretchBlt may call back into DrvCopyBits on the same thread before it returns. The counter
// makes a nested request fail instead of recursing without end, and it is lowered again whether
// the call succeeded or not.
BOOL GDIHalftoneBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                    POINTL* origin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint) {
  if (tGdiHalftone > 0) return FALSE;
  POINTL zero{0, 0};
  ++tGdiHalftone;
  const BOOL ok =
      EngStretchBlt(dst, src, mask, clip, xlate, ca, origin ? origin : &zero, dstRect, srcRect, maskPoint, HALFTONE);
  --tGdiHalftone;
  return ok;
}

// The source rectangle of a transfer without scaling: the source point and the destination's size,
// cut to the source; the destination is cut by as much.
bool CutToSource(const SURFOBJ* src, RECTL& d, POINTL s, RECTL& sr) {
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  if (s.x < 0) {
    d.left = MovedEdge(d.left, s.x);
    s.x = 0;
  }
  if (s.y < 0) {
    d.top = MovedEdge(d.top, s.y);
    s.y = 0;
  }
  if (d.left >= d.right || d.top >= d.bottom) return false;
  sr = RECTL{s.x, s.y, LONG(std::min<std::int64_t>(std::int64_t(s.x) + d.right - d.left, src->sizlBitmap.cx)),
             LONG(std::min<std::int64_t>(std::int64_t(s.y) + d.bottom - d.top, src->sizlBitmap.cy))};
  if (sr.right <= sr.left || sr.bottom <= sr.top) return false;
  // The destination shrinks to the source part that is left, so both have the same size and
  // nothing gets scaled. With 50 wanted and 30 left, 30 pixels are drawn.
  d.right = d.left + (sr.right - sr.left);
  d.bottom = d.top + (sr.bottom - sr.top);
  return true;
}

BOOL ColourSource(DEVDATA* pdev, SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
                  POINTL* srcPoint, BltInk ink) {
  RECTL d = *dstRect, sr;
  if (!CutToSource(src, d, *srcPoint, sr)) return TRUE;
  if (pdev->halftone) return HalftoneBlt(pdev, src, clip, xlate, &d, &sr, ink);
  // The ink cannot travel through GDI's call, so it is left in the device for DrvCopyBits, which
  // may be entered before GDIHalftoneBlt returns. The flag is cleared afterwards so that a later,
  // unrelated copy does not pick it up.
  pdev->bltPending = 1;
  pdev->bltRop3 = ink.rop;
  pdev->bltBrush = ink.uid;
  const BOOL ok = GDIHalftoneBlt(dst, src, nullptr, clip, xlate, nullptr, nullptr, &d, &sr, nullptr);
  pdev->bltPending = 0;
  return ok;
}

}  // namespace

// Sorts transfers by raster operation: fills without a source go to OutputRect, operations with a
// mask to GDI, and the rest to the black-and-white or the colour path.
BOOL DrvBitBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect,
               POINTL* srcPoint, POINTL* maskPoint, BRUSHOBJ* brush, POINTL* brushOrigin, ROP4 rop4) {
  DEVDATA* pdev = DeviceOfCall(dst);
  if (!pdev) return FALSE;
  if (!pdev->page || !pdev->session || pdev->outOfMemory || !dstRect) return FALSE;
  pdev->rop4 = rop4;
  rop4 &= 0xFFFF;
  if (rop4 == 0xAAAA) return TRUE;
  // For the operations handled here both bytes are equal, so the low one is the whole ROP3: 0x5A5A
  // gives 0x5A.
  const BYTE rop = BYTE(rop4);
  RECTL d = *dstRect;
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  if (std::find(std::begin(kFillRops), std::end(kFillRops), rop4) != std::end(kFillRops)) {
    BRUSHOBJ solid{rop4 == 0xFFFF ? 0xFFFFFFu : 0u, nullptr, 0};
    BRUSHOBJ* fill = brush ? brush : ((rop4 == 0x0000 || rop4 == 0xFFFF) ? &solid : nullptr);
    if (!fill) fill = &solid;  // a pattern operation without a brush: black
    // A clip of unknown kind leaves this branch and goes on to the source checks, where a fill
    // without a source surface returns FALSE.
    const int complexity = GetClipComplexity(clip, nullptr);
    if (complexity == 0 || complexity == 1 || complexity == 3)
      return ForEachClip(clip, [&](const RECTL* c) { return OutputRect(pdev, &d, c, nullptr, nullptr, fill, rop); });
  }
  if (!src) return FALSE;
  // Differing bytes mean one operation where the mask is set and another where it is not, as in
  // 0xAACC. EngBitBlt gets these with the caller's original rectangle.
  if ((rop4 >> 8) != (rop4 & 0xFF))
    return EngBitBlt(dst, src, mask, clip, xlate, dstRect, srcPoint, maskPoint, brush, brushOrigin, rop4);
  if (!srcPoint) return FALSE;
  BltInk ink{brush, rpl::kBlackBrush, rop};
  ink.uid = Reselect(pdev, ink);
  // Asking for room may pack the store, so the brush chosen just above is selected once more.
  if (pdev->session->HandleResStoreNearFull(16)) ink.uid = Reselect(pdev, ink);
  if (IsBitBltGuts(src, xlate)) return BitBltGutsSurf(pdev, src, clip, xlate, &d, srcPoint, ink, true);
  return ColourSource(pdev, dst, src, clip, xlate, &d, srcPoint, ink);
}

BOOL DrvCopyBits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* dstRect, POINTL* srcPoint) {
  // The device is taken from the destination unless only the source is a device surface.
  SURFOBJ* device = IsDevice(dst) || !IsDevice(src) ? dst : src;
  DEVDATA* pdev = DeviceOfCall(device);
  if (!pdev || !dstRect) return FALSE;
  if (IsDevice(src) && !IsDevice(dst)) {
    // Nothing can be read back from a page, so the destination rectangle is filled with a constant
    // instead.
    EngEraseSurface(dst, dstRect, 0xFFFFFFFF);
    return TRUE;
  }
  if (!IsDevice(dst)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!src || !srcPoint) return FALSE;
  if (!pdev->page || !pdev->session || pdev->outOfMemory) return FALSE;
  RECTL d = *dstRect;
  if (d.left > d.right) std::swap(d.left, d.right);
  if (d.top > d.bottom) std::swap(d.top, d.bottom);
  if (IsBitBltGuts(src, xlate)) {
    BltInk ink;
    // A pending transfer means these bits may be GDI's halftoned result for ColourSource, so the
    // ink stored there replaces the default one.
    if (pdev->bltPending) {
      ink.rop = pdev->bltRop3;
      ink.uid = pdev->bltBrush;
    }
    const BOOL ok = BitBltGutsSurf(pdev, src, clip, xlate, &d, srcPoint, ink, true);
    pdev->bltPending = 0;
    return ok;
  }
  return ColourSource(pdev, dst, src, clip, xlate, &d, srcPoint, BltInk{});
}

BOOL DrvStretchBlt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, COLORADJUSTMENT* ca,
                   POINTL* halftoneOrigin, RECTL* dstRect, RECTL* srcRect, POINTL* maskPoint, ULONG) {
  DEVDATA* pdev = DeviceOfCall(dst);
  if (!pdev) return FALSE;
  if (!src || !dstRect || !srcRect || !pdev->page || !pdev->session || pdev->outOfMemory) return FALSE;
  // Sizes are compared in 64 bits because extreme edges would overflow a LONG. A mirrored source
  // passes this comparison and is kept off the direct path by the order checks that follow.
  const bool sameSize = std::int64_t(dstRect->right) - dstRect->left == std::int64_t(srcRect->right) - srcRect->left &&
                        std::int64_t(dstRect->bottom) - dstRect->top == std::int64_t(srcRect->bottom) - srcRect->top;
  if (IsBitBltGuts(src, xlate) && sameSize && srcRect->right > srcRect->left && srcRect->bottom > srcRect->top) {
    POINTL s{srcRect->left, srcRect->top};
    return BitBltGutsSurf(pdev, src, clip, xlate, dstRect, &s, BltInk{}, true);
  }
  if (pdev->halftone) return HalftoneBlt(pdev, src, clip, xlate, dstRect, srcRect, BltInk{});
  return GDIHalftoneBlt(dst, src, mask, clip, xlate, ca, halftoneOrigin, dstRect, srcRect, maskPoint);
}

}  // namespace tova::driver
