// A text page and a picture page from GDI calls to the finished job stream, on an A4 600-dpi page
// through the GDI front into the graphics driver TOVM2N (loaded by name from a simulated machine),
// whose spooled intermediate stream the spooler-side half parses, renders with TOVM2RDN and codes
// into a job stream; beside a memcpy of one page (4,011,392 bytes) in the same run.
//
// Text page: a 24-point bold heading and 60 lines of 11-point type in a proportional face ("Arial",
// DejaVu Sans through the face-name map), about 85 characters a line. Picture page: a 1000 x 1000
// 24-bit grey picture (a lit sphere on a gradient) scaled to 2500 x 2500 dots with StretchDIBits and
// halftoned by the driver; BM_PictureGdiHalftoned* the same page with the driver's halftone switch
// off, so that GDI halftones it and hands the driver the 1-bit result.
//
// For each page: BM_<page>Page the whole way (counters front_driver_ms: the GDI calls into TOVM2N
// up to the spooled stream; spooler_side_ms; renderer_ms: inside TOVM2RDN's entries; coder_ms: the
// rest of the spooler side, i.e. parsing, band coding and job-stream writes; memcpy_ms, the best of
// five page copies in the same run, and x_memcpy, the page's time over it), BM_<page>FrontDriver
// the GDI calls alone (open_ms: CreateDC, StartDoc and StartPage, the driver enabled; draw_ms: the
// page's drawing calls through the front into the driver; end_ms: EndPage, EndDoc and DeleteDC, the
// driver's lists spooled), BM_<page>SpoolerSide the spooler-side half alone on the page's spooled
// stream. Every case checks that every drawing call succeeded, the job ended well and the job
// stream's checksum (FNV-1a, low 48 bits in the counter checksum) is the same on every page (the
// job stream is kept as written and checksummed outside the timed part); the first page (FreeType
// rendering the glyphs, once per process) is printed before timing starts.
// BM_<page>Document/10: a document of ten such pages the whole way, page_ms its time per page (the
// document's opening and closing shared by its pages) and x_memcpy that over a page's memcpy.
// Run in the release preset:
//   gdi_text_picture_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gdi_page.h"
#include "win/gdi_dib.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/wingdi_text.h"

namespace {

using namespace tova::bench;

constexpr std::size_t kPageBytes = std::size_t(kPageWidth / 8) * kPageRows;

HFONT MakeFont(const char16_t* face, int points, LONG weight) {
  LOGFONTW lf{};
  lf.lfHeight = -points * 600 / 72;
  lf.lfWeight = weight;
  const std::u16string_view name(face);
  std::copy(name.begin(), name.end(), lf.lfFaceName);
  return CreateFontIndirectW(&lf);
}

// The body text: 60 lines of words drawn from a fixed list.
const std::vector<std::u16string>& BodyLines() {
  static const std::vector<std::u16string> lines = [] {
    const char16_t* words[] = {u"printer", u"page",    u"band",     u"glyph",  u"laser",      u"toner", u"the",
                               u"of",      u"and",     u"driver",   u"stream", u"Quality",    u"paper", u"a",
                               u"render",  u"spooler", u"Halftone", u"dots",   u"resolution", u"job",   u"is",
                               u"to",      u"with",    u"Windows",  u"engine", u"sheet",      u"font",  u"1997,"};
    std::mt19937 rng(11);
    std::vector<std::u16string> out;
    for (int i = 0; i < 60; ++i) {
      std::u16string line;
      while (line.size() < 80) {
        if (!line.empty()) line += u' ';
        line += words[rng() % std::size(words)];
      }
      out.push_back(line + u'.');
    }
    return out;
  }();
  return lines;
}

bool DrawTextPage(HDC dc) {
  bool ok = true;
  HFONT heading = MakeFont(u"Arial", 24, FW_BOLD), body = MakeFont(u"Arial", 11, FW_NORMAL);
  ok &= heading && body;
  HGDIOBJ old = SelectObject(dc, heading);
  const std::u16string_view title = u"Printing a page of text: sixty lines of eleven-point type";
  ok &= TextOutW(dc, 300, 150, title.data(), int(title.size())) != FALSE;
  SelectObject(dc, body);
  int y = 480;
  for (const std::u16string& line : BodyLines()) {
    ok &= TextOutW(dc, 300, y, line.data(), int(line.size())) != FALSE;
    y += 104;
  }
  SelectObject(dc, old);
  DeleteObject(heading);
  DeleteObject(body);
  return ok;
}

constexpr int kPictureSide = 1000, kDots = 2500;

// The picture: a 24-bit bottom-up DIB of grey levels.
struct Picture {
  BITMAPINFO info{};
  std::vector<BYTE> bits;
  Picture() {
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), kPictureSide, kPictureSide, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    const std::size_t stride = ((std::size_t(kPictureSide) * 24 + 31) / 32) * 4;
    bits.assign(stride * kPictureSide, 0);
    for (int y = 0; y < kPictureSide; ++y) {
      BYTE* row = bits.data() + stride * std::size_t(kPictureSide - 1 - y);
      for (int x = 0; x < kPictureSide; ++x) {
        const double u = (x + 0.5) / kPictureSide, v = (y + 0.5) / kPictureSide;
        double level = 210 - 160 * u + 30 * v + 12 * std::sin(40 * u) * std::sin(35 * v);
        const double dx = (u - 0.45) / 0.32, dy = (v - 0.5) / 0.32, r2 = dx * dx + dy * dy;
        if (r2 < 1) level = 15 + 235 * std::max(0.0, -0.45 * dx - 0.55 * dy + 0.70 * std::sqrt(1 - r2));
        const BYTE g = BYTE(std::clamp(std::lround(level), 0L, 255L));
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g;
      }
    }
  }
};

bool DrawPicturePage(HDC dc) {
  static const Picture picture;
  const int left = (kPageWidth - kDots) / 2, top = (kPageRows - kDots) / 2;
  return StretchDIBits(dc, left, top, kDots, kDots, 0, 0, kPictureSide, kPictureSide, picture.bits.data(),
                       &picture.info, DIB_RGB_COLORS, SRCCOPY) != 0;
}

using DrawFn = bool (*)(HDC);

double MemcpyMs() {
  static std::vector<std::uint8_t> a(kPageBytes, 0x5A), b(kPageBytes);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), kPageBytes);
    benchmark::DoNotOptimize(b.data());
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// The spooled stream of one page and the job stream's checksum from it; empty stream on failure
// (with the reason). Also warms the glyph cache and the halftone tables before timing.
struct Prepared {
  std::vector<BYTE> stream;
  std::uint64_t checksum = 0;
  std::string error;
};

Prepared Prepare(DrawFn draw) {
  Prepared p;
  if (!TheMachine().ok) {
    p.error = TheMachine().error;
    return p;
  }
  bool drawn = false;
  const DWORD job = PrintPage(draw, &drawn);
  if (!job || !drawn) {
    p.error = job ? "a drawing call failed" : "the page could not be printed";
    if (job) tova::spooler::ClearSpooledJobs();
    return p;
  }
  p.stream = TakeSpooledJob(job);
  KeepingPort port;
  p.error = RunSpoolerSide(p.stream, port);
  if (p.error.empty() && port.kept.empty()) p.error = "no job stream";
  if (!p.error.empty()) p.stream.clear();
  p.checksum = port.Checksum();
  return p;
}

void SetChecksum(benchmark::State& state, std::uint64_t checksum) {
  state.counters["checksum"] = double(checksum & ((std::uint64_t(1) << 48) - 1));
  LabelChecksum(state, checksum);
}

void WholePage(benchmark::State& state, DrawFn draw) {
  const Prepared first = Prepare(draw);
  if (!first.error.empty()) return state.SkipWithError(first.error.c_str());
  double frontDriver = 0, spoolerSide = 0, renderer = 0;
  std::size_t pages = 0, jobBytes = 0;
  KeepingPort port;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool drawn = false;
    const DWORD job = PrintPage(draw, &drawn);
    if (!job || !drawn) return state.SkipWithError("the page could not be drawn");
    const auto t1 = Clock::now();
    const std::vector<std::vector<BYTE>> stream = TakeSpooledChunks(job);
    port.kept.clear();
    const double rendererBefore = TimedRenderer::seconds;
    const std::string fault = RunSpoolerSide(stream, port);
    const auto t2 = Clock::now();
    if (!fault.empty()) return state.SkipWithError(fault.c_str());
    state.PauseTiming();
    const bool same = port.Checksum() == first.checksum;
    state.ResumeTiming();
    if (!same) return state.SkipWithError("the job stream changed between pages");
    frontDriver += std::chrono::duration<double>(t1 - t0).count();
    spoolerSide += std::chrono::duration<double>(t2 - t1).count();
    renderer += TimedRenderer::seconds - rendererBefore;
    jobBytes += port.kept.size();
    ++pages;
  }
  const double n = double(pages), memcpyMs = MemcpyMs();
  state.counters["front_driver_ms"] = 1000 * frontDriver / n;
  state.counters["spooler_side_ms"] = 1000 * spoolerSide / n;
  state.counters["renderer_ms"] = 1000 * renderer / n;
  state.counters["coder_ms"] = 1000 * (spoolerSide - renderer) / n;
  state.counters["job_bytes"] = double(jobBytes) / n;
  state.counters["memcpy_ms"] = memcpyMs;
  state.counters["x_memcpy"] = 1000 * (frontDriver + spoolerSide) / n / memcpyMs;
  SetChecksum(state, first.checksum);
}

void FrontDriver(benchmark::State& state, DrawFn draw) {
  const Prepared first = Prepare(draw);
  if (!first.error.empty()) return state.SkipWithError(first.error.c_str());
  std::size_t pages = 0;
  PageTimes times;
  for (auto _ : state) {
    bool drawn = false;
    const DWORD job = PrintPage(draw, &drawn, &times);
    if (!job || !drawn) return state.SkipWithError("the page could not be drawn");
    tova::spooler::ClearSpooledJobs();
    ++pages;
  }
  const double n = double(pages), memcpyMs = MemcpyMs();
  state.counters["stream_bytes"] = double(first.stream.size());
  state.counters["open_ms"] = 1000 * times.open / n;
  state.counters["draw_ms"] = 1000 * times.draw / n;
  state.counters["end_ms"] = 1000 * times.end / n;
  state.counters["x_memcpy"] = 1000 * (times.open + times.draw + times.end) / n / memcpyMs;
  state.counters["draw_x_memcpy"] = 1000 * times.draw / n / memcpyMs;
}

void SpoolerSide(benchmark::State& state, DrawFn draw) {
  const Prepared first = Prepare(draw);
  if (!first.error.empty()) return state.SkipWithError(first.error.c_str());
  double renderer = 0, seconds = 0;
  std::size_t pages = 0;
  KeepingPort port;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    port.kept.clear();
    const double before = TimedRenderer::seconds;
    const std::string fault = RunSpoolerSide(first.stream, port);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!fault.empty()) return state.SkipWithError(fault.c_str());
    renderer += TimedRenderer::seconds - before;
    state.PauseTiming();
    const bool same = port.Checksum() == first.checksum;
    state.ResumeTiming();
    if (!same) return state.SkipWithError("the job stream changed between pages");
    ++pages;
  }
  state.counters["renderer_ms"] = 1000 * renderer / double(pages);
  state.counters["coder_ms"] = 1000 * (seconds - renderer) / double(pages);
  state.counters["x_memcpy"] = 1000 * seconds / double(pages) / MemcpyMs();
  SetChecksum(state, first.checksum);
}

// One document of `pages` pages, each drawn by `draw`: the spooled job's id, 0 when the document
// failed (`drawn` false when a drawing call failed).
DWORD PrintDocument(DrawFn draw, int pages, bool* drawn) {
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, nullptr);
  if (!dc) return 0;
  DOCINFOW doc{sizeof(DOCINFOW), u"Benchmark", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &doc);
  bool ok = job > 0;
  *drawn = true;
  for (int i = 0; ok && i < pages; ++i) {
    ok = StartPage(dc) > 0;
    *drawn = *drawn && ok && draw(dc);
    ok = ok && EndPage(dc) > 0;
  }
  ok = ok && EndDoc(dc) > 0;
  DeleteDC(dc);
  return ok ? DWORD(job) : 0;
}

// A document of state.range(0) pages the whole way (GDI calls, spooler side), with the cost per page:
// the document's opening and closing shared by its pages.
void WholeDocument(benchmark::State& state, DrawFn draw) {
  const int pages = int(state.range(0));
  if (!TheMachine().ok) return state.SkipWithError(TheMachine().error.c_str());
  auto once = [&](KeepingPort& port, std::string* fault) {
    bool drawn = false;
    const DWORD job = PrintDocument(draw, pages, &drawn);
    if (!job || !drawn) {
      if (job) tova::spooler::ClearSpooledJobs();
      *fault = "the document could not be drawn";
      return;
    }
    *fault = RunSpoolerSide(TakeSpooledChunks(job), port);
  };
  KeepingPort port;
  std::string fault;
  once(port, &fault);  // glyphs rendered, tables made
  if (!fault.empty()) return state.SkipWithError(fault.c_str());
  const std::uint64_t checksum = port.Checksum();
  double seconds = 0;
  std::size_t documents = 0, jobBytes = 0;
  for (auto _ : state) {
    port.kept.clear();
    const auto t0 = Clock::now();
    once(port, &fault);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!fault.empty()) return state.SkipWithError(fault.c_str());
    state.PauseTiming();
    const bool same = port.Checksum() == checksum;
    state.ResumeTiming();
    if (!same) return state.SkipWithError("the job stream changed between documents");
    jobBytes += port.kept.size();
    ++documents;
  }
  const double perPageMs = 1000 * seconds / double(documents) / pages, memcpyMs = MemcpyMs();
  state.counters["page_ms"] = perPageMs;
  state.counters["job_bytes"] = double(jobBytes) / double(documents);
  state.counters["memcpy_ms"] = memcpyMs;
  state.counters["x_memcpy"] = perPageMs / memcpyMs;
  SetChecksum(state, checksum);
}

// The driver's halftone switch (printer data HALFTONE) off while it lives, so that GDI halftones.
struct GdiHalftones {
  explicit GdiHalftones(bool on) : on_(on) {
    if (on_) Set(u"0");
  }
  ~GdiHalftones() {
    if (on_) Set(u"1");
  }
  static void Set(const char16_t* value) {
    if (!TheMachine().ok) return;
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
    if (!OpenPrinterW(u"VX-20", &printer, &admin)) return;
    SetPrinterDataW(printer, u"HALFTONE", REG_SZ, reinterpret_cast<const BYTE*>(value),
                    DWORD(2 * (std::char_traits<char16_t>::length(value) + 1)));
    ClosePrinter(printer);
  }
  bool on_;
};

void BM_TextPage(benchmark::State& state) { WholePage(state, DrawTextPage); }
void BM_TextFrontDriver(benchmark::State& state) { FrontDriver(state, DrawTextPage); }
void BM_TextSpoolerSide(benchmark::State& state) { SpoolerSide(state, DrawTextPage); }
void BM_PicturePage(benchmark::State& state) { WholePage(state, DrawPicturePage); }
void BM_PictureFrontDriver(benchmark::State& state) { FrontDriver(state, DrawPicturePage); }
void BM_PictureSpoolerSide(benchmark::State& state) { SpoolerSide(state, DrawPicturePage); }
void BM_PictureGdiHalftonedPage(benchmark::State& state) {
  GdiHalftones gdi(true);
  WholePage(state, DrawPicturePage);
}
void BM_PictureGdiHalftonedFrontDriver(benchmark::State& state) {
  GdiHalftones gdi(true);
  FrontDriver(state, DrawPicturePage);
}
void BM_TextDocument(benchmark::State& state) { WholeDocument(state, DrawTextPage); }
void BM_PictureDocument(benchmark::State& state) { WholeDocument(state, DrawPicturePage); }
void BM_Tovm2kTextPage(benchmark::State& state) { Tovm2kPages(state, DrawTextPage); }
void BM_Tovm2kPicturePage(benchmark::State& state) { Tovm2kPages(state, DrawPicturePage); }
BENCHMARK(BM_TextPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFrontDriver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextSpoolerSide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicturePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureFrontDriver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureSpoolerSide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureGdiHalftonedPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureGdiHalftonedFrontDriver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextDocument)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureDocument)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tovm2kTextPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tovm2kPicturePage)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> a(kPageBytes, 0x5A), b(kPageBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kPageBytes);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kPageBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
