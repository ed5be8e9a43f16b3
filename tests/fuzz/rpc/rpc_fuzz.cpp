// Any bytes as RPC PDUs and NDR stub data: every PDU reader, the fragment gathering, the SmRpc
// decoders, and the server's connection reading the bytes as a stream of PDUs. Spans a reader returns
// must lie inside the input, a decoded PDU written again must read back alike, and nothing may crash or
// hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "tova/rpc_wire.h"
#include "tova/smrpc.h"

namespace {

using namespace tova::rpc;

void Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) __builtin_trap();
}

void Readers(std::span<const std::uint8_t> in) {
  Header h;
  if (!ReadHeader(in, h)) return;
  Bind bind;
  if (ReadBind(in, bind)) {
    Bind again;
    if (!ReadBind(WriteBind(bind, h.ptype), again) || again.contexts.size() != bind.contexts.size()) __builtin_trap();
  }
  BindAck ack;
  if (ReadBindAck(in, ack)) {
    BindAck again;
    if (!ReadBindAck(WriteBindAck(ack, h.ptype), again) || again.results.size() != ack.results.size()) __builtin_trap();
  }
  BindNak nak;
  (void)ReadBindNak(in, nak);
  Fault fault;
  (void)ReadFault(in, fault);
  Request q;
  if (ReadRequest(in, q)) {
    Inside(q.stub, in);
    Reassembly gather(4096);
    if (gather.Add(q.header, q.contextId, q.opnum, q.stub) == Reassembly::Step::More &&
        gather.Add(q.header, q.contextId, q.opnum, q.stub) != Reassembly::Step::Refused && gather.data().size() > 4096)
      __builtin_trap();
    tova::smrpc::JobRequestArgs job;
    tova::smrpc::PollStatusArgs poll;
    (void)tova::smrpc::DecodeJobRequest(q.stub, job);
    (void)tova::smrpc::DecodePollStatus(q.stub, poll);
  }
  Response r;
  if (ReadResponse(in, r)) Inside(r.stub, in);
}

void Ndr(std::span<const std::uint8_t> in) {
  tova::smrpc::JobRequestArgs job;
  if (tova::smrpc::DecodeJobRequest(in, job)) {
    // A decoded request encodes to the same leading bytes it came from.
    const auto again = tova::smrpc::EncodeJobRequest(job);
    tova::smrpc::JobRequestArgs back;
    if (!tova::smrpc::DecodeJobRequest(again, back) || back.share != job.share || back.client != job.client)
      __builtin_trap();
  }
  tova::smrpc::PollStatusArgs poll;
  (void)tova::smrpc::DecodePollStatus(in, poll);
  NdrReader r(in);
  std::u16string s;
  while (r.WideString(s, 64)) {
    if (s.size() >= 64) __builtin_trap();
  }
}

// The server's side of a connection, fed the bytes as what a client sent.
void Serve(std::span<const std::uint8_t> in) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  std::thread client([&] {
    std::size_t at = 0;
    while (at < in.size()) {
      const ssize_t n = ::send(pair[0], in.data() + at, in.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    ::shutdown(pair[0], SHUT_WR);
    std::uint8_t sink[4096];
    while (::recv(pair[0], sink, sizeof sink, 0) > 0) {}
  });
  ServeConnection(pair[1], 1104);
  client.join();
  ::close(pair[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::span<const std::uint8_t> in(data, size);
  Readers(in);
  Ndr(in);
  Serve(in);
  return 0;
}
