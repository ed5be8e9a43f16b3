// Pages of a VX-20 job stream (stream_pages.h).
#include "stream_pages.h"

#include "jobstream_format.h"
#include "tova/bytes.h"

namespace tova::demo {

namespace js = tova::jobstream;

namespace {

// Whether the job prints each page of the stream once, in the stream's order.
bool OnePrintPerPage(std::span<const std::uint8_t> beginJob) {
  // The packet's declared length may stop short of these fields, so it is checked before the
  // loads.
  if (beginJob.size() < js::begin_job::kSize) return false;
  const std::uint32_t copies = LoadLe32(beginJob.data() + js::begin_job::kCopies);
  const std::uint32_t duplex = LoadLe32(beginJob.data() + js::begin_job::kDuplex);
  const std::uint32_t features = LoadLe32(beginJob.data() + js::begin_job::kFeatures);
  // A count of 0 passes like 1.
  return copies <= 1 && duplex != 2 && duplex != 3 && !(features & js::begin_job::FEATURE_REVERSE);
}

}  // namespace

std::optional<spooler::StreamPages> JobStreamPages(std::span<const std::uint8_t> stream) {
  spooler::StreamPages pages;
  bool job = false, inPage = false;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t left = stream.size() - at;
    if (left < 2) return std::nullopt;
    // Only the two bytes of the kind are read here, so a zero word may end the stream without a
    // full header.
    const std::uint16_t kind = LoadLe16(stream.data() + at + js::kHeadKind);
    if (kind == 0) {  // a zero word stands alone
      at += 2;
      continue;
    }
    if (left < js::kHeadSize) return std::nullopt;
    const std::uint16_t length = LoadLe16(stream.data() + at + js::kHeadLength);
    // The length counts the header too; a length of 0 would leave the loop at the same offset
    // forever.
    if (length < js::kHeadSize || length > left) return std::nullopt;
    switch (kind) {
      case js::KVD_BEGIN_JOB:
        if (!OnePrintPerPage(stream.subspan(at, length))) return std::nullopt;
        job = true;
        break;
      case js::KVD_PAGE_INFO:
        if (!job || inPage) return std::nullopt;
        pages.starts.push_back(at);
        inPage = true;
        break;
      case js::KVD_JC_END_PAGE:
        if (!inPage) return std::nullopt;
        inPage = false;
        // Each page overwrites the end, so the last one stands: pages starting at 100 and 500,
        // with the last end packet of 8 bytes at 892, give starts {100, 500} and end 900.
        pages.end = at + length;
        break;
      default: break;
    }
    at += length;
  }
  if (!job || inPage || pages.starts.empty()) return std::nullopt;
  return pages;
}

}  // namespace tova::demo
