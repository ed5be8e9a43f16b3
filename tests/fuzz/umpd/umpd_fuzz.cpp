// The spooler-side half's reader of the intermediate stream: any bytes, cut into writes anywhere,
// through the job block with the real band renderer. The job ends with a job stream or a fault,
// never a crash, an overflow or a leak. The first two bytes choose where the writes are cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "umpd/job_block.h"
#include "umpd/qp_parser.h"
#include "win/module.h"

namespace {

using namespace tova::umpd;

class DiscardPort final : public JobStreamPort {
 public:
  bool Write(std::span<const std::uint8_t>, DWORD*) override { return true; }
};

CRITICAL_SECTION rendererSection;

const RendererEntries& Renderer() {
  static const RendererEntries entries = RendererEntries::Bind(LoadLibraryW(u"TOVM2RDN.DLL"));
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t cut = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  DiscardPort port;
  JobBlock job(port, rendererSection);
  if (!job.Init()) return 0;
  job.UseRenderer(Renderer());
  QpParser parser(job);
  std::size_t at = 0;
  while (at < stream.size() && job.status() == JobStatus::Ok) {
    // A cut word of 0 gives one write; otherwise pieces of 1 to 256 bytes from a small generator.
    std::size_t n = stream.size() - at;
    if (cut != 0) {
      cut = cut * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (cut >> 16) % 256);
    }
    parser.Write(stream.subspan(at, n));
    at += n;
  }
  job.Flush();
  job.SheetEnd();
  return 0;
}
