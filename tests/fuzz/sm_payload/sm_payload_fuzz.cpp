// The SM window's WM_COPYDATA payload readers and the status block reader on any bytes: the first
// byte picks the reader (its high bit the 8-bit width of the 95/98/Me build), the rest is the payload. A payload that
// is read back must rebuild to the same bytes (the readers accept only what the senders make).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tova::sm;
  const std::span<const std::uint8_t> p(data + 1, size - 1);
  auto same = [&](const std::vector<std::uint8_t>& built) {
    if (built.size() != p.size() || !std::equal(built.begin(), built.end(), p.begin())) std::abort();
  };
  const TextWidth w = (data[0] & 0x80) ? TextWidth::Ansi : TextWidth::Utf16;
  switch ((data[0] & 0x7F) % 8) {
    case 0:
      if (auto r = ParseJobRequest(p, w)) same(BuildJobRequest(r->code, r->parameter, r->name, w));
      break;
    case 1:
      if (auto r = ParseAttach(p, w)) same(BuildAttach(r->window, r->printer, r->port, w));
      break;
    case 2:
      if (auto r = ParseDetach(p, w)) same(BuildDetach(*r, w));
      break;
    case 3:
      if (auto r = ParseRpcPoll(p, w)) same(BuildRpcPoll(r->lastSequence, r->share, r->client, w));
      break;
    case 4:
      if (auto r = ParseControl(p)) same(BuildControl(*r));
      break;
    case 5: (void)ParseNewName(p, w); break;
    case 6: (void)tova::engine::ReadFlatStatusBlock(p); break;
    case 7: (void)tova::engine::ReadFlatStatusBlockA(p); break;
  }
  return 0;
}
