// Loopback ports for tests that start a server on one (in this process or in a program they start).
#pragma once

#include <cstdint>

namespace tova::test {

// A TCP port of 127.0.0.1 for a server to listen on; 0 when none could be had. Nothing listens on it,
// and for about a minute the system hands it to no socket that asks for any free port (a bind to port
// 0, the local end of a connect): this call leaves it behind a connection of its own that it closed
// first from the listening side, which holds the port until that connection's wait ends. A server that
// binds the port with SO_REUSEADDR, as the layer's RPC server does, gets it at once; a socket binding it
// without that option is refused.
std::uint16_t FreeTcpPort();

// A UDP port of 127.0.0.1 that was free a moment ago (bound and let go: another socket may take it first).
std::uint16_t FreeUdpPort();

}  // namespace tova::test
