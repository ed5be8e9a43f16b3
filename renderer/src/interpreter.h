// DoRPL: executes one render-primitive list into the band bitmap.
#pragma once

#include <cstdint>
#include <optional>

#include "band.h"
#include "renderer/rpl_format.h"

namespace tova::hre {

// The resource directories a list selects from: downloaded uids 0 to 2047 (may be absent) and the
// built-in uids 0x8000 to 0x81FF.
struct Directories {
  const HreDirEntry* downloaded = nullptr;
  const HreDirEntry* resident = nullptr;
};

// Executes the list given by its gather entries. A list never fails: a bad uid, a missing glyph set,
// an unknown code or operands that run past their stream end it quietly, keeping what was drawn.
// Returns the list's first row, or nothing when it has no complete header.
std::optional<std::uint16_t> DoRpl(const Directories& dirs, const FRAMEtag* frames, std::uint32_t count,
                                   const Band& band);

}  // namespace tova::hre
