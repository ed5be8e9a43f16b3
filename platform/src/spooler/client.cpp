// The client side of the spooler service: connecting to the root's socket, calls, the choice between
// the service and the in-process spooler, and the job queue calls (EnumJobsW, GetJobW, SetJobW).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "spooler/spooler_p.h"
#include "win/export.h"
#include "win/spooler_job.h"
#include "win/system.h"
#include "win/text.h"

namespace tova::spooler {

namespace {

// Sends print job queue calls to one of three places: an installed local queue function, the
// spooler service over a Unix socket, or the jobs this process holds itself. The exported calls
// build a wire request, QueueCall adds the printer name from the handle and picks the place, and
// the records that come back are packed into the caller's buffer through Deliver. The service
// choice is shared by the whole process: it starts from the TOVA_SPOOLER variable and
// SetServiceUse can replace it at run time.
ServiceUse FromEnvironment() {
  const char* v = std::getenv("TOVA_SPOOLER");
  if (v && std::strcmp(v, "inprocess") == 0) return ServiceUse::InProcess;
  if (v && std::strcmp(v, "service") == 0) return ServiceUse::Service;
  // An unset variable and an unknown value both end here. The comparison is case-sensitive, so
  // "Service" counts as Auto.
  return ServiceUse::Auto;
}

// The lock covers reading and replacing the function, not running it: QueueCall copies the
// function out and calls the copy after unlocking.
struct LocalQueueHook {
  std::mutex lock;
  LocalQueue queue;
};
LocalQueueHook& localQueue() {
  // Allocated once and never deleted, so the hook stays usable while other static objects are
  // being destroyed at exit.
  static auto* h = new LocalQueueHook;
  return *h;
}

std::atomic<ServiceUse>& Use() {
  // The environment is read once, on first use; changing the variable later has no effect.
  static std::atomic<ServiceUse> use{FromEnvironment()};
  return use;
}

// Returns a connected descriptor that the caller must close, or -1 on failure.
int ConnectSocket() {
  const auto path = ServiceSocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, hence >=. Where sun_path holds 108 bytes, as on
  // Linux, the longest accepted path is 107.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec is set as the socket is created, so a program started from another thread cannot
  // inherit it in between.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void SetServiceUse(ServiceUse use) { Use() = use; }

void SetLocalQueue(LocalQueue queue) {
  auto& h = localQueue();
  std::lock_guard g(h.lock);
  h.queue = std::move(queue);
}
ServiceUse CurrentServiceUse() { return Use(); }

// Null has two meanings, told apart by *error: 0 tells the caller to work in process, nonzero
// tells it to fail. Auto falls back to in-process work when the connection fails; Service reports
// ERROR_SERVICE_NOT_ACTIVE instead.
std::shared_ptr<ServiceConnection> ServiceConnection::Connect(DWORD* error) {
  *error = 0;
  const ServiceUse use = Use();
  if (use == ServiceUse::InProcess) return nullptr;
  const int fd = ConnectSocket();
  if (fd < 0) {
    if (use == ServiceUse::Service) *error = ERROR_SERVICE_NOT_ACTIVE;
    return nullptr;
  }
  return std::make_shared<ServiceConnection>(fd);
}

// The connection owns its descriptor, so the socket closes when the last shared pointer goes.
ServiceConnection::~ServiceConnection() { ::close(fd_); }

wire::Reply ServiceConnection::Call(const wire::Request& request) {
  // Held from the write through the read. Otherwise two threads sharing the connection could take
  // each other's replies.
  std::lock_guard g(lock_);
  std::vector<std::uint8_t> body;
  if (!wire::WriteAll(fd_, wire::EncodeRequest(request)) || !wire::ReadFrame(fd_, body)) return {ERROR_BROKEN_PIPE};
  auto reply = wire::DecodeReply(body);
  return reply ? *reply : wire::Reply{ERROR_INVALID_DATA};
}

// Copies the shared pointer under the handle's lock, so the connection stays alive for the caller
// even if the handle's own pointer is replaced meanwhile.
std::shared_ptr<ServiceConnection> ServiceOf(PrinterHandle& handle) {
  std::lock_guard g(handle.serviceLock);
  return handle.service;
}

namespace {

// Takes seconds since 1970 and gives UTC. tm counts years from 1900 and months from 0, so both are
// shifted: 0 seconds becomes year 1970, month 1, day 1, weekday 4 (Thursday).
SYSTEMTIME ToSystemTime(std::uint64_t seconds) {
  const std::time_t t = std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  SYSTEMTIME st{};
  st.wYear = WORD(tm.tm_year + 1900);
  st.wMonth = WORD(tm.tm_mon + 1);
  st.wDayOfWeek = WORD(tm.tm_wday);
  st.wDay = WORD(tm.tm_mday);
  st.wHour = WORD(tm.tm_hour);
  st.wMinute = WORD(tm.tm_min);
  st.wSecond = WORD(tm.tm_sec);
  return st;
}

// The printer's jobs this process received, as queue records (in process).
std::vector<wire::JobRecord> LocalJobs(std::u16string_view printer) {
  std::vector<wire::JobRecord> out;
  for (const auto& job : SpooledJobs()) {
    if (!EqualNoCase(job.printerName, printer)) continue;
    wire::JobRecord r;
    r.id = job.id;
    r.printer = job.printerName;
    r.document = job.documentName;
    r.datatype = job.datatype;
    r.pages = job.pages;
    // Sizes beyond 32 bits are held at the largest DWORD instead of wrapping to a small number.
    r.size = DWORD(std::min<std::size_t>(job.Bytes().size(), 0xFFFFFFFFu));
    if (job.state == SpooledJob::State::Spooling) r.status = JOB_STATUS_SPOOLING;
    if (job.state == SpooledJob::State::Aborted) r.status = JOB_STATUS_DELETING;
    // Must come before the position is given, so that skipped jobs leave no gap: of three jobs
    // with the second abandoned, the others get positions 1 and 2.
    if (job.state == SpooledJob::State::Abandoned) continue;
    r.position = DWORD(out.size() + 1);
    out.push_back(std::move(r));
  }
  return out;
}

// Runs a queue call at the service, or in process; FALSE with the last error set.
BOOL QueueCall(HANDLE printer, wire::Request request, wire::Reply& reply) {
  std::shared_ptr<PrinterHandle> h;
  {
    // The session ends with this block, before the request goes out. What is needed later is kept
    // in h and in the request.
    Session session;
    DWORD error = 0;
    h = LookUpHandle(session, printer, false, &error);
    if (!h) return Fail(error, FALSE);
    request.printer = h->printer->name;
  }
  LocalQueue local;
  {
    auto& hook = localQueue();
    std::lock_guard g(hook.lock);
    local = hook.queue;
  }
  DWORD error = 0;
  // An installed local queue comes first, even when the mode is Service. Next comes the service,
  // and the in-process list is used when Connect gives neither a connection nor an error.
  if (local) {
    reply = local(request);
  } else if (auto c = ServiceConnection::Connect(&error)) {
    reply = c->Call(request);
  } else if (error) {
    return Fail(error, FALSE);
  } else {
    reply = {};
    auto jobs = LocalJobs(request.printer);
    // In-process jobs can be listed and read but not changed through the queue.
    if (request.op == wire::Op::SetJob || request.op == wire::Op::SetJobInfo) {
      reply.error = ERROR_NOT_SUPPORTED;
    } else if (request.op == wire::Op::GetJob) {
      for (auto& j : jobs)
        if (j.id == request.jobId) reply.jobs.push_back(j);
      if (reply.jobs.empty()) reply.error = ERROR_INVALID_PARAMETER;
    } else {
      // first is a zero-based index and count a limit: with 5 jobs, first 3 and count 10 give the
      // last two. A first past the end gives an empty list and still succeeds.
      for (std::size_t i = request.first; i < jobs.size() && reply.jobs.size() < request.count; ++i)
        reply.jobs.push_back(jobs[i]);
    }
  }
  return reply.error ? Fail(reply.error, FALSE) : TRUE;
}

// The computer a job came from: every job is submitted on this machine.
std::u16string JobMachine() {
  WCHAR name[64] = {};
  DWORD size = 64;
  // Without a computer name the jobs carry an empty machine name; the call itself goes on.
  if (!GetComputerNameW(name, &size)) return {};
  return u"\\\\" + std::u16string(name);
}

// The fields the two job levels share.
template <class Info>
Info JobFields(Packer& p, const wire::JobRecord& r, const std::u16string& machine) {
  // Zeroing matters because the two levels differ: fields found only in JOB_INFO_2W stay zero or
  // null unless FillJob2 sets them.
  Info info{};
  info.JobId = r.id;
  info.pPrinterName = p.String(r.printer);
  info.pMachineName = p.String(machine);
  info.pUserName = p.String(r.user);
  info.pDocument = p.String(r.document);
  info.pDatatype = p.String(r.datatype);
  info.pStatus = r.statusText.empty() ? nullptr : p.String(r.statusText);
  info.Status = r.status;
  info.Priority = 1;
  info.Position = r.position;
  info.TotalPages = r.pages;
  info.PagesPrinted = r.pagesPrinted;
  info.Submitted = ToSystemTime(r.submitted);
  return info;
}

void FillJob1(Packer& p, std::size_t index, const wire::JobRecord& r, const std::u16string& machine) {
  p.Put(index, JobFields<JOB_INFO_1W>(p, r, machine));
}

void FillJob2(Packer& p, std::size_t index, const wire::JobRecord& r, const std::u16string& machine) {
  JOB_INFO_2W info = JobFields<JOB_INFO_2W>(p, r, machine);
  info.Size = r.size;
  p.Put(index, info);
}

}  // namespace

}  // namespace tova::spooler

using namespace tova::spooler;
using tova::Fail;

BOOL EnumJobsW(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
               LPDWORD returned) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (!returned || !needed) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *returned = 0;
    if (level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
    wire::Request q;
    q.op = wire::Op::EnumJobs;
    q.first = firstJob;
    q.count = noJobs;
    wire::Reply a;
    if (!QueueCall(printer, q, a)) return FALSE;
    const std::u16string machine = JobMachine();
    BOOL ok = Deliver(buffer, size, needed, a.jobs.size() * sizeof(JOB_INFO_1W), [&](Packer& p) {
      for (std::size_t i = 0; i < a.jobs.size(); ++i) FillJob1(p, i, a.jobs[i], machine);
    });
    // The count stays 0 when Deliver fails, for example on a short buffer.
    if (ok) *returned = DWORD(a.jobs.size());
    return ok;
  });
}

BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (level != 1 && level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    wire::Request q;
    q.op = wire::Op::GetJob;
    q.jobId = jobId;
    wire::Reply a;
    if (!QueueCall(printer, q, a)) return FALSE;
    // A reply with no job, or with more than one, is treated as a bad job id, so a.jobs[0] below
    // exists.
    if (a.jobs.size() != 1) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::u16string machine = JobMachine();
    if (level == 2)
      return Deliver(buffer, size, needed, sizeof(JOB_INFO_2W), [&](Packer& p) { FillJob2(p, 0, a.jobs[0], machine); });
    return Deliver(buffer, size, needed, sizeof(JOB_INFO_1W), [&](Packer& p) { FillJob1(p, 0, a.jobs[0], machine); });
  });
}

BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, LPBYTE jobInfo, DWORD command) {
  return tova::Guarded(FALSE, [&]() -> BOOL {
    if (level != 0 && level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
    wire::Request q;
    q.jobId = jobId;
    if (level == 1) {
      if (!jobInfo) return Fail(ERROR_INVALID_PARAMETER, FALSE);
      JOB_INFO_1W info;
      // Copied out because the caller's byte pointer need not be aligned for the structure.
      std::memcpy(&info, jobInfo, sizeof info);
      q.op = wire::Op::SetJobInfo;
      // PagesPrinted is the one field of the caller's record that travels in the request.
      q.pagesPrinted = info.PagesPrinted;
      wire::Reply a;
      return QueueCall(printer, q, a);
    }
    q.op = wire::Op::SetJob;
    q.command = command;
    wire::Reply a;
    return QueueCall(printer, q, a);
  });
}
