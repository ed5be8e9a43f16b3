// The demo's test page through the GDI front, and the comparison of a printed page with it.
#include "demo_page.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <string_view>

#include "win/gdi_dib.h"
#include "win/gdi_front.h"
#include "win/wingdi_text.h"

namespace tova::demo {

namespace {

using Area = BrushArea;

// How far a picture tile's share of black may lie from the picture's darkness there, and a grey
// area's tile from its grey (the printer's greys are within a fraction of a percent of theirs; the
// next levels an error would give are farther).
constexpr double kPictureTolerance = 0.06;
constexpr double kGreyTolerance = 0.02;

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

// Text lines: face, size in points (600-dpi pixels: points x 600 / 72), weight, where.
struct TextLine {
  const char16_t* face;
  int points;
  LONG weight;
  int x, y;
  const char16_t* text;
};

constexpr TextLine kText[] = {
    {u"Courier New", 12, FW_NORMAL, 300, 40, u"Courier New, 12 points: 0123456789 {}[]()<>"},
    {u"Arial", 24, FW_BOLD, 300, 4720, u"VX-20 test page"},
    {u"Times New Roman", 14, FW_NORMAL, 2300, 4725, u"Times New Roman, 14 points"},
    {u"Arial", 9, FW_NORMAL, 2300, 4880, u"Arial, 9 points: the quick brown fox jumps over the lazy dog."},
    {u"Courier New", 10, FW_NORMAL, 300, 5830, u"Courier New, 10 points: judge my vow"},
    {u"Times New Roman", 16, FW_BOLD, 2300, 5815, u"Times bold, 16 points"},
};

// The row of labels across the page.
constexpr int kLabelPoints = 8, kLabelTop = 1710;

// The 1-bit picture: rings around the centre and a diagonal band, 96 x 96 pixels; true for black.
constexpr int kMonoSize = 96;
// Where it is drawn: unscaled, three times, and top-down with the colours the other way round.
constexpr RECT kMonoAreas[] = {{4320, 260, 4320 + kMonoSize, 260 + kMonoSize},
                               {4320, 400, 4320 + 3 * kMonoSize, 400 + 3 * kMonoSize},
                               {4320, 730, 4320 + kMonoSize, 730 + kMonoSize}};
bool MonoBlack(int x, int y) {
  const int dx = x - kMonoSize / 2, dy = y - kMonoSize / 2;
  const int ring = int(std::sqrt(double(dx * dx + dy * dy))) / 6;
  return (ring % 2 == 0) != (std::abs(x - y) < 8);
}

// The 1-bit bitmap as a device-independent bitmap (top-down when asked), with a colour table of
// black and white (or white and black, `inverted`).
struct MonoDib {
  BITMAPINFOHEADER header{};
  RGBQUAD colours[2]{};
  std::vector<BYTE> bits;
};
MonoDib MakeMonoDib(bool topDown, bool inverted) {
  MonoDib d;
  d.header = {sizeof(BITMAPINFOHEADER), kMonoSize, topDown ? -kMonoSize : kMonoSize, 1, 1, BI_RGB, 0, 0, 0, 2, 0};
  d.colours[inverted ? 1 : 0] = {0, 0, 0, 0};
  d.colours[inverted ? 0 : 1] = {255, 255, 255, 0};
  const std::size_t stride = ((kMonoSize + 31) / 32) * 4;
  d.bits.assign(stride * kMonoSize, 0);
  for (int y = 0; y < kMonoSize; ++y) {
    BYTE* row = d.bits.data() + stride * std::size_t(topDown ? y : kMonoSize - 1 - y);
    for (int x = 0; x < kMonoSize; ++x)
      if (MonoBlack(x, y) == inverted) row[x / 8] |= BYTE(0x80 >> (x % 8));
  }
  return d;
}

// The rows of the picture DIB: `bits` 24 (bottom-up, blue green red) or 8 (top-down, grey table).
struct GreyDib {
  BITMAPINFOHEADER header{};
  RGBQUAD table[256]{};
  std::vector<BYTE> bits;
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(&header); }
};
static_assert(offsetof(GreyDib, table) == sizeof(BITMAPINFOHEADER));

GreyDib MakePicture(int depth) {
  GreyDib d;
  const int w = kPictureWidth, h = kPictureHeight;
  d.header = {sizeof(BITMAPINFOHEADER), w, depth == 8 ? -h : h, 1, WORD(depth), BI_RGB, 0, 0, 0,
              depth == 8 ? 256u : 0u,   0};
  for (int i = 0; i < 256; ++i) d.table[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
  const std::size_t stride = ((std::size_t(w) * std::size_t(depth) + 31) / 32) * 4;
  d.bits.assign(stride * std::size_t(h), 0);
  for (int y = 0; y < h; ++y) {
    BYTE* row = d.bits.data() + stride * std::size_t(depth == 8 ? y : h - 1 - y);
    for (int x = 0; x < w; ++x) {
      const BYTE g = PictureLevel(x, y);
      if (depth == 8)
        row[x] = g;
      else
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g;
    }
  }
  return d;
}

}  // namespace

BYTE PictureLevel(int x, int y) {
  // A lit sphere on a background that darkens to the right and brightens downward.
  const double u = (x + 0.5) / kPictureWidth, v = (y + 0.5) / kPictureHeight;
  double level = 200 - 150 * u + 40 * v;
  const double dx = (u - 0.42) / 0.30, dy = (v - 0.48) * kPictureHeight / kPictureWidth / 0.30;
  const double r2 = dx * dx + dy * dy;
  if (r2 < 1) {
    const double z = std::sqrt(1 - r2);
    const double light = std::max(0.0, -0.45 * dx - 0.55 * dy + 0.70 * z);
    level = 20 + 230 * light;
  }
  return BYTE(std::clamp(std::lround(level), 0L, 255L));
}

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

  // Text in several faces and sizes.
  SetTextColor(dc, 0);
  for (const TextLine& t : kText) {
    LOGFONTW lf{};
    lf.lfHeight = -t.points * 600 / 72;
    lf.lfWeight = t.weight;
    std::u16string_view face(t.face);
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    HFONT font = d.Keep(CreateFontIndirectW(&lf));
    d.Check(font != nullptr, "CreateFontIndirectW");
    HGDIOBJ old = SelectObject(dc, font);
    const std::u16string_view text(t.text);
    d.Check(TextOutW(dc, t.x, t.y, text.data(), int(text.size())), "TextOutW");
    SelectObject(dc, old);
  }

  // A row of labels across the whole page, as wide as it is (a landscape page is wider).
  {
    LOGFONTW lf{};
    lf.lfHeight = -kLabelPoints * 600 / 72;
    std::u16string_view face(u"Arial");
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    HFONT font = d.Keep(CreateFontIndirectW(&lf));
    HGDIOBJ old = SelectObject(dc, font);
    const int width = GetDeviceCaps(dc, HORZRES);
    for (int x = 300; x + 400 < width; x += 600) {
      const std::string text = "x = " + std::to_string(x);
      const std::u16string label(text.begin(), text.end());
      d.Check(TextOutW(dc, x, kLabelTop, label.data(), int(label.size())), "TextOutW (label)");
    }
    SelectObject(dc, old);
  }

  // The picture scaled: 24 bits straight to the page (halftoned by the driver when its halftone
  // switch is on, else by GDI), and 8 bits with a grey table halftoned by GDI on a bitmap device
  // context whose 1-bit result is copied to the page.
  const GreyDib photo = MakePicture(24);
  const RECT& a = kPictures[0].rect;
  d.Check(StretchDIBits(dc, a.left, a.top, a.right - a.left, a.bottom - a.top, 0, 0, kPictureWidth, kPictureHeight,
                        photo.bits.data(), photo.Info(), DIB_RGB_COLORS, SRCCOPY) != 0,
          "StretchDIBits (picture)");
  const GreyDib greys = MakePicture(8);
  const RECT& b = kPictures[1].rect;
  HDC screen = tova::gdi::CreateBitmapDC(b.right - b.left, b.bottom - b.top, 600);
  d.Check(screen != nullptr, "CreateBitmapDC");
  if (screen) {
    d.Check(StretchDIBits(screen, 0, 0, b.right - b.left, b.bottom - b.top, 0, 0, kPictureWidth, kPictureHeight,
                          greys.bits.data(), greys.Info(), DIB_RGB_COLORS, SRCCOPY) != 0,
            "StretchDIBits (on a bitmap)");
    d.Check(BitBlt(dc, b.left, b.top, b.right - b.left, b.bottom - b.top, screen, 0, 0, SRCCOPY), "BitBlt (picture)");
    DeleteDC(screen);
  }

  // 1-bit bitmaps: bottom-up unscaled, scaled three times, top-down with the colours the other
  // way round.
  const MonoDib up = MakeMonoDib(false, false), down = MakeMonoDib(true, true);
  const auto* upInfo = reinterpret_cast<const BITMAPINFO*>(&up.header);
  const auto* downInfo = reinterpret_cast<const BITMAPINFO*>(&down.header);
  const RECT& m0 = kMonoAreas[0];
  const RECT& m1 = kMonoAreas[1];
  const RECT& m2 = kMonoAreas[2];
  d.Check(SetDIBitsToDevice(dc, m0.left, m0.top, kMonoSize, kMonoSize, 0, 0, 0, kMonoSize, up.bits.data(), upInfo,
                            DIB_RGB_COLORS) != 0,
          "SetDIBitsToDevice (1 bit)");
  d.Check(StretchDIBits(dc, m1.left, m1.top, m1.right - m1.left, m1.bottom - m1.top, 0, 0, kMonoSize, kMonoSize,
                        up.bits.data(), upInfo, DIB_RGB_COLORS, SRCCOPY) != 0,
          "StretchDIBits (1 bit, scaled)");
  d.Check(StretchDIBits(dc, m2.left, m2.top, kMonoSize, kMonoSize, 0, 0, kMonoSize, kMonoSize, down.bits.data(),
                        downInfo, DIB_RGB_COLORS, SRCCOPY) != 0,
          "StretchDIBits (1 bit, top-down)");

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

std::vector<std::uint8_t> GrowOnce(const Bits& b);

// Every pixel within `reach` pixels of a black pixel.
std::vector<std::uint8_t> Grow(const Bits& page, int reach) {
  Bits b = page;
  for (int i = 0; i < reach; ++i) b.bits = GrowOnce(b);
  return b.bits;
}

// Every pixel within one pixel of a black pixel.
std::vector<std::uint8_t> GrowOnce(const Bits& b) {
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

// Where the drawing is exact: glyphs are the same bitmaps wherever they are drawn, and 1-bit images
// (the picture GDI halftoned included) are copied pixel for pixel. The text lines' rows are kept
// across the whole page (nothing else is drawn in them), down to the descenders.
std::vector<RECT> ExactAreas() {
  std::vector<RECT> areas;
  const auto textRows = [&](int top, int points) {
    areas.push_back(RECT{0, top, 1 << 20, top + points * 600 / 72 * 5 / 4});
  };
  for (const TextLine& t : kText) textRows(t.y, t.points);
  textRows(kLabelTop, kLabelPoints);
  for (const RECT& m : kMonoAreas) areas.push_back(m);
  for (const PictureArea& p : kPictures)
    if (!p.byDriver) areas.push_back(p.rect);
  return areas;
}

bool Inside(const std::vector<RECT>& areas, int x, int y) {
  for (const RECT& a : areas)
    if (x >= a.left && x < a.right && y >= a.top && y < a.bottom) return true;
  return false;
}

bool Masked(int x, int y, bool driverHalftoned) {
  for (const Area& a : kBrushAreas)
    if (x >= a.rect.left - 2 && x <= a.rect.right + 2 && y >= a.rect.top - 2 && y <= a.rect.bottom + 2) return true;
  for (const PictureArea& p : kPictures)
    if (p.byDriver && driverHalftoned && x >= p.rect.left - 1 && x <= p.rect.right && y >= p.rect.top - 1 &&
        y <= p.rect.bottom)
      return true;
  return false;
}

// Whether a rectangle lies wholly on a page (a landscape page holds only part of the test page).
bool OnPage(const RECT& r, const Bits& page) {
  return r.left >= 0 && r.top >= 0 && r.right <= page.width && r.bottom <= page.rows;
}

// The share of black a tile of a picture area should have: the mean darkness of the picture's
// levels over the tile, each destination pixel taking the source pixel under it.
double PictureShare(const RECT& area, int left, int top, int size) {
  const int w = area.right - area.left, h = area.bottom - area.top;
  double dark = 0;
  for (int y = top; y < top + size; ++y)
    for (int x = left; x < left + size; ++x)
      dark += 1 - PictureLevel((x - area.left) * kPictureWidth / w, (y - area.top) * kPictureHeight / h) / 255.0;
  return dark / (size * size);
}

std::string At(int x, int y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

// Pixels of the exact areas that differ between the two pages.
std::string ExactDifferences(const Bits& printed, const Bits& drawn) {
  std::size_t count = 0;
  std::string first;
  for (const RECT& a : ExactAreas())
    for (int y = std::max<int>(a.top, 0); y < std::min<int>(a.bottom, drawn.rows); ++y)
      for (int x = std::max<int>(a.left, 0); x < std::min<int>(a.right, drawn.width); ++x)
        if (printed.Black(x, y) != drawn.Black(x, y) && !count++)
          first = At(x, y) + " is " + (printed.Black(x, y) ? "black" : "white");
  if (!count) return {};
  return std::to_string(count) + " pixels of text and images differ from the page as drawn, the first at " + first +
         "\n";
}

// Black pixels of `a` farther than `reach` pixels from any black pixel of `b`, outside the brush
// areas and the exact areas (compared on their own).
std::string Strays(const Bits& a, const Bits& b, const char* what, bool driverHalftoned, int reach) {
  const std::vector<std::uint8_t> near = Grow(b, reach);
  const std::vector<RECT> exact = ExactAreas();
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
          if (x >= a.width || Masked(x, y, driverHalftoned) || Inside(exact, x, y)) continue;
          if (!count++) first = At(x, y);
        }
    }
  if (!count) return {};
  return std::to_string(count) + " " + what + " pixels without a match within " + std::to_string(reach) +
         (reach == 1 ? " pixel" : " pixels") + ", the first at " + first + "\n";
}

// A grey area by its level: every 32 x 32 tile of the page's grid inside it (a whole cell of the
// halftone pattern) has the grey's share of black.
std::string GreyDifferences(const Bits& p, const Area& a) {
  constexpr int kCell = 32;
  double worst = 0;
  int worstX = 0, worstY = 0;
  for (int top = (a.rect.top + 2 + kCell - 1) / kCell * kCell; top + kCell <= a.rect.bottom - 2; top += kCell)
    for (int left = (a.rect.left + 2 + kCell - 1) / kCell * kCell; left + kCell <= a.rect.right - 2; left += kCell) {
      int black = 0;
      for (int y = top; y < top + kCell; ++y)
        for (int x = left; x < left + kCell; ++x) black += p.Black(x, y);
      const double off = std::fabs(double(black) / (kCell * kCell) - a.black);
      if (off > worst) {
        worst = off;
        worstX = left;
        worstY = top;
      }
    }
  if (worst <= kGreyTolerance) return {};
  return "the grey area at " + At(a.rect.left, a.rect.top) + " is " + std::to_string(int(a.black * 100)) +
         " % black, but its tile at " + At(worstX, worstY) + " is " + std::to_string(int(worst * 1000) / 10.0) +
         " % off\n";
}

}  // namespace

std::string ComparePages(const Bits& printed, const Bits& drawn, bool driverHalftoned, int edgeReach) {
  if (printed.width < drawn.width || printed.rows < drawn.rows || printed.lineBytes != drawn.lineBytes)
    return "the printed page is " + std::to_string(printed.width) + " x " + std::to_string(printed.rows) +
           ", the drawn one " + std::to_string(drawn.width) + " x " + std::to_string(drawn.rows) + "\n";
  Bits p = printed;
  p.rows = drawn.rows;
  p.bits.resize(p.lineBytes * std::size_t(p.rows));
  std::string out = ExactDifferences(p, drawn) + Strays(p, drawn, "printed", driverHalftoned, edgeReach) +
                    Strays(drawn, p, "drawn", driverHalftoned, edgeReach);
  for (const Area& a : kBrushAreas) {
    if (!OnPage(a.rect, drawn)) continue;
    if (a.black >= 0) {
      out += GreyDifferences(p, a);
      continue;
    }
    std::size_t black = 0, all = 0;
    for (int y = a.rect.top + 2; y < a.rect.bottom - 2; ++y)
      for (int x = a.rect.left + 2; x < a.rect.right - 2; ++x) {
        ++all;
        black += p.Black(x, y);
      }
    const double share = double(black) / double(all);
    if (share <= 0.02 || share >= 0.9)
      out += "the hatched area at " + At(a.rect.left, a.rect.top) + " is " + std::to_string(int(share * 100)) +
             " % black\n";
  }
  // The pictures, tile by tile (a tile spans two cells of the largest dither matrix).
  constexpr int kTile = 32;
  for (const PictureArea& a : kPictures) {
    if (!OnPage(a.rect, drawn)) continue;
    double worst = 0;
    int worstX = 0, worstY = 0;
    for (int top = a.rect.top; top + kTile <= a.rect.bottom; top += kTile)
      for (int left = a.rect.left; left + kTile <= a.rect.right; left += kTile) {
        int black = 0;
        for (int y = top; y < top + kTile; ++y)
          for (int x = left; x < left + kTile; ++x) black += p.Black(x, y);
        const double off = std::fabs(double(black) / (kTile * kTile) - PictureShare(a.rect, left, top, kTile));
        if (off > worst) {
          worst = off;
          worstX = left;
          worstY = top;
        }
      }
    if (worst > kPictureTolerance)
      out += "the picture's tile at " + At(worstX, worstY) + " is " + std::to_string(int(worst * 100)) +
             " % off its grey\n";
  }
  return out;
}

Bits SurfaceOfSheet(const Bits& sheet, int width, int rows) {
  Bits out;
  out.width = width;
  out.rows = rows;
  out.lineBytes = std::size_t((width + 31) / 32) * 4;
  out.bits.assign(out.lineBytes * std::size_t(rows), 0);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x)
      if (sheet.Black(y, sheet.rows - 1 - x))
        out.bits[std::size_t(y) * out.lineBytes + std::size_t(x >> 3)] |= std::uint8_t(0x80 >> (x & 7));
  return out;
}

}  // namespace tova::demo
