// The spooler side of the status manager as the language monitor binds it by name: SmSpl_Init,
// SmSpl_OpenPrinter, SmSpl_ClosePort and SmSpl_Terminate, the callback table it passes and the
// per-port record it gets back: UTF-16 texts in the NT-family builds (SmSplPort, SMSPL_CALLBACKS),
// 8-bit texts in the ANSI code page in the Windows 95/98/Me build (SmSplPortA, SMSPL_CALLBACKSA).
//
// Lock order (one order for the whole system): the language monitor's locks, then an engine's
// lock, then the status manager's list lock. The status manager holds its list lock only around
// list walks, insertions, removals and name changes; it never calls an engine operation, a
// language-monitor callback, a window send or a process start while holding it. An engine's
// notify thread takes the list lock inside the status callback, so closing an engine (which waits
// for that thread) is done with the list lock released.
#pragma once

#include "engine/engine_table.h"
#include "win/base.h"

template <class C>
struct SmSplCallbacksT {
  void (*DeleteJob)(DWORD jobId);
  void (*DeletePrinter)(const C* printerName);
  void (*PrinterNameChange)(const C* oldName, const C* newName);
};
using SMSPL_CALLBACKS = SmSplCallbacksT<WCHAR>;
using SMSPL_CALLBACKSA = SmSplCallbacksT<char>;

inline constexpr DWORD SMSPL_PORT_TAG = 0x504C;
inline constexpr DWORD SMSPL_FLAG_CLOSING = 0x1;
inline constexpr DWORD SMSPL_FLAG_IN_CALLBACK = 0x2;

// The per-port record. The language monitor uses only `engine`, `spoolerPrinter` and `table`; the
// other fields belong to the status manager (the names and the cached block change under its lock).
template <class C, class Table>
struct SmSplPortT {
  DWORD tag;  // SMSPL_PORT_TAG
  SmSplPortT* next;
  const C* printerName;
  const C* portName;
  DWORD flags;
  HANDLE engine;          // 0 while no engine is open
  HANDLE spoolerPrinter;  // the language monitor's; closed by the status manager if left open
  HMODULE engineModule;
  const BYTE* cachedBlock;
  DWORD updateTick;
  Table table;
};
using SmSplPort = SmSplPortT<WCHAR, EngineManagerTable>;
using SmSplPortA = SmSplPortT<char, EngineManagerTableA>;

using PFN_SmSpl_Init = BOOL (*)(const SMSPL_CALLBACKS* callbacks);
using PFN_SmSpl_OpenPrinter = BOOL (*)(const WCHAR* printerName, const WCHAR* portName, HANDLE port, MONITOR* monitor,
                                       SmSplPort** instance);
using PFN_SmSpl_ClosePort = BOOL (*)(const WCHAR* portName);
using PFN_SmSpl_Terminate = BOOL (*)();

using PFN_SmSpl_InitA = BOOL (*)(const SMSPL_CALLBACKSA* callbacks);
using PFN_SmSpl_OpenPrinterA = BOOL (*)(const char* printerName, const char* portName, HANDLE port, MONITOR_9X* monitor,
                                        SmSplPortA** instance);
using PFN_SmSpl_ClosePortA = BOOL (*)(const char* portName);
