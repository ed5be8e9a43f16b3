// The engine manager's interface: EMON_Init fills an EngineManagerTable with the twelve engine
// operations that the status manager and the language monitor call; status leaves each engine
// through the status callback given to EMON_Open, on the engine's notify thread.
//
// Every operation returns BOOL (EMON_Alloc a pointer) and leaves the reason in the thread's last
// error: ERROR_INVALID_HANDLE for a handle that is not an engine, or the engine's own reasons below.
#pragma once

#include "engine/status_block.h"
#include "win/base.h"
#include "win/monitor.h"
#include "win/spooler.h"

// The engine's own error reasons (application bit set).
inline constexpr DWORD EMON_ERROR_DOC_STARTED = 0x20000002;
inline constexpr DWORD EMON_ERROR_NO_DOC = 0x20000003;
inline constexpr DWORD EMON_ERROR_BAD_DATA = 0x20000004;
inline constexpr DWORD EMON_ERROR_UNSUPPORTED_PORT = 0x20000005;
inline constexpr DWORD EMON_ERROR_REPLY_TOO_SHORT = 0x20000008;
inline constexpr DWORD EMON_ERROR_SHORT_IO = 0x20000009;
inline constexpr DWORD EMON_ERROR_MEMORY_REFUSED = 0x2000000A;
inline constexpr DWORD EMON_ERROR_NO_PROFILE = 0x2000000B;
// A device command that the printer refused: this plus the reply's status byte.
inline constexpr DWORD EMON_ERROR_REFUSED_BASE = 0x20000000;
// What a compliant network port monitor reports when its device cannot be reached.
inline constexpr DWORD EMON_ERROR_NETWORK_UNREACHABLE = 0x20000200;

// Job requests of EMON_Control.
inline constexpr DWORD JOBREQ_CANCEL = 0x800;
inline constexpr DWORD JOBREQ_PAUSE = 0x801;
inline constexpr DWORD JOBREQ_RESUME = 0x802;
inline constexpr DWORD JOBREQ_CONTINUE = 0x803;
inline constexpr DWORD JOBREQ_CLEANING = 0x805;
inline constexpr DWORD JOBREQ_STATUSSENSE = 0x806;
inline constexpr DWORD JOBREQ_PORTMODE = 0x807;  // NT builds only

// The control of EMON_GetPrinterData that cancels the job.
inline constexpr DWORD EMON_CONTROL_CANCEL = 7;

template <class C, class Monitor, class JobInfo2>
struct EngineManagerTableT {
  using StatusCallback = int (*)(void* context, const StatusBlockT<C>* block);
  DWORD size;  // sizeof this table
  // FALSE: ERROR_BUSY (an engine with this context is open), EMON_ERROR_NO_PROFILE (the printer's
  // driver is not one of ours), or the reason an event or thread could not be made.
  // clang-format off
  BOOL (*Open)(const C* portName, HANDLE portHandle, Monitor* monitor, HANDLE* engine, void* context,
               StatusCallback callback, const C* printerName);
  // clang-format on
  // Stops the engine's threads and frees it. May be called from the status callback.
  BOOL (*Close)(HANDLE engine);
  // FALSE with EMON_ERROR_DOC_STARTED when a document is already open.
  BOOL (*StartDoc)(HANDLE engine, const C* printerName, DWORD jobId, DWORD level, LPBYTE docInfo);
  // FALSE with EMON_ERROR_NO_DOC without a document; returns when the job run has ended.
  BOOL (*EndDoc)(HANDLE engine);
  // FALSE with EMON_ERROR_NO_DOC, EMON_ERROR_UNSUPPORTED_PORT or EMON_ERROR_BAD_DATA.
  BOOL (*WritePage)(HANDLE engine, LPVOID pageBuffer, DWORD size);
  // JOBREQ_ codes; FALSE with ERROR_NOT_SUPPORTED for any other, EMON_ERROR_NO_DOC for cancel and
  // continue without a document, the port's reason when JOBREQ_PORTMODE fails. Cancel, pause,
  // resume and continue carry the job id: ERROR_INVALID_PARAMETER for another job's id, and for a
  // continue with 0 (only the other three take 0 for the job that runs now).
  BOOL (*Control)(HANDLE engine, DWORD code, DWORD parameter);
  // FALSE with EMON_ERROR_NO_DOC, EMON_ERROR_UNSUPPORTED_PORT, or EMON_ERROR_BAD_DATA for a packet
  // that is not a KVD_BeginJob.
  BOOL (*SetJobInfo)(HANDLE engine, DWORD expectedPages, JobInfo2* jobInfo, LPBYTE beginJobPacket);
  // FALSE with EMON_ERROR_NO_DOC, or the port's reason.
  BOOL (*ReadPort)(HANDLE engine, LPBYTE buffer, DWORD size, LPDWORD read);
  // FALSE with EMON_ERROR_NO_DOC, ERROR_FILE_NOT_FOUND for a value other than "EnumSources",
  // ERROR_INSUFFICIENT_BUFFER (needed 64) for a smaller buffer.
  // clang-format off
  BOOL (*GetPrinterData)(HANDLE engine, DWORD controlId, const C* valueName, LPBYTE in, DWORD inSize, LPBYTE out,
                         DWORD outSize, LPDWORD needed);
  // clang-format on
  // VirtualAlloc and VirtualFree through the engine's memory queue.
  LPVOID (*Alloc)(HANDLE engine, LPVOID address, SIZE_T size, DWORD allocationType, DWORD protection);
  BOOL (*Free)(HANDLE engine, LPVOID address, SIZE_T size, DWORD freeType);
  BOOL (*SetPrinterName)(HANDLE engine, const C* printerName);
};

// NT family (TOVM2EMN) and Windows 95/98/Me (TOVM2EM).
using EngineManagerTable = EngineManagerTableT<WCHAR, MONITOR, JOB_INFO_2W>;
using EngineManagerTableA = EngineManagerTableT<char, MONITOR_9X, JOB_INFO_2A>;
using EMON_STATUS_CALLBACK = EngineManagerTable::StatusCallback;
using EMON_STATUS_CALLBACK_A = EngineManagerTableA::StatusCallback;

// EMON_Init(registry key, table): fills the table; the key is not read. Always TRUE.
using PFN_EMON_Init = BOOL (*)(LPCWSTR registryKey, EngineManagerTable* table);
using PFN_EMON_InitA = BOOL (*)(LPCSTR registryKey, EngineManagerTableA* table);
