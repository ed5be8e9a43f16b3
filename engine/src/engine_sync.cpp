// The engine's lock and its wake-up signals.
#include "engine_sync.h"

namespace tova::engine {

EngineLock::EngineLock() { InitializeCriticalSection(&section_); }
EngineLock::~EngineLock() { DeleteCriticalSection(&section_); }

void EngineLock::Enter() {
  // The count goes up before the thread blocks and down once it owns the section, so
  // OthersWaiting() lets the holder see queued threads without counting itself.
  InterlockedIncrement(&queued_);
  EnterCriticalSection(&section_);
  InterlockedDecrement(&queued_);
}

void EngineLock::Leave() { LeaveCriticalSection(&section_); }

bool EngineLock::OthersWaiting() const { return InterlockedCompareExchange(&queued_, 0, 0) > 0; }

EngineSignal::~EngineSignal() { Close(); }

bool EngineSignal::Create() {
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event_ != nullptr;
}

void EngineSignal::Close() {
  if (event_ != nullptr) CloseHandle(event_);
  event_ = nullptr;
}

void EngineSignal::Wake() {
  ++generation_;
  // With nobody registered the event stays unset; otherwise no waiter would be counted to reset
  // it.
  if (waiting_ == 0 || event_ == nullptr) return;
  woken_ = waiting_;
  SetEvent(event_);
}

void EngineSignal::Wait(EngineLock& lock, DWORD milliseconds) {
  if (event_ == nullptr) return;
  const std::uint64_t mine = generation_;
  ++waiting_;
  {
    Unlocked unlocked(lock);
    WaitForSingleObject(event_, milliseconds);
  }
  --waiting_;
  // A waiter that timed out before any Wake() keeps its generation and leaves the count alone.
  // With two waiters woken, woken_ goes 2, 1, 0 and the second resets the event.
  if (mine != generation_ && woken_ > 0 && --woken_ == 0) ResetEvent(event_);
}

}  // namespace tova::engine
