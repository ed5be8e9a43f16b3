// Small blocking socket helpers with time-outs (wall time), for the layer's areas that talk over
// sockets (RPC, mailslots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tova::net {

// A file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A TCP connection to address:port (host byte order), or an invalid Fd after timeoutMs.
Fd ConnectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs);
// A listening TCP socket on all addresses, or an invalid Fd (errno says why).
Fd ListenTcp(std::uint16_t port);

enum class Io { Ok, Closed, Timeout, Error };
// Sends all bytes (no SIGPIPE).
Io SendAll(int fd, std::span<const std::uint8_t> bytes, int timeoutMs);
// Receives exactly bytes.size() bytes within timeoutMs. Closed when the peer ended before the first byte
// (and `any` false), Error when it ended midway.
Io RecvAll(int fd, std::span<std::uint8_t> bytes, int timeoutMs, bool* any = nullptr);

// The peer of a connected socket: dotted IPv4 address (IPv4-mapped IPv6 shown as IPv4) and port.
bool PeerAddress(int fd, std::string& address, std::uint16_t& port);

}  // namespace tova::net
