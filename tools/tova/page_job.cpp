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

// Comparing the bytes with themselves one place on shows each equal to the next, so with the first
// zero they all are. The test for n == 0 comes first because p[0] may not be read then; n == 1
// compares nothing and rests on p[0] alone.
bool IsZero(const std::uint8_t* p, std::size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// The result is false in every case, so a caller can refuse with one return statement. A null
// `error` only drops the reason.
bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

}  // namespace

// The resolution is checked before anything is appended, so a refusal here leaves `out` as it was.
bool BeginPageJob(unsigned dpi, std::vector<std::uint8_t>& out, std::string* error) {
  if (dpi != 600 && dpi != 300) return Fail(error, "the resolution is 600 or 300 dpi");
  Append(out, js::EncodeBeginJob({}));
  return true;
}

bool EncodeJobPage(const tova::emulator::PageImage& page, std::size_t number, unsigned dpi,
                   std::vector<std::uint8_t>& out, std::string* error) {
  // `why` starts with its own space: number 3 and " is empty" give "page 3 is empty".
  auto fail = [&](const std::string& why) { return Fail(error, "page " + std::to_string(number) + why); };
  if (dpi != 600 && dpi != 300) return Fail(error, "the resolution is 600 or 300 dpi");
  const std::uint32_t rowsPerBand = dpi == 600 ? 104 : 208;
  const std::uint32_t width = page.line_bytes * 8;
  // W is the line length the job carries, `width` the dots the page brought. A line of 75 bytes is
  // 600 dots and needs 19 words, so W is 76.
  const std::uint32_t W = js::LineBytes(width);
  // This must come before the arithmetic and reads below: rows - 1 would wrap for 0 rows, and the
  // band loop reads line_bytes * rows bytes from `bits`. The product is taken in size_t so that it
  // does not wrap at 32 bits.
  if (page.rows == 0 || W == 0 || page.bits.size() < std::size_t(page.line_bytes) * page.rows) return fail(" is empty");
  const std::uint32_t maxLineBytes = tova::emulator::MaxLineBytes(dpi), maxRows = tova::emulator::MaxRows(dpi);
  // The padded length is what counts against the limit, while the message also gives the page's
  // own width in dots.
  if (W > maxLineBytes)
    return fail(" is " + std::to_string(width) + " dots wide (" + std::to_string(W) +
                " bytes a line); the VX-20 takes pages of at most " + std::to_string(maxLineBytes * 8) + " dots (" +
                std::to_string(maxLineBytes) + " bytes a line) at " + std::to_string(dpi) + " dpi");
  if (page.rows > maxRows)
    return fail(" is " + std::to_string(page.rows) + " rows long; the VX-20 takes pages of at most " +
                std::to_string(maxRows) + " rows at " + std::to_string(dpi) + " dpi");

  js::PageInfo info;
  info.page_format = kCustomPaper;
  info.SetFormName(u"Größe 1");
  Append(out, js::EncodePageInfo(info));
  js::BeginPage setup;
  setup.resolution = dpi == 600 ? js::begin_page::kRes600 : js::begin_page::kRes300;
  setup.left_margin = kMargin;
  setup.top_margin = kMargin;
  setup.line_bytes = std::uint16_t(W);
  // The length is stored as the last row's index, so a page of one row stores 0. BandCount and
  // BandRows below take this stored form, not the row count.
  setup.stored_length = std::uint16_t(page.rows - 1);
  // The paper is reckoned from the unpadded width: 600 dots give 600 + 120 + 1 = 721, though the
  // lines are coded as 76 bytes.
  setup.paper_width = std::uint16_t(width + 2 * kMargin + 1);
  setup.paper_length = std::uint16_t(page.rows + 2 * kMargin + 1);
  Append(out, js::EncodeBeginPage(setup));
  Append(out, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));

  // The coder hands over its output in blocks. Each gets a head of its own with its size, directly
  // before its bytes, so a block has to be complete when it arrives here.
  auto sink = [&](std::span<const std::uint8_t> block) {
    Append(out, js::EncodeVideoDataHead(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return true;
  };
  std::vector<std::uint8_t> buffer(bc::kOutputBufferSize);
  // Rows whose line bytes are already whole words are coded where they lie; others are copied into a
  // band with the rest of each line white.
  const bool inPlace = page.line_bytes == W;
  std::vector<std::uint8_t> band;
  // At 600 dpi a page of 250 rows makes bands of 104, 104 and 42 rows. Only the last can be short,
  // which is why the start of band b is simply b * rowsPerBand rows into the page.
  for (std::uint32_t b = 0; b < js::BandCount(setup.stored_length, rowsPerBand); ++b) {
    const std::uint32_t rows = js::BandRows(b, setup.stored_length, rowsPerBand);
    const std::uint8_t* bits = page.bits.data() + std::size_t(b) * rowsPerBand * page.line_bytes;
    if (!inPlace) {
      // The assign also wipes what the previous band left, so no old dots remain in the padding.
      band.assign(std::size_t(W) * rows, 0);
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(band.data() + std::size_t(r) * W, bits + std::size_t(r) * page.line_bytes, page.line_bytes);
      bits = band.data();
    }
    // An all-white band is coded from its size alone, without its bits.
    const bool empty = IsZero(bits, std::size_t(W) * rows);
    const bool coded = empty ? bc::Null_Band(sink, buffer, W, rows) == bc::Status::Ok
                             : bc::KVD_Compress(sink, bits, buffer, W, rows).status == bc::Status::Ok;
    // Bands are counted from 0 in this message, pages from 1.
    if (!coded)
      return Fail(error, "band " + std::to_string(b) + " of page " + std::to_string(number) + " could not be coded");
  }
  Append(out, js::EncodePageEndBlock());
  Append(out, js::EncodeHeadOnly(js::KVD_END_PAGE));
  Append(out, js::EncodeJCEndPage(0));
  return true;
}

void EndPageJob(std::vector<std::uint8_t>& out) { Append(out, js::EncodeHeadOnly(js::KVD_END_JOB)); }

std::vector<std::uint8_t> EncodePageJob(const std::vector<tova::emulator::PageImage>& pages, unsigned dpi,
                                        std::string* error) {
  std::vector<std::uint8_t> out;
  if (!BeginPageJob(dpi, out, error)) return {};
  // The job's start is already in `out` here; returning an empty vector instead of `out` keeps a
  // partial job from the caller.
  if (pages.empty()) {
    Fail(error, "no page");
    return {};
  }
  for (std::size_t n = 0; n < pages.size(); ++n)
    if (!EncodeJobPage(pages[n], n + 1, dpi, out, error)) return {};
  EndPageJob(out);
  return out;
}

}  // namespace tova::demo
