// The handle table is public (win/handles.h); this name stays for the layer's own sources.
#pragma once

#include "win/handles.h"
