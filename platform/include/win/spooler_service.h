// The spooler as a service: one process serves one machine root. Programs reach it through the job
// calls of the spooler library (win/spooler_job.h) over a Unix-domain socket in the machine root; the
// service keeps each job in a spool file under the root's spool folder until it has printed, and a
// worker prints queued jobs in order through the printer's print path (PrintSpooledJob).
//
// Wire format: every message is a frame, a u32 little-endian body length (at most kMaxFrameBody)
// followed by the body. A request body is a u16 operation and the operation's fields; a reply body is
// u16 kReply, u32 error, u32 value, u32 job count and the job records, then, only in a reply that
// carries printer data, u32 type and a byte block. Texts are a u32 count of UTF-16
// units (at most kMaxText) and the units, little-endian; byte blocks a u32 count and the bytes. A
// body must be consumed exactly: short, over-long or unknown messages are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/base.h"

inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;

namespace tova::spooler {

// ---- wire format -----------------------------------------------------------------------------------

namespace wire {

inline constexpr std::uint32_t kMaxFrameBody = 4u << 20;
inline constexpr std::uint32_t kMaxText = 1024;
inline constexpr std::uint32_t kMaxJobsPerReply = 4096;
// The largest WritePrinter block one message carries; the client splits bigger writes.
inline constexpr std::uint32_t kMaxWriteBlock = kMaxFrameBody - 64;

enum class Op : std::uint16_t {
  StartDoc = 1,  // printer, document, output file, datatype -> value: job id
  StartPage = 2,
  EndPage = 3,
  Write = 4,  // data -> value: bytes taken
  EndDoc = 5,
  Abort = 6,
  EnumJobs = 7,  // printer, first, count -> jobs
  GetJob = 8,    // printer, job id -> one job
  SetJob = 9,    // printer, job id, command
  // printer, value name, count (the caller's buffer size) -> value: bytes needed; data: type and
  // bytes. A value the printer does not hold is asked of its language monitor in the service.
  GetPrinterData = 10,
  // printer, job id, pages printed: what the printer side reports of the job (SetJobW level 1)
  SetJobInfo = 11,
};
inline constexpr std::uint16_t kReply = 0x100;

struct Request {
  Op op = Op::StartDoc;
  std::u16string printer;
  std::u16string document;
  std::u16string outputFile;
  std::u16string datatype;
  std::vector<std::uint8_t> data;
  std::uint32_t jobId = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t command = 0;
  std::u16string valueName;
  std::uint32_t pagesPrinted = 0;
  bool operator==(const Request&) const = default;
};

struct JobRecord {
  std::uint32_t id = 0;
  std::u16string printer;
  std::u16string user;
  std::u16string document;
  std::u16string datatype;
  std::uint32_t status = 0;  // JOB_STATUS_ bits
  std::uint32_t position = 0;
  std::uint32_t pages = 0;
  std::uint32_t size = 0;
  std::uint64_t submitted = 0;     // seconds since 1970 (UTC)
  std::u16string statusText;       // why a job is held, in words (JOB_INFO pStatus); empty: none
  std::uint32_t pagesPrinted = 0;  // pages of the job that came out of the printer (JOB_INFO PagesPrinted)
  bool operator==(const JobRecord&) const = default;
};

struct PrinterData {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PrinterData&) const = default;
};

struct Reply {
  std::uint32_t error = 0;
  std::uint32_t value = 0;
  std::vector<JobRecord> jobs;
  std::optional<PrinterData> data;
  bool operator==(const Reply&) const = default;
};

// Whole frames (length prefix included). Texts longer than kMaxText are cut to it.
std::vector<std::uint8_t> EncodeRequest(const Request& request);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);
// Bodies (without the length prefix); nothing when the body is not one well-formed message.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> body);
std::optional<Reply> DecodeReply(std::span<const std::uint8_t> body);

// A job's data file in the spool folder: its writes as records (u32 length, the bytes); nothing when a
// record runs past the end. A job's record file is a reply body (DecodeReply) with one job.
std::optional<std::vector<std::vector<std::uint8_t>>> DecodeDataFile(std::span<const std::uint8_t> file);

// Reads one frame's body from a stream socket; false at end of stream, on an error, or for a length
// above kMaxFrameBody (nothing of such a body is read).
bool ReadFrame(int fd, std::vector<std::uint8_t>& body);
bool WriteAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace wire

// ---- the service -----------------------------------------------------------------------------------

// The socket of the service of the current machine root: "<root>/spooler.sock".
std::filesystem::path ServiceSocketPath();

// Whether the job calls of this process go to the service: Auto (the default) uses it when one answers
// on the root's socket when a job starts, else runs in process; InProcess never uses it (the service
// itself runs so); Service always does and fails with ERROR_SERVICE_NOT_ACTIVE without one.
// The environment variable TOVA_SPOOLER ("inprocess" or "service") sets the mode at start.
enum class ServiceUse { Auto, InProcess, Service };
void SetServiceUse(ServiceUse use);
ServiceUse CurrentServiceUse();

// Where the pages of a job's stream (the bytes that go to the printer's port) lie: the offset of each
// page's first byte, in order, and the offset just past the last page. What comes before the first
// page (the job's head) and after the last (its tail) goes with every print of the job, so a job whose
// first pages came out can resume with the page after them. Supplied by whoever knows the printer's
// stream; nothing when its pages cannot be told apart one for one with the pages that come out (several
// copies of each page, for one).
struct StreamPages {
  std::vector<std::size_t> starts;
  std::size_t end = 0;
};
using PageSplitter = std::function<std::optional<StreamPages>(std::span<const std::uint8_t> stream)>;

struct ServiceOptions {
  std::filesystem::path root;  // empty: the current machine root
  // Ports connected to a file that takes every byte written to them, in order (the far side of the
  // cable when no emulator is attached): pairs of port name and file path.
  std::vector<std::pair<std::u16string, std::filesystem::path>> portFiles;
  // Without it a job cut short prints whole again when it is resumed.
  PageSplitter pages;
};

// Serves the root until SIGTERM or SIGINT (or StopService); returns the process exit code. The socket
// is made with mode 0660 (owner and group of the service). Jobs left by an earlier run are taken up:
// queued ones print, half-received ones are dropped, one interrupted while printing is held
// (JOB_STATUS_ERROR | JOB_STATUS_PAUSED, with the reason as its status text) until JOB_CONTROL_RESTART
// or JOB_CONTROL_RESUME, and each held job is named on the console and in the root's "events.log". A
// job record that cannot be read is kept aside with its data (".damaged" names) and reported there
// too. SIGTERM ends the print under way within moments (the language monitor sees it end as a
// cancel) and holds its job for the next run. A job keeps the pages printed that the printer side
// reported (SetJobW level 1) in its record; a held job resumed (JOB_CONTROL_RESUME) sends its head, the
// pages after those and its tail (as the options' splitter finds them in the stream that goes to the
// port), and is shown with that many pages while it prints; restarted (JOB_CONTROL_RESTART) it prints
// whole. Which of the two it does is said on the console and in the event log.
int RunService(const ServiceOptions& options);
// Parses "--root DIR" and "--port-file PORT=FILE" (repeatable) and runs the service.
int ServiceMain(int argc, char** argv);
void StopService();

}  // namespace tova::spooler
