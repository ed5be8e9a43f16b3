// The reply replay: one engine without threads over a port that reads from a byte run.
#include "engine/reply_replay.h"

#include <algorithm>
#include <cstring>

#include "engine/status_block.h"
#include "engine_object.h"
#include "text.h"

namespace tova::engine {

namespace {

// Drives an engine from a given run of bytes in place of a device. Writes succeed and are
// discarded, while port reads and most controls consume the same Feed in order, so its position
// decides which bytes answer which request. ReplayDeviceReplies installs these callbacks, runs
// status rounds until the bytes or the rounds are used up, and checks after each round that the
// flattened status block can be read back.
struct Feed {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::size_t Take(std::uint8_t* out, std::size_t want) {
    const std::size_t n = std::min(want, bytes.size() - pos);
    if (n) std::memcpy(out, bytes.data() + pos, n);
    pos += n;
    return n;
  }
  bool Done() const { return pos >= bytes.size(); }
};

// A pointer to this is the port handle that the callbacks cast back.
struct ReplayPort {
  Feed feed;
  DWORD kind;
};

BOOL Write(HANDLE, LPBYTE, DWORD size, LPDWORD written) {
  *written = size;
  return TRUE;
}
// An exhausted feed still returns TRUE, with fewer bytes or none, so the engine sees missing data
// and no failed call.
BOOL Read(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read) {
  *read = DWORD(static_cast<ReplayPort*>(port)->feed.Take(buffer, size));
  return TRUE;
}
BOOL StartDoc(HANDLE, TChar*, DWORD, DWORD, LPBYTE) { return TRUE; }
BOOL EndDoc(HANDLE) { return TRUE; }
// The port kind as asked; every other control answers with a counted run of the feed.
BOOL Control(HANDLE port, DWORD controlId, TChar*, TChar*, DWORD, TChar* out, DWORD outSize, LPDWORD returned) {
  auto* p = static_cast<ReplayPort*>(port);
  *returned = 0;
  if (controlId == port::PORTCTL_GET_PORT_KIND) {
    if (out == nullptr || outSize < 4) return FALSE;
    StoreLe32(reinterpret_cast<std::uint8_t*>(out), p->kind);
    *returned = 4;
    return TRUE;
  }
  // The count is in two-byte units: 3 asks for 6 bytes, cut to the output size. At the end of the
  // feed it stays 0.
  std::uint8_t n = 0;
  p->feed.Take(&n, 1);
  if (out != nullptr)
    *returned = DWORD(p->feed.Take(reinterpret_cast<std::uint8_t*>(out), std::min<DWORD>(DWORD(n) * 2, outSize)));
  return TRUE;
}

}  // namespace

bool ReplayDeviceReplies(std::span<const std::uint8_t> replies, const ReplayOptions& options) {
  // Declared before the engine, so it is destroyed after it and the handle stays valid throughout.
  ReplayPort port{{replies}, options.compliant ? port::PORTKIND_COMPLIANT : port::PORTKIND_DIRECT};
  MonitorTable monitor{};
  monitor.pfnWritePort = Write;
  monitor.pfnReadPort = Read;
  monitor.pfnStartDocPort = StartDoc;
  monitor.pfnEndDocPort = EndDoc;
  monitor.pfnGetPrinterDataFromPort = Control;
  Engine e;
  e.Bind(Widen(options.compliant ? "NET:" : "LPT1:"), &port, &monitor, Widen("P1"), nullptr, nullptr);
  e.UseProfile(FindModelProfile(Widen("Zerak VX-20")));
  bool ok = true;
  // Held across the rounds, because the engine's port calls release the lock and take it back.
  e.Lock();
  e.ClassifyPort();
  if (options.reserve) e.Reserve();
  for (int round = 0; round < options.rounds && !port.feed.Done(); ++round) {
    // The results of these steps are ignored: failing on odd replies is allowed, and only a block
    // that cannot be read back makes the answer false.
    e.OpenPortForStatus();
    e.IdentifyDevice();
    e.RefreshStatus();
    e.ClosePortForStatus();
    if (!ReadFlatStatusBlock(FlattenStatusBlock(e.CurrentBlock()))) ok = false;
  }
  e.Unlock();
  return ok;
}

}  // namespace tova::engine
