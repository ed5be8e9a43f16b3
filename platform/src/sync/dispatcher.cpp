// Dispatcher: blocked waits, hand-over of signalled objects, thread records and the clock.
#include "tova/platform/sync_dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "tova/platform/base_fault.h"
#include "win/sync.h"

namespace tova::sync {

// Everything here is guarded by `lock`.
struct Dispatch {
  std::mutex lock;

  bool virtualClock = false;
  std::uint64_t virtualNow = 0;
  std::uint64_t wallBase = 0;  // virtual system time (FILETIME units) at virtual tick wallAt
  std::uint64_t wallAt = 0;

  int participants = 0;
  int blockedParticipants = 0;
  std::vector<Waiter*> blocked;  // every blocked wait, in blocking order
  std::shared_ptr<ThreadRec> enabler;

  static Dispatch& Get() {
    static Dispatch* d = new Dispatch;  // never destroyed: threads may end during static destruction
    return *d;
  }

  static std::uint64_t RealNow() {
    using namespace std::chrono;
    return std::uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  std::uint64_t Now() const { return virtualClock ? virtualNow : RealNow(); }

  // Brings the participant counters in line with the record's state.
  void Recount(ThreadRec& t) {
    bool part = !t.ended && (t.layerThread || t.joins > 0);
    bool blk = part && (t.waiter != nullptr || t.blockedScopes > 0);
    if (part != t.counted) {
      participants += part ? 1 : -1;
      t.counted = part;
    }
    if (blk != t.countedBlocked) {
      blockedParticipants += blk ? 1 : -1;
      t.countedBlocked = blk;
    }
  }

  // Enters a wait into the lists of its objects and of blocked waits.
  void Block(Waiter& w) {
    for (std::size_t i = 0; i < w.objects.size(); ++i) {
      auto first = w.objects.begin() + std::ptrdiff_t(i);
      if (std::find(w.objects.begin(), first, w.objects[i]) == first) w.objects[i]->waiters_.push_back(&w);
    }
    blocked.push_back(&w);
    w.thread->waiter = &w;
    Recount(*w.thread);
    MaybeAutoAdvance();
  }

  // Ends a blocked wait with `result`; the thread counts as running from here on.
  void Finish(Waiter& w, DWORD result) {
    for (Waitable* o : w.objects) std::erase(o->waiters_, &w);
    std::erase(blocked, &w);
    w.done = true;
    w.result = result;
    w.thread->waiter = nullptr;
    Recount(*w.thread);
    w.wake.notify_one();
  }

  static std::optional<DWORD> TakeNow(std::span<Waitable* const> objects, bool all, ThreadRec& t) {
    if (all) {
      for (Waitable* o : objects)
        if (!o->IsSignaledFor(t)) return std::nullopt;
      std::optional<std::size_t> abandoned;
      for (std::size_t i = 0; i < objects.size(); ++i)
        if (objects[i]->Acquire(t) && !abandoned) abandoned = i;
      return abandoned ? WAIT_ABANDONED_0 + DWORD(*abandoned) : WAIT_OBJECT_0;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->IsSignaledFor(t)) {
        bool abandoned = objects[i]->Acquire(t);
        return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + DWORD(i);
      }
    }
    return std::nullopt;
  }

  // `trigger` just became signalled; satisfies `w` through it when possible.
  bool TrySatisfy(Waiter& w, Waitable& trigger) {
    ThreadRec& t = *w.thread;
    if (w.all) {
      auto r = TakeNow(w.objects, true, t);
      if (!r) return false;
      Finish(w, *r);
      return true;
    }
    if (!trigger.IsSignaledFor(t)) return false;
    auto it = std::find(w.objects.begin(), w.objects.end(), &trigger);
    DWORD index = DWORD(it - w.objects.begin());
    bool abandoned = trigger.Acquire(t);
    Finish(w, (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index);
    return true;
  }

  void ExpireDue() {
    std::uint64_t now = Now();
    for (std::size_t i = 0; i < blocked.size();) {
      if (blocked[i]->deadline <= now) {
        Finish(*blocked[i], WAIT_TIMEOUT);  // removes it from `blocked`
        continue;
      }
      ++i;
    }
  }

  // The idle rule: when every taking part thread is blocked, jump to the earliest deadline.
  void MaybeAutoAdvance() {
    if (!virtualClock || participants == 0 || blockedParticipants < participants) return;
    std::uint64_t earliest = kNoDeadline;
    for (Waiter* w : blocked) earliest = std::min(earliest, w->deadline);
    if (earliest == kNoDeadline) return;
    virtualNow = std::max(virtualNow, earliest);
    ExpireDue();
  }

  // Moves running deadlines from one time line to another, keeping the time each has left.
  void Rebase(std::uint64_t oldNow, std::uint64_t newNow) {
    for (Waiter* w : blocked) {
      if (w->deadline != kNoDeadline) {
        std::uint64_t left = w->deadline > oldNow ? w->deadline - oldNow : 0;
        w->deadline = newNow + left;
      }
      w->wake.notify_one();
    }
  }

  void SetEnabler(const std::shared_ptr<ThreadRec>& rec) {
    if (enabler == rec) return;
    if (enabler) {
      enabler->joins--;
      Recount(*enabler);
    }
    enabler = rec;
    if (enabler) {
      enabler->joins++;
      Recount(*enabler);
    }
  }
};

void Waitable::WakeWaiters() {
  auto& d = Dispatch::Get();
  for (std::size_t i = 0; i < waiters_.size();) {
    if (d.TrySatisfy(*waiters_[i], *this)) continue;  // the waiter left waiters_
    ++i;
  }
}

std::mutex& DispatcherLock() { return Dispatch::Get().lock; }

namespace {

std::atomic<DWORD> g_nextThreadId{0x104};

std::shared_ptr<ThreadRec> MakeRec() {
  auto rec = std::make_shared<ThreadRec>();
  rec->id = g_nextThreadId.fetch_add(4);
  rec->object = std::make_shared<ThreadObject>(rec->id);
  return rec;
}

// The calling host thread's record. It is held through a thread-specific key, not a C++
// thread-local object: those are destroyed before a program's exit handlers and the static
// destructors of its libraries run, and these still take locks and wait on the exiting thread. The
// key's destructor ends the record when a host thread ends; the main thread's record is never
// ended, so it stays usable to the last destructor of the process. The thread-local pointer is a
// plain copy of the key's value (trivially destructible, usable as long as the thread runs).
thread_local std::shared_ptr<ThreadRec>* t_rec = nullptr;

void EndHostThread(void* value) {
  auto* held = static_cast<std::shared_ptr<ThreadRec>*>(value);
  t_rec = nullptr;  // a later use on this thread makes a new record
  EndThread(**held, 0);
  delete held;
}

pthread_key_t RecordKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    if (pthread_key_create(&k, EndHostThread) != 0) std::abort();
    return k;
  }();
  return key;
}

std::shared_ptr<ThreadRec>& Slot() {
  if (!t_rec) {
    auto* held = new std::shared_ptr<ThreadRec>;
    pthread_setspecific(RecordKey(), held);
    t_rec = held;
  }
  return *t_rec;
}

}  // namespace

std::shared_ptr<ThreadRec> CurrentThreadShared() {
  if (!t_rec || !*t_rec) {
    fault::ExemptScope exempt;  // a thread's record is the layer's own bookkeeping
    auto& slot = Slot();
    if (!slot) slot = MakeRec();
  }
  return *t_rec;
}

ThreadRec& CurrentThread() { return *CurrentThreadShared(); }

DWORD Wait(std::span<Waitable* const> objects, bool all, DWORD timeoutMs) {
  fault::ExemptScope exempt;  // a wait never fails for memory
  ThreadRec& t = CurrentThread();
  auto& d = Dispatch::Get();
  std::unique_lock lk(d.lock);
  if (!objects.empty()) {
    if (auto r = Dispatch::TakeNow(objects, all, t)) return *r;
  }
  if (timeoutMs == 0) return WAIT_TIMEOUT;

  Waiter w;
  w.thread = &t;
  w.objects = objects;
  w.all = all;
  if (timeoutMs != INFINITE) w.deadline = std::min(d.Now() + timeoutMs, kNoDeadline - 1);
  d.Block(w);

  while (!w.done) {
    if (!d.virtualClock && w.deadline != kNoDeadline) {
      if (Dispatch::RealNow() >= w.deadline) {
        d.Finish(w, WAIT_TIMEOUT);
        break;
      }
      auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(w.deadline));
      w.wake.wait_until(lk, until);
    } else {
      w.wake.wait(lk);
    }
  }
  return w.result;
}

std::shared_ptr<ThreadRec> NewLayerThread() {
  auto rec = MakeRec();
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  rec->layerThread = true;
  d.Recount(*rec);
  return rec;
}

void BindCurrentThread(std::shared_ptr<ThreadRec> rec) {
  Slot() = std::move(rec);
  fault::MarkLayerThread(true);
}

void DiscardLayerThread(const std::shared_ptr<ThreadRec>& rec) {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  rec->layerThread = false;
  d.Recount(*rec);
  d.MaybeAutoAdvance();
}

void EndThread(ThreadRec& rec, DWORD exitCode) {
  if (t_rec && t_rec->get() == &rec) fault::MarkLayerThread(false);
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  if (rec.ended) return;
  rec.ended = true;
  auto owned = std::move(rec.owned);
  rec.owned.clear();
  for (auto& weak : owned) {
    if (auto m = weak.lock()) m->OwnerEnded(rec);
  }
  if (d.enabler.get() == &rec) d.SetEnabler(nullptr);
  d.Recount(rec);
  rec.object->ended = true;
  rec.object->exitCode = exitCode;
  rec.object->WakeWaiters();
  d.MaybeAutoAdvance();
}

std::uint64_t ClockNow() {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  return d.Now();
}

void ClockUseVirtual(std::uint64_t start, std::uint64_t wallFileTime) {
  auto self = CurrentThreadShared();
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  std::uint64_t oldNow = d.Now();
  d.virtualClock = true;
  d.virtualNow = start;
  d.wallBase = wallFileTime;
  d.wallAt = start;
  d.Rebase(oldNow, start);
  d.SetEnabler(self);
  d.ExpireDue();
}

void ClockUseReal() {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  if (!d.virtualClock) return;
  std::uint64_t oldNow = d.virtualNow;
  d.virtualClock = false;
  d.Rebase(oldNow, Dispatch::RealNow());
  d.SetEnabler(nullptr);
}

bool ClockIsVirtual() {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  return d.virtualClock;
}

void ClockAdvance(std::uint64_t ms) {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  if (!d.virtualClock) return;
  d.virtualNow = ms > kNoDeadline - 1 - d.virtualNow ? kNoDeadline - 1 : d.virtualNow + ms;
  d.ExpireDue();
}

std::uint64_t ClockSystemFileTime() {
  auto& d = Dispatch::Get();
  {
    std::lock_guard g(d.lock);
    if (d.virtualClock) return d.wallBase + (d.virtualNow - d.wallAt) * 10000;
  }
  using namespace std::chrono;
  auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch());
  return std::uint64_t(ticks.count()) + 116444736000000000ull;
}

void ClockSetVirtualSystemTime(std::uint64_t fileTime) {
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  d.wallBase = fileTime;
  d.wallAt = d.virtualNow;
}

void ClockJoin(int delta) {
  ThreadRec& t = CurrentThread();
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  t.joins += delta;
  d.Recount(t);
  d.MaybeAutoAdvance();
}

void ClockBlockedScope(int delta) {
  ThreadRec& t = CurrentThread();
  auto& d = Dispatch::Get();
  std::lock_guard g(d.lock);
  t.blockedScopes += delta;
  d.Recount(t);
  d.MaybeAutoAdvance();
}

}  // namespace tova::sync
