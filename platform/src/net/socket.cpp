// Blocking socket helpers with time-outs.
#include "tova/platform/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tova/bytes.h"
#include "win/net.h"

namespace tova::net {
namespace {

using Clock = std::chrono::steady_clock;

// The result goes straight to poll, which takes a negative time-out as "wait for ever", so a
// deadline 5 ms past gives 0, not -5. Fractions are cut off: 0.9 ms left also gives 0.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Waits for `events` on fd until the deadline: 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time-out is worked out anew on each pass, so signals that interrupt poll cannot stretch
    // the wait past the deadline.
    const int r = ::poll(&p, 1, Remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // With one descriptor r is 0 or 1. POLLERR and POLLHUP count as ready too, so callers learn of
    // a failure from their next socket call.
    return r;
  }
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// A negative number stands for "no descriptor". The new one must differ from the one held, which
// is closed first.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Takes address and port in host byte order. The socket is non-blocking so that timeoutMs can
// bound the connect, and it is returned in that mode.
Fd ConnectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return {};
    if (WaitFor(fd.get(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs)) != 1) return {};
    // Writable only means the attempt has ended; a refused connection gets here too. SO_ERROR
    // holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Fd ListenTcp(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // Must be set before bind to have effect: it lets a restarted listener take the port while old
  // connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  if (::listen(fd.get(), 64) != 0) return {};
  return fd;
}

// One deadline covers the whole buffer, not each send. After Timeout or Error a part may already
// be sent, and how much is not reported. An empty span gives Ok at once.
Io SendAll(int fd, std::span<const std::uint8_t> bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process; MSG_DONTWAIT keeps the deadline in force on blocking sockets too.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int w = WaitFor(fd, POLLOUT, deadline);
      if (w == 0) return Io::Timeout;
      if (w < 0) return Io::Error;
      continue;
    }
    return Io::Error;
  }
  return Io::Ok;
}

// `any` tells a caller whether a time-out struck before the first byte or in the middle of the
// data.
Io RecvAll(int fd, std::span<std::uint8_t> bytes, int timeoutMs, bool* any) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t at = 0;
  if (any) *any = false;
  while (at < bytes.size()) {
    const int w = WaitFor(fd, POLLIN, deadline);
    if (w == 0) return Io::Timeout;
    if (w < 0) return Io::Error;
    const ssize_t n = ::recv(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
    if (n > 0) {
      at += std::size_t(n);
      if (any) *any = true;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A peer that closes before the first byte ended cleanly; one that closes after 3 of 8 bytes
    // broke off, which is an error.
    if (n == 0) return at == 0 ? Io::Closed : Io::Error;
    return Io::Error;
  }
  return Io::Ok;
}

bool PeerAddress(int fd, std::string& address, std::uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    address = FormatIpv4(ntohl(in->sin_addr.s_addr));
    port = ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    char text[INET6_ADDRSTRLEN] = {};
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. Its last four bytes are formatted
    // as IPv4, so it reads the same as on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      const std::uint8_t* b = in6->sin6_addr.s6_addr + 12;
      address = FormatIpv4(LoadBe32(b));
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      address = text;
    }
    port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace tova::net
