// FAKEEMN: an engine library for the status manager's tests. Its engine does nothing but remember the
// status callback of the last open; the test calls that callback on a thread of its own choosing
// through FakeEngine_Fire, as an engine's notify thread would.
#include <atomic>

#include "engine/engine_table.h"
#include "win/export.h"

namespace {

struct Opened {
  std::atomic<EMON_STATUS_CALLBACK> callback{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<int> closes{0};
};
Opened g_opened;

HANDLE const kEngine = reinterpret_cast<HANDLE>(std::uintptr_t(0x4711));

BOOL Open(const WCHAR*, HANDLE, MONITOR*, HANDLE* engine, void* context, EMON_STATUS_CALLBACK callback, const WCHAR*) {
  g_opened.context = context;
  g_opened.callback = callback;
  *engine = kEngine;
  return TRUE;
}
BOOL Close(HANDLE engine) {
  if (engine != kEngine) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
  g_opened.callback = nullptr;  // no callback starts after the close
  ++g_opened.closes;
  return TRUE;
}
BOOL StartDoc(HANDLE, const WCHAR*, DWORD, DWORD, LPBYTE) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL EndDoc(HANDLE) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL WritePage(HANDLE, LPVOID, DWORD) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL Control(HANDLE, DWORD, DWORD) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL SetJobInfo(HANDLE, DWORD, JOB_INFO_2W*, LPBYTE) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL ReadPort(HANDLE, LPBYTE, DWORD, LPDWORD) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL GetPrinterData(HANDLE, DWORD, const WCHAR*, LPBYTE, DWORD, LPBYTE, DWORD, LPDWORD) {
  return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
}
LPVOID Alloc(HANDLE, LPVOID, SIZE_T, DWORD, DWORD) { return tova::Fail(ERROR_NOT_SUPPORTED, LPVOID(nullptr)); }
BOOL Free(HANDLE, LPVOID, SIZE_T, DWORD) { return tova::Fail(ERROR_NOT_SUPPORTED, FALSE); }
BOOL SetPrinterName(HANDLE, const WCHAR*) { return TRUE; }

}  // namespace

TOVA_EXPORT BOOL EMON_Init(LPCWSTR, EngineManagerTable* table) noexcept {
  *table = EngineManagerTable{sizeof(EngineManagerTable),
                              Open,
                              Close,
                              StartDoc,
                              EndDoc,
                              WritePage,
                              Control,
                              SetJobInfo,
                              ReadPort,
                              GetPrinterData,
                              Alloc,
                              Free,
                              SetPrinterName};
  return TRUE;
}

// Calls the status callback of the open engine with `block` on the calling thread; -1 when no engine
// is open. Whatever the callback throws reaches the caller (the test).
TOVA_EXPORT int FakeEngine_Fire(const StatusBlock* block) {
  EMON_STATUS_CALLBACK callback = g_opened.callback;
  if (!callback) return -1;
  return callback(g_opened.context, block);
}

// How many engines were closed.
TOVA_EXPORT int FakeEngine_Closes() noexcept { return g_opened.closes; }
