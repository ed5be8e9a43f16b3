// Connection-oriented DCE RPC PDUs and NDR: bounded readers and writers.
#include "tova/rpc_wire.h"

#include <algorithm>
#include <cstdio>

#include "tova/bytes.h"

namespace tova::rpc {

// Turns connection-oriented RPC PDUs into structs and back, and does the same for NDR stub data.
// Readers check the header and find the end of the body through Body, then read fields with a
// bounded LeReader and return false on short input. Writers begin with PutHeader and end with
// Finish, which fills in the length. Large stubs are cut by FragmentRequest or FragmentResponse,
// and Reassembly joins incoming request fragments. NdrWriter and NdrReader align each value
// relative to the start of their own buffer.
const RPC_SYNTAX_IDENTIFIER kNdrSyntax = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}};
const RPC_SYNTAX_IDENTIFIER kMgmtInterface = {
    {0xafa8bd80, 0x7d8a, 0x11c9, {0xbe, 0xf4, 0x08, 0x00, 0x2b, 0x10, 0x29, 0x89}}, {1, 0}};

namespace {

constexpr std::size_t kSyntaxSize = 20;

// The first three fields go out little-endian and the last eight bytes as they stand. Data1 of
// 0x8a885d04 becomes 04 5d 88 8a, so the wire bytes differ from the order in the text form.
void PutUuid(Bytes& out, const UUID& u) {
  PutLe32(out, u.Data1);
  PutLe16(out, u.Data2);
  PutLe16(out, u.Data3);
  out.insert(out.end(), u.Data4, u.Data4 + 8);
}

void PutSyntax(Bytes& out, const RPC_SYNTAX_IDENTIFIER& s) {
  PutUuid(out, s.SyntaxGUID);
  PutLe16(out, s.SyntaxVersion.MajorVersion);
  PutLe16(out, s.SyntaxVersion.MinorVersion);
}

bool GetUuid(LeReader& r, UUID& u) {
  std::uint32_t d1;
  std::uint16_t d2, d3;
  const std::uint8_t* d4;
  if (!r.U32(d1) || !r.U16(d2) || !r.U16(d3) || !r.Take(8, d4)) return false;
  u.Data1 = d1;
  u.Data2 = d2;
  u.Data3 = d3;
  std::copy(d4, d4 + 8, u.Data4);
  return true;
}

bool GetSyntax(LeReader& r, RPC_SYNTAX_IDENTIFIER& s) {
  return GetUuid(r, s.SyntaxGUID) && r.U16(s.SyntaxVersion.MajorVersion) && r.U16(s.SyntaxVersion.MinorVersion);
}

// Writes the 16 header bytes that start each PDU. The data representation is fixed: little-endian
// integers, ASCII characters and IEEE floats. The length is still zero afterwards, so each writer
// must pass its result through Finish.
void PutHeader(Bytes& out, const Header& h, std::uint8_t ptype) {
  out.push_back(5);
  out.push_back(h.minor);
  out.push_back(ptype);
  out.push_back(h.flags);
  out.insert(out.end(), {0x10, 0, 0, 0});
  PutLe16(out, 0);  // fragment length, set by Finish
  PutLe16(out, 0);  // no authentication
  PutLe32(out, h.callId);
}

// Stores the total size at offset 8. The field has 16 bits, so callers must keep a PDU below 65536
// bytes.
Bytes Finish(Bytes out) {
  StoreLe16(out.data() + 8, std::uint16_t(out.size()));
  return out;
}

// The PDU's body bounds: from the header end to the end of the stub (before any authentication
// trailer and its padding). False when the PDU is shorter than its fragment length, or the trailer
// does not fit.
bool Body(std::span<const std::uint8_t> pdu, std::uint8_t ptype, Header& h, std::size_t& end) {
  if (!ReadHeader(pdu, h) || h.ptype != ptype || pdu.size() < h.fragLength) return false;
  end = h.fragLength;
  if (h.authLength) {
    // The trailer is 8 bytes followed by the authentication data, at the end of the fragment. With
    // fragLength 100 and authLength 16 it starts at 76; a pad count of 4 then ends the stub at 72.
    // ReadHeader has already checked that the subtraction cannot go below the header size.
    const std::size_t trailer = std::size_t(h.fragLength) - h.authLength - 8;
    const std::uint8_t pad = pdu[trailer + 2];
    if (trailer < kHeaderSize + pad) return false;
    end = trailer - pad;
  }
  return true;
}

}  // namespace

// Translates a fault's status for the caller; codes without a case pass through unchanged. A fault
// with status 0 becomes RPC_S_CALL_FAILED, since a fault must not look like success.
RPC_STATUS StatusFromFault(std::uint32_t status) {
  switch (status) {
    case 0: return RPC_S_CALL_FAILED;
    case kNcaOpRngError: return RPC_S_PROCNUM_OUT_OF_RANGE;
    case kNcaUnkIf: return RPC_S_UNKNOWN_IF;
    case kNcaProtoError: return RPC_S_PROTOCOL_ERROR;
    case kNcaServerTooBusy: return RPC_S_SERVER_TOO_BUSY;
    case kNcaUnsupportedType: return RPC_S_UNSUPPORTED_TYPE;
    case kNcaInvalidTag: return RPC_S_INVALID_TAG;
    case kNcaInvalidBound: return RPC_S_INVALID_BOUND;
    case kNcaFaultRemoteNoMemory: return RPC_S_SERVER_OUT_OF_MEMORY;
    default: return RPC_STATUS(status);
  }
}

// Not an exact inverse of StatusFromFault: RPC_S_OUT_OF_MEMORY on the server reaches the client as
// RPC_S_SERVER_OUT_OF_MEMORY, which tells it whose memory ran out. RPC_S_OK is turned into a
// failure, because a fault cannot carry success.
std::uint32_t FaultFromStatus(RPC_STATUS status) {
  switch (status) {
    case RPC_S_OK: return std::uint32_t(RPC_S_CALL_FAILED);
    case RPC_S_PROCNUM_OUT_OF_RANGE: return kNcaOpRngError;
    case RPC_S_UNKNOWN_IF: return kNcaUnkIf;
    case RPC_S_PROTOCOL_ERROR: return kNcaProtoError;
    case RPC_S_SERVER_TOO_BUSY: return kNcaServerTooBusy;
    case RPC_S_UNSUPPORTED_TYPE: return kNcaUnsupportedType;
    case RPC_S_INVALID_BOUND: return kNcaInvalidBound;
    case RPC_S_OUT_OF_MEMORY: return kNcaFaultRemoteNoMemory;
    case RPC_X_BAD_STUB_DATA: return kNcaFaultNdr;
    default: return std::uint32_t(status);
  }
}

// Exact match, minor version included. Where an older minor version should be accepted, as for
// registered interfaces in a bind, the caller has to compare the fields itself.
bool SameSyntax(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b) {
  return a.SyntaxGUID == b.SyntaxGUID && a.SyntaxVersion.MajorVersion == b.SyntaxVersion.MajorVersion &&
         a.SyntaxVersion.MinorVersion == b.SyntaxVersion.MinorVersion;
}

std::string UuidToString(const UUID& u) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(u.Data1),
                unsigned(u.Data2), unsigned(u.Data3), u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4],
                u.Data4[5], u.Data4[6], u.Data4[7]);
  return text;
}

// Takes the bare 36-character form with dashes at 8, 13, 18 and 23, in either letter case; a form
// in braces fails on its length.
bool UuidFromString(std::string_view text, UUID& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  std::uint8_t b[16];
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[k++] = std::uint8_t(hi << 4 | lo);
    i += 2;
  }
  // The text shows each number with its highest digits first, so the bytes are loaded big-endian:
  // "8a885d04" gives 8a 88 5d 04 and then 0x8a885d04.
  out.Data1 = LoadBe32(b);
  out.Data2 = LoadBe16(b + 4);
  out.Data3 = LoadBe16(b + 6);
  std::copy(b + 8, b + 16, out.Data4);
  return true;
}

// Accepts version 5.0 or 5.1 in the one data representation that PutHeader writes. It checks the
// stated lengths against each other but not against the bytes at hand, so it can run on a header
// alone; Body makes the other check. On failure, out may be partly filled.
bool ReadHeader(std::span<const std::uint8_t> bytes, Header& out) {
  if (bytes.size() < kHeaderSize) return false;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 5 || p[1] > 1) return false;
  // The high half of byte 4 is the integer order and the low half the character set; byte 5 is the
  // floating-point format. Anything but little-endian, ASCII and IEEE is refused.
  if ((p[4] & 0xF0) != 0x10 || (p[4] & 0x0F) != 0 || p[5] != 0) return false;
  out.version = p[0];
  out.minor = p[1];
  out.ptype = p[2];
  out.flags = p[3];
  std::copy(p + 4, p + 8, out.drep);
  out.fragLength = LoadLe16(p + 8);
  out.authLength = LoadLe16(p + 10);
  out.callId = LoadLe32(p + 12);
  // Authentication data brings an 8-byte trailer header with it. With authLength 16 the fragment
  // must be at least 16 + 16 + 8 = 40 bytes long.
  const std::size_t least = kHeaderSize + (out.authLength ? std::size_t(out.authLength) + 8 : 0);
  return out.fragLength >= least;
}

// Tells a version 5 peer with another data representation from plain garbage, a difference that
// ReadHeader's false does not show.
bool IsForeignDrep(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kHeaderSize && bytes[0] == 5 && (bytes[4] != 0x10 || bytes[5] != 0);
}

// Reads a bind or an alter context, which share one layout. The type is taken from the header
// first because Body expects to be told which type to accept.
bool ReadBind(std::span<const std::uint8_t> pdu, Bind& out) {
  std::size_t end;
  Header h;
  if (!ReadHeader(pdu, h) || (h.ptype != kPtypeBind && h.ptype != kPtypeAlterContext)) return false;
  if (!Body(pdu, h.ptype, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  std::uint8_t count, reserved;
  std::uint16_t reserved2;
  if (!r.Skip(kHeaderSize) || !r.U16(out.maxXmitFrag) || !r.U16(out.maxRecvFrag) || !r.U32(out.assocGroupId) ||
      !r.U8(count) || !r.U8(reserved) || !r.U16(reserved2))
    return false;
  out.contexts.clear();
  for (unsigned i = 0; i < count; ++i) {
    ContextElement e;
    std::uint8_t transfers;
    if (!r.U16(e.contextId) || !r.U8(transfers) || !r.U8(reserved) || !GetSyntax(r, e.abstractSyntax)) return false;
    // Compared before the resize, so that a count the PDU cannot back up allocates nothing.
    if (r.remaining() < std::size_t(transfers) * kSyntaxSize) return false;
    e.transferSyntaxes.resize(transfers);
    for (auto& t : e.transferSyntaxes)
      if (!GetSyntax(r, t)) return false;
    out.contexts.push_back(std::move(e));
  }
  return true;
}

// Reads the answer to a bind or an alter context. Results stand in the order in which the contexts
// were offered.
bool ReadBindAck(std::span<const std::uint8_t> pdu, BindAck& out) {
  std::size_t end;
  Header h;
  if (!ReadHeader(pdu, h) || (h.ptype != kPtypeBindAck && h.ptype != kPtypeAlterContextResp)) return false;
  if (!Body(pdu, h.ptype, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  std::uint16_t addrLength, reserved2;
  const std::uint8_t* addr;
  std::uint8_t count, reserved;
  if (!r.Skip(kHeaderSize) || !r.U16(out.maxXmitFrag) || !r.U16(out.maxRecvFrag) || !r.U32(out.assocGroupId) ||
      !r.U16(addrLength) || !r.Take(addrLength, addr))
    return false;
  out.secondaryAddress.assign(reinterpret_cast<const char*>(addr), addrLength);
  if (!out.secondaryAddress.empty() && out.secondaryAddress.back() == '\0') out.secondaryAddress.pop_back();
  // The address has variable length, and the result list starts at the next multiple of 4, counted
  // from the start of the PDU. The address "135" with its zero byte ends at 16 + 8 + 2 + 4 = 30,
  // so 2 bytes are skipped.
  if (!r.Skip((4 - r.pos() % 4) % 4) || !r.U8(count) || !r.U8(reserved) || !r.U16(reserved2)) return false;
  // A result takes 24 bytes: two 16-bit codes and a 20-byte syntax.
  if (r.remaining() < std::size_t(count) * 24) return false;
  out.results.resize(count);
  for (auto& res : out.results)
    if (!r.U16(res.result) || !r.U16(res.reason) || !GetSyntax(r, res.transferSyntax)) return false;
  return true;
}

bool ReadBindNak(std::span<const std::uint8_t> pdu, BindNak& out) {
  std::size_t end;
  if (!Body(pdu, kPtypeBindNak, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  std::uint8_t count = 0;
  if (!r.Skip(kHeaderSize) || !r.U16(out.reason)) return false;
  out.versions.clear();
  if (!r.U8(count)) return true;  // the version list may be left off
  if (r.remaining() < std::size_t(count) * 2) return false;
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t major = 0, minor = 0;
    r.U8(major);
    r.U8(minor);
    out.versions.emplace_back(major, minor);
  }
  return true;
}

// The stub is a view into pdu, not a copy, so the PDU's bytes must outlive out. Any authentication
// trailer and its padding are already excluded by end.
bool ReadRequest(std::span<const std::uint8_t> pdu, Request& out) {
  std::size_t end;
  if (!Body(pdu, kPtypeRequest, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  if (!r.Skip(kHeaderSize) || !r.U32(out.allocHint) || !r.U16(out.contextId) || !r.U16(out.opnum)) return false;
  out.hasObject = (out.header.flags & kPfcObjectUuid) != 0;
  // The object UUID is present just when its flag is set. It shifts the stub by 16 bytes, so
  // missing it would hand the UUID to the procedure as arguments.
  if (out.hasObject && !GetUuid(r, out.object)) return false;
  out.stub = pdu.subspan(r.pos(), end - r.pos());
  return true;
}

// As with ReadRequest, the stub refers to the bytes of pdu and is valid just as long as they are.
bool ReadResponse(std::span<const std::uint8_t> pdu, Response& out) {
  std::size_t end;
  std::uint8_t reserved;
  if (!Body(pdu, kPtypeResponse, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  if (!r.Skip(kHeaderSize) || !r.U32(out.allocHint) || !r.U16(out.contextId) || !r.U8(out.cancelCount) ||
      !r.U8(reserved))
    return false;
  out.stub = pdu.subspan(r.pos(), end - r.pos());
  return true;
}

// Stops after the status; the four reserved bytes that WriteFault adds behind it are not required
// here.
bool ReadFault(std::span<const std::uint8_t> pdu, Fault& out) {
  std::size_t end;
  std::uint8_t reserved;
  if (!Body(pdu, kPtypeFault, out.header, end)) return false;
  LeReader r(pdu.data(), end);
  return r.Skip(kHeaderSize) && r.U32(out.allocHint) && r.U16(out.contextId) && r.U8(out.cancelCount) &&
         r.U8(reserved) && r.U32(out.status);
}

Bytes WriteBind(const Bind& bind, std::uint8_t ptype) {
  Bytes out;
  PutHeader(out, bind.header, ptype);
  PutLe16(out, bind.maxXmitFrag);
  PutLe16(out, bind.maxRecvFrag);
  PutLe32(out, bind.assocGroupId);
  // The counts of contexts and of transfer syntaxes are single bytes, so neither list may hold
  // more than 255 entries.
  out.push_back(std::uint8_t(bind.contexts.size()));
  out.insert(out.end(), {0, 0, 0});
  for (const auto& e : bind.contexts) {
    PutLe16(out, e.contextId);
    out.push_back(std::uint8_t(e.transferSyntaxes.size()));
    out.push_back(0);
    PutSyntax(out, e.abstractSyntax);
    for (const auto& t : e.transferSyntaxes) PutSyntax(out, t);
  }
  return Finish(std::move(out));
}

Bytes WriteBindAck(const BindAck& ack, std::uint8_t ptype) {
  Bytes out;
  PutHeader(out, ack.header, ptype);
  PutLe16(out, ack.maxXmitFrag);
  PutLe16(out, ack.maxRecvFrag);
  PutLe32(out, ack.assocGroupId);
  if (ack.secondaryAddress.empty()) {
    PutLe16(out, 0);
  } else {
    // The stated length includes the terminating zero, so port "49152" is sent with length 6. An
    // empty address has length 0 and no terminator.
    PutLe16(out, std::uint16_t(ack.secondaryAddress.size() + 1));
    out.insert(out.end(), ack.secondaryAddress.begin(), ack.secondaryAddress.end());
    out.push_back(0);
  }
  while (out.size() % 4) out.push_back(0);
  out.push_back(std::uint8_t(ack.results.size()));
  out.insert(out.end(), {0, 0, 0});
  for (const auto& res : ack.results) {
    PutLe16(out, res.result);
    PutLe16(out, res.reason);
    PutSyntax(out, res.transferSyntax);
  }
  return Finish(std::move(out));
}

Bytes WriteBindNak(const BindNak& nak) {
  Bytes out;
  PutHeader(out, nak.header, kPtypeBindNak);
  PutLe16(out, nak.reason);
  out.push_back(std::uint8_t(nak.versions.size()));
  for (auto [major, minor] : nak.versions) {
    out.push_back(major);
    out.push_back(minor);
  }
  return Finish(std::move(out));
}

Bytes WriteRequest(const Request& request) {
  Bytes out;
  Header h = request.header;
  // The flag follows hasObject, so a caller cannot send a UUID without announcing it. The header
  // is copied because the request is const.
  if (request.hasObject) h.flags |= kPfcObjectUuid;
  PutHeader(out, h, kPtypeRequest);
  PutLe32(out, request.allocHint);
  PutLe16(out, request.contextId);
  PutLe16(out, request.opnum);
  if (request.hasObject) PutUuid(out, request.object);
  out.insert(out.end(), request.stub.begin(), request.stub.end());
  return Finish(std::move(out));
}

Bytes WriteResponse(const Response& response) {
  Bytes out;
  PutHeader(out, response.header, kPtypeResponse);
  PutLe32(out, response.allocHint);
  PutLe16(out, response.contextId);
  out.push_back(response.cancelCount);
  out.push_back(0);
  out.insert(out.end(), response.stub.begin(), response.stub.end());
  return Finish(std::move(out));
}

Bytes WriteFault(const Fault& fault) {
  Bytes out;
  PutHeader(out, fault.header, kPtypeFault);
  PutLe32(out, fault.allocHint);
  PutLe16(out, fault.contextId);
  out.push_back(fault.cancelCount);
  out.push_back(0);
  PutLe32(out, fault.status);
  PutLe32(out, 0);
  return Finish(std::move(out));
}

namespace {

// Cuts a stub into PDUs for both requests and responses. The make callback builds each PDU from
// its flags, the size hint and its part of the stub; bodyHead is the size of the fixed fields
// between header and stub.
template <class Make>
std::vector<Bytes> Fragment(std::span<const std::uint8_t> stub, std::size_t bodyHead, std::uint16_t maxFrag,
                            Make make) {
  // Stub data of every fragment but the last is a multiple of 8 bytes, so NDR alignment holds across
  // fragments for a receiver that reads them one at a time.
  const std::size_t room = std::max<std::size_t>(8, (std::size_t(maxFrag) - kHeaderSize - bodyHead) & ~std::size_t(7));
  std::vector<Bytes> out;
  std::size_t at = 0;
  // The body runs at least once, so an empty stub still yields one PDU, flagged as both first and
  // last. A call without arguments depends on this.
  do {
    const std::size_t n = std::min(room, stub.size() - at);
    std::uint8_t flags = 0;
    if (at == 0) flags |= kPfcFirstFrag;
    if (at + n == stub.size()) flags |= kPfcLastFrag;
    // The hint is the stub data still to come, this fragment included; the first one therefore
    // tells the receiver the full size.
    out.push_back(make(flags, std::uint32_t(stub.size() - at), stub.subspan(at, n)));
    at += n;
  } while (at < stub.size());
  return out;
}

}  // namespace

// The 8 is the hint, context id and opnum. An object UUID would need 16 bytes more, and requests
// built here carry none.
std::vector<Bytes> FragmentRequest(std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum,
                                   std::span<const std::uint8_t> stub, std::uint16_t maxFrag) {
  return Fragment(stub, 8, maxFrag, [&](std::uint8_t flags, std::uint32_t hint, std::span<const std::uint8_t> part) {
    Request q;
    q.header.flags = flags;
    q.header.callId = callId;
    q.allocHint = hint;
    q.contextId = contextId;
    q.opnum = opnum;
    q.stub = part;
    return WriteRequest(q);
  });
}

std::vector<Bytes> FragmentResponse(std::uint32_t callId, std::uint16_t contextId, std::span<const std::uint8_t> stub,
                                    std::uint16_t maxFrag) {
  return Fragment(stub, 8, maxFrag, [&](std::uint8_t flags, std::uint32_t hint, std::span<const std::uint8_t> part) {
    Response a;
    a.header.flags = flags;
    a.header.callId = callId;
    a.allocHint = hint;
    a.contextId = contextId;
    a.stub = part;
    return WriteResponse(a);
  });
}

// Joins the fragments of one request at a time. After Complete the data stays available until
// Clear or the next first fragment. A refusal in the middle of a request drops what was gathered.
Reassembly::Step Reassembly::Add(const Header& header, std::uint16_t contextId, std::uint16_t opnum,
                                 std::span<const std::uint8_t> stub) {
  const bool first = header.flags & kPfcFirstFrag, last = header.flags & kPfcLastFrag;
  if (!inProgress_) {
    if (!first) return Step::Refused;
    inProgress_ = true;
    callId_ = header.callId;
    contextId_ = contextId;
    opnum_ = opnum;
    data_.clear();
  } else if (first || header.callId != callId_ || contextId != contextId_ || opnum != opnum_) {
    Clear();
    return Step::Refused;
  }
  // data_ never exceeds limit_, so this subtraction cannot wrap, while adding the two sizes could.
  // With a limit of 1048576 and 1048000 bytes held, 576 more are accepted and 577 are refused.
  if (stub.size() > limit_ - data_.size()) {
    Clear();
    return Step::Refused;
  }
  data_.insert(data_.end(), stub.begin(), stub.end());
  if (!last) return Step::More;
  inProgress_ = false;
  return Step::Complete;
}

// Also gives the memory back, which clear() alone would not do.
void Reassembly::Clear() {
  inProgress_ = false;
  data_.clear();
  data_.shrink_to_fit();
}

// Pads with zeros up to a multiple of n, counted from the start of the buffer. The reader must
// therefore start at the same point, or its padding will differ.
void NdrWriter::Align(std::size_t n) {
  while (out_.size() % n) out_.push_back(0);
}
void NdrWriter::U16(std::uint16_t v) {
  Align(2);
  PutLe16(out_, v);
}
void NdrWriter::U32(std::uint32_t v) {
  Align(4);
  PutLe32(out_, v);
}
// Writes a conformant varying string: maximum count, offset 0, actual count, then the units with a
// terminating zero. Both counts include the terminator, so "ab" gives 3, 0, 3 and 6 bytes of text,
// 18 in all; a U32 after it first adds 2 bytes of padding.
void NdrWriter::WideString(std::u16string_view s) {
  const auto count = std::uint32_t(s.size() + 1);
  U32(count);
  U32(0);
  U32(count);
  for (char16_t c : s) PutLe16(out_, c);
  PutLe16(out_, 0);
}
// A null pointer is written as 0. Others get a referent id that grows by 4 each time, so that two
// pointers in one stub do not look like the same object. The data pointed to is left for the
// caller to write.
void NdrWriter::Pointer(bool present) {
  if (!present) {
    U32(0);
    return;
  }
  U32(nextReferent_);
  nextReferent_ += 4;
}
void NdrWriter::Uuid(const UUID& u) {
  Align(4);
  PutUuid(out_, u);
}
void NdrWriter::Syntax(const RPC_SYNTAX_IDENTIFIER& s) {
  Align(4);
  PutSyntax(out_, s);
}

// For n = 4 at position 18 the padding is (4 - 2) % 4 = 2; the outer remainder turns a full 4 into
// 0 when the position is already aligned. The padding bytes are not checked.
bool NdrReader::Align(std::size_t n) {
  const std::size_t pad = (n - pos_ % n) % n;
  if (remaining() < pad) return false;
  pos_ += pad;
  return true;
}
bool NdrReader::U8(std::uint8_t& v) {
  if (remaining() < 1) return false;
  v = p_[pos_++];
  return true;
}
bool NdrReader::U16(std::uint16_t& v) {
  if (!Align(2) || remaining() < 2) return false;
  v = LoadLe16(p_ + pos_);
  pos_ += 2;
  return true;
}
bool NdrReader::U32(std::uint32_t& v) {
  if (!Align(4) || remaining() < 4) return false;
  v = LoadLe32(p_ + pos_);
  pos_ += 4;
  return true;
}
bool NdrReader::S32(std::int32_t& v) {
  std::uint32_t u;
  if (!U32(u)) return false;
  v = std::int32_t(u);
  return true;
}
// Reads what NdrWriter::WideString writes and returns the text without its terminator. maxUnits
// counts the terminator and limits the stated maximum, not just the units sent. After a failure
// the position may already have moved, so the caller should give up on the stub.
bool NdrReader::WideString(std::u16string& out, std::size_t maxUnits) {
  std::uint32_t max, offset, actual;
  if (!U32(max) || !U32(offset) || !U32(actual)) return false;
  // actual must be at least 1 for the terminator, which also keeps actual - 1 below from wrapping.
  // Comparing it with half the remaining bytes ensures that the resize cannot exceed what was
  // received.
  if (offset != 0 || actual == 0 || actual > max || max > maxUnits || actual > remaining() / 2) return false;
  out.resize(actual - 1);
  for (std::uint32_t i = 0; i + 1 < actual; ++i) {
    out[i] = char16_t(LoadLe16(p_ + pos_ + 2 * i));
    if (out[i] == 0) return false;  // the terminator must be the last unit
  }
  if (LoadLe16(p_ + pos_ + 2 * (actual - 1)) != 0) return false;
  pos_ += 2 * std::size_t(actual);
  return true;
}
// Any nonzero id counts as present. Ids are not remembered, so two pointers with the same id are
// not linked to one object.
bool NdrReader::Pointer(bool& present) {
  std::uint32_t id;
  if (!U32(id)) return false;
  present = id != 0;
  return true;
}
// A UUID is aligned to 4, the size of its largest field, not to its full 16 bytes.
bool NdrReader::Uuid(UUID& u) {
  if (!Align(4)) return false;
  LeReader r(p_ + pos_, remaining());
  if (!GetUuid(r, u)) return false;
  // GetUuid advanced its own temporary reader, so the position has to be moved here by the 16
  // bytes it used.
  pos_ += 16;
  return true;
}

}  // namespace tova::rpc
