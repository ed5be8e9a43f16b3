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
