// Page buffers of any content: taken whole as a buffer, or built from the input as packets (geometry,
// blank mode, resolution byte and block cuts from its first bytes) with band data that are the input
// itself or the band code of a bitmap made of it, optionally damaged. Each accepted page is then
// lowered to 300 dpi in strips of a size the input chooses, and every result is walked.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bandcode.h"
#include "jobstream_format.h"
#include "page_buffer.h"
#include "page_memory.h"
#include "page_transform.h"

using namespace tova::engine;
namespace js = tova::jobstream;

namespace {

// Work buffers granted at most `cap` bytes (not below their floor).
class CappedMemory final : public PageMemoryService {
 public:
  std::size_t cap = SIZE_MAX;
  void* Allocate(std::uint32_t key, void* address, std::size_t size, std::size_t floor, DWORD type, DWORD protect,
                 std::size_t* granted) override {
    if (address == nullptr && (type & MEM_COMMIT) != 0) {
      std::size_t want = RoundUpToStep(size);
      if (want > cap) want = std::max(RoundUpToStep(std::min(floor, size)), cap / kPageMemoryStep * kPageMemoryStep);
      return direct_.Allocate(key, nullptr, want, want, type, protect, granted);
    }
    return direct_.Allocate(key, address, size, floor, type, protect, granted);
  }
  BOOL Free(void* address, std::size_t size, DWORD type) override { return direct_.Free(address, size, type); }

 private:
  DirectPageMemory direct_;
};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t U8() { return pos < size ? data[pos++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::span<const std::uint8_t> Rest() { return {data + pos, size - pos}; }
};

void Put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

void PutBlock(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  Put(out, js::EncodeVideoDataHead(data.size()));
  Put(out, data);
}

std::vector<std::uint8_t> BuildPage(Input& in) {
  const std::uint8_t mode = in.U8();
  std::vector<std::uint8_t> page;
  if (mode % 4 == 0) {  // the input is the buffer
    Put(page, in.Rest());
    return page;
  }
  js::PageInfo info;
  info.page_format = in.U8();
  info.paper_source = in.U8() % 6;
  info.blank_mode = in.U8() % 5;
  Put(page, js::EncodePageInfo(info));
  js::BeginPage setup;
  setup.line_bytes = static_cast<std::uint16_t>(in.U8() % 24 + (mode & 0x80 ? 0 : 1));
  setup.stored_length = static_cast<std::uint16_t>(in.U8() % 80);
  const std::uint8_t r = in.U8();
  setup.resolution = r < 200 ? (r & 1 ? 17 : 0) : r;
  setup.left_margin = in.U8();
  setup.top_margin = in.U8();
  setup.paper_width = in.U16() % 700;
  setup.paper_length = in.U16() % 700;
  setup.media_type = in.U8();
  Put(page, js::EncodeBeginPage(setup));
  if (mode & 0x40) page.push_back(0), page.push_back(0);
  if (info.blank_mode == 0 || (mode & 0x20)) Put(page, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));

  const std::size_t W = setup.line_bytes;
  const std::size_t rows = setup.Rows();
  const std::uint8_t cutEvery = static_cast<std::uint8_t>(in.U8() | 1);
  std::vector<std::uint8_t> band;
  if (mode % 4 == 1 || W == 0) {
    Put(band, in.Rest());
  } else {  // the band code of a bitmap made of the input, in bands of 16 rows
    std::vector<std::uint8_t> bits(W * rows, 0);
    auto rest = in.Rest();
    for (std::size_t i = 0; i < bits.size() && !rest.empty(); ++i)
      bits[i] = rest[i % rest.size()] & (i % 3 ? 0xFF : 0x0F);
    std::vector<std::uint8_t> out(tova::bandcode::kOutputBufferSize);
    for (std::size_t y = 0; y < rows; y += 16) {
      auto sink = [&](std::span<const std::uint8_t> block) {
        PutBlock(page, block);
        return true;
      };
      tova::bandcode::KVD_Compress(sink, bits.data() + y * W, out, W, std::min<std::size_t>(16, rows - y));
    }
    if (mode % 4 == 3 && !rest.empty())
      page[page.size() - 1 - rest[0] % std::min<std::size_t>(page.size(), 64)] ^= rest[rest.size() - 1];
    Put(page, js::EncodePageEndBlock());
  }
  for (std::size_t i = 0; i < band.size(); i += cutEvery) {
    PutBlock(page, std::span(band).subspan(i, std::min<std::size_t>(cutEvery, band.size() - i)));
  }
  Put(page, js::EncodeHeadOnly(js::KVD_END_PAGE));
  if (!(mode & 0x10)) Put(page, js::EncodeJCEndPage(0));
  return page;
}

// Reads every chunk of a finished page and decodes its band data as far as they go.
void Walk(const PageObject& page) {
  if (page.endOfData > page.size || page.firstChunk > page.endOfData || page.size > page.committed) __builtin_trap();
  const js::BeginPage setup = *js::DecodeBeginPage({page.BeginPageBytes(), js::begin_page::kSize});
  std::vector<std::uint8_t> bitmap(std::size_t(setup.line_bytes) * setup.Rows());
  tova::bandcode::PageDecoder decoder(bitmap, setup.line_bytes, setup.Rows());
  js::PacketReader reader(page.BandData(), {.zero_words = true});
  while (auto p = reader.Next()) {
    // Re-packed chunks stay within the chunk buffer; coded ones end after the line past the limit.
    if (p->kind == js::KVD_VIDEO_DATA && p->length() > chunk::kCodedDataLimit + 2 * std::size_t(setup.line_bytes) + 8) {
      __builtin_trap();
    }
    if (!p->IsZeroWord()) decoder.DecodeBlock(p->body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::size_t cap = std::size_t(in.U8() % 8 + 1) * kPageMemoryStep;
  std::vector<std::uint8_t> bytes = BuildPage(in);
  auto* base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE));
  if (base == nullptr) return 0;
  if (!bytes.empty() && bytes.size() <= kPageReserveSize) {
    VirtualAlloc(base, bytes.size(), MEM_COMMIT, PAGE_READWRITE);
    std::memcpy(base, bytes.data(), bytes.size());
  }
  CappedMemory memory;
  memory.cap = cap;
  PageObject page;
  page.firstPage = 1;
  page.buffer = base;
  page.size = std::min(bytes.size(), kPageReserveSize);
  page.committed = page.size;
  if (ParsePageBuffer(memory, PageFixups{}, page) != ERROR_SUCCESS) {
    VirtualFree(base, 0, MEM_RELEASE);  // refused: still the caller's
    return 0;
  }
  Walk(page);
  for (int i = 0; i < 3; ++i) {
    page.transformType = kTransformLowerResolution;
    if (RunTransformRequest(memory, page)) Walk(page);
  }
  ReleasePageBuffer(memory, page);
  return 0;
}
