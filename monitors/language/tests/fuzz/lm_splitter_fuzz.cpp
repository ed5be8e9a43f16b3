// The language monitor's job-stream splitter driven with arbitrary streams: written whole and written
// in pieces of random sizes, it hands the engine the same pages, consumes the same bytes, asks for
// the same job information, and leaves no page buffer, reservation or spool file behind.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "../fake_host.h"
#include "job_stream.h"

namespace {

using tova::lm::JobStream;
using tova::lm::test::FakeHost;

struct Run {
  std::size_t consumed = 0;
  bool ok = true;
};

// Writes `stream` in pieces (the first at least 8 bytes, as a job's first write is); stops at the
// first refused write as the spooler does.
Run Feed(JobStream& s, const std::vector<std::uint8_t>& stream, std::mt19937* random) {
  Run run;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = stream.size() - at;
    if (random) n = std::min<std::size_t>(n, at == 0 ? 8 + (*random)() % 64 : 1 + (*random)() % 200);
    DWORD written = 0;
    std::vector<std::uint8_t> piece(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
    const bool ok = s.Write(piece.data(), DWORD(n), &written);
    if (written > n) std::abort();
    run.consumed += written;
    at += n;
    if (!ok) {
      run.ok = false;
      break;
    }
  }
  return run;
}

void Check(FakeHost& host) {
  if (host.badCommits || host.badFrees) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the job's settings; second: the chunking seed; the rest follows a valid job head.
  const std::uint8_t settings = data[0];
  std::vector<std::uint8_t> stream = {1, 0, 24, 0, 0xCE, 0xDA, 0xDE, 0xFA};
  const std::uint32_t words[4] = {1u + (settings & 3u), (settings >> 2) & 1u, 1u + ((settings >> 3) & 3u),
                                  (settings & 0x40) ? 0x20u : 0u};
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) stream.push_back(std::uint8_t(w >> (8 * i)));
  stream.insert(stream.end(), data + 2, data + size);

  FakeHost whole, pieces;
  whole.queued = pieces.queued = true;
  whole.job = pieces.job = tova::lm::JobFacts{0, 3};
  Run a, b;
  {
    JobStream s(whole);
    a = Feed(s, stream, nullptr);
    Check(whole);
  }
  {
    JobStream s(pieces);
    std::mt19937 random(data[1]);
    b = Feed(s, stream, &random);
    Check(pieces);
  }
  for (FakeHost* h : {&whole, &pieces})
    if (!h->reserved.empty() || !h->openFiles.empty()) std::abort();  // given back at the document's end
  if (a.ok != b.ok || a.consumed != b.consumed) std::abort();
  if (whole.pages != pieces.pages) std::abort();
  if (whole.jobInfo.size() != pieces.jobInfo.size()) std::abort();
  return 0;
}
