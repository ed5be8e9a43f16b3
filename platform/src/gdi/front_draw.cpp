// GDI front: drawing in device space. A stroke with a one-pixel pen goes to DrvStrokePath; a wide
// geometric pen is widened into an outline that DrvFillPath fills under the winding rule (the driver
// draws no wide lines itself); fills go to DrvFillPath, both together to DrvStrokeAndFillPath, and
// regions to DrvPaint. A refused stroke and fill becomes a fill and then a stroke; a refused fill or
// stroke is drawn by the engine, which paints its region through DrvPaint.
#include <algorithm>
#include <cmath>

#include "gdi/front_dc.h"

namespace tova::gdi {

namespace {

struct PenDdi {
  bool null = false;
  bool wide = false;
  LineAttrs la = LineAttrs::Cosmetic();
};

// Cosmetic styles in style units.
std::vector<LONG> CosmeticStyle(DWORD lineStyle) {
  switch (lineStyle) {
    case PS_DASH: return {3, 1};
    case PS_DOT: return {1, 1};
    case PS_DASHDOT: return {3, 1, 1, 1};
    case PS_DASHDOTDOT: return {3, 1, 1, 1, 1, 1};
    case PS_ALTERNATE: return {1, 1};
    default: return {};
  }
}

// Geometric styles in device pixels for a line `w` pixels wide.
std::vector<FLOATL> GeometricStyle(const PenObject& pen, double w, double scale) {
  const DWORD ls = pen.style & PS_STYLE_MASK;
  const auto f = [](double v) { return FLOATL(std::clamp(v, 0.0, 1e6)); };
  switch (ls) {
    case PS_DASH: return {f(3 * w), f(w)};
    case PS_DOT: return {f(w), f(w)};
    case PS_DASHDOT: return {f(3 * w), f(w), f(w), f(w)};
    case PS_DASHDOTDOT: return {f(3 * w), f(w), f(w), f(w), f(w), f(w)};
    case PS_USERSTYLE: {
      std::vector<FLOATL> s;
      for (DWORD e : pen.userStyle) s.push_back(f(e * scale));
      return s;
    }
    default: return {};
  }
}

ULONG Join(DWORD style) {
  switch (style & PS_JOIN_MASK) {
    case PS_JOIN_BEVEL: return JOIN_BEVEL;
    case PS_JOIN_MITER: return JOIN_MITER;
    default: return JOIN_ROUND;
  }
}

ULONG Cap(DWORD style) {
  switch (style & PS_ENDCAP_MASK) {
    case PS_ENDCAP_SQUARE: return ENDCAP_SQUARE;
    case PS_ENDCAP_FLAT: return ENDCAP_BUTT;
    default: return ENDCAP_ROUND;
  }
}

PenDdi PenForDevice(const PenObject& pen, const Mapping& map, LONG styleStep) {
  PenDdi d;
  const DWORD ls = pen.style & PS_STYLE_MASK;
  if (ls == PS_NULL) {
    d.null = true;
    return d;
  }
  const bool extGeometric = (pen.style & PS_TYPE_MASK) == PS_GEOMETRIC;
  const double scale = map.Scale();
  const double w = pen.width * scale;
  if (w > 1.0) {  // any pen wider than a pixel
    d.wide = true;
    // A pen made by CreatePen draws solid when it is wider than a pixel.
    d.la = LineAttrs::Geometric(FLOATL(w), Join(pen.style), Cap(pen.style),
                                extGeometric ? GeometricStyle(pen, w, scale) : std::vector<FLOATL>{});
    return d;
  }
  if (extGeometric) {  // a thin geometric pen: its style in pixels becomes style units
    std::vector<LONG> units;
    for (FLOATL e : GeometricStyle(pen, 1.0, scale))
      units.push_back(std::max<LONG>(LONG(std::lround(e / styleStep)), 1));
    d.la = LineAttrs::Cosmetic(units);
    return d;
  }
  std::vector<LONG> units;
  if (ls == PS_USERSTYLE)
    for (DWORD e : pen.userStyle) units.push_back(LONG(std::min<DWORD>(e, 0xFFFF)));
  else
    units = CosmeticStyle(ls);
  d.la = LineAttrs::Cosmetic(units);
  if (ls == PS_ALTERNATE) d.la.Object()->fl |= LA_ALTERNATE;
  return d;
}

const DriverEntries& Entries(DcObject& dc) {
  static const DriverEntries kNone;
  SURFOBJ* so = dc.Surface();
  const DriverEntries* e = so ? DeviceEntries(so->hdev) : nullptr;
  return e ? *e : kNone;
}

void Bind(DcObject& dc, Brush& brush) {
  brush.Bind(Entries(dc).realizeBrush, dc.Surface(), dc.bkColor, dc.bkMode == TRANSPARENT);
}

// The clip object for a drawing within `bounds`; none when nothing of it can show.
std::optional<Clip> ClipFor(DcObject& dc, const RECTL& bounds) {
  const Region area = dc.ClipArea();
  const RECTL b = area.Bounds();
  if (area.Empty() || bounds.right <= b.left || bounds.left >= b.right || bounds.bottom <= b.top ||
      bounds.top >= b.bottom)
    return std::nullopt;
  Clip clip = Clip::ForRegion(area, &bounds);
  if (clip.Empty()) return std::nullopt;  // only the region's gaps lie under the drawing
  return clip;
}

BOOL CheckPath(const Path& path) { return path.Ok() ? TRUE : Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE); }

BOOL FillWith(DcObject& dc, Path& path, Brush& brush, FLONG mode) {
  auto clip = ClipFor(dc, path.PixelBounds(1));
  if (!clip) return TRUE;
  Bind(dc, brush);
  POINTL org{0, 0};
  SURFOBJ* so = dc.Surface();
  const auto& e = Entries(dc);
  if (e.fillPath && e.fillPath(so, path.Object(), clip->Object(), brush.Object(), &org, dc.Mix(), mode)) return TRUE;
  return EngFillPath(so, path.Object(), clip->Object(), brush.Object(), &org, dc.Mix(), mode);
}

FLONG FillMode(const DcObject& dc) { return dc.fillMode == WINDING ? FP_WINDINGMODE : FP_ALTERNATEMODE; }

}  // namespace

BOOL StrokeDevicePath(DcObject& dc, Path& path) {
  if (!CheckPath(path)) return FALSE;
  if (path.Empty() || !dc.pen) return TRUE;
  PenDdi pen = PenForDevice(*dc.pen, dc.map, Entries(dc).styleStep);
  if (pen.null) return TRUE;
  if (pen.wide) {
    const RECTL limit = dc.ClipArea().Bounds();
    Path outline = Widen(path.Figures(), *pen.la.Object(), &limit);
    if (!CheckPath(outline)) return FALSE;
    return FillWith(dc, outline, *dc.pen->brush, FP_WINDINGMODE);
  }
  auto clip = ClipFor(dc, path.PixelBounds(1));
  if (!clip) return TRUE;
  Bind(dc, *dc.pen->brush);
  POINTL org{0, 0};
  SURFOBJ* so = dc.Surface();
  BRUSHOBJ* bo = dc.pen->brush->Object();
  const auto& e = Entries(dc);
  if (e.strokePath && e.strokePath(so, path.Object(), clip->Object(), nullptr, bo, &org, pen.la.Object(), dc.Mix()))
    return TRUE;
  return EngStrokePath(so, path.Object(), clip->Object(), nullptr, bo, &org, pen.la.Object(), dc.Mix());
}

BOOL FillDevicePath(DcObject& dc, Path& path, BrushObject* brush) {
  if (!CheckPath(path)) return FALSE;
  if (path.Empty() || !brush || brush->null) return TRUE;
  return FillWith(dc, path, *brush->brush, FillMode(dc));
}

BOOL StrokeAndFillDevicePath(DcObject& dc, Path& path) {
  if (!CheckPath(path)) return FALSE;
  if (path.Empty()) return TRUE;
  const bool noPen = !dc.pen || (dc.pen->style & PS_STYLE_MASK) == PS_NULL;
  const bool noBrush = !dc.brush || dc.brush->null;
  if (noPen) return FillDevicePath(dc, path, dc.brush.get());
  if (noBrush) return StrokeDevicePath(dc, path);
  PenDdi pen = PenForDevice(*dc.pen, dc.map, Entries(dc).styleStep);
  if (!pen.wide) {
    auto clip = ClipFor(dc, path.PixelBounds(1));
    if (!clip) return TRUE;
    Bind(dc, *dc.pen->brush);
    Bind(dc, *dc.brush->brush);
    POINTL org{0, 0};
    const auto& e = Entries(dc);
    if (e.strokeAndFillPath &&
        e.strokeAndFillPath(dc.Surface(), path.Object(), clip->Object(), nullptr, dc.pen->brush->Object(),
                            pen.la.Object(), dc.brush->brush->Object(), &org, dc.Mix(), FillMode(dc)))
      return TRUE;
  }
  // Broken down: the fill, then the stroke.
  if (!FillDevicePath(dc, path, dc.brush.get())) return FALSE;
  return StrokeDevicePath(dc, path);
}

BOOL PaintDeviceRegion(DcObject& dc, const Region& region, BrushObject* brush) {
  if (!brush || brush->null) return TRUE;
  const Region area = region.Intersect(dc.ClipArea());
  if (area.Empty()) return TRUE;
  Clip clip = Clip::ForRegion(area);
  Bind(dc, *brush->brush);
  POINTL org{0, 0};
  SURFOBJ* so = dc.Surface();
  const auto& e = Entries(dc);
  if (e.paint && e.paint(so, clip.Object(), brush->brush->Object(), &org, dc.Mix())) return TRUE;
  return EngPaint(so, clip.Object(), brush->brush->Object(), &org, dc.Mix());
}

}  // namespace tova::gdi
