// Pages into a job stream.
#include "page_job.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "bandcode.h"
#include "emulator/jobreader.h"
#include "jobstream_format.h"

namespace tova::demo {

namespace {

namespace bc = tova::bandcode;
namespace js = tova::jobstream;

constexpr std::uint32_t kMargin = 60;
constexpr std::uint16_t kCustomPaper = 580;

template <std::size_t N>
void Append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& packet) {
  out.insert(out.end(), packet.begin(), packet.end());
}

}  // namespace

std::vector<std::uint8_t> EncodePageJob(const std::vector<tova::emulator::PageImage>& pages, unsigned dpi,
                                        std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::vector<std::uint8_t>{};
  };
  if (dpi != 600 && dpi != 300) return fail("the resolution is 600 or 300 dpi");
  if (pages.empty()) return fail("no page");
  const std::uint32_t rowsPerBand = dpi == 600 ? 104 : 208;

  std::vector<std::uint8_t> out;
  Append(out, js::EncodeBeginJob({}));
  std::vector<std::uint8_t> buffer(bc::kOutputBufferSize);
  std::vector<std::uint8_t> band;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const auto& page = pages[n];
    const std::uint32_t width = page.line_bytes * 8;
    const std::uint32_t W = js::LineBytes(width);
    if (page.rows == 0 || W == 0 || page.bits.size() < std::size_t(page.line_bytes) * page.rows)
      return fail("page " + std::to_string(n + 1) + " is empty");
    const std::uint32_t maxLineBytes = tova::emulator::MaxLineBytes(dpi), maxRows = tova::emulator::MaxRows(dpi);
    if (W > maxLineBytes)
      return fail("page " + std::to_string(n + 1) + " is " + std::to_string(width) + " dots wide (" +
                  std::to_string(W) + " bytes a line); the VX-20 takes pages of at most " +
                  std::to_string(maxLineBytes * 8) + " dots (" + std::to_string(maxLineBytes) + " bytes a line) at " +
                  std::to_string(dpi) + " dpi");
    if (page.rows > maxRows)
      return fail("page " + std::to_string(n + 1) + " is " + std::to_string(page.rows) +
                  " rows long; the VX-20 takes pages of at most " + std::to_string(maxRows) + " rows at " +
                  std::to_string(dpi) + " dpi");

    js::PageInfo info;
    info.page_format = kCustomPaper;
    info.SetFormName(u"Größe 1");
    Append(out, js::EncodePageInfo(info));
    js::BeginPage setup;
    setup.resolution = dpi == 600 ? js::begin_page::kRes600 : js::begin_page::kRes300;
    setup.left_margin = kMargin;
    setup.top_margin = kMargin;
    setup.line_bytes = std::uint16_t(W);
    setup.stored_length = std::uint16_t(page.rows - 1);
    setup.paper_width = std::uint16_t(width + 2 * kMargin + 1);
    setup.paper_length = std::uint16_t(page.rows + 2 * kMargin + 1);
    Append(out, js::EncodeBeginPage(setup));
    Append(out, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));

    auto sink = [&](std::span<const std::uint8_t> block) {
      Append(out, js::EncodeVideoDataHead(block.size()));
      out.insert(out.end(), block.begin(), block.end());
      return true;
    };
    for (std::uint32_t b = 0; b < js::BandCount(setup.stored_length, rowsPerBand); ++b) {
      const std::uint32_t rows = js::BandRows(b, setup.stored_length, rowsPerBand);
      band.assign(std::size_t(W) * rows, 0);
      bool empty = true;
      for (std::uint32_t r = 0; r < rows; ++r) {
        const auto src = page.row(b * rowsPerBand + r);
        std::memcpy(band.data() + std::size_t(r) * W, src.data(), src.size());
        empty = empty && std::all_of(src.begin(), src.end(), [](std::uint8_t v) { return v == 0; });
      }
      const bool coded = empty ? bc::Null_Band(sink, buffer, W, rows) == bc::Status::Ok
                               : bc::KVD_Compress(sink, band.data(), buffer, W, rows).status == bc::Status::Ok;
      if (!coded)
        return fail("band " + std::to_string(b) + " of page " + std::to_string(n + 1) + " could not be coded");
    }
    Append(out, js::EncodePageEndBlock());
    Append(out, js::EncodeHeadOnly(js::KVD_END_PAGE));
    Append(out, js::EncodeJCEndPage(0));
  }
  Append(out, js::EncodeHeadOnly(js::KVD_END_JOB));
  return out;
}

}  // namespace tova::demo
