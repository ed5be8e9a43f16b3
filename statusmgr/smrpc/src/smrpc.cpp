// SmRpc: NDR of the two procedures, the status-returning client calls and the server dispatch.
#include "tova/smrpc.h"

#include "tova/rpc_wire.h"
#include "win/export.h"
#include "win/text.h"

namespace tova::smrpc {
namespace {

// Turns the two calls into NDR bytes and back, for both ends of the connection. On the client
// side, a Call function copies the names, encodes the arguments and sends them through
// CallAndReadResult, which decodes the one-byte answer. On the server side, Dispatch decodes the
// same layout, runs the matching manager routine and encodes its result. Each encoder and its
// decoder must keep the same field order.
TOVA_RPC_INTERFACE g_client = {kInterfaceId, kProcedureCount, nullptr, nullptr};
// Carries no default entry points, so they must be supplied at registration; with none, Dispatch
// answers RPC_S_UNKNOWN_IF.
TOVA_RPC_INTERFACE g_server = {kInterfaceId, kProcedureCount, &Dispatch, nullptr};

bool ReadName(const WCHAR* s, std::u16string& out) {
  if (!s) return false;
  // The scan stops at the limit, so a name may have at most kMaxNameUnits - 1 units before its
  // terminator.
  const std::size_t n = BoundedLength(s, kMaxNameUnits);
  if (n >= kMaxNameUnits) return false;
  out.assign(s, n);
  return true;
}

RPC_STATUS CallAndReadResult(handle_t binding, unsigned short opnum, const std::vector<std::uint8_t>& in,
                             unsigned char* result) {
  std::vector<BYTE> reply;
  RPC_STATUS s = TovaRpcCall(binding, SmRpc_v1_0_c_ifspec, opnum, in.data(), ULONG(in.size()), &reply);
  if (s != RPC_S_OK) return s;
  unsigned char r = 0;
  if (!DecodeResult(reply, r)) return RPC_X_BAD_STUB_DATA;
  // Written only on success, so after a failure the caller's value is unchanged.
  if (result) *result = r;
  return RPC_S_OK;
}

}  // namespace

// With share "VX" and client "PC1" the stub takes 48 bytes: 8 for the numbers, 12 of counts and 6
// of text, 2 of padding, then 12 and 8.
std::vector<std::uint8_t> EncodeJobRequest(const JobRequestArgs& args) {
  rpc::NdrWriter w;
  w.S32(args.code);
  w.S32(args.parameter);
  w.WideString(args.share);
  w.WideString(args.client);
  return w.Take();
}

bool DecodeJobRequest(std::span<const std::uint8_t> stub, JobRequestArgs& out) {
  rpc::NdrReader r(stub);
  // The && chain reads in wire order and stops at the first failure, which can leave out partly
  // filled.
  return r.S32(out.code) && r.S32(out.parameter) && r.WideString(out.share, kMaxNameUnits) &&
         r.WideString(out.client, kMaxNameUnits);
}

std::vector<std::uint8_t> EncodePollStatus(const PollStatusArgs& args) {
  rpc::NdrWriter w;
  w.S32(args.lastSequence);
  w.WideString(args.share);
  w.WideString(args.client);
  return w.Take();
}

bool DecodePollStatus(std::span<const std::uint8_t> stub, PollStatusArgs& out) {
  rpc::NdrReader r(stub);
  return r.S32(out.lastSequence) && r.WideString(out.share, kMaxNameUnits) && r.WideString(out.client, kMaxNameUnits);
}

std::vector<std::uint8_t> EncodeResult(unsigned char result) { return {result}; }

bool DecodeResult(std::span<const std::uint8_t> stub, unsigned char& out) {
  rpc::NdrReader r(stub);
  return r.U8(out);
}

RPC_STATUS CallJobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR* share, const WCHAR* client,
                          unsigned char* result) {
  return Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    JobRequestArgs a{code, parameter, {}, {}};
    // A null name takes precedence: a null client gives RPC_X_NULL_REF_POINTER even when share is
    // too long.
    if (!ReadName(share, a.share) || !ReadName(client, a.client))
      return share && client ? RPC_S_INVALID_ARG : RPC_X_NULL_REF_POINTER;
    return CallAndReadResult(binding, kOpJobRequest, EncodeJobRequest(a), result);
  });
}

RPC_STATUS CallPollStatus(handle_t binding, LONG lastSequence, const WCHAR* share, const WCHAR* client,
                          unsigned char* result) {
  return Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    PollStatusArgs a{lastSequence, {}, {}};
    if (!ReadName(share, a.share) || !ReadName(client, a.client))
      return share && client ? RPC_S_INVALID_ARG : RPC_X_NULL_REF_POINTER;
    return CallAndReadResult(binding, kOpPollStatus, EncodePollStatus(a), result);
  });
}

RPC_STATUS Dispatch(RPC_BINDING_HANDLE call, unsigned short opnum, const BYTE* in, ULONG inSize, std::vector<BYTE>* out,
                    void* managerEpv) {
  return Guarded(RPC_S_OUT_OF_MEMORY, [&]() -> RPC_STATUS {
    const auto* epv = static_cast<const SmRpc_v1_0_epv_t*>(managerEpv);
    if (!epv || !out) return RPC_S_UNKNOWN_IF;
    // A null in gives an empty stub whatever inSize says, so decoding fails instead of reading
    // through null.
    const std::span<const std::uint8_t> stub(in, in ? inSize : 0);
    unsigned char result = 0;
    switch (opnum) {
      case kOpJobRequest: {
        JobRequestArgs a;
        if (!DecodeJobRequest(stub, a)) return RPC_X_BAD_STUB_DATA;
        if (!epv->SmRpc_JobRequest) return RPC_S_PROCNUM_OUT_OF_RANGE;
        // The name pointers last only until this case ends, so a manager routine must copy what it
        // keeps.
        result = epv->SmRpc_JobRequest(call, a.code, a.parameter, a.share.c_str(), a.client.c_str());
        break;
      }
      case kOpPollStatus: {
        PollStatusArgs a;
        if (!DecodePollStatus(stub, a)) return RPC_X_BAD_STUB_DATA;
        if (!epv->SmRpc_PollStatus) return RPC_S_PROCNUM_OUT_OF_RANGE;
        result = epv->SmRpc_PollStatus(call, a.lastSequence, a.share.c_str(), a.client.c_str());
        break;
      }
      default: return RPC_S_PROCNUM_OUT_OF_RANGE;
    }
    *out = EncodeResult(result);
    // A manager result of 0 is still a completed call; the status reports only dispatch failures.
    return RPC_S_OK;
  });
}

RPC_IF_HANDLE ServerInterface() { return &g_server; }

}  // namespace tova::smrpc

RPC_IF_HANDLE SmRpc_v1_0_c_ifspec = &tova::smrpc::g_client;
