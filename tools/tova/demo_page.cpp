// The demo's test page, drawn band by band with the driver's lists.
#include "demo_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "renderer/rpl_format.h"
#include "resource.h"
#include "rplobj.h"
#include "session.h"
#include "sheet.h"
#include "win/winddi.h"

namespace tova::demo {

namespace {

using tova::driver::DEVDATA;
using tova::driver::GSobj;
using tova::driver::RPLobj;
using tova::driver::Sheet;

constexpr BYTE kCopy = 0xF0;      // the brush as it is
constexpr BYTE kGlyphRop = 0x88;  // glyph bits select the brush
constexpr WORD kBlack = tova::rpl::kBlackBrush;

// Block letters, 5 x 7, one row per byte (bit 4 leftmost).
struct Letter {
  char c;
  std::uint8_t rows[7];
};
constexpr Letter kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
};

const Letter* FindLetter(char c) {
  for (const Letter& l : kFont)
    if (l.c == c) return &l;
  return nullptr;
}

class Painter {
 public:
  explicit Painter(DEVDATA* pdev) : pdev_(pdev), sheet_(pdev->page) {}

  int width() const { return int(pdev_->outputPrintableWidthFeed) + 1; }
  int rows() const { return int(sheet_->pageRows) + 1; }
  bool ok() const { return ok_; }

  // A filled rectangle [x1, x2) x [y1, y2), cut at the band edges.
  void Fill(int x1, int y1, int x2, int y2, WORD brush = kBlack) {
    x1 = std::max(x1, 0), y1 = std::max(y1, 0), x2 = std::min(x2, width()), y2 = std::min(y2, rows());
    if (x1 >= x2 || y1 >= y2) return;
    const int rpb = sheet_->rowsPerBand;
    for (int band = y1 / rpb; band * rpb < y2; ++band) {
      const int top = std::max(y1, band * rpb), bottom = std::min(y2, (band + 1) * rpb);
      Emit(band, kCopy, brush, [&](RPLobj* l) { return l->Rect(top, x1, bottom, x2); });
    }
  }

  void Frame(int x1, int y1, int x2, int y2, int thick, WORD brush = kBlack) {
    Fill(x1, y1, x2, y1 + thick, brush);
    Fill(x1, y2 - thick, x2, y2, brush);
    Fill(x1, y1 + thick, x1 + thick, y2 - thick, brush);
    Fill(x2 - thick, y1 + thick, x2, y2 - thick, brush);
  }

  // A span of one row [x1, x2).
  void Span(int y, int x1, int x2, WORD brush = kBlack) {
    x1 = std::max(x1, 0), x2 = std::min(x2, width());
    if (y < 0 || y >= rows() || x1 >= x2) return;
    Emit(y / sheet_->rowsPerBand, kCopy, brush, [&](RPLobj* l) { return l->FillRow1(y, x1, x2); });
  }

  // A line from (x1, y1) to (x2, y2), both ends drawn; a list draws a line only inside its band, so
  // the line goes to each band it crosses as the piece between the band's edges.
  void Line(int x1, int y1, int x2, int y2) {
    if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
    const int rpb = sheet_->rowsPerBand;
    auto xAt = [&](int y) {
      return y2 == y1 ? x1 : x1 + int(std::lround(double(x2 - x1) * (y - y1) / double(y2 - y1)));
    };
    for (int band = y1 / rpb; band * rpb <= y2; ++band) {
      const int top = std::max(y1, band * rpb), bottom = std::min(y2, (band + 1) * rpb - 1);
      const int xa = top == y1 ? x1 : xAt(top), xb = bottom == y2 ? x2 : xAt(bottom);
      Emit(band, kCopy, kBlack, [&](RPLobj* l) { return l->Line(xa, top, xb, bottom); });
    }
  }

  // A line `thick` dots wide, as parallel lines side by side.
  void ThickLine(int x1, int y1, int x2, int y2, int thick) {
    const bool flat = std::abs(x2 - x1) > std::abs(y2 - y1);
    for (int k = -thick / 2; k < thick - thick / 2; ++k)
      flat ? Line(x1, y1 + k, x2, y2 + k) : Line(x1 + k, y1, x2 + k, y2);
  }

  // Text in block letters `scale` dots per font dot, top left at (x, y); each glyph is downloaded
  // once per size and drawn from the glyph set. The text stays inside one band.
  void Text(std::string_view text, int x, int y, int scale) {
    for (char c : text) {
      if (const Letter* letter = FindLetter(c)) {
        const std::pair<WORD, WORD> g = Glyph(*letter, scale);
        const WORD glyph = g.first, set = g.second;
        if (!glyph) return;
        Emit(y / sheet_->rowsPerBand, kGlyphRop, kBlack, [&](RPLobj* l) { return l->TextChar(glyph, set, y, x); });
      }
      x += 6 * scale;
    }
  }

  // A grey of `level` 256ths black (the 600-dpi grey brushes).
  WORD Grey(int level) {
    const WORD uid = pdev_->session->PredefinedBR(WORD(0x8300 + level));
    if (!uid) Fail("no memory for a grey brush");
    return uid;
  }

  std::string error;

 private:
  // Runs `op` on the band's list after selecting the raster operation and brush; a full list is sent
  // and the band goes on in a new one.
  void Emit(int band, BYTE rop, WORD brush, const std::function<bool(RPLobj*)>& op) {
    if (!ok_ || band < 0 || band >= sheet_->BandCount()) return;
    RPLobj* list = sheet_->GetRPL(WORD(band));
    if (list && list->SetRopBrush(rop, brush) && op(list)) return;
    list = sheet_->NewRPL(WORD(band), false);
    if (list && list->SetRopBrush(rop, brush) && op(list)) return;
    Fail("a band list could not be written");
  }

  std::pair<WORD, WORD> Glyph(const Letter& letter, int scale) {
    const auto key = std::make_pair(letter.c, scale);
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    const int w = 5 * scale, h = 7 * scale, stride = (w + 31) / 32 * 4;
    auto* bits = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, ULONG(stride * h), tova::driver::kTagDeviceHeap));
    if (!bits) {
      Fail("no memory for a glyph");
      return {0, 0};
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((letter.rows[y / scale] >> (4 - x / scale)) & 1) bits[y * stride + x / 8] |= BYTE(0x80 >> (x % 8));
    GSobj* set = pdev_->session->CurrentGS();
    WORD glyph = set ? set->Add(bits, WORD(h), WORD(w)) : 0;
    if (!glyph) {
      set = pdev_->session->NewGS();
      glyph = set ? set->Add(bits, WORD(h), WORD(w)) : 0;
    }
    if (!glyph) {
      EngFreeMem(bits);
      Fail("no room for a glyph");
      return {0, 0};
    }
    return glyphs_[key] = {glyph, set->id()};
  }

  void Fail(const char* why) {
    if (ok_) error = why;
    ok_ = false;
  }

  DEVDATA* pdev_;
  Sheet* sheet_;
  bool ok_ = true;
  std::map<std::pair<char, int>, std::pair<WORD, WORD>> glyphs_;
};

}  // namespace

bool DrawTestPage(DEVDATA* pdev, std::string* error) {
  if (!pdev || !pdev->page || !pdev->session) {
    if (error) *error = "no page is open";
    return false;
  }
  Painter p(pdev);
  const int W = p.width(), H = p.rows(), rpb = pdev->page->rowsPerBand;

  // The printable area's edge and an inner frame.
  p.Frame(0, 0, W, H, 8);
  p.Frame(120, 120, W - 120, H - 120, 24);

  // Title and subtitle, each inside a band.
  const std::string_view title = "VX-20 TESTSEITE", subtitle = "TOVA - 600 DPI - A4 - BAND FUER BAND";
  const int titleTop = 3 * rpb + 10, subtitleTop = 5 * rpb + 30;
  p.Text(title, (W - int(title.size()) * 72) / 2, titleTop, 12);
  p.Text(subtitle, (W - int(subtitle.size()) * 30) / 2, subtitleTop, 5);
  p.Fill(400, 7 * rpb, W - 400, 7 * rpb + 12);

  // A grey scale: nine squares from white to black, framed.
  const int square = 400, gap = 60, scaleLeft = (W - 9 * square - 8 * gap) / 2, scaleTop = 900;
  for (int i = 0; i < 9; ++i) {
    const int x = scaleLeft + i * (square + gap);
    if (i > 0) p.Fill(x, scaleTop, x + square, scaleTop + square, p.Grey(32 * i));
    p.Frame(x - 6, scaleTop - 6, x + square + 6, scaleTop + square + 6, 6);
  }

  // A fan of lines around a centre, in a frame.
  const int cx = W / 2, cy = 2650, radius = 1000;
  p.Frame(cx - radius - 80, cy - radius - 80, cx + radius + 80, cy + radius + 80, 10);
  for (int k = 0; k < 48; ++k) {
    const double a = k * 3.14159265358979 / 24;
    const int x = cx + int(std::lround(radius * std::cos(a))), y = cy + int(std::lround(radius * std::sin(a)));
    p.ThickLine(cx, cy, x, y, k % 4 == 0 ? 6 : 2);
  }

  // A black disc and a grey ring, row by row.
  const int discTop = 4000, r = 600;
  const WORD ringGrey = p.Grey(96);
  for (int dy = -r; dy < r; ++dy) {
    const double yy = dy + 0.5;
    const int half = int(std::sqrt(double(r) * r - yy * yy));
    p.Span(discTop + r + dy, W / 4 - half, W / 4 + half);
    const int inner = std::abs(yy) < r / 2 ? int(std::sqrt(double(r / 2) * (r / 2) - yy * yy)) : 0;
    if (inner == 0) {
      p.Span(discTop + r + dy, 3 * W / 4 - half, 3 * W / 4 + half, ringGrey);
    } else {
      p.Span(discTop + r + dy, 3 * W / 4 - half, 3 * W / 4 - inner, ringGrey);
      p.Span(discTop + r + dy, 3 * W / 4 + inner, 3 * W / 4 + half, ringGrey);
    }
  }

  // A checkerboard.
  const int cell = 120, boardLeft = (W - 16 * cell) / 2, boardTop = 5500;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 16; ++col)
      if ((row + col) % 2 == 0)
        p.Fill(boardLeft + col * cell, boardTop + row * cell, boardLeft + (col + 1) * cell,
               boardTop + (row + 1) * cell);
  p.Frame(boardLeft - 20, boardTop - 20, boardLeft + 16 * cell + 20, boardTop + 8 * cell + 20, 8);

  if (!p.ok() && error) *error = p.error;
  return p.ok();
}

}  // namespace tova::demo
