// Work a higher area does on a layer thread when the thread's routine has returned, before the
// thread counts as ended (its handle signalled, its mutexes abandoned): the window area destroys the
// thread's windows and closes its message queue there.
#pragma once

namespace tova::sync {

// Adds `hook`, run on every thread made by CreateThread after its routine returned, in the order
// the hooks were added. Adding one again has no effect.
void OnThreadRoutineEnd(void (*hook)());

}  // namespace tova::sync
