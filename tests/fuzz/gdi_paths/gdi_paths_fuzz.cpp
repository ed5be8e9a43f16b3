// Drawing through the GDI front into TOVM2N: one page per input (on a device context kept for the
// process), drawn by a program of operations
// read from the input (pens, brushes, clips, mixes, fill modes, mappings, lines, shapes, curves,
// recorded paths and generated polylines of up to 200 points in an area of the page), with
// coordinates from small to the ends of the integer range. Nothing may crash or hang; every call's result is ignored.
//
// Input: a sequence of operations, each one byte (operation % 14) and its arguments; a missing
// argument reads as 0. At most 64 operations are run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../printer_page.h"
#include "win/wingdi.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool More() const { return i_ < n_; }
  std::uint8_t U8() { return i_ < n_ ? d_[i_++] : 0; }
  int S16() { return std::int16_t(U8() | U8() << 8); }
  // A coordinate: mostly near the page's top left corner (so that a drawing's work stays small),
  // sometimes anywhere on the page and around it, sometimes anywhere in the integer range.
  int Coord() {
    const std::uint8_t k = U8();
    if (k < 0xE0) return S16() / 32 + 500;
    if (k < 0xF0) return S16() * 2 + 2000;
    int v = 0;
    for (int b = 0; b < 4; ++b) v = int(unsigned(v) << 8 | U8());
    return v;
  }
  POINT Point() { return {Coord(), Coord()}; }
  std::vector<POINT> Points(std::size_t max) {
    const std::size_t n = std::min<std::size_t>(U8(), max);
    std::vector<POINT> pts(n);
    for (auto& p : pts) p = Point();
    return pts;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

void Shape(HDC dc, Reader& in) {
  const int kind = in.U8() % 6;
  const int l = in.Coord(), t = in.Coord(), r = in.Coord(), b = in.Coord();
  switch (kind) {
    case 0: Rectangle(dc, l, t, r, b); break;
    case 1: RoundRect(dc, l, t, r, b, in.S16(), in.S16()); break;
    case 2: Ellipse(dc, l, t, r, b); break;
    default: {
      const POINT s = in.Point(), e = in.Point();
      if (kind == 3)
        Arc(dc, l, t, r, b, s.x, s.y, e.x, e.y);
      else if (kind == 4)
        Pie(dc, l, t, r, b, s.x, s.y, e.x, e.y);
      else
        Chord(dc, l, t, r, b, s.x, s.y, e.x, e.y);
    }
  }
}

void Operation(HDC dc, Reader& in, std::vector<HGDIOBJ>& made) {
  switch (in.U8() % 14) {
    case 0: {  // pen
      const std::uint8_t s = in.U8();
      const int width = in.U8() % 64;
      HPEN pen;
      if (s & 0x80) {
        LOGBRUSH lb{BS_SOLID, COLORREF(in.U8() * 0x010101), 0};
        const DWORD style = (s % 9) | (DWORD(s >> 4 & 3) << 8) | (DWORD(s >> 6 & 1) << 12) | PS_GEOMETRIC;
        const DWORD user[4] = {in.U8(), in.U8(), in.U8(), in.U8()};
        pen = ExtCreatePen(style, width, &lb, (s % 9) == PS_USERSTYLE ? 4 : 0, user);
      } else {
        pen = CreatePen(s % 7, width, COLORREF(in.U8() * 0x010101));
      }
      if (pen) {
        made.push_back(pen);
        SelectObject(dc, pen);
      }
      break;
    }
    case 1: {  // brush
      const std::uint8_t k = in.U8();
      HBRUSH brush = nullptr;
      const COLORREF c = RGB(in.U8(), in.U8(), in.U8());
      if (k % 4 == 0)
        brush = CreateSolidBrush(c);
      else if (k % 4 == 1)
        brush = CreateHatchBrush(k / 4 % 6, c);
      else if (k % 4 == 2) {
        BYTE rows[8];
        for (auto& r : rows) r = in.U8();
        brush = CreatePatternBrush8x8(rows);
      } else {
        SelectObject(dc, GetStockObject(k / 4 % 6));
      }
      if (brush) {
        made.push_back(brush);
        SelectObject(dc, brush);
      }
      break;
    }
    case 2: {  // clip
      const std::uint8_t k = in.U8() % 4;
      if (k == 0)
        SelectClipRgn(dc, nullptr);
      else if (k == 1)
        IntersectClipRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord());
      else if (k == 2)
        ExcludeClipRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord());
      else {
        auto pts = in.Points(12);
        if (HRGN r = CreatePolygonRgn(pts.data(), int(pts.size()), 1 + in.U8() % 2)) {
          SelectClipRgn(dc, r);
          DeleteObject(r);
        }
      }
      break;
    }
    case 3:
      SetROP2(dc, 1 + in.U8() % 16);
      SetPolyFillMode(dc, 1 + in.U8() % 2);
      SetBkMode(dc, 1 + in.U8() % 2);
      break;
    case 4: {
      const POINT p = in.Point();
      MoveToEx(dc, p.x, p.y, nullptr);
      for (int n = in.U8() % 8; n > 0; --n) {
        const POINT q = in.Point();
        LineTo(dc, q.x, q.y);
      }
      break;
    }
    case 5: {
      auto pts = in.Points(64);
      Polyline(dc, pts.data(), int(pts.size()));
      break;
    }
    case 6: {
      auto pts = in.Points(64);
      if (pts.size() >= 4 && (in.U8() & 1)) {
        const INT counts[2] = {INT(pts.size() / 2), INT(pts.size() - pts.size() / 2)};
        PolyPolygon(dc, pts.data(), counts, 2);
      } else {
        Polygon(dc, pts.data(), int(pts.size()));
      }
      break;
    }
    case 7: Shape(dc, in); break;
    case 8: {
      auto pts = in.Points(31);
      PolyBezier(dc, pts.data(), DWORD(pts.size() - (pts.size() + 2) % 3));
      break;
    }
    case 9: {  // a recorded path
      BeginPath(dc);
      for (int n = in.U8() % 4; n > 0; --n) {
        auto pts = in.Points(16);
        if (!pts.empty()) {
          MoveToEx(dc, pts[0].x, pts[0].y, nullptr);
          PolylineTo(dc, pts.data(), DWORD(pts.size()));
          if (in.U8() & 1) CloseFigure(dc);
        }
        if (in.U8() & 1) Shape(dc, in);
      }
      EndPath(dc);
      const int how = in.U8() % 3;
      if (how == 0)
        StrokePath(dc);
      else if (how == 1)
        FillPath(dc);
      else
        StrokeAndFillPath(dc);
      break;
    }
    case 10: {  // mapping
      const int mode = 1 + in.U8() % 8;
      SetMapMode(dc, mode);
      SetWindowExtEx(dc, in.S16(), in.S16(), nullptr);
      SetViewportExtEx(dc, in.S16(), in.S16(), nullptr);
      SetViewportOrgEx(dc, in.S16(), in.S16(), nullptr);
      break;
    }
    case 11: {  // world transform
      SetGraphicsMode(dc, GM_ADVANCED);
      XFORM x{in.S16() / 256.0f, in.S16() / 256.0f, in.S16() / 256.0f,
              in.S16() / 256.0f, float(in.S16()),   float(in.S16())};
      SetWorldTransform(dc, &x);
      break;
    }
    case 12: {  // a long generated polyline or polygon, in an area of the page
      std::uint32_t seed = in.U8() | in.U8() << 8;
      const std::size_t n = 20 + (seed % 10) * 20;
      const int x0 = int(seed % 7) * 600, y0 = int(seed % 11) * 600;
      std::vector<POINT> pts(n);
      for (auto& p : pts) {
        seed = seed * 1103515245u + 12345u;
        p = {x0 + int(seed >> 8) % 300, y0 + int(seed >> 16) % 300};
      }
      if (seed & 1)
        Polygon(dc, pts.data(), int(pts.size()));
      else
        Polyline(dc, pts.data(), int(pts.size()));
      break;
    }
    case 13: {
      auto pts = in.Points(12);
      if (HRGN r = CreatePolygonRgn(pts.data(), int(pts.size()), ALTERNATE)) {
        PaintRgn(dc, r);
        DeleteObject(r);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  HDC dc = tova::fuzz::PrinterPage::Begin("gdi_paths");
  if (!dc) return 0;
  Reader in(data, size);
  std::vector<HGDIOBJ> made;
  for (int n = 0; n < 64 && in.More(); ++n) Operation(dc, in, made);
  tova::fuzz::PrinterPage::End("gdi_paths");
  for (HGDIOBJ o : made) DeleteObject(o);
  return 0;
}
