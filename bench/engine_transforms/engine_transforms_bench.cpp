// The engine's page work on the shared real A4 600-dpi pages (text and graphics, 4958 x 7017 dots):
// re-packing the driver's band data into chunks (ParsePageBuffer of a fresh copy of the submitted
// buffer), turning the page by 90 degrees, and lowering it from 600 to 300 dpi (merging line pairs,
// then halving). Each result is decoded once and compared with a reference computed here before
// timing; a page that differs fails, and the label of a transform carries a checksum of its output
// bytes (a faster transform or coder must keep it). Counters: memcpy_ms is the best of a few copies
// of the same bytes in the same run (the submitted buffer for the re-pack, the raw page for the
// transforms), x_memcpy the work's CPU time over it; cpu_ms is the thread's CPU time a page (the
// wall time of a loaded machine runs ahead of it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bandcode.h"
#include "emulator/page_image.h"
#include "engine/page_buffer.h"
#include "engine/page_memory.h"
#include "engine/page_transform.h"
#include "jobstream_format.h"

namespace {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;
using tova::emulator::PageImage;
using namespace tova::engine;

constexpr std::uint32_t kRowsPerBand = 104;

std::string SharedPage([[maybe_unused]] const char* name) {
#ifdef TOVA_BANDCODE_PAGES
  return std::string(TOVA_BANDCODE_PAGES) + "/" + name;
#else
  return {};
#endif
}

// A page at the driver's line width (whole 32-bit words).
PageImage Load(const char* name) {
  auto p = tova::emulator::ReadPbmFile(SharedPage(name));
  if (!p) return {};
  const std::uint32_t W = js::LineBytes(p->width());
  if (W == p->line_bytes) return *p;
  PageImage q;
  q.line_bytes = W;
  q.rows = p->rows;
  q.bits.assign(std::size_t(W) * q.rows, 0);
  for (std::uint32_t y = 0; y < p->rows; ++y)
    std::memcpy(q.bits.data() + std::size_t(y) * W, p->row(y).data(), std::min(W, p->line_bytes));
  return q;
}

const char* Name(int which) { return which == 0 ? "real-text" : "real-graphics"; }
const PageImage& Page(int which) {
  static const PageImage pages[2] = {Load("text-a4-600.pbm"), Load("graphics-a4-600.pbm")};
  return pages[which];
}

template <class T>
void Put(std::vector<std::uint8_t>& out, const T& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The page as the driver's stream holds it: band data in blocks of bands of 104 rows, then "@B".
std::vector<std::uint8_t> Submitted(const PageImage& page) {
  std::vector<std::uint8_t> out;
  js::PageInfo info;
  info.page_format = 9;
  Put(out, js::EncodePageInfo(info));
  js::BeginPage setup;
  setup.line_bytes = static_cast<std::uint16_t>(page.line_bytes);
  setup.stored_length = static_cast<std::uint16_t>(page.rows - 1);
  setup.paper_width = static_cast<std::uint16_t>(page.width());
  setup.paper_length = static_cast<std::uint16_t>(page.rows);
  Put(out, js::EncodeBeginPage(setup));
  Put(out, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  std::vector<std::uint8_t> code(bc::kOutputBufferSize);
  auto sink = [&](std::span<const std::uint8_t> block) {
    Put(out, js::EncodeVideoDataHead(block.size()));
    Put(out, block);
    return true;
  };
  for (std::uint32_t r = 0; r < page.rows; r += kRowsPerBand)
    bc::KVD_Compress(sink, page.bits.data() + std::size_t(r) * page.line_bytes, code, page.line_bytes,
                     std::min(kRowsPerBand, page.rows - r));
  Put(out, js::EncodePageEndBlock());
  Put(out, js::EncodeHeadOnly(js::KVD_END_PAGE));
  Put(out, js::EncodeJCEndPage(0));
  return out;
}

// A submitted buffer copied into a reserved range, as the language monitor hands it over.
PageObject Submit(const std::vector<std::uint8_t>& bytes) {
  PageObject page;
  page.firstPage = 1;
  page.buffer = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE));
  VirtualAlloc(page.buffer, bytes.size(), MEM_COMMIT, PAGE_READWRITE);
  std::memcpy(page.buffer, bytes.data(), bytes.size());
  page.size = page.committed = bytes.size();
  return page;
}

// The page's band data decoded with the band code's page decoder; empty when they do not decode.
PageImage Decode(const PageObject& page) {
  const js::BeginPage setup = *js::DecodeBeginPage({page.BeginPageBytes(), js::begin_page::kSize});
  PageImage img;
  img.line_bytes = setup.line_bytes;
  img.rows = setup.Rows();
  img.bits.assign(std::size_t(img.line_bytes) * img.rows, 0);
  bc::PageDecoder decoder(img.bits, img.line_bytes, img.rows);
  js::PacketReader reader(page.BandData(), {.zero_words = true});
  while (auto p = reader.Next())
    if (!p->IsZeroWord() && decoder.DecodeBlock(p->body()).error != bc::DecodeError::None) return {};
  return decoder.full() ? img : PageImage{};
}

void Set(PageImage& p, std::size_t x, std::size_t y) {
  p.bits[y * p.line_bytes + x / 8] |= std::uint8_t(0x80 >> (x % 8));
}

PageImage RotateReference(const PageImage& s) {
  PageImage o;
  o.line_bytes = (s.rows + 31) / 32 * 4;
  o.rows = s.width();
  o.bits.assign(std::size_t(o.line_bytes) * o.rows, 0);
  for (std::size_t y = 0; y < s.rows; ++y)
    for (std::size_t x = 0; x < s.width(); ++x)
      if (s.Pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))) Set(o, y, s.width() - 1 - x);
  return o;
}

PageImage LowerReference(const PageImage& s) {
  PageImage o;
  o.line_bytes = (s.line_bytes + 7) / 8 * 8 / 2;
  o.rows = (s.rows + 1) / 2;
  o.bits.assign(std::size_t(o.line_bytes) * o.rows, 0);
  for (std::size_t y = 0; y < s.rows; ++y)
    for (std::size_t x = 0; x < s.width(); ++x)
      if (s.Pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))) Set(o, x / 2, y / 2);
  return o;
}

// FNV-1a of the transformed page's bytes: a change of the coder or the transform that keeps the
// pixels but not the bytes shows as another checksum.
std::uint32_t Checksum(const PageObject& page) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < page.size; ++i) h = (h ^ page.buffer[i]) * 16777619u;
  return h;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double BestMemcpyMs(std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(b.data());
  return best;
}

bool Ready(benchmark::State& state, const PageImage& page) {
  if (page.bits.empty()) {
    state.SkipWithError("no page (the shared pages are not unpacked into the build folder)");
    return false;
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  return true;
}

void Report(benchmark::State& state, double totalMs, double cpuMs, double memcpyMs) {
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double ms = totalMs / n;
  state.counters["page_ms"] = ms;
  state.counters["cpu_ms"] = cpuMs / n;
  state.counters["memcpy_ms"] = memcpyMs;
  state.counters["x_memcpy"] = cpuMs / n / memcpyMs;
}

void BM_Repack(benchmark::State& state) {
  const PageImage& image = Page(static_cast<int>(state.range(0)));
  if (!Ready(state, image)) return;
  const std::vector<std::uint8_t> bytes = Submitted(image);
  DirectPageMemory memory;
  {
    PageObject page = Submit(bytes);
    if (ParsePageBuffer(memory, PageFixups{}, page) != ERROR_SUCCESS || !(Decode(page).bits == image.bits)) {
      state.SkipWithError("the re-packed page differs");
      return;
    }
    ReleasePageBuffer(memory, page);
  }
  PageObject page = Submit(bytes);
  double total = 0, cpu = 0;
  for (auto _ : state) {
    std::memcpy(page.buffer, bytes.data(), bytes.size());  // a fresh submitted buffer, not timed
    page.size = bytes.size();
    const double c0 = ThreadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const DWORD e = ParsePageBuffer(memory, PageFixups{}, page);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpu += ThreadCpuMs() - c0;
    state.SetIterationTime(ms / 1000);
    total += ms;
    benchmark::DoNotOptimize(e);
  }
  ReleasePageBuffer(memory, page);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["buffer_bytes"] = static_cast<double>(bytes.size());
  Report(state, total, cpu, BestMemcpyMs(bytes.size()));
}

template <class Work>
void TimeTransform(benchmark::State& state, const PageImage& reference, Work work) {
  const PageImage& image = Page(static_cast<int>(state.range(0)));
  DirectPageMemory memory;
  PageObject page = Submit(Submitted(image));
  if (ParsePageBuffer(memory, PageFixups{}, page) != ERROR_SUCCESS) {
    state.SkipWithError("the page is refused");
    return;
  }
  std::uint32_t checksum = 0;
  {
    PageObject out;
    if (work(memory, page, &out) != ERROR_SUCCESS || !(Decode(out).bits == reference.bits)) {
      state.SkipWithError("the transformed page differs from the reference");
      ReleasePageBuffer(memory, page);
      return;
    }
    checksum = Checksum(out);
    ReleasePageBuffer(memory, out);
  }
  double total = 0, cpu = 0;
  std::size_t outBytes = 0;
  for (auto _ : state) {
    PageObject out;
    const double c0 = ThreadCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const DWORD e = work(memory, page, &out);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpu += ThreadCpuMs() - c0;
    state.SetIterationTime(ms / 1000);
    total += ms;
    outBytes = out.size;
    if (e == ERROR_SUCCESS) ReleasePageBuffer(memory, out);
  }
  ReleasePageBuffer(memory, page);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.bits.size()));
  state.counters["out_bytes"] = static_cast<double>(outBytes);
  char fnv[16];
  std::snprintf(fnv, sizeof fnv, "%08x", checksum);
  state.SetLabel(std::string(Name(static_cast<int>(state.range(0)))) + " fnv " + fnv);
  Report(state, total, cpu, BestMemcpyMs(image.bits.size()));
}

void BM_Rotate(benchmark::State& state) {
  const PageImage& image = Page(static_cast<int>(state.range(0)));
  if (!Ready(state, image)) return;
  TimeTransform(state, RotateReference(image),
                [](PageMemoryService& m, const PageObject& p, PageObject* out) { return RotatePage(m, p, out); });
}

void BM_Lower600To300(benchmark::State& state) {
  const PageImage& image = Page(static_cast<int>(state.range(0)));
  if (!Ready(state, image)) return;
  TimeTransform(state, LowerReference(image), [](PageMemoryService& m, const PageObject& p, PageObject* out) {
    PageObject merged;
    if (DWORD e = LowerResolution(m, p, &merged)) return e;
    const DWORD e = LowerResolution(m, merged, out);
    ReleasePageBuffer(m, merged);
    return e;
  });
}

BENCHMARK(BM_Repack)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lower600To300)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
