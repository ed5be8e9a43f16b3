// SmRpc client stubs: an RPC failure counts as a failed call (0), with the RPC status as last error;
// a call that went through clears the last error.
#include "tova/smrpc.h"

unsigned char SmRpc_JobRequest(handle_t binding, LONG code, LONG parameter, const WCHAR* share, const WCHAR* client) {
  unsigned char result = 0;
  const RPC_STATUS s = tova::smrpc::CallJobRequest(binding, code, parameter, share, client, &result);
  if (s != RPC_S_OK) return tova::Fail(DWORD(s), static_cast<unsigned char>(0));
  tova::RecordError(ERROR_SUCCESS);
  return result;
}

unsigned char SmRpc_PollStatus(handle_t binding, LONG lastSequence, const WCHAR* share, const WCHAR* client) {
  unsigned char result = 0;
  const RPC_STATUS s = tova::smrpc::CallPollStatus(binding, lastSequence, share, client, &result);
  if (s != RPC_S_OK) return tova::Fail(DWORD(s), static_cast<unsigned char>(0));
  tova::RecordError(ERROR_SUCCESS);
  return result;
}
