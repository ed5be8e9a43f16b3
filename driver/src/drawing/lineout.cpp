// Line and rectangle output: clipping to the printable page, landscape conversion, cutting at band
// edges, lines as LineTo/LineBy or SliceLine records, rectangles as spans and rectangle fills, and
// lines drawn with a brush.
#include <algorithm>
#include <cstdlib>

#include "docflow/rplobj.h"
#include "docflow/sheet.h"
#include "drawing.h"

namespace tova::driver {

// ---- Band writer ---------------------------------------------------------------------------------

BandWriter::BandWriter(DEVDATA* pdev, BYTE rop, WORD brush, bool lines)
    : pdev_(pdev), rop_(rop), brush_(brush), lines_(lines) {
  if (Sheet* s = pdev->page) {
    rowOffset_ = (s->placementFlags & 1) ? s->yOffset : 0;
    rowsPerBand_ = std::max<int>(s->rowsPerBand, 1);
    bandCount_ = s->BandCount();
  }
}

int BandWriter::BandOf(LONG row) const {
  std::int64_t r = std::int64_t(row) + rowOffset_;
  if (r < 0) return -1;
  std::int64_t band = r / rowsPerBand_;
  return band < bandCount_ ? int(band) : bandCount_;
}

LONG BandWriter::FirstRow(int band) const { return LONG(band) * rowsPerBand_ - rowOffset_; }
LONG BandWriter::LastRow(int band) const { return FirstRow(band) + rowsPerBand_ - 1; }

bool BandWriter::Apply() { return rpl_->SetRopBrush(rop_, brush_) && (!lines_ || rpl_->SetPenStyle(0)); }

bool BandWriter::Switch() {
  rpl_ = pdev_->page ? pdev_->page->NewRPL(WORD(band_), false) : nullptr;
  if (!rpl_) return false;
  if (Apply()) return true;
  rpl_ = nullptr;
  return false;
}

bool BandWriter::Select(int band) {
  if (band == band_ && rpl_) return true;
  band_ = band;
  rpl_ = nullptr;
  if (band < 0 || band >= bandCount_ || !pdev_->page) return false;
  rpl_ = pdev_->page->GetRPL(WORD(band));
  if (!rpl_) return false;
  if (IsRplFull(rpl_)) return Switch();
  return Apply() || Switch();
}

// ---- Slices --------------------------------------------------------------------------------------

int ClipSlice(rpl::SliceDesc& page, int firstRow, int lastRow, rpl::SliceDesc& band) {
  band = page;
  auto outside = [&](int y) { return y < firstRow || y > lastRow; };
  const int ax = page.stepAx, ay = page.stepAy, bx = page.stepBx, by = page.stepBy;
  int x = page.x0, y = page.y0;
  std::int64_t error = page.error;
  const int middles = std::max<int>(page.middleRuns, 0);
  // Run -1 is the first run, 0 to middles - 1 the middle runs, `middles` the last run.
  for (int r = -1; r <= middles; ++r) {
    int len;
    std::int64_t after = error;
    if (r < 0) {
      len = page.firstRun;
    } else if (r < middles) {
      len = error >= 0 ? page.baseRun + 1 : page.baseRun;
      after = error + (error >= 0 ? page.incPos : page.incNeg);
    } else {
      len = page.lastRun;
    }
    len = std::max(len, 0);
    // The first pixel of the run that lies outside the rows (the rows along a line never turn back).
    int k = len;
    if (len > 0) {
      if (outside(y))
        k = 0;
      else if (ay > 0)
        k = std::min(len, lastRow - y + 1);
      else if (ay < 0)
        k = std::min(len, y - firstRow + 1);
    }
    if (k < len) {
      // The band keeps the pixels before the cut and ends with the last of them.
      if (r < 0) {
        band.firstRun = std::int16_t(k);
        band.middleRuns = 0;
        band.lastRun = 0;
      } else if (r < middles) {
        band.middleRuns = std::int16_t(r);
        band.lastRun = std::int16_t(k);
      } else {
        band.lastRun = std::int16_t(k);
      }
      int lx = k > 0 ? x + (k - 1) * ax : x - bx - ax;
      int ly = k > 0 ? y + (k - 1) * ay : y - by - ay;
      band.x1 = std::int16_t(lx);
      band.y1 = std::int16_t(ly);
      // The rest goes on at the cut pixel with what is left of the run.
      page.x0 = std::int16_t(x + k * ax);
      page.y0 = std::int16_t(y + k * ay);
      page.firstRun = std::int16_t(len - k);
      if (r >= 0 && r < middles) {
        page.middleRuns = std::int16_t(middles - r - 1);
        page.error = std::int16_t(after);
      } else if (r == middles) {
        page.middleRuns = 0;
        page.lastRun = 0;
      }
      return 1;
    }
    x += len * ax + bx;
    y += len * ay + by;
    error = after;
  }
  return 0;
}

// ---- Clip bounds ---------------------------------------------------------------------------------

namespace {

// The printable page (0, 0, printable width - 1, printable length - 1) of the output paper, as the
// caller's coordinates run, intersected with the clip rectangle; false when nothing is left.
bool ClipBounds(const DEVDATA* pdev, const RECTL* clip, RECTL* out) {
  RECTL page{0, 0, LONG(pdev->outputRow.printableWidth), LONG(pdev->outputRow.printableLength)};
  if (!clip) {
    *out = page;
    return page.left < page.right && page.top < page.bottom;
  }
  return IntersectRectL(out, page, *clip) != 0;
}

bool Drawable(const DEVDATA* pdev) { return pdev && pdev->page && !pdev->outOfMemory; }

// Whether the raster operation inverts the pixels the pen draws (the pen white for uid 0x8100, else
// black; a 1 bit is white): drawing such a pixel twice leaves it as it was.
bool PenInverts(BYTE rop, WORD pen) {
  const int shift = pen == rpl::kWhiteBrush ? 4 : 0;  // the operation's bits for P = 1 or P = 0
  return ((rop >> shift) & 1) && !((rop >> (shift + 1)) & 1);
}

// One segment with the pen: a SliceLine record per band when it crosses bands and is not vertical,
// else a line per band cut to the band's rows. With `dropEnd` the segment's end pixel is left out
// (unless the clip moved it): the line's record without that pixel.
void StrokeSegment(BandWriter& w, const RECTL& bounds, LONG x0, LONG y0, LONG x1, LONG y1, bool dropEnd = false) {
  const LONG ex = x1, ey = y1;
  if (ClipLine(x0, y0, x1, y1, bounds)) return;
  dropEnd = dropEnd && x1 == ex && y1 == ey;
  if (dropEnd && x0 == x1 && y0 == y1) return;
  const int b0 = w.BandOf(std::min(y0, y1)), b1 = w.BandOf(std::max(y0, y1));
  if ((b0 != b1 && x0 != x1) || dropEnd) {
    rpl::SliceDesc page = RP_SliceLine(x0, y0, x1, y1, false);
    if (dropEnd && x1 < x0) {
      // Walked left to right, the record starts at the end point: its first pixel goes.
      page.x0 = std::int16_t(page.x0 + page.stepAx);
      page.y0 = std::int16_t(page.y0 + page.stepAy);
      --page.firstRun;
    } else if (dropEnd) {
      if (page.lastRun > 0)
        --page.lastRun;
      else
        --page.firstRun;
    }
    const bool down = page.y0 < page.y1;
    const int step = down ? 1 : -1, last = down ? b1 : b0;
    for (int b = down ? b0 : b1;; b += step) {
      rpl::SliceDesc band;
      int cut = ClipSlice(page, w.FirstRow(b), w.LastRow(b), band);
      if (rpl::PixelCount(band) > 0 && w.Select(b)) w.Put([&](RPLobj* r) { return r->LineSlice(band); });
      if (!cut || b == last) break;
    }
    return;
  }
  const bool down = y1 > y0;
  const int step = down ? 1 : -1, last = down ? b1 : b0;
  for (int b = down ? b0 : b1;; b += step) {
    LONG a = x0, c = y0, d = x1, e = y1;
    bool in = true;
    if (b0 != b1) {
      RECTL rows{bounds.left, std::max(bounds.top, w.FirstRow(b)), bounds.right, std::min(bounds.bottom, w.LastRow(b))};
      in = !ClipLine(a, c, d, e, rows);
    }
    if (in && w.Select(b)) w.Put([&](RPLobj* r) { return r->Line(a, c, d, e); });
    if (b == last) break;
  }
}

// Rows top to bottom - 1 of one column or of a rectangle, a Rect per band.
void RectRows(BandWriter& w, LONG top, LONG bottom, LONG left, LONG right) {
  if (top >= bottom || left >= right) return;
  for (int b = w.BandOf(top), end = w.BandOf(bottom - 1); b <= end; ++b) {
    LONG t = std::max(top, w.FirstRow(b)), u = std::min(bottom, w.LastRow(b) + 1);
    if (t < u && w.Select(b)) w.Put([&](RPLobj* r) { return r->Rect(t, left, u, right); });
  }
}

void SpanRow(BandWriter& w, LONG row, LONG left, LONG right) {
  if (left < right && w.Select(w.BandOf(row))) w.Put([&](RPLobj* r) { return r->FillRow1(row, left, right); });
}

}  // namespace

// ---- Strokes -------------------------------------------------------------------------------------

BOOL OutputStroke(DEVDATA* pdev, PathPoints* pp, const RECTL* clip, BRUSHOBJ* pen, LINEATTRS*, BYTE rop) {
  if (!Drawable(pdev) || !pp) return FALSE;
  RECTL bounds;
  if (!ClipBounds(pdev, clip, &bounds)) return TRUE;
  if (pdev->landscape) LandscapeConvRect(pdev, &bounds);
  if (pp->landscapePending) LandscapeConvPoly(pdev, pp, false);
  const bool brushLines = (pdev->appFlags2 & 0x1) && pen && pen->iSolidColor != 0;
  WORD uid = 0;
  if (brushLines) {
    uid = SelectBrush(pdev, pen);
    if (uid == kBrushNotRealized) uid = rpl::kBlackBrush;
  } else {
    bounds.right -= 1;
    bounds.bottom -= 1;
    uid = SelectPen(pdev, pen);
  }
  BandWriter w(pdev, rop, uid, true);
  // An inverting operation draws each pixel of a polyline once: every segment leaves out its end
  // point, which the next one starts with; an open polyline's last point is drawn.
  const bool once = !brushLines && PenInverts(rop, uid);
  ULONG first = 0;
  for (ULONG s = 0; s < pp->subpaths; ++s) {
    const ULONG n = std::min(pp->counts[s], pp->count - std::min(first, pp->count));
    const POINTL* pts = pp->points + first;
    const bool closed = n > 1 && pts[0].x == pts[n - 1].x && pts[0].y == pts[n - 1].y;
    for (ULONG i = 1; i < n; ++i) {
      const POINTL a = pts[i - 1], b = pts[i];
      if (brushLines)
        GrayScale_Line(pdev, a.x, a.y, b.x, b.y, &bounds, uid, rop);
      else
        StrokeSegment(w, bounds, a.x, a.y, b.x, b.y, once && (closed || i + 1 < n));
    }
    first += pp->counts[s];
  }
  return TRUE;
}

// ---- Rectangles ----------------------------------------------------------------------------------

BOOL OutputRect(DEVDATA* pdev, const RECTL* rect, const RECTL* clip, BRUSHOBJ* pen, LINEATTRS*, BRUSHOBJ* fill,
                BYTE rop) {
  if (!Drawable(pdev) || !rect) return FALSE;
  RECTL bounds;
  if (!ClipBounds(pdev, clip, &bounds)) return TRUE;
  RECTL area;
  if (!IntersectRectL(&area, *rect, bounds)) return TRUE;
  RECTL frame = *rect;
  if (pdev->landscape) {
    LandscapeConvRect(pdev, &area);
    if (pen) {
      LandscapeConvRect(pdev, &frame);
      frame.top -= 1;
      frame.bottom -= 1;
      LandscapeConvRect(pdev, &bounds);
    }
  }
  if (fill) {
    const WORD uid = SelectBrush(pdev, fill);
    if (uid == kBrushNotRealized) return FALSE;
    BandWriter w(pdev, rop, uid, false);
    if (area.bottom - area.top == 1)
      SpanRow(w, area.top, area.left, area.right);
    else
      RectRows(w, area.top, area.bottom, area.left, area.right);
  }
  if (!pen) return TRUE;
  if (frame.left > frame.right || frame.top > frame.bottom || bounds.left >= bounds.right ||
      bounds.top >= bounds.bottom)
    return TRUE;
  if ((pdev->appFlags2 & 0x1) && pen->iSolidColor != 0) {
    WORD uid = SelectBrush(pdev, pen);
    if (uid == kBrushNotRealized) uid = rpl::kBlackBrush;
    GrayScale_LineH(pdev, frame.top, frame.left, frame.right, &bounds, uid, rop);
    GrayScale_LineH(pdev, frame.bottom, frame.left + 1, frame.right + 1, &bounds, uid, rop);
    GrayScale_LineV(pdev, frame.left, frame.top + 1, frame.bottom + 1, &bounds, uid, rop);
    GrayScale_LineV(pdev, frame.right, frame.top, frame.bottom, &bounds, uid, rop);
    return TRUE;
  }
  BandWriter w(pdev, rop, SelectPen(pdev, pen), true);
  const LONG top = std::max(frame.top, bounds.top), bottom = std::min(frame.bottom, bounds.bottom - 1);
  if (top > bottom) return TRUE;
  for (int b = w.BandOf(top), end = w.BandOf(bottom); b <= end; ++b) {
    const RECTL c{bounds.left, std::max(bounds.top, w.FirstRow(b)), bounds.right - 1,
                  std::min(bounds.bottom - 1, w.LastRow(b))};
    const LONG edges[4][4] = {{frame.left, frame.top, frame.right, frame.top},
                              {frame.left, frame.bottom, frame.right, frame.bottom},
                              {frame.left, frame.top, frame.left, frame.bottom},
                              {frame.right, frame.top, frame.right, frame.bottom}};
    for (const auto& e : edges) {
      LONG x0 = e[0], y0 = e[1], x1 = e[2], y1 = e[3];
      if (ClipLine(x0, y0, x1, y1, c)) continue;
      if (w.Select(b)) w.Put([&](RPLobj* r) { return r->Line(x0, y0, x1, y1); });
    }
  }
  return TRUE;
}

// ---- Fills ---------------------------------------------------------------------------------------

BOOL OutputFill(DEVDATA* pdev, PathPoints* pp, const RECTL* clip, BRUSHOBJ* brush, BYTE rop, FLONG mode, bool black) {
  if (!Drawable(pdev) || !pp) return FALSE;
  RECTL bounds;
  if (!ClipBounds(pdev, clip, &bounds)) return TRUE;
  if (pdev->landscape) LandscapeConvRect(pdev, &bounds);
  if (pp->landscapePending) LandscapeConvPoly(pdev, pp, true);
  WORD uid = black ? WORD(rpl::kBlackBrush) : SelectBrush(pdev, brush);
  if (uid == kBrushNotRealized) uid = rpl::kBlackBrush;
  return PolyScanConvert(pdev, pp, &bounds, uid, rop, (mode & FP_WINDINGMODE) ? kFillWinding : kFillAlternate);
}

// ---- Lines drawn with a brush ----------------------------------------------------------------------

void GrayScale_LineH(DEVDATA* pdev, LONG row, LONG x0, LONG x1, const RECTL* clip, WORD brush, BYTE rop) {
  if (!Drawable(pdev) || x0 == x1) return;
  LONG a = x0 < x1 ? x0 : x1 + 1, b = x0 < x1 ? x1 : x0 + 1;
  if (clip) {
    if (row < clip->top || row > clip->bottom - 1) return;
    a = std::max(a, clip->left);
    b = std::min(b, clip->right);
  }
  BandWriter w(pdev, rop, brush, false);
  SpanRow(w, row, a, b);
}

void GrayScale_LineV(DEVDATA* pdev, LONG column, LONG y0, LONG y1, const RECTL* clip, WORD brush, BYTE rop) {
  if (!Drawable(pdev) || y0 == y1) return;
  LONG a = y0 < y1 ? y0 : y1 + 1, b = y0 < y1 ? y1 : y0 + 1;
  if (clip) {
    if (column < clip->left || column > clip->right - 1) return;
    a = std::max(a, clip->top);
    b = std::min(b, clip->bottom);
  }
  BandWriter w(pdev, rop, brush, false);
  RectRows(w, a, b, column, column + 1);
}

void GrayScale_Line(DEVDATA* pdev, LONG x0, LONG y0, LONG x1, LONG y1, const RECTL* clip, WORD brush, BYTE rop) {
  if (!Drawable(pdev)) return;
  const LONG ox1 = x1, oy1 = y1;
  if (clip) {
    const RECTL c{clip->left, clip->top, clip->right - 1, clip->bottom - 1};
    if (c.left > c.right || c.top > c.bottom || ClipLine(x0, y0, x1, y1, c)) return;
  }
  // The second end point is left out only where the line really ends, not where the clip cut it.
  const bool skipSecond = x1 == ox1 && y1 == oy1;
  if (y0 == y1) {
    if (!skipSecond) x1 += x1 > x0 ? 1 : -1;
    GrayScale_LineH(pdev, y0, x0, x1, clip, brush, rop);
    return;
  }
  if (x0 == x1) {
    if (!skipSecond) y1 += y1 > y0 ? 1 : -1;
    GrayScale_LineV(pdev, x0, y0, y1, clip, brush, rop);
    return;
  }
  // Walked from the upper end point to the lower one; the pixel of the second given point is left
  // out (index 0 or the last index of the walk).
  const bool secondIsUpper = y1 < y0;
  const LONG xu = secondIsUpper ? x1 : x0, yu = secondIsUpper ? y1 : y0;
  const LONG xl = secondIsUpper ? x0 : x1, yl = secondIsUpper ? y0 : y1;
  const LONG dy = yl - yu, adx = std::labs(xl - xu), sx = xl > xu ? 1 : -1;
  BandWriter w(pdev, rop, brush, false);
  if (adx > dy) {
    LONG from = (skipSecond && secondIsUpper) ? 1 : 0, to = (skipSecond && !secondIsUpper) ? adx - 1 : adx;
    LONG runRow = 0, runA = 0, runB = 0;
    bool open = false;
    auto flush = [&] {
      if (open) SpanRow(w, runRow, runA, runB + 1);
    };
    for (LONG i = from; i <= to; ++i) {
      LONG col = xu + sx * i, row = yu + EngMulDiv(INT(dy), INT(i), INT(adx));
      if (open && row == runRow) {
        runA = std::min(runA, col);
        runB = std::max(runB, col);
        continue;
      }
      flush();
      open = true;
      runRow = row;
      runA = runB = col;
    }
    flush();
    return;
  }
  LONG from = (skipSecond && secondIsUpper) ? 1 : 0, to = (skipSecond && !secondIsUpper) ? dy - 1 : dy;
  LONG runCol = 0, runTop = 0, runBottom = 0;
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    if (runTop == runBottom)
      SpanRow(w, runTop, runCol, runCol + 1);
    else
      RectRows(w, runTop, runBottom + 1, runCol, runCol + 1);
  };
  for (LONG i = from; i <= to; ++i) {
    LONG row = yu + i, col = xu + sx * EngMulDiv(INT(adx), INT(i), INT(dy));
    if (open && col == runCol) {
      runBottom = row;
      continue;
    }
    flush();
    open = true;
    runCol = col;
    runTop = runBottom = row;
  }
  flush();
}

}  // namespace tova::driver
