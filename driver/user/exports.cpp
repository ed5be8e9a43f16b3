// TOVM2K exports: GDI loads the user-mode driver into the printing process, asks whether it runs in
// user mode and binds it through DrvEnableDriver.
#include "../src/device/user_module.h"
#include "../src/entry/driver_entry.h"
#include "../src/entry/user_entries.h"
#include "win/export.h"

namespace {
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;
}  // namespace

// Attach keeps the module handle and creates the critical section of the renderer calls; detach
// deletes it.
TOVA_EXPORT BOOL DllEntryPoint(HANDLE module, DWORD reason, LPVOID) noexcept {
  return tova::Guarded(FALSE, [&] {
    if (reason == kProcessAttach) tova::driver::AttachUserModule(module);
    if (reason == kProcessDetach) tova::driver::DetachUserModule();
    return TRUE;
  });
}

TOVA_EXPORT BOOL DrvQueryDriverInfo(DWORD query, PVOID buffer, DWORD size, PDWORD needed) noexcept {
  return tova::Guarded(FALSE, [&] { return tova::driver::DrvQueryDriverInfo(query, buffer, size, needed); });
}

TOVA_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data) noexcept {
  return tova::Guarded(FALSE, [&] { return tova::driver::DrvEnableDriver(engineVersion, size, data); });
}

TOVA_EXPORT void DrvDisableDriver() noexcept {
  tova::GuardedVoid([] { tova::driver::DrvDisableDriver(); });
}
