// tova-spooler: the spooler service of one machine root (win/spooler_service.h).
//   tova-spooler [--root DIR] [--port-file PORT=FILE]...
#include "win/spooler_service.h"

int main(int argc, char** argv) { return tova::spooler::ServiceMain(argc, argv); }
