// The handle table is public (win/handles.h); this name stays for the layer's own sources.
#pragma once

#include "win/handles.h"

namespace tova {

// Whether at least one live handle names the object.
bool HasHandles(const KernelObject& object);

}  // namespace tova
