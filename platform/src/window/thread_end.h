// Called by the layer's threads when their routine returns, before the thread counts as ended: the
// thread's windows are destroyed and its message queue closed.
#pragma once

namespace tova::window {
void EndThreadWindows();
}
