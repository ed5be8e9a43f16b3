// Per-thread last error.
#include "win/base.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
// Every setting of the last error, the application's included, goes through RecordError.
void SetLastError(DWORD error) { tova::RecordError(error); }

namespace tova {
[[gnu::noinline]] DWORD RecordError(DWORD error) {
  t_lastError = error;
  return error;
}
}  // namespace tova
