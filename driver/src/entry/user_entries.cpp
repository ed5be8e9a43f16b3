// Entry points only the user-mode driver has.
#include "user_entries.h"
#include "device/user_module.h"
#include "tova/bytes.h"

namespace tova::driver {

// Answers the engine's driver query and cleans up when the driver is disabled; the query reports
// the needed size before testing the buffer, so a null buffer still learns it.
BOOL DrvQueryDriverInfo(DWORD query, PVOID buffer, DWORD size, PDWORD needed) {
  if (query != DRVQUERY_USERMODE) return FALSE;
  if (needed) *needed = sizeof(DWORD);
  if (!buffer || size < sizeof(DWORD)) {
    EngSetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  tova::StoreLe32(static_cast<BYTE*>(buffer), 1);
  return TRUE;
}

void DrvDisableDriver() { DeleteHalftoneSection(); }

}  // namespace tova::driver
