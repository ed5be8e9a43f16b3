// TOVM2N exports: the engine binds the driver through DrvEnableDriver.
#include "../src/entry/driver_entry.h"
#include "win/export.h"

TOVA_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data) noexcept {
  return tova::Guarded(FALSE, [&] { return tova::driver::DrvEnableDriver(engineVersion, size, data); });
}

namespace tova::driver {
extern HSEMAPHORE hBrSemaphore;
}

namespace {
// The halftone-file semaphore lives as long as the module: released when the module is unloaded.
struct ModuleLifetime {
  ~ModuleLifetime() {
    EngDeleteSemaphore(tova::driver::hBrSemaphore);
    tova::driver::hBrSemaphore = nullptr;
  }
} g_moduleLifetime;
}  // namespace
