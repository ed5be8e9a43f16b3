// The band compressor on whole pages, band by band as the spooler-side half runs it, beside a memcpy
// of the same page in the same run; the decoder the emulator uses on the same pages.
//
// Pages: a text-like and a graphics-like A4 page at 600 dpi (592 line bytes x 6776 rows, bands of
// 104 rows), the shared real text and graphics pages (4958 x 7017 dots, unpacked into the build
// folder), and any 1-bit PBM page named by the environment variable TOVA_BENCH_PBM.
// Each page is coded and decoded once before it is timed; a page whose decoded code differs fails.
// Counters: bytes_per_second is raw band data; out_bytes is the compressed size of one page;
// memcpy_ms is the best of a few copies of the same page in the same run, x_memcpy the coder's
// wall time a page over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bandcode.h"
#include "emulator/page_image.h"

namespace {

namespace bc = tova::bandcode;
using tova::emulator::PageImage;

constexpr std::uint32_t kLineBytes = 592;
constexpr std::uint32_t kRows = 6776;
constexpr std::uint32_t kRowsPerBand = 104;

PageImage BlankA4() {
  PageImage p;
  p.line_bytes = kLineBytes;
  p.rows = kRows;
  p.bits.assign(std::size_t(kLineBytes) * kRows, 0);
  return p;
}

void SetPixel(PageImage& p, std::uint32_t x, std::uint32_t y) {
  if (x < p.width() && y < p.rows)
    p.bits[std::size_t(y) * p.line_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
}

void Box(PageImage& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  for (std::uint32_t y = y0; y < y0 + h; ++y)
    for (std::uint32_t x = x0; x < x0 + w; ++x) SetPixel(p, x, y);
}

// Text: an 11-point-like page: glyphs of 36 x 84 dots (x-height 36 dots, ascenders and descenders
// 24 dots) with strokes 5 dots thick, bowls and arches; an advance of 38 dots, word spaces, a line
// pitch of 110 dots, paragraphs; about 4500 glyphs on the page.
PageImage TextPage() {
  PageImage p = BlankA4();
  std::mt19937 mt(1);
  auto rng = [&] { return static_cast<int>(mt() % 1000000); };
  constexpr int kGw = 36, kGh = 84, kTop = 24, kBase = 60;  // x-height from row 24 to the baseline at 60
  std::vector<std::vector<bool>> glyphs(80, std::vector<bool>(kGw * kGh));
  for (auto& g : glyphs) {
    auto put = [&](int x, int y) {
      if (x >= 0 && x < kGw && y >= 0 && y < kGh) g[y * kGw + x] = true;
    };
    auto stem = [&](int x, int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int dx = 0; dx < 5; ++dx) put(x + dx, y);
    };
    const int kind = rng() % 4;
    if (kind == 0 || kind == 1) {  // a bowl, as in o, e, c, a
      const int cx = 17, cy = (kTop + kBase) / 2;
      for (int y = kTop; y < kBase; ++y)
        for (int x = 0; x < kGw; ++x) {
          const int d = (x - cx) * (x - cx) * 4 / 3 + (y - cy) * (y - cy) * 2;
          if (d >= 15 * 15 && d <= 20 * 20 && !(kind == 1 && x > cx + 4 && y < cy && y > kTop + 6)) put(x, y);
        }
    } else if (kind == 2) {  // an arch, as in n, m, h
      stem(3, kTop, kBase);
      stem(26, kTop + 8, kBase);
      for (int x = 3; x < 31; ++x)
        for (int y = kTop; y < kTop + 5 + std::abs(x - 17) / 3; ++y) put(x, y + std::abs(x - 17) / 4);
    } else {  // stems and a bar, as in i, l, t, r
      stem(10 + rng() % 10, kTop, kBase);
      if (rng() % 2)
        for (int y = kTop; y < kTop + 5; ++y)
          for (int x = 2; x < 30; ++x) put(x, y);
    }
    if (rng() % 10 < 4) stem(rng() % 2 ? 3 : 26, 0, kBase);   // ascender
    if (rng() % 10 < 1) stem(rng() % 2 ? 3 : 26, kTop, kGh);  // descender
  }
  const std::uint32_t left = 400, right = kLineBytes * 8 - 400;
  std::uint32_t y = 300;
  int line = 0;
  while (y + kGh < kRows - 300) {
    std::uint32_t x = left + (line % 12 == 0 ? 150 : 0);
    const std::uint32_t end = line % 12 == 11 ? left + (right - left) / 2 : right;
    while (x + kGw < end) {
      const int word = 2 + rng() % 8;
      for (int c = 0; c < word && x + kGw < end; ++c, x += 38) {
        const auto& g = glyphs[static_cast<std::size_t>(rng()) % glyphs.size()];
        for (int gy = 0; gy < kGh; ++gy)
          for (int gx = 0; gx < kGw; ++gx)
            if (g[gy * kGw + gx]) SetPixel(p, x + static_cast<std::uint32_t>(gx), y + static_cast<std::uint32_t>(gy));
      }
      x += 26;
    }
    y += line % 12 == 11 ? 220 : 110;
    ++line;
  }
  return p;
}

// Graphics: a dithered gradient, filled discs, hatching and a frame.
PageImage GraphicsPage() {
  PageImage p = BlankA4();
  static const int bayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  const std::uint32_t W = p.width();
  for (std::uint32_t y = 300; y < 2300; ++y)  // gradient across the page
    for (std::uint32_t x = 300; x < W - 300; ++x)
      if (bayer[y % 8][x % 8] < static_cast<int>((x - 300) * 64 / (W - 600))) SetPixel(p, x, y);
  for (int k = 0; k < 6; ++k) {  // discs
    const int cx = 700 + k * 650, cy = 3200 + (k % 2) * 500, r = 250 + k * 20;
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
          SetPixel(p, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  }
  for (std::uint32_t y = 4300; y < 6200; ++y)  // diagonal hatching, 3 dots wide every 24
    for (std::uint32_t x = 300; x < W - 300; ++x)
      if ((x + y) % 24 < 3 || (x + 6000 - y) % 48 < 2) SetPixel(p, x, y);
  Box(p, 200, 200, W - 400, 8);
  Box(p, 200, kRows - 208, W - 400, 8);
  Box(p, 200, 200, 8, kRows - 400);
  Box(p, W - 208, 200, 8, kRows - 400);
  return p;
}

// Compresses the page band by band; returns the bytes of code.
std::size_t CompressPage(const PageImage& page, std::vector<std::uint8_t>& out) {
  std::size_t bytes = 0;
  auto sink = [&](std::span<const std::uint8_t> block) {
    bytes += block.size() + 4;  // with the Video_Data head
    return true;
  };
  for (std::uint32_t r = 0; r < page.rows; r += kRowsPerBand) {
    const std::uint32_t rows = std::min(kRowsPerBand, page.rows - r);
    bc::KVD_Compress(sink, page.bits.data() + std::size_t(r) * page.line_bytes, out, page.line_bytes, rows);
  }
  return bytes + 6;  // the page-end block
}

// A PBM page, or an empty one when the file cannot be read.
PageImage ReadPage(const std::string& path) {
  auto p = tova::emulator::ReadPbmFile(path);
  return p ? *p : PageImage{};
}

std::string SharedPage([[maybe_unused]] const char* name) {
#ifdef TOVA_BANDCODE_PAGES
  return std::string(TOVA_BANDCODE_PAGES) + "/" + name;
#else
  return {};
#endif
}

constexpr int kPages = 5;
const char* Name(int which) {
  static const char* const names[kPages] = {"text", "graphics", "real-text", "real-graphics", "pbm"};
  return names[which];
}

const PageImage& Page(int which) {
  static const PageImage pages[kPages] = {
      TextPage(),
      GraphicsPage(),
      ReadPage(SharedPage("text-a4-600.pbm")),
      ReadPage(SharedPage("graphics-a4-600.pbm")),
      [] {
        const char* path = std::getenv("TOVA_BENCH_PBM");
        return path ? ReadPage(path) : PageImage{};
      }(),
  };
  return pages[which];
}

// Codes the page band by band, decodes the blocks and compares; false when they differ.
bool RoundTrips(const PageImage& page) {
  std::vector<std::uint8_t> out(bc::kOutputBufferSize), bitmap(page.bits.size());
  bc::PageDecoder decoder(bitmap, page.line_bytes, page.rows);
  bool ok = true;
  auto decode = [&](std::span<const std::uint8_t> b) {
    ok = ok && decoder.DecodeBlock(b).error == bc::DecodeError::None;
    return ok;
  };
  for (std::uint32_t r = 0; r < page.rows; r += kRowsPerBand)
    if (bc::KVD_Compress(decode, page.bits.data() + std::size_t(r) * page.line_bytes, out, page.line_bytes,
                         std::min(kRowsPerBand, page.rows - r))
            .status != bc::Status::Ok)
      return false;
  return ok && decoder.full() && bitmap == page.bits;
}

// The best time of a few copies of the page, in ms.
double MemcpyMs(const PageImage& page) {
  std::vector<std::uint8_t> copy(page.bits.size());
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), page.bits.data(), page.bits.size());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(copy.data());
  return best;
}

void BM_Compress(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const PageImage& page = Page(which);
  if (page.bits.empty()) {
    state.SkipWithError("no page (shared pages not unpacked, or TOVA_BENCH_PBM not set to a 1-bit PBM file)");
    return;
  }
  state.SetLabel(Name(which));
  if (!RoundTrips(page)) {
    state.SkipWithError("the page's code does not decode to the page");
    return;
  }
  const double memcpy_ms = MemcpyMs(page);
  std::vector<std::uint8_t> out(bc::kOutputBufferSize);
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bytes = CompressPage(page, out);
    benchmark::DoNotOptimize(bytes);
  }
  const double page_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.bits.size()));
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(page.bits.size()) / static_cast<double>(bytes);
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["memcpy_ms"] = memcpy_ms;
  state.counters["x_memcpy"] = page_ms / memcpy_ms;
}

void BM_Memcpy(benchmark::State& state) {
  const PageImage& page = Page(static_cast<int>(state.range(0)));
  if (page.bits.empty()) {
    state.SkipWithError("no page");
    return;
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  std::vector<std::uint8_t> copy(page.bits.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), page.bits.data(), page.bits.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.bits.size()));
}

void BM_Decode(benchmark::State& state) {
  const PageImage& page = Page(static_cast<int>(state.range(0)));
  if (page.bits.empty()) {
    state.SkipWithError("no page");
    return;
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint8_t> out(bc::kOutputBufferSize);
  auto keep = [&](std::span<const std::uint8_t> b) {
    blocks.emplace_back(b.begin(), b.end());
    return true;
  };
  for (std::uint32_t r = 0; r < page.rows; r += kRowsPerBand)
    bc::KVD_Compress(keep, page.bits.data() + std::size_t(r) * page.line_bytes, out, page.line_bytes,
                     std::min(kRowsPerBand, page.rows - r));
  std::vector<std::uint8_t> bitmap(page.bits.size());
  for (auto _ : state) {
    bc::PageDecoder decoder(bitmap, page.line_bytes, page.rows);
    for (const auto& b : blocks) decoder.DecodeBlock(b);
    benchmark::DoNotOptimize(decoder.rows_done());
  }
  if (bitmap != page.bits) state.SkipWithError("decoded page differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.bits.size()));
}

BENCHMARK(BM_Compress)->DenseRange(0, kPages - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->DenseRange(0, kPages - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->DenseRange(0, kPages - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
