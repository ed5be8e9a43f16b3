// SmRpc server interface with its default entry points: the manager routines of the server program.
#include "tova/smrpc.h"

namespace {

SmRpc_v1_0_epv_t g_defaultEpv = {&SmRpc_JobRequest, &SmRpc_PollStatus};
TOVA_RPC_INTERFACE g_interface = {tova::smrpc::kInterfaceId, tova::smrpc::kProcedureCount, &tova::smrpc::Dispatch,
                                  &g_defaultEpv};

}  // namespace

RPC_IF_HANDLE SmRpc_v1_0_s_ifspec = &g_interface;
