// The in-process job block of the user-mode driver: the content the NT 4.0 driver would write as
// intermediate-stream frames goes straight to the spooler-side half's job block, which renders each
// band with TOVM2RDN, compresses it and writes the printer job stream with WritePrinter on the
// device's printer handle.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "../user_module.h"
#include "../userjob.h"
#include "renderer/hre.h"
#include "umpd/block.h"
#include "umpd/job_block.h"
#include "win/spooler.h"
#include "win/spooler_job.h"

namespace tova::driver {

namespace js = tova::jobstream;
namespace qp = tova::qpstream;
using umpd::BlockRef;
using umpd::JobStatus;

namespace {

// The job stream goes to the spooler as the job's own data (a RAW job) on the printer handle the
// engine gave the device; a short write is a failure.
class PrinterPort final : public umpd::JobStreamPort {
 public:
  explicit PrinterPort(HANDLE printer) : printer_(printer) {}
  bool Write(std::span<const std::uint8_t> bytes, DWORD* error) override {
    DWORD written = 0;
    if (!EngWritePrinter(printer_, const_cast<std::uint8_t*>(bytes.data()), DWORD(bytes.size()), &written)) {
      *error = GetLastError();
      return false;
    }
    if (written != bytes.size()) {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    return true;
  }
  void MoveTo(HANDLE printer) { printer_ = printer; }

 private:
  HANDLE printer_;
};

}  // namespace

// The job block of one document, without the spooler-side job's signature.
struct UserJob {
  explicit UserJob(HANDLE printer) : port(printer), block(port, RendererSection()) {}
  PrinterPort port;
  umpd::JobBlock block;
};

namespace {

// Each job-block call: a fault of the job stops the document as a failed write does.
bool Checked(DEVDATA* pdev, JobStatus status) {
  if (status == JobStatus::Ok) return true;
  pdev->flags |= DF_WRITE_FAILED;
  return false;
}

UserJob* JobOf(DEVDATA* pdev) {
  if (!pdev->jobBlock || (pdev->flags & DF_WRITE_FAILED)) return nullptr;
  return pdev->jobBlock;
}

// The renderer: the printer-driver directory + "\3\TOVM2RDN.DLL".
std::u16string RendererPath() {
  WCHAR dir[260] = {};
  DWORD needed = 0;
  if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(dir), sizeof dir, &needed)) return {};
  dir[std::size(dir) - 1] = 0;
  std::u16string path(dir);
  path += u"\\3\\";
  path += kRendererFileName;
  return path;
}

}  // namespace

bool CreateJobBlock(DEVDATA* pdev) {
  FreeJobBlock(pdev);
  auto* job = new (std::nothrow) UserJob(pdev->printer);
  if (!job) return false;
  if (!job->block.Init()) {
    delete job;
    return false;
  }
  // Without the renderer (or one of its entry points) the document still runs: its bands go out blank.
  if (const std::u16string path = RendererPath(); !path.empty()) job->block.LoadRenderer(path);
  job->block.OpenRendererHandle();
  pdev->jobBlock = job;
  return true;
}

void FreeJobBlock(DEVDATA* pdev) {
  UserJob* job = std::exchange(pdev->jobBlock, nullptr);
  if (!job) return;
  job->block.SheetEnd();
  job->block.FreeRenderer();
  delete job;
}

void MoveJobBlock(DEVDATA* from, DEVDATA* to) {
  if (from == to) return;
  FreeJobBlock(to);
  to->jobBlock = std::exchange(from->jobBlock, nullptr);
  if (to->jobBlock) to->jobBlock->port.MoveTo(to->printer);
}

bool JobCommand(DEVDATA* pdev, std::span<const BYTE> packet) {
  UserJob* job = JobOf(pdev);
  if (!job) return false;
  umpd::JobBlock& b = job->block;
  const WORD kind = packet.size() >= js::kHeadSize ? LoadLe16(packet.data() + js::kHeadKind) : 0;
  if (kind == js::KVD_BEGIN_DATA && !b.rendererOpen()) {
    b.SheetEnd();  // the band tables start empty
    b.OpenRendererHandle();
  }
  if (!Checked(pdev, b.Command(packet))) return false;
  // The page-end block went out with KVD_EndPage: the sheet's renderer handle closes and its bands go.
  if (kind == js::KVD_END_PAGE) return Checked(pdev, b.SheetEnd());
  return true;
}

bool JobObject(DEVDATA* pdev, std::span<const FRAMEtag> segments, std::optional<qp::ListGeometry> geometry) {
  UserJob* job = JobOf(pdev);
  if (!job) return false;
  const std::optional<qp::DataFrameLead> lead = qp::EncodeDataFrameLead(segments, geometry);
  if (!lead) return false;
  // The body: the lead without its frame head, then each further segment with its length word.
  const std::span<const std::uint8_t> leadBody = lead->span().subspan(qp::kHeadSize);
  std::size_t size = leadBody.size();
  for (const FRAMEtag& s : segments.subspan(1)) size += 2 + s.length;
  BlockRef body = BlockRef::Allocate(size, false);
  if (!body)
    return Checked(pdev, job->block.LostObject(leadBody.first(std::min(leadBody.size(), job->block.kObjectLead))));
  std::uint8_t* at = body.data();
  std::memcpy(at, leadBody.data(), leadBody.size());
  at += leadBody.size();
  for (const FRAMEtag& s : segments.subspan(1)) {
    StoreLe16(at, s.length);
    std::memcpy(at + 2, s.data, s.length);
    at += 2 + s.length;
  }
  return Checked(pdev, job->block.TakeObject(std::move(body)));
}

bool JobNullBand(DEVDATA* pdev, WORD band, DWORD storedWidth, DWORD rows) {
  UserJob* job = JobOf(pdev);
  return job && Checked(pdev, job->block.NullBand(band, storedWidth, rows));
}

bool JobRenderedBand(DEVDATA* pdev, WORD band) {
  UserJob* job = JobOf(pdev);
  return job && Checked(pdev, job->block.RenderedBand(band));
}

bool JobFlush(DEVDATA* pdev) {
  UserJob* job = JobOf(pdev);
  return job && Checked(pdev, job->block.Flush());
}

}  // namespace tova::driver
