// RPC run time, server half: TCP endpoints, connection threads, binds and bounded call dispatch.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "rpc/rpc_p.h"
#include "win/export.h"
#include "win/rpc.h"
#include "win/text.h"

namespace tova::rpc {
namespace {

// Serves calls that arrive over TCP. RpcServerUseProtseqEpW opens a port and starts AcceptLoop,
// which admits each connection against the limits and gives it a detached thread running
// Connection::Run. That loop reads one PDU at a time: OnBind agrees on sizes and contexts,
// OnRequest gathers fragments, and Dispatch waits for a call slot, runs the interface's routine
// and sends the answer. Ports, registrations, limits and counters sit in one Server object under
// its lock, and one condition variable announces changes. Calls are refused until RpcServerListen,
// though connections can bind earlier.
constexpr int kIdleMs = 120000;      // a connection without a PDU for this long is closed
constexpr int kPduMs = 10000;        // the rest of a PDU must follow its header within this
constexpr int kSendMs = 10000;       // an answer the client does not take in this time ends the connection
constexpr int kMaxConnections = 64;  // beyond this, new connections are closed at once
// No peer address holds more connections than this, and the last slots go only to a peer that holds
// none: one client (or a few) cannot lock the others out.
constexpr int kMaxPerPeer = 16;
// With 64 slots in all, a peer that already holds a connection is refused once 56 are taken, while
// a peer holding none is admitted up to 64.
constexpr int kKeptForNewPeers = 8;
constexpr DWORD kDefaultBindMs = 5000;         // a connection that has not bound in this time is closed
constexpr std::size_t kMaxCallStub = 1 << 20;  // stub data of one call, all fragments together
constexpr std::uint16_t kMaxRecvFrag = kDefaultMaxFrag;

// One registered interface, looked up by UUID and major version. The description is borrowed from
// the caller of RpcServerRegisterIf, so it must outlive both the registration and any call still
// running. A null epv selects the interface's DefaultManagerEpv. The active count is changed under
// Server::lock.
struct Registered {
  const TOVA_RPC_INTERFACE* iface;
  void* epv;
  int active = 0;
};

struct Endpoint {
  std::uint16_t port;
  int fd;  // held for the life of the process
};

// State shared by the API functions, accept loops and connection threads; read or change its
// fields with lock held. Waiters for a free call slot, for a stop and for an unregister all share
// changed, so wakers use notify_all: a single wakeup could reach a waiter whose condition is still
// false.
struct Server {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Endpoint> endpoints;
  std::vector<Registered> interfaces;
  bool listening = false;
  unsigned generation = 0;  // incremented by every stop
  unsigned maxCalls = 1;
  unsigned activeCalls = 0;
  int connections = 0;
  std::map<std::string, int> peers;  // connections held per peer address
  DWORD callWaitMs = 10000;
  DWORD bindMs = kDefaultBindMs;
  std::uint32_t nextAssocGroup = 0x5A00;
};

Server& server() {
  static Server* s = new Server;  // lives as long as the threads that use it
  return *s;
}

bool IsNegotiation(const RPC_SYNTAX_IDENTIFIER& s) {
  // Bind time feature negotiation: 6cb71c2c-9812-4540-xxxx-000000000000.
  static const std::uint8_t tail[6] = {0, 0, 0, 0, 0, 0};
  return s.SyntaxGUID.Data1 == 0x6cb71c2c && s.SyntaxGUID.Data2 == 0x9812 && s.SyntaxGUID.Data3 == 0x4540 &&
         std::equal(tail, tail + 6, s.SyntaxGUID.Data4 + 2);
}

// An interface the client may call on this connection, under the id the client chose. Requests
// carry just this id, so ids must stay unique within a connection.
struct Context {
  std::uint16_t id;
  RPC_SYNTAX_IDENTIFIER iface;
  bool mgmt;
};

// One client connection, used by the one thread that runs it, so its own members need no lock. It
// owns the socket, and destroying it closes the socket. Throughout, a handler that returns false
// ends the connection.
class Connection {
 public:
  Connection(int fd, std::uint16_t port, DWORD bindMs)
      : fd_(fd),
        port_(port),
        bindBy_(std::chrono::steady_clock::now() + std::chrono::milliseconds(bindMs)),
        gather_(kMaxCallStub) {
    net::PeerAddress(fd, peer_, peerPort_);
  }
  void Run();

 private:
  bool Send(const Bytes& pdu) { return net::SendAll(fd_.get(), pdu, kSendMs) == net::Io::Ok; }
  // Pass didNotExecute as true just where the interface's routine was not entered: the flag tells
  // the client that repeating the call cannot run it twice. The result reports whether the send
  // worked, not whether the call did.
  bool SendFault(std::uint32_t callId, std::uint16_t contextId, std::uint32_t status, bool didNotExecute) {
    Fault f;
    f.header.callId = callId;
    if (didNotExecute) f.header.flags |= kPfcDidNotExecute;
    f.contextId = contextId;
    f.status = status;
    return Send(WriteFault(f));
  }
  bool OnBind(std::span<const std::uint8_t> pdu, const Header& h);
  bool OnRequest(std::span<const std::uint8_t> pdu, const Header& h);
  bool Dispatch(std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum, const Bytes& stub);

  net::Fd fd_;
  std::uint16_t port_;
  const std::chrono::steady_clock::time_point bindBy_;  // until bound, the whole connection's deadline
  std::string peer_;
  std::uint16_t peerPort_ = 0;
  bool bound_ = false;
  std::uint16_t maxXmit_ = kDefaultMaxFrag;
  std::vector<Context> contexts_;
  Reassembly gather_;
};

void Connection::Run() {
  for (;;) {
    int headerMs = kIdleMs, restMs = kPduMs;
    if (!bound_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(bindBy_ - std::chrono::steady_clock::now());
      // The remaining time is worked out anew on each pass, so PDUs that do not bind, such as
      // cancels, cannot extend the deadline. Less than a whole millisecond counts as expired.
      if (left.count() <= 0) return;
      headerMs = int(std::min<long long>(left.count(), headerMs));
      restMs = std::min(restMs, headerMs);
    }
    Bytes pdu;
    if (ReadPdu(fd_.get(), pdu, kMaxRecvFrag, headerMs, restMs) != net::Io::Ok) return;
    Header h;
    if (!ReadHeader(pdu, h)) {
      // A peer of another data representation or version is told so when it binds.
      if (!bound_ && pdu[2] == kPtypeBind) {
        BindNak nak;
        // ReadHeader may have failed before it stored the call id, so the id is taken from the raw
        // bytes. Loading and later writing it in the same byte order echoes the client's four
        // bytes unchanged, whatever order the client uses.
        nak.header.callId = LoadLe32(pdu.data() + 12);
        nak.reason = pdu[0] != 5 || pdu[1] > 1 ? kNakProtocolVersionNotSupported : kNakNotSpecified;
        nak.versions = {{5, 0}};
        Send(WriteBindNak(nak));
      }
      return;
    }
    switch (h.ptype) {
      case kPtypeBind:
      case kPtypeAlterContext:
        if (!OnBind(pdu, h)) return;
        break;
      case kPtypeRequest:
        if (!OnRequest(pdu, h)) return;
        break;
      case kPtypeOrphaned:
        // The client gave up a request it was still sending. Its fragments are dropped so that the
        // next request can start; an orphaned PDU for another call id changes nothing.
        if (gather_.InProgress() && gather_.callId() == h.callId) gather_.Clear();
        break;
      case kPtypeCoCancel:
      case kPtypeShutdown: break;
      default: return;  // a PDU a server never receives: the association ends
    }
  }
}

// Handles both the first bind and a later alter context. The first fixes the fragment sizes for
// the connection; the second can just add contexts. Each offered context gets one result, in the
// order offered, because the client matches results by position.
bool Connection::OnBind(std::span<const std::uint8_t> pdu, const Header& h) {
  const bool alter = h.ptype == kPtypeAlterContext;
  Bind bind;
  // A second bind and an alter context before any bind both fail here, as does a body that cannot
  // be parsed. A bind is answered with a nak, while an alter context simply ends the connection.
  if (alter != bound_ || !ReadBind(pdu, bind)) {
    if (!alter) {
      BindNak nak;
      nak.header.callId = h.callId;
      nak.versions = {{5, 0}};
      Send(WriteBindNak(nak));
    }
    return false;
  }
  BindAck ack;
  ack.header.callId = h.callId;
  ack.header.minor = h.minor;
  if (!alter) {
    if (bind.maxXmitFrag < kMinMaxFrag || bind.maxRecvFrag < kMinMaxFrag) {
      BindNak nak;
      nak.header.callId = h.callId;
      nak.versions = {{5, 0}};
      Send(WriteBindNak(nak));
      return false;
    }
    // What the client can receive limits what is sent here, and the reverse holds for maxRecvFrag.
    // If the client receives at most 2048 bytes, and that is below kDefaultMaxFrag,
    // FragmentResponse later cuts answers to 2048.
    maxXmit_ = std::min(bind.maxRecvFrag, kDefaultMaxFrag);
    ack.maxXmitFrag = maxXmit_;
    ack.maxRecvFrag = std::min(bind.maxXmitFrag, kMaxRecvFrag);
    ack.secondaryAddress = std::to_string(port_);
    auto& s = server();
    std::lock_guard g(s.lock);
    // Zero asks for a new association group. A nonzero id is echoed without a lookup.
    ack.assocGroupId = bind.assocGroupId ? bind.assocGroupId : s.nextAssocGroup++;
  } else {
    ack.maxXmitFrag = maxXmit_;
    ack.maxRecvFrag = kMaxRecvFrag;
    ack.assocGroupId = bind.assocGroupId;
  }
  for (const auto& e : bind.contexts) {
    ContextResult res;
    const bool ndr = std::any_of(e.transferSyntaxes.begin(), e.transferSyntaxes.end(),
                                 [](const auto& t) { return SameSyntax(t, kNdrSyntax); });
    const bool negotiation = std::any_of(e.transferSyntaxes.begin(), e.transferSyntaxes.end(), IsNegotiation);
    bool known = SameSyntax(e.abstractSyntax, kMgmtInterface);
    const bool mgmt = known;
    if (!known) {
      auto& s = server();
      std::lock_guard g(s.lock);
      // The major version must match, and the client's minor version may not exceed the registered
      // one. A server with 1.2 accepts clients of 1.0 to 1.2 but refuses 1.3 and 2.0.
      known = std::any_of(s.interfaces.begin(), s.interfaces.end(), [&](const Registered& r) {
        const auto& id = r.iface->InterfaceId;
        return id.SyntaxGUID == e.abstractSyntax.SyntaxGUID &&
               id.SyntaxVersion.MajorVersion == e.abstractSyntax.SyntaxVersion.MajorVersion &&
               e.abstractSyntax.SyntaxVersion.MinorVersion <= id.SyntaxVersion.MinorVersion;
      });
    }
    // Tested before the interface and NDR checks, because a negotiation element offers no NDR
    // syntax and would otherwise be rejected. It adds no entry to contexts_.
    if (negotiation && !ndr) {
      res.result = kNegotiateAck;  // no optional features
    } else if (!known) {
      res.result = kProviderRejection;
      res.reason = kAbstractSyntaxNotSupported;
    } else if (!ndr) {
      res.result = kProviderRejection;
      res.reason = kTransferSyntaxesNotSupported;
    } else if (std::any_of(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.id == e.contextId; }) ||
               contexts_.size() >= 64) {
      res.result = kProviderRejection;
      res.reason = kLocalLimitExceeded;
    } else {
      res.transferSyntax = kNdrSyntax;
      contexts_.push_back({e.contextId, e.abstractSyntax, mgmt});
    }
    ack.results.push_back(res);
  }
  // Set even if each context was rejected: the client can still add one with an alter context.
  // From here on the idle limit replaces the bind deadline.
  bound_ = true;
  return Send(WriteBindAck(ack, alter ? kPtypeAlterContextResp : kPtypeBindAck));
}

// Collects the fragments of one request and dispatches it when the last arrives. Dispatch runs on
// this thread, so the next PDU is not read until the answer is sent, and calls on one connection
// run one after another.
bool Connection::OnRequest(std::span<const std::uint8_t> pdu, const Header& h) {
  Request q;
  if (!bound_) return false;
  if (!ReadRequest(pdu, q)) {
    SendFault(h.callId, 0, kNcaProtoError, true);
    return false;
  }
  // Authenticated requests are refused without ending the connection. Clearing the gathered data
  // keeps earlier fragments from mixing with the next request.
  if (h.authLength) {
    gather_.Clear();
    return SendFault(h.callId, q.contextId, std::uint32_t(RPC_S_UNKNOWN_AUTHN_SERVICE), true);
  }
  switch (gather_.Add(h, q.contextId, q.opnum, q.stub)) {
    case Reassembly::Step::Refused: SendFault(h.callId, q.contextId, kNcaProtoError, true); return false;
    case Reassembly::Step::More: return true;
    case Reassembly::Step::Complete: break;
  }
  // Copied out before Clear, which empties the buffer and gives its memory back, so that an idle
  // connection does not hold on to a large request.
  Bytes stub = gather_.data();
  gather_.Clear();
  return Dispatch(h.callId, q.contextId, q.opnum, stub);
}

// Runs one complete call and sends its response or fault. Management calls are answered directly,
// with no slot taken and even while the server is not listening. Other calls hold a slot from
// before the routine runs until the answer has been sent.
bool Connection::Dispatch(std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum, const Bytes& stub) {
  auto context = std::find_if(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.id == contextId; });
  if (context == contexts_.end()) return SendFault(callId, contextId, kNcaUnkIf, true);
  auto& s = server();
  Bytes out;
  if (context->mgmt) {
    if (opnum != kMgmtIsServerListening) return SendFault(callId, contextId, kNcaOpRngError, true);
    NdrWriter w;
    // The answer is two 32-bit values: a zero, then 1 or 0 for whether the server listens.
    w.U32(0);
    {
      std::lock_guard g(s.lock);
      w.U32(s.listening ? 1 : 0);
    }
    out = w.Take();
  } else {
    const TOVA_RPC_INTERFACE* iface = nullptr;
    void* epv = nullptr;
    {
      std::unique_lock g(s.lock);
      // The search is repeated, not remembered: the wait below releases the lock, and a
      // registration or removal in that time can move the vector's entries and leave an old
      // iterator dangling. The interface may also have gone since the bind.
      auto find = [&] {
        return std::find_if(s.interfaces.begin(), s.interfaces.end(), [&](const Registered& r) {
          return r.iface->InterfaceId.SyntaxGUID == context->iface.SyntaxGUID &&
                 r.iface->InterfaceId.SyntaxVersion.MajorVersion == context->iface.SyntaxVersion.MajorVersion;
        });
      };
      if (find() == s.interfaces.end()) return SendFault(callId, contextId, kNcaUnkIf, true);
      if (!s.listening) return SendFault(callId, contextId, std::uint32_t(RPC_S_NOT_LISTENING), true);
      // A call slot, for a bounded time: a slow call elsewhere makes this one "too busy", never stuck.
      const bool got = s.changed.wait_for(g, std::chrono::milliseconds(s.callWaitMs), [&] {
        return !s.listening || s.activeCalls < s.maxCalls || find() == s.interfaces.end();
      });
      auto reg = find();
      // These two tests come before the timeout test so that the client learns the real cause
      // rather than "too busy".
      if (reg == s.interfaces.end()) return SendFault(callId, contextId, kNcaUnkIf, true);
      if (!s.listening) return SendFault(callId, contextId, std::uint32_t(RPC_S_NOT_LISTENING), true);
      if (!got) return SendFault(callId, contextId, kNcaServerTooBusy, true);
      ++s.activeCalls;
      // Counted while the lock is still held from the test, so two calls cannot take the same last
      // slot, and an unregister that waits sees this call.
      ++reg->active;
      iface = reg->iface;
      epv = reg->epv ? reg->epv : iface->DefaultManagerEpv;
    }
    RPC_STATUS status = RPC_S_PROCNUM_OUT_OF_RANGE;
    if (opnum < iface->ProcedureCount && iface->Dispatch) {
      auto call = std::make_shared<CallBinding>();
      call->peerAddress = peer_;
      call->peerPort = peerPort_;
      // The handle lets the manager routine ask who is calling. It is removed as soon as the
      // routine returns, so the routine must not keep it for later use.
      HANDLE h = InsertHandle(call);
      status = h ? iface->Dispatch(h, opnum, stub.data(), ULONG(stub.size()), &out, epv) : RPC_S_OUT_OF_RESOURCES;
      if (h) RemoveHandle(h);
    }
    // The call ends when its answer is sent: a listen that is stopping waits for it.
    bool sent;
    if (status != RPC_S_OK) {
      // The routine may have run in part, so the client is not told that the call did not execute.
      // Anything already written to out is dropped.
      sent = SendFault(callId, contextId, FaultFromStatus(status), false);
    } else {
      sent = true;
      for (const auto& fragment : FragmentResponse(callId, contextId, out, maxXmit_))
        if (!(sent = Send(fragment))) break;
    }
    {
      std::lock_guard g(s.lock);
      --s.activeCalls;
      for (auto& r : s.interfaces)
        if (r.iface == iface) --r.active;
    }
    // Wakes calls waiting for a slot, a listen or wait that needs activeCalls at zero, and an
    // unregister waiting for this interface.
    s.changed.notify_all();
    return sent;
  }
  for (const auto& fragment : FragmentResponse(callId, contextId, out, maxXmit_))
    if (!Send(fragment)) return false;
  return true;
}

// Counts a new connection of a peer when there is room for it (lock held): the peer holds fewer than
// its limit, and unless it holds none, the slots kept for new peers stay free.
bool Admit(Server& s, const std::string& peer) {
  const auto it = s.peers.find(peer);
  const int held = it == s.peers.end() ? 0 : it->second;
  // For example, a peer holding 3 connections is refused when 56 are open, and a peer holding 16
  // is refused however many are free.
  const int limit = held == 0 ? kMaxConnections : kMaxConnections - kKeptForNewPeers;
  if (held >= kMaxPerPeer || s.connections >= limit) return false;
  ++s.connections;
  ++s.peers[peer];
  return true;
}

// Undoes one successful Admit, with the lock held. Erasing a peer at zero keeps the map from
// growing with each address ever seen.
void Release(Server& s, const std::string& peer) {
  --s.connections;
  if (auto it = s.peers.find(peer); it != s.peers.end() && --it->second <= 0) s.peers.erase(it);
}

// Accepts on one port and gives each admitted connection its own thread. Connections over a limit,
// or whose address cannot be read, are closed without an answer. An accept error outside the
// listed temporary ones ends the loop, and with it service on this port.
void AcceptLoop(int listenFd, std::uint16_t port) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // When descriptors or memory run out, the pending connection stays queued and accept would
        // fail again at once; the pause keeps the loop from spinning.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    std::string peer;
    std::uint16_t peerPort = 0;
    if (!net::PeerAddress(fd, peer, peerPort)) {
      net::Fd drop(fd);
      continue;
    }
    auto& s = server();
    DWORD bindMs;
    {
      std::lock_guard g(s.lock);
      if (!Admit(s, peer)) {
        net::Fd drop(fd);
        continue;
      }
      bindMs = s.bindMs;
    }
    try {
      std::thread([fd, port, peer, bindMs] {
        {
          // The inner scope destroys the connection, and so closes its socket, before the slot is
          // released. In the other order, more sockets than the limit could be open for a moment.
          Connection c(fd, port, bindMs);
          c.Run();
        }
        auto& srv = server();
        std::lock_guard g(srv.lock);
        Release(srv, peer);
      }).detach();
    } catch (...) {
      // No thread started, so nothing else will close the socket or return the slot that Admit
      // counted.
      net::Fd drop(fd);
      std::lock_guard g(s.lock);
      Release(s, peer);
    }
  }
}

// Copies a caller's string of at most 255 units; a null or longer one gives nullopt. An empty
// string passes, and the caller must deal with it.
std::optional<std::u16string> ReadName(RPC_WSTR s) {
  if (!s) return std::nullopt;
  const std::size_t n = BoundedLength(s, 256);
  if (n > 255) return std::nullopt;
  return std::u16string(s, n);
}

}  // namespace

// Serves one connected socket on the calling thread and returns when the connection ends, closing
// the socket. It bypasses Admit, so the connection counts against no limit.
void ServeConnection(int fd, std::uint16_t port) {
  Connection c(fd, port, kDefaultBindMs);
  c.Run();
}

RPC_STATUS LocalServerListening() {
  auto& s = server();
  std::lock_guard g(s.lock);
  return s.listening ? RPC_S_OK : RPC_S_NOT_LISTENING;
}

}  // namespace tova::rpc

using namespace tova::rpc;

// Opens the port at once, so clients can connect and bind before RpcServerListen; their calls get
// RPC_S_NOT_LISTENING until then. Asking again for a port this process already serves succeeds
// without opening a second socket.
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protSeq, unsigned, RPC_WSTR endpoint, void*) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    auto p = ReadName(protSeq);
    if (!p) return RPC_S_INVALID_RPC_PROTSEQ;
    if (RPC_STATUS st = RpcNetworkIsProtseqValidW(protSeq); st != RPC_S_OK) return st;
    auto e = ReadName(endpoint);
    if (!e) return RPC_S_INVALID_ENDPOINT_FORMAT;
    const std::string text = tova::ToUtf8(*e);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a decimal number from 1 to 65535. "135x" fails because parsing stops
    // before the end, and "70000" fails the range test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    auto& s = server();
    std::lock_guard g(s.lock);
    for (const auto& ep : s.endpoints)
      if (ep.port == port) return RPC_S_OK;
    tova::net::Fd fd = tova::net::ListenTcp(std::uint16_t(port));
    if (!fd) return errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    const int raw = fd.get();
    std::thread(AcceptLoop, raw, std::uint16_t(port)).detach();
    s.endpoints.push_back({std::uint16_t(port), fd.release()});
    return RPC_S_OK;
  });
}

// Adds an interface that clients can then bind to. Two versions of one interface can coexist if
// their major versions differ; a second entry with the same major version is refused even if its
// minor version is new.
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrTypeUuid, void* mgrEpv) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!ifSpec) return RPC_S_INVALID_ARG;
    // Manager types are not supported, so a type UUID must be null or all zero.
    if (mgrTypeUuid && !(*mgrTypeUuid == UUID{})) return RPC_S_UNKNOWN_MGR_TYPE;
    const auto* iface = static_cast<const TOVA_RPC_INTERFACE*>(ifSpec);
    if (!iface->Dispatch) return RPC_S_UNKNOWN_IF;
    auto& s = server();
    std::lock_guard g(s.lock);
    for (const auto& r : s.interfaces)
      if (r.iface->InterfaceId.SyntaxGUID == iface->InterfaceId.SyntaxGUID &&
          r.iface->InterfaceId.SyntaxVersion.MajorVersion == iface->InterfaceId.SyntaxVersion.MajorVersion)
        return RPC_S_ALREADY_REGISTERED;
    s.interfaces.push_back({iface, mgrEpv});
    return RPC_S_OK;
  });
}

// Removes one interface, or all of them when ifSpec is null. Bound clients keep their context, but
// later calls on it get kNcaUnkIf because Dispatch looks the interface up again.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrTypeUuid, unsigned waitForCallsToComplete) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (mgrTypeUuid && !(*mgrTypeUuid == UUID{})) return RPC_S_UNKNOWN_MGR_TYPE;
    auto& s = server();
    std::unique_lock g(s.lock);
    auto matches = [&](const Registered& r) { return !ifSpec || r.iface == ifSpec; };
    if (std::none_of(s.interfaces.begin(), s.interfaces.end(), matches)) return RPC_S_UNKNOWN_IF;
    if (waitForCallsToComplete) {
      s.changed.wait(g, [&] {
        return std::none_of(s.interfaces.begin(), s.interfaces.end(),
                            [&](const Registered& r) { return matches(r) && r.active > 0; });
      });
    }
    // Interfaces with calls still running are kept by their callers' counts only; dropping the entry
    // is safe because a call holds the interface description pointer, which belongs to the stub.
    std::erase_if(s.interfaces, matches);
    // Calls waiting in Dispatch for a slot wake, find their interface gone and fail right away.
    s.changed.notify_all();
    return RPC_S_OK;
  });
}

// Lets calls through to the registered interfaces. Unless dontWait is set, it blocks until another
// thread stops the server and the running calls have ended. At least one endpoint must be open
// first.
RPC_STATUS RpcServerListen(unsigned, unsigned maxCalls, unsigned dontWait) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    auto& s = server();
    std::unique_lock g(s.lock);
    if (s.listening) return RPC_S_ALREADY_LISTENING;
    if (s.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    s.listening = true;
    // A limit of 0 becomes 1, since no call could ever get a slot otherwise.
    s.maxCalls = std::clamp(maxCalls, 1u, 1024u);
    s.changed.notify_all();
    if (dontWait) return RPC_S_OK;
    const unsigned generation = s.generation;
    // Compares the generation, not the listening flag: if a stop is quickly followed by a new
    // listen, the flag is true again but the generation still shows that this listen ended.
    s.changed.wait(g, [&] { return s.generation != generation && s.activeCalls == 0; });
    return RPC_S_OK;
  });
}

// The blocking half of a listen started with dontWait. It returns once that listen has been
// stopped and no call is active.
RPC_STATUS RpcMgmtWaitServerListen() {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    auto& s = server();
    std::unique_lock g(s.lock);
    if (!s.listening) return RPC_S_NOT_LISTENING;
    const unsigned generation = s.generation;
    s.changed.wait(g, [&] { return s.generation != generation && s.activeCalls == 0; });
    return RPC_S_OK;
  });
}

// Stops just this process's own server, so a binding must not be given. It does not wait for
// running calls; connections stay open and further calls are refused. Stopping a server that is
// not listening succeeds.
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) {
  if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
  auto& s = server();
  {
    std::lock_guard g(s.lock);
    if (!s.listening) return RPC_S_OK;
    s.listening = false;
    ++s.generation;
  }
  s.changed.notify_all();
  return RPC_S_OK;
}

// Sets how long a call may wait for a slot; 0 refuses it at once when none is free. Calls already
// waiting keep their old limit.
void TovaRpcServerSetCallWait(DWORD milliseconds) {
  auto& s = server();
  std::lock_guard g(s.lock);
  s.callWaitMs = std::min<DWORD>(milliseconds, 0x7FFFFFFF);
}

// Applies to connections accepted from now on. The lower bound is 1, because with 0 the deadline
// would have passed before the first read.
void TovaRpcServerSetBindWait(DWORD milliseconds) {
  auto& s = server();
  std::lock_guard g(s.lock);
  s.bindMs = std::clamp<DWORD>(milliseconds, 1, 0x7FFFFFFF);
}
