// The spooler's write path for print jobs: a printer handle starts a document (a job), writes its
// data, and ends or aborts it. The spooler keeps every job it received in this process with its
// data as the writes that made it, one chunk per write in order, for tests and tools to read back;
// tests inject failed and short writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/base.h"
#include "win/spooler.h"

inline constexpr DWORD ERROR_PRINT_CANCELLED = 63;
inline constexpr DWORD ERROR_SPL_NO_STARTDOC = 3004;

// Starts a job on the handle; its job id, or 0 with ERROR_INVALID_HANDLE (not a printer handle),
// ERROR_INVALID_LEVEL (level other than 1), ERROR_INVALID_PARAMETER (no record) or
// ERROR_INVALID_PRINTER_STATE (the handle's job is still open).
DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo);
// Counts a page of the handle's job; ERROR_SPL_NO_STARTDOC without a job.
BOOL StartPagePrinter(HANDLE printer);
BOOL EndPagePrinter(HANDLE printer);
// Appends `size` bytes to the handle's job as one chunk; *written gets the bytes taken (fewer on a
// short write, which still returns TRUE). FALSE with ERROR_SPL_NO_STARTDOC without a job,
// ERROR_PRINT_CANCELLED after AbortPrinter, ERROR_INVALID_PARAMETER for a null buffer or count, or
// the error of an injected failure.
BOOL WritePrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD written);
// Ends the handle's job; ERROR_SPL_NO_STARTDOC without one.
BOOL EndDocPrinter(HANDLE printer);
// Cancels the handle's job: it ends as aborted, later writes fail; ERROR_SPL_NO_STARTDOC without one.
BOOL AbortPrinter(HANDLE printer);

// Job queue: enumeration, one job's record and job control. With the spooler service running for the
// machine root (win/spooler_service.h) these reach the service's queue; in process they see the
// jobs this process received (win/spooler_job.h records) and control is refused
// (ERROR_NOT_SUPPORTED), since nothing prints there.
inline constexpr DWORD JOB_CONTROL_PAUSE = 1;
inline constexpr DWORD JOB_CONTROL_RESUME = 2;
inline constexpr DWORD JOB_CONTROL_CANCEL = 3;
inline constexpr DWORD JOB_CONTROL_RESTART = 4;
inline constexpr DWORD JOB_CONTROL_DELETE = 5;

inline constexpr DWORD JOB_STATUS_PAUSED = 0x1;
inline constexpr DWORD JOB_STATUS_ERROR = 0x2;
inline constexpr DWORD JOB_STATUS_DELETING = 0x4;
inline constexpr DWORD JOB_STATUS_SPOOLING = 0x8;
inline constexpr DWORD JOB_STATUS_PRINTING = 0x10;
inline constexpr DWORD JOB_STATUS_PRINTED = 0x80;
inline constexpr DWORD JOB_STATUS_RESTART = 0x800;

struct JOB_INFO_1W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pDatatype;
  LPWSTR pStatus;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD TotalPages;
  DWORD PagesPrinted;
  SYSTEMTIME Submitted;
};

// Level 1: the printer's jobs in queue order, from position `firstJob` (0-based), at most `noJobs`.
BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
               LPDWORD returned);
// Level 1 or 2. ERROR_INVALID_PARAMETER when the printer has no job of that id. A job cancelled while
// it prints shows JOB_STATUS_DELETING until its print has ended.
BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Level 0 with a JOB_CONTROL_ command. Pause holds a job in the queue, resume releases it, cancel
// and delete remove it (a job printing now is removed when its print ends), restart prints a held
// or interrupted job again. ERROR_ACCESS_DENIED for a job of another user unless the caller
// administers the machine root; ERROR_INVALID_PARAMETER for an unknown job;
// ERROR_INVALID_PRINTER_COMMAND for another command; ERROR_INVALID_LEVEL for another level.
// Level 1 with a JOB_INFO_1W (command ignored) is the printer side's report of the job's pages that
// came out: its PagesPrinted is kept with the job, durably, and a job held after its print was cut
// short resumes after them; its other fields are ignored (ERROR_INVALID_PARAMETER without one).
// Restart sets PagesPrinted back to 0.
BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD command);

namespace tova::spooler {

struct SpooledJob {
  enum class State { Spooling, Ended, Aborted, Abandoned };  // Abandoned: the handle was closed first
  DWORD id = 0;
  std::u16string printerName;
  std::u16string documentName;
  std::u16string outputFile;
  std::u16string datatype;
  std::vector<std::vector<BYTE>> chunks;  // one per write, as taken
  DWORD pages = 0;                        // StartPagePrinter calls
  State state = State::Spooling;

  std::vector<BYTE> Bytes() const;  // the chunks end to end
};

// Every job received since the last ClearSpooledJobs, oldest first.
std::vector<SpooledJob> SpooledJobs();
// The job with that id; an empty record (id 0) when there is none.
SpooledJob SpooledJobById(DWORD id);
void ClearSpooledJobs();

// Write faults for tests: after `skip` more writes succeed (counted over all jobs), the next `count`
// writes (0: every later write) fail with `error`, or, with `accept` set, take only that many bytes
// and report success.
struct WriteFault {
  std::uint64_t skip = 0;
  std::uint64_t count = 1;
  DWORD error = ERROR_WRITE_FAULT;
  bool shortWrite = false;
  DWORD accept = 0;
};
void InjectWriteFault(const WriteFault& fault);
void ResetWriteFaults();

}  // namespace tova::spooler
