// The exported entry of the TOVM2LP driver module.
#include "dispatch.h"
#include "win/export.h"

TOVA_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) noexcept {
  return tova::Guarded(STATUS_INSUFFICIENT_RESOURCES,
                       [&] { return tova::portdriver::BpDriverEntry(driver, registryPath); });
}
