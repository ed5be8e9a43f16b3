// A language monitor for the spooler's hosting tests (FAKELMN): it records every call as a line of
// "<machine root>/fakelm.log" and passes the job's bytes to the port monitor it was given.
//
// A write whose bytes begin with "HOLD" is not passed on: the monitor waits (ten seconds at most) until
// the spooler shows the job as being deleted (GetJobW level 1 and 2 of its job id), records
// "deleting <id>" and takes the bytes. A write beginning with "FAIL" fails with ERROR_NOT_READY.
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/export.h"
#include "win/handles.h"
#include "win/machine.h"
#include "win/monitor.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/text.h"

namespace {

// Keeps log lines whole when calls arrive on several threads.
std::mutex g_logLock;

// Opens, appends and closes for each line, so a line is in the file once the call returns and a
// test can read the log while the monitor is still at work.
void Log(const std::string& line) {
  std::lock_guard g(g_logLock);
  std::ofstream out(tova::machine::Root() / "fakelm.log", std::ios::app);
  out << line << '\n';
}

// A string must not be built from a null pointer, so null is logged as "(null)".
std::string Narrow(const WCHAR* s) { return s ? tova::ToUtf8(std::u16string(s)) : std::string("(null)"); }

// State behind one open port. under is a copy of the port monitor's table and inner is that
// monitor's handle, which is passed on in place of ours. Without a port monitor the table stays
// all null and the calls below succeed by themselves. StartDocPort sets printer and job, which the
// wait in WritePort needs.
struct Port final : tova::HandleObject {
  MONITOR under{};
  HANDLE inner = nullptr;
  std::u16string printer;
  DWORD job = 0;
};

// The job's status as GetJobW shows it at `level`; ~0 when it cannot be read.
DWORD JobStatus(const std::u16string& printer, DWORD job, DWORD level) {
  HANDLE h = nullptr;
  if (!OpenPrinterW(printer.c_str(), &h, nullptr)) return ~0u;
  // 512 elements of 8 bytes give 4096 bytes, aligned for the pointers in the job structures. A job
  // that needs more counts as unreadable. Any level other than 1 is read as a level 2 structure,
  // so callers pass 1 or 2.
  std::vector<std::uint64_t> buffer(512);
  DWORD needed = 0, status = ~0u;
  if (GetJobW(h, job, level, reinterpret_cast<LPBYTE>(buffer.data()), DWORD(buffer.size() * 8), &needed))
    status = level == 1 ? reinterpret_cast<JOB_INFO_1W*>(buffer.data())->Status
                        : reinterpret_cast<JOB_INFO_2W*>(buffer.data())->Status;
  ClosePrinter(h);
  return status;
}

BOOL OpenPortEx(LPWSTR port, LPWSTR printer, PHANDLE handle, MONITOR* under) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    Log("open " + Narrow(port) + " " + Narrow(printer) + (under ? " under" : " alone"));
    auto p = std::make_shared<Port>();
    if (under) p->under = *under;
    p->printer = printer ? printer : u"";
    // The port monitor's port is opened before our handle exists, so a failure here leaves no
    // handle to clean up.
    if (p->under.pfnOpenPort && !p->under.pfnOpenPort(port, &p->inner)) return FALSE;
    *handle = tova::InsertHandle(std::move(p));
    return TRUE;
  });
}

BOOL StartDocPort(HANDLE h, LPWSTR printer, DWORD job, DWORD level, LPBYTE info) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto p = tova::LookupHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    const auto* doc = reinterpret_cast<const DOC_INFO_1W*>(info);
    Log("start " + Narrow(printer) + " " + std::to_string(job) + " " + std::to_string(level) + " " +
        Narrow(doc ? doc->pDocName : nullptr));
    // Replaces the printer name from the open call, because the job has to be looked up on the
    // printer it was started for.
    p->printer = printer ? printer : u"";
    p->job = job;
    return p->under.pfnStartDocPort ? p->under.pfnStartDocPort(p->inner, printer, job, level, info) : TRUE;
  });
}

BOOL WritePort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD written) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    *written = 0;
    auto p = tova::LookupHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    // The size is tested first, so the comparison does not read past a buffer shorter than four
    // bytes.
    if (size >= 4 && std::memcmp(buffer, "FAIL", 4) == 0) {
      Log("fail");
      return tova::Fail(ERROR_NOT_READY, FALSE);
    }
    if (size >= 4 && std::memcmp(buffer, "HOLD", 4) == 0) {
      Log("hold " + std::to_string(p->job));
      // 1000 rounds with a 10 ms sleep make about ten seconds. If the time runs out the bytes are
      // still accepted, but the log has no "deleting" line, which is how a test can tell the two
      // apart.
      for (int i = 0; i < 1000; ++i) {
        const DWORD s1 = JobStatus(p->printer, p->job, 1), s2 = JobStatus(p->printer, p->job, 2);
        // An unreadable status is ~0, which has all bits set, the deleting bit included. It must
        // be ruled out first or a failed query would look like a deleted job.
        if (s1 != ~0u && s2 != ~0u && (s1 & JOB_STATUS_DELETING) && (s2 & JOB_STATUS_DELETING)) {
          Log("deleting " + std::to_string(p->job));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      *written = size;
      return TRUE;
    }
    Log("write " + std::to_string(size));
    // With no port monitor below, all bytes are reported as written so that the caller does not
    // send them again.
    if (!p->under.pfnWritePort) {
      *written = size;
      return TRUE;
    }
    return p->under.pfnWritePort(p->inner, buffer, size, written);
  });
}

BOOL ReadPort(HANDLE h, LPBYTE buffer, DWORD size, LPDWORD read) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    *read = 0;
    auto p = tova::LookupHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    // Without a port monitor this succeeds with 0 bytes read, as set above.
    return p->under.pfnReadPort ? p->under.pfnReadPort(p->inner, buffer, size, read) : TRUE;
  });
}

BOOL EndDocPort(HANDLE h) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto p = tova::LookupHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    Log("end " + std::to_string(p->job));
    return p->under.pfnEndDocPort ? p->under.pfnEndDocPort(p->inner) : TRUE;
  });
}

BOOL ClosePort(HANDLE h) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    // Takes the object out of the handle table, while the shared pointer keeps it alive until the
    // port monitor's handle has been closed.
    auto p = tova::CloseHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    Log("close");
    return p->under.pfnClosePort ? p->under.pfnClosePort(p->inner) : TRUE;
  });
}

BOOL GetPrinterDataFromPort(HANDLE h, DWORD control, LPWSTR value, LPWSTR, DWORD, LPWSTR out, DWORD outSize,
                            LPDWORD returned) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    auto p = tova::LookupHandleAs<Port>(h);
    if (!p) return tova::Fail(ERROR_INVALID_HANDLE, FALSE);
    Log("data " + std::to_string(control) + " " + Narrow(value));
    *returned = 4;
    // The needed size has been stored by now, so a caller with a short or null buffer learns that
    // it needs 4 bytes. The answer is four plain bytes without a terminator, not wide characters.
    if (outSize < 4 || !out) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, "FAKE", 4);
    return TRUE;
  });
}

}  // namespace

TOVA_EXPORT BOOL InitializeMonitorEx(LPWSTR registryRoot, MONITOR* table) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    Log("init " + Narrow(registryRoot));
    if (!table) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
    *table = MONITOR{};
    // The table was cleared first, so entries not set here stay null. pfnOpenPort is one of them:
    // ports are opened through pfnOpenPortEx, the form that is handed the port monitor's table.
    table->pfnOpenPortEx = OpenPortEx;
    table->pfnStartDocPort = StartDocPort;
    table->pfnWritePort = WritePort;
    table->pfnReadPort = ReadPort;
    table->pfnEndDocPort = EndDocPort;
    table->pfnClosePort = ClosePort;
    table->pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
    return TRUE;
  });
}
