// Entry points only the Windows 2000/XP user-mode driver has (user_entries.cpp).
#pragma once

#include "devdata.h"

namespace tova::driver {

// Query 1 (user-mode driver): the u32 1 in a buffer of at least 4 bytes, else FALSE with
// ERROR_INSUFFICIENT_BUFFER; any other query FALSE.
BOOL DrvQueryDriverInfo(DWORD query, PVOID buffer, DWORD size, PDWORD needed);
// Deletes the halftone-file critical section that DrvEnableDriver created.
void DrvDisableDriver();

}  // namespace tova::driver
