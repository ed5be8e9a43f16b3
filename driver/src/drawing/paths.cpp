// Path drawing: the four entries GDI hands paths and areas to (DrvPaint, DrvStrokePath, DrvFillPath,
// DrvStrokeAndFillPath), the driver's path points from a path or from its clipped line runs, dashes of
// styled pens, axis-parallel boxes and mix modes.
#include "paths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tova::driver {

namespace {

constexpr BYTE Rop2ToRop3[16] = {0xFF, 0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A,
                                 0x5F, 0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA};

// The pixel nearest a 28.4 value (pixel x centred on x; a value half-way goes to the lower pixel).
// Whole values stay as they are; a curve's points land on the pixels that lie on it rather than up
// to a pixel above and left of it, and a fill covers the pixels whose centres lie inside the path,
// as the engine's own fill does.
LONG Pixel(FIX v) { return LONG((std::int64_t(v) + 7) >> 4); }

// Initial path arrays: the curve count and some room, capped (the arrays grow as needed).
constexpr ULONG kGrow = 63;
constexpr ULONG kFirstPointsCap = 1u << 16;

// A path-points record that frees itself.
struct OwnedPath {
  DEVDATA* pdev;
  PathPoints pp{};
  bool ok;
  OwnedPath(DEVDATA* d, ULONG points, ULONG subpaths) : pdev(d), ok(PathMemAlloc(d, &pp, points, subpaths)) {}
  ~OwnedPath() { PathMemFree(pdev, &pp); }
  OwnedPath(const OwnedPath&) = delete;
  OwnedPath& operator=(const OwnedPath&) = delete;
};

DEVDATA* DeviceOf(SURFOBJ* so) {
  DEVDATA* pdev = so ? reinterpret_cast<DEVDATA*>(so->dhpdev) : nullptr;
  if (!bValidatePDEV(pdev)) {
    EngSetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (pdev->flags & DF_WRITE_FAILED) return nullptr;
  return pdev;
}

BYTE StoreRop(DEVDATA* pdev, MIX mix) {
  pdev->rop4 = MixToRop4(mix);
  return BYTE(pdev->rop4);
}

bool Styled(const LINEATTRS* la) { return la && (la->fl & LA_STYLED) && la->cstyle && la->pstyle; }

bool CopyPath(DEVDATA* pdev, const PathPoints& from, OwnedPath& to) {
  if (!to.ok) return false;
  for (ULONG i = 0, first = 0; i < from.subpaths; ++i) {
    for (ULONG k = 0; k < from.counts[i] && first + k < from.count; ++k) {
      const POINTL p = from.points[first + k];
      if (!PathAddPoint(pdev, &to.pp, p.x, p.y)) return false;
    }
    first += from.counts[i];
    if (!PathEndSubpath(pdev, &to.pp, from.phases[i])) return false;
  }
  to.pp.landscapePending = from.landscapePending;
  return true;
}

// The box of a path of one sub-path of five points (exclusive right and bottom for a fill), or none.
bool BoxOf(const PathPoints& pp, RECTL* box) { return pp.subpaths == 1 && pp.count == 5 && IsRightBox(pp.points, box); }

// The point `l` pixels along the major axis of the line from a, minor axis rounded to nearest.
POINTL Along(POINTL a, POINTL b, std::int64_t l) {
  const std::int64_t dx = std::int64_t(b.x) - a.x, dy = std::int64_t(b.y) - a.y;
  const std::int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const bool xMajor = adx >= ady;
  const std::int64_t major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
  std::int64_t m = major ? minor * l / major : 0;
  if (major && (minor * l) % major > major / 2) ++m;
  const std::int64_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  if (xMajor) return POINTL{LONG(a.x + sx * l), LONG(a.y + sy * m)};
  return POINTL{LONG(a.x + sx * m), LONG(a.y + sy * l)};
}

}  // namespace

ROP4 MixToRop4(MIX mix) {
  const BYTE fg = Rop2ToRop3[(mix & 0xFF) % 16], bg = Rop2ToRop3[((mix >> 8) & 0xFF) % 16];
  return ROP4(bg) << 8 | fg;
}

int GetClipComplexity(CLIPOBJ* pco, RECTL* out) {
  if (!pco || pco->iDComplexity == DC_TRIVIAL) return 0;
  if (pco->iDComplexity == DC_RECT) {
    if (out) *out = pco->rclBounds;
    return 1;
  }
  if (pco->iDComplexity == DC_COMPLEX) return 3;
  return 255;
}

bool IsRightBox(const POINTL* p, RECTL* out) {
  if (p[4].x != p[0].x || p[4].y != p[0].y) return false;
  const bool horizontalFirst = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
  const bool verticalFirst = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
  if (!horizontalFirst && !verticalFirst) return false;
  if (out)
    *out =
        RECTL{std::min(p[0].x, p[2].x), std::min(p[0].y, p[2].y), std::max(p[0].x, p[2].x), std::max(p[0].y, p[2].y)};
  return true;
}

bool GetPathData(DEVDATA* pdev, PATHOBJ* ppo, PathPoints* pp) {
  PATHOBJ_vEnumStart(ppo);
  POINTL first{};
  bool open = false;
  BOOL more;
  do {
    PATHDATA pd{};
    more = PATHOBJ_bEnum(ppo, &pd);
    if (pd.count && !pd.pptfx) break;
    for (ULONG i = 0; i < pd.count; ++i) {
      const POINTL p{Pixel(pd.pptfx[i].x), Pixel(pd.pptfx[i].y)};
      if (i == 0 && ((pd.flags & PD_BEGINSUBPATH) || !open)) {
        if (open && !PathEndSubpath(pdev, pp)) return false;
        first = p;
        open = true;
      }
      if (!PathAddPoint(pdev, pp, p.x, p.y)) return false;
    }
    if ((pd.flags & PD_CLOSEFIGURE) && open && !PathAddPoint(pdev, pp, first.x, first.y)) return false;
    if (pd.flags & PD_ENDSUBPATH) {
      if (!PathEndSubpath(pdev, pp)) return false;
      open = false;
    }
  } while (more);
  if (open && !PathEndSubpath(pdev, pp)) return false;
  pp->landscapePending = pdev->landscape != 0;
  return true;
}

// The style of a pen: elements in pixels (unit x entry), alternately dash and gap from a dash.
struct StyleWalk {
  std::vector<std::int64_t> ends;  // cumulative element ends
  std::int64_t period = 0;

  StyleWalk(const DEVDATA* pdev, const LINEATTRS* la) {
    if (!Styled(la)) return;
    const std::int64_t unit = std::max<DWORD>(pdev->styleStepDenominator, 1);
    std::int64_t sum = 0;
    for (ULONG i = 0; i < la->cstyle && i < 256; ++i) {
      std::int64_t e = (la->fl & LA_GEOMETRIC) ? std::int64_t(la->pstyle[i].e) : la->pstyle[i].l;
      e = std::clamp<std::int64_t>(e, 0, 1 << 24);
      sum += unit * e;
      ends.push_back(sum);
    }
    // An odd count repeats the list with the roles of dash and gap exchanged.
    if (ends.size() % 2) {
      for (std::size_t i = 0, n = ends.size(); i < n; ++i) ends.push_back(sum + ends[i]);
      sum *= 2;
    }
    period = sum;  // 0: every element empty, drawn solid
  }
  // Element index at `s` (0 <= s < period).
  std::size_t Element(std::int64_t s) const {
    return std::size_t(std::upper_bound(ends.begin(), ends.end(), s) - ends.begin());
  }
};

bool GetComplexClipLine(DEVDATA* pdev, SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, LINEATTRS* la, PathPoints* pp) {
  PATHOBJ_vEnumStartClipLines(ppo, pco, so, la);
  const StyleWalk style(pdev, la);
  const std::int64_t unit = std::max<DWORD>(pdev->styleStepDenominator, 1);
  alignas(CLIPLINE) BYTE buffer[255];
  auto* cl = reinterpret_cast<CLIPLINE*>(buffer);
  const ULONG room = ULONG((sizeof buffer - offsetof(CLIPLINE, arun)) / sizeof(RUN));
  BOOL more;
  do {
    std::memset(buffer, 0, sizeof buffer);
    more = PATHOBJ_bEnumClipLines(ppo, sizeof buffer, cl);
    const POINTL a{Pixel(cl->ptfxA.x), Pixel(cl->ptfxA.y)}, b{Pixel(cl->ptfxB.x), Pixel(cl->ptfxB.y)};
    if (a.x == b.x && a.y == b.y) continue;
    for (ULONG r = 0; r < cl->c && r < room; ++r) {
      const RUN run = cl->arun[r];
      const POINTL p0 = Along(a, b, run.iStart), p1 = Along(a, b, run.iStop);
      if (!PathAddPoint(pdev, pp, p0.x, p0.y) || !PathAddPoint(pdev, pp, p1.x, p1.y)) return false;
      ULONG phase = 0;
      if (style.period > 0) {
        const std::int64_t state = std::int64_t(cl->lStyleState & 0xFFFF) +
                                   std::int64_t((ULONG(cl->lStyleState) >> 16) & 0xFFFF) * unit + run.iStart;
        phase = ULONG(((state % style.period) + style.period) % style.period);
      }
      if (!PathEndSubpath(pdev, pp, phase)) return false;
    }
  } while (more);
  pp->landscapePending = pdev->landscape != 0;
  return true;
}

bool GetStyledLine(DEVDATA* pdev, const PathPoints* pp, PathPoints* dash, LINEATTRS* la, bool usePhases) {
  const StyleWalk style(pdev, la);
  // The page in the path's coordinates, a little larger: no dash outside it can be seen.
  const RECTL page{-2, -2, LONG(pdev->outputRow.printableWidth) + 2, LONG(pdev->outputRow.printableLength) + 2};
  dash->landscapePending = pp->landscapePending;
  ULONG first = 0;
  for (ULONG s = 0; s < pp->subpaths; ++s) {
    const ULONG n = std::min(pp->counts[s], pp->count - std::min(first, pp->count));
    const POINTL* pts = pp->points + first;
    first += pp->counts[s];
    if (style.period == 0) {
      // No dash has any length (an all-zero style): the pen draws solid.
      for (ULONG i = 0; i < n; ++i)
        if (!PathAddPoint(pdev, dash, pts[i].x, pts[i].y)) return false;
      if (!PathEndSubpath(pdev, dash, 0)) return false;
      continue;
    }
    std::int64_t state = usePhases ? std::int64_t(pp->phases[s]) % style.period : 0;
    for (ULONG i = 1; i < n; ++i) {
      const POINTL a = pts[i - 1], b = pts[i];
      if (a.x == b.x && a.y == b.y) continue;
      const std::int64_t major = std::max(std::abs(std::int64_t(b.x) - a.x), std::abs(std::int64_t(b.y) - a.y));
      // Only the part of the segment on the page is walked; the style goes on over the rest.
      LONG cx0 = a.x, cy0 = a.y, cx1 = b.x, cy1 = b.y;
      if (!ClipLine(cx0, cy0, cx1, cy1, page)) {
        auto at = [&](LONG x, LONG y) {
          return std::max(std::abs(std::int64_t(x) - a.x), std::abs(std::int64_t(y) - a.y));
        };
        std::int64_t lo = std::min(at(cx0, cy0), at(cx1, cy1)), hi = std::max(at(cx0, cy0), at(cx1, cy1));
        lo = std::max<std::int64_t>(lo - 2, 0);
        hi = std::min<std::int64_t>(hi + 2, major);
        std::int64_t pos = lo, st = (state + lo) % style.period;
        while (pos <= hi) {
          const std::size_t e = style.Element(st);
          const std::int64_t take = std::min(style.ends[e] - st, hi + 1 - pos);
          if (e % 2 == 0) {
            const POINTL p0 = Along(a, b, pos), p1 = Along(a, b, pos + take - 1);
            if (!PathAddPoint(pdev, dash, p0.x, p0.y) || !PathAddPoint(pdev, dash, p1.x, p1.y) ||
                !PathEndSubpath(pdev, dash, 0))
              return false;
          }
          pos += take;
          st = (st + take) % style.period;
        }
      }
      state = (state + major + 1) % style.period;
    }
  }
  return true;
}

// ---- Entries -------------------------------------------------------------------------------------

BOOL DrvPaint(SURFOBJ* so, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL*, MIX mix) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  const BYTE rop = StoreRop(pdev, mix);
  RECTL bounds;
  const int complexity = GetClipComplexity(pco, &bounds);
  if (complexity == 1) return OutputRect(pdev, &bounds, nullptr, nullptr, nullptr, pbo, rop);
  if (complexity == 255) return FALSE;
  if (complexity == 0 && !pco) return TRUE;
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  alignas(ENUMRECTS) BYTE buffer[255];
  auto* er = reinterpret_cast<ENUMRECTS*>(buffer);
  const ULONG room = ULONG((sizeof buffer - offsetof(ENUMRECTS, arcl)) / sizeof(RECTL));
  BOOL more;
  do {
    er->c = 0;
    more = CLIPOBJ_bEnum(pco, sizeof buffer, reinterpret_cast<ULONG*>(buffer));
    for (ULONG i = 0; i < er->c && i < room; ++i)
      if (!OutputRect(pdev, &er->arcl[i], nullptr, nullptr, nullptr, pbo, rop)) return FALSE;
  } while (more);
  return TRUE;
}

namespace {

// The path's points, from its clipped runs for a complex clip; false when memory ran out.
bool PathPointsOf(DEVDATA* pdev, SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, LINEATTRS* la, int complexity,
                  OwnedPath& path) {
  if (!path.ok || !ppo) return false;
  return complexity == 3 ? GetComplexClipLine(pdev, so, ppo, pco, la, &path.pp) : GetPathData(pdev, ppo, &path.pp);
}

ULONG FirstPoints(const PATHOBJ* ppo) { return ppo ? std::min<ULONG>(ppo->cCurves, kFirstPointsCap) + kGrow : kGrow; }

// Strokes `pp` with the pen, in dashes for a styled one.
BOOL Stroke(DEVDATA* pdev, PathPoints* pp, const RECTL* clip, BRUSHOBJ* pen, LINEATTRS* la, BYTE rop, bool usePhases) {
  if (!Styled(la)) return OutputStroke(pdev, pp, clip, pen, la, rop);
  OwnedPath dashes(pdev, 254, 127);
  if (!dashes.ok || !GetStyledLine(pdev, pp, &dashes.pp, la, usePhases)) return FALSE;
  return OutputStroke(pdev, &dashes.pp, clip, pen, la, rop);
}

}  // namespace

BOOL DrvStrokePath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* pbo, POINTL*, LINEATTRS* la, MIX mix) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  const BYTE rop = StoreRop(pdev, mix);
  RECTL bounds;
  const int complexity = GetClipComplexity(pco, &bounds);
  if (complexity == 255) return FALSE;
  OwnedPath path(pdev, FirstPoints(ppo), kGrow);
  if (!PathPointsOf(pdev, so, ppo, pco, la, complexity, path)) return FALSE;
  if (path.pp.count == 0) return TRUE;
  const RECTL* clip = complexity == 1 ? &bounds : nullptr;
  RECTL box;
  if (!Styled(la) && BoxOf(path.pp, &box)) return OutputRect(pdev, &box, clip, pbo, la, nullptr, rop);
  return Stroke(pdev, &path.pp, clip, pbo, la, rop, complexity == 3);
}

BOOL DrvFillPath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL*, MIX mix, FLONG options) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  const BYTE rop = StoreRop(pdev, mix);
  RECTL bounds;
  const int complexity = GetClipComplexity(pco, &bounds);
  if (complexity == 3 || complexity == 255) return FALSE;
  // The repeated fill: a fill in 0xF0 over the same clip as a fill in 0x5A just before it is drawn
  // in black. The memory of the previous fill is the device block's own.
  bool black = false;
  if (pdev->appFlags1 & 0x8000000) {
    const DWORD id = pco ? pco->iUniq : 0;
    black = id != 0 && id == pdev->lastFillClipId && pdev->lastFillRop == 0x5A && rop == 0xF0;
    pdev->lastFillClipId = id;
    pdev->lastFillRop = rop;
  }
  OwnedPath path(pdev, FirstPoints(ppo), kGrow);
  if (!PathPointsOf(pdev, so, ppo, pco, nullptr, complexity, path)) return FALSE;
  if (path.pp.count == 0) return TRUE;
  const RECTL* clip = complexity == 1 ? &bounds : nullptr;
  RECTL box;
  if (BoxOf(path.pp, &box)) return OutputRect(pdev, &box, clip, nullptr, nullptr, pbo, rop);
  if (((pdev->appFlags1 & 0x2000000) && complexity == 1) || ((pdev->appFlags1 & 0x800) && complexity == 0))
    return FALSE;
  return OutputFill(pdev, &path.pp, clip, pbo, rop, options, black);
}

BOOL DrvStrokeAndFillPath(SURFOBJ* so, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* pboStroke, LINEATTRS* la,
                          BRUSHOBJ* pboFill, POINTL*, MIX mix, FLONG options) {
  DEVDATA* pdev = DeviceOf(so);
  if (!pdev) return FALSE;
  const BYTE rop = StoreRop(pdev, mix);
  RECTL bounds;
  const int complexity = GetClipComplexity(pco, &bounds);
  if (complexity == 3 || complexity == 255) return FALSE;
  OwnedPath path(pdev, FirstPoints(ppo), kGrow);
  if (!PathPointsOf(pdev, so, ppo, pco, la, complexity, path)) return FALSE;
  if (path.pp.count == 0) return TRUE;
  const RECTL* clip = complexity == 1 ? &bounds : nullptr;
  RECTL box;
  const bool isBox = BoxOf(path.pp, &box);
  if (!Styled(la) && isBox) return OutputRect(pdev, &box, clip, pboStroke, la, pboFill, rop);
  // The fill converts a copy for landscape; the stroke converts the points it draws itself.
  BOOL filled;
  if (isBox) {
    filled = OutputRect(pdev, &box, clip, nullptr, nullptr, pboFill, rop);
  } else {
    OwnedPath copy(pdev, path.pp.count, path.pp.subpaths);
    if (!CopyPath(pdev, path.pp, copy)) return FALSE;
    filled = OutputFill(pdev, &copy.pp, clip, pboFill, rop, options);
  }
  if (!filled && !Styled(la)) return FALSE;
  return Stroke(pdev, &path.pp, clip, pboStroke, la, rop, false) && filled;
}

}  // namespace tova::driver
