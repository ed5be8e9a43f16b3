// The SmRpc interface of the status manager's RPC server: interface 8ecfc74e-4b9d-46cc-95a6-673bec037fca
// version 1.0, NDR, explicit binding handles. Hand-written stubs in three libraries:
//
//   tova_smrpc         the interface description, the NDR of each procedure, status-returning client
//                      calls (tova::smrpc::Call*) and the server dispatch with an explicit manager EPV
//   tova_smrpc_client  the client stubs SmRpc_JobRequest / SmRpc_PollStatus (make the call; an RPC
//                      failure gives 0 with the RPC status as last error; a call that went through
//                      leaves last error 0)
//   tova_smrpc_server  SmRpc_v1_0_s_ifspec whose default entry points are the manager routines
//                      SmRpc_JobRequest / SmRpc_PollStatus that the server program defines
//
// A program links either the client or the server stubs, as with generated stubs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "win/rpc.h"

// Procedure 0: a job request for a shared printer. Result 1 done, 0 failed.
unsigned char SmRpc_JobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR* share, const WCHAR* client);
// Procedure 1: a status poll; the answer travels by mailslot. Result 1 done, 0 failed.
unsigned char SmRpc_PollStatus(handle_t binding, LONG lastSequence, const WCHAR* share, const WCHAR* client);

struct SmRpc_v1_0_epv_t {
  unsigned char (*SmRpc_JobRequest)(handle_t, LONG, LONG, const WCHAR*, const WCHAR*);
  unsigned char (*SmRpc_PollStatus)(handle_t, LONG, const WCHAR*, const WCHAR*);
};

extern RPC_IF_HANDLE SmRpc_v1_0_c_ifspec;  // tova_smrpc
extern RPC_IF_HANDLE SmRpc_v1_0_s_ifspec;  // tova_smrpc_server

namespace tova::smrpc {

inline constexpr RPC_SYNTAX_IDENTIFIER kInterfaceId = {
    {0x8ECFC74E, 0x4B9D, 0x46CC, {0x95, 0xA6, 0x67, 0x3B, 0xEC, 0x03, 0x7F, 0xCA}}, {1, 0}};
inline constexpr unsigned short kOpJobRequest = 0;
inline constexpr unsigned short kOpPollStatus = 1;
inline constexpr unsigned short kProcedureCount = 2;
// The longest name (share or computer) a server takes, in UTF-16 units with the terminator.
inline constexpr std::size_t kMaxNameUnits = 1024;

struct JobRequestArgs {
  std::int32_t code = 0;
  std::int32_t parameter = 0;
  std::u16string share, client;
};
struct PollStatusArgs {
  std::int32_t lastSequence = 0;
  std::u16string share, client;
};

// NDR stub data of the requests and of the result (one small).
std::vector<std::uint8_t> EncodeJobRequest(const JobRequestArgs& args);
bool DecodeJobRequest(std::span<const std::uint8_t> stub, JobRequestArgs& out);
std::vector<std::uint8_t> EncodePollStatus(const PollStatusArgs& args);
bool DecodePollStatus(std::span<const std::uint8_t> stub, PollStatusArgs& out);
std::vector<std::uint8_t> EncodeResult(unsigned char result);
bool DecodeResult(std::span<const std::uint8_t> stub, unsigned char& out);

// The calls with their RPC status (RPC_X_NULL_REF_POINTER for a null string).
RPC_STATUS CallJobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR* share, const WCHAR* client,
                          unsigned char* result);
RPC_STATUS CallPollStatus(handle_t binding, LONG lastSequence, const WCHAR* share, const WCHAR* client,
                          unsigned char* result);

// The server dispatch routine (TOVA_RPC_DISPATCH_FN) over a SmRpc_v1_0_epv_t.
RPC_STATUS Dispatch(RPC_BINDING_HANDLE call, unsigned short opnum, const BYTE* in, ULONG inSize, std::vector<BYTE>* out,
                    void* managerEpv);
// A server interface without default entry points: register it with an explicit EPV.
RPC_IF_HANDLE ServerInterface();

}  // namespace tova::smrpc
