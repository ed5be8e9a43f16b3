// The demo's test page through the GDI front, and the comparison of a printed page with it.
#include "demo_page.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "win/gdi_front.h"

namespace tova::demo {

namespace {

struct Area {
  RECT rect;
  double black;  // share of black pixels expected (grey), or -1 for a hatch
};

// The areas drawn with grey and hatch brushes.
constexpr Area kBrushAreas[] = {
    {{300, 5000, 1300, 5800}, 0.25}, {{1500, 5000, 2500, 5800}, 0.5}, {{2700, 5000, 3700, 5800}, 0.75},
    {{300, 6000, 900, 6500}, -1},    {{1000, 6000, 1600, 6500}, -1},  {{1700, 6000, 2300, 6500}, -1},
    {{2400, 6000, 3000, 6500}, -1},  {{3100, 6000, 3700, 6500}, -1},  {{3800, 6000, 4400, 6500}, -1},
};

class Drawer {
 public:
  explicit Drawer(HDC dc) : dc_(dc) {}
  ~Drawer() {
    SelectObject(dc_, GetStockObject(BLACK_PEN));
    SelectObject(dc_, GetStockObject(WHITE_BRUSH));
    for (HGDIOBJ o : made_) DeleteObject(o);
  }
  template <class H>
  H Keep(H h) {
    made_.push_back(h);
    return h;
  }
  HPEN Pen(int style, int width) { return Keep(CreatePen(style, width, 0)); }
  HPEN Ext(DWORD style, DWORD width) {
    LOGBRUSH lb{BS_SOLID, 0, 0};
    return Keep(ExtCreatePen(style, width, &lb, 0, nullptr));
  }
  void Use(HGDIOBJ o) { SelectObject(dc_, o); }
  void Check(BOOL ok, const char* what) {
    if (!ok && error_.empty()) error_ = std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
  }
  const std::string& error() const { return error_; }

 private:
  HDC dc_;
  std::vector<HGDIOBJ> made_;
  std::string error_;
};

std::vector<POINT> Star(int cx, int cy, int r) {
  std::vector<POINT> pts;
  for (int k = 0; k < 5; ++k) {
    const double a = -std::numbers::pi / 2 + k * 4 * std::numbers::pi / 5;
    pts.push_back({LONG(std::lround(cx + r * std::cos(a))), LONG(std::lround(cy + r * std::sin(a)))});
  }
  return pts;
}

}  // namespace

bool DrawTestPage(HDC dc, std::string* error) {
  Drawer d(dc);
  // Lines of every width and style.
  const int widths[] = {1, 2, 3, 5, 8, 12, 20, 32};
  for (int i = 0; i < 8; ++i) {
    d.Use(d.Pen(PS_SOLID, widths[i]));
    const int y = 250 + i * 120;
    d.Check(MoveToEx(dc, 300, y, nullptr), "MoveToEx");
    d.Check(LineTo(dc, 2200, y), "LineTo");
    d.Check(MoveToEx(dc, 2400 + i * 100, 200, nullptr), "MoveToEx");
    d.Check(LineTo(dc, 3000 + i * 170, 1150), "LineTo (slanted)");
  }
  const int styles[] = {PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT};
  for (int i = 0; i < 4; ++i) {
    d.Use(d.Pen(styles[i], 1));
    const int y = 1250 + i * 50;
    d.Check(MoveToEx(dc, 300, y, nullptr), "MoveToEx");
    d.Check(LineTo(dc, 2200, y + 30 * i), "LineTo (styled)");
  }
  const DWORD geometric[] = {PS_GEOMETRIC | PS_ENDCAP_FLAT | PS_JOIN_MITER,
                             PS_GEOMETRIC | PS_ENDCAP_SQUARE | PS_JOIN_BEVEL,
                             PS_GEOMETRIC | PS_ENDCAP_ROUND | PS_JOIN_ROUND};
  for (int i = 0; i < 3; ++i) {
    d.Use(d.Ext(geometric[i], 24));
    const int x = 2500 + i * 650;
    const POINT zig[] = {{x, 1650}, {x + 150, 1350}, {x + 300, 1650}, {x + 450, 1350}};
    d.Check(Polyline(dc, zig, 4), "Polyline (geometric)");
  }

  // Rectangles, polygons in both fill modes, curves and ellipses.
  d.Use(GetStockObject(BLACK_BRUSH));
  d.Use(GetStockObject(BLACK_PEN));
  d.Check(Rectangle(dc, 300, 1900, 900, 2300), "Rectangle");
  d.Use(GetStockObject(NULL_BRUSH));
  d.Use(d.Pen(PS_SOLID, 6));
  d.Check(RoundRect(dc, 1000, 1900, 1700, 2300, 200, 160), "RoundRect");
  d.Use(GetStockObject(BLACK_BRUSH));
  d.Use(GetStockObject(BLACK_PEN));
  for (int mode : {ALTERNATE, WINDING}) {
    SetPolyFillMode(dc, mode);
    const int dx = mode == ALTERNATE ? 0 : 750;
    const auto star = Star(2200 + dx, 2150, 300);
    d.Check(Polygon(dc, star.data(), 5), "Polygon (star)");
    const POINT squares[] = {{3650 + dx / 2, 1900}, {4050 + dx / 2, 1900}, {4050 + dx / 2, 2300},
                             {3650 + dx / 2, 2300}, {3750 + dx / 2, 2000}, {3950 + dx / 2, 2000},
                             {3950 + dx / 2, 2200}, {3750 + dx / 2, 2200}};
    const INT counts[] = {4, 4};
    if (mode == ALTERNATE) d.Check(PolyPolygon(dc, squares, counts, 2), "PolyPolygon (nested squares)");
  }
  SetPolyFillMode(dc, WINDING);
  const POINT squares[] = {{3650, 2400}, {4050, 2400}, {4050, 2800}, {3650, 2800},
                           {3750, 2500}, {3950, 2500}, {3950, 2700}, {3750, 2700}};
  const INT counts[] = {4, 4};
  d.Check(PolyPolygon(dc, squares, counts, 2), "PolyPolygon (nested squares, winding)");
  SetPolyFillMode(dc, ALTERNATE);
  d.Use(d.Pen(PS_SOLID, 6));
  const POINT bez[] = {{300, 3200}, {700, 2500}, {1100, 3300}, {1500, 2700}, {1800, 2400}, {2000, 3300}, {2200, 2800}};
  d.Check(PolyBezier(dc, bez, 7), "PolyBezier");
  d.Use(GetStockObject(BLACK_PEN));
  d.Check(Ellipse(dc, 2400, 2600, 3000, 3000), "Ellipse (filled)");
  d.Use(GetStockObject(NULL_BRUSH));
  d.Use(d.Pen(PS_SOLID, 12));
  d.Check(Ellipse(dc, 3100, 2900, 3600, 3300), "Ellipse (ring)");
  d.Use(GetStockObject(BLACK_BRUSH));
  d.Use(GetStockObject(BLACK_PEN));
  d.Check(Pie(dc, 3700, 2900, 4100, 3300, 4100, 3100, 3900, 2900), "Pie");
  d.Check(Chord(dc, 4150, 2900, 4550, 3300, 4550, 3100, 4150, 3100), "Chord");

  // Clipped drawing: a rectangle, a triangle region, a rectangle with a hole.
  IntersectClipRect(dc, 300, 3500, 1500, 4400);
  d.Use(d.Pen(PS_SOLID, 3));
  for (int i = 0; i < 30; ++i) {
    const double a = i * std::numbers::pi / 15;
    d.Check(MoveToEx(dc, 900, 3950, nullptr), "MoveToEx");
    d.Check(LineTo(dc, 900 + int(900 * std::cos(a)), 3950 + int(900 * std::sin(a))), "LineTo (clipped)");
  }
  d.Use(GetStockObject(BLACK_PEN));
  d.Check(Ellipse(dc, 1200, 4100, 1700, 4600), "Ellipse (clipped)");
  SelectClipRgn(dc, nullptr);
  const POINT triangle[] = {{1800, 3500}, {3200, 3500}, {1800, 4600}};
  HRGN region = d.Keep(CreatePolygonRgn(triangle, 3, ALTERNATE));
  SelectClipRgn(dc, region);
  d.Check(Rectangle(dc, 1700, 3400, 2600, 4700), "Rectangle (clipped to a triangle)");
  d.Use(d.Pen(PS_SOLID, 4));
  for (int y = 3450; y < 4700; y += 60) {
    d.Check(MoveToEx(dc, 2600, y, nullptr), "MoveToEx");
    d.Check(LineTo(dc, 3300, y), "LineTo (clipped to a triangle)");
  }
  SelectClipRgn(dc, nullptr);
  IntersectClipRect(dc, 3400, 3500, 4400, 4600);
  ExcludeClipRect(dc, 3700, 3800, 4100, 4300);
  d.Use(GetStockObject(NULL_PEN));
  d.Check(Rectangle(dc, 3300, 3400, 4500, 4700), "Rectangle (with a hole)");
  SelectClipRgn(dc, nullptr);

  // Grey and hatch brushes.
  for (const Area& a : kBrushAreas) {
    const int i = int(&a - kBrushAreas);
    if (a.black >= 0) {
      const BYTE level = BYTE(std::lround(255 * (1 - a.black)));
      d.Use(d.Keep(CreateSolidBrush(RGB(level, level, level))));
    } else {
      d.Use(d.Keep(CreateHatchBrush(i - 3, 0)));
    }
    d.Check(Rectangle(dc, a.rect.left, a.rect.top, a.rect.right + 1, a.rect.bottom + 1), "Rectangle (brush)");
  }
  if (!d.error().empty()) {
    *error = d.error();
    return false;
  }
  return true;
}

Bits DrawnPage(int width, int rows, int dpi, std::string* error) {
  Bits page;
  HDC dc = tova::gdi::CreateBitmapDC(width, rows, ULONG(dpi));
  if (!dc) {
    *error = "no bitmap device context";
    return page;
  }
  if (DrawTestPage(dc, error)) {
    const SURFOBJ* so = tova::gdi::BitmapOfDC(dc);
    page.width = width;
    page.rows = rows;
    page.lineBytes = std::size_t(so->lDelta);
    const auto* bits = static_cast<const std::uint8_t*>(so->pvScan0);
    page.bits.assign(bits, bits + page.lineBytes * std::size_t(rows));
  }
  DeleteDC(dc);
  return page;
}

namespace {

// Every pixel within one pixel of a black pixel.
std::vector<std::uint8_t> Grow(const Bits& b) {
  const std::size_t n = b.lineBytes;
  std::vector<std::uint8_t> h(b.bits.size()), out(b.bits.size());
  for (int y = 0; y < b.rows; ++y) {
    const std::uint8_t* r = b.bits.data() + std::size_t(y) * n;
    std::uint8_t* o = h.data() + std::size_t(y) * n;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned left = i ? r[i - 1] : 0, right = i + 1 < n ? r[i + 1] : 0;
      o[i] = std::uint8_t(r[i] | r[i] >> 1 | r[i] << 1 | left << 7 | right >> 7);
    }
  }
  for (int y = 0; y < b.rows; ++y)
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t v = h[std::size_t(y) * n + i];
      if (y > 0) v |= h[std::size_t(y - 1) * n + i];
      if (y + 1 < b.rows) v |= h[std::size_t(y + 1) * n + i];
      out[std::size_t(y) * n + i] = v;
    }
  return out;
}

bool Masked(int x, int y) {
  for (const Area& a : kBrushAreas)
    if (x >= a.rect.left - 2 && x <= a.rect.right + 2 && y >= a.rect.top - 2 && y <= a.rect.bottom + 2) return true;
  return false;
}

// Black pixels of `a` farther than one pixel from any black pixel of `b`, outside the brush areas.
std::string Strays(const Bits& a, const Bits& b, const char* what) {
  const std::vector<std::uint8_t> near = Grow(b);
  std::size_t count = 0;
  std::string first;
  for (int y = 0; y < a.rows; ++y)
    for (std::size_t i = 0; i < a.lineBytes; ++i) {
      const std::size_t at = std::size_t(y) * a.lineBytes + i;
      const std::uint8_t stray = std::uint8_t(a.bits[at] & ~near[at]);
      if (!stray) continue;
      for (int bit = 0; bit < 8; ++bit)
        if ((stray >> (7 - bit)) & 1) {
          const int x = int(i) * 8 + bit;
          if (x >= a.width || Masked(x, y)) continue;
          if (!count++) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    }
  if (!count) return {};
  return std::to_string(count) + " " + what + " pixels without a match within one pixel, the first at " + first + "\n";
}

}  // namespace

std::string ComparePages(const Bits& printed, const Bits& drawn) {
  if (printed.width < drawn.width || printed.rows < drawn.rows || printed.lineBytes != drawn.lineBytes)
    return "the printed page is " + std::to_string(printed.width) + " x " + std::to_string(printed.rows) +
           ", the drawn one " + std::to_string(drawn.width) + " x " + std::to_string(drawn.rows) + "\n";
  Bits p = printed;
  p.rows = drawn.rows;
  p.bits.resize(p.lineBytes * std::size_t(p.rows));
  std::string out = Strays(p, drawn, "printed") + Strays(drawn, p, "drawn");
  for (const Area& a : kBrushAreas) {
    std::size_t black = 0, all = 0;
    for (int y = a.rect.top + 2; y < a.rect.bottom - 2; ++y)
      for (int x = a.rect.left + 2; x < a.rect.right - 2; ++x) {
        ++all;
        black += p.Black(x, y);
      }
    const double share = double(black) / double(all);
    const bool ok = a.black >= 0 ? std::fabs(share - a.black) <= 0.2 : share > 0.02 && share < 0.9;
    if (!ok)
      out += "the brush area at (" + std::to_string(a.rect.left) + ", " + std::to_string(a.rect.top) + ") is " +
             std::to_string(int(share * 100)) + " % black\n";
  }
  return out;
}

}  // namespace tova::demo
