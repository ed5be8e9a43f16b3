// The spooler-side half on whole pages: an intermediate stream of A4 600-dpi sheets (592 line bytes x
// 6776 rows, bands of 104 rows) parsed, rendered by TOVM2RDN (bound by name) and compressed into a
// job stream that is thrown away; beside a memcpy of one page's bits in the same run.
//
// Pages: a text page (one glyph set of 80 glyphs of 36 x 84 dots, about 6000 glyphs in lines of 110
// dots, each band's list drawing the glyphs that touch it), and an empty page (null bands only).
// Counters: pages per second; job_bytes is the job stream of one page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "jobstream_format.h"
#include "qpstream_format.h"
#include "renderer/rpl_builder.h"
#include "tova/bytes.h"
#include "umpd/job_block.h"
#include "umpd/qp_parser.h"
#include "win/module.h"

namespace {

using namespace tova::umpd;
namespace js = tova::jobstream;
namespace qp = tova::qpstream;
namespace rpl = tova::rpl;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kStoredWidth = 4735;  // 4736 dots: 592 line bytes
constexpr std::uint32_t kStoredLength = 6775;
constexpr std::uint32_t kRowsPerBand = 104;
constexpr int kGlyphW = 36, kGlyphH = 84;

void Frame(Bytes& s, std::uint16_t type, std::span<const std::uint8_t> body) {
  tova::PutLe16(s, type);
  tova::PutLe16(s, std::uint16_t(body.size()));
  s.insert(s.end(), body.begin(), body.end());
}

void Object(Bytes& s, const rpl::Object& o, std::uint8_t flag, bool list) {
  Bytes head = o.segments[0];
  head[rpl::kHdrFlags] = flag;
  std::vector<FRAMEtag> frames = o.Gather();
  frames[0].data = head.data();
  std::optional<qp::ListGeometry> geometry;
  if (list) geometry = qp::ListGeometry{kStoredWidth + 1, kRowsPerBand};
  const Bytes frame = qp::EncodeDataFrame(frames, geometry);
  s.insert(s.end(), frame.begin(), frame.end());
}

std::uint32_t Bands() { return js::BandCount(kStoredLength, kRowsPerBand); }

// One sheet; `text` draws the text page, otherwise every band is a null band.
Bytes Sheet(bool text) {
  Bytes s;
  auto command = [&](std::span<const std::uint8_t> p) { Frame(s, qp::QP_COMMAND, p); };
  js::BeginPage setup;
  setup.line_bytes = std::uint16_t(js::LineBytesFromStored(kStoredWidth));
  setup.stored_length = std::uint16_t(kStoredLength);
  setup.paper_width = 4960;
  setup.paper_length = 7016;
  command(js::EncodePageInfo({}));
  command(js::EncodeBeginPage(setup));
  command(js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  // Glyph shapes: stems 5 dots thick, a bar or a bowl-like ring, ascenders on some.
  std::vector<rpl::Glyph> glyphs;
  std::mt19937 rng(7);
  for (int i = 0; i < 80; ++i) {
    rpl::Glyph g{kGlyphH, kGlyphW, Bytes(rpl::GlyphBitsBytes(kGlyphH, kGlyphW))};
    auto put = [&](int x, int y) { g.bits[std::size_t(y) * 8 + std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x % 8)); };
    const int kind = int(rng() % 3), top = rng() % 3 ? 24 : 0;
    for (int y = top; y < 60; ++y)
      for (int x = 0; x < kGlyphW; ++x) {
        const bool stem = x >= 3 && x < 8;
        const bool right = kind != 2 && x >= 27 && x < 32 && y >= 24;
        const bool bar = kind == 1 && y >= 24 && y < 29 && x < 32;
        const int dx = x - 17, dy = y - 42;
        const bool ring = kind == 0 && y >= 24 && dx * dx + dy * dy * 2 >= 196 && dx * dx + dy * dy * 2 < 330;
        if (stem || right || bar || ring) put(x, y);
      }
    glyphs.push_back(std::move(g));
  }
  if (text) Object(s, rpl::GlyphSetObject(1, glyphs), 0x80, false);
  for (std::uint32_t band = 0; band < Bands(); ++band) {
    const std::uint32_t first = band * kRowsPerBand, rows = js::BandRows(band, kStoredLength, kRowsPerBand);
    if (!text) {
      const auto nb = qp::EncodeNullBand(std::uint16_t(band), kStoredWidth, rows);
      s.insert(s.end(), nb.begin(), nb.end());
      continue;
    }
    rpl::ListBuilder l(std::uint16_t(first), std::uint16_t(first + rows - 1), band << 16 | (256 + band));
    l.SelectB(1);
    for (std::uint32_t top = 200; top + kGlyphH < kStoredLength - 200; top += 110) {
      if (top + kGlyphH <= first || top >= first + rows) continue;
      l.RowAbs(int(top));
      for (std::uint32_t x = 240, n = 0; x + kGlyphW < kStoredWidth - 240; x += 38, ++n)
        if (n % 9 != 8) l.ColAbs(int(x)).GlyphB(std::uint8_t((x * 7 + top) % 80));
    }
    Object(s, l.Finish(), 0xC0, true);
  }
  const auto end = qp::EncodePageEnd(1);
  s.insert(s.end(), end.begin(), end.end());
  command(js::EncodeHeadOnly(js::KVD_END_PAGE));
  command(js::EncodeJCEndPage(0));
  return s;
}

class CountingPort final : public JobStreamPort {
 public:
  std::size_t bytes = 0;
  bool Write(std::span<const std::uint8_t> data, DWORD*) override {
    bytes += data.size();
    return true;
  }
};

CRITICAL_SECTION section;

void BM_Path(benchmark::State& state) {
  const Bytes sheet = Sheet(state.range(0) == 0);
  static const RendererEntries renderer = RendererEntries::Bind(LoadLibraryW(u"TOVM2RDN.DLL"));
  if (!renderer.complete()) return state.SkipWithError("TOVM2RDN not found");
  CountingPort port;
  JobBlock job(port, section);
  job.Init();
  job.UseRenderer(renderer);
  QpParser parser(job);
  std::size_t pages = 0;
  for (auto _ : state) {
    // The spooler hands the stream over in pieces of 4096 bytes.
    for (std::size_t at = 0; at < sheet.size(); at += 4096)
      parser.Write({sheet.data() + at, std::min<std::size_t>(4096, sheet.size() - at)});
    ++pages;
  }
  if (job.status() != JobStatus::Ok) return state.SkipWithError(job.fault().detail.c_str());
  state.counters["pages_per_s"] = benchmark::Counter(double(pages), benchmark::Counter::kIsRate);
  state.counters["job_bytes"] = double(port.bytes) / double(pages);
  state.counters["stream_bytes"] = double(sheet.size());
  state.SetLabel(state.range(0) == 0 ? "text page" : "empty page");
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t size = std::size_t(js::LineBytesFromStored(kStoredWidth)) * (kStoredLength + 1);
  Bytes a(size, 0x5A), b(size);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), size);
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Path)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
