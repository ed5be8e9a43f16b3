// A test edge of the engine core: one engine, without threads, bound to a port whose every read is
// taken from a byte run, goes through its status polls (port open, identification, status refresh,
// remote-job query, status block). Fuzz targets feed it replies of any length and content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tova::engine {

struct ReplayOptions {
  bool compliant = false;  // a compliant network port (remote-job query), else the own parallel port
  bool reserve = false;    // reserve the device first (status reads start with KVD_QuickStatus)
  int rounds = 4;          // polls at most (fewer when the bytes run out)
};

// False when a status block the engine built could not be read back from its byte form.
bool ReplayDeviceReplies(std::span<const std::uint8_t> replies, const ReplayOptions& options);

}  // namespace tova::engine
