// Hooks a lower area of the layer offers so that a higher one can act on its events without the
// lower area naming it: a thread's end reaching the thread's windows, a mailslot name reaching the
// mailslot area through CreateFileW.
//
// A list is constant-initialised, so an area may register from a static initialiser whatever order
// the layer's parts start in, and a hook stays registered for the life of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace tova {

template <class Fn, std::size_t kCapacity = 8>
class HookList {
 public:
  constexpr HookList() = default;
  HookList(const HookList&) = delete;
  HookList& operator=(const HookList&) = delete;

  // Adds `hook` after those added before; adding one again has no effect. The lists are sized for
  // the layer's own areas: a full one is a fault of the layer and ends the process.
  void Add(Fn* hook) noexcept {
    for (auto& slot : slots_) {
      Fn* expected = nullptr;
      if (slot.compare_exchange_strong(expected, hook) || expected == hook) return;
    }
    std::abort();
  }

  // Calls every hook in the order they were added.
  template <class... Args>
  void Run(Args&&... args) const {
    for (const auto& slot : slots_) {
      Fn* hook = slot.load();
      if (!hook) return;
      hook(args...);
    }
  }

  // Calls `ask` with each hook in the order they were added until one answer is true; whether one was.
  template <class Ask>
  bool Any(Ask&& ask) const {
    for (const auto& slot : slots_) {
      Fn* hook = slot.load();
      if (!hook) return false;
      if (ask(hook)) return true;
    }
    return false;
  }

 private:
  std::atomic<Fn*> slots_[kCapacity]{};
};

}  // namespace tova
