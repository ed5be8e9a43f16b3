// Where the spooler's change notices go: when a call that changed printers has let go of the
// spooler's lock, each notice it made (a message such as WM_WININICHANGE with its text, "devices" or
// a printer's name) is handed to every listener. The window area registers the broadcast to every
// top-level window; without a listener the notices go nowhere.
#pragma once

namespace tova::spooler {

// Adds `listener`, called in the order listeners were added on the thread of the call that made the
// change; `text` lives for the call. Adding one again has no effect.
void OnNotice(void (*listener)(unsigned message, const char16_t* text));

}  // namespace tova::spooler
