// The engine's own drawing when a driver hands a call back: the area of a fill, a stroke (cosmetic
// pixels, or a wide geometric line widened to an outline) or both is worked out as a region and
// painted: on an engine bitmap directly, on a device surface through the driver's DrvPaint with the
// region as a complex clip.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "gdi/objects_p.h"

namespace tova::gdi {

StyleWalk CosmeticStyle(const LINEATTRS* pla, LONG unit) {
  StyleWalk s;
  if (!pla || !(pla->fl & LA_STYLED) || !pla->pstyle || pla->cstyle == 0) return s;
  unit = std::max<LONG>(unit, 1);
  for (ULONG i = 0; i < pla->cstyle && i < 64; ++i) {
    const long long e = (pla->fl & LA_GEOMETRIC) ? (long long)pla->pstyle[i].e : pla->pstyle[i].l;
    s.lengths.push_back(LONG(std::clamp<long long>(e, 0, 0x10000) * unit));
    s.total += s.lengths.back();
  }
  if (s.lengths.size() % 2) {  // an odd style repeats with dash and gap swapped
    const std::size_t n = s.lengths.size();
    for (std::size_t i = 0; i < n; ++i) s.lengths.push_back(s.lengths[i]);
    s.total *= 2;
  }
  if (s.total <= 0) {  // an all-zero style never advances: drawn solid
    s.lengths.clear();
    s.total = 0;
    return s;
  }
  const LONG state = pla->elStyleState.l;
  s.start = (((long long)(state >> 16) & 0xFFFF) * unit + (state & 0xFFFF)) % s.total;
  if (pla->fl & LA_STARTGAP) s.start = (s.start + s.lengths[0]) % s.total;
  return s;
}

namespace {

struct Vec {
  double x, y;
};

void AddOriented(Path& out, std::vector<Vec> pts) {
  if (pts.size() < 3) return;
  double area = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Vec& a = pts[i];
    const Vec& b = pts[(i + 1) % pts.size()];
    area += a.x * b.y - b.x * a.y;
  }
  if (area < 0) std::reverse(pts.begin(), pts.end());
  std::vector<POINTFIX> fx;
  fx.reserve(pts.size());
  for (const Vec& v : pts)
    fx.push_back({FIX(std::clamp(std::lround(v.x), -long(kMaxFix), long(kMaxFix))),
                  FIX(std::clamp(std::lround(v.y), -long(kMaxFix), long(kMaxFix)))});
  out.AddPolygon(fx);
}

void AddDisc(Path& out, Vec c, double r) {
  const int n = std::clamp(int(std::ceil(r / 16.0 * 2.0)), 8, 128);
  std::vector<Vec> pts;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    pts.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  AddOriented(out, std::move(pts));
}

// One straight piece from a to b of half-width h (28.4), with square caps extending it when asked.
void AddSegment(Path& out, Vec a, Vec b, double h, bool squareA, bool squareB) {
  const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
  if (len == 0) {
    if (squareA || squareB)
      AddOriented(out, {{a.x - h, a.y - h}, {a.x + h, a.y - h}, {a.x + h, a.y + h}, {a.x - h, a.y + h}});
    return;
  }
  const double ux = dx / len, uy = dy / len;
  const Vec n{-uy * h, ux * h};
  if (squareA) a = {a.x - ux * h, a.y - uy * h};
  if (squareB) b = {b.x + ux * h, b.y + uy * h};
  AddOriented(out, {{a.x + n.x, a.y + n.y}, {b.x + n.x, b.y + n.y}, {b.x - n.x, b.y - n.y}, {a.x - n.x, a.y - n.y}});
}

void AddJoin(Path& out, Vec p, Vec prev, Vec next, double h, const LINEATTRS& la) {
  const double d1x = p.x - prev.x, d1y = p.y - prev.y, d2x = next.x - p.x, d2y = next.y - p.y;
  const double l1 = std::hypot(d1x, d1y), l2 = std::hypot(d2x, d2y);
  if (la.iJoin == JOIN_ROUND) {
    // A disc at every turn, however slight. A bevel there (a sliver of a triangle at each point of a
    // flattened curve) turns over when a printer driver takes its corners to whole pixels, and in a
    // winding fill a turned sliver takes its pixels out of the line: white specks along wide curves.
    AddDisc(out, p, h);
    return;
  }
  if (l1 == 0 || l2 == 0) return;
  const Vec n1{-d1y / l1 * h, d1x / l1 * h}, n2{-d2y / l2 * h, d2x / l2 * h};
  const double cross = d1x * d2y - d1y * d2x;
  if (cross == 0) return;
  const double s = cross > 0 ? -1.0 : 1.0;  // the outer side of the turn
  const Vec o1{p.x + s * n1.x, p.y + s * n1.y}, o2{p.x + s * n2.x, p.y + s * n2.y};
  if (la.iJoin == JOIN_MITER) {
    const double dot = n1.x * n2.x + n1.y * n2.y;
    const double k = h * h / (h * h + dot);
    const Vec m{s * k * (n1.x + n2.x), s * k * (n1.y + n2.y)};
    const double ratio = std::hypot(m.x, m.y) / h;
    const double limit = std::max<double>(la.eMiterLimit, 1.0);
    if (h * h + dot > 1e-9 && ratio <= limit) {
      AddOriented(out, {p, o1, {p.x + m.x, p.y + m.y}, o2});
      return;
    }
  }
  AddOriented(out, {p, o1, o2});
}

// The part [u0, u1] of the line from a along the unit vector u (length len) inside `area`; false when
// none of it is.
bool PartInside(Vec a, double ux, double uy, double len, const RECTFX& area, double& u0, double& u1) {
  u0 = 0;
  u1 = len;
  const double d[2] = {ux, uy}, p[2] = {a.x, a.y}, lo[2] = {double(area.xLeft), double(area.yTop)},
               hi[2] = {double(area.xRight), double(area.yBottom)};
  for (int i = 0; i < 2; ++i) {
    if (d[i] == 0) {
      if (p[i] < lo[i] || p[i] > hi[i]) return false;
      continue;
    }
    double t0 = (lo[i] - p[i]) / d[i], t1 = (hi[i] - p[i]) / d[i];
    if (t0 > t1) std::swap(t0, t1);
    u0 = std::max(u0, t0);
    u1 = std::min(u1, t1);
  }
  return u0 < u1;
}

// Splits the figures into dashes by a geometric style (lengths in pixels); with `area`, only the
// dashes inside it are made (the style goes on along the rest). Dashes of more points than a path
// holds are not made (`full` set): their outline would be refused.
std::vector<std::vector<Vec>> Dashes(const std::vector<Path::Figure>& figures, const LINEATTRS& la, const RECTFX* area,
                                     bool& full) {
  std::vector<double> lengths;
  double total = 0;
  for (ULONG i = 0; i < la.cstyle && i < 64; ++i) {
    lengths.push_back(std::clamp<double>(la.pstyle[i].e, 0.0, 1e6) * 16.0);
    total += lengths.back();
  }
  if (lengths.size() % 2) {
    const std::size_t n = lengths.size();
    for (std::size_t i = 0; i < n; ++i) lengths.push_back(lengths[i]);
    total *= 2;
  }
  std::vector<std::vector<Vec>> out;
  if (total <= 0) return out;
  std::size_t k = 0, points = 0;
  double left = lengths[0];
  bool open = false;
  // Moves the style on by d without making dashes.
  const auto skip = [&](double d) {
    if (d <= 0) return;
    open = false;
    if (d < left) {
      left -= d;
      return;
    }
    d -= left;
    k = (k + 1) % lengths.size();
    d = std::fmod(d, total);
    while (d >= lengths[k]) {
      d -= lengths[k];
      k = (k + 1) % lengths.size();
    }
    left = lengths[k] - d;
  };
  for (const auto& f : figures) {
    const std::size_t n = f.points.size();
    const std::size_t segments = n - 1 + (f.closed ? 1 : 0);
    open = false;
    for (std::size_t s = 0; s < segments; ++s) {
      Vec a{double(f.points[s].x), double(f.points[s].y)};
      const Vec b{double(f.points[(s + 1) % n].x), double(f.points[(s + 1) % n].y)};
      const double whole = std::hypot(b.x - a.x, b.y - a.y);
      if (whole == 0) continue;
      const double ux = (b.x - a.x) / whole, uy = (b.y - a.y) / whole;
      double u0 = 0, u1 = whole;
      if (area && !PartInside(a, ux, uy, whole, *area, u0, u1)) {
        skip(whole);
        continue;
      }
      skip(u0);
      a = {a.x + ux * u0, a.y + uy * u0};
      double len = u1 - u0;
      int guard = 0;
      while (len > 0 && ++guard < 100000) {
        const double step = std::min(left, len);
        const Vec e{a.x + ux * step, a.y + uy * step};
        if (k % 2 == 0) {
          if (!open) {
            out.push_back({a});
            open = true;
            ++points;
          }
          out.back().push_back(e);
          if (++points > kMaxPathPoints) {
            full = true;
            return out;
          }
        }
        a = e;
        len -= step;
        left -= step;
        if (left <= 0) {
          k = (k + 1) % lengths.size();
          left = lengths[k];
          open = false;
        }
      }
      skip(whole - u1);
    }
  }
  return out;
}

void WidenPolyline(Path& out, const std::vector<Vec>& pts, bool closed, double h, const LINEATTRS& la) {
  const std::size_t n = pts.size();
  if (n == 0) return;
  const bool square = la.iEndCap == ENDCAP_SQUARE && !closed;
  const std::size_t segments = n - 1 + (closed ? 1 : 0);
  // A full outline takes no more: the rest is not worked.
  for (std::size_t s = 0; s < segments && out.Ok(); ++s)
    AddSegment(out, pts[s], pts[(s + 1) % n], h, square && s == 0, square && s + 1 == segments);
  for (std::size_t i = 0; i < n && out.Ok(); ++i) {
    const bool end = !closed && (i == 0 || i + 1 == n);
    if (end) {
      if (la.iEndCap == ENDCAP_ROUND) AddDisc(out, pts[i], h);
      continue;
    }
    AddJoin(out, pts[i], pts[(i + n - 1) % n], pts[(i + 1) % n], h, la);
  }
}

}  // namespace

Path Widen(const std::vector<Path::Figure>& figures, const LINEATTRS& la, const RECTL* limit) {
  Path out;
  const double width = (la.fl & LA_GEOMETRIC) ? double(la.elWidth.e) : double(la.elWidth.l);
  const double h = std::clamp(std::isfinite(width) ? width : 1.0, 1.0, 1e5) * 8.0;  // half-width, 28.4
  if ((la.fl & LA_STYLED) && la.pstyle && la.cstyle && (la.fl & LA_GEOMETRIC)) {
    bool full = false;
    // Dashes are made only where their outline can reach the limit.
    RECTFX area{};
    if (limit) {
      const double grow = h + 64;
      const auto fx = [](double v) { return FIX(std::clamp(v, -double(kMaxFix), double(kMaxFix))); };
      area = {fx(limit->left * 16.0 - grow), fx(limit->top * 16.0 - grow), fx(limit->right * 16.0 + grow),
              fx(limit->bottom * 16.0 + grow)};
    }
    auto dashes = Dashes(figures, la, limit ? &area : nullptr, full);
    if (full) {
      static_cast<PathObject*>(out.Object())->ok = false;
      return out;
    }
    if (!dashes.empty()) {
      for (const auto& d : dashes) {
        WidenPolyline(out, d, false, h, la);
        if (!out.Ok()) break;
      }
      return out;
    }
  }
  for (const auto& f : figures) {
    std::vector<Vec> pts;
    for (const POINTFIX& p : f.points) pts.push_back({double(p.x), double(p.y)});
    WidenPolyline(out, pts, f.closed, h, la);
    if (!out.Ok()) break;
  }
  return out;
}

namespace {

RECTL SurfaceBounds(SURFOBJ* pso) { return {0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy}; }

Region Limit(SURFOBJ* pso, CLIPOBJ* pco) {
  const Region surface = Region::FromRect(SurfaceBounds(pso));
  return pco ? RegionOfClip(pco).Intersect(surface) : surface;
}

thread_local int tPainting = 0;

// 1 bit per pixel engine bitmaps: bit 1 is a black pixel. Each pixel takes the brush's colour there
// (solid colours black below half brightness), mixed with the destination; hatch background pixels
// under a background mix that leaves the destination stay.
bool PaintBits(SURFOBJ* pso, const Region& area, BRUSHOBJ* pbo, MIX mix) {
  if (pso->iBitmapFormat != BMF_1BPP || !pso->pvScan0) return false;
  // A mix code less one is the truth table of the result over (pen, destination) colour bits, where a
  // colour bit is 1 for white and a black bit 1 for black.
  const ULONG fore = ((mix & 0xFF) + 15) % 16, back = (((mix >> 8) & 0xFF) + 15) % 16;
  auto apply = [](ULONG table, int d, int p) {
    const int colourD = !d, colourP = !p;
    return !((table >> ((colourP << 1) | colourD)) & 1);
  };
  const RECTL page{0, 0, pso->sizlBitmap.cx, pso->sizlBitmap.cy};
  auto* scan0 = static_cast<BYTE*>(pso->pvScan0);
  for (const RECTL& r : area.Intersect(Region::FromRect(page)).Rects())
    for (LONG y = r.top; y < r.bottom; ++y) {
      BYTE* row = scan0 + std::ptrdiff_t(y) * pso->lDelta;
      for (LONG x = r.left; x < r.right; ++x) {
        const BrushInk ink = InkAt(pbo, x, y);
        BYTE& b = row[x / 8];
        const BYTE bit = BYTE(0x80 >> (x % 8));
        if (apply(ink.background ? back : fore, (b & bit) != 0, ink.black))
          b |= bit;
        else
          b &= BYTE(~bit);
      }
    }
  return true;
}

BOOL PaintRegion(SURFOBJ* pso, const Region& area, BRUSHOBJ* pbo, POINTL* org, MIX mix) {
  if (area.Empty()) return TRUE;
  if (pso->pvScan0) return PaintBits(pso, area, pbo, mix) ? TRUE : FALSE;
  const DriverEntries* e = DeviceEntries(pso->hdev);
  if (!e || !e->paint || tPainting) return FALSE;
  Clip clip = Clip::Complex(area);
  ++tPainting;
  const BOOL ok = e->paint(pso, clip.Object(), pbo, org, mix);
  --tPainting;
  return ok;
}

bool Wide(const LINEATTRS* pla) { return pla && (pla->fl & LA_GEOMETRIC) && pla->elWidth.e > 1.0f; }

}  // namespace

Region StrokeArea(SURFOBJ* pso, PATHOBJ* ppo, const LINEATTRS* pla, const RECTL& limit, bool* complete) {
  const auto figures = FiguresOf(*static_cast<PathObject*>(ppo));
  if (Wide(pla)) {
    Path outline = Widen(figures, *pla, &limit);
    return FillFigures(outline.Figures(), true, limit, complete);
  }
  if (complete) *complete = true;
  LONG unit = 1;
  if (const DriverEntries* e = pso ? DeviceEntries(pso->hdev) : nullptr) unit = e->styleStep;
  const StyleWalk style = CosmeticStyle(pla, unit);
  return StrokeFigures(figures, limit, style.total ? &style : nullptr);
}

}  // namespace tova::gdi

using namespace tova::gdi;

BOOL EngFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions) {
  if (!pso || !ppo) return FALSE;
  const Region limit = Limit(pso, pco);
  bool complete = true;
  const Region area = FillFigures(FiguresOf(*static_cast<PathObject*>(ppo)), (flOptions & FP_WINDINGMODE) != 0,
                                  limit.Bounds(), &complete)
                          .Intersect(limit);
  if (!complete) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  return PaintRegion(pso, area, pbo, pptlBrushOrg, mix);
}

BOOL EngStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix) {
  if (!pso || !ppo) return FALSE;
  const Region limit = Limit(pso, pco);
  bool complete = true;
  const Region area = StrokeArea(pso, ppo, plineattrs, limit.Bounds(), &complete).Intersect(limit);
  if (!complete) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  return PaintRegion(pso, area, pbo, pptlBrushOrg, mix);
}

BOOL EngStrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pboStroke,
                          LINEATTRS* plineattrs, BRUSHOBJ* pboFill, POINTL* pptlBrushOrg, MIX mixFill,
                          FLONG flOptions) {
  if (!EngFillPath(pso, ppo, pco, pboFill, pptlBrushOrg, mixFill, flOptions)) return FALSE;
  return EngStrokePath(pso, ppo, pco, pxo, pboStroke, pptlBrushOrg, plineattrs, mixFill);
}

BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  if (!pso) return FALSE;
  return PaintRegion(pso, Limit(pso, pco), pbo, pptlBrushOrg, mix);
}
