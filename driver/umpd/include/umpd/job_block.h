// The job block of the spooler-side half (TOVM2UMN), also used in process by the Windows 2000/XP
// driver: it keeps the resources and render-primitive lists of each band, has the band renderer
// TOVM2RDN render a band when its list is complete, compresses the band into the band code and
// writes the printer job stream (job packets, Video_Data blocks, the page-end block "@B").
//
// What it is handed comes from a spool file any user can write, so every band number, width, row
// count and packet length is checked against the job block's limits and the page setup of the sheet
// (KVD_BeginPage) before use. Bands reach the job stream in the sheet's order: a band that goes out
// (a null band, a rendered band, a list to render and print now) must be the sheet's next band and
// fit the rows the page has left. A frame or packet the driver never writes ends the job: every later
// call returns the same fault. A band that cannot be rendered (no renderer, or memory ran out) still
// goes out, blank, so the printer always decodes whole rows at the page's line width; when memory was
// the reason, the sheet's KVD_JCEndPage carries the out-of-memory byte.
//
// The renderer keeps the caller's segments by reference: a frame or band bitmap written into the
// renderer's resource directory is held until its uid is written again or the renderer handle is
// closed; a list is written only after its band bitmap exists and is executed at once.
//
// One thread at a time calls a job block, except RequestAbort, which any thread may call at any time.
// Renderer calls of all job blocks in the process run under one critical section (the renderer keeps
// module-wide state); compression and job-stream writes run outside it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "renderer/hre.h"
#include "umpd/block.h"
#include "umpd/spool_buffer.h"
#include "win/base.h"
#include "win/sync.h"

namespace tova::qpstream {
struct DataFrame;
}

namespace tova::umpd {

inline constexpr std::size_t kBands = 80;              // bands of a sheet the job block keeps
inline constexpr std::size_t kResourcesPerBand = 128;  // stored resources per band between renders
inline constexpr std::uint32_t kMaxBandRows = 512;     // band height limit (the driver uses 104 or 208)
inline constexpr DWORD kRendererOpenFlags = 5;
inline constexpr std::size_t kBandBitmapHeader = 12;  // bitmap resource header in front of a band's bits

enum class JobStatus : std::uint8_t {
  Ok,
  BadStream,    // a frame or packet the driver never writes (error ERROR_INVALID_DATA)
  WriteFailed,  // the job stream could not be written (the spooler's error)
  NoMemory,     // the job block's own buffers could not be allocated
};

struct JobFault {
  JobStatus status = JobStatus::Ok;
  DWORD error = 0;     // Win32 error of the fault
  std::string detail;  // what was wrong, for logs and test messages
};

// The renderer's entry points that the job block uses, bound by name.
struct RendererEntries {
  PFN_hHREOpen open = nullptr;
  PFN_uiHREWrite write = nullptr;
  PFN_uiHREExecute execute = nullptr;
  PFN_uiHREClose close = nullptr;
  bool complete() const { return open && write && execute && close; }
  // The four entry points of a loaded renderer library, by export name; empty for a null library.
  static RendererEntries Bind(HMODULE library);
};

class JobBlock {
 public:
  JobBlock(JobStreamPort& port, CRITICAL_SECTION& rendererLock);
  ~JobBlock();
  JobBlock(const JobBlock&) = delete;
  JobBlock& operator=(const JobBlock&) = delete;

  // Allocates the 32768-byte compression buffer; false when memory runs out.
  bool Init();

  // ---- renderer ---------------------------------------------------------------------------------
  // Loads the renderer library and binds hHREOpen, uiHREWrite, uiHREExecute and uiHREClose by name;
  // without one of them the library is freed again and nothing will be rendered. False then.
  bool LoadRenderer(std::u16string_view path);
  // Binds entry points of a renderer that is already in the process (no library is freed later).
  void UseRenderer(const RendererEntries& entries);
  // Closes an open renderer handle and frees the library.
  void FreeRenderer();
  // Opens a renderer handle with hHREOpen(5) when none is open; false without a renderer or when the
  // renderer has no memory. Band steps open one when they need it.
  bool OpenRendererHandle();
  // Closes the renderer handle; what the renderer held is let go.
  void CloseRendererHandle();
  bool rendererBound() const { return entries_.complete(); }
  bool rendererOpen() const { return handle_ != nullptr; }

  // ---- what the intermediate stream carries ------------------------------------------------------
  // One job packet, written to the job stream: KVD_EndPage is preceded by the page-end block "@B" and
  // a flush; KVD_BeginPage sets the sheet's line bytes and rows; KVD_JCEndPage is followed by a flush.
  JobStatus Command(std::span<const std::uint8_t> packet);
  // The body of a data frame (resource header, list geometry, segment count and segments), whole.
  // Frames without the keep flag are ignored; resources go to their band's table, a list becomes its
  // band's list and the band is rendered (and with the render-now flag compressed) at once.
  JobStatus TakeObject(BlockRef body);
  // A data frame to keep whose body could not be stored for want of memory; `lead` holds its first
  // bytes (up to kObjectLead). A list to print goes out as a blank band.
  JobStatus LostObject(std::span<const std::uint8_t> lead);
  static constexpr std::size_t kObjectLead = 24;
  // An empty band: `storedWidth` is the printable width - 1.
  JobStatus NullBand(std::uint16_t band, std::uint32_t storedWidth, std::uint32_t rows);
  // A band rendered before: its kept bitmap is compressed and freed.
  JobStatus RenderedBand(std::uint16_t band);
  // A page-end marker object: the page-end block, unless the sheet has one already.
  JobStatus PageEndMarker();
  // The sheet ended: the renderer handle is closed and every band of the sheet is let go.
  JobStatus SheetEnd();
  // Writes out the buffered job stream.
  JobStatus Flush();

  // ---- abort and faults --------------------------------------------------------------------------
  // Any thread: from now on the job stream gets nothing (calls still succeed) and nothing is rendered.
  void RequestAbort() { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }
  // On the job's thread after RequestAbort: frees the kept band bitmaps and stored frames.
  void ApplyAbort();
  // Ends the job with a fault (the first fault stays); returns its status.
  JobStatus Fail(JobStatus status, DWORD error, std::string detail);
  JobStatus status() const { return fault_.status; }
  const JobFault& fault() const { return fault_; }
  // Frames and bitmaps held for the renderer's directory (tests).
  std::size_t heldForRenderer() const;

  // What a list frame says about its band (job_block_p.h).
  struct ListShape;

 private:
  struct Sheet {
    bool known = false;  // a KVD_BeginPage set the geometry
    std::uint32_t lineBytes = 0;
    std::uint32_t rows = 0;
    std::uint32_t rowsDone = 0;
    std::uint32_t bandsDone = 0;  // bands of the sheet that went out; the next one must be this band
    bool pageEndSent = false;
    bool outOfMemory = false;
  };
  struct BandRecord {
    BlockRef bitmap;  // kBandBitmapHeader bytes of resource header, then the bits
    // The bitmap's size and the rows of the list it was rendered from (at most its height): they
    // describe the bitmap and change only with it.
    std::uint32_t width = 0, height = 0, lineBytes = 0;
    std::uint16_t bitmapRows = 0;
    std::uint8_t state = 0;
    std::uint16_t slot = 0;
    // Rows of the band's newest list, rendered or not: what a band goes out with when its list was
    // lost or could not be rendered.
    std::uint16_t listRows = 0;
  };
  struct BandTable {
    std::uint16_t count = 0;
    std::array<BlockRef, kResourcesPerBand> resources;
    BlockRef list;
  };
  JobStatus Bad(std::string detail);
  JobStatus WriteStatus();
  JobStatus CheckList(std::uint16_t band, const ListShape& shape);
  void StoreResource(std::uint16_t band, BlockRef body);
  void StoreList(std::uint16_t band, BlockRef body, std::uint8_t flag, const ListShape& shape);
  JobStatus BandStep(std::uint16_t band);
  void WriteResources(std::uint16_t band);
  bool WriteObject(const BlockRef& body);
  bool WriteFrame(const qpstream::DataFrame& frame);
  void WriteBandBitmap(BandRecord& record);
  bool RenderList(std::uint16_t band, BandRecord& record);
  void ClearBand(std::uint16_t band);
  void ClearSheetBands();
  JobStatus SendBand(std::uint16_t band, const std::uint8_t* bits, std::uint32_t lineBytes, std::uint32_t rows);
  JobStatus SendBlankBand(std::uint16_t band, std::uint32_t lineBytes, std::uint32_t rows, bool outOfMemory);
  JobStatus CheckBandRows(std::uint16_t band, std::uint32_t lineBytes, std::uint32_t rows);
  JobStatus SendPageEnd();
  bool BlockOut(std::span<const std::uint8_t> data);

  JobStreamPort* port_;
  CRITICAL_SECTION* lock_;
  std::atomic<bool> aborted_{false};
  SpoolBuffer out_;
  HMODULE library_ = nullptr;
  RendererEntries entries_;
  HANDLE handle_ = nullptr;
  std::array<BandTable, kBands> bands_;
  int mark_ = -1;  // band to render, -1 none
  bool compress_ = false;
  std::array<BandRecord, kBands> records_;
  std::array<BlockRef, 2048> held_;  // what the renderer's directory refers to, by uid
  BlockRef compression_;
  Sheet sheet_;
  JobFault fault_;
  std::vector<FRAMEtag> gather_;
};

// The Win32 error of a status.
DWORD ErrorOf(JobStatus status);

}  // namespace tova::umpd
