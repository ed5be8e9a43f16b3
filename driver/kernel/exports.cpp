// TOVM2N exports: the engine binds the driver through DrvEnableDriver.
#include "../src/driver_entry.h"

extern "C" __attribute__((visibility("default"))) BOOL DrvEnableDriver(ULONG engineVersion, ULONG size,
                                                                        DRVENABLEDATA* data) {
  return tova::driver::DrvEnableDriver(engineVersion, size, data);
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
