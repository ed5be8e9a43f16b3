// The process that started this one. A helper program started by a service (as the status manager
// starts its RPC server) ends with the service: when the service's process is gone, the helper is
// handed to another parent, which is how it learns.
#include <unistd.h>

#include "win/system.h"

namespace tova::system {

namespace {
const pid_t g_starter = ::getppid();  // taken as the library loads, before main
}  // namespace

bool StarterEnded() { return ::getppid() != g_starter; }

}  // namespace tova::system
