// The engine's printer write: the spooler's job write on the printer handle the engine passed to the
// driver at enable.
#include "win/spooler_job.h"
#include "win/winddi.h"

BOOL EngWritePrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD written) {
  return WritePrinter(printer, buffer, size, written);
}
