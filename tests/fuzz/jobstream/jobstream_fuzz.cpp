// Fuzz target: the job-stream reader and the band code.
// The first input byte picks what the rest is:
//   mode 0  a raw job stream, fed in pieces;
//   mode 1  band data blocks inside a valid job and page frame (reaches the band decoder through the
//           reader even without a corpus); the second and third bytes give line bytes and rows;
//   mode 2  a band bitmap: compress it and decode it again; the two must agree;
//   mode 3  raw band data for the page decoder.
// Bits 2..7 of the first byte give the piece size for the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bandcode.h"
#include "emulator/jobreader.h"
#include "jobstream_format.h"

namespace {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;

void Append(std::vector<std::uint8_t>& s, std::span<const std::uint8_t> b) { s.insert(s.end(), b.begin(), b.end()); }

void ReadStream(std::span<const std::uint8_t> stream, std::size_t piece) {
  tova::emulator::JobOptions o;
  o.max_line_bytes = 256;
  o.max_rows = 1024;
  tova::emulator::JobReader reader(o);
  for (std::size_t i = 0; i < stream.size(); i += piece)
    reader.Feed(stream.subspan(i, std::min(piece, stream.size() - i)));
  reader.Finish();
  (void)tova::emulator::FormatReport(reader.report());
}

std::vector<std::uint8_t> FramedJob(std::span<const std::uint8_t> d) {
  std::vector<std::uint8_t> s;
  if (d.size() < 2) return s;
  js::BeginPage setup;
  setup.line_bytes = static_cast<std::uint16_t>(4 * (1 + d[0] % 16));
  setup.stored_length = d[1] % 64;
  setup.paper_width = 600;
  setup.paper_length = 600;
  d = d.subspan(2);
  Append(s, js::EncodeBeginJob({}));
  Append(s, js::EncodePageInfo({}));
  Append(s, js::EncodeBeginPage(setup));
  Append(s, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  // Blocks: a length byte, then that many data bytes.
  while (!d.empty()) {
    const std::size_t n = std::min<std::size_t>(d[0], d.size() - 1);
    Append(s, js::EncodeVideoDataHead(n));
    Append(s, d.subspan(1, n));
    d = d.subspan(1 + n);
  }
  Append(s, js::EncodePageEndBlock());
  Append(s, js::EncodeHeadOnly(js::KVD_END_PAGE));
  Append(s, js::EncodeJCEndPage(0));
  Append(s, js::EncodeHeadOnly(js::KVD_END_JOB));
  return s;
}

void RoundTrip(std::span<const std::uint8_t> d) {
  if (d.empty()) return;
  const std::size_t W = 1 + d[0] % 96;
  d = d.subspan(1);
  const std::size_t rows = d.size() / W;
  if (rows == 0) return;
  std::vector<std::vector<std::uint8_t>> blocks;
  auto sink = [&](std::span<const std::uint8_t> b) {
    blocks.emplace_back(b.begin(), b.end());
    return true;
  };
  std::vector<std::uint8_t> out(bc::kOutputBufferSize);
  if (bc::KVD_Compress(sink, d.data(), out, W, rows).status != bc::Status::Ok) __builtin_trap();
  std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  std::vector<std::uint8_t> back(W * rows);
  if (bc::DecodeBand(spans, W, rows, back) != bc::DecodeError::None) __builtin_trap();
  if (std::memcmp(back.data(), d.data(), back.size()) != 0) __builtin_trap();
}

void DecodeRaw(std::span<const std::uint8_t> d) {
  if (d.size() < 2) return;
  const std::size_t W = 1 + d[0] % 64, rows = 1 + d[1] % 64;
  std::vector<std::uint8_t> page(W * rows);
  bc::PageDecoder decoder(page, W, rows);
  (void)decoder.DecodeBlock(d.subspan(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t piece = 1 + (mode >> 2);
  switch (mode & 3) {
    case 0: ReadStream(rest, piece); break;
    case 1: {
      const auto job = FramedJob(rest);
      ReadStream(job, piece);
      break;
    }
    case 2: RoundTrip(rest); break;
    default: DecodeRaw(rest); break;
  }
  return 0;
}
