// The engine's memory service: VirtualAlloc through the memory queue (earlier pages first,
// EMON_Alloc last), shrinking toward a floor when memory is short, and the host-memory-low status.
#include "engine_object.h"
#include "win/clock.h"

namespace tova::engine {

namespace {

constexpr DWORD kMemoryWait = 1000;

}  // namespace

void* Engine::AllocPageMemory(std::uint32_t key, void* address, std::size_t size, std::size_t floor,
                              DWORD allocationType, DWORD protect, std::size_t* granted) {
  if (granted != nullptr) *granted = 0;
  ++job.pendingMemoryRequests;
  const MemoryQueue::Ticket ticket = memory.Enter(key);
  const std::size_t wanted = RoundUpToStep(size);
  const std::size_t lowest = RoundUpToStep(floor < size ? floor : size);
  void* result = nullptr;
  DWORD error = 0;
  for (;;) {
    if (status.engineState & (JS_CANCELLING | JS_RUN_ENDED)) {
      error = EMON_ERROR_MEMORY_REFUSED;
      break;
    }
    if (Stopping(STOP_ENGINE)) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (memory.AtHead(ticket)) {
      for (std::size_t attempt = wanted;;) {
        result = VirtualAlloc(address, attempt, allocationType, protect);
        if (result != nullptr) {
          if (granted != nullptr) *granted = attempt;
          break;
        }
        const DWORD e = GetLastError();
        if (e != ERROR_NOT_ENOUGH_MEMORY) {
          error = e;
          break;
        }
        if (attempt <= lowest) break;
        attempt = ShrunkRequest(attempt, lowest);
      }
      if (result != nullptr || error != 0) break;
      // Even the floor failed: memory is low unless queued pages of others will free some.
      QueuedPage* head = job.pages.Head();
      const DWORD before = status.statusWord;
      if (head == nullptr || head->firstPage == key)
        status.statusWord |= PST_HOST_MEMORY_LOW;
      else
        status.statusWord &= ~PST_HOST_MEMORY_LOW;
      if (status.statusWord != before) ShowMemoryState();
      engineEvent.Wake();
    }
    memoryEvent.Wait(lock, kMemoryWait);
  }
  memory.Leave(ticket);
  --job.pendingMemoryRequests;
  if (memory.Waiting() > 0) {
    memoryEvent.Wake();
  } else if (status.statusWord & PST_HOST_MEMORY_LOW) {
    status.statusWord &= ~PST_HOST_MEMORY_LOW;
    ShowMemoryState();
    engineEvent.Wake();
  }
  if (job.pendingMemoryRequests == 0) engineEvent.Wake();  // EMON_EndDoc waits for the last one
  if (result == nullptr) return tova::Fail(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY, nullptr);
  return result;
}

// The status block shows the change at once (the requester may be any thread; no device I/O here).
void Engine::ShowMemoryState() {
  status.engineState |= JS_STATUS_CHANGED;
  PublishIfIdle();
}

BOOL Engine::FreePageMemory(void* address, std::size_t size, DWORD freeType) {
  const BOOL ok = VirtualFree(address, size, freeType);
  if (ok) memoryEvent.Wake();
  return ok;
}

void Engine::FreePageBuffer(QueuedPage& page) {
  if (page.buffer != nullptr) FreePageMemory(page.buffer, 0, MEM_RELEASE);
  page.buffer = nullptr;
}

// The page code's view: each call takes the engine lock (the lock is re-entrant).
void* Engine::Memory::Allocate(std::uint32_t key, void* address, std::size_t size, std::size_t floor,
                               DWORD allocationType, DWORD protect, std::size_t* granted) {
  engine_.lock.Enter();
  void* p = engine_.AllocPageMemory(key, address, size, floor, allocationType, protect, granted);
  const DWORD error = GetLastError();
  engine_.lock.Leave();
  SetLastError(error);
  return p;
}

BOOL Engine::Memory::Free(void* address, std::size_t size, DWORD freeType) {
  engine_.lock.Enter();
  const BOOL ok = engine_.FreePageMemory(address, size, freeType);
  const DWORD error = GetLastError();
  engine_.lock.Leave();
  SetLastError(error);
  return ok;
}

}  // namespace tova::engine
