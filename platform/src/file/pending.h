// The machine's list of moves and deletions waiting for the next start of Windows.
#pragma once

#include "win/file.h"

namespace tova::file {

// Appends one entry to the list in the machine root; a Win32 error when it cannot be written.
DWORD AppendPendingRename(const PendingRename& entry);

}  // namespace tova::file
