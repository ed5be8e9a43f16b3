// The RPC run time: connection-oriented DCE RPC 5.0 over TCP ("ncacn_ip_tcp"), NDR transfer syntax,
// explicit binding handles.
//
// Client: compose a string binding, make a binding handle from it, call through a client stub (the stub
// marshals its arguments with tova/rpc_wire.h and calls TovaRpcCall), free the handle. Host names in a
// string binding are resolved through the machine root's host table (win/net.h), then as a dotted IPv4
// address.
//
// Server: RpcServerUseProtseqEp opens a TCP endpoint (connections are taken from then on), RpcServerRegisterIf
// registers an interface (a TOVA_RPC_INTERFACE made by a server stub), RpcServerListen serves calls until
// RpcMgmtStopServerListening. Each connection has its own thread; a call waits a bounded time for one of
// the MaxCalls call slots and is refused as "server too busy" when none frees, so a slow call never blocks
// every other client, and a client that sends half a PDU only holds its own connection. While the server
// does not listen, connections stay open and calls are refused with RPC_S_NOT_LISTENING; the management
// interface (whether the server listens) is always answered. Idle connections cannot lock clients
// out: the server holds at most 64 connections, at most 16 from one network address, keeps the last 8
// for addresses that hold none, and closes a connection that has not bound within 5 seconds (one that
// has bound, after 120 seconds without a PDU).
//
// The manager routine gets a binding handle of the call: RpcBindingServerFromClient and
// RpcBindingToStringBindingW on it give the client's real network address (the TCP peer).
#pragma once

#include <cstdint>
#include <vector>

#include "win/base.h"

using RPC_STATUS = LONG;
using RPC_BINDING_HANDLE = void*;
using handle_t = RPC_BINDING_HANDLE;
using RPC_WSTR = WCHAR*;
using RPC_IF_HANDLE = void*;

struct UUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
  friend bool operator==(const UUID&, const UUID&) = default;
};
struct RPC_VERSION {
  WORD MajorVersion;
  WORD MinorVersion;
};
struct RPC_SYNTAX_IDENTIFIER {
  UUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
};

// Results (the Win32 RPC codes).
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
inline constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
inline constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
inline constexpr RPC_STATUS RPC_S_NO_PROTSEQS_REGISTERED = 1714;
inline constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_MGR_TYPE = 1716;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
inline constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RPC_STATUS RPC_S_OUT_OF_RESOURCES = 1721;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED_DNE = 1727;
inline constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr RPC_STATUS RPC_S_UNSUPPORTED_TRANS_SYN = 1730;
inline constexpr RPC_STATUS RPC_S_UNSUPPORTED_TYPE = 1732;
inline constexpr RPC_STATUS RPC_S_INVALID_TAG = 1733;
inline constexpr RPC_STATUS RPC_S_INVALID_BOUND = 1734;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
inline constexpr RPC_STATUS RPC_S_SERVER_OUT_OF_MEMORY = 1130;
inline constexpr RPC_STATUS RPC_X_NULL_REF_POINTER = 1780;
inline constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
inline constexpr RPC_STATUS RPC_S_COMM_FAILURE = 1820;

inline constexpr unsigned RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
inline constexpr unsigned RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;

// A server stub's dispatch routine: decodes the NDR stub data of procedure `opnum`, calls the manager
// routine from `managerEpv` (the registered entry points, or the interface's default ones) with
// `callBinding`, and appends the NDR stub data of the result to `out`. RPC_S_OK, or
// RPC_S_PROCNUM_OUT_OF_RANGE, RPC_X_BAD_STUB_DATA, RPC_S_OUT_OF_MEMORY (the call gets a fault). Never
// lets an exception escape.
using TOVA_RPC_DISPATCH_FN = RPC_STATUS (*)(RPC_BINDING_HANDLE callBinding, unsigned short opnum, const BYTE* in,
                                            ULONG inSize, std::vector<BYTE>* out, void* managerEpv);

// An interface as a stub describes it; an RPC_IF_HANDLE points at one.
struct TOVA_RPC_INTERFACE {
  RPC_SYNTAX_IDENTIFIER InterfaceId;
  unsigned short ProcedureCount;
  TOVA_RPC_DISPATCH_FN Dispatch;  // null in a client-only description
  void* DefaultManagerEpv;
};

// String bindings: "objuuid@protseq:address[endpoint]". Components may be null or empty (the object
// uuid must be if given). The result is freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR objUuid, RPC_WSTR protSeq, RPC_WSTR networkAddr, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* stringBinding);
// Any out pointer may be null; each string returned is freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingParseW(RPC_WSTR stringBinding, RPC_WSTR* objUuid, RPC_WSTR* protSeq, RPC_WSTR* networkAddr,
                                  RPC_WSTR* endpoint, RPC_WSTR* networkOptions);
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);
// RPC_S_PROTSEQ_NOT_SUPPORTED for a known sequence this run time does not carry ("ncacn_nb_nb"),
// RPC_S_INVALID_RPC_PROTSEQ for an unknown one.
RPC_STATUS RpcNetworkIsProtseqValidW(RPC_WSTR protSeq);
// A client binding handle; the connection is made at the first call. An address that no host table
// entry and no IPv4 form names fails then (RPC_S_SERVER_UNAVAILABLE), not here.
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR stringBinding, RPC_BINDING_HANDLE* binding);
// The string form of a client binding, or of a call's binding (the client's address, no endpoint).
RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* stringBinding);
// A server's call binding: a new binding naming the calling client's network address.
RPC_STATUS RpcBindingServerFromClient(RPC_BINDING_HANDLE clientBinding, RPC_BINDING_HANDLE* serverBinding);
// Frees a binding (closes its connection) and sets *binding to null.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// RPC_S_OK when the server of the binding (null: this process) listens, RPC_S_NOT_LISTENING when it
// answers but does not, else why it could not be asked (RPC_S_SERVER_UNAVAILABLE ...).
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding);
// Milliseconds a call waits for its connection and its answer (default 30000 for the connection,
// 60000 for the answer; 0 keeps the current value).
RPC_STATUS TovaRpcBindingSetTimeouts(RPC_BINDING_HANDLE binding, DWORD connectMs, DWORD callMs);

// One call through a client binding: binds the interface on the binding's connection when not yet
// bound, sends the request (in fragments) and gathers the response's stub data into *out. A fault
// gives its status mapped to a Win32 RPC code.
RPC_STATUS TovaRpcCall(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE ifSpec, unsigned short opnum, const BYTE* in,
                       ULONG inSize, std::vector<BYTE>* out);

// Server. "ncacn_ip_tcp" with a decimal port; the same sequence and endpoint twice: RPC_S_OK.
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protSeq, unsigned maxCalls, RPC_WSTR endpoint, void* securityDescriptor);
// A manager type uuid other than null/nil: RPC_S_UNKNOWN_MGR_TYPE. Registered twice: RPC_S_ALREADY_REGISTERED.
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrTypeUuid, void* mgrEpv);
// Null ifSpec: every interface. Calls in progress finish first when waitForCallsToComplete.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, UUID* mgrTypeUuid, unsigned waitForCallsToComplete);
// Serves calls with at most maxCalls at once. dontWait 0: returns after RpcMgmtStopServerListening
// once the calls in progress ended; else at once (RpcMgmtWaitServerListen waits then).
RPC_STATUS RpcServerListen(unsigned minimumCallThreads, unsigned maxCalls, unsigned dontWait);
RPC_STATUS RpcMgmtWaitServerListen();
// Null binding only (this process): RPC_S_WRONG_KIND_OF_BINDING otherwise.
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding);
// Milliseconds a received call waits for a call slot before it is refused (default 10000).
void TovaRpcServerSetCallWait(DWORD milliseconds);
// Milliseconds a new connection has to bind before the server closes it (default 5000).
void TovaRpcServerSetBindWait(DWORD milliseconds);
