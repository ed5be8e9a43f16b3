// Where the pages of a VX-20 job stream lie, so that the spooler service can resume a job with the
// page after those that came out: each page runs from its KVD_PageInfo to its KVD_JCEndPage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "win/spooler_service.h"

namespace tova::demo {

// The pages of a whole job stream; nothing when it is not one (a packet cut short or running past the
// end, a page that never ends, no job start, no page), or when the pages that come out are not its
// pages one for one: several copies, two-sided printing (blank backs are added) or reverse order.
std::optional<spooler::StreamPages> JobStreamPages(std::span<const std::uint8_t> stream);

}  // namespace tova::demo
