// The spooler service's wire reader: any body is a well-formed request or reply that encodes back to
// the same bytes, or is refused; a frame's length prefix is checked before its body is read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/spooler_service.h"

namespace wire = tova::spooler::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  if (auto q = wire::DecodeRequest(body)) {
    const auto frame = wire::EncodeRequest(*q);
    if (frame.size() != size + 4 || std::memcmp(frame.data() + 4, data, size) != 0) std::abort();
  }
  if (auto a = wire::DecodeReply(body)) {
    const auto frame = wire::EncodeReply(*a);
    if (frame.size() != size + 4 || std::memcmp(frame.data() + 4, data, size) != 0) std::abort();
  }
  // The same bytes as a stream: frames are read one after another until the stream ends or lies.
  int fds[2];
  if (size <= 65536 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
    wire::WriteAll(fds[0], body);
    ::shutdown(fds[0], SHUT_WR);
    std::vector<std::uint8_t> frame;
    while (wire::ReadFrame(fds[1], frame)) wire::DecodeRequest(frame);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  return 0;
}
