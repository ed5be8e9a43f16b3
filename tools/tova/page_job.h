// Codes 1-bit pages (from PBM files, say) into a printer job stream as the driver would write it for
// them: one job, per page its page information, page setup, the band data coded band by band and the
// page end. So pages rendered anywhere can be printed on the emulator or compared by size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/page_image.h"

namespace tova::demo {

// `dpi` is 600 or 300 (bands of 104 or 208 rows, as the driver cuts them). The page's width is its
// line bytes * 8 rounded up to whole 32-bit words; its paper adds the printer's usual margins (60
// dots each side). Empty result with the reason in `error` for a page the job stream cannot carry or
// the printer cannot hold (wider or longer than emulator::MaxLineBytes and MaxRows at that resolution).
std::vector<std::uint8_t> EncodePageJob(const std::vector<tova::emulator::PageImage>& pages, unsigned dpi,
                                        std::string* error);

// The same job a page at a time, so that only one page need be held: BeginPageJob appends the job's
// start, EncodeJobPage one page (`number` counts from 1 and names the page in a refusal), EndPageJob
// the job's end. Together they write exactly what EncodePageJob writes for the same pages. False with
// the reason in `error` as EncodePageJob refuses; what was appended to `out` is then of no use.
bool BeginPageJob(unsigned dpi, std::vector<std::uint8_t>& out, std::string* error);
bool EncodeJobPage(const tova::emulator::PageImage& page, std::size_t number, unsigned dpi,
                   std::vector<std::uint8_t>& out, std::string* error);
void EndPageJob(std::vector<std::uint8_t>& out);

}  // namespace tova::demo
