// A SmRpc server program for the tests, with the default entry points:
//   smrpc_test_server PORT ALLOWED_ADDRESS MAX_CALLS CALL_WAIT_MS [BIND_WAIT_MS]
// SmRpc_JobRequest: code 99 sleeps `parameter` ms and returns 1; code 100 stops listening (the program
// then ends with 0); any other code returns 1 only when the caller's network address is ALLOWED_ADDRESS.
// SmRpc_PollStatus returns 1 when the share is "VX-20 share" and the client name "CLIENT", else 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tova/smrpc.h"
#include "win/text.h"

namespace {

std::u16string g_allowed;

std::u16string CallerAddress(handle_t call) {
  RPC_BINDING_HANDLE server = nullptr;
  if (RpcBindingServerFromClient(call, &server) != RPC_S_OK) return {};
  RPC_WSTR text = nullptr;
  std::u16string address;
  if (RpcBindingToStringBindingW(server, &text) == RPC_S_OK) {
    RPC_WSTR network = nullptr;
    if (RpcStringBindingParseW(text, nullptr, nullptr, &network, nullptr, nullptr) == RPC_S_OK) address = network;
    RpcStringFreeW(&network);
  }
  RpcStringFreeW(&text);
  RpcBindingFree(&server);
  return address;
}

}  // namespace

unsigned char SmRpc_JobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR*, const WCHAR*) {
  if (code == 99) {
    std::this_thread::sleep_for(std::chrono::milliseconds(parameter));
    return 1;
  }
  if (code == 100) {
    RpcMgmtStopServerListening(nullptr);
    return 1;
  }
  return CallerAddress(binding) == g_allowed ? 1 : 0;
}

unsigned char SmRpc_PollStatus(handle_t, LONG, const WCHAR* share, const WCHAR* client) {
  return std::u16string(share) == u"VX-20 share" && std::u16string(client) == u"CLIENT" ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  g_allowed = tova::ToUtf16(argv[2]);
  TovaRpcServerSetCallWait(DWORD(std::atoi(argv[4])));
  if (argc == 6) TovaRpcServerSetBindWait(DWORD(std::atoi(argv[5])));
  std::u16string tcp = u"ncacn_ip_tcp", nb = u"ncacn_nb_nb", port = tova::ToUtf16(argv[1]), nbPort = u"104";
  // As the status manager's server does: every sequence the run time accepts, the others skipped.
  if (RpcServerUseProtseqEpW(nb.data(), 1, nbPort.data(), nullptr) != RPC_S_PROTSEQ_NOT_SUPPORTED) return 3;
  if (RpcServerUseProtseqEpW(tcp.data(), 1, port.data(), nullptr) != RPC_S_OK) return 4;
  RPC_STATUS s = RpcServerRegisterIf(SmRpc_v1_0_s_ifspec, nullptr, nullptr);
  if (s != RPC_S_OK) return 5;
  if (RpcServerRegisterIf(SmRpc_v1_0_s_ifspec, nullptr, nullptr) != RPC_S_ALREADY_REGISTERED) return 6;
  s = RpcServerListen(1, unsigned(std::atoi(argv[3])), 0);
  if (s != RPC_S_OK) return 7;
  if (RpcServerUnregisterIf(nullptr, nullptr, 1) != RPC_S_OK) return 8;
  return 0;
}
