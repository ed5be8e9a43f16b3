// The user-mode driver's page output: the in-process job block. The content the NT 4.0 driver would
// write as intermediate-stream frames goes straight to the spooler-side half's job block, which
// renders each band with TOVM2RDN, compresses it and writes the printer job stream with WritePrinter
// on the device's printer handle. A document's job block is made at its start and kept in the device
// block; once the job has a fault (the job stream could not be written, memory ran out for its
// buffers) every call returns false and the device block's write-failed bit is set.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "device/user_module.h"
#include "page_output.h"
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

// The open document's job block, null when there is none or it has failed.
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

// Frees the renderer, the compression buffer and the block.
void FreeJobBlock(DEVDATA* pdev) {
  UserJob* job = std::exchange(pdev->jobBlock, nullptr);
  if (!job) return;
  job->block.SheetEnd();
  job->block.FreeRenderer();
  delete job;
}

class JobOutput final : public PageOutput {
 public:
  // The job block with its renderer loaded from the printer-driver directory's "3" folder.
  bool OpenDocument(DEVDATA* pdev) const override {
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

  void StartDocument(DEVDATA*) const override {}

  // Writes out the job block's buffered job stream, then frees the block.
  void EndDocument(DEVDATA* pdev) const override {
    if (UserJob* job = JobOf(pdev)) Checked(pdev, job->block.Flush());
    FreeJobBlock(pdev);
  }

  void DropDocument(DEVDATA* pdev) const override { FreeJobBlock(pdev); }

  void MoveDocument(DEVDATA* from, DEVDATA* to) const override {
    if (from == to) return;
    FreeJobBlock(to);
    to->jobBlock = std::exchange(from->jobBlock, nullptr);
    if (to->jobBlock) to->jobBlock->port.MoveTo(to->printer);
  }

  // KVD_BeginData opens a renderer handle when none is open (the band tables cleared first);
  // KVD_EndPage sends the page-end block and closes the renderer handle; KVD_JCEndPage flushes.
  bool Command(DEVDATA* pdev, std::span<const BYTE> packet) const override {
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

  // The page's bitmaps travel with their bands; nothing more goes to the job block.
  bool PageResource(DEVDATA*, std::span<const FRAMEtag>, DWORD) const override { return true; }

  // The body of what would be a data frame, built in one block.
  bool BandObject(DEVDATA* pdev, std::span<const FRAMEtag> segments,
                  std::optional<qp::ListGeometry> geometry) const override {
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

  bool NullBand(DEVDATA* pdev, WORD band, DWORD storedWidth, DWORD rows) const override {
    UserJob* job = JobOf(pdev);
    return job && Checked(pdev, job->block.NullBand(band, storedWidth, rows));
  }

  bool RenderedBand(DEVDATA* pdev, WORD band) const override {
    UserJob* job = JobOf(pdev);
    return job && Checked(pdev, job->block.RenderedBand(band));
  }

  // The sheet ends with KVD_EndPage; the copy count travels in the job packets.
  bool SheetEnd(DEVDATA* pdev) const override { return !(pdev->flags & DF_WRITE_FAILED); }
  bool CopyCount(DEVDATA* pdev, WORD) const override { return !(pdev->flags & DF_WRITE_FAILED); }
  // Nothing is buffered in the device block: the job block writes its stream at KVD_JCEndPage.
  bool Flush(DEVDATA* pdev) const override { return !(pdev->flags & DF_WRITE_FAILED); }
};

}  // namespace

const PageOutput& JobBlockOutput() {
  static constexpr JobOutput kOutput;
  return kOutput;
}

}  // namespace tova::driver
