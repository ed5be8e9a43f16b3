// The layer's own side of the allocator's failure injection (win/memory.h): bookkeeping that the
// system it stands in for never fails, and which threads are the layer's.
#pragma once

namespace tova::fault {

// While it lives, an injection that reaches operator new leaves the calling thread's allocations
// alone: for the layer's own bookkeeping that the system it stands in for never fails (a wait
// entering itself in the lists of its objects).
class ExemptScope {
 public:
  ExemptScope();
  ~ExemptScope();
  ExemptScope(const ExemptScope&) = delete;
  ExemptScope& operator=(const ExemptScope&) = delete;
};

// Marks the calling thread as one made by CreateThread (from its start until its routine returned),
// for the injection that reaches the layer's threads only. Takes no lock and allocates nothing.
void MarkLayerThread(bool layerThread) noexcept;

}  // namespace tova::fault
