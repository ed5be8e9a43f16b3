// Critical sections: a dispatcher object owned by one thread, recursive, handed over in arrival
// order. Waiting for one counts as blocked for the virtual clock.
#include <atomic>

#include "tova/platform/sync_dispatcher.h"
#include "win/sync.h"

namespace tova::sync {
namespace {

class CriticalSection : public Waitable {
 public:
  bool IsSignaledFor(const ThreadRec& t) const override { return owner_ == 0 || owner_ == t.id; }
  bool Acquire(ThreadRec& t) override {
    owner_ = t.id;
    ++recursion_;
    return false;
  }
  void Leave(ThreadRec& t) {
    if (owner_ != t.id) return;
    if (--recursion_ == 0) {
      owner_ = 0;
      WakeWaiters();
    }
  }

 private:
  DWORD owner_ = 0;  // thread id (ids are never reused, records may be)
  LONG recursion_ = 0;
};

// The section's object, made on first use so that a zeroed CRITICAL_SECTION works.
CriticalSection* Get(LPCRITICAL_SECTION section) {
  std::atomic_ref<void*> slot(section->Impl);
  void* p = slot.load(std::memory_order_acquire);
  if (p) return static_cast<CriticalSection*>(p);
  auto* made = new CriticalSection;
  void* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return static_cast<CriticalSection*>(expected);
}

}  // namespace
}  // namespace tova::sync

using namespace tova::sync;

void InitializeCriticalSection(LPCRITICAL_SECTION section) { section->Impl = new CriticalSection; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  Waitable* cs = Get(section);
  Wait(std::span<Waitable* const>(&cs, 1), false, INFINITE);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  CriticalSection* cs = Get(section);
  ThreadRec& self = CurrentThread();
  std::lock_guard g(DispatcherLock());
  if (!cs->IsSignaledFor(self)) return FALSE;
  cs->Acquire(self);
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  CriticalSection* cs = Get(section);
  ThreadRec& self = CurrentThread();
  std::lock_guard g(DispatcherLock());
  cs->Leave(self);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<CriticalSection*>(section->Impl);
  section->Impl = nullptr;
}
