// Connection-oriented DCE RPC 5.0 PDUs and NDR (little-endian data representation), as the RPC run
// time and hand-written stubs use them. Every reader is bounded: a length, count or offset that does
// not fit the bytes given is refused, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/rpc.h"

namespace tova::rpc {

using Bytes = std::vector<std::uint8_t>;

// PDU types.
enum : std::uint8_t {
  kPtypeRequest = 0,
  kPtypeResponse = 2,
  kPtypeFault = 3,
  kPtypeBind = 11,
  kPtypeBindAck = 12,
  kPtypeBindNak = 13,
  kPtypeAlterContext = 14,
  kPtypeAlterContextResp = 15,
  kPtypeShutdown = 17,
  kPtypeCoCancel = 18,
  kPtypeOrphaned = 19,
};
// pfc_flags.
enum : std::uint8_t {
  kPfcFirstFrag = 0x01,
  kPfcLastFrag = 0x02,
  kPfcPendingCancel = 0x04,
  kPfcConcMpx = 0x10,
  kPfcDidNotExecute = 0x20,
  kPfcMaybe = 0x40,
  kPfcObjectUuid = 0x80,
};
// Fault and reject status codes.
inline constexpr std::uint32_t kNcaOpRngError = 0x1C010002;
inline constexpr std::uint32_t kNcaUnkIf = 0x1C010003;
inline constexpr std::uint32_t kNcaProtoError = 0x1C01000B;
inline constexpr std::uint32_t kNcaServerTooBusy = 0x1C010014;
inline constexpr std::uint32_t kNcaUnsupportedType = 0x1C010017;
inline constexpr std::uint32_t kNcaInvalidTag = 0x1C000006;
inline constexpr std::uint32_t kNcaInvalidBound = 0x1C000007;
inline constexpr std::uint32_t kNcaFaultRemoteNoMemory = 0x1C00001B;
inline constexpr std::uint32_t kNcaFaultNdr = 0x000006F7;
// The Win32 RPC code a fault status stands for (codes without a mapping pass unchanged).
RPC_STATUS StatusFromFault(std::uint32_t status);
// The fault status a server sends for a dispatch result.
std::uint32_t FaultFromStatus(RPC_STATUS status);

// p_cont_def_result_t and p_provider_reason_t.
enum : std::uint16_t { kAcceptance = 0, kUserRejection = 1, kProviderRejection = 2, kNegotiateAck = 3 };
enum : std::uint16_t {
  kReasonNotSpecified = 0,
  kAbstractSyntaxNotSupported = 1,
  kTransferSyntaxesNotSupported = 2,
  kLocalLimitExceeded = 3,
};
// bind_nak reasons.
enum : std::uint16_t { kNakNotSpecified = 0, kNakTemporaryCongestion = 1, kNakProtocolVersionNotSupported = 4 };

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint16_t kDefaultMaxFrag = 5840;
inline constexpr std::uint16_t kMinMaxFrag = 1432;  // the smallest fragment size a peer must accept

// The NDR transfer syntax 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2.0.
extern const RPC_SYNTAX_IDENTIFIER kNdrSyntax;
// The management interface afa8bd80-7d8a-11c9-bef4-08002b102989 version 1.0 and its operation
// "is server listening".
extern const RPC_SYNTAX_IDENTIFIER kMgmtInterface;
inline constexpr std::uint16_t kMgmtIsServerListening = 2;

bool SameSyntax(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b);
// "8ecfc74e-4b9d-46cc-95a6-673bec037fca" form, lower case; parse accepts either case.
std::string UuidToString(const UUID& u);
bool UuidFromString(std::string_view text, UUID& out);

// The 16-byte common header.
struct Header {
  std::uint8_t version = 5;
  std::uint8_t minor = 0;
  std::uint8_t ptype = 0;
  std::uint8_t flags = kPfcFirstFrag | kPfcLastFrag;
  std::uint8_t drep[4] = {0x10, 0, 0, 0};
  std::uint16_t fragLength = 0;
  std::uint16_t authLength = 0;
  std::uint32_t callId = 0;
};
// Reads the header of a PDU from at least 16 bytes. False when the version is not 5.0/5.1, the data
// representation is not little-endian ASCII IEEE, or the fragment length cannot hold the header and
// the authentication data. (The fragment length is checked against the PDU's own fields by the body
// readers.)
bool ReadHeader(std::span<const std::uint8_t> bytes, Header& out);
// Whether the first bytes are a version-5 header with a data representation other than ours (a peer
// we refuse with a reason, not by dropping the connection).
bool IsForeignDrep(std::span<const std::uint8_t> bytes);

struct ContextElement {
  std::uint16_t contextId = 0;
  RPC_SYNTAX_IDENTIFIER abstractSyntax{};
  std::vector<RPC_SYNTAX_IDENTIFIER> transferSyntaxes;
};
struct Bind {  // bind and alter_context
  Header header;
  std::uint16_t maxXmitFrag = kDefaultMaxFrag;
  std::uint16_t maxRecvFrag = kDefaultMaxFrag;
  std::uint32_t assocGroupId = 0;
  std::vector<ContextElement> contexts;
};
struct ContextResult {
  std::uint16_t result = kAcceptance;
  std::uint16_t reason = kReasonNotSpecified;
  RPC_SYNTAX_IDENTIFIER transferSyntax{};
};
struct BindAck {  // bind_ack and alter_context_resp
  Header header;
  std::uint16_t maxXmitFrag = kDefaultMaxFrag;
  std::uint16_t maxRecvFrag = kDefaultMaxFrag;
  std::uint32_t assocGroupId = 0;
  std::string secondaryAddress;  // without its terminating NUL
  std::vector<ContextResult> results;
};
struct BindNak {
  Header header;
  std::uint16_t reason = kNakNotSpecified;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> versions;
};
struct Request {
  Header header;
  std::uint32_t allocHint = 0;
  std::uint16_t contextId = 0;
  std::uint16_t opnum = 0;
  bool hasObject = false;
  UUID object{};
  std::span<const std::uint8_t> stub;  // into the PDU bytes
};
struct Response {
  Header header;
  std::uint32_t allocHint = 0;
  std::uint16_t contextId = 0;
  std::uint8_t cancelCount = 0;
  std::span<const std::uint8_t> stub;
};
struct Fault {
  Header header;
  std::uint32_t allocHint = 0;
  std::uint16_t contextId = 0;
  std::uint8_t cancelCount = 0;
  std::uint32_t status = 0;
};

// Readers of one whole PDU (fragment length bytes). Each checks the header, the type and every count
// and length against the bytes; the stub spans point into `pdu`. Authentication data, when present, is
// not part of the stub.
bool ReadBind(std::span<const std::uint8_t> pdu, Bind& out);
bool ReadBindAck(std::span<const std::uint8_t> pdu, BindAck& out);
bool ReadBindNak(std::span<const std::uint8_t> pdu, BindNak& out);
bool ReadRequest(std::span<const std::uint8_t> pdu, Request& out);
bool ReadResponse(std::span<const std::uint8_t> pdu, Response& out);
bool ReadFault(std::span<const std::uint8_t> pdu, Fault& out);

// Writers: whole PDUs with the fragment length filled in (ptype from the function; flags and call id
// from `header`).
Bytes WriteBind(const Bind& bind, std::uint8_t ptype = kPtypeBind);
Bytes WriteBindAck(const BindAck& ack, std::uint8_t ptype = kPtypeBindAck);
Bytes WriteBindNak(const BindNak& nak);
Bytes WriteRequest(const Request& request);
Bytes WriteResponse(const Response& response);
Bytes WriteFault(const Fault& fault);

// A request's or response's stub data cut into fragments of at most maxFrag bytes each (first and last
// flags set, alloc hint the remaining stub size). At least one fragment, even for empty stub data.
std::vector<Bytes> FragmentRequest(std::uint32_t callId, std::uint16_t contextId, std::uint16_t opnum,
                                   std::span<const std::uint8_t> stub, std::uint16_t maxFrag);
std::vector<Bytes> FragmentResponse(std::uint32_t callId, std::uint16_t contextId, std::span<const std::uint8_t> stub,
                                    std::uint16_t maxFrag);

// Gathers the stub data of one call's fragments. Add returns false (and the call is to be refused) for
// a fragment that does not continue the call: another call id, a first fragment in the middle, a
// middle fragment first, another opnum or context, or stub data beyond `limit` bytes in all.
class Reassembly {
 public:
  explicit Reassembly(std::size_t limit) : limit_(limit) {}
  enum class Step { Refused, More, Complete };
  Step Add(const Header& header, std::uint16_t contextId, std::uint16_t opnum, std::span<const std::uint8_t> stub);
  bool InProgress() const { return inProgress_; }
  std::uint32_t callId() const { return callId_; }
  std::uint16_t contextId() const { return contextId_; }
  std::uint16_t opnum() const { return opnum_; }
  const Bytes& data() const { return data_; }
  void Clear();

 private:
  std::size_t limit_;
  bool inProgress_ = false;
  std::uint32_t callId_ = 0;
  std::uint16_t contextId_ = 0, opnum_ = 0;
  Bytes data_;
};

// NDR writer (little-endian). Alignment is relative to the start of the stub data.
class NdrWriter {
 public:
  void Align(std::size_t n);
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void S32(std::int32_t v) { U32(std::uint32_t(v)); }
  // A conformant varying string of UTF-16 units with its terminator: max count, offset 0, actual count
  // (both the units plus one), the units, the terminator.
  void WideString(std::u16string_view s);
  // A unique pointer's referent id (0 for null).
  void Pointer(bool present);
  void Uuid(const UUID& u);
  void Syntax(const RPC_SYNTAX_IDENTIFIER& s);
  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
  std::uint32_t nextReferent_ = 0x00020000;
};

// NDR reader (little-endian). Every read is bounded; padding bytes are skipped.
class NdrReader {
 public:
  explicit NdrReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}
  bool Align(std::size_t n);
  bool U8(std::uint8_t& v);
  bool U16(std::uint16_t& v);
  bool U32(std::uint32_t& v);
  bool S32(std::int32_t& v);
  // A conformant varying string: the offset must be 0, the actual count between 1 and the max count,
  // the max count (what a receiver would allocate) at most `maxUnits`, the units must fit the data, and the last unit
  // must be the terminator. `out` gets the text without the terminator.
  bool WideString(std::u16string& out, std::size_t maxUnits);
  // A unique pointer's referent id: present = id != 0.
  bool Pointer(bool& present);
  bool Uuid(UUID& u);
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return n_ - pos_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_, pos_ = 0;
};

// Serves one connection of the RPC server on a connected stream socket until the peer ends it or
// breaks the protocol (what each accepted TCP connection runs; also the way to drive the server's PDU
// reader from a test or fuzz target). `port` is the endpoint a bind acknowledgement names. Takes
// ownership of fd.
void ServeConnection(int fd, std::uint16_t port);

}  // namespace tova::rpc
