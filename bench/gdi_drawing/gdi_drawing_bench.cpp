// A graphics page from drawing calls to the finished job stream: four grey rectangles, 400 filled and
// outlined polygons of 3 to 9 vertices, 1000 lines 0.1 to 2.1 points wide and 30 rings, drawn on an
// A4 600-dpi page through the GDI front into the graphics driver TOVM2N (loaded by name from a
// simulated machine), whose spooled intermediate stream the spooler-side half then parses, renders
// with TOVM2RDN and compresses into a job stream that is thrown away; beside a memcpy of one page.
//
// BM_GdiPage: the whole way per page; counters driver_ms and spooler_side_ms split it. BM_DriverOnly:
// the drawing calls into TOVM2N alone. BM_Tovm2kPage: the same page the Windows 2000/XP way, through
// the user-mode driver TOVM2K, which renders and compresses in process. Checks: every drawing call succeeded, the job
// ended, the job stream is not empty. (Until the driver's drawing entries exist, every call is refused and the
// benchmark reports the refusal instead of a time.)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "gdi_page.h"

namespace {

using namespace tova::bench;

constexpr int kWidth = kPageWidth, kRows = kPageRows;

// The page; false when any drawing call failed.
bool DrawGraphicsPage(HDC dc) {
  bool ok = true;
  std::mt19937 rng(4242);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  HBRUSH greys[3] = {CreateSolidBrush(RGB(191, 191, 191)), CreateSolidBrush(RGB(127, 127, 127)),
                     CreateSolidBrush(RGB(63, 63, 63))};
  SelectObject(dc, GetStockObject(NULL_PEN));
  const RECT rects[4] = {
      {400, 300, 2300, 1300}, {2600, 300, 4500, 1300}, {400, 1500, 2300, 2400}, {2600, 1500, 4500, 2400}};
  for (int i = 0; i < 4; ++i) {
    SelectObject(dc, greys[i % 3]);
    ok &= Rectangle(dc, rects[i].left, rects[i].top, rects[i].right, rects[i].bottom) != FALSE;
  }
  SelectObject(dc, GetStockObject(BLACK_PEN));
  for (int i = 0; i < 400; ++i) {
    const int n = 3 + i % 7;
    const double cx = uni(300, kWidth - 300), cy = uni(300, kRows - 300), radius = uni(60, 260);
    std::vector<POINT> pts;
    for (int k = 0; k < n; ++k) {
      const double a = 2 * std::numbers::pi * k / n + uni(-0.3, 0.3), r = radius * uni(0.6, 1.0);
      pts.push_back({LONG(cx + r * std::cos(a)), LONG(cy + r * std::sin(a))});
    }
    SelectObject(dc, greys[i % 3]);
    ok &= Polygon(dc, pts.data(), n) != FALSE;
  }
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  for (int i = 0; i < 1000; ++i) {
    const double x = uni(200, kWidth - 200), y = uni(200, kRows - 200), a = uni(0, std::numbers::pi),
                 len = uni(30, 300);
    const int width = int(std::lround(uni(0.1, 2.1) * 600 / 72));
    HPEN pen = CreatePen(PS_SOLID, width, 0);
    SelectObject(dc, pen);
    ok &= MoveToEx(dc, int(x), int(y), nullptr) != FALSE;
    ok &= LineTo(dc, int(x + std::cos(a) * len), int(y + std::sin(a) * len)) != FALSE;
    SelectObject(dc, GetStockObject(BLACK_PEN));
    DeleteObject(pen);
  }
  HPEN ring = CreatePen(PS_INSIDEFRAME, 8, 0);
  SelectObject(dc, ring);
  for (int i = 0; i < 30; ++i) {
    const int cx = int(uni(500, kWidth - 500)), cy = int(uni(500, kRows - 500)), r = int(uni(100, 400));
    ok &= Ellipse(dc, cx - r, cy - r, cx + r, cy + r) != FALSE;
  }
  SelectObject(dc, GetStockObject(BLACK_PEN));
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(ring);
  for (HBRUSH b : greys) DeleteObject(b);
  return ok;
}

void BM_GdiPage(benchmark::State& state) {
  if (!TheMachine().ok) return state.SkipWithError(TheMachine().error.c_str());
  CountingPort port;
  double driverSeconds = 0, spoolerSeconds = 0;
  std::size_t pages = 0, streamBytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool drawn = false;
    const DWORD job = PrintPage(DrawGraphicsPage, &drawn);
    if (!job) return state.SkipWithError("the page could not be printed");
    if (!drawn) return state.SkipWithError("the driver refused drawing calls");
    const auto t1 = Clock::now();
    const std::vector<BYTE> stream = TakeSpooledJob(job);
    const std::string fault = RunSpoolerSide(stream, port);
    if (!fault.empty()) return state.SkipWithError(fault.c_str());
    const auto t2 = Clock::now();
    driverSeconds += std::chrono::duration<double>(t1 - t0).count();
    spoolerSeconds += std::chrono::duration<double>(t2 - t1).count();
    streamBytes += stream.size();
    ++pages;
  }
  if (port.bytes == 0) return state.SkipWithError("no job stream");
  state.counters["driver_ms"] = 1000 * driverSeconds / double(pages);
  state.counters["spooler_side_ms"] = 1000 * spoolerSeconds / double(pages);
  state.counters["stream_bytes"] = double(streamBytes) / double(pages);
  state.counters["job_bytes"] = double(port.bytes) / double(pages);
}
BENCHMARK(BM_GdiPage)->Unit(benchmark::kMillisecond);

void BM_DriverOnly(benchmark::State& state) {
  if (!TheMachine().ok) return state.SkipWithError(TheMachine().error.c_str());
  for (auto _ : state) {
    bool drawn = false;
    if (!PrintPage(DrawGraphicsPage, &drawn)) return state.SkipWithError("the page could not be printed");
    if (!drawn) return state.SkipWithError("the driver refused drawing calls");
    tova::spooler::ClearSpooledJobs();
  }
}
BENCHMARK(BM_DriverOnly)->Unit(benchmark::kMillisecond);

void BM_Tovm2kPage(benchmark::State& state) { Tovm2kPages(state, DrawGraphicsPage); }
BENCHMARK(BM_Tovm2kPage)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const std::size_t size = std::size_t(kWidth / 8) * kRows;
  std::vector<std::uint8_t> a(size, 0x5A), b(size);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), size);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
