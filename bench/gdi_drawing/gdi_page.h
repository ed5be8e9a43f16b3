// The harness of the benchmarks that print a page from GDI calls to the finished job stream: a
// simulated machine with a VX-20 whose graphics driver TOVM2N is loaded by name, one document of one
// page drawn through the GDI front, and the spooler-side half (parser, band renderer TOVM2RDN,
// band coder) turning the spooled intermediate stream into a job stream, with the renderer's share
// timed through its bound entry points and the job stream counted and checksummed.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "emulator/jobreader.h"
#include "renderer/hre.h"
#include "testbed.h"
#include "tova/test/program_root.h"
#include "umpd/job_block.h"
#include "umpd/qp_parser.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/spooler_job.h"
#include "win/system.h"
#include "win/wingdi.h"

namespace tova::bench {

using Clock = std::chrono::steady_clock;

// A4 at 600 dpi: the printable page in dots.
inline constexpr int kPageWidth = 4736, kPageRows = 6776;

// One machine with both drivers installed: the printer "VX-20" runs TOVM2N while the machine's flavour
// is NT 4.0 (the default here) and TOVM2K (the newer version-3 driver of the same name) while it is
// Windows 2000.
struct Machine {
  bool ok = false;
  std::string error;
  Machine() {
    tova::testbed::UseMachineRoot(tova::test::ProgramRootFolder("bench-gdi"));
    tova::system::SetFlavour(tova::system::Flavour::NT4);
    ok = tova::testbed::InstallVx20({}, &error);
    tova::system::SetFlavour(tova::system::Flavour::W2K);
    ok = ok && tova::testbed::InstallVx20({.printerName = u"VX-20 2000"}, &error);
    tova::system::SetFlavour(tova::system::Flavour::NT4);
  }
};

inline Machine& TheMachine() {
  static Machine m;
  return m;
}

// Seconds spent in a document's phases: the device context made and the document and page started;
// the drawing calls; the page and document ended (the driver's lists spooled) and the context deleted.
struct PageTimes {
  double open = 0, draw = 0, end = 0;
};

// One document of one page on the VX-20, drawn by `draw(dc)` (false when a drawing call failed,
// reported through `drawn`); the spooled job's id, 0 when the document failed. Phase times are
// added to `times` when given.
template <class Draw>
DWORD PrintPage(Draw&& draw, bool* drawn, PageTimes* times = nullptr) {
  const auto t0 = Clock::now();
  HDC dc = CreateDCW(nullptr, u"VX-20", nullptr, nullptr);
  if (!dc) return 0;
  DOCINFOW doc{sizeof(DOCINFOW), u"Benchmark", nullptr, nullptr, 0};
  const int job = StartDocW(dc, &doc);
  bool ok = job > 0 && StartPage(dc) > 0;
  const auto t1 = Clock::now();
  *drawn = ok && draw(dc);
  const auto t2 = Clock::now();
  ok = ok && EndPage(dc) > 0 && EndDoc(dc) > 0;
  DeleteDC(dc);
  if (times) {
    const auto t3 = Clock::now();
    times->open += std::chrono::duration<double>(t1 - t0).count();
    times->draw += std::chrono::duration<double>(t2 - t1).count();
    times->end += std::chrono::duration<double>(t3 - t2).count();
  }
  return ok ? DWORD(job) : 0;
}

// FNV-1a (64 bits) of `data`, going on from `checksum`.
inline constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ull;
inline std::uint64_t Fnv1a(std::span<const std::uint8_t> data, std::uint64_t checksum = kFnvStart) {
  for (std::uint8_t b : data) checksum = (checksum ^ b) * 0x100000001b3ull;
  return checksum;
}

// Shows a job stream's checksum as the case's label.
inline void LabelChecksum(benchmark::State& state, std::uint64_t checksum) {
  char label[40];
  std::snprintf(label, sizeof label, "job stream %016llx", static_cast<unsigned long long>(checksum));
  state.SetLabel(label);
}

// The job stream's bytes counted and checksummed (FNV-1a, 64 bits), thrown away.
class CountingPort final : public tova::umpd::JobStreamPort {
 public:
  std::size_t bytes = 0;
  std::uint64_t checksum = kFnvStart;
  bool Write(std::span<const std::uint8_t> data, DWORD*) override {
    bytes += data.size();
    checksum = Fnv1a(data, checksum);
    return true;
  }
};

// The job stream's bytes kept as written, checksummed (the same FNV-1a) only when asked, so that a
// timed page pays for a copy of its job stream rather than for the checksum.
class KeepingPort final : public tova::umpd::JobStreamPort {
 public:
  std::vector<std::uint8_t> kept;
  bool Write(std::span<const std::uint8_t> data, DWORD*) override {
    kept.insert(kept.end(), data.begin(), data.end());
    return true;
  }
  std::uint64_t Checksum() const { return Fnv1a(kept); }
};

// The band renderer TOVM2RDN, its entry points wrapped so that the time spent in them adds up.
struct TimedRenderer {
  static inline tova::umpd::RendererEntries real;
  static inline double seconds = 0;
  template <auto Member, class... A>
  static auto Timed(A... a) {
    const auto t0 = Clock::now();
    auto r = (real.*Member)(a...);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
  }
  static HANDLE WINAPI Open(DWORD flags) { return Timed<&tova::umpd::RendererEntries::open>(flags); }
  static UINT WINAPI Write(HANDLE h, const FRAMEtag* f, UINT n) {
    return Timed<&tova::umpd::RendererEntries::write>(h, f, n);
  }
  static UINT WINAPI Execute(HANDLE h, const BITMAP* b, RECT* r) {
    return Timed<&tova::umpd::RendererEntries::execute>(h, b, r);
  }
  static UINT WINAPI Close(HANDLE h) { return Timed<&tova::umpd::RendererEntries::close>(h); }
  // The wrapped entries; incomplete when TOVM2RDN is not found.
  static tova::umpd::RendererEntries Entries() {
    static const bool bound = [] {
      real = tova::umpd::RendererEntries::Bind(LoadLibraryW(u"TOVM2RDN.DLL"));
      return real.complete();
    }();
    if (!bound) return {};
    return {Open, Write, Execute, Close};
  }
};

// The spooler-side half on a spooled intermediate stream (its chunks end to end), fed in writes of at
// most 4096 bytes: the job stream goes to `port`. Empty when it succeeded, else the fault.
inline std::string RunSpoolerSide(std::span<const std::vector<BYTE>> chunks, tova::umpd::JobStreamPort& port) {
  static CRITICAL_SECTION section{};  // a zeroed section needs no initialising
  const tova::umpd::RendererEntries renderer = TimedRenderer::Entries();
  if (!renderer.complete()) return "TOVM2RDN not found";
  tova::umpd::JobBlock block(port, section);
  block.Init();
  block.UseRenderer(renderer);
  tova::umpd::QpParser parser(block);
  for (const std::vector<BYTE>& stream : chunks)
    for (std::size_t at = 0; at < stream.size(); at += 4096)
      parser.Write({stream.data() + at, std::min<std::size_t>(4096, stream.size() - at)});
  block.Flush();  // the job's last bytes, as the spooler-side half's end of document writes them
  if (block.status() != tova::umpd::JobStatus::Ok)
    return block.fault().detail.empty() ? "job failed" : block.fault().detail;
  return {};
}

inline std::string RunSpoolerSide(const std::vector<BYTE>& stream, tova::umpd::JobStreamPort& port) {
  return RunSpoolerSide(std::span<const std::vector<BYTE>>(&stream, 1), port);
}

// The spooled intermediate stream of a job as the driver wrote it (a chunk per write), the job then
// let go: what the spooler side reads, without joining it into one copy first.
inline std::vector<std::vector<BYTE>> TakeSpooledChunks(DWORD job) {
  std::vector<std::vector<BYTE>> chunks = std::move(tova::spooler::SpooledJobById(job).chunks);
  tova::spooler::ClearSpooledJobs();
  return chunks;
}

// The spooled intermediate stream of a job, the job then let go.
inline std::vector<BYTE> TakeSpooledJob(DWORD job) {
  std::vector<BYTE> stream = tova::spooler::SpooledJobById(job).Bytes();
  tova::spooler::ClearSpooledJobs();
  return stream;
}

// The Windows 2000/XP way: the page printed through the user-mode driver TOVM2K, which renders and
// compresses in process and spools the job stream itself (no intermediate stream); the stream is
// checked once to read as a whole job of one page and its bytes counted.
template <class Draw>
void Tovm2kPages(benchmark::State& state, Draw&& draw) {
  if (!TheMachine().ok) return state.SkipWithError(TheMachine().error.c_str());
  struct Flavour {
    Flavour() { tova::system::SetFlavour(tova::system::Flavour::W2K); }
    ~Flavour() { tova::system::SetFlavour(tova::system::Flavour::NT4); }
  } w2k;
  std::vector<BYTE> last;
  std::size_t pages = 0, jobBytes = 0;
  for (auto _ : state) {
    bool drawn = false;
    const DWORD job = PrintPage(draw, &drawn);
    if (!job || !drawn) return state.SkipWithError("the page could not be drawn");
    last = TakeSpooledJob(job);
    jobBytes += last.size();
    ++pages;
  }
  const tova::emulator::JobReport report = tova::emulator::ReadJobStream(last, {.keep_pages = false});
  if (!report.ok() || report.pages.size() != 1) return state.SkipWithError("TOVM2K's job stream is not one whole page");
  state.counters["job_bytes"] = double(jobBytes) / double(pages);
  LabelChecksum(state, Fnv1a(last));  // of the last page's job stream
}

}  // namespace tova::bench
