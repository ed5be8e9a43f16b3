// The byte form of messages between message queues.
#include "win/user_wire.h"

#include "tova/bytes.h"
#include "win/user.h"

namespace tova::user_wire {
namespace {

bool IsTextMessage(std::uint32_t message) { return message == WM_WININICHANGE || message == WM_DEVMODECHANGE; }

// Whether the frame's lParam can be handed to a window procedure: a message whose lParam points at
// data must bring the data with it (the receiver then points at its own copy); a raw lParam from
// another process is never an address there.
bool PointerFree(const Frame& f) {
  switch (f.marshal) {
    case Marshal::kCopyData: return f.message == WM_COPYDATA;
    case Marshal::kText: return IsTextMessage(f.message);
    case Marshal::kNone: break;
  }
  if (f.message == WM_COPYDATA) return false;
  // A text message without text, a timer message without a procedure, a creation message without
  // its creation record.
  if (IsTextMessage(f.message) || f.message == WM_TIMER || f.message == WM_CREATE || f.message == WM_NCCREATE)
    return f.lParam == 0;
  return true;
}

}  // namespace

std::vector<std::uint8_t> Encode(const Frame& f) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + f.user.size() * 2 + f.payload.size());
  auto put64 = [&](std::uint64_t v) {
    PutLe32(out, std::uint32_t(v));
    PutLe32(out, std::uint32_t(v >> 32));
  };
  PutLe32(out, kMagic);
  PutLe32(out, std::uint32_t(f.kind));
  PutLe32(out, f.window);
  PutLe32(out, f.message);
  put64(f.wParam);
  put64(f.lParam);
  PutLe32(out, f.senderThread);
  PutLe32(out, f.flags);
  PutLe32(out, std::uint32_t(f.marshal));
  put64(f.copyDataTag);
  PutLe32(out, std::uint32_t(f.user.size() * 2));
  PutLe32(out, std::uint32_t(f.payload.size()));
  for (char16_t c : f.user) PutLe16(out, c);
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

std::optional<std::size_t> BodyBytes(std::span<const std::uint8_t> header) {
  if (header.size() < kHeaderBytes || LoadLe32(header.data()) != kMagic) return std::nullopt;
  std::uint32_t user = LoadLe32(header.data() + 52);
  std::uint32_t payload = LoadLe32(header.data() + 56);
  if (user > kMaxUserBytes || payload > kMaxPayloadBytes) return std::nullopt;
  return std::size_t(user) + payload;
}

std::optional<Frame> Decode(std::span<const std::uint8_t> bytes) {
  auto body = BodyBytes(bytes);
  if (!body || bytes.size() != kHeaderBytes + *body) return std::nullopt;
  LeReader r(bytes.data(), bytes.size());
  Frame f;
  std::uint32_t magic, kind, marshal, userBytes, payloadBytes, lo, hi;
  auto u64 = [&](std::uint64_t& v) {
    if (!r.U32(lo) || !r.U32(hi)) return false;
    v = std::uint64_t(hi) << 32 | lo;
    return true;
  };
  if (!r.U32(magic) || !r.U32(kind) || !r.U32(f.window) || !r.U32(f.message) || !u64(f.wParam) || !u64(f.lParam) ||
      !r.U32(f.senderThread) || !r.U32(f.flags) || !r.U32(marshal) || !u64(f.copyDataTag) || !r.U32(userBytes) ||
      !r.U32(payloadBytes))
    return std::nullopt;
  if (kind < 1 || kind > 4 || marshal > 2 || userBytes % 2 != 0) return std::nullopt;
  f.kind = Kind(kind);
  f.marshal = Marshal(marshal);
  if (f.marshal == Marshal::kText && payloadBytes % 2 != 0) return std::nullopt;
  if (f.marshal == Marshal::kNone && payloadBytes != 0) return std::nullopt;
  // Data travels only with a message whose sender waits or that is copied for the receiver.
  if (f.marshal != Marshal::kNone && (f.kind == Kind::kPost || f.kind == Kind::kReply)) return std::nullopt;
  if (f.marshal == Marshal::kCopyData && f.kind != Kind::kSend) return std::nullopt;
  if (f.kind != Kind::kReply && !PointerFree(f)) return std::nullopt;
  f.user.resize(userBytes / 2);
  for (auto& c : f.user) {
    std::uint16_t unit;
    if (!r.U16(unit)) return std::nullopt;
    c = char16_t(unit);
  }
  const std::uint8_t* data = nullptr;
  if (payloadBytes && !r.Take(payloadBytes, data)) return std::nullopt;
  if (data) f.payload.assign(data, data + payloadBytes);
  return f;
}

}  // namespace tova::user_wire
