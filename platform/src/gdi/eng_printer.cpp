// Engine printer services over the spooler library.
#include "win/spooler.h"
#include "win/winddi.h"

// Passes the engine's printer calls straight to the spooler functions with their arguments
// unchanged, so buffer sizes, needed counts and return codes follow the spooler's rules.
DWORD EngGetPrinterData(HANDLE printer, LPWSTR valueName, LPDWORD type, LPBYTE data, DWORD size, LPDWORD needed) {
  return GetPrinterDataW(printer, valueName, type, data, size, needed);
}

DWORD EngSetPrinterData(HANDLE printer, LPWSTR valueName, DWORD type, LPBYTE data, DWORD size) {
  return SetPrinterDataW(printer, valueName, type, data, size);
}

BOOL EngGetPrinter(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  return GetPrinterW(printer, level, buffer, size, needed);
}
