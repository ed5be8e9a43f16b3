// The spooler-side driver of an NT 4.0 printer: a library that the printer-data value
// "SPLUserModePrinterDriver" names. The spooler loads it for a job of that printer and hands it the
// job's data (the intermediate stream that the kernel-mode driver wrote) through its DrvSpl entry
// points; what the library writes with WritePrinter on the printer handle it was given is the job
// stream that goes to the printer's port.
#pragma once

#include "win/base.h"

inline constexpr const WCHAR* kSplUserModePrinterDriverValue = u"SPLUserModePrinterDriver";

// The entry points, bound by these names. A job handle is valid from DrvSplStartDoc to DrvSplClose.
//   DrvSplStartDoc(printer, job id) -> job handle, or null (last error) when the job cannot start
//   DrvSplStartPage(job), DrvSplEndPage(job) -> BOOL
//   DrvSplWritePrinter(job, data, size, written) -> BOOL; *written = size when the data was taken
//   DrvSplEndDoc(job) -> BOOL: the document is complete
//   DrvSplClose(job) -> BOOL: the handle is freed
//   DrvSplAbort(job) -> BOOL: may come from another thread at any time; the job then writes nothing
using PFN_DrvSplStartDoc = HANDLE(WINAPI*)(HANDLE printer, DWORD jobId);
using PFN_DrvSplStartPage = BOOL(WINAPI*)(HANDLE job);
using PFN_DrvSplEndPage = BOOL(WINAPI*)(HANDLE job);
using PFN_DrvSplWritePrinter = BOOL(WINAPI*)(HANDLE job, LPVOID data, DWORD size, LPDWORD written);
using PFN_DrvSplEndDoc = BOOL(WINAPI*)(HANDLE job);
using PFN_DrvSplClose = BOOL(WINAPI*)(HANDLE job);
using PFN_DrvSplAbort = BOOL(WINAPI*)(HANDLE job);

// ---- the spooler's NT 4.0 job path ---------------------------------------------------------------

namespace tova::spooler {

// Prints a job the spooler received (win/spooler_job.h), as the spooler of Windows NT 4.0 does:
// - when the printer data of the job's printer hold "SPLUserModePrinterDriver", the named library
//   (a bare name is looked for in the "2" folder of the printer-driver directory) is loaded and
//   handed the job's writes one by one (DrvSplStartDoc on a printer handle of its own, DrvSplStartPage,
//   DrvSplWritePrinter per write, DrvSplEndPage, DrvSplEndDoc, DrvSplClose); what the library writes
//   on that handle becomes a new job of the printer (datatype "RAW"), whose writes go to the port;
// - otherwise the job's own writes go to the port.
// The port is the printer's; its writes go through the port monitor of the spooler that serves it
// (win/portmonitors.h: OpenPort, StartDocPort, WritePort until all is taken, EndDocPort, ClosePort).
// A port that no such monitor serves gets nothing; the job stream then stays in the job's record.
// *outputJobId (may be null) receives the id of the job whose writes went, or would have gone, to the
// port. FALSE with ERROR_INVALID_PARAMETER for an unknown job, ERROR_INVALID_PRINTER_STATE for a job
// still being written, ERROR_PRINT_CANCELLED for an aborted one, ERROR_INVALID_DATA for a
// "SPLUserModePrinterDriver" value that is no name, the loader's error when the library cannot be
// loaded, ERROR_PROC_NOT_FOUND when it lacks an entry point, the library's error when it fails the
// job (the new job then ends aborted and nothing goes to the port), the port monitor's error, or
// ERROR_WRITE_FAULT when the port stops taking bytes.
BOOL PrintSpooledJob(DWORD jobId, DWORD* outputJobId);

}  // namespace tova::spooler
