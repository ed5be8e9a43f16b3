// RPC run time, client half: string bindings, binding handles and calls over TCP.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rpc/rpc_p.h"
#include "win/export.h"
#include "win/net.h"
#include "win/rpc.h"
#include "win/text.h"

namespace tova::rpc {
namespace {

constexpr std::string_view kTcp = "ncacn_ip_tcp";
constexpr std::string_view kNetBios = "ncacn_nb_nb";
constexpr std::size_t kMaxStringBinding = 4096;
constexpr std::size_t kMaxResponseStub = 1 << 20;

struct StringBinding {
  std::u16string object, protseq, address, endpoint, options;
};

std::optional<std::u16string> ReadString(RPC_WSTR s) {
  if (!s) return std::u16string();
  const std::size_t n = BoundedLength(s, kMaxStringBinding + 1);
  if (n > kMaxStringBinding) return std::nullopt;
  return std::u16string(s, n);
}

RPC_WSTR Dup(std::u16string_view s) {
  auto* out = new WCHAR[s.size() + 1];
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return out;
}

bool ParseStringBinding(std::u16string_view text, StringBinding& out) {
  out = {};
  // The object part ends at an "@" before the protocol sequence's colon; one further on belongs to the
  // address.
  if (auto at = text.substr(0, text.find(u':')).find(u'@'); at != std::u16string_view::npos) {
    out.object = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  const auto colon = text.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return false;
  out.protseq = text.substr(0, colon);
  // One object part at most: a protocol sequence holding "@" would read as another object when composed.
  if (out.protseq.find(u'@') != std::u16string_view::npos) return false;
  text.remove_prefix(colon + 1);
  const auto open = text.find(u'[');
  out.address = text.substr(0, open);
  if (open != std::u16string_view::npos) {
    text.remove_prefix(open + 1);
    if (text.empty() || text.back() != u']') return false;
    text.remove_suffix(1);
    const auto comma = text.find(u',');
    std::u16string_view ep = text.substr(0, comma);
    if (ep.starts_with(u"endpoint=")) ep.remove_prefix(9);
    out.endpoint = ep;
    if (comma != std::u16string_view::npos) out.options = text.substr(comma + 1);
  }
  if (!out.object.empty()) {
    UUID u;
    if (!UuidFromString(ToUtf8(out.object), u)) return false;
  }
  return true;
}

std::optional<std::uint16_t> ParsePort(std::u16string_view endpoint) {
  const std::string text = ToUtf8(endpoint);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return std::uint16_t(value);
}

RPC_STATUS CheckProtseq(std::u16string_view protseq) {
  const std::string p = ToUtf8(protseq);
  if (p == kTcp) return RPC_S_OK;
  if (p == kNetBios || p.starts_with("ncacn_") || p.starts_with("ncadg_") || p == "ncalrpc")
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  return RPC_S_INVALID_RPC_PROTSEQ;
}

// A client binding: where the server is, and the connection with its bound interfaces.
class ClientBinding : public HandleObject {
 public:
  StringBinding where;
  std::mutex lock;  // one call at a time per binding
  net::Fd fd;
  std::uint16_t maxXmit = kDefaultMaxFrag, maxRecv = kDefaultMaxFrag;
  std::uint32_t assocGroup = 0;
  std::vector<std::pair<RPC_SYNTAX_IDENTIFIER, std::uint16_t>> contexts;
  std::uint16_t nextContext = 0;
  std::uint32_t nextCall = 1;
  DWORD connectMs = 30000, callMs = 60000;

  void Drop() {
    fd.reset();
    contexts.clear();
    nextContext = 0;
  }
};

std::shared_ptr<ClientBinding> LookupClient(RPC_BINDING_HANDLE h) { return LookupHandleAs<ClientBinding>(h); }

RPC_STATUS Connect(ClientBinding& b) {
  const auto ip = net::ResolveComputer(b.where.address.empty() ? u"localhost" : b.where.address);
  const auto port = ParsePort(b.where.endpoint);
  if (!port) return b.where.endpoint.empty() ? RPC_S_SERVER_UNAVAILABLE : RPC_S_INVALID_ENDPOINT_FORMAT;
  if (!ip) return RPC_S_SERVER_UNAVAILABLE;
  b.fd = net::ConnectTcp(*ip, *port, int(b.connectMs));
  if (!b.fd) return RPC_S_SERVER_UNAVAILABLE;
  b.contexts.clear();
  b.nextContext = 0;
  return RPC_S_OK;
}

// Binds (or alters the context to) the interface on the open connection. `io` is set when the
// connection failed (as opposed to a refusal).
RPC_STATUS BindContext(ClientBinding& b, const RPC_SYNTAX_IDENTIFIER& iface, std::uint16_t& contextId, bool& io) {
  io = false;
  for (const auto& [syntax, id] : b.contexts)
    if (SameSyntax(syntax, iface)) {
      contextId = id;
      return RPC_S_OK;
    }
  const bool first = b.contexts.empty() && b.nextContext == 0;
  Bind bind;
  bind.header.callId = b.nextCall++;
  bind.maxXmitFrag = kDefaultMaxFrag;
  bind.maxRecvFrag = kDefaultMaxFrag;
  bind.assocGroupId = b.assocGroup;
  bind.contexts.push_back({b.nextContext, iface, {kNdrSyntax}});
  const Bytes pdu = WriteBind(bind, first ? kPtypeBind : kPtypeAlterContext);
  if (net::SendAll(b.fd.get(), pdu, int(b.callMs)) != net::Io::Ok) {
    io = true;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  Bytes reply;
  if (ReadPdu(b.fd.get(), reply, 0xFFFF, int(b.callMs), int(b.callMs)) != net::Io::Ok) {
    io = true;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  Header h;
  ReadHeader(reply, h);
  if (h.ptype == kPtypeBindNak) {
    BindNak nak;
    b.Drop();
    if (!ReadBindNak(reply, nak)) return RPC_S_PROTOCOL_ERROR;
    return nak.reason == kNakTemporaryCongestion ? RPC_S_SERVER_TOO_BUSY : RPC_S_CALL_FAILED_DNE;
  }
  BindAck ack;
  if (!ReadBindAck(reply, ack) || ack.header.callId != bind.header.callId || ack.results.size() != 1 ||
      (ack.header.ptype == kPtypeBindAck) != first) {
    b.Drop();
    return RPC_S_PROTOCOL_ERROR;
  }
  const auto& res = ack.results[0];
  if (res.result != kAcceptance) {
    if (first) b.Drop();
    return res.reason == kTransferSyntaxesNotSupported ? RPC_S_UNSUPPORTED_TRANS_SYN : RPC_S_UNKNOWN_IF;
  }
  if (first) {
    b.maxXmit = std::clamp<std::uint16_t>(ack.maxRecvFrag, kMinMaxFrag, kDefaultMaxFrag);
    b.maxRecv = std::max<std::uint16_t>(ack.maxXmitFrag, kMinMaxFrag);
    b.assocGroup = ack.assocGroupId;
  }
  contextId = b.nextContext++;
  b.contexts.emplace_back(iface, contextId);
  return RPC_S_OK;
}

enum class Outcome { Done, RetryFresh };

// One attempt of a call on the binding's connection (connected already).
Outcome CallOnce(ClientBinding& b, const RPC_SYNTAX_IDENTIFIER& iface, std::uint16_t opnum,
                 std::span<const std::uint8_t> in, std::vector<BYTE>& out, bool reused, RPC_STATUS& status) {
  std::uint16_t contextId = 0;
  bool io = false;
  status = BindContext(b, iface, contextId, io);
  if (status != RPC_S_OK) {
    if (io) {
      b.Drop();
      return reused ? Outcome::RetryFresh : Outcome::Done;
    }
    return Outcome::Done;
  }
  const std::uint32_t callId = b.nextCall++;
  for (const auto& fragment : FragmentRequest(callId, contextId, opnum, in, b.maxXmit)) {
    if (net::SendAll(b.fd.get(), fragment, int(b.callMs)) != net::Io::Ok) {
      b.Drop();
      status = RPC_S_CALL_FAILED_DNE;
      return reused ? Outcome::RetryFresh : Outcome::Done;
    }
  }
  Reassembly gather(kMaxResponseStub);
  bool firstPdu = true;
  for (;;) {
    Bytes pdu;
    bool any = false;
    const net::Io got = ReadPdu(b.fd.get(), pdu, 0xFFFF, int(b.callMs), int(b.callMs), &any);
    if (got != net::Io::Ok) {
      b.Drop();
      // A reused connection that the server had closed before it read the request.
      if (got == net::Io::Closed && firstPdu && reused) return Outcome::RetryFresh;
      status = got == net::Io::Timeout ? RPC_S_CALL_FAILED : RPC_S_CALL_FAILED;
      return Outcome::Done;
    }
    firstPdu = false;
    Header h;
    ReadHeader(pdu, h);
    if (h.callId != callId) {
      b.Drop();
      status = RPC_S_PROTOCOL_ERROR;
      return Outcome::Done;
    }
    if (h.ptype == kPtypeFault) {
      Fault f;
      status = ReadFault(pdu, f) ? StatusFromFault(f.status) : RPC_S_PROTOCOL_ERROR;
      if (!(h.flags & kPfcLastFrag) || status == RPC_S_PROTOCOL_ERROR) b.Drop();
      return Outcome::Done;
    }
    Response r;
    if (h.ptype != kPtypeResponse || !ReadResponse(pdu, r)) {
      b.Drop();
      status = RPC_S_PROTOCOL_ERROR;
      return Outcome::Done;
    }
    switch (gather.Add(h, 0, 0, r.stub)) {
      case Reassembly::Step::Refused:
        b.Drop();
        status = RPC_S_PROTOCOL_ERROR;
        return Outcome::Done;
      case Reassembly::Step::More: continue;
      case Reassembly::Step::Complete:
        out.assign(gather.data().begin(), gather.data().end());
        status = RPC_S_OK;
        return Outcome::Done;
    }
  }
}

TOVA_RPC_INTERFACE MgmtInterface() { return {kMgmtInterface, 5, nullptr, nullptr}; }

}  // namespace

net::Io ReadPdu(int fd, Bytes& out, std::uint16_t maxFrag, int headerMs, int restMs, bool* any) {
  out.assign(kHeaderSize, 0);
  const net::Io head = net::RecvAll(fd, out, headerMs, any);
  if (head != net::Io::Ok) return head;
  const std::uint16_t fragLength = LoadLe16(out.data() + 8);
  if (fragLength < kHeaderSize || fragLength > maxFrag) return net::Io::Error;
  out.resize(fragLength);
  if (fragLength == kHeaderSize) return net::Io::Ok;
  const net::Io rest = net::RecvAll(fd, std::span(out).subspan(kHeaderSize), restMs);
  return rest == net::Io::Closed ? net::Io::Error : rest;
}

std::optional<std::u16string> CallBindingString(RPC_BINDING_HANDLE h) {
  if (auto call = LookupHandleAs<CallBinding>(h)) return u"ncacn_ip_tcp:" + ToUtf16(call->peerAddress);
  return std::nullopt;
}

}  // namespace tova::rpc

using namespace tova::rpc;

RPC_STATUS RpcStringBindingComposeW(RPC_WSTR objUuid, RPC_WSTR protSeq, RPC_WSTR networkAddr, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* stringBinding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!stringBinding) return RPC_S_INVALID_ARG;
    *stringBinding = nullptr;
    auto o = ReadString(objUuid), p = ReadString(protSeq), a = ReadString(networkAddr), e = ReadString(endpoint),
         n = ReadString(options);
    if (!o || !p || !a || !e || !n) return RPC_S_INVALID_STRING_BINDING;
    UUID u;
    if (!o->empty() && !UuidFromString(tova::ToUtf8(*o), u)) return 1705;  // RPC_S_INVALID_STRING_UUID
    std::u16string text;
    if (!o->empty()) text += *o + u"@";
    text += *p + u":" + *a;
    if (!e->empty() || !n->empty()) {
      text += u"[" + *e;
      if (!n->empty()) text += u"," + *n;
      text += u"]";
    }
    *stringBinding = Dup(text);
    return RPC_S_OK;
  });
}

RPC_STATUS RpcStringBindingParseW(RPC_WSTR stringBinding, RPC_WSTR* objUuid, RPC_WSTR* protSeq, RPC_WSTR* networkAddr,
                                  RPC_WSTR* endpoint, RPC_WSTR* networkOptions) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    for (RPC_WSTR* p : {objUuid, protSeq, networkAddr, endpoint, networkOptions})
      if (p) *p = nullptr;
    auto text = ReadString(stringBinding);
    StringBinding b;
    if (!stringBinding || !text || !ParseStringBinding(*text, b)) return RPC_S_INVALID_STRING_BINDING;
    if (objUuid) *objUuid = Dup(b.object);
    if (protSeq) *protSeq = Dup(b.protseq);
    if (networkAddr) *networkAddr = Dup(b.address);
    if (endpoint) *endpoint = Dup(b.endpoint);
    if (networkOptions) *networkOptions = Dup(b.options);
    return RPC_S_OK;
  });
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
  if (!string) return RPC_S_INVALID_ARG;
  delete[] * string;
  *string = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcNetworkIsProtseqValidW(RPC_WSTR protSeq) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    auto p = ReadString(protSeq);
    if (!protSeq || !p) return RPC_S_INVALID_RPC_PROTSEQ;
    return CheckProtseq(*p);
  });
}

RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR stringBinding, RPC_BINDING_HANDLE* binding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!binding) return RPC_S_INVALID_ARG;
    *binding = nullptr;
    auto text = ReadString(stringBinding);
    auto b = std::make_shared<ClientBinding>();
    if (!stringBinding || !text || !ParseStringBinding(*text, b->where)) return RPC_S_INVALID_STRING_BINDING;
    if (RPC_STATUS s = CheckProtseq(b->where.protseq); s != RPC_S_OK) return s;
    if (!b->where.endpoint.empty() && !ParsePort(b->where.endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    HANDLE h = tova::InsertHandle(b);
    if (!h) return RPC_S_OUT_OF_RESOURCES;
    *binding = h;
    return RPC_S_OK;
  });
}

RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* stringBinding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!stringBinding) return RPC_S_INVALID_ARG;
    *stringBinding = nullptr;
    if (auto call = CallBindingString(binding)) {
      *stringBinding = Dup(*call);
      return RPC_S_OK;
    }
    auto b = LookupClient(binding);
    if (!b) return RPC_S_INVALID_BINDING;
    std::u16string text;
    if (!b->where.object.empty()) text += b->where.object + u"@";
    text += b->where.protseq + u":" + b->where.address;
    if (!b->where.endpoint.empty()) text += u"[" + b->where.endpoint + u"]";
    *stringBinding = Dup(text);
    return RPC_S_OK;
  });
}

RPC_STATUS RpcBindingServerFromClient(RPC_BINDING_HANDLE clientBinding, RPC_BINDING_HANDLE* serverBinding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!serverBinding) return RPC_S_INVALID_ARG;
    *serverBinding = nullptr;
    auto call = tova::LookupHandleAs<CallBinding>(clientBinding);
    if (!call) return LookupClient(clientBinding) ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_INVALID_BINDING;
    auto b = std::make_shared<ClientBinding>();
    b->where.protseq = u"ncacn_ip_tcp";
    b->where.address = tova::ToUtf16(call->peerAddress);
    HANDLE h = tova::InsertHandle(b);
    if (!h) return RPC_S_OUT_OF_RESOURCES;
    *serverBinding = h;
    return RPC_S_OK;
  });
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!binding) return RPC_S_INVALID_ARG;
    if (!tova::CloseHandleAs<ClientBinding>(*binding)) return RPC_S_INVALID_BINDING;
    *binding = nullptr;
    return RPC_S_OK;
  });
}

RPC_STATUS TovaRpcBindingSetTimeouts(RPC_BINDING_HANDLE binding, DWORD connectMs, DWORD callMs) {
  auto b = LookupClient(binding);
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard g(b->lock);
  if (connectMs) b->connectMs = std::min<DWORD>(connectMs, 0x7FFFFFFF);
  if (callMs) b->callMs = std::min<DWORD>(callMs, 0x7FFFFFFF);
  return RPC_S_OK;
}

RPC_STATUS TovaRpcCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE ifSpec, unsigned short opnum, const BYTE* in,
                       ULONG inSize, std::vector<BYTE>* out) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!ifSpec || !out || (!in && inSize)) return RPC_S_INVALID_ARG;
    auto b = LookupClient(binding);
    if (!b) return tova::LookupHandleAs<CallBinding>(binding) ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_INVALID_BINDING;
    const auto& iface = static_cast<const TOVA_RPC_INTERFACE*>(ifSpec)->InterfaceId;
    std::lock_guard g(b->lock);
    out->clear();
    RPC_STATUS status = RPC_S_OK;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = bool(b->fd);
      if (!reused) {
        if (RPC_STATUS s = Connect(*b); s != RPC_S_OK) return s;
      }
      if (CallOnce(*b, iface, opnum, std::span<const std::uint8_t>(in, inSize), *out, reused, status) == Outcome::Done)
        return status;
    }
    return status;
  });
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) {
  return tova::Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    if (!binding) return LocalServerListening();
    static TOVA_RPC_INTERFACE mgmt = MgmtInterface();
    std::vector<BYTE> reply;
    if (RPC_STATUS s = TovaRpcCall(binding, &mgmt, kMgmtIsServerListening, nullptr, 0, &reply); s != RPC_S_OK) return s;
    NdrReader r(reply);
    std::uint32_t status, listening;
    if (!r.U32(status) || !r.U32(listening)) return RPC_X_BAD_STUB_DATA;
    if (status != 0) return RPC_STATUS(status);
    return listening ? RPC_S_OK : RPC_S_NOT_LISTENING;
  });
}
