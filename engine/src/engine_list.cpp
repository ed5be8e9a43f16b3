// The module's engine list (newest first) under the engine-list lock.
#include "engine_object.h"

namespace tova::engine {

namespace {

// A zeroed critical section may be entered without initialisation, so the list works from the
// first open whether or not the module's attach ran.
CRITICAL_SECTION g_listLock{};
Engine* g_head = nullptr;

}  // namespace

void DeleteEngineListLock() { DeleteCriticalSection(&g_listLock); }

void LockEngineList() { EnterCriticalSection(&g_listLock); }
void UnlockEngineList() { LeaveCriticalSection(&g_listLock); }
Engine* EngineListHead() { return g_head; }
Engine* NextEngine(const Engine* engine) { return engine->next; }

void PushEngine(Engine* engine) {
  engine->next = g_head;
  g_head = engine;
}

bool UnlinkEngine(Engine* engine) {
  for (Engine** link = &g_head; *link != nullptr; link = &(*link)->next) {
    if (*link == engine) {
      *link = engine->next;
      engine->next = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace tova::engine
