// The handle table (win/handles.h) as the layer's own areas see it.
#pragma once

#include "win/handles.h"

namespace tova {

// Whether at least one live handle names the object.
bool HasHandles(const KernelObject& object);

}  // namespace tova
