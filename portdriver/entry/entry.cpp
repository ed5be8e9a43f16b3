// The exported entry of the TOVM2LP driver module.
#include "dispatch.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                      PUNICODE_STRING registryPath) {
  return tova::portdriver::BpDriverEntry(driver, registryPath);
}
