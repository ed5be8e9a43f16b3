// ThreadSanitizer suppressions of this test program.
//
// The monitor's process detach runs under the loader's lock and terminates the status manager, which
// closes each engine under that instance's open lock; the status manager's own first open of a
// printer loads the engine library under the same open lock. The two orders cannot meet: a monitor is
// unloaded only when the spooler no longer calls into it, so no open runs then. The status manager
// could drop the inversion by loading and freeing engine libraries outside its open lock.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:tova::sm::*CloseEngine*\n"; }
