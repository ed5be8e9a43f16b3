// TOVM2UMN's exports: the DrvSpl entry points that the spooler calls for each job of an NT 4.0
// printer. The one edge where the job block's typed results become BOOL and the thread's last error;
// every export runs through the layer's guard. Job handles live in the layer's handle table.
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <type_traits>

#include "renderer/hre.h"
#include "umpd/job_block.h"
#include "umpd/qp_parser.h"
#include "win/export.h"
#include "win/handles.h"
#include "win/memory.h"
#include "win/spooler.h"
#include "win/spooler_job.h"
#include "win/spooler_umpd.h"
#include "win/sync.h"

namespace {

using namespace tova::umpd;

constexpr std::size_t kDriverDirectoryBytes = 520;

// Job flags.
constexpr DWORD kFlagCreated = 0x1;
constexpr DWORD kFlagEnded = 0x2;
constexpr DWORD kFlagAborted = 0x4;
constexpr DWORD kFlagIncomplete = 0x10;

// Process-wide: every renderer write and execution of every job runs inside it, since the renderer
// keeps its execution state in module-wide variables. Created when the library is loaded.
CRITICAL_SECTION UmpdSection;
struct ModuleLife {
  ModuleLife() { InitializeCriticalSection(&UmpdSection); }
  ~ModuleLife() { DeleteCriticalSection(&UmpdSection); }
} moduleLife;

// The job stream goes to the spooler with WritePrinter on the job's printer handle; a short write is
// a failure.
class PrinterPort final : public JobStreamPort {
 public:
  explicit PrinterPort(HANDLE printer) : printer_(printer) {}
  bool Write(std::span<const std::uint8_t> bytes, DWORD* error) override {
    DWORD written = 0;
    if (!WritePrinter(printer_, const_cast<std::uint8_t*>(bytes.data()), DWORD(bytes.size()), &written)) {
      *error = GetLastError();
      return false;
    }
    if (written != bytes.size()) {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    return true;
  }

 private:
  HANDLE printer_;
};

// The job block of one job, in fixed global memory; its handle is one of the layer's handle table.
struct UmpdJob final : tova::HandleObject {
  explicit UmpdJob(HANDLE p) : printer(p), port(p), block(port, UmpdSection), parser(block) {}
  HANDLE printer;
  DWORD flags = kFlagCreated;
  std::mutex lock;  // one call at a time; an abort waits here for a write in progress
  PrinterPort port;
  JobBlock block;
  QpParser parser;
};

void DestroyJob(UmpdJob* job) {
  job->~UmpdJob();
  GlobalFree(job);
}

// The live job of a handle, held for the length of a call; null for a closed, stale, forged or
// foreign handle.
std::shared_ptr<UmpdJob> Find(HANDLE handle) { return tova::LookupHandleAs<UmpdJob>(handle); }

// Every failure of the exports passes through here.
template <class T>
[[gnu::noinline]] T Failed(DWORD error, T result) {
  return tova::Fail(error, result);
}

BOOL ToBool(const JobBlock& block) {
  return block.status() == JobStatus::Ok ? TRUE : Failed(block.fault().error, FALSE);
}

// An export's body `f` run on the live job of `handle`, one call at a time: FALSE with
// ERROR_INVALID_HANDLE for a bad handle.
template <class F>
BOOL OnJob(HANDLE handle, F&& f) {
  return tova::Guarded(FALSE, [&] {
    auto job = Find(handle);
    if (!job) return Failed(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard g(job->lock);
    return f(*job);
  });
}

// The renderer: the printer-driver directory + "\2\TOVM2RDN.DLL".
void LoadRenderer(JobBlock& block) {
  WCHAR dir[kDriverDirectoryBytes / sizeof(WCHAR)] = {};
  DWORD needed = 0;
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed)) return;
  dir[std::size(dir) - 1] = 0;
  std::u16string path(dir);
  path += u"\\2\\";
  path += kRendererFileName;
  block.LoadRenderer(path);
}

void UpdateFlags(UmpdJob& job) {
  job.flags = (job.flags & ~(kFlagIncomplete | kFlagAborted)) | (job.parser.InsideFrame() ? kFlagIncomplete : 0) |
              (job.block.aborted() ? kFlagAborted : 0);
}

}  // namespace

// Null with ERROR_NOT_ENOUGH_MEMORY when the job block or its compression buffer cannot be allocated.
// Without the renderer (or one of its entry points) the job still runs: nothing is rendered.
TOVA_EXPORT HANDLE WINAPI DrvSplStartDoc(HANDLE printer, DWORD jobId) noexcept {
  (void)jobId;
  return tova::Guarded(HANDLE(nullptr), [&] {
    void* mem = GlobalAlloc(GPTR, sizeof(UmpdJob));
    if (!mem) return Failed(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    std::shared_ptr<UmpdJob> job(new (mem) UmpdJob(printer), DestroyJob);
    if (!job->block.Init()) return Failed(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    LoadRenderer(job->block);
    job->block.OpenRendererHandle();
    HANDLE h = tova::InsertHandle(std::move(job));
    return h ? h : Failed(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
  });
}

// Opens a renderer handle when none is open. FALSE with ERROR_INVALID_HANDLE for a bad job handle.
TOVA_EXPORT BOOL WINAPI DrvSplStartPage(HANDLE handle) noexcept {
  return OnJob(handle, [](UmpdJob& job) {
    if (!(job.flags & kFlagEnded)) job.block.OpenRendererHandle();
    return TRUE;
  });
}

// Flushes the job stream. FALSE with the job's error once the job has a fault (a write that failed
// or was short, or an intermediate stream the driver never writes).
TOVA_EXPORT BOOL WINAPI DrvSplEndPage(HANDLE handle) noexcept {
  return OnJob(handle, [](UmpdJob& job) {
    job.block.ApplyAbort();
    job.block.Flush();
    return ToBool(job.block);
  });
}

// Parses the bytes (any cut of the stream); *written = size when they were taken. FALSE with
// ERROR_INVALID_PARAMETER for a null buffer (*written still = size), ERROR_INVALID_HANDLE for a bad
// handle or after DrvSplEndDoc, ERROR_INVALID_DATA for a frame the driver never writes, the
// spooler's error (ERROR_WRITE_FAULT for a short write) when the job stream could not be written;
// *written = 0 then, and every later write fails the same way. After DrvSplAbort writes succeed and
// nothing reaches the job stream.
TOVA_EXPORT BOOL WINAPI DrvSplWritePrinter(HANDLE handle, LPVOID data, DWORD size, LPDWORD written) noexcept {
  return tova::Guarded(FALSE, [&] {
    auto job = Find(handle);
    if (!job) {
      if (written) *written = 0;
      return Failed(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!data) {
      if (written) *written = size;
      return Failed(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::lock_guard g(job->lock);
    if (written) *written = 0;
    if (job->flags & kFlagEnded) return Failed(ERROR_INVALID_HANDLE, FALSE);
    try {
      job->block.ApplyAbort();
      job->parser.Write({static_cast<const std::uint8_t*>(data), size});
    } catch (const std::bad_alloc&) {
      // The job ends with the fault, so every later write fails the same way.
      job->block.Fail(JobStatus::NoMemory, ERROR_NOT_ENOUGH_MEMORY, "out of memory while parsing");
    }
    UpdateFlags(*job);
    if (job->block.status() != JobStatus::Ok) return ToBool(job->block);
    if (written) *written = size;
    return TRUE;
  });
}

// Flushes the job stream, closes the renderer handle and frees the renderer. FALSE with the job's
// error when the job has a fault, or ERROR_INVALID_DATA when the stream ended inside a frame.
TOVA_EXPORT BOOL WINAPI DrvSplEndDoc(HANDLE handle) noexcept {
  return OnJob(handle, [](UmpdJob& job) {
    if (job.flags & kFlagEnded) return TRUE;
    job.block.ApplyAbort();
    if (job.parser.InsideFrame())
      job.block.Fail(JobStatus::BadStream, ERROR_INVALID_DATA,
                     "intermediate stream ends inside the frame at byte " + std::to_string(job.parser.frameOffset()));
    job.block.Flush();
    job.block.SheetEnd();
    job.block.FreeRenderer();
    job.flags |= kFlagEnded;
    UpdateFlags(job);
    return ToBool(job.block);
  });
}

// The handle is dead at once; the job block is freed with everything it holds once a call in
// progress on another thread has returned.
TOVA_EXPORT BOOL WINAPI DrvSplClose(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&] {
    std::shared_ptr<UmpdJob> job = tova::CloseHandleAs<UmpdJob>(handle);
    if (!job) return Failed(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard g(job->lock);  // waits for a call in progress on another thread
    return TRUE;
  });
}

// Any thread, any time: the job stream gets nothing more and the kept band bitmaps are freed.
TOVA_EXPORT BOOL WINAPI DrvSplAbort(HANDLE handle) noexcept {
  return tova::Guarded(FALSE, [&] {
    auto job = Find(handle);
    if (!job) return Failed(ERROR_INVALID_HANDLE, FALSE);
    job->block.RequestAbort();  // a write in progress stops writing at once
    std::lock_guard g(job->lock);
    job->block.ApplyAbort();
    UpdateFlags(*job);
    return TRUE;
  });
}

static_assert(std::is_convertible_v<decltype(&DrvSplStartDoc), PFN_DrvSplStartDoc>);
static_assert(std::is_convertible_v<decltype(&DrvSplStartPage), PFN_DrvSplStartPage>);
static_assert(std::is_convertible_v<decltype(&DrvSplEndPage), PFN_DrvSplEndPage>);
static_assert(std::is_convertible_v<decltype(&DrvSplWritePrinter), PFN_DrvSplWritePrinter>);
static_assert(std::is_convertible_v<decltype(&DrvSplEndDoc), PFN_DrvSplEndDoc>);
static_assert(std::is_convertible_v<decltype(&DrvSplClose), PFN_DrvSplClose>);
static_assert(std::is_convertible_v<decltype(&DrvSplAbort), PFN_DrvSplAbort>);
