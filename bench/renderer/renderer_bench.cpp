// Band renderer on whole A4 pages at 600 dpi (66 bands of 104 rows, 4960 pixels wide). The lists
// of each page are built once the way the graphics driver writes them (registers, relative forms,
// glyph runs, one list per band, primitives cut at band edges); each iteration then renders the page
// band by band: clear the band, write the band's resources and lists, execute.
// The renderer is the deliverable TOVM2RDN, loaded by name and driven through its exports as the
// graphics driver drives it.
// Beside them: a plain memset and memcpy of the same page, and one band-sized transfer (a list
// drawing one bitmap over the band) beside a memcpy of the same bytes. Run: renderer_bench --benchmark_repetitions=9
// --benchmark_report_aggregates_only=true (median and min of nine runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "renderer/hre.h"
#include "renderer/rpl_builder.h"
#include "win/module.h"

namespace {

using namespace tova::rpl;

constexpr int kWidth = 4960;
constexpr int kBandRows = 104;
constexpr int kBands = 66;
constexpr int kPageRows = kBands * kBandRows;
constexpr int kRowBytes = ((kWidth + 31) >> 3) & ~3;
constexpr std::size_t kPageBytes = std::size_t(kRowBytes) * kPageRows;
constexpr std::size_t kBandBytes = std::size_t(kRowBytes) * kBandRows;

// ---- The renderer's exports ----------------------------------------------------------------------

struct Renderer {
  PFN_hHREOpen open = nullptr;
  PFN_uiHREClose close = nullptr;
  PFN_uiHREWrite write = nullptr;
  PFN_uiHREExecute execute = nullptr;
  bool loaded() const { return open && close && write && execute; }
};

const Renderer& Api() {
  static const Renderer api = [] {
    Renderer r;
    if (HMODULE m = LoadLibraryW(kRendererFileName)) {
      r.open = reinterpret_cast<PFN_hHREOpen>(GetProcAddress(m, "hHREOpen"));
      r.close = reinterpret_cast<PFN_uiHREClose>(GetProcAddress(m, "uiHREClose"));
      r.write = reinterpret_cast<PFN_uiHREWrite>(GetProcAddress(m, "uiHREWrite"));
      r.execute = reinterpret_cast<PFN_uiHREExecute>(GetProcAddress(m, "uiHREExecute"));
    }
    return r;
  }();
  return api;
}

// ---- A list writer with the driver's registers ---------------------------------------------------

class Writer {
 public:
  explicit Writer(int band) : b_(std::uint16_t(band * kBandRows), std::uint16_t(band * kBandRows + kBandRows - 1)) {}

  bool Full(std::size_t more) const {
    return kRplHeaderSize + b_.longCount() * 4 + b_.wordCount() * 2 + b_.byteCount() + more + 50 > 0xFC00;
  }
  void SetRow(int y) {
    FlushRun();
    if (y == row_) return;
    if (y - row_ >= -128 && y - row_ <= 127)
      b_.RowRel(y - row_);
    else
      b_.RowAbs(y);
    row_ = y;
  }
  void SetCol(int x) {
    if (x == col_) return;
    if (x - col_ >= -128 && x - col_ <= 127)
      b_.ColRel(x - col_);
    else
      b_.ColAbs(x);
    col_ = x;
  }
  void SetExt(int e) {
    if (e == ext_) return;
    if (e - ext_ >= -128 && e - ext_ <= 127)
      b_.ExtRel(e - ext_);
    else
      b_.ExtAbs(e);
    ext_ = e;
  }
  void SetRopBrush(std::uint8_t rop, std::uint16_t brush) {
    FlushRun();
    if (rop != rop_ && brush != brush_)
      b_.RopSelectW(rop, brush);
    else if (rop != rop_)
      b_.Rop(rop);
    else if (brush != brush_)
      brush >= 256 ? b_.SelectW(brush) : b_.SelectB(std::uint8_t(brush));
    rop_ = rop;
    brush_ = brush;
  }
  void FillRow(int y, int x1, int x2) {
    FlushRun();
    if (y == row_ && std::abs(x1 - col_) <= 127 && std::abs(x2 - ext_) <= 127) {
      if (x1 == col_ && x2 == ext_)
        b_.Span();
      else
        b_.SpanRel(x1 - col_, x2 - ext_);
    } else {
      SetRow(y);
      SetCol(x1);
      SetExt(x2);
      b_.Span();
    }
    col_ = x1;
    ext_ = x2;
    row_ = y + 1;
  }
  void Line(int x1, int y1, int x2, int y2) {
    SetRow(y1);
    SetCol(x1);
    if (std::abs(y2 - y1) <= 127 && std::abs(x2 - x1) <= 127)
      b_.LineBy(y2 - y1, x2 - x1);
    else
      b_.LineTo(y2, x2);
    row_ = y2;
    col_ = x2;
  }
  void Rect(int y1, int x1, int y2, int x2) {
    SetRow(y1);
    SetCol(x1);
    if (y2 - y1 <= 255 && x2 - x1 <= 255)
      b_.RectB(y2 - y1, x2 - x1);
    else
      b_.RectW(y2 - y1, x2 - x1);
  }
  void InlineBitmap(int x, int y, int width, int height, const Bytes& rows) {
    SetRow(y);
    SetCol(x);
    b_.InlineBitmap(0, std::uint16_t(height), std::uint16_t(width), rows);
  }
  void BitmapRes(int x, int y, std::uint16_t uid) {
    SetRow(y);
    SetCol(x);
    FlushRun();
    uid >= 256 ? b_.SelectW(uid) : b_.SelectB(std::uint8_t(uid));
    b_.BitmapRes();
  }
  // A glyph joins the open run when the set is the same and both moves fit a signed byte.
  void Glyph(std::uint16_t set, std::uint8_t index, int y, int x) {
    const bool joins = !run_.empty() && set == glyphSet_ && run_.size() < 255 && std::abs(y - row_) <= 127 &&
                       std::abs(x - col_) <= 127;
    if (!joins) {
      FlushRun();
      if (set != glyphSet_) set >= 256 ? b_.SelectW(set) : b_.SelectB(std::uint8_t(set));
      glyphSet_ = set;
      SetRow(y);
      SetCol(x);
      run_.push_back({0, 0, index});
    } else {
      run_.push_back({y - row_, x - col_, index});
      row_ = y;
      col_ = x;
    }
  }
  Object Finish() {
    FlushRun();
    return b_.Finish();
  }

 private:
  void FlushRun() {
    if (run_.empty()) return;
    b_.GlyphRun(run_);
    run_.clear();
  }

  ListBuilder b_;
  int row_ = -300, col_ = -300, ext_ = -300;
  std::uint8_t rop_ = 0x88;
  std::uint16_t brush_ = kBlackBrush, glyphSet_ = 0xFFFF;
  std::vector<ListBuilder::RunGlyph> run_;
};

// ---- A page: its resources and the lists of each band ---------------------------------------------

struct Page {
  std::vector<Object> resources;                   // written before every band
  std::vector<std::vector<Object>> bandResources;  // written before their band only
  std::vector<std::vector<Object>> lists;
  std::vector<std::vector<std::vector<FRAMEtag>>> gathers;  // per band: resources, then lists

  void Gather() {
    gathers.assign(kBands, {});
    for (int b = 0; b < kBands; ++b) {
      for (auto& o : resources) gathers[b].push_back(o.Gather());
      if (!bandResources.empty())
        for (auto& o : bandResources[b]) gathers[b].push_back(o.Gather());
      for (auto& o : lists[b]) gathers[b].push_back(o.Gather());
    }
  }
};

class PageWriter {
 public:
  PageWriter() : writers_(kBands) {
    for (int b = 0; b < kBands; ++b) writers_[b].emplace_back(b);
  }
  Writer& At(int band, std::size_t more = 16) {
    if (writers_[band].back().Full(more)) writers_[band].emplace_back(band);
    return writers_[band].back();
  }
  Writer& AtRow(int y, std::size_t more = 16) { return At(y / kBandRows, more); }
  void Finish(Page& p) {
    p.lists.assign(kBands, {});
    for (int b = 0; b < kBands; ++b)
      for (auto& w : writers_[b]) p.lists[b].push_back(w.Finish());
    p.Gather();
  }

  // Scan conversion of a polygon (even-odd, pixel centres) into spans.
  void FillPolygon(const std::vector<std::pair<double, double>>& pts, std::uint8_t rop, std::uint16_t brush) {
    double ymin = 1e9, ymax = -1e9;
    for (auto& p : pts) ymin = std::min(ymin, p.second), ymax = std::max(ymax, p.second);
    std::vector<double> xs;
    for (int y = std::max(0, int(std::ceil(ymin - 0.5))); y < std::min(kPageRows, int(std::ceil(ymax - 0.5))); ++y) {
      const double yc = y + 0.5;
      xs.clear();
      for (std::size_t i = 0; i < pts.size(); ++i) {
        auto [x0, y0] = pts[i];
        auto [x1, y1] = pts[(i + 1) % pts.size()];
        if ((y0 <= yc) != (y1 <= yc)) xs.push_back(x0 + (yc - y0) * (x1 - x0) / (y1 - y0));
      }
      std::sort(xs.begin(), xs.end());
      for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
        const int a = std::clamp(int(std::ceil(xs[i] - 0.5)), 0, kWidth),
                  b = std::clamp(int(std::ceil(xs[i + 1] - 0.5)), 0, kWidth);
        if (b <= a) continue;
        Writer& w = AtRow(y);
        w.SetRopBrush(rop, brush);
        w.FillRow(y, a, b);
      }
    }
  }

  // A one-pixel line, cut at band edges like the driver's clipped segments.
  void Line(int x0, int y0, int x1, int y1) {
    if (y0 > y1) std::swap(x0, x1), std::swap(y0, y1);
    for (int b = y0 / kBandRows; b <= y1 / kBandRows; ++b) {
      const int top = std::max(y0, b * kBandRows), bottom = std::min(y1, b * kBandRows + kBandRows - 1);
      auto xAt = [&](int y) { return y1 == y0 ? x0 : x0 + int(std::lround(double(x1 - x0) * (y - y0) / (y1 - y0))); };
      Writer& w = At(b);
      w.SetRopBrush(0xF0, kBlackBrush);
      w.Line(top == y0 ? x0 : xAt(top), top, bottom == y1 ? x1 : xAt(bottom), bottom);
    }
  }

  void Rect(int top, int left, int bottom, int right, std::uint16_t brush) {
    for (int b = top / kBandRows; b <= (bottom - 1) / kBandRows; ++b) {
      const int t = std::max(top, b * kBandRows), e = std::min(bottom, (b + 1) * kBandRows);
      Writer& w = At(b);
      w.SetRopBrush(0xF0, brush);
      w.Rect(t, left, e, right);
    }
  }

 private:
  std::vector<std::vector<Writer>> writers_;
};

// 8 x 8 ordered-dither thresholds (0 to 63).
int Bayer(int r, int c) {
  static const int m[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                              {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                              {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                              {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  return m[r % 8][c % 8];
}

// A brush of `level` of 64 pixels black.
std::array<std::uint8_t, kBrushPatternBytes> Gray(int level) {
  std::array<std::uint8_t, kBrushPatternBytes> p{};
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c)
      if (Bayer(r, c) < level) p[std::size_t(4 * r + c / 8)] |= std::uint8_t(0x80 >> (c % 8));
  return p;
}

// Glyph shapes with stems and bars, about a quarter ink, of the given size.
Glyph MakeGlyph(int rows, int width, int seed) {
  Glyph g{std::uint16_t(rows), std::uint16_t(width), Bytes(GlyphBitsBytes(std::uint32_t(rows), std::uint32_t(width)))};
  const int stem = std::max(3, width / 7), words = int(RowWords(std::uint32_t(width)));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c) {
      const bool ink = c < stem || (c >= width - stem && (r + seed) % 5 != 0) || r < stem / 2 + 1 ||
                       std::abs(r - rows / 2 - seed % 7) < stem / 2;
      if (ink) g.bits[std::size_t(4 * words * r + c / 8)] |= std::uint8_t(0x80 >> (c % 8));
    }
  return g;
}

// ---- The three pages ------------------------------------------------------------------------------

// (a) A heading and 60 lines of 11-point type (an em of 92 pixels, 108 pixels between lines).
Page TextPage() {
  Page page;
  std::vector<Glyph> body, heading;
  std::vector<int> bodyAscent, headingAscent;
  for (int i = 0; i < 95; ++i) {
    const int kind = i % 3;  // x-height, cap height, descender
    const int rows = kind == 0 ? 46 : kind == 1 ? 66 : 86;
    body.push_back(MakeGlyph(rows, 24 + (i * 7) % 34, i));
    bodyAscent.push_back(kind == 2 ? 46 : rows);
  }
  for (int i = 0; i < 40; ++i) {
    heading.push_back(MakeGlyph(150, 70 + (i * 11) % 60, i));
    headingAscent.push_back(150);
  }
  page.resources.push_back(GlyphSetObject(10, body));
  page.resources.push_back(GlyphSetObject(11, heading));
  PageWriter pw;
  auto place = [&](std::uint16_t set, const std::vector<Glyph>& glyphs, const std::vector<int>& ascent, int baseline,
                   int chars, int gap, unsigned seed) {
    std::mt19937 rng(seed);
    int x = 600;
    for (int n = 0; n < chars && x < kWidth - 600; ++n) {
      const auto index = std::uint8_t(rng() % glyphs.size());
      const int top = baseline - ascent[index];
      for (int b = top / kBandRows; b <= (top + glyphs[index].rows - 1) / kBandRows; ++b)
        pw.At(b).Glyph(set, index, top, x);
      x += glyphs[index].width + gap + (n % 6 == 5 ? 28 : 0);
    }
  };
  place(11, heading, headingAscent, 300, 28, 14, 1);
  for (int line = 0; line < 60; ++line) place(10, body, bodyAscent, 500 + 106 * line, 200, 6, 100 + unsigned(line));
  pw.Finish(page);
  return page;
}

// (b) Four gray rectangles, 400 filled and outlined polygons, 1000 short lines 0.1 to 2.1 points
// wide, 30 circles and a 2500 x 2500-dot halftoned image.
Page GraphicsPage() {
  Page page;
  const std::uint16_t grays[3] = {100, 101, 102};
  page.resources.push_back(BrushObject(100, Gray(16)));
  page.resources.push_back(BrushObject(101, Gray(32)));
  page.resources.push_back(BrushObject(102, Gray(48)));
  PageWriter pw;
  std::mt19937 rng(4242);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };

  pw.Rect(300, 400, 1300, 2300, grays[0]);
  pw.Rect(300, 2600, 1300, 4500, grays[1]);
  pw.Rect(1500, 400, 2400, 2300, grays[2]);
  pw.Rect(1500, 2600, 2400, 4500, grays[0]);

  // The halftoned image: an ordered dither of a radial gradient, 79 words per row.
  const int imgX = 1230, imgY = 3900, imgSide = 2500, imgWords = int(RowWords(imgSide));
  std::vector<Bytes> imageRows(imgSide, Bytes(std::size_t(imgWords) * 4));
  for (int r = 0; r < imgSide; ++r)
    for (int c = 0; c < imgSide; ++c) {
      const int level = int(64 * (1 - std::hypot(r - 1250.0, c - 1250.0) / 1768.0));
      if (Bayer(r, c) < level) imageRows[std::size_t(r)][std::size_t(c / 8)] |= std::uint8_t(0x80 >> (c % 8));
    }
  for (int b = imgY / kBandRows; b <= (imgY + imgSide - 1) / kBandRows; ++b) {
    const int top = std::max(imgY, b * kBandRows), end = std::min(imgY + imgSide, (b + 1) * kBandRows);
    Bytes rows;
    for (int r = top; r < end; ++r)
      rows.insert(rows.end(), imageRows[std::size_t(r - imgY)].begin(), imageRows[std::size_t(r - imgY)].end());
    Writer& w = pw.At(b, rows.size() + 16);
    w.SetRopBrush(0xCC, kBlackBrush);
    w.InlineBitmap(imgX, top, imgSide, end - top, rows);
  }

  for (int i = 0; i < 400; ++i) {
    const int n = 3 + i % 7;
    const double cx = uni(300, kWidth - 300), cy = uni(300, kPageRows - 300), radius = uni(60, 260);
    std::vector<std::pair<double, double>> pts;
    for (int k = 0; k < n; ++k) {
      const double a = 2 * M_PI * k / n + uni(-0.3, 0.3), r = radius * uni(0.6, 1.0);
      pts.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    pw.FillPolygon(pts, 0xF0, grays[i % 3]);
    for (int k = 0; k < n; ++k) {
      auto [x0, y0] = pts[std::size_t(k)];
      auto [x1, y1] = pts[std::size_t((k + 1) % n)];
      pw.Line(int(x0), int(y0), int(x1), int(y1));
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const double x = uni(200, kWidth - 200), y = uni(200, kPageRows - 200), a = uni(0, M_PI), len = uni(30, 300);
    const double widthPx = uni(0.1, 2.1) * 600 / 72;
    const double dx = std::cos(a) * len, dy = std::sin(a) * len;
    if (widthPx <= 1.5) {
      pw.Line(int(x), int(y), int(x + dx), int(y + dy));
    } else {
      const double nx = -std::sin(a) * widthPx / 2, ny = std::cos(a) * widthPx / 2;
      pw.FillPolygon({{x + nx, y + ny}, {x + dx + nx, y + dy + ny}, {x + dx - nx, y + dy - ny}, {x - nx, y - ny}}, 0xF0,
                     kBlackBrush);
    }
  }
  for (int i = 0; i < 30; ++i) {
    const int cx = int(uni(500, kWidth - 500)), cy = int(uni(500, kPageRows - 500)), r = int(uni(100, 400)), t = 8;
    for (int y = cy - r; y < cy + r; ++y) {
      const double dy = y + 0.5 - cy;
      const int a = int(std::sqrt(double(r) * r - dy * dy));
      Writer& w = pw.AtRow(y);
      w.SetRopBrush(0xF0, kBlackBrush);
      if (std::abs(dy) < r - t) {
        const int b = int(std::sqrt(double(r - t) * (r - t) - dy * dy));
        w.FillRow(y, cx - a, cx - b);
        w.FillRow(y, cx + b, cx + a);
      } else {
        w.FillRow(y, cx - a, cx + a);
      }
    }
  }
  pw.Finish(page);
  return page;
}

// (c) Every band covered by two bitmap resources drawn with SRCCOPY, at odd bit offsets.
Page BitmapPage() {
  Page page;
  page.bandResources.assign(kBands, {});
  std::mt19937 rng(99);
  PageWriter pw;
  const int half = kWidth / 2;
  for (int b = 0; b < kBands; ++b) {
    for (int part = 0; part < 2; ++part) {
      const std::uint8_t skip = part ? 5 : 3;
      const auto uid = std::uint16_t(200 + part);
      Bytes bits(BitmapRowBytes(skip, half) * kBandRows);
      for (auto& x : bits) x = std::uint8_t(rng());
      page.bandResources[std::size_t(b)].push_back(BitmapObject(uid, skip, kBandRows, half, bits));
      Writer& w = pw.At(b);
      w.SetRopBrush(0xCC, kBlackBrush);
      w.BitmapRes(part * half - skip, b * kBandRows, uid);
    }
  }
  pw.Finish(page);
  return page;
}

// Renders the page band by band; false when any call fails. With `sum`, the bands' bytes are folded
// into a checksum (FNV-1a over 64-bit words, band by band).
bool RenderPage(const Page& page, std::vector<std::uint8_t>& band, std::uint64_t* sum = nullptr) {
  const Renderer& hre = Api();
  HANDLE h = hre.open(5);
  if (!h) return false;
  const BITMAP bm{0, kWidth, kBandRows, kRowBytes, 1, 1, band.data()};
  bool ok = true;
  for (int b = 0; b < kBands; ++b) {
    std::memset(band.data(), 0, band.size());
    for (const auto& g : page.gathers[std::size_t(b)]) ok &= hre.write(h, g.data(), UINT(g.size())) == HRE_OK;
    RECT rows{};
    ok &= hre.execute(h, &bm, &rows) == HRE_EXECUTED && rows.top == b * kBandRows;
    benchmark::DoNotOptimize(band.data());
    if (sum)
      for (std::size_t i = 0; i < band.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, band.data() + i, 8);
        *sum = (*sum ^ w) * 0x100000001B3ull;
      }
  }
  ok &= hre.close(h) == HRE_OK;
  return ok;
}

// The checksums of the pages as the renderer drew them when the benchmark was written; a change that
// moves a pixel fails the benchmark.
constexpr std::uint64_t kTextSum = 0xa2d122ea0bddcb65, kGraphicsSum = 0xd4b58676ff0b94b6,
                        kBitmapSum = 0x1eae37b599180d15;

void PageCounters(benchmark::State& state) {
  state.counters["pages/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPageBytes));
}

// A memcpy of one page, timed once per benchmark beside the page (best of a few), for the ratio.
double PageMemcpySeconds() {
  static const double seconds = [] {
    std::vector<std::uint8_t> from(kPageBytes, 0x5A), to(kPageBytes);
    double best = 1e9;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), to.size());
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

void RunPage(benchmark::State& state, const Page& page, std::uint64_t expected) {
  if (!Api().loaded()) return state.SkipWithError("TOVM2RDN or one of its exports not found");
  std::vector<std::uint8_t> band(kBandBytes);
  std::uint64_t sum = 0xCBF29CE484222325ull;
  if (!RenderPage(page, band, &sum)) return state.SkipWithError("a renderer call failed");
  if (sum != expected) {
    static char message[80];
    std::snprintf(message, sizeof message, "page checksum %016llx, expected %016llx", (unsigned long long)sum,
                  (unsigned long long)expected);
    return state.SkipWithError(message);
  }
  bool ok = true;
  for (auto _ : state) ok &= RenderPage(page, band);
  if (!ok) return state.SkipWithError("a renderer call failed");
  PageCounters(state);
  // Page time over the time of a memcpy of the same page measured in this run.
  state.counters["x_memcpy"] = benchmark::Counter(
      PageMemcpySeconds(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TextPage(benchmark::State& state) {
  static const Page page = TextPage();
  RunPage(state, page, kTextSum);
}

void BM_GraphicsPage(benchmark::State& state) {
  static const Page page = GraphicsPage();
  RunPage(state, page, kGraphicsSum);
}

void BM_BitmapPage(benchmark::State& state) {
  static const Page page = BitmapPage();
  RunPage(state, page, kBitmapSum);
}

void BM_PageMemset(benchmark::State& state) {
  std::vector<std::uint8_t> page(kPageBytes);
  for (auto _ : state) {
    std::memset(page.data(), 0, page.size());
    benchmark::DoNotOptimize(page.data());
    benchmark::ClobberMemory();
  }
  PageCounters(state);
}

void BM_PageMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(kPageBytes, 0x5A), to(kPageBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  PageCounters(state);
}

// One band-sized transfer of a bitmap whose rows are 3 bits out of phase under a gray brush (the
// list's raster operation in the argument), and memcpy of its bytes.
void BM_BandTransfer(benchmark::State& state) {
  const Renderer& hre = Api();
  if (!hre.loaded()) return state.SkipWithError("TOVM2RDN or one of its exports not found");
  const auto rop = std::uint8_t(state.range(0));
  std::vector<std::uint8_t> band(kBandBytes);
  const Bytes bits(BitmapRowBytes(3, kWidth) * kBandRows, 0xA5);
  const Object brush = BrushObject(100, Gray(32)), bitmap = BitmapObject(200, 3, kBandRows, kWidth, bits);
  ListBuilder list(0, kBandRows - 1);
  list.Rop(rop).SelectB(100).SelectB(200).RowAbs(0).ColAbs(-3).BitmapRes();
  const Object listObject = list.Finish();
  const auto brushFrames = brush.Gather(), bitmapFrames = bitmap.Gather(), listFrames = listObject.Gather();
  HANDLE h = hre.open(5);
  if (!h) return state.SkipWithError("hHREOpen failed");
  const BITMAP bm{0, kWidth, kBandRows, kRowBytes, 1, 1, band.data()};
  bool ok = hre.write(h, brushFrames.data(), UINT(brushFrames.size())) == HRE_OK &&
            hre.write(h, bitmapFrames.data(), UINT(bitmapFrames.size())) == HRE_OK;
  for (auto _ : state) {
    ok &= hre.write(h, listFrames.data(), UINT(listFrames.size())) == HRE_OK;
    ok &= hre.execute(h, &bm, nullptr) == HRE_EXECUTED;
    benchmark::DoNotOptimize(band.data());
  }
  ok &= hre.close(h) == HRE_OK;
  if (!ok) return state.SkipWithError("a renderer call failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBandBytes));
}

void BM_BandMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> band(kBandBytes), src(kBandBytes, 0xA5);
  for (auto _ : state) {
    std::memcpy(band.data(), src.data(), band.size());
    benchmark::DoNotOptimize(band.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBandBytes));
}

// With --benchmark_repetitions=N each figure also gets its minimum over the repetitions, the one
// least disturbed by other work on the machine.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_TextPage)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_GraphicsPage)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_BitmapPage)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_PageMemset)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_PageMemcpy)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);
BENCHMARK(BM_BandTransfer)
    ->Arg(0xCC)  // SRCCOPY
    ->Arg(0x88)  // SRCAND
    ->Arg(0xB8)  // the brush where the source is black
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Min);
BENCHMARK(BM_BandMemcpy)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

}  // namespace

BENCHMARK_MAIN();
