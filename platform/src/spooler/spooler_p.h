// Private parts of the spooler: where its state lives in the registry, the printer and driver
// records read from there, handles, the process lock, and the packer of Get/Enum answers.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tova/platform/registry_access.h"
#include "win/handles.h"
#include "win/spooler.h"
#include "win/spooler_service.h"

namespace tova::spooler {

inline constexpr std::u16string_view kPrintersKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr std::u16string_view kEnvironmentsKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments";
inline constexpr std::u16string_view kFormsKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Forms";
inline constexpr std::u16string_view kMonitorsKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
inline constexpr std::u16string_view kLocalPortsKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";
inline constexpr std::u16string_view kPrinterDataKey = u"PrinterDriverData";
inline constexpr std::u16string_view kLocalMonitor = u"Local Port";
inline constexpr std::u16string_view kPrintProcessor = u"WinPrint";

// Everything the spooler keeps about one printer (the values of its key).
struct PrinterRecord {
  std::u16string name;
  std::u16string share;
  std::u16string port;
  std::u16string driver;
  std::u16string comment;
  std::u16string location;
  std::u16string separatorFile;
  std::u16string printProcessor{kPrintProcessor};
  std::u16string datatype = u"RAW";
  std::u16string parameters;
  std::vector<BYTE> devMode;  // empty: none
  DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
  DWORD priority = 1;
  DWORD defaultPriority = 0;
  DWORD startTime = 0;
  DWORD untilTime = 0;
  DWORD status = 0;
  DWORD notSelectedTimeout = 15000;
  DWORD retryTimeout = 45000;
  // Jobs waiting in the printer's queue; the queue is not kept yet, so 0.
  DWORD jobs = 0;
};

// Key name of a printer below the printers key: every "\" becomes ",".
std::u16string PrinterKeyName(std::u16string_view printerName);
std::u16string PrinterKeyPath(std::u16string_view printerName);
std::optional<PrinterRecord> LoadPrinter(std::u16string_view printerName);
// Writes every value of the record into the printer's key (created when missing).
DWORD SavePrinter(const PrinterRecord& record);
// `error` (when given) receives why the printers could not be read: ERROR_SUCCESS when they were
// or when there are none.
std::vector<std::u16string> PrinterNames(LONG* error = nullptr);

struct DriverRecord {
  DWORD version = 0;
  std::u16string name;
  std::u16string environment;
  std::u16string directory;  // Windows path of the folder that holds the files
  std::u16string driverFile;
  std::u16string dataFile;
  std::u16string configFile;
  std::u16string helpFile;
  std::vector<std::u16string> dependentFiles;
  std::u16string monitor;
  std::u16string datatype;
};

// The canonical spelling of a known environment (null: the local one); none when unknown.
std::optional<std::u16string> CanonicalEnvironment(const WCHAR* environment);
// From the configured Windows flavour.
std::u16string LocalEnvironment();
DWORD NewestDriverVersion();
// The installed driver of that name, newest usable version first.
std::optional<DriverRecord> FindDriver(std::u16string_view environment, std::u16string_view name);
bool PortExists(std::u16string_view port);

// Process-wide identity of a printer, shared by its open handles so a rename or deletion through
// one handle is seen by the others.
struct PrinterRef {
  std::u16string name;
  bool deleted = false;
};

class PrinterHandle : public KernelObject {
 public:
  bool server = false;
  std::shared_ptr<PrinterRef> printer;  // null for the server
  ACCESS_MASK access = 0;
  unsigned generation = 0;
  std::u16string datatype;
  std::vector<BYTE> devMode;  // from the open's defaults, for jobs
  // The connection to the spooler service of the handle's open job (null: none, or in process).
  std::mutex serviceLock;
  std::shared_ptr<class ServiceConnection> service;
};

// A connection to the spooler service of the current root (client side). Calls are serialised.
class ServiceConnection {
 public:
  // Connects when the mode allows and a service answers; null otherwise, with *error set to
  // ERROR_SERVICE_NOT_ACTIVE in the Service mode (else 0).
  static std::shared_ptr<ServiceConnection> Connect(DWORD* error);
  explicit ServiceConnection(int fd) : fd_(fd) {}
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;
  // The service's reply; its error is ERROR_BROKEN_PIPE when the service cannot be reached any more.
  wire::Reply Call(const wire::Request& request);

 private:
  std::mutex lock_;
  int fd_;
};

// The handle's service connection, when its open job went to the service.
std::shared_ptr<ServiceConnection> ServiceOf(PrinterHandle& handle);

// Holds the spooler's process lock and brings its state up to the current machine root (default
// ports, keys). Every exported call takes one.
class Session {
 public:
  Session();
  // Releases the lock; the outermost session of a thread then tells the windows of the machine
  // what changed (Announce), so no window procedure runs under the spooler's lock.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  unsigned generation() const { return generation_; }
  std::shared_ptr<PrinterRef> RefFor(std::u16string_view name);
  void Renamed(const std::shared_ptr<PrinterRef>& ref, std::u16string_view newName);
  void Deleted(const std::shared_ptr<PrinterRef>& ref);
  // Queues a change notice for every top-level window: WM_WININICHANGE "devices" when printers come,
  // go or change name or port; WM_DEVMODECHANGE with the printer's name for other changes.
  void Announce(unsigned message, std::u16string_view text);
  // Closes the language monitor's handle of the port when the outermost session of the thread ends.
  void ClosePortLater(std::u16string_view port);

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  unsigned generation_;
};

// The handle's object when it is a valid printer (or, with `serverToo`, server) handle of the
// current root; sets *error otherwise (ERROR_INVALID_HANDLE, ERROR_PRINTER_DELETED).
std::shared_ptr<PrinterHandle> LookUpHandle(const Session& session, HANDLE handle, bool serverToo, DWORD* error);

bool ServerNameIsLocal(const WCHAR* serverName);
// A name that is one registry key name (a driver, port or monitor): 1 to 255 units, no "\".
bool ValidKeyName(std::u16string_view name);
std::u16string Text(const WCHAR* s);  // null gives ""
// A caller's text read no further than `max` units (a longer one shows as `max` units long).
std::u16string_view BoundedView(const WCHAR* s, std::size_t max = 32768);

// Lays out the answers of Get/Enum calls: fixed records at the start of the caller's buffer,
// strings and device modes from its end downward, each item on an 8-byte boundary. Run once
// without a buffer to measure, then with the buffer to write.
class Packer {
 public:
  Packer(BYTE* buffer, std::size_t size, std::size_t fixedBytes);
  bool writing() const { return buffer_ != nullptr; }
  std::size_t needed() const { return needed_; }
  LPWSTR String(std::u16string_view text);
  // Null when `text` is empty.
  LPWSTR OptionalString(std::u16string_view text) { return text.empty() ? nullptr : String(text); }
  LPWSTR MultiString(const std::vector<std::u16string>& texts);  // null when there are none
  void* Bytes(std::span<const BYTE> bytes);
  template <class Record>
  void Put(std::size_t index, const Record& record) {
    if (writing()) std::memcpy(buffer_ + index * sizeof(Record), &record, sizeof(Record));
  }

 private:
  void* Place(const void* data, std::size_t bytes);
  BYTE* buffer_;
  std::size_t end_;
  std::size_t needed_;
};

// Runs `fill` to measure and, when the caller's buffer is big enough, again to write. Sets the
// last error and returns FALSE when it is not.
template <class Fill>
BOOL Deliver(LPBYTE buffer, DWORD size, LPDWORD needed, std::size_t fixedBytes, Fill fill) {
  if (!needed || (size && !buffer)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  Packer measure(nullptr, 0, fixedBytes);
  fill(measure);
  if (measure.needed() > 0xFFFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  *needed = DWORD(measure.needed());
  if (size < measure.needed()) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  Packer write(buffer, size, fixedBytes);
  fill(write);
  return TRUE;
}

// Windows 95/98/Me keep a shared printer's share as a key of its own (the share name) below the
// network's "LanMan" key, whose "Path" names the printer. Brings that key in line with a printer
// going from `before` to `after` (either may be null: added, deleted). Other flavours keep the share
// only in the printer's own values.
void SyncShare(const PrinterRecord* before, const PrinterRecord* after);
inline constexpr std::u16string_view kLanManKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan";

// A value of the printer's data as the registry holds it (never asked of its language monitor).
DWORD ReadPrinterValue(HANDLE printer, std::u16string_view name, DWORD* type, std::vector<BYTE>* data);

// ---- language monitors (lang_monitors.cpp) ----

// One job for the printer's language monitor.
struct MonitorJob {
  std::u16string printer;
  std::u16string document;
  DWORD jobId = 0;  // the job id the monitor sees (the queue's)
  const std::vector<std::vector<BYTE>>* chunks = nullptr;
  std::function<bool()> cancelled;  // may be empty; true: no more writes, the document ends
};
// Prints a job through the language monitor that the printer's driver names: nullopt when it names
// none that is registered (the caller prints to the port monitor), else the job's result.
std::optional<BOOL> SendThroughLanguageMonitor(const MonitorJob& job);
// GetPrinterDataFromPort of a value the printer does not hold, when the printer's language monitor
// has its port open: the result code; nullopt otherwise.
std::optional<DWORD> PrinterDataFromMonitor(std::u16string_view printer, std::u16string_view value, LPDWORD type,
                                            LPBYTE data, DWORD size, LPDWORD needed);
// Closes the language monitor's handle of a port (none: nothing). Holds no spooler lock: call it
// with no Session held (Session::ClosePortLater).
void CloseMonitorPort(std::u16string_view port);

// The parts of the stream that goes to the port (offset, length) that are sent, in order.
using StreamCut = std::function<std::vector<std::pair<std::size_t, std::size_t>>(std::span<const BYTE> stream)>;

// PrintSpooledJob (win/spooler_umpd.h) of a job that the language monitor knows as `queueJobId`
// and whose writes stop when `cancelled` says so. With a `cut`, only the parts it gives of the stream
// that would go to the port go there (after the spooler-side driver, when the printer has one).
BOOL PrintSpooledJobFor(DWORD jobId, DWORD queueJobId, const std::function<bool()>& cancelled, DWORD* outputJobId,
                        const StreamCut& cut = {});

// ---- the service's own queue ----

// In the service process the queue calls (EnumJobsW, GetJobW, SetJobW) of any thread, a monitor's
// too, go to the service's queue through this hook (empty: none), as from the service's own user.
using LocalQueue = std::function<wire::Reply(const wire::Request&)>;
void SetLocalQueue(LocalQueue queue);

// Turns a registry result into the spooler's last error and FALSE.
BOOL FailWith(LONG registryResult);

}  // namespace tova::spooler
