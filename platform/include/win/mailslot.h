// Mailslots: one-way messages to a named slot, on this machine ("\\.\mailslot\NAME") or on another
// ("\\COMPUTER\mailslot\NAME", or "\\*\mailslot\NAME" for every machine of the domain).
//
// A server makes the slot with CreateMailslotW and reads whole messages with ReadFile; a client opens
// the name with CreateFileW (GENERIC_WRITE, OPEN_EXISTING) and writes one message per WriteFile.
// Between processes of one machine root a message is a local datagram; to another machine it is one
// UDP datagram (header below) to the machine's mailslot port from the host table (win/net.h), which a
// process of that machine that holds a mailslot passes on to the slot. The domain is every machine of
// the host table and this one. Delivery is not confirmed, as on Windows: a remote message to a slot
// nobody made is lost silently; opening a local slot nobody made fails with ERROR_FILE_NOT_FOUND.
//
// Limits: a message to the domain at most 424 bytes, any other at most 65000 bytes (ERROR_INVALID_PARAMETER
// beyond); a message longer than the slot's maximum size (when not 0) is dropped on arrival; at most
// 1024 messages wait in a slot, later ones are dropped until it is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "win/base.h"

inline constexpr DWORD MAILSLOT_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD MAILSLOT_NO_MESSAGE = 0xFFFFFFFF;

// name: "\\.\mailslot\..." (ERROR_INVALID_NAME otherwise); a name in use on this machine:
// INVALID_HANDLE_VALUE with ERROR_ALREADY_EXISTS. readTimeout in ms or MAILSLOT_WAIT_FOREVER; a read
// that times out fails with ERROR_SEM_TIMEOUT, a buffer too small for the next message with
// ERROR_INSUFFICIENT_BUFFER (the message stays). Closing the handle ends a read in progress
// (ERROR_INVALID_HANDLE).
HANDLE CreateMailslotW(LPCWSTR name, DWORD maxMessageSize, DWORD readTimeout, LPSECURITY_ATTRIBUTES attributes);
// Any pointer may be null. nextSize MAILSLOT_NO_MESSAGE when no message waits.
BOOL GetMailslotInfo(HANDLE mailslot, LPDWORD maxMessageSize, LPDWORD nextSize, LPDWORD messageCount,
                     LPDWORD readTimeout);
BOOL SetMailslotInfo(HANDLE mailslot, DWORD readTimeout);

namespace tova::mailslot {

inline constexpr std::size_t kMaxDomainMessage = 424;
inline constexpr std::size_t kMaxMessage = 65000;
inline constexpr std::size_t kMaxSlotName = 255;  // bytes of the name after "\mailslot\" (UTF-8)

// The UDP datagram of a remote message (little-endian):
//   0  4  "TVMS"
//   4  1  version 1
//   5  1  0
//   6  2  n: bytes of the slot name
//   8  n  the slot name after "\mailslot\" (UTF-8, case as the sender wrote it)
//   8+n   the message
std::vector<std::uint8_t> EncodeDatagram(std::u16string_view slot, std::span<const std::uint8_t> message);
// False for a datagram that is not one: short, wrong magic or version, a name length beyond the data
// or above kMaxSlotName, an empty or malformed UTF-8 name, a message above kMaxMessage.
bool DecodeDatagram(std::span<const std::uint8_t> datagram, std::u16string& slot,
                    std::span<const std::uint8_t>& message);

// Splits "\\TARGET\mailslot\SLOT" (the word "mailslot" in any case): false when it is not a
// mailslot name or a part is empty or too long.
bool ParseName(std::u16string_view name, std::u16string& target, std::u16string& slot);

// Passes a received datagram to this machine's slot (what the relay does with each one); false when it
// is malformed or no slot of that name exists here.
bool DeliverDatagram(std::span<const std::uint8_t> datagram, std::uint32_t senderIpv4);

// Who sent a message read from a slot. A message from a process of this machine carries that
// process's identity as the kernel reports it; whatever address its frame names is ignored. A message
// from another machine arrives through this machine's relay (the process that holds the machine's
// mailslot port), and only the relay's frames are taken to name the machine they came from: frames
// from the relay's address in a process of the reader's account or of the superuser, or from the
// reader's own process.
struct Sender {
  std::uint32_t ipv4 = 0;  // host byte order: 127.0.0.1 for this machine, else the datagram's source
  bool remote = false;     // came from another machine through the relay
  std::uint32_t processId = 0, userId = 0, groupId = 0;  // the sending process (the relay's for a remote message)
};

// The IPv4 address (host byte order) the last message read from the slot came from (127.0.0.1 for a
// message from this machine); false when nothing was read yet or the handle is not a mailslot.
bool LastSender(HANDLE mailslot, std::uint32_t& ipv4);
// The same with the sending process.
bool LastSender(HANDLE mailslot, Sender& sender);

}  // namespace tova::mailslot
