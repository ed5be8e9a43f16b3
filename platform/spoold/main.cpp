// tova-spooler: the spooler service of one machine root (win/spooler_service.h).
//   tova-spooler [--root DIR] [--port-file PORT=FILE]...
#include "win/spooler_service.h"

#include <cstdio>
#include <cstdlib>

// The language monitors (and the libraries they loaded) stay loaded for the service's life, as a
// spooler keeps its monitors; the process ends without running their exit-time teardown, whose
// threads and locks would outlive the layer's own per-thread state.
int main(int argc, char** argv) {
  const int code = tova::spooler::ServiceMain(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
