// Named events shared by every process of one machine root.
//
// The state of a named event lives in a small mapped file under <root>/kobj/ (signalled flag, reset
// mode, name). Each process that holds the event keeps a shared lock on its file, so the event lives
// while any process holds it, as a named kernel object does: a create after the last holder ended
// starts it afresh, an open then finds nothing. A set in one process wakes the waits of the others
// through a futex word of the root that a watcher thread per process waits on (waits also look again
// every 100 ms).
//
// Limits: two processes waiting on one auto-reset event may both be released by one set (each takes
// the signal under its own lock); a pulse releases only the waits of its own process reliably; a wait
// with a time-out under the virtual clock does not see sets from other processes before it times out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tova/platform/sync_dispatcher.h"

namespace tova::sync {

class MachineEvent {
 public:
  // Creates (create true) or opens the event of that name in the current machine root. existed tells
  // whether another process held it; error is set when null is returned (ERROR_FILE_NOT_FOUND for an
  // open of an event nobody holds; ERROR_INVALID_HANDLE for a name whose file belongs to another name).
  static std::unique_ptr<MachineEvent> Open(const std::u16string& name, bool create, bool manualReset,
                                            bool initialState, bool& existed, DWORD& error);
  ~MachineEvent();
  MachineEvent(const MachineEvent&) = delete;
  MachineEvent& operator=(const MachineEvent&) = delete;

  bool manual() const;
  bool Signaled() const;
  // Takes the signal of an auto-reset event (true when it was set).
  bool TryTake();
  void Set();
  void Reset();
  // The process's last handle closed: gives up its hold, so the event is gone once no process holds
  // it (its file is removed then; a wait still under way keeps the mapped state). Only the first call acts.
  void Release();

 private:
  MachineEvent() = default;
  std::string path_;
  int fd_ = -1;
  void* map_ = nullptr;
};

// Lets the process's watcher wake the waits on `object` when another process sets a machine event.
// The watcher keeps no reference: the object calls UnwatchMachineEvent first thing in its destructor
// (which waits for a wake pass that is under way).
void WatchMachineEvent(Waitable* object);
void UnwatchMachineEvent(Waitable* object);

}  // namespace tova::sync
