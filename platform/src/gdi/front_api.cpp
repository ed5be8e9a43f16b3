// GDI front: the device-context calls of the Windows API over a printer device. Objects are handles
// of the layer's table; shapes are built as paths in device 28.4 coordinates and drawn (or, between
// BeginPath and EndPath, recorded).
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "gdi/front_dc.h"
#include "gdi/text_p.h"
#include "tova/bytes.h"
#include "win/export.h"

namespace tova::gdi {

// ---------------------------------------------------------------------------------------------
void Mapping::Device(double x, double y, double& dx, double& dy) const {
  // The world transform runs first and only in GM_ADVANCED. In GM_COMPATIBLE the matrix may still
  // hold an earlier transform, but it is ignored.
  double wx = x, wy = y;
  if (graphicsMode == GM_ADVANCED) {
    wx = x * world.eM11 + y * world.eM21 + world.eDx;
    wy = x * world.eM12 + y * world.eM22 + world.eDy;
  }
  // Window to viewport step, in floating point so that no fraction is lost before Fix rounds. With
  // the MM_LOENGLISH extents at 600 dpi (wex 100, vex 600, wey 100, vey -600) and zero origins,
  // the point (50, 50) goes to (300, -300). The window extents must not be zero here, which is why
  // the extent setters reject zero.
  dx = (wx - wox) * vex / wex + vox;
  dy = (wy - woy) * vey / wey + voy;
}

// Converts a logical point to device 28.4 fixed point, where one pixel is 16 units: a device x of
// 1.5 becomes 24. Results are held within kMaxFix on both sides, and a NaN or infinity becomes 0
// instead of reaching llround, whose result would be unspecified.
POINTFIX Mapping::Fix(double x, double y) const {
  double dx, dy;
  Device(x, y, dx, dy);
  auto f = [](double v) {
    if (!std::isfinite(v)) return FIX(0);
    return FIX(std::clamp(std::llround(v * 16.0), -(long long)kMaxFix, (long long)kMaxFix));
  };
  return {f(dx), f(dy)};
}

// One scale factor for lengths without a direction, such as a pen width: the geometric mean of the
// horizontal and vertical scales. Scales of 4 and 9 give sqrt(36) = 6. The absolute values make
// flipped axes, such as a negative vey, count the same as unflipped ones.
double Mapping::Scale() const {
  double s = std::sqrt(std::fabs(vex / wex) * std::fabs(vey / wey));
  if (graphicsMode == GM_ADVANCED)
    s *= std::sqrt(std::fabs(double(world.eM11) * world.eM22 - double(world.eM12) * world.eM21));
  return std::isfinite(s) ? s : 1.0;
}

// Without a surface this is an empty rectangle, so ClipArea has nothing to intersect with and no
// area is left to draw on.
RECTL DcObject::SurfaceRect() const {
  const SURFOBJ* so = Surface();
  return so ? RECTL{0, 0, so->sizlBitmap.cx, so->sizlBitmap.cy} : RECTL{0, 0, 0, 0};
}

// The stored clip may reach beyond the surface, because SelectClipRgn and SelectObject take
// regions as they come. Cutting it here gives the part that can really be painted, and that is
// what the clip calls report.
Region DcObject::ClipArea() const {
  const Region surface = Region::FromRect(SurfaceRect());
  return clip ? clip->Intersect(surface) : surface;
}

// A MIX holds the foreground operation in its low byte and the background one in the next. With
// R2_COPYPEN (13) an OPAQUE context gives 0x0D0D, and a TRANSPARENT one gives 0x0B0D, whose R2_NOP
// leaves the background pixels alone.
MIX DcObject::Mix() const {
  const MIX fore = MIX(rop2);
  return fore | ((bkMode == TRANSPARENT ? R2_NOP : fore) << 8);
}

// The shared pointer keeps the context alive for the rest of the call even if its handle is closed
// meanwhile. The result is null when the lookup finds no context, so callers test it before use.
std::shared_ptr<DcObject> Dc(HDC dc) { return LookupHandleAs<DcObject>(reinterpret_cast<HANDLE>(dc)); }

namespace {
// A printer device context (documents and pages exist only there).
std::shared_ptr<DcObject> PrinterDc(HDC hdc) {
  auto dc = Dc(hdc);
  // A context made by CreateBitmapDC has no printer device, so the document and page calls treat
  // its handle as invalid.
  return dc && dc->device ? dc : nullptr;
}
}  // namespace

namespace {

template <class T>
T* AsHandle(HANDLE h) {
  return reinterpret_cast<T*>(h);
}

// Records the error for a full table itself, so callers can simply pass the null handle on.
HANDLE Insert(std::shared_ptr<KernelObject> o) {
  HANDLE h = InsertHandle(std::move(o));
  if (!h) RecordError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Objects know their handle, which SelectObject hands back for the object it replaces.
template <class T>
HANDLE InsertGdi(std::shared_ptr<T> o) {
  // The pointer is copied into the table, not moved, because the next line still needs the object.
  HANDLE h = Insert(o);
  o->self = h;
  return h;
}

// Width is in logical units, and 0 stands for a cosmetic pen. The top byte of the colour is masked
// off, leaving the 24 bits of red, green and blue. The pen carries a solid brush of its own colour
// for painting its strokes.
std::shared_ptr<PenObject> NewPen(DWORD style, double width, COLORREF color) {
  auto p = std::make_shared<PenObject>();
  p->style = style;
  p->width = width;
  p->color = color & 0xFFFFFF;
  p->brush = std::make_unique<Brush>(BrushSpec{.color = p->color});
  return p;
}

std::shared_ptr<BrushObject> NewBrush(BrushSpec spec, bool null = false) {
  auto b = std::make_shared<BrushObject>();
  b->null = null;
  b->brush = std::make_unique<Brush>(std::move(spec));
  return b;
}

// Stock objects: made once, never deleted.
struct Stock {
  HANDLE handles[9] = {};
};
// The table is built on the first call; initialisation of a function-local static is thread-safe
// in C++. It is allocated with new and not freed, so the handles stay usable until the process
// ends, including during static destruction.
Stock& Stocks() {
  static Stock* s = [] {
    auto* st = new Stock;
    const COLORREF greys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    // The greys run from white to black in the order of the stock indices WHITE_BRUSH (0) to
    // BLACK_BRUSH (4), so the loop index is the stock index.
    for (int i = 0; i < 5; ++i) {
      auto b = NewBrush({.color = greys[i]});
      b->stock = true;
      st->handles[i] = InsertGdi(b);
    }
    auto nb = NewBrush({}, true);
    nb->stock = true;
    st->handles[NULL_BRUSH] = InsertGdi(nb);
    const std::pair<DWORD, COLORREF> pens[] = {{PS_SOLID, 0xFFFFFF}, {PS_SOLID, 0}, {PS_NULL, 0}};
    // The pens lie in the order WHITE_PEN, BLACK_PEN, NULL_PEN, which are the consecutive indices
    // 6 to 8 and fill the array to its end. The order of the pens array must not change.
    for (int i = 0; i < 3; ++i) {
      auto p = NewPen(pens[i].first, 0, pens[i].second);
      p->stock = true;
      st->handles[WHITE_PEN + i] = InsertGdi(p);
    }
    return st;
  }();
  return *s;
}

// Recording a path needs no open page, since nothing reaches the surface yet. Direct drawing does,
// and without one this sets the error, so callers just return FALSE.
bool Drawable(DcObject& dc) {
  if (dc.recording) return true;
  if (!dc.inPage) return Fail(ERROR_INVALID_PARAMETER, false);
  return true;
}

// The device box of a logical rectangle: left/top inclusive, right/bottom exclusive, ordered.
RECTL DeviceBox(const DcObject& dc, int l, int t, int r, int b) {
  // Only two opposite corners are mapped and then rounded to whole pixels. A mapping with a
  // flipped axis swaps their order: in MM_LOENGLISH a logical top of 0 and bottom of 50 at 600 dpi
  // become 0 and -300, and the swaps below restore top <= bottom.
  double x0, y0, x1, y1;
  dc.map.Device(l, t, x0, y0);
  dc.map.Device(r, b, x1, y1);
  auto rd = [](double v) {
    // The limit is kMaxFix in whole pixels, so that the box still fits 28.4 when Pf multiplies it
    // by 16.
    return LONG(
        std::clamp(std::llround(std::isfinite(v) ? v : 0.0), -(long long)(kMaxFix >> 4), (long long)(kMaxFix >> 4)));
  };
  LONG L = rd(x0), T = rd(y0), R = rd(x1), B = rd(y1);
  if (L > R) std::swap(L, R);
  if (T > B) std::swap(T, B);
  return {L, T, R, B};
}

// Like Mapping::Fix, but for values already in device pixels: it scales and clamps without
// mapping. The shape builders use it because DeviceBox has done the mapping for them.
POINTFIX Pf(double x, double y) {
  return {FIX(std::clamp(std::llround(x * 16.0), -(long long)kMaxFix, (long long)kMaxFix)),
          FIX(std::clamp(std::llround(y * 16.0), -(long long)kMaxFix, (long long)kMaxFix))};
}

// A box shrunk for an inside-frame pen.
RECTL Inside(const DcObject& dc, RECTL box) {
  if (!dc.pen || (dc.pen->style & PS_STYLE_MASK) != PS_INSIDEFRAME) return box;
  // Half the pen width in device pixels, rounded down: width 5 at scale 1 insets by 2. The stroke
  // is centred on its outline, so moving the outline inwards by this much keeps the ink within the
  // box. Zero-width pens give no inset.
  const LONG inset = LONG(dc.pen->width * dc.map.Scale() / 2);
  if (inset <= 0) return box;
  box.left += inset;
  box.top += inset;
  box.right -= inset;
  box.bottom -= inset;
  // A pen wider than the box would turn it inside out. It collapses to zero size instead, which
  // the callers' size test then leaves undrawn.
  if (box.right < box.left) box.right = box.left;
  if (box.bottom < box.top) box.bottom = box.top;
  return box;
}

// Elliptic arc on the ellipse (cx, cy, rx, ry) in device pixels from angle a to b (counterclockwise
// on the page: angles grow upwards), as Béziers of at most a quarter turn each. A Bézier of a
// quarter turn strays up to 2.7e-4 of the radius from the circle, and one of a turn's fraction f
// about that times (4f)^6: the pieces are made short enough to stray no more than 1/32 pixel, and
// to span at most 2048 pixels, so that each is flattened into lines of a pixel or less (up to 16
// pieces: a larger ellipse than a page is flattened more coarsely).
void AddArc(Path& p, double cx, double cy, double rx, double ry, double a, double b) {
  const double sweep = b - a;
  const double r = std::max(std::fabs(rx), std::fabs(ry));
  const double quarters = std::fabs(sweep) / (std::numbers::pi / 2);
  // The sixth root undoes the sixth-power growth of the error. A full circle of radius 100 has
  // 2.7e-4 * 100 * 32 = 0.86, raised to 1, so 4 quarters stay 4 pieces. At radius 1000 the value
  // is 8.64, its sixth root about 1.43, and 4 * 1.43 = 5.7 gives 6 pieces.
  const double close = quarters * std::pow(std::max(2.7e-4 * r * 32, 1.0), 1.0 / 6);
  const double length = std::fabs(sweep) * r / 2048;
  // The 1e-9 keeps rounding noise from lifting an exact 4 to 5 in ceil. The lower limit of 1
  // avoids a division by zero in the next line when the sweep is 0.
  const int n = int(std::clamp(std::ceil(std::max({quarters - 1e-9, close - 1e-9, length})), 1.0, 16.0));
  const double step = sweep / n;
  for (int i = 0; i < n; ++i) {
    const double a0 = a + i * step, a1 = a0 + step;
    // Length of the control arms on a unit circle; for a quarter turn it is 4/3 * tan(22.5°) =
    // 0.5523. It takes the sign of the step, so the arms point the right way in clockwise arcs
    // too.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    const double x0 = std::cos(a0), y0 = std::sin(a0), x3 = std::cos(a1), y3 = std::sin(a1);
    // Each inner control point lies on the tangent at its end: forward from the start point along
    // (-y0, x0), and back from the end point along (y3, -x3).
    const double x1 = x0 - k * y0, y1 = y0 + k * x0, x2 = x3 + k * y3, y2 = y3 - k * x3;
    // Scales the unit circle to the ellipse. The minus turns the upward angles into device rows,
    // which grow downwards.
    auto at = [&](double u, double v) { return Pf(cx + rx * u, cy - ry * v); };
    p.BezierTo(at(x1, y1), at(x2, y2), at(x3, y3));
  }
}

void AddEllipse(Path& p, const RECTL& box) {
  // Right and bottom are exclusive, so the outline passes through the last pixel inside. A box
  // from 0 to 11 gives l = 0 and r = 10, hence centre 5 and radius 5.
  const double l = box.left, t = box.top, r = box.right - 1, b = box.bottom - 1;
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = (r - l) / 2, ry = (b - t) / 2;
  // Angle 0 is the rightmost point, where AddArc begins its full turn.
  p.MoveTo(Pf(r, cy));
  AddArc(p, cx, cy, rx, ry, 0, 2 * std::numbers::pi);
  p.CloseFigure();
}

void AddRect(Path& p, const RECTL& box) {
  // The polygon goes through the centre of the pen's last column and row inside the box, one less
  // than the exclusive edges. A box of width 1 gives a polygon of no width, which a pen can still
  // draw.
  const LONG r = box.right - 1, b = box.bottom - 1;
  p.AddPolygon(std::vector<POINTFIX>{Pf(box.left, box.top), Pf(r, box.top), Pf(r, b), Pf(box.left, b)});
}

void AddRoundRect(Path& p, const RECTL& box, double cw, double ch) {
  const double l = box.left, t = box.top, r = box.right - 1, b = box.bottom - 1;
  // The corner sizes are full ellipse diameters, so they are halved, and they are limited to half
  // the box. When both limits apply the straight edges shrink to nothing and the shape becomes an
  // ellipse.
  const double rx = std::min(std::fabs(cw) / 2, (r - l) / 2), ry = std::min(std::fabs(ch) / 2, (b - t) / 2);
  const double pi = std::numbers::pi;
  // The outline runs clockwise from the left end of the top edge. Each LineTo must end exactly
  // where the next arc starts, which is why the sweeps go downwards in angle: pi/2 to 0, 0 to
  // -pi/2, and so on round to pi/2.
  p.MoveTo(Pf(l + rx, t));
  p.LineTo(Pf(r - rx, t));
  AddArc(p, r - rx, t + ry, rx, ry, pi / 2, 0);
  p.LineTo(Pf(r, b - ry));
  AddArc(p, r - rx, b - ry, rx, ry, 0, -pi / 2);
  p.LineTo(Pf(l + rx, b));
  AddArc(p, l + rx, b - ry, rx, ry, -pi / 2, -pi);
  p.LineTo(Pf(l, t + ry));
  AddArc(p, l + rx, t + ry, rx, ry, pi, pi / 2);
  p.CloseFigure();
}

enum class ArcKind { Arc, Pie, Chord };

void AddArcShape(const DcObject& dc, Path& p, const RECTL& box, int xs, int ys, int xe, int ye, ArcKind kind) {
  const double l = box.left, t = box.top, r = box.right - 1, b = box.bottom - 1;
  // The tiny minimum keeps the divisions below defined for a box one pixel wide or high, whose
  // radius would be 0.
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::max((r - l) / 2, 1e-9), ry = std::max((b - t) / 2, 1e-9);
  double sx, sy, ex, ey;
  dc.map.Device(xs, ys, sx, sy);
  dc.map.Device(xe, ye, ex, ey);
  // The two given points need not lie on the ellipse; they only set directions from the centre.
  // Dividing by the radii first turns the ellipse into a unit circle, so the result is the angle
  // parameter AddArc expects and not the plain geometric angle.
  const double a = std::atan2(-(sy - cy) / ry, (sx - cx) / rx);
  double e = std::atan2(-(ey - cy) / ry, (ex - cx) / rx);
  while (e <= a) e += 2 * std::numbers::pi;
  const POINTFIX start = Pf(cx + rx * std::cos(a), cy - ry * std::sin(a));
  if (kind == ArcKind::Pie) {
    p.MoveTo(Pf(cx, cy));
    p.LineTo(start);
  } else {
    p.MoveTo(start);
  }
  AddArc(p, cx, cy, rx, ry, a, e);
  // Closing joins the arc's end to the figure's first point: the centre for a pie, the arc's start
  // for a chord.
  if (kind != ArcKind::Arc) p.CloseFigure();
}

// Runs a shape: recorded into the context's path, or drawn with pen and brush (or the pen alone).
template <class Build>
BOOL Shape(HDC hdc, bool filled, Build build) {
  // The builder receives the context as well as the path, since it maps points and updates
  // figureOpen. While recording it appends to the context's own path and nothing is drawn;
  // otherwise the path is a local one that lives for this call.
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!Drawable(*dc)) return FALSE;
    if (dc->recording) {
      build(*dc, *dc->path);
      // Memory failures while building are asked for once at the end through Ok, not after each
      // append.
      return dc->path->Ok() ? TRUE : Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    Path p;
    build(*dc, p);
    // `filled` matters only when drawing at once. In a recorded path the choice of fill or stroke
    // is left to StrokePath, FillPath or StrokeAndFillPath.
    return filled ? StrokeAndFillDevicePath(*dc, p) : StrokeDevicePath(*dc, p);
  });
}

int RegionKind(const Region& r) { return r.Empty() ? NULLREGION : r.RectCount() == 1 ? SIMPLEREGION : COMPLEXREGION; }

constexpr LONG kRegionReach = 65536;

// Counts are passed as long long, so a large DWORD stays large and is refused by the upper limit
// instead of turning negative. A null pointer fails even where a count of 0 is allowed.
bool PointsOk(const void* pts, long long n, long long min) { return pts && n >= min && n <= 0x7FFFFFF; }

}  // namespace

}  // namespace tova::gdi

using namespace tova;
using namespace tova::gdi;

// ---------------------------------------------------------------------------------------------
// Device contexts and documents.

HDC CreateDCW(LPCWSTR, LPCWSTR device, LPCWSTR, const void* devmode) {
  return Guarded(HDC(nullptr), [&]() -> HDC {
    if (!device) return Fail(ERROR_INVALID_PARAMETER, HDC(nullptr));
    const auto* dm = static_cast<const BYTE*>(devmode);
    // In DEVMODEW the public size lies at byte 68 and the driver's extra size at 70, so the
    // block's length is their sum. With 220 public bytes and 100 extra ones it is 320. The
    // caller's block must really be that long.
    const std::size_t bytes = dm ? std::size_t(LoadLe16(dm + 68)) + LoadLe16(dm + 70) : 0;
    auto dev = PrinterDevice::Open(device, dm, bytes);
    // The error code is left as it stands after Open; nothing is recorded here.
    if (!dev) return nullptr;
    auto dc = std::make_shared<DcObject>();
    dc->device = std::move(dev);
    // The context shares ownership of the stock objects. Drawing code can thus count on a pen and
    // a brush from the start, before the first SelectObject.
    dc->pen = LookupHandleAs<PenObject>(Stocks().handles[BLACK_PEN]);
    dc->brush = LookupHandleAs<BrushObject>(Stocks().handles[WHITE_BRUSH]);
    return AsHandle<HDC__>(Insert(dc));
  });
}

namespace tova::gdi {
// Takes ownership of the device, which then lives as long as the context object.
HDC CreateDCOverDevice(std::unique_ptr<PrinterDevice> device) {
  return Guarded(HDC(nullptr), [&]() -> HDC {
    if (!device) return Fail(ERROR_INVALID_PARAMETER, HDC(nullptr));
    auto dc = std::make_shared<DcObject>();
    dc->device = std::move(device);
    dc->pen = LookupHandleAs<PenObject>(Stocks().handles[BLACK_PEN]);
    dc->brush = LookupHandleAs<BrushObject>(Stocks().handles[WHITE_BRUSH]);
    return AsHandle<HDC__>(Insert(dc));
  });
}
// Makes a context that draws into a monochrome bitmap, without any printer behind it. Both sides
// are limited to 65536 pixels, and dpi must not be 0. The device capabilities that a printer would
// report are filled in by hand.
HDC CreateBitmapDC(LONG width, LONG height, ULONG dpi) {
  return Guarded(HDC(nullptr), [&]() -> HDC {
    if (width <= 0 || height <= 0 || width > 0x10000 || height > 0x10000 || dpi == 0)
      return Fail(ERROR_INVALID_PARAMETER, HDC(nullptr));
    auto dc = std::make_shared<DcObject>();
    dc->bitmap = EngCreateBitmap({width, height}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
    if (!dc->bitmap) return nullptr;
    dc->bitmapDevice = CreateEngineDevice({});
    // The style step grows with the resolution, at 600 dpi to 24, and the same value goes into
    // denStyleStep below. The minimum of 1 covers resolutions under 25 dpi, where the division
    // gives 0.
    SetDeviceEntries(dc->bitmapDevice, {.styleStep = LONG(std::max<ULONG>(dpi / 25, 1))});
    EngAssociateSurface(dc->bitmap, dc->bitmapDevice, 0);
    dc->bitmapCaps.ulHorzRes = ULONG(width);
    dc->bitmapCaps.ulVertRes = ULONG(height);
    dc->bitmapCaps.ulLogPixelsX = dc->bitmapCaps.ulLogPixelsY = dpi;
    dc->bitmapCaps.szlPhysSize = {width, height};
    dc->bitmapCaps.xStyleStep = dc->bitmapCaps.yStyleStep = 1;
    dc->bitmapCaps.denStyleStep = LONG(std::max<ULONG>(dpi / 25, 1));
    // There is no StartPage for a bitmap, so the page counts as open from the beginning and
    // Drawable lets shapes through.
    dc->inPage = true;
    dc->pen = LookupHandleAs<PenObject>(Stocks().handles[BLACK_PEN]);
    dc->brush = LookupHandleAs<BrushObject>(Stocks().handles[WHITE_BRUSH]);
    return AsHandle<HDC__>(Insert(dc));
  });
}

// Null for a printer context or an unknown handle. The surface belongs to the context, so the
// pointer must not be used after DeleteDC.
const SURFOBJ* BitmapOfDC(HDC hdc) {
  auto dc = Dc(hdc);
  return dc && dc->bitmap ? EngLockSurface(dc->bitmap) : nullptr;
}

// Lends the device without giving up ownership: the pointer is good only while the context lives.
PrinterDevice* DeviceOfDC(HDC dc) {
  auto d = Dc(dc);
  return d ? d->device.get() : nullptr;
}
}  // namespace tova::gdi

BOOL DeleteDC(HDC hdc) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = CloseHandleAs<DcObject>(reinterpret_cast<HANDLE>(hdc));
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // A job that is still open when its context goes is aborted, not finished, so a document that
    // lacks its EndDoc is not printed as if complete.
    if (dc->device && dc->device->JobId()) dc->device->AbortDoc();
    return TRUE;
  });
}

int StartDocW(HDC hdc, const DOCINFOW* info) {
  return Guarded(-1, [&]() -> int {
    auto dc = PrinterDc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, -1);
    // Both the info structure and its document name may be null. A job number of 0 from the device
    // means failure and becomes -1 for the caller.
    const DWORD job = dc->device->StartDoc(info && info->lpszDocName ? info->lpszDocName : u"");
    return job ? int(job) : -1;
  });
}

int StartPage(HDC hdc) {
  return Guarded(-1, [&]() -> int {
    auto dc = PrinterDc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, -1);
    if (!dc->device->StartPage()) return -1;
    // Set only after the device has accepted the page; after a failure Drawable goes on refusing
    // direct drawing.
    dc->inPage = true;
    return 1;
  });
}

int EndPage(HDC hdc) {
  return Guarded(-1, [&]() -> int {
    auto dc = PrinterDc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, -1);
    // Cleared before the device is asked, so that no drawing gets through even if ending the page
    // fails.
    dc->inPage = false;
    return dc->device->EndPage() ? 1 : -1;
  });
}

int EndDoc(HDC hdc) {
  return Guarded(-1, [&]() -> int {
    auto dc = PrinterDc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, -1);
    dc->inPage = false;
    return dc->device->EndDoc() ? 1 : -1;
  });
}

int AbortDoc(HDC hdc) {
  return Guarded(-1, [&]() -> int {
    auto dc = PrinterDc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, -1);
    dc->inPage = false;
    return dc->device->AbortDoc() ? 1 : -1;
  });
}

int GetDeviceCaps(HDC hdc, int index) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    // Caps serves printer and bitmap contexts alike, so callers need not know which kind they
    // hold. An index outside the list gives 0 without an error.
    const GDIINFO& c = dc->Caps();
    switch (index) {
      case HORZRES: return int(c.ulHorzRes);
      case VERTRES: return int(c.ulVertRes);
      case LOGPIXELSX: return int(c.ulLogPixelsX);
      case LOGPIXELSY: return int(c.ulLogPixelsY);
      case PHYSICALWIDTH: return int(c.szlPhysSize.cx);
      case PHYSICALHEIGHT: return int(c.szlPhysSize.cy);
      case PHYSICALOFFSETX: return int(c.ptlPhysOffset.x);
      case PHYSICALOFFSETY: return int(c.ptlPhysOffset.y);
      default: return 0;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Objects.

HPEN CreatePen(int style, int width, COLORREF color) {
  return Guarded(HPEN(nullptr), [&]() -> HPEN {
    // The cast turns a negative style into a huge number, so the single comparison refuses it too.
    // A negative width becomes 0.
    const DWORD ls = DWORD(style);
    if (ls > PS_INSIDEFRAME) return Fail(ERROR_INVALID_PARAMETER, HPEN(nullptr));
    return AsHandle<HPEN__>(InsertGdi(NewPen(ls, std::max(width, 0), color)));
  });
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD styleCount, const DWORD* styles) {
  return Guarded(HPEN(nullptr), [&]() -> HPEN {
    const DWORD ls = style & PS_STYLE_MASK;
    // Geometric pens keep their width in logical units. Cosmetic ones must be asked for with width
    // 1 and are stored with width 0.
    const bool geometric = (style & PS_TYPE_MASK) == PS_GEOMETRIC;
    // A list of dash lengths must come with PS_USERSTYLE and with no other style, and holds at
    // most 16 entries. PS_ALTERNATE is for cosmetic pens alone.
    if (ls > PS_ALTERNATE || (style & PS_TYPE_MASK) > PS_GEOMETRIC || (!geometric && width != 1) ||
        (ls == PS_USERSTYLE) != (styleCount > 0) || styleCount > 16 || (styleCount && !styles) ||
        (ls == PS_ALTERNATE && geometric) || width > 0x7FFFFFF)
      return Fail(ERROR_INVALID_PARAMETER, HPEN(nullptr));
    auto p = NewPen(style, geometric ? double(width) : 0.0, brush ? brush->lbColor : 0);
    // A null brush leaves nothing to paint with, so the line style becomes PS_NULL. The type, cap
    // and join bits are kept.
    if (brush && brush->lbStyle == BS_NULL) p->style = (style & ~PS_STYLE_MASK) | PS_NULL;
    if (styleCount) p->userStyle.assign(styles, styles + styleCount);
    return AsHandle<HPEN__>(InsertGdi(p));
  });
}

HBRUSH CreateSolidBrush(COLORREF color) {
  return Guarded(HBRUSH(nullptr),
                 [&]() -> HBRUSH { return AsHandle<HBRUSH__>(InsertGdi(NewBrush({.color = color & 0xFFFFFF}))); });
}

HBRUSH CreateHatchBrush(int hatch, COLORREF color) {
  return Guarded(HBRUSH(nullptr), [&]() -> HBRUSH {
    if (hatch < 0 || hatch > int(HS_DIAGCROSS)) return Fail(ERROR_INVALID_PARAMETER, HBRUSH(nullptr));
    return AsHandle<HBRUSH__>(
        Insert(NewBrush({.kind = BrushSpec::Kind::Hatch, .color = color & 0xFFFFFF, .hatch = ULONG(hatch)})));
  });
}

HBRUSH CreateDIBPatternBrushPt(const void* packedDib, UINT usage) {
  return Guarded(HBRUSH(nullptr), [&]() -> HBRUSH {
    const auto* p = static_cast<const BYTE*>(packedDib);
    if (!p || usage != DIB_RGB_COLORS) return Fail(ERROR_INVALID_PARAMETER, HBRUSH(nullptr));
    // The fields are read byte by byte at the offsets of BITMAPINFOHEADER, so the block needs no
    // particular alignment. Its length is not passed, so the caller must supply the header, the
    // colour table and the rows in full.
    const DWORD headerSize = LoadLe32(p);
    const LONG width = LONG(LoadLe32(p + 4)), height = LONG(LoadLe32(p + 8));
    const WORD bpp = LoadLe16(p + 14);
    const DWORD compression = LoadLe32(p + 16), used = LoadLe32(p + 32);
    const LONG rows = height < 0 ? -height : height;
    // Accepts uncompressed patterns of 1 or 24 bits a pixel with sides of 8 to 256. The upper
    // limit on the header size also bounds how far the colour table can lie from the start.
    if (headerSize < 40 || headerSize > 1024 || width < 8 || width > 256 || rows < 8 || rows > 256 ||
        compression != 0 || (bpp != 1 && bpp != 24))
      return Fail(ERROR_INVALID_PARAMETER, HBRUSH(nullptr));
    BrushSpec spec{.kind = BrushSpec::Kind::Pattern};
    spec.patternFormat = bpp == 24 ? BMF_24BPP : BMF_1BPP;
    spec.patternSize = {width, rows};
    // A 1-bit image has two colours, and a count of 0 in the header means both. At most two are
    // read, whatever the header says.
    const DWORD colours = bpp == 1 ? (used ? std::min<DWORD>(used, 2) : 2) : 0;
    const BYTE* table = p + headerSize;
    for (DWORD i = 0; i < colours; ++i)
      spec.patternColors[i] = ULONG(table[4 * i + 2]) | ULONG(table[4 * i + 1]) << 8 | ULONG(table[4 * i]) << 16;
    // The pixels begin after the whole table as declared, even when it has more entries than were
    // read above. A 24-bit image may carry a table too, which is skipped.
    const BYTE* bits = table + 4 * (bpp == 1 ? (used ? used : 2) : used);
    // DIB rows are padded to four bytes: 8 pixels of 1 bit take 4 bytes, and 10 pixels of 24 bits
    // take 32 instead of 30.
    const std::size_t stride = ((std::size_t(width) * bpp + 31) / 32) * 4;
    spec.patternBits.resize(stride * rows);
    for (LONG y = 0; y < rows; ++y) {
      const LONG from = height > 0 ? rows - 1 - y : y;  // bottom-up unless the height is negative
      std::copy_n(bits + stride * from, stride, spec.patternBits.data() + stride * y);
    }
    return AsHandle<HBRUSH__>(InsertGdi(NewBrush(std::move(spec))));
  });
}

HBRUSH CreatePatternBrush8x8(const BYTE rows[8]) {
  return Guarded(HBRUSH(nullptr), [&]() -> HBRUSH {
    if (!rows) return Fail(ERROR_INVALID_PARAMETER, HBRUSH(nullptr));
    BrushSpec spec{.kind = BrushSpec::Kind::Pattern};
    // Eight rows of four bytes, as rows are padded to that size; the pattern's eight pixels sit in
    // the first byte of each and the rest stay 0.
    spec.patternBits.assign(32, 0);
    for (int y = 0; y < 8; ++y) spec.patternBits[4 * y] = rows[y];
    return AsHandle<HBRUSH__>(InsertGdi(NewBrush(std::move(spec))));
  });
}

HGDIOBJ GetStockObject(int index) {
  return Guarded(HGDIOBJ(nullptr), [&]() -> HGDIOBJ {
    if (index < 0 || index > NULL_PEN) return Fail(ERROR_INVALID_PARAMETER, HGDIOBJ(nullptr));
    // The range test matches the nine handles filled by Stocks, from WHITE_BRUSH (0) to NULL_PEN
    // (8).
    return Stocks().handles[index];
  });
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  return Guarded(HGDIOBJ(nullptr), [&]() -> HGDIOBJ {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
    auto o = LookupHandleAs<GdiObject>(object);
    if (!o) return Fail(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
    // The kind of object is found by trying the casts in turn. After the swap the local variable
    // holds the old object, whose handle is the return value, so a caller can select it back
    // later.
    if (auto pen = std::dynamic_pointer_cast<PenObject>(o)) {
      std::swap(dc->pen, pen);
      return pen ? pen->self : nullptr;
    }
    if (auto brush = std::dynamic_pointer_cast<BrushObject>(o)) {
      std::swap(dc->brush, brush);
      return brush ? brush->self : nullptr;
    }
    if (HGDIOBJ previous = nullptr; SelectFontInto(*dc, o, previous)) return previous;
    if (auto rgn = std::dynamic_pointer_cast<RegionObject>(o)) {
      // Selecting a region sets the clip and, unlike the other kinds, returns the complexity of
      // the visible area in place of a previous handle. The context takes the region's present
      // value, so a later CombineRgn on the object does not move the clip.
      dc->clip = rgn->region;
      return reinterpret_cast<HGDIOBJ>(std::uintptr_t(RegionKind(dc->ClipArea())));
    }
    return Fail(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
  });
}

BOOL DeleteObject(HGDIOBJ object) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto o = LookupHandleAs<GdiObject>(object);
    if (!o) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Deleting a stock object reports success but leaves it in the table, as contexts and callers
    // share it.
    if (o->stock) return TRUE;
    // This ends the handle. A context that has the object selected holds its own reference and can
    // go on drawing with it.
    return CloseHandleAs<GdiObject>(object) ? TRUE : Fail(ERROR_INVALID_HANDLE, FALSE);
  });
}

// ---------------------------------------------------------------------------------------------
// Regions and clipping.

namespace {
HRGN NewRegion(Region r) {
  auto o = std::make_shared<RegionObject>();
  o->region = std::move(r);
  return AsHandle<HRGN__>(InsertGdi(o));
}
std::shared_ptr<RegionObject> Rgn(HRGN h) { return LookupHandleAs<RegionObject>(reinterpret_cast<HANDLE>(h)); }
}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return Guarded(HRGN(nullptr), [&]() -> HRGN {
    // The corners may come in either order; they are sorted so that the rectangle is not inverted.
    return NewRegion(
        Region::FromRect({std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)}));
  });
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  return Guarded(HRGN(nullptr), [&]() -> HRGN {
    if (!PointsOk(points, count, 1) || (fillMode != ALTERNATE && fillMode != WINDING))
      return Fail(ERROR_INVALID_PARAMETER, HRGN(nullptr));
    Path p;
    std::vector<POINTFIX> pts;
    // Region points are device pixels already. No context is involved, so no mapping is applied.
    for (int i = 0; i < count; ++i) pts.push_back(Pf(points[i].x, points[i].y));
    p.AddPolygon(pts);
    if (!p.Ok()) return Fail(ERROR_NOT_ENOUGH_MEMORY, HRGN(nullptr));
    // Regions keep to +/-65536 pixels: a polygon beyond is cut there.
    RECTL limit = p.PixelBounds(1);
    limit = {std::max<LONG>(limit.left, -kRegionReach), std::max<LONG>(limit.top, -kRegionReach),
             std::min<LONG>(limit.right, kRegionReach), std::min<LONG>(limit.bottom, kRegionReach)};
    return NewRegion(Region::FromPath(p, fillMode == WINDING, limit));
  });
}

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  return Guarded(ERROR, [&]() -> int {
    auto d = Rgn(dest), ra = Rgn(a);
    // RGN_COPY ignores the second source, so that handle may be null or stale. Using the first
    // source in its place lets the one test below serve all modes.
    auto rb = mode == RGN_COPY ? ra : Rgn(b);
    if (!d || !ra || !rb) return Fail(ERROR_INVALID_HANDLE, ERROR);
    switch (mode) {
      case RGN_AND: d->region = ra->region.Intersect(rb->region); break;
      case RGN_OR: d->region = ra->region.Union(rb->region); break;
      // XOR is built from the two one-sided differences. The whole expression is evaluated before
      // the assignment, so the destination may be one of the sources.
      case RGN_XOR: d->region = ra->region.Subtract(rb->region).Union(rb->region.Subtract(ra->region)); break;
      case RGN_DIFF: d->region = ra->region.Subtract(rb->region); break;
      case RGN_COPY: d->region = ra->region; break;
      default: return Fail(ERROR_INVALID_PARAMETER, ERROR);
    }
    return RegionKind(d->region);
  });
}

BOOL PtInRegion(HRGN region, int x, int y) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto r = Rgn(region);
    return r && r->region.Contains(x, y) ? TRUE : FALSE;
  });
}

int SelectClipRgn(HDC hdc, HRGN region) {
  return Guarded(ERROR, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, ERROR);
    // A null region removes the clip, leaving the whole surface open to drawing.
    if (!region) {
      dc->clip.reset();
      return SIMPLEREGION;
    }
    auto r = Rgn(region);
    if (!r) return Fail(ERROR_INVALID_HANDLE, ERROR);
    dc->clip = r->region;
    return RegionKind(dc->ClipArea());
  });
}

int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  return Guarded(ERROR, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, ERROR);
    // The rectangle is logical and goes through the mapping, while the stored clip is in device
    // pixels; later changes of mapping therefore do not move it. The new clip starts from
    // ClipArea, so it is cut to the surface as well.
    dc->clip = dc->ClipArea().Intersect(Region::FromRect(DeviceBox(*dc, left, top, right, bottom)));
    return RegionKind(*dc->clip);
  });
}

int ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom) {
  return Guarded(ERROR, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, ERROR);
    dc->clip = dc->ClipArea().Subtract(Region::FromRect(DeviceBox(*dc, left, top, right, bottom)));
    return RegionKind(*dc->clip);
  });
}

BOOL FillRgn(HDC hdc, HRGN region, HBRUSH brush) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    auto r = Rgn(region);
    auto b = LookupHandleAs<BrushObject>(reinterpret_cast<HANDLE>(brush));
    if (!dc || !r || !b) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Regions are painted directly and cannot become part of a path, so the call fails while one
    // is being recorded. The region is taken in device pixels, without the mapping.
    if (!Drawable(*dc) || dc->recording) return FALSE;
    return PaintDeviceRegion(*dc, r->region, b.get());
  });
}

BOOL PaintRgn(HDC hdc, HRGN region) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    auto r = Rgn(region);
    if (!dc || !r) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!Drawable(*dc) || dc->recording) return FALSE;
    return PaintDeviceRegion(*dc, r->region, dc->brush.get());
  });
}

// ---------------------------------------------------------------------------------------------
// Mixes and modes.

int SetROP2(HDC hdc, int rop2) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    // The valid modes are 1 to 16, so the 0 returned on failure cannot be mistaken for a previous
    // mode.
    if (rop2 < int(R2_BLACK) || rop2 > int(R2_WHITE)) return Fail(ERROR_INVALID_PARAMETER, 0);
    return std::exchange(dc->rop2, rop2);
  });
}

int GetROP2(HDC hdc) {
  auto dc = Dc(hdc);
  return dc ? dc->rop2 : Fail(ERROR_INVALID_HANDLE, 0);
}

int SetPolyFillMode(HDC hdc, int mode) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (mode != ALTERNATE && mode != WINDING) return Fail(ERROR_INVALID_PARAMETER, 0);
    return std::exchange(dc->fillMode, mode);
  });
}

int SetBkMode(HDC hdc, int mode) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (mode != TRANSPARENT && mode != OPAQUE) return Fail(ERROR_INVALID_PARAMETER, 0);
    return std::exchange(dc->bkMode, mode);
  });
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
  return Guarded(COLORREF(0xFFFFFFFF), [&]() -> COLORREF {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, COLORREF(0xFFFFFFFF));
    // Stored colours have 24 bits, so 0xFFFFFFFF is free to mean failure.
    return std::exchange(dc->bkColor, color & 0xFFFFFF);
  });
}

// ---------------------------------------------------------------------------------------------
// Lines and shapes.

BOOL MoveToEx(HDC hdc, int x, int y, POINT* previous) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (previous) *previous = dc->current;
    // The position is kept in logical units and mapped when a line uses it, so a change of mapping
    // between MoveToEx and LineTo affects the starting point.
    dc->current = {x, y};
    if (dc->recording) {
      dc->path->MoveTo(dc->map.Fix(x, y));
      dc->figureOpen = true;
    }
    return TRUE;
  });
}

namespace {
// Lines from the current position through `points` (the position moves to the last).
BOOL LinesFromCurrent(HDC hdc, const POINT* points, std::size_t count, bool bezier) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!Drawable(*dc)) return FALSE;
    Path local;
    Path& p = dc->recording ? *dc->path : local;
    // A figure needs a starting point. When drawing directly the local path is new and has none;
    // when recording, one is added unless a figure is already open, so that successive LineTo
    // calls join into a single figure.
    if (!dc->recording || !dc->figureOpen) p.MoveTo(dc->map.Fix(dc->current.x, dc->current.y));
    const auto fx = [&](const POINT& q) { return dc->map.Fix(q.x, q.y); };
    if (bezier) {
      for (std::size_t i = 0; i + 2 < count; i += 3) p.BezierTo(fx(points[i]), fx(points[i + 1]), fx(points[i + 2]));
    } else {
      for (std::size_t i = 0; i < count; ++i) p.LineTo(fx(points[i]));
    }
    // Callers guarantee at least one point. The position moves before the stroke, so it has
    // changed even if drawing fails.
    dc->current = points[count - 1];
    if (dc->recording) {
      dc->figureOpen = true;
      return p.Ok() ? TRUE : Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return StrokeDevicePath(*dc, p);
  });
}
}  // namespace

BOOL LineTo(HDC hdc, int x, int y) {
  const POINT p{x, y};
  return LinesFromCurrent(hdc, &p, 1, false);
}

BOOL PolylineTo(HDC hdc, const POINT* points, DWORD count) {
  if (!PointsOk(points, count, 1)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return LinesFromCurrent(hdc, points, count, false);
}

BOOL PolyBezierTo(HDC hdc, const POINT* points, DWORD count) {
  // Each curve takes three points: two controls and an end. The start is the current position.
  if (!PointsOk(points, count, 3) || count % 3) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return LinesFromCurrent(hdc, points, count, true);
}

BOOL Polyline(HDC hdc, const POINT* points, int count) {
  if (!PointsOk(points, count, 2)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return Shape(hdc, false, [&](DcObject& dc, Path& p) {
    p.MoveTo(dc.map.Fix(points[0].x, points[0].y));
    for (int i = 1; i < count; ++i) p.LineTo(dc.map.Fix(points[i].x, points[i].y));
    // The position does not take part in this call. Clearing the flag makes a following LineTo
    // start a new figure at the position and not at the polyline's end.
    dc.figureOpen = false;
  });
}

BOOL PolyBezier(HDC hdc, const POINT* points, DWORD count) {
  // One starting point plus three for each curve, so 4, 7, 10 and so on.
  if (!PointsOk(points, count, 4) || count % 3 != 1) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return Shape(hdc, false, [&](DcObject& dc, Path& p) {
    const auto fx = [&](const POINT& q) { return dc.map.Fix(q.x, q.y); };
    p.MoveTo(fx(points[0]));
    for (DWORD i = 1; i + 2 < count; i += 3) p.BezierTo(fx(points[i]), fx(points[i + 1]), fx(points[i + 2]));
    dc.figureOpen = false;
  });
}

BOOL Polygon(HDC hdc, const POINT* points, int count) {
  if (!PointsOk(points, count, 2)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const INT counts[1] = {count};
  return PolyPolygon(hdc, points, counts, 1);
}

BOOL PolyPolygon(HDC hdc, const POINT* points, const INT* counts, int polygons) {
  if (!points || !counts || polygons <= 0 || polygons > 0x1000000) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  // The sum is 64 bits wide: at most 2^24 polygons of under 2^31 points stay below 2^55, so it
  // cannot overflow before the limit is tested.
  long long total = 0;
  for (int i = 0; i < polygons; ++i) {
    if (counts[i] < 2) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    total += counts[i];
  }
  if (!PointsOk(points, total, 2)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return Shape(hdc, true, [&](DcObject& dc, Path& p) {
    // `k` runs on across the polygons, as their points lie one after another in a single array.
    // They go into one path so that the fill mode can act on their overlaps.
    std::size_t k = 0;
    std::vector<POINTFIX> pts;
    for (int i = 0; i < polygons; ++i) {
      pts.clear();
      for (int j = 0; j < counts[i]; ++j, ++k) pts.push_back(dc.map.Fix(points[k].x, points[k].y));
      p.AddPolygon(pts);
    }
    dc.figureOpen = false;
  });
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  return Shape(hdc, true, [&](DcObject& dc, Path& p) {
    // An inside-frame pen shrinks the box before the outline is built. If less than a pixel
    // remains nothing is added, and the call goes on with an empty path.
    const RECTL box = Inside(dc, DeviceBox(dc, left, top, right, bottom));
    if (box.right - box.left >= 1 && box.bottom - box.top >= 1) AddRect(p, box);
    dc.figureOpen = false;
  });
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height) {
  return Shape(hdc, true, [&](DcObject& dc, Path& p) {
    const RECTL box = Inside(dc, DeviceBox(dc, left, top, right, bottom));
    // The corner size is mapped as a box from the logical origin; taking the difference of its
    // edges cancels the origins and any flip, leaving a size in pixels.
    const RECTL corner = DeviceBox(dc, 0, 0, width, height);
    if (box.right - box.left >= 1 && box.bottom - box.top >= 1)
      AddRoundRect(p, box, corner.right - corner.left, corner.bottom - corner.top);
    dc.figureOpen = false;
  });
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  return Shape(hdc, true, [&](DcObject& dc, Path& p) {
    const RECTL box = Inside(dc, DeviceBox(dc, left, top, right, bottom));
    if (box.right - box.left >= 1 && box.bottom - box.top >= 1) AddEllipse(p, box);
    dc.figureOpen = false;
  });
}

namespace {
BOOL ArcCall(HDC hdc, int l, int t, int r, int b, int xs, int ys, int xe, int ye, ArcKind kind) {
  // A bare arc encloses nothing, so it is only stroked; pies and chords are filled as well.
  return Shape(hdc, kind != ArcKind::Arc, [&](DcObject& dc, Path& p) {
    const RECTL box = DeviceBox(dc, l, t, r, b);
    if (box.right - box.left >= 1 && box.bottom - box.top >= 1) AddArcShape(dc, p, box, xs, ys, xe, ye, kind);
    dc.figureOpen = false;
  });
}
}  // namespace

BOOL Arc(HDC hdc, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcCall(hdc, l, t, r, b, xs, ys, xe, ye, ArcKind::Arc);
}
BOOL Pie(HDC hdc, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcCall(hdc, l, t, r, b, xs, ys, xe, ye, ArcKind::Pie);
}
BOOL Chord(HDC hdc, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcCall(hdc, l, t, r, b, xs, ys, xe, ye, ArcKind::Chord);
}

// ---------------------------------------------------------------------------------------------
// Paths.

BOOL BeginPath(HDC hdc) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Starts afresh: a path recorded earlier and not yet drawn is dropped. With no figure open,
    // the first line will add its own starting point.
    dc->path.emplace();
    dc->recording = true;
    dc->figureOpen = false;
    return TRUE;
  });
}

BOOL EndPath(HDC hdc) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!dc->recording) return Fail(ERROR_CAN_NOT_COMPLETE, FALSE);
    // The path stays in the context, waiting for one of the drawing calls.
    dc->recording = false;
    return TRUE;
  });
}

BOOL AbortPath(HDC hdc) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Works whether a path is being recorded, is finished or does not exist, so it needs no state
    // check.
    dc->recording = false;
    dc->path.reset();
    return TRUE;
  });
}

BOOL CloseFigure(HDC hdc) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!dc->recording) return Fail(ERROR_CAN_NOT_COMPLETE, FALSE);
    dc->path->CloseFigure();
    dc->figureOpen = false;
    return TRUE;
  });
}

namespace {
template <class Draw>
BOOL DrawPath(HDC hdc, Draw draw) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Needs a finished path: EndPath must have been called, and no earlier call may have used the
    // path up.
    if (dc->recording || !dc->path) return Fail(ERROR_CAN_NOT_COMPLETE, FALSE);
    if (!dc->inPage) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Drawing consumes the path, even when it fails. The checks above come first, so a call
    // refused by them leaves the path in place for another try.
    Path p = std::move(*dc->path);
    dc->path.reset();
    return draw(*dc, p);
  });
}
}  // namespace

BOOL StrokePath(HDC hdc) {
  return DrawPath(hdc, [](DcObject& dc, Path& p) { return StrokeDevicePath(dc, p); });
}
BOOL FillPath(HDC hdc) {
  return DrawPath(hdc, [](DcObject& dc, Path& p) { return FillDevicePath(dc, p, dc.brush.get()); });
}
BOOL StrokeAndFillPath(HDC hdc) {
  return DrawPath(hdc, [](DcObject& dc, Path& p) { return StrokeAndFillDevicePath(dc, p); });
}

// ---------------------------------------------------------------------------------------------
// Coordinates.

namespace {
// Makes both axes of MM_ISOTROPIC scale alike by shrinking the viewport extent of the larger one.
// With a 100 by 100 window and a 600 by 300 viewport the scales are 6 and 3, so vex becomes 3 *
// 100 = 300. copysign keeps the direction of a flipped axis.
void FitIsotropic(Mapping& m) {
  if (m.mapMode != MM_ISOTROPIC) return;
  const double sx = std::fabs(m.vex / m.wex), sy = std::fabs(m.vey / m.wey);
  if (sx < sy)
    m.vey = std::copysign(sx * std::fabs(m.wey), m.vey);
  else
    m.vex = std::copysign(sy * std::fabs(m.wex), m.vex);
}
}  // namespace

int SetMapMode(HDC hdc, int mode) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (mode < MM_TEXT || mode > MM_ANISOTROPIC) return Fail(ERROR_INVALID_PARAMETER, 0);
    Mapping& m = dc->map;
    const int old = std::exchange(m.mapMode, mode);
    // At least 1, so the viewport extents cannot become 0 and collapse the mapping.
    const double dpiX = std::max<double>(dc->Caps().ulLogPixelsX, 1);
    const double dpiY = std::max<double>(dc->Caps().ulLogPixelsY, 1);
    double perInch = 0;
    switch (mode) {
      case MM_TEXT: m.wex = m.wey = m.vex = m.vey = 1; break;
      case MM_LOMETRIC: perInch = 254; break;
      case MM_HIMETRIC: perInch = 2540; break;
      case MM_LOENGLISH: perInch = 100; break;
      case MM_HIENGLISH: perInch = 1000; break;
      case MM_TWIPS: perInch = 1440; break;
      // The two free modes keep the extents of the mode before them until the setters change them;
      // FitIsotropic does nothing for MM_ANISOTROPIC.
      default: FitIsotropic(m); break;
    }
    if (perInch) {
      // The fixed modes put one inch of logical units over one inch of device pixels. The negative
      // vertical extent makes logical y grow upwards.
      m.wex = m.wey = perInch;
      m.vex = dpiX;
      m.vey = -dpiY;
    }
    return old;
  });
}

BOOL SetWindowExtEx(HDC hdc, int x, int y, SIZE* previous) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    Mapping& m = dc->map;
    // Written before the checks, so the caller gets the present extents even when the change is
    // refused or ignored.
    if (previous) *previous = {LONG(m.wex), LONG(m.wey)};
    // In the fixed modes the extents belong to the mode; the call succeeds without changing them.
    if (m.mapMode != MM_ISOTROPIC && m.mapMode != MM_ANISOTROPIC) return TRUE;
    if (x == 0 || y == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    m.wex = x;
    m.wey = y;
    // In MM_ISOTROPIC the fit may shrink the viewport at once, so the window extent should be set
    // before the viewport extent. Otherwise the viewport asked for has been trimmed to fit and is
    // not restored.
    FitIsotropic(m);
    return TRUE;
  });
}

BOOL SetViewportExtEx(HDC hdc, int x, int y, SIZE* previous) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    Mapping& m = dc->map;
    // After an isotropic fit the extent can have a fraction, which is cut off here.
    if (previous) *previous = {LONG(m.vex), LONG(m.vey)};
    if (m.mapMode != MM_ISOTROPIC && m.mapMode != MM_ANISOTROPIC) return TRUE;
    if (x == 0 || y == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    m.vex = x;
    m.vey = y;
    FitIsotropic(m);
    return TRUE;
  });
}

BOOL SetWindowOrgEx(HDC hdc, int x, int y, POINT* previous) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (previous) *previous = {LONG(dc->map.wox), LONG(dc->map.woy)};
    dc->map.wox = x;
    dc->map.woy = y;
    return TRUE;
  });
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* previous) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (previous) *previous = {LONG(dc->map.vox), LONG(dc->map.voy)};
    dc->map.vox = x;
    dc->map.voy = y;
    return TRUE;
  });
}

int SetGraphicsMode(HDC hdc, int mode) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (mode != GM_COMPATIBLE && mode != GM_ADVANCED) return Fail(ERROR_INVALID_PARAMETER, 0);
    // The world matrix is kept when leaving GM_ADVANCED and takes effect again on return.
    return std::exchange(dc->map.graphicsMode, mode);
  });
}

BOOL SetWorldTransform(HDC hdc, const XFORM* xform) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc || !xform) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // SetGraphicsMode must come first. A matrix with determinant 0 would flatten the page to a
    // line or a point, so it is refused below and the old one stays.
    if (dc->map.graphicsMode != GM_ADVANCED) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const double det = double(xform->eM11) * xform->eM22 - double(xform->eM12) * xform->eM21;
    if (det == 0 || !std::isfinite(det)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    dc->map.world = *xform;
    return TRUE;
  });
}

BOOL LPtoDP(HDC hdc, POINT* points, int count) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!PointsOk(points, count, 0)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    for (int i = 0; i < count; ++i) {
      const POINTFIX f = dc->map.Fix(points[i].x, points[i].y);
      // Rounds 28.4 to the nearest pixel, halves upwards: 24 (1.5) gives 32 >> 4 = 2, and -24
      // (-1.5) gives -16 >> 4 = -1. The points are replaced in place.
      points[i] = {(f.x + 8) >> 4, (f.y + 8) >> 4};
    }
    return TRUE;
  });
}
