// The spooler's NT 4.0 job path: a job of a printer whose printer data name a spooler-side driver
// goes through that driver, and the job stream it writes goes to the printer's port.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spooler/spooler_p.h"
#include "win/module.h"
#include "win/monitor.h"
#include "win/portmonitors.h"
#include "win/registry.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"
#include "win/text.h"

namespace tova::spooler {

namespace {

// Replays an ended job from the spooler's job record to its printer's port. When the printer names
// no driver, the recorded chunks are sent as they are. Otherwise they are fed to the driver
// library, what it writes back is recorded as a second job on the same printer handle, and that
// second job is sent once it has ended, so no byte reaches the port before the driver has
// succeeded. Failures travel as FALSE plus the last error, which is why error codes are saved
// before cleanup calls that could overwrite them.
constexpr std::size_t kMaxModuleName = 260;
constexpr int kMaxStalls = 1000;

// Closes a printer handle at scope end.
class Printer {
 public:
  explicit Printer(std::u16string_view name) {
    // A view need not end in a null character, so the name is copied before its pointer is passed
    // on.
    const std::u16string n(name);
    if (!OpenPrinterW(n.c_str(), &h_, nullptr)) h_ = nullptr;
  }
  ~Printer() {
    if (h_) ClosePrinter(h_);
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

std::optional<std::u16string> PortOf(HANDLE printer) {
  DWORD needed = 0;
  // This call only asks for the size; if it fails outright, `needed` stays 0 and the next check
  // returns nullopt.
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed < sizeof(PRINTER_INFO_2W)) return std::nullopt;
  // Eight-byte elements align the buffer for the structure's pointers; the size rounds up, so 100
  // bytes take 13 elements (104 bytes).
  std::vector<std::uint64_t> buffer((needed + 7) / 8);
  if (!GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed)) return std::nullopt;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  return info->pPortName ? std::u16string(info->pPortName) : std::u16string();
}

// The value "SPLUserModePrinterDriver": nullopt when the printer has none, "" when it is no name.
std::optional<std::u16string> UserModeDriverName(HANDLE printer) {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  const DWORD r = ReadPrinterValue(printer, kSplUserModePrinterDriverValue, &type, &bytes);
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  // A value that exists but cannot be used gives "", which PrintSpooledJobFor refuses, instead of
  // nullopt, which would send the job round the driver.
  if (r != ERROR_SUCCESS || type != REG_SZ || bytes.size() > kMaxModuleName * sizeof(WCHAR)) return std::u16string();
  std::u16string name(bytes.size() / sizeof(WCHAR), u'\0');
  if (!name.empty()) std::memcpy(name.data(), bytes.data(), name.size() * sizeof(WCHAR));
  // The stored text may or may not carry its terminator; both forms give the same name.
  if (auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
  return name;
}

// The entry points are valid only while `module` is loaded. Pass it by reference: a copy would
// free the library a second time.
struct SplDriver {
  HMODULE module = nullptr;
  PFN_DrvSplStartDoc startDoc = nullptr;
  PFN_DrvSplStartPage startPage = nullptr;
  PFN_DrvSplEndPage endPage = nullptr;
  PFN_DrvSplWritePrinter writePrinter = nullptr;
  PFN_DrvSplEndDoc endDoc = nullptr;
  PFN_DrvSplClose close = nullptr;
  PFN_DrvSplAbort abort = nullptr;
  ~SplDriver() {
    if (module) FreeLibrary(module);
  }
};

// Loads and binds the spooler-side driver; FALSE with the last error set.
BOOL LoadSplDriver(std::u16string_view name, SplDriver& d) {
  std::u16string path(name);
  // A bare name such as "x.dll" becomes "<driver directory>\2\x.dll"; one with a separator or
  // colon is used as given. If the directory cannot be read, the bare name goes to the loader's
  // own search.
  if (name.find_first_of(u"\\/:") == std::u16string_view::npos) {
    WCHAR dir[kMaxModuleName] = {};
    DWORD needed = 0;
    if (GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed))
      path = std::u16string(dir) + u"\\2\\" + path;
  }
  d.module = LoadLibraryW(path.c_str());
  if (!d.module) return FALSE;
  auto bind = [&](auto& slot, const char* proc) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(d.module, proc));
    return slot != nullptr;
  };
  // All seven entry points are required, so RunThroughDriver calls them without null checks. On
  // failure the module stays in `d`, whose destructor frees it.
  if (!bind(d.startDoc, "DrvSplStartDoc") || !bind(d.startPage, "DrvSplStartPage") ||
      !bind(d.endPage, "DrvSplEndPage") || !bind(d.writePrinter, "DrvSplWritePrinter") ||
      !bind(d.endDoc, "DrvSplEndDoc") || !bind(d.close, "DrvSplClose") || !bind(d.abort, "DrvSplAbort"))
    return Fail(ERROR_PROC_NOT_FOUND, FALSE);
  return TRUE;
}

// Hands the job's writes to the driver, whose own writes go to the new job started on `printer`.
// FALSE with the driver's error when it fails the job.
// A cancel stops it between writes (FALSE with ERROR_PRINT_CANCELLED).
BOOL RunThroughDriver(const SplDriver& d, HANDLE printer, const SpooledJob& job,
                      const std::function<bool()>& cancelled) {
  HANDLE h = d.startDoc(printer, job.id);
  if (!h) return FALSE;
  // One page brackets the whole job, however many pages were recorded.
  BOOL ok = d.startPage(h);
  for (const auto& chunk : job.chunks) {
    if (ok && cancelled && cancelled()) ok = Fail(ERROR_PRINT_CANCELLED, FALSE);
    if (!ok) break;
    DWORD written = 0;
    ok = d.writePrinter(h, const_cast<BYTE*>(chunk.data()), DWORD(chunk.size()), &written);
    // A short write is not resumed here, unlike in WriteAll: taking 60 of 100 bytes fails the job.
    if (ok && written != chunk.size()) ok = Fail(ERROR_WRITE_FAULT, FALSE);
  }
  ok = ok && d.endPage(h) && d.endDoc(h);
  // Taken before abort and close, which may change the last error. Close runs on both paths, abort
  // only after a failure.
  const DWORD error = GetLastError();
  if (!ok) d.abort(h);
  d.close(h);
  return ok ? TRUE : Fail(error ? error : ERROR_GEN_FAILURE, FALSE);
}

// Writes all of `bytes` to an open port; a port that takes nothing 1000 times in a row has stopped.
BOOL WriteAll(const MONITOR& m, HANDLE port, std::span<const BYTE> bytes) {
  for (int stalls = 0; !bytes.empty();) {
    DWORD written = 0;
    if (!m.pfnWritePort(port, const_cast<BYTE*>(bytes.data()), DWORD(bytes.size()), &written)) return FALSE;
    if (written == 0 && ++stalls == kMaxStalls) return Fail(ERROR_WRITE_FAULT, FALSE);
    if (written) stalls = 0;
    // The clamp keeps subspan in range should a port report more than it was offered.
    bytes = bytes.subspan(std::min<std::size_t>(written, bytes.size()));
  }
  return TRUE;
}

// Sends a job's writes to the printer's port: through the printer's language monitor when its driver
// names one, else through the spooler's port monitor that serves the port.
BOOL SendToPort(std::u16string_view port, const SpooledJob& whole, DWORD queueJobId,
                const std::function<bool()>& cancelled, const StreamCut& cut) {
  SpooledJob parts;
  if (cut) {
    // The copy keeps the job's id and names; only its chunks are replaced by the ranges that `cut`
    // returns.
    parts = whole;
    parts.chunks.clear();
    const std::vector<BYTE> stream = whole.Bytes();
    for (const auto& [offset, length] : cut(stream)) {
      // Subtracting avoids an overflow in offset + length: with 100 bytes, offset 90 and length 20
      // fail since 20 > 10. One bad range refuses the job before anything is sent.
      if (offset > stream.size() || length > stream.size() - offset) return Fail(ERROR_INVALID_PARAMETER, FALSE);
      if (length)
        parts.chunks.emplace_back(stream.begin() + std::ptrdiff_t(offset),
                                  stream.begin() + std::ptrdiff_t(offset + length));
    }
  }
  const SpooledJob& job = cut ? parts : whole;
  MonitorJob mj{job.printerName, job.documentName, queueJobId, &job.chunks, cancelled};
  // An empty result means the printer has no language monitor. A result holding FALSE is a real
  // failure and is returned, not retried through the port monitor.
  if (auto result = SendThroughLanguageMonitor(mj)) return *result;
  MONITOR* m = PortMonitorFor(port);
  // A port that no monitor serves counts as success, with nothing sent.
  if (!m) return TRUE;
  std::u16string portName(port), printerName = job.printerName, docName = job.documentName, datatype = u"RAW";
  HANDLE h = nullptr;
  if (!m->pfnOpenPort(portName.data(), &h)) return FALSE;
  DOC_INFO_1W info{docName.data(), nullptr, datatype.data()};
  const BOOL started = m->pfnStartDocPort(h, printerName.data(), job.id, 1, reinterpret_cast<LPBYTE>(&info));
  BOOL ok = started;
  for (const auto& chunk : job.chunks) {
    if (!ok) break;
    ok = WriteAll(*m, h, chunk);
  }
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // A started document is ended even after a failed write, but then the write's error is the one
  // reported.
  if (started && !m->pfnEndDocPort(h) && ok) {
    ok = FALSE;
    error = GetLastError();
  }
  m->pfnClosePort(h);
  if (ok) return TRUE;
  return Fail(error ? error : ERROR_WRITE_FAULT, FALSE);
}

}  // namespace

// The empty callback means the job is never cancelled from here.
BOOL PrintSpooledJob(DWORD jobId, DWORD* outputJobId) { return PrintSpooledJobFor(jobId, jobId, {}, outputJobId); }

BOOL PrintSpooledJobFor(DWORD jobId, DWORD queueJobId, const std::function<bool()>& cancelled, DWORD* outputJobId,
                        const StreamCut& cut) {
  if (outputJobId) *outputJobId = 0;
  const SpooledJob job = SpooledJobById(jobId);
  // Job ids start at 1, so id 0 marks the empty record returned for an unknown id.
  if (job.id == 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (job.state == SpooledJob::State::Aborted) return Fail(ERROR_PRINT_CANCELLED, FALSE);
  if (job.state != SpooledJob::State::Ended) return Fail(ERROR_INVALID_PRINTER_STATE, FALSE);
  Printer printer(job.printerName);
  if (!printer.get()) return FALSE;
  const auto port = PortOf(printer.get());
  if (!port) return FALSE;

  const auto driverName = UserModeDriverName(printer.get());
  if (!driverName) {
    // Without a driver no second job is made, so the output job is the input job itself.
    if (outputJobId) *outputJobId = job.id;
    return SendToPort(*port, job, queueJobId, cancelled, cut);
  }
  if (driverName->empty()) return Fail(ERROR_INVALID_DATA, FALSE);
  SplDriver driver;
  // Loading comes before StartDocPrinterW so that a driver that cannot be loaded leaves no empty
  // job in the record.
  if (!LoadSplDriver(*driverName, driver)) return FALSE;

  std::u16string docName = job.documentName;
  std::u16string datatype = u"RAW";
  DOC_INFO_1W info{docName.data(), nullptr, datatype.data()};
  const DWORD outputId = StartDocPrinterW(printer.get(), 1, reinterpret_cast<LPBYTE>(&info));
  if (!outputId) return FALSE;
  // Set before the driver runs, so the caller learns the id even when the driver then fails.
  if (outputJobId) *outputJobId = outputId;
  if (!RunThroughDriver(driver, printer.get(), job, cancelled)) {
    const DWORD error = GetLastError();
    AbortPrinter(printer.get());
    // AbortPrinter leaves the job attached to the handle; EndDocPrinter detaches it and keeps its
    // aborted state.
    EndDocPrinter(printer.get());
    return Fail(error, FALSE);
  }
  if (!EndDocPrinter(printer.get())) return FALSE;
  // The record is read again by id because the driver's output was added after the job started;
  // `job` still holds the input.
  return SendToPort(*port, SpooledJobById(outputId), queueJobId, cancelled, cut);
}

}  // namespace tova::spooler
