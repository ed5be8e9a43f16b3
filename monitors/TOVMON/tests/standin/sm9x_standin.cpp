// A stand-in for the Windows 95/98/Me status manager TOVM2SM, which is not built yet: the four
// SmSpl_ entries with 8-bit names. It knows no printer (every open fails with
// ERROR_INVALID_PRINTER_NAME) and counts the calls, which the test reads through SmStandin_Calls.
#include <atomic>

#include "win/base.h"
#include "win/export.h"
#include "win/spooler.h"

namespace {
std::atomic<DWORD> g_calls{0};
}

TOVA_EXPORT BOOL SmSpl_Init(const void*) noexcept {
  ++g_calls;
  return TRUE;
}
TOVA_EXPORT BOOL SmSpl_OpenPrinter(const char*, const char*, HANDLE, void*, void** instance) noexcept {
  ++g_calls;
  if (instance) *instance = nullptr;
  return tova::Fail(ERROR_INVALID_PRINTER_NAME, FALSE);
}
TOVA_EXPORT BOOL SmSpl_ClosePort(const char*) noexcept {
  ++g_calls;
  return TRUE;
}
TOVA_EXPORT BOOL SmSpl_Terminate() noexcept {
  ++g_calls;
  return TRUE;
}
TOVA_EXPORT DWORD SmStandin_Calls() noexcept { return g_calls.load(); }
