// The module's engine list (newest first) under the engine-list lock.
#include "engine_object.h"

namespace tova::engine {

namespace {

// A zeroed critical section may be entered without initialisation, so the list works from the
// first open whether or not the module's attach ran.
CRITICAL_SECTION g_listLock{};
Engine* g_head = nullptr;

}  // namespace

void EngineList::DeleteLock() { DeleteCriticalSection(&g_listLock); }

void EngineList::Lock() { EnterCriticalSection(&g_listLock); }
void EngineList::Unlock() { LeaveCriticalSection(&g_listLock); }
Engine* EngineList::Head() { return g_head; }
Engine* EngineList::Next(const Engine* engine) { return engine->next; }

void EngineList::Push(Engine* engine) {
  engine->next = g_head;
  g_head = engine;
}

bool EngineList::Unlink(Engine* engine) {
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
