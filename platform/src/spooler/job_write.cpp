// Print jobs: start, pages, writes, end and abort on a printer handle, and the record of every job.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "spooler/spooler_p.h"
#include "win/spooler_job.h"

namespace tova::spooler {

namespace {

// Jobs by handle object; the weak pointer tells when the handle was closed.
struct OpenJob {
  std::weak_ptr<PrinterHandle> handle;
  std::size_t index;  // into Jobs::all
};

struct Jobs {
  std::mutex lock;
  std::vector<SpooledJob> all;
  std::map<const PrinterHandle*, OpenJob> open;
  DWORD nextId = 1;
  std::optional<WriteFault> fault;
  std::uint64_t faultsLeft = 0;
};

Jobs& jobs() {
  static Jobs* j = new Jobs;
  return *j;
}

// Jobs whose handle was closed while they were open end as abandoned.
void SweepClosedHandles(Jobs& j) {
  for (auto it = j.open.begin(); it != j.open.end();) {
    if (it->second.handle.expired()) {
      if (it->second.index < j.all.size()) j.all[it->second.index].state = SpooledJob::State::Abandoned;
      it = j.open.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<PrinterHandle> PrinterOf(HANDLE printer, DWORD* error) {
  Session session;
  return LookUpHandle(session, printer, false, error);
}

// The open job of a handle, or null with ERROR_SPL_NO_STARTDOC.
SpooledJob* JobOf(Jobs& j, const std::shared_ptr<PrinterHandle>& h) {
  SweepClosedHandles(j);
  auto it = j.open.find(h.get());
  if (it == j.open.end() || it->second.handle.lock() != h || it->second.index >= j.all.size()) return nullptr;
  return &j.all[it->second.index];
}

// Runs `step(jobs, job)` on the handle's open job under the jobs lock: FALSE with the handle's
// error, or with ERROR_SPL_NO_STARTDOC when no job is open.
template <class Step>
BOOL WithOpenJob(HANDLE printer, Step step) {
  DWORD error = 0;
  auto h = PrinterOf(printer, &error);
  if (!h) return Fail(error, FALSE);
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  SpooledJob* job = JobOf(j, h);
  if (!job) return Fail(ERROR_SPL_NO_STARTDOC, FALSE);
  return step(j, *job, h.get());
}

// What the next write does: nothing special, fail, or take only part.
std::optional<WriteFault> NextFault(Jobs& j) {
  if (!j.fault) return std::nullopt;
  if (j.fault->skip > 0) {
    --j.fault->skip;
    return std::nullopt;
  }
  WriteFault f = *j.fault;
  if (j.fault->count != 0 && --j.faultsLeft == 0) j.fault.reset();
  return f;
}

// The service connection of the handle's open job, when it went to the service.
std::shared_ptr<ServiceConnection> RemoteOf(HANDLE printer) {
  DWORD error = 0;
  auto h = PrinterOf(printer, &error);
  return h ? ServiceOf(*h) : nullptr;
}

// A call on the service's job: TRUE, or FALSE with its error.
BOOL Remote(ServiceConnection& c, wire::Op op) {
  wire::Request q;
  q.op = op;
  const wire::Reply a = c.Call(q);
  return a.error ? Fail(a.error, FALSE) : TRUE;
}

}  // namespace

std::vector<BYTE> SpooledJob::Bytes() const {
  std::vector<BYTE> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<SpooledJob> SpooledJobs() {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  SweepClosedHandles(j);
  return j.all;
}

SpooledJob SpooledJobById(DWORD id) {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  SweepClosedHandles(j);
  for (const auto& job : j.all)
    if (job.id == id) return job;
  return {};
}

void ClearSpooledJobs() {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  j.all.clear();
  j.open.clear();
}

void InjectWriteFault(const WriteFault& fault) {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  j.fault = fault;
  j.faultsLeft = fault.count;
}

void ResetWriteFaults() {
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  j.fault.reset();
}

}  // namespace tova::spooler

using namespace tova::spooler;

DWORD StartDocPrinterW(HANDLE printer, DWORD level, LPBYTE docInfo) {
  DWORD error = 0;
  auto h = PrinterOf(printer, &error);
  if (!h) return tova::Fail(error, DWORD(0));
  if (level != 1) return tova::Fail(ERROR_INVALID_LEVEL, DWORD(0));
  if (!docInfo) return tova::Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  DOC_INFO_1W info;
  std::memcpy(&info, docInfo, sizeof info);
  if (ServiceOf(*h)) return tova::Fail(ERROR_INVALID_PRINTER_STATE, DWORD(0));
  if (auto c = ServiceConnection::Connect(&error)) {
    wire::Request q;
    q.op = wire::Op::StartDoc;
    q.printer = h->printer ? h->printer->name : u"";
    q.document = BoundedView(info.pDocName, wire::kMaxText);
    q.outputFile = BoundedView(info.pOutputFile, wire::kMaxText);
    q.datatype = info.pDatatype ? std::u16string(BoundedView(info.pDatatype, wire::kMaxText)) : h->datatype;
    const wire::Reply a = c->Call(q);
    if (a.error) return tova::Fail(a.error, DWORD(0));
    std::lock_guard g(h->serviceLock);
    h->service = std::move(c);
    return a.value;
  } else if (error) {
    return tova::Fail(error, DWORD(0));
  }
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  if (SpooledJob* open = JobOf(j, h)) {
    if (open->state != SpooledJob::State::Aborted) return tova::Fail(ERROR_INVALID_PRINTER_STATE, DWORD(0));
    j.open.erase(h.get());  // an aborted job is over
  }
  SpooledJob job;
  job.id = j.nextId++;
  job.printerName = h->printer ? h->printer->name : u"";
  job.documentName = BoundedView(info.pDocName);
  job.outputFile = BoundedView(info.pOutputFile);
  job.datatype = info.pDatatype ? std::u16string(BoundedView(info.pDatatype)) : h->datatype;
  j.all.push_back(std::move(job));
  j.open[h.get()] = OpenJob{h, j.all.size() - 1};
  return j.all.back().id;
}

BOOL StartPagePrinter(HANDLE printer) {
  if (auto c = RemoteOf(printer)) return Remote(*c, wire::Op::StartPage);
  return WithOpenJob(printer, [](Jobs&, SpooledJob& job, const PrinterHandle*) {
    ++job.pages;
    return TRUE;
  });
}

BOOL EndPagePrinter(HANDLE printer) {
  if (auto c = RemoteOf(printer)) return Remote(*c, wire::Op::EndPage);
  return WithOpenJob(printer, [](Jobs&, SpooledJob&, const PrinterHandle*) { return TRUE; });
}

BOOL WritePrinter(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD written) {
  if (written) *written = 0;
  DWORD error = 0;
  auto h = PrinterOf(printer, &error);
  if (!h) return tova::Fail(error, FALSE);
  if (!written || (!buffer && size)) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (auto c = ServiceOf(*h)) {
    // Writes above one message's block go as several blocks.
    const auto* p = static_cast<const BYTE*>(buffer);
    DWORD done = 0;
    do {
      wire::Request q;
      q.op = wire::Op::Write;
      const DWORD block = std::min<DWORD>(size - done, wire::kMaxWriteBlock);
      q.data.assign(p + done, p + done + block);
      const wire::Reply a = c->Call(q);
      if (a.error) return tova::Fail(a.error, FALSE);
      done += std::min(a.value, block);
      if (a.value < block) break;
    } while (done < size);
    *written = done;
    return TRUE;
  }
  Jobs& j = jobs();
  std::lock_guard g(j.lock);
  SpooledJob* job = JobOf(j, h);
  if (!job) return tova::Fail(ERROR_SPL_NO_STARTDOC, FALSE);
  if (job->state == SpooledJob::State::Aborted) return tova::Fail(ERROR_PRINT_CANCELLED, FALSE);
  DWORD take = size;
  if (auto fault = NextFault(j)) {
    if (!fault->shortWrite) return tova::Fail(fault->error, FALSE);
    take = std::min(size, fault->accept);
  }
  if (take) {
    const auto* p = static_cast<const BYTE*>(buffer);
    job->chunks.emplace_back(p, p + take);
  }
  *written = take;
  return TRUE;
}

BOOL EndDocPrinter(HANDLE printer) {
  DWORD error = 0;
  if (auto h = PrinterOf(printer, &error)) {
    std::shared_ptr<ServiceConnection> c;
    {
      std::lock_guard g(h->serviceLock);
      c = std::move(h->service);  // the job is over at the service whatever the answer
    }
    if (c) return Remote(*c, wire::Op::EndDoc);
  }
  return WithOpenJob(printer, [](Jobs& j, SpooledJob& job, const PrinterHandle* h) {
    if (job.state == SpooledJob::State::Spooling) job.state = SpooledJob::State::Ended;
    j.open.erase(h);
    return TRUE;
  });
}

BOOL AbortPrinter(HANDLE printer) {
  if (auto c = RemoteOf(printer)) return Remote(*c, wire::Op::Abort);
  return WithOpenJob(printer, [](Jobs&, SpooledJob& job, const PrinterHandle*) {
    // The job stays the handle's until EndDocPrinter, refusing every write.
    job.state = SpooledJob::State::Aborted;
    return TRUE;
  });
}
