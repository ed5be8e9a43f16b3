// The engine operation table as the deliverables export it, and the module's attach and detach.
#pragma once

#include "build.h"

namespace tova::engine {

// Writes the table's size and its twelve operations.
void FillOperationTable(OperationTable& table);
// Process detach: closes every engine still open, newest first, and deletes the engine-list lock.
void CloseAllEngines();

}  // namespace tova::engine
