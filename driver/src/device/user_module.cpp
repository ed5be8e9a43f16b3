// Module-wide locks of the user-mode driver.
#include "user_module.h"

#include <mutex>

namespace tova::driver {

namespace {

CRITICAL_SECTION g_rendererSection;
bool g_rendererLive = false;
HANDLE g_module = nullptr;

std::mutex g_halftoneMutex;  // guards the creation and deletion of the halftone section
CRITICAL_SECTION g_halftoneSection;
bool g_halftoneLive = false;

// The loader of the layer calls no entry point at load: the module's life attaches and detaches it.
struct ModuleLife {
  ModuleLife() { AttachUserModule(nullptr); }
  ~ModuleLife() {
    DeleteHalftoneSection();
    DetachUserModule();
  }
} g_life;

}  // namespace

CRITICAL_SECTION& RendererSection() { return g_rendererSection; }

void AttachUserModule(HANDLE module) {
  if (module) g_module = module;
  if (g_rendererLive) return;
  InitializeCriticalSection(&g_rendererSection);
  g_rendererLive = true;
}

void DetachUserModule() {
  if (!g_rendererLive) return;
  DeleteCriticalSection(&g_rendererSection);
  g_rendererLive = false;
}

void CreateHalftoneSection() {
  std::lock_guard lock(g_halftoneMutex);
  if (g_halftoneLive) return;
  InitializeCriticalSection(&g_halftoneSection);
  g_halftoneLive = true;
}

void DeleteHalftoneSection() {
  std::lock_guard lock(g_halftoneMutex);
  if (!g_halftoneLive) return;
  DeleteCriticalSection(&g_halftoneSection);
  g_halftoneLive = false;
}

HalftoneFileLock::HalftoneFileLock() { EnterCriticalSection(&g_halftoneSection); }
HalftoneFileLock::~HalftoneFileLock() { LeaveCriticalSection(&g_halftoneSection); }

}  // namespace tova::driver
