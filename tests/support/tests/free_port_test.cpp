// The loopback ports handed to tests for their servers.
#include "tova/test/free_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace {

// Binds a new TCP socket to `address`:`port` (with SO_REUSEADDR when `reuse`); the errno of a refusal, or 0.
int BindTcp(std::uint16_t port, bool reuse, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// A server that binds the port as the layer's RPC server does (any address, SO_REUSEADDR) gets it;
// a socket that does not ask to reuse it is refused, so the port is not free for whoever comes first.
TEST(FreeTcpPort, IsHeldAgainstOthersAndOpenToAReusingServer) {
  const std::uint16_t port = tova::test::FreeTcpPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(BindTcp(port, false), EADDRINUSE);
  EXPECT_EQ(BindTcp(port, true, htonl(INADDR_ANY)), 0);
  EXPECT_EQ(BindTcp(port, true), 0) << "the server can be started again on the same port";
}

// Ports asked for one after another are all different: none is handed out again while it is held.
TEST(FreeTcpPort, HandsOutEachPortOnce) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint16_t port = tova::test::FreeTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " came twice";
  }
}

TEST(FreeUdpPort, IsFreeToBind) {
  const std::uint16_t port = tova::test::FreeUdpPort();
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

}  // namespace
