// TOVM2LP's driver entry, shared by the deliverable (which exports it as DriverEntry) and by tests
// that link the driver's core directly.
#pragma once

#include "win/kernel.h"

namespace tova::portdriver {

NTSTATUS BpDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace tova::portdriver
