// The spooler service: a socket server in the machine root, the durable job queue in the spool
// folder, and the worker that prints queued jobs in order (win/spooler_service.h).
//
// A job is two files in the spool folder: "<id>.SPL", its writes as records (u32 length, bytes), and
// "<id>.SHD", its record (state, owner, status), replaced atomically (temp file, fsync, rename, fsync
// of the folder) at every change of state. States: spooling (the client is still writing; dropped
// when the client goes or the service restarts), queued, printing. The record says "printing" before
// the first byte goes to the port; a printed job loses its record (removed, folder synced) before its
// data file. A job found "printing" at start was interrupted mid-print: it is held, not printed again,
// until a user restarts or resumes it; so is one whose print the service's own end (SIGTERM, SIGINT)
// cut short. A record that cannot be read is never deleted: it and its data file are kept aside
// under a ".damaged" name and reported on the console and in the root's event log ("events.log").
// "NEXTJOB" keeps the next job id, so ids are not given again after a restart.
//
// Pages printed: the printer side reports the pages of the job printing now that came out (SetJobW
// level 1); each report is written to the record before it is answered, so a kill loses none that was
// answered (a page that came out in the moment before its report was kept comes out again, once). A
// held job that is resumed prints its head, the pages after those and its tail, when the service's
// splitter can tell the pages of the stream apart; else it prints whole, and says so.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "spooler/spooler_p.h"
#include "tova/bytes.h"
#include "win/machine.h"
#include "win/portmonitors.h"
#include "win/spooler_job.h"
#include "win/spooler_monitors.h"
#include "win/spooler_service.h"
#include "win/spooler_umpd.h"
#include "win/text.h"

namespace tova::spooler {

namespace fs = std::filesystem;

namespace {

enum class Durable : std::uint32_t { Spooling = 1, Queued = 2, Printing = 3 };

struct Job {
  wire::JobRecord record;  // id, printer, user, document, datatype, status (held bits), pages, size
  Durable state = Durable::Spooling;
  std::uint32_t owner = 0;  // uid
  bool deleting = false;    // cancelled: removed as soon as nothing uses it
  bool restart = false;     // print again after the current print
  int data = -1;            // the data file while spooling
  // The print under way resumed after the job's first `resumedAfter` pages: it sends `passPages`
  // pages (shown as the job's total while it prints).
  std::uint32_t resumedAfter = 0;
  std::optional<std::uint32_t> passPages;
};

std::atomic<bool> gStop{false};
int gWakeWrite = -1;

// Why a job is held, as its status text says.
constexpr char16_t kInterrupted[] = u"interrupted while printing: the service ended without finishing it";
constexpr char16_t kStopped[] = u"stopped while printing when the service was stopped";

// The root's event log: one line per event, with the time (UTC), also written to the console.
void NoteEvent(const fs::path& root, const std::string& text, bool problem) {
  std::fprintf(problem ? stderr : stdout, "spooler: %s\n", text.c_str());
  std::fflush(problem ? stderr : stdout);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::ofstream(root / "events.log", std::ios::app) << stamp << " spooler: " << text << "\n";
}

// A file moved aside under a name that is free: "<name>.damaged", else "<name>.damaged.N".
std::optional<fs::path> MoveAside(const fs::path& path) {
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    fs::path target = path.string() + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    // link + unlink never replaces a file that appeared meanwhile
    if (::link(path.c_str(), target.c_str()) != 0) return std::nullopt;
    ::unlink(path.c_str());
    return target;
  }
  return std::nullopt;
}

void OnSignal(int) {
  gStop = true;
  if (gWakeWrite >= 0) {
    const char c = 0;
    [[maybe_unused]] auto r = ::write(gWakeWrite, &c, 1);
  }
}

bool SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteFd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(std::size_t(n));
  }
  return true;
}

bool WriteFileDurably(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteFd(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  return ok && SyncFolder(path.parent_path());
}

std::vector<std::uint8_t> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Splits a data file into its writes; nothing when a record runs past the end.
std::optional<std::vector<std::vector<BYTE>>> Chunks(std::span<const std::uint8_t> file) {
  std::vector<std::vector<BYTE>> out;
  LeReader r(file);
  while (!r.empty()) {
    std::uint32_t n = 0;
    std::span<const std::uint8_t> p;
    if (!r.U32(n) || !r.Take(n, p)) return std::nullopt;
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

std::u16string UserName(std::uint32_t uid) {
  passwd pw{}, *found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return ToUtf16(found->pw_name);
  return ToUtf16("uid " + std::to_string(uid));
}

// A port's far side that appends every byte to a file.
class FilePort final : public PortDevice {
 public:
  explicit FilePort(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~FilePort() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DWORD Write(std::span<const BYTE> data, DWORD& written) override {
    std::lock_guard g(lock_);
    written = 0;
    if (fd_ < 0) return ERROR_WRITE_FAULT;
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return ERROR_WRITE_FAULT;
    ::fdatasync(fd_);
    written = DWORD(n);
    return ERROR_SUCCESS;
  }
  DWORD Read(std::span<BYTE>, DWORD& read) override {
    read = 0;
    return ERROR_SUCCESS;
  }
  std::string DeviceId() override { return {}; }

 private:
  std::mutex lock_;
  int fd_;
};

class Queue {
 public:
  Queue(fs::path root, fs::path folder, std::uint32_t rootOwner, PageSplitter pages)
      : root_(std::move(root)), folder_(std::move(folder)), rootOwner_(rootOwner), pages_(std::move(pages)) {}

  // Takes up the jobs an earlier run left, and tells which ones it holds and why.
  void Recover() {
    std::lock_guard g(lock_);
    std::error_code ec;
    std::set<std::uint32_t> kept;
    std::vector<fs::path> records;
    for (auto& entry : fs::directory_iterator(folder_, ec)) {
      const fs::path p = entry.path();
      if (p.extension() == ".tmp") fs::remove(p, ec);
      if (p.extension() == ".SHD") records.push_back(p);
    }
    std::sort(records.begin(), records.end());
    for (const fs::path& p : records) {
      std::uint32_t id = 0;
      const bool numbered = std::sscanf(p.stem().c_str(), "%u", &id) == 1;
      if (numbered) nextId_ = std::max(nextId_, id + 1);
      auto job = Load(p);
      if (!job) {
        KeepAside(p, numbered ? std::optional(id) : std::nullopt);
        continue;
      }
      if (job->state == Durable::Spooling) {  // half received: its client is gone with the last run
        Remove(*job);
        continue;
      }
      if (job->state == Durable::Printing) {
        job->state = Durable::Queued;
        job->record.status |= JOB_STATUS_ERROR | JOB_STATUS_PAUSED;
        job->record.statusText = kInterrupted;
        Save(*job);
      }
      if (job->record.status & JOB_STATUS_PAUSED)
        NoteEvent(root_,
                  "holding job " + std::to_string(job->record.id) + " \"" + ToUtf8(job->record.document) + "\" of " +
                      ToUtf8(job->record.user) + ": " +
                      (job->record.statusText.empty() ? "paused" : ToUtf8(job->record.statusText)) +
                      PrintedSoFar(job->record) + "; resume, restart or cancel it (tova queue)",
                  false);
      nextId_ = std::max(nextId_, job->record.id + 1);
      kept.insert(job->record.id);
      jobs_[job->record.id] = std::move(job);
    }
    const auto next = ReadWholeFile(folder_ / "NEXTJOB");
    if (next.size() == 4) nextId_ = std::max(nextId_, LoadLe32(next.data()));
    for (auto& entry : fs::directory_iterator(folder_, ec)) {
      const fs::path p = entry.path();
      if (p.extension() != ".SPL") continue;
      const auto stem = p.stem().string();
      std::uint32_t id = 0;
      if (std::sscanf(stem.c_str(), "%u", &id) != 1 || !kept.count(id)) fs::remove(p, ec);
    }
  }

  // A record that cannot be read: it and the job's data are kept aside under other names, never
  // deleted, and reported by name.
  void KeepAside(const fs::path& record, std::optional<std::uint32_t> id) {
    const auto aside = MoveAside(record);
    std::string text = "the job record " + record.string() + " cannot be read; ";
    if (!aside) {
      NoteEvent(root_, text + "it could not be moved aside and is left as it is", true);
      return;
    }
    text += "kept as " + aside->string();
    std::error_code ec;
    if (id && fs::exists(DataPath(*id), ec)) {
      const auto data = MoveAside(DataPath(*id));
      text += data ? ", its data as " + data->string() : ", its data left as " + DataPath(*id).string();
    }
    NoteEvent(root_, text, true);
  }

  // ---- one connection's job ----

  wire::Reply StartDoc(const wire::Request& q, std::uint32_t uid, std::shared_ptr<Job>& open) {
    if (open) return {ERROR_INVALID_PRINTER_STATE};
    std::u16string printerName;
    {
      Session session;
      auto printer = LoadPrinter(q.printer);
      if (!printer) return {ERROR_INVALID_PRINTER_NAME};
      printerName = printer->name;
    }
    auto job = std::make_shared<Job>();
    job->owner = uid;
    job->record.printer = printerName;
    job->record.user = UserName(uid);
    job->record.document = q.document;
    job->record.datatype = q.datatype.empty() ? u"RAW" : q.datatype;
    job->record.submitted = std::uint64_t(std::time(nullptr));
    std::lock_guard g(lock_);
    job->record.id = nextId_++;
    // Ids are never given twice, across restarts too: a stale id never reaches a newer job.
    std::uint8_t next[4];
    StoreLe32(next, nextId_);
    if (!WriteFileDurably(folder_ / "NEXTJOB", next)) return {ERROR_SPOOL_FILE_NOT_FOUND};
    job->data = ::open(DataPath(job->record.id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (job->data < 0) return {ERROR_SPOOL_FILE_NOT_FOUND};
    if (!Save(*job)) {
      Remove(*job);
      return {ERROR_SPOOL_FILE_NOT_FOUND};
    }
    jobs_[job->record.id] = job;
    open = job;
    return {ERROR_SUCCESS, job->record.id};
  }

  wire::Reply Write(const std::vector<std::uint8_t>& data, const std::shared_ptr<Job>& open) {
    if (!open) return {ERROR_SPL_NO_STARTDOC};
    std::lock_guard g(lock_);
    if (open->deleting) return {ERROR_PRINT_CANCELLED};
    if (data.empty()) return {ERROR_SUCCESS, 0};
    std::vector<std::uint8_t> record(4 + data.size());
    StoreLe32(record.data(), std::uint32_t(data.size()));
    std::copy(data.begin(), data.end(), record.begin() + 4);
    if (!WriteFd(open->data, record)) return {ERROR_WRITE_FAULT};
    open->record.size += std::uint32_t(data.size());
    return {ERROR_SUCCESS, std::uint32_t(data.size())};
  }

  wire::Reply Page(const std::shared_ptr<Job>& open, bool start) {
    if (!open) return {ERROR_SPL_NO_STARTDOC};
    std::lock_guard g(lock_);
    if (start) ++open->record.pages;
    return {ERROR_SUCCESS};
  }

  wire::Reply Abort(const std::shared_ptr<Job>& open) {
    if (!open) return {ERROR_SPL_NO_STARTDOC};
    std::lock_guard g(lock_);
    Drop(*open);
    return {ERROR_SUCCESS};
  }

  wire::Reply EndDoc(std::shared_ptr<Job>& open) {
    if (!open) return {ERROR_SPL_NO_STARTDOC};
    std::shared_ptr<Job> job = std::move(open);
    std::lock_guard g(lock_);
    if (job->deleting) return {ERROR_SUCCESS};  // aborted or cancelled: already gone
    const bool synced = ::fsync(job->data) == 0;
    ::close(job->data);
    job->data = -1;
    job->state = Durable::Queued;
    if (!synced || !Save(*job)) {
      Drop(*job);
      return {ERROR_SPOOL_FILE_NOT_FOUND};
    }
    wake_.notify_all();
    return {ERROR_SUCCESS};
  }

  // A connection that ends leaves no half job.
  void Closed(const std::shared_ptr<Job>& open) {
    if (!open) return;
    std::lock_guard g(lock_);
    if (open->state == Durable::Spooling) Drop(*open);
  }

  // ---- queue calls ----

  wire::Reply List(const wire::Request& q) {
    std::lock_guard g(lock_);
    wire::Reply a;
    std::uint32_t position = 0;
    for (auto& [id, job] : jobs_) {
      // A job cancelled while it prints stays visible (deleting) until its print ends.
      if ((job->deleting && job->state != Durable::Printing) || !EqualNoCase(job->record.printer, q.printer)) continue;
      ++position;
      if (q.op == wire::Op::GetJob && id != q.jobId) continue;
      if (q.op == wire::Op::EnumJobs && (position <= q.first || a.jobs.size() >= q.count)) continue;
      a.jobs.push_back(View(*job, position));
    }
    if (q.op == wire::Op::GetJob && a.jobs.empty()) return {ERROR_INVALID_PARAMETER};
    return a;
  }

  wire::Reply Control(const wire::Request& q, std::uint32_t uid) {
    std::lock_guard g(lock_);
    auto it = jobs_.find(q.jobId);
    if (it == jobs_.end() || it->second->deleting || !EqualNoCase(it->second->record.printer, q.printer))
      return {ERROR_INVALID_PARAMETER};
    Job& job = *it->second;
    if (job.owner != uid && !Administers(uid)) return {ERROR_ACCESS_DENIED};
    switch (q.command) {
      case JOB_CONTROL_PAUSE: job.record.status |= JOB_STATUS_PAUSED; break;
      case JOB_CONTROL_RESUME:
      case JOB_CONTROL_RESTART:
        job.record.status &= ~(JOB_STATUS_PAUSED | JOB_STATUS_ERROR);
        job.record.statusText.clear();
        if (q.command == JOB_CONTROL_RESTART && job.state == Durable::Printing) job.restart = true;
        if (q.command == JOB_CONTROL_RESTART && job.state != Durable::Printing) job.record.pagesPrinted = 0;
        break;
      case JOB_CONTROL_CANCEL:
      case JOB_CONTROL_DELETE:
        if (job.state == Durable::Printing && gStop) return {ERROR_SUCCESS};  // held for the next run
        if (job.state == Durable::Printing)
          job.deleting = true;  // removed when its print ends
        else
          Drop(job);
        wake_.notify_all();
        return {ERROR_SUCCESS};
      default: return {ERROR_INVALID_PRINTER_COMMAND};
    }
    if (!Save(job)) return {ERROR_SPOOL_FILE_NOT_FOUND};
    wake_.notify_all();
    return {ERROR_SUCCESS};
  }

  // The printer side's count of the job's pages that came out, kept before it is answered.
  wire::Reply SetInfo(const wire::Request& q, std::uint32_t uid) {
    std::lock_guard g(lock_);
    auto it = jobs_.find(q.jobId);
    if (it == jobs_.end() || (it->second->deleting && it->second->state != Durable::Printing) ||
        !EqualNoCase(it->second->record.printer, q.printer))
      return {ERROR_INVALID_PARAMETER};
    Job& job = *it->second;
    if (job.owner != uid && !Administers(uid)) return {ERROR_ACCESS_DENIED};
    if (job.deleting) return {ERROR_SUCCESS};  // going: nothing to keep
    job.record.pagesPrinted = q.pagesPrinted;
    if (!Save(job)) return {ERROR_SPOOL_FILE_NOT_FOUND};
    return {ERROR_SUCCESS};
  }

  // ---- the worker ----

  void Work() {
    while (!gStop) {
      std::shared_ptr<Job> job = Next();
      if (!job) {
        std::unique_lock g(lock_);
        wake_.wait_for(g, std::chrono::milliseconds(50));
        continue;
      }
      bool stopped = false;  // the service's end cut the print short
      const bool printed = Print(job, stopped);
      std::lock_guard g(lock_);
      if (job->deleting || (printed && !stopped && !job->restart)) {
        Drop(*job);
        continue;
      }
      job->state = Durable::Queued;
      job->resumedAfter = 0;
      job->passPages.reset();
      if (job->restart) job->record.pagesPrinted = 0;
      if (stopped) {
        job->record.status |= JOB_STATUS_ERROR | JOB_STATUS_PAUSED;
        job->record.statusText = kStopped;
      } else if (!printed && !job->restart) {
        job->record.status |= JOB_STATUS_ERROR | JOB_STATUS_PAUSED;
      }
      job->restart = false;
      Save(*job);
    }
  }

  void Wake() {
    std::lock_guard g(lock_);
    wake_.notify_all();
  }

 private:
  fs::path DataPath(std::uint32_t id) const { return folder_ / (std::to_string(id) + ".SPL"); }
  fs::path RecordPath(std::uint32_t id) const { return folder_ / (std::to_string(id) + ".SHD"); }

  bool Administers(std::uint32_t uid) const { return uid == 0 || uid == rootOwner_; }

  static wire::JobRecord View(const Job& job, std::uint32_t position) {
    wire::JobRecord r = job.record;
    r.position = position;
    // A resumed print is a job of the pages it sends, for the printer side that counts them.
    if (job.state == Durable::Printing && job.passPages) r.pages = *job.passPages;
    if (job.state == Durable::Spooling) r.status |= JOB_STATUS_SPOOLING;
    if (job.state == Durable::Printing) r.status |= JOB_STATUS_PRINTING;
    // A service that stops ends the print under way as a cancel does (the language monitor ends the
    // job in its engine), but keeps the job.
    if (job.deleting || (job.state == Durable::Printing && gStop)) r.status |= JOB_STATUS_DELETING;
    return r;
  }

  // The record file: a reply message whose error is the state, value the owner and one job record.
  bool Save(const Job& job) {
    wire::Reply r{std::uint32_t(job.state), job.owner, {job.record}};
    auto frame = wire::EncodeReply(r);
    return WriteFileDurably(RecordPath(job.record.id), std::span(frame).subspan(4));
  }

  std::shared_ptr<Job> Load(const fs::path& path) {
    auto bytes = ReadWholeFile(path);
    auto r = wire::DecodeReply(bytes);
    // A record written before jobs carried their pages printed ends at the status text, and one written
    // before they carried a status text at the submission time: each reads as one with those empty.
    for (int older = 0; older < 2 && !r; ++older) {
      bytes.insert(bytes.end(), 4, 0);
      r = wire::DecodeReply(bytes);
    }
    if (!r || r->jobs.size() != 1 || r->error < 1 || r->error > 3) return nullptr;
    auto job = std::make_shared<Job>();
    job->state = Durable(r->error);
    job->owner = r->value;
    job->record = r->jobs[0];
    if (path.stem().string() != std::to_string(job->record.id)) return nullptr;
    return job;
  }

  // Removes a job's files: the record first, so a crash between leaves only a data file, which the
  // next start removes.
  void Remove(Job& job) {
    if (job.data >= 0) ::close(job.data);
    job.data = -1;
    std::error_code ec;
    fs::remove(RecordPath(job.record.id), ec);
    SyncFolder(folder_);
    fs::remove(DataPath(job.record.id), ec);
  }

  void Drop(Job& job) {
    job.deleting = true;
    Remove(job);
    jobs_.erase(job.record.id);
  }

  bool PrinterPaused(const std::u16string& name) {
    Session session;
    auto printer = LoadPrinter(name);
    return !printer || (printer->status & PRINTER_STATUS_PAUSED);
  }

  // The first queued job that is not held and whose printer is not paused, marked printing.
  std::shared_ptr<Job> Next() {
    if (gStop) return nullptr;  // a service that stops starts no more jobs
    std::vector<std::shared_ptr<Job>> ready;
    {
      std::lock_guard g(lock_);
      for (auto& [id, job] : jobs_)
        if (job->state == Durable::Queued && !job->deleting && !(job->record.status & JOB_STATUS_PAUSED))
          ready.push_back(job);
    }
    std::map<std::u16string, bool> paused;
    for (auto& job : ready) {
      const auto key = Upper(job->record.printer);
      if (!paused.count(key)) paused[key] = PrinterPaused(job->record.printer);
      if (paused[key]) continue;
      std::lock_guard g(lock_);
      if (job->state != Durable::Queued || job->deleting || (job->record.status & JOB_STATUS_PAUSED)) continue;
      job->state = Durable::Printing;
      job->resumedAfter = job->record.pagesPrinted;
      job->passPages.reset();
      if (!Save(*job)) {
        job->state = Durable::Queued;
        return nullptr;
      }
      return job;
    }
    return nullptr;
  }

  // Runs the job's writes through the print path of its printer; a cancel stops its writes.
  bool Print(const std::shared_ptr<Job>& shared, bool& stoppedOut) {
    const Job& job = *shared;
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    const auto chunks = Chunks(ReadWholeFile(DataPath(job.record.id)));
    if (!chunks) return false;
    std::u16string printerName = job.record.printer, document = job.record.document, datatype = job.record.datatype;
    HANDLE printer = nullptr;
    if (!OpenPrinterW(printerName.c_str(), &printer, nullptr)) return false;
    DOC_INFO_1W info{document.data(), nullptr, datatype.data()};
    const DWORD local = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    bool ok = local != 0;
    for (auto& chunk : *chunks) {
      DWORD written = 0;
      if (!ok) break;
      ok = WritePrinter(printer, const_cast<BYTE*>(chunk.data()), DWORD(chunk.size()), &written) &&
           written == chunk.size();
    }
    if (local) ok = EndDocPrinter(printer) && ok;
    ClosePrinter(printer);
    DWORD output = 0;
    // The service's end stops the writes too, within moments; the job then stays, held.
    std::function<bool()> cancelled = [this, shared, stopped] {
      if (gStop) *stopped = true;
      std::lock_guard g(lock_);
      return shared->deleting || *stopped;
    };
    StreamCut cut;
    if (job.resumedAfter > 0) cut = [this, shared](std::span<const BYTE> stream) { return Resume(shared, stream); };
    ok = ok && PrintSpooledJobFor(local, job.record.id, cancelled, &output, cut);
    ClearSpooledJobs();  // only the worker makes jobs in this process
    // A print that ends while the service stops may have been cut short by it anywhere (in the
    // monitor's end of the document too): the job is held rather than taken as printed.
    stoppedOut = *stopped || gStop;
    return ok;
  }

  // What of the stream goes to the port when a job resumes after its first pages: its head, the pages
  // after those and its tail. A stream whose pages the splitter cannot tell apart goes whole, and the
  // job counts its pages from 0 again.
  std::vector<std::pair<std::size_t, std::size_t>> Resume(const std::shared_ptr<Job>& shared,
                                                          std::span<const BYTE> stream) {
    std::optional<StreamPages> pages = pages_ ? pages_(stream) : std::nullopt;
    if (pages && !Plausible(*pages, stream.size())) pages.reset();
    std::lock_guard g(lock_);
    Job& job = *shared;
    const std::string name = "job " + std::to_string(job.record.id);
    if (!pages) {
      NoteEvent(root_,
                name + " prints again from its first page: its stream's pages cannot be told apart, so the " +
                    std::to_string(job.resumedAfter) + " that came out before come out again",
                true);
      job.resumedAfter = 0;
      job.record.pagesPrinted = 0;
      Save(job);
      return {{0, stream.size()}};
    }
    const std::size_t n = pages->starts.size();
    const std::size_t after = std::min<std::size_t>(job.resumedAfter, n);
    job.passPages = std::uint32_t(n - after);
    NoteEvent(root_,
              name + " resumes with page " + std::to_string(after + 1) + " of " + std::to_string(n) + ": pages 1 to " +
                  std::to_string(after) + " came out before its print was cut short",
              false);
    const std::size_t from = after < n ? pages->starts[after] : pages->end;
    return {{0, pages->starts.front()}, {from, stream.size() - from}};
  }

  // Pages in order inside the stream, at least one.
  static bool Plausible(const StreamPages& pages, std::size_t size) {
    if (pages.starts.empty() || pages.end > size || pages.starts.back() > pages.end) return false;
    return std::is_sorted(pages.starts.begin(), pages.starts.end());
  }

  static std::string PrintedSoFar(const wire::JobRecord& r) {
    if (r.pagesPrinted == 0) return {};
    const std::string of = r.pages >= r.pagesPrinted ? " of its " + std::to_string(r.pages) : std::string();
    return "; " + std::to_string(r.pagesPrinted) + of + " page(s) came out, resume prints the rest";
  }

  fs::path root_;
  fs::path folder_;
  std::uint32_t rootOwner_;
  PageSplitter pages_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::uint32_t, std::shared_ptr<Job>> jobs_;
  std::uint32_t nextId_ = 1;
};

// Printer data asked by a client: what GetPrinterDataW gives in the service, where the printer's
// language monitor runs.
wire::Reply PrinterDataFor(const wire::Request& q) {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(q.printer.c_str(), &printer, nullptr)) return {GetLastError()};
  std::vector<BYTE> buffer(std::min(q.count, wire::kMaxWriteBlock));
  DWORD type = 0, needed = 0;
  const DWORD error =
      GetPrinterDataW(printer, q.valueName.c_str(), &type, buffer.data(), DWORD(buffer.size()), &needed);
  ClosePrinter(printer);
  wire::Reply a{error, needed};
  if (error == ERROR_SUCCESS) {
    buffer.resize(std::min<std::size_t>(needed, buffer.size()));
    a.data = wire::PrinterData{type, std::move(buffer)};
  }
  return a;
}

void Serve(Queue& queue, int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  std::shared_ptr<Job> open;
  std::vector<std::uint8_t> body;
  while (wire::ReadFrame(fd, body)) {
    auto q = wire::DecodeRequest(body);
    if (!q) {
      wire::WriteAll(fd, wire::EncodeReply({ERROR_INVALID_DATA}));
      break;  // a malformed message ends the conversation
    }
    wire::Reply a;
    switch (q->op) {
      case wire::Op::StartDoc: a = queue.StartDoc(*q, peer.uid, open); break;
      case wire::Op::StartPage: a = queue.Page(open, true); break;
      case wire::Op::EndPage: a = queue.Page(open, false); break;
      case wire::Op::Write: a = queue.Write(q->data, open); break;
      case wire::Op::EndDoc: a = queue.EndDoc(open); break;
      case wire::Op::Abort: a = queue.Abort(open); break;
      case wire::Op::EnumJobs:
      case wire::Op::GetJob: a = queue.List(*q); break;
      case wire::Op::SetJob: a = queue.Control(*q, peer.uid); break;
      case wire::Op::SetJobInfo: a = queue.SetInfo(*q, peer.uid); break;
      case wire::Op::GetPrinterData: a = PrinterDataFor(*q); break;
    }
    if (!wire::WriteAll(fd, wire::EncodeReply(a))) break;
  }
  queue.Closed(open);
}

struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

std::optional<std::vector<std::vector<std::uint8_t>>> wire::DecodeDataFile(std::span<const std::uint8_t> file) {
  return Chunks(file);
}

fs::path ServiceSocketPath() { return machine::Root() / "spooler.sock"; }

void StopService() { OnSignal(0); }

int RunService(const ServiceOptions& options) {
  SetServiceUse(ServiceUse::InProcess);
  if (!options.root.empty()) machine::SetRoot(options.root);
  const fs::path root = machine::Root();
  const fs::path spool = machine::MapPath(machine::SpoolDirectory());
  std::error_code ec;
  fs::create_directories(spool, ec);
  struct stat rootInfo {};
  if (::stat(root.c_str(), &rootInfo) != 0) return 1;

  // One service per root.
  const int lockFd = ::open((root / "spooler.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "spooler: another service serves %s\n", root.c_str());
    return 2;
  }
  for (auto& [port, file] : options.portFiles) ConnectPort(u"Local Port", port, std::make_shared<FilePort>(file));

  // A stop is taken in hand before anyone can reach the socket: a client that found the service
  // listening may stop it at once.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
  gStop = false;
  gWakeWrite = wake[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const fs::path socketPath = ServiceSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.string().size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "spooler: socket path too long: %s\n", socketPath.c_str());
    return 1;
  }
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  fs::remove(socketPath, ec);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t oldMask = ::umask(0117);  // the socket is born 0660
  const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(oldMask);
  if (!bound || ::chmod(socketPath.c_str(), 0660) != 0 || ::listen(listener, 64) != 0) {
    std::perror("spooler: socket");
    return 1;
  }

  Queue queue(root, spool, rootInfo.st_uid, options.pages);
  queue.Recover();
  // A language monitor in this process reaches the queue directly, as the service's own user.
  const std::uint32_t self = ::geteuid();
  SetLocalQueue([&queue, self](const wire::Request& q) -> wire::Reply {
    switch (q.op) {
      case wire::Op::EnumJobs:
      case wire::Op::GetJob: return queue.List(q);
      case wire::Op::SetJob: return queue.Control(q, self);
      case wire::Op::SetJobInfo: return queue.SetInfo(q, self);
      default: return {ERROR_NOT_SUPPORTED};
    }
  });
  std::thread worker([&] { queue.Work(); });
  std::list<Connection> connections;
  std::fprintf(stdout, "spooler: serving %s\n", root.c_str());
  std::fflush(stdout);

  while (!gStop) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, 500) <= 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    auto& c = connections.emplace_back();
    c.fd = fd;
    c.thread = std::thread([&queue, &c] {
      Serve(queue, c.fd);
      ::shutdown(c.fd, SHUT_RDWR);  // the peer sees the end now; the descriptor closes when reaped
      c.done = true;
    });
  }

  ::close(listener);
  fs::remove(socketPath, ec);
  for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
  for (auto& c : connections) {
    c.thread.join();
    ::close(c.fd);
  }
  queue.Wake();
  worker.join();
  SetLocalQueue({});
  UnloadLanguageMonitors();  // the monitors detach now, while the threads and locks they use still stand
  gWakeWrite = -1;
  ::close(wake[0]);
  ::close(wake[1]);
  ::close(lockFd);
  return 0;
}

int ServiceMain(int argc, char** argv) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else if (arg == "--port-file" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "spooler: --port-file PORT=FILE\n");
        return 64;
      }
      options.portFiles.emplace_back(ToUtf16(spec.substr(0, eq)), spec.substr(eq + 1));
    } else {
      std::fprintf(stderr, "usage: %s [--root DIR] [--port-file PORT=FILE]...\n", argv[0]);
      return 64;
    }
  }
  return RunService(options);
}

}  // namespace tova::spooler
