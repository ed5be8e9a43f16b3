// The byte form of one message between threads over a message-queue socket (win/user.h): a fixed
// little-endian header, a user-name field (UTF-16; senders leave it empty and receivers ignore it:
// who sent a message is the connection's word) and the marshalled payload (the bytes of a
// WM_COPYDATA record, or a message's text). Exposed for the tests and the fuzzer of its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tova::user_wire {

inline constexpr std::uint32_t kMagic = 0x314D5754;  // "TWM1"
inline constexpr std::size_t kHeaderBytes = 60;
inline constexpr std::uint32_t kMaxUserBytes = 512;
inline constexpr std::uint32_t kMaxPayloadBytes = 64u << 20;

enum class Kind : std::uint32_t { kSend = 1, kPost = 2, kReply = 3, kNotify = 4 };
// What the payload is: nothing, the bytes of a COPYDATASTRUCT (lParam then names no memory), or a
// UTF-16 text without terminator that lParam points at on the receiving side.
enum class Marshal : std::uint32_t { kNone = 0, kCopyData = 1, kText = 2 };

struct Frame {
  Kind kind = Kind::kPost;
  std::uint32_t window = 0;  // target window; 0 for a thread message or a reply
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::uint64_t lParam = 0;  // a reply's result
  std::uint32_t senderThread = 0;
  std::uint32_t flags = 0;
  Marshal marshal = Marshal::kNone;
  std::uint64_t copyDataTag = 0;  // COPYDATASTRUCT::dwData
  std::u16string user;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> Encode(const Frame& frame);
// The number of bytes that follow the header, from the header alone; none when the header is not
// one of ours or names sizes above the limits.
std::optional<std::size_t> BodyBytes(std::span<const std::uint8_t> header);
// A whole frame (header and body, nothing more); none when anything is out of place: magic, kind,
// marshal kind, sizes, an odd-sized text, a payload on a reply or on a post, or a message whose
// lParam points at data without that data marshalled (WM_COPYDATA, a text message with a text,
// WM_TIMER with a procedure, WM_CREATE and WM_NCCREATE with a record).
std::optional<Frame> Decode(std::span<const std::uint8_t> bytes);

}  // namespace tova::user_wire
