// Stand-ins for the engine's brush services until the platform provides them: no realised brush.
#include "win/winddi.h"

extern "C++" {
__attribute__((weak)) PVOID BRUSHOBJ_pvAllocRbrush(BRUSHOBJ*, ULONG) { return nullptr; }
__attribute__((weak)) PVOID BRUSHOBJ_pvGetRbrush(BRUSHOBJ*) { return nullptr; }
}
