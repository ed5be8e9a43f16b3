// The pages of any bytes taken as a job stream: when pages are found, they lie in order inside the
// stream, each starts with a KVD_PageInfo, and the last ends no later than the stream.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jobstream_format.h"
#include "stream_pages.h"
#include "tova/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  const auto pages = tova::demo::JobStreamPages(stream);
  if (!pages) return 0;
  if (pages->starts.empty() || pages->end > size) std::abort();
  std::size_t last = 0;
  for (std::size_t start : pages->starts) {
    if (start < last || start + tova::jobstream::kHeadSize > pages->end) std::abort();
    if (tova::LoadLe16(data + start) != tova::jobstream::KVD_PAGE_INFO) std::abort();
    last = start + tova::jobstream::kHeadSize;
  }
  return 0;
}
