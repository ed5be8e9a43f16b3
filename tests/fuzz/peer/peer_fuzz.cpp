// The emulator's protocol side as the host's writes reach it: any bytes, cut into writes, with the
// replies read back in between. Input: u8 device conditions, u8 piece size and mode, then either raw
// bytes (mode bit clear) or commands {u8 pick, u8 body length, body} framed from the command table.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/protocol_peer.h"
#include "engine/protocol.h"

namespace {

namespace em = tova::emulator;
namespace eng = tova::engine;

std::vector<std::uint8_t> Commands(std::span<const std::uint8_t> d) {
  std::vector<std::uint8_t> out;
  while (d.size() >= 2) {
    const std::uint8_t pick = d[0];
    const std::size_t body = std::min<std::size_t>(d[1], d.size() - 2);
    const eng::CommandSpec& spec = eng::kCommands[pick % eng::kCommands.size()];
    std::array<std::uint8_t, 4> head{};
    tova::StoreLe16(head.data(), spec.code);
    // Bit 7: the length the body gives; else the table's length (the body cut or padded to it).
    const std::size_t want = (pick & 0x80) || spec.length == 0 ? eng::kCommandHeadSize + body : spec.length;
    tova::StoreLe16(head.data() + 2, std::uint16_t(want));
    out.insert(out.end(), head.begin(), head.end());
    std::vector<std::uint8_t> b(d.begin() + 2, d.begin() + 2 + std::ptrdiff_t(body));
    b.resize(want - eng::kCommandHeadSize, 0);
    // Bit 6: the print guard in the first body word.
    if ((pick & 0x40) && b.size() >= 4) tova::StoreLe32(b.data(), eng::kDefaultPrintGuard);
    out.insert(out.end(), b.begin(), b.end());
    d = d.subspan(2 + body);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 8192) return 0;
  const std::uint8_t conditions = data[0], mode = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::vector<std::uint8_t> stream =
      (mode & 0x80) ? Commands(rest) : std::vector<std::uint8_t>(rest.begin(), rest.end());
  const std::size_t piece = 1 + (mode & 0x3F) * 4;

  em::ProtocolPeer peer;
  std::size_t records = 0;
  peer.SetRecordSink([&](std::span<const std::uint8_t> r) { records += r.size(); });
  peer.Update([&](em::DeviceState& s) {
    s.jam = conditions & 0x01;
    s.coverOpen = conditions & 0x02;
    s.reservedByOtherHost = conditions & 0x04;
    if (conditions & 0x08) s.otherHostJob = em::OtherHostJob{3, u"\\\\OTHER", u"someone", u"a document"};
    s.powerSave = conditions & 0x10;
    s.tonerEmpty = conditions & 0x20;
    s.SetPaper(1, !(conditions & 0x40));
  });
  if (conditions & 0x80) peer.DelayReplies(1);
  std::array<std::uint8_t, 512> reply{};
  for (std::size_t at = 0, round = 0; at < stream.size(); at += piece, ++round) {
    const std::size_t n = std::min(piece, stream.size() - at);
    (void)peer.Write(std::span<const std::uint8_t>(stream).subspan(at, n));
    const auto got = peer.Read(reply);
    if (got.count > reply.size()) __builtin_trap();
    if ((mode & 0x40) && round % 5 == 4) peer.ResetLink();
  }
  for (int i = 0; i < 8; ++i)
    if (peer.Read(reply).count == 0) break;
  (void)peer.Commands();
  (void)peer.LastJobInfo();
  (void)peer.Counters();
  return 0;
}
