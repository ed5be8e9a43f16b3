// Module-wide locks of the user-mode driver: the critical section that serialises the renderer calls
// of every document in the process (created when the module is attached) and the one under which the
// halftone data file is mapped (created by DrvEnableDriver, deleted by DrvDisableDriver).
#pragma once

#include "win/base.h"
#include "win/sync.h"

namespace tova::driver {

CRITICAL_SECTION& RendererSection();
// Attach keeps the module handle and creates the renderer section; detach deletes it. Each is done
// once however often it is asked.
void AttachUserModule(HANDLE module);
void DetachUserModule();

// DrvEnableDriver creates the halftone-file section (once); DrvDisableDriver deletes it.
void CreateHalftoneSection();
void DeleteHalftoneSection();
// Holds the halftone-file section for a scope.
class HalftoneFileLock {
 public:
  HalftoneFileLock();
  ~HalftoneFileLock();
  HalftoneFileLock(const HalftoneFileLock&) = delete;
  HalftoneFileLock& operator=(const HalftoneFileLock&) = delete;
};

}  // namespace tova::driver
