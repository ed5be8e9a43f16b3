// TOVM2N exports: the engine binds the driver through DrvEnableDriver.
#include "../src/driver_entry.h"

extern "C" __attribute__((visibility("default"))) BOOL DrvEnableDriver(ULONG engineVersion, ULONG size,
                                                                        DRVENABLEDATA* data) {
  return tova::driver::DrvEnableDriver(engineVersion, size, data);
}
