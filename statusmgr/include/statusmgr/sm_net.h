// The status manager's network transport: the RPC endpoints of each model group, the mailslot names
// and messages that carry status blocks and control codes between a print server and its clients,
// the network form of the status block, the reassembly of a block from its parts, and the client
// settings under a printer's OPTION key.
//
// The network form of the status block is the flattened block (engine/status_block.h) with every
// text in UTF-16; the NT-family builds keep their cached block in that form already, so the bytes a
// server sends are the cached block itself and the one reader of the form is
// tova::engine::ReadFlatStatusBlock, which a receiver runs on every reassembled block before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/base.h"
#include "win/rpc.h"

namespace tova::sm {

// ---- RPC endpoints -------------------------------------------------------------------------------

struct RpcEndpoints {
  const char16_t* netbiosProtseq;
  const char16_t* netbiosEndpoint;
  const char16_t* tcpProtseq;
  const char16_t* tcpEndpoint;
  RPC_SYNTAX_IDENTIFIER interfaceId;
};
// Model group 2: "104" / "1104" and the SmRpc interface id; model group 1: "101" / "1101" and its own id.
RpcEndpoints EndpointsOf(int modelGroup);
// A client interface description of the group's SmRpc interface (for TovaRpcCall).
RPC_IF_HANDLE ClientInterfaceOf(int modelGroup);

// ---- mailslot names ------------------------------------------------------------------------------

// The escaped form of a server name or of a share text (blank "!q", '!' "!!", ...; every other
// character stays).
std::u16string EscapeMailslotText(std::u16string_view text);
// "\\<target>\mailslot\<server>\TOV\<share!z>": the escaped server name and the escaped share followed
// by "!z", each cut into components of at most 8 characters separated by '\' (7 where the eighth would
// split a surrogate pair). target: "." (own slot), "*" (the domain) or a computer name.
std::u16string MailslotName(std::u16string_view target, std::u16string_view server, std::u16string_view share);

// ---- mailslot messages ---------------------------------------------------------------------------

inline constexpr std::size_t kMailslotHeaderBytes = 8;
inline constexpr std::size_t kMailslotPartBytes = 352;
inline constexpr std::size_t kMailslotMessageMax = kMailslotHeaderBytes + kMailslotPartBytes;  // 360
// The most parts a block may have: a block is at most kMaxParts x 352 bytes (the receiver never
// sizes anything from a part count above this).
inline constexpr std::size_t kMaxParts = 64;

// The messages of one block numbered from an update tick: part i (from 1) carries the header
// {i | count << 16, tick + i} and at most 352 bytes; an empty block gives none.
std::vector<std::vector<std::uint8_t>> BuildBlockMessages(std::span<const std::uint8_t> block, DWORD tick);
// The 16-byte control message {0, 0, 8, code}.
std::vector<std::uint8_t> BuildControlMessage(DWORD code);

struct MailslotMessage {
  bool control = false;
  DWORD controlCode = 0;                  // control messages
  DWORD partIndex = 0, partCount = 0;     // block parts: 1 <= index <= count <= kMaxParts
  DWORD sequence = 0;                     // block parts: never 0
  std::span<const std::uint8_t> payload;  // block parts: 1 to 352 bytes
};
// nullopt for anything a sender does not make: shorter than the header, longer than 360 bytes, a
// control message other than exactly {0, 0, 8, code} or with a code other than the four SMCTL_ codes,
// a part index 0 or above the count, a count above kMaxParts, a sequence 0, an empty payload.
std::optional<MailslotMessage> ParseMailslotMessage(std::span<const std::uint8_t> message);

// The receiver's reassembly of blocks from their parts. Not thread-safe: one receiver owns it.
class BlockAssembler {
 public:
  enum class Kind { None, Control, Block };
  struct Result {
    Kind kind = Kind::None;
    DWORD controlCode = 0;
    std::vector<std::uint8_t> block;  // a complete block that ReadFlatStatusBlock accepts
    DWORD firstSequence = 0;          // the sequence of its first part
  };
  Result Take(std::span<const std::uint8_t> message);
  // After a lost server: the next block is taken whatever its number.
  void Reset();
  DWORD LastSeen() const { return lastSeen_; }

 private:
  DWORD lastSeen_ = 0;
  bool inProgress_ = false;
  DWORD count_ = 0, nextIndex_ = 0, firstSequence_ = 0;
  std::vector<std::uint8_t> data_;
};

// Sends a block to a target's mailslot for this server and share, part by part (1 ms apart); stops
// at the first part whose mailslot cannot be opened. False when nothing could be sent.
bool SendBlockByMailslot(std::u16string_view target, std::u16string_view server, std::u16string_view share,
                         std::span<const std::uint8_t> block, DWORD tick);
// Sends a control message; false when the mailslot cannot be opened (a missing slot fails silently).
bool SendControlByMailslot(std::u16string_view target, std::u16string_view server, std::u16string_view share,
                           DWORD code);

// ---- client settings -----------------------------------------------------------------------------

struct ClientSettings {
  DWORD pollingMode = 1;  // only a stored 0 selects push mode
  DWORD tcpip = 1;        // only a stored 0 tries NetBIOS first
  DWORD pollingInterval1 = 3000;
  DWORD pollingInterval2 = 30000;
  DWORD messageInterval = 30000;
  DWORD openingRetry = 2;
  DWORD runningRetry = 10;
  DWORD retryInterval = 500;
};
// HKLM "SOFTWARE\Zerak\TOVM<n>\<printer with every '\' as ','>\<leaf>".
std::u16string PrinterSettingsKey(std::u16string_view printer, int modelGroup, std::u16string_view leaf);
// The DWORD values under the printer's OPTION key; a value that is missing or not a DWORD keeps its default.
ClientSettings ReadClientSettings(std::u16string_view printer, int modelGroup);
// Rewrites `TCPIP` with the transport that answered (1 TCP, 0 NetBIOS).
void StoreTcpip(std::u16string_view printer, int modelGroup, DWORD tcpip);

}  // namespace tova::sm
