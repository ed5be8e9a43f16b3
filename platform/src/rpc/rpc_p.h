// Private parts of the RPC run time shared by its client and server halves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tova/bytes.h"
#include "tova/platform/net_socket.h"
#include "tova/rpc_wire.h"
#include "win/handles.h"

namespace tova::rpc {

// The server's binding of one call, handed to the manager routine: the client's address.
class CallBinding : public HandleObject {
 public:
  std::string peerAddress;
  std::uint16_t peerPort = 0;
};

// Reads one whole PDU: the header within headerMs, the rest within restMs; a fragment length above
// maxFrag or below the header is refused (Error). Closed when the peer ended before the first byte.
net::Io ReadPdu(int fd, Bytes& out, std::uint16_t maxFrag, int headerMs, int restMs, bool* any = nullptr);

// "ncacn_ip_tcp:<client address>" for a call binding, nullopt for any other handle.
std::optional<std::u16string> CallBindingString(RPC_BINDING_HANDLE h);
// Whether this process's server listens (RPC_S_OK or RPC_S_NOT_LISTENING).
RPC_STATUS LocalServerListening();

}  // namespace tova::rpc
