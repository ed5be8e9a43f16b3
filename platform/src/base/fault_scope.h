// The layer's own bookkeeping and the C++ allocator's failure injection.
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

}  // namespace tova::fault
