// The job block: packets, band frames, the renderer binding and the job stream.
#include "umpd/job_block.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "bandcode.h"
#include "job_block_p.h"
#include "jobstream_format.h"
#include "qpstream_format.h"
#include "win/module.h"

namespace tova::umpd {

namespace js = tova::jobstream;
namespace qp = tova::qpstream;
namespace bc = tova::bandcode;

namespace {

// Every fault of a job passes through here, so one breakpoint finds where jobs start failing.
[[gnu::noinline]] void NoteFault(const JobFault& fault) { asm volatile("" : : "r"(&fault) : "memory"); }

}  // namespace

// Gives the default error code for a status, used by Fail when its caller passes zero.
DWORD ErrorOf(JobStatus status) {
  switch (status) {
    case JobStatus::Ok: return ERROR_SUCCESS;
    case JobStatus::BadStream: return ERROR_INVALID_DATA;
    case JobStatus::WriteFailed: return ERROR_WRITE_FAULT;
    case JobStatus::NoMemory: return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_INVALID_FUNCTION;
}

JobBlock::JobBlock(JobStreamPort& port, CRITICAL_SECTION& rendererLock)
    : port_(&port), lock_(&rendererLock), out_(port, aborted_) {}

// Closes the renderer handle before the lists and bitmaps of the bands are dropped.
JobBlock::~JobBlock() {
  FreeRenderer();
  ClearSheetBands();
}

// Must succeed before any band is sent, because SendBand and SendBlankBand hand this buffer to the
// compressor without checking it.
bool JobBlock::Init() {
  out_.Init();
  compression_ = BlockRef::Allocate(bc::kOutputBufferSize, false);
  return bool(compression_);
}

// The first fault sticks. After Fail(WriteFailed, 0) the job holds ERROR_WRITE_FAULT, and a later
// Fail(BadStream, ...) changes nothing and still returns WriteFailed. An Ok status records
// nothing.
JobStatus JobBlock::Fail(JobStatus status, DWORD error, std::string detail) {
  if (fault_.status == JobStatus::Ok && status != JobStatus::Ok) {
    fault_ = JobFault{status, error ? error : ErrorOf(status), std::move(detail)};
    NoteFault(fault_);
  }
  return fault_.status;
}

JobStatus JobBlock::Bad(std::string detail) {
  return Fail(JobStatus::BadStream, ERROR_INVALID_DATA, std::move(detail));
}

// Called after writing: turns a failure kept by the output into the job's fault, so callers need
// not test each write.
JobStatus JobBlock::WriteStatus() {
  if (out_.failed()) return Fail(JobStatus::WriteFailed, out_.error(), "the job stream could not be written");
  return fault_.status;
}

// ---- renderer binding ------------------------------------------------------------------------------

RendererEntries RendererEntries::Bind(HMODULE library) {
  // A missing export leaves its pointer null; the callers use complete() to refuse a partial set.
  RendererEntries e;
  if (!library) return e;
  e.open = reinterpret_cast<PFN_hHREOpen>(GetProcAddress(library, "hHREOpen"));
  e.write = reinterpret_cast<PFN_uiHREWrite>(GetProcAddress(library, "uiHREWrite"));
  e.execute = reinterpret_cast<PFN_uiHREExecute>(GetProcAddress(library, "uiHREExecute"));
  e.close = reinterpret_cast<PFN_uiHREClose>(GetProcAddress(library, "uiHREClose"));
  return e;
}

bool JobBlock::LoadRenderer(std::u16string_view path) {
  // The old renderer goes first, so a failed load leaves the job with none rather than with the
  // previous one.
  FreeRenderer();
  // LoadLibraryW needs a terminated string, which a view does not promise.
  const std::u16string name(path);
  HMODULE lib = LoadLibraryW(name.c_str());
  if (!lib) return false;
  const RendererEntries e = RendererEntries::Bind(lib);
  if (!e.complete()) {
    FreeLibrary(lib);
    return false;
  }
  library_ = lib;
  entries_ = e;
  return true;
}

// No module is recorded here, so FreeRenderer clears these entries without unloading anything; the
// caller keeps their code loaded.
void JobBlock::UseRenderer(const RendererEntries& entries) {
  FreeRenderer();
  if (entries.complete()) entries_ = entries;
}

void JobBlock::FreeRenderer() {
  // Closing calls through entries_ into the library, so it has to come before the entries are
  // cleared and the module is unloaded.
  CloseRendererHandle();
  entries_ = {};
  if (library_) FreeLibrary(std::exchange(library_, nullptr));
}

// Safe to repeat: an open handle is kept, which lets both the start of the document and each start
// of a page call it.
bool JobBlock::OpenRendererHandle() {
  if (handle_) return true;
  if (!entries_.complete()) return false;
  RendererLock lock(*lock_);
  handle_ = entries_.open(kRendererOpenFlags);
  return handle_ != nullptr;
}

void JobBlock::CloseRendererHandle() {
  if (handle_) {
    RendererLock lock(*lock_);
    entries_.close(std::exchange(handle_, nullptr));
  }
  // These blocks stay referenced until the renderer's handle is closed, and are released even when
  // no handle was open.
  for (BlockRef& b : held_) b.reset();
}

std::size_t JobBlock::heldForRenderer() const {
  return std::size_t(std::count_if(held_.begin(), held_.end(), [](const BlockRef& b) { return bool(b); }));
}

// ---- job packets -----------------------------------------------------------------------------------

JobStatus JobBlock::Command(std::span<const std::uint8_t> packet) {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  if (packet.size() < js::kHeadSize) return Bad("job packet shorter than its head");
  const std::uint16_t kind = LoadLe16(packet.data() + js::kHeadKind);
  const std::uint16_t length = LoadLe16(packet.data() + js::kHeadLength);
  // The length word must match the frame exactly, so one frame cannot carry a partial packet or
  // two packets.
  if (length != packet.size())
    return Bad("job packet " + std::string(js::KindName(kind)) + " with length word " + std::to_string(length) +
               " in a frame of " + std::to_string(packet.size()));
  // Video data is refused as a command because band data gets its head in BlockOut, after the band
  // checks. Other kinds must have the fixed length of their kind.
  if (kind == js::KVD_VIDEO_DATA || js::FixedLength(kind) != length)
    return Bad("job packet of kind " + std::to_string(kind) + " and length " + std::to_string(length));

  switch (kind) {
    case js::KVD_BEGIN_PAGE: {
      const auto setup = js::DecodeBeginPage(packet);
      if (!setup || setup->line_bytes == 0 || setup->line_bytes % 4 != 0 || setup->line_bytes > bc::kMaxLineBytes)
        return Bad("page setup with " + std::to_string(setup ? setup->line_bytes : 0) + " bytes per line");
      // Replaces the whole sheet record, so the band and row counts, the page-end mark and the
      // out-of-memory mark start over with the page.
      sheet_ = Sheet{.known = true, .lineBytes = setup->line_bytes, .rows = setup->Rows()};
      break;
    }
    case js::KVD_END_PAGE:
      // The end of the band data must precede this packet in the job stream. It is sent here
      // unless PageEndMarker has already done so; the packet itself follows after the switch.
      if (!sheet_.pageEndSent && SendPageEnd() != JobStatus::Ok) return fault_.status;
      sheet_.known = false;
      sheet_.pageEndSent = false;
      break;
    case js::KVD_JC_END_PAGE:
      // KVD_END_PAGE leaves outOfMemory set, so the mark is still there for this packet. The
      // packet is copied, only its out-of-memory byte is forced to 1, and the mark is cleared so
      // that it is reported once.
      if (sheet_.outOfMemory) {
        std::array<std::uint8_t, js::jc_end_page::kSize> p = js::EncodeJCEndPage(1);
        std::memcpy(p.data(), packet.data(), p.size());
        p[js::jc_end_page::kOutOfMemory] = 1;
        sheet_.outOfMemory = false;
        out_.Write(p);
      } else {
        out_.Write(packet);
      }
      out_.Flush();
      return WriteStatus();
    default: break;
  }
  out_.Write(packet);
  return WriteStatus();
}

// ---- band data -------------------------------------------------------------------------------------

bool JobBlock::BlockOut(std::span<const std::uint8_t> data) {
  // An empty block writes no head and counts as success. Otherwise the head with the data's size
  // goes first, and a failed head write keeps the data back.
  if (data.empty()) return true;
  const auto head = js::EncodeVideoDataHead(data.size());
  return out_.Write(head) && out_.Write(data);
}

// Bands must come in order, with the page's line width and within its remaining rows. With 100
// rows on the page and 96 done, a band of 4 passes and one of 5 is refused. The subtraction cannot
// wrap, because rowsDone grows only by row counts that passed here.
JobStatus JobBlock::CheckBandRows(std::uint16_t band, std::uint32_t lineBytes, std::uint32_t rows) {
  if (!sheet_.known) return Bad("band data outside a page");
  if (band != sheet_.bandsDone)
    return Bad("band " + std::to_string(band) + " where band " + std::to_string(sheet_.bandsDone) +
               " of the page comes next");
  if (lineBytes != sheet_.lineBytes)
    return Bad("band of " + std::to_string(lineBytes) + " bytes per line on a page of " +
               std::to_string(sheet_.lineBytes));
  if (rows == 0 || rows > sheet_.rows - sheet_.rowsDone)
    return Bad("band of " + std::to_string(rows) + " rows with " + std::to_string(sheet_.rows - sheet_.rowsDone) +
               " rows left on the page");
  return JobStatus::Ok;
}

// Expects bits to hold lineBytes * rows bytes. The compressor passes its output block by block to
// the sink; a write that fails there is picked up by WriteStatus at the end.
JobStatus JobBlock::SendBand(std::uint16_t band, const std::uint8_t* bits, std::uint32_t lineBytes,
                             std::uint32_t rows) {
  if (CheckBandRows(band, lineBytes, rows) != JobStatus::Ok) return fault_.status;
  auto sink = [this](std::span<const std::uint8_t> block) { return BlockOut(block); };
  const bc::BandResult r = bc::KVD_Compress(sink, bits, compression_.bytes(), lineBytes, rows);
  if (r.status == bc::Status::BadArguments) return Bad("band the compressor refused");
  sheet_.rowsDone += rows;
  ++sheet_.bandsDone;
  return WriteStatus();
}

// Advances the page just as SendBand does, so the next band's number and the rows left stay right
// when there is no bitmap. outOfMemory is only ever set here, so a later good band does not hide
// the loss.
JobStatus JobBlock::SendBlankBand(std::uint16_t band, std::uint32_t lineBytes, std::uint32_t rows, bool outOfMemory) {
  if (CheckBandRows(band, lineBytes, rows) != JobStatus::Ok) return fault_.status;
  if (outOfMemory) sheet_.outOfMemory = true;
  auto sink = [this](std::span<const std::uint8_t> block) { return BlockOut(block); };
  if (bc::Null_Band(sink, compression_.bytes(), lineBytes, rows) == bc::Status::BadArguments)
    return Bad("empty band the compressor refused");
  sheet_.rowsDone += rows;
  ++sheet_.bandsDone;
  return WriteStatus();
}

JobStatus JobBlock::SendPageEnd() {
  auto sink = [this](std::span<const std::uint8_t> block) { return BlockOut(block); };
  bc::Compress_PageEnd(sink);
  out_.Flush();
  // Keeps the page end from being sent twice when both the marker frame and KVD_END_PAGE arrive.
  sheet_.pageEndSent = true;
  return WriteStatus();
}

JobStatus JobBlock::NullBand(std::uint16_t band, std::uint32_t storedWidth, std::uint32_t rows) {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  if (band >= kBands) return Bad("null band " + std::to_string(band));
  if (storedWidth >= 8 * bc::kMaxLineBytes) return Bad("null band width " + std::to_string(storedWidth));
  if (rows > kMaxBandRows) return Bad("null band of " + std::to_string(rows) + " rows");
  // Returns before the order and row checks: the page's counts stop advancing after an abort, so
  // later bands would otherwise look out of order.
  if (aborted()) return JobStatus::Ok;  // the job stream gets nothing more
  return SendBlankBand(band, qp::NullBandLineBytes(storedWidth), rows, false);
}

JobStatus JobBlock::RenderedBand(std::uint16_t band) {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  if (band >= kBands) return Bad("rendered band " + std::to_string(band));
  if (aborted()) return JobStatus::Ok;  // its bitmap is gone
  BandRecord& r = records_[band];
  // The kept bitmap goes out with its own rows, also when a newer list of the band was lost or could
  // not be rendered (the sheet then says it ran out of memory).
  if (r.bitmap) {
    // Moved out of the record, so the bitmap is freed when this call returns and cannot be sent a
    // second time.
    BlockRef bitmap = std::move(r.bitmap);
    return SendBand(band, bitmap.data() + kBandBitmapHeader, r.lineBytes, r.bitmapRows);
  }
  if (r.listRows == 0) return Bad("rendered band " + std::to_string(band) + " that has no list");
  // Its rendering was lost (no renderer, or memory ran out).
  return SendBlankBand(band, sheet_.lineBytes, r.listRows, entries_.complete());
}

JobStatus JobBlock::PageEndMarker() {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  return sheet_.pageEndSent ? JobStatus::Ok : SendPageEnd();
}

// Runs even when the job has a fault, so the handle and the band memory are released in any case.
JobStatus JobBlock::SheetEnd() {
  CloseRendererHandle();
  ClearSheetBands();
  return fault_.status;
}

JobStatus JobBlock::Flush() {
  if (fault_.status != JobStatus::Ok) return fault_.status;
  out_.Flush();
  return WriteStatus();
}

// Call it with the job's lock held: it frees lists and bitmaps that a write in progress may be
// using, which is why requesting an abort is a separate step.
void JobBlock::ApplyAbort() {
  if (aborted()) ClearSheetBands();
}

// Drops the band's resources and list but not its record, so a rendered bitmap waiting in records_
// survives.
void JobBlock::ClearBand(std::uint16_t band) {
  BandTable& t = bands_[band];
  for (std::size_t i = 0; i < t.count; ++i) t.resources[i].reset();
  t.count = 0;
  t.list.reset();
}

void JobBlock::ClearSheetBands() {
  for (std::uint16_t b = 0; b < kBands; ++b) {
    ClearBand(b);
    records_[b] = BandRecord{};
  }
  mark_ = -1;
  compress_ = false;
}

}  // namespace tova::umpd
