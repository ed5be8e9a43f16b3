// Where a document's content goes. The NT 4.0 driver writes it as the intermediate stream through the
// spooler to its spooler-side half (stream_output.cpp); the Windows 2000/XP user-mode driver hands the
// same content straight to an in-process job block that renders, compresses and writes the printer
// job stream itself (job_output.cpp). The output is chosen once, when the device is enabled, and
// kept in the device block; every write of the document flow, the sheet and the resource store goes
// through it.
//
// Every call returns false once the output has failed (a write failed, or the job block has a fault);
// the device block's write-failed bit is then set.
#pragma once

#include <optional>
#include <span>

#include "devdata.h"
#include "qpstream_format.h"

namespace tova::driver {

class PageOutput {
 public:
  // ---- the document ----
  // DrvStartDoc, before the document's store is made: false when the document cannot start.
  virtual bool OpenDocument(DEVDATA* pdev) const = 0;
  // DrvStartDoc, once the store is made: the document's first page start.
  virtual void StartDocument(DEVDATA* pdev) const = 0;
  // DrvEndDoc, after the job end: what is still buffered goes out and the document is let go.
  virtual void EndDocument(DEVDATA* pdev) const = 0;
  // DrvDisablePDEV: a document never ended is let go without writing more.
  virtual void DropDocument(DEVDATA* pdev) const = 0;
  // A reset moves the open document to another device block.
  virtual void MoveDocument(DEVDATA* from, DEVDATA* to) const = 0;

  // ---- content ----
  // One job packet (a KVD_ command), at most qpstream::kMaxCommandPacket bytes.
  virtual bool Command(DEVDATA* pdev, std::span<const BYTE> packet) const = 0;
  // A resource the sheet sends for the whole page (a bitmap of the page): its segments (entry 0 its
  // header), `size` bytes in all.
  virtual bool PageResource(DEVDATA* pdev, std::span<const FRAMEtag> segments, DWORD size) const = 0;
  // A resource or a list sent with a band: its segments, and for a list the band's geometry.
  virtual bool BandObject(DEVDATA* pdev, std::span<const FRAMEtag> segments,
                          std::optional<qpstream::ListGeometry> geometry) const = 0;
  // A band nobody drew on, of `rows` rows of the stored width.
  virtual bool NullBand(DEVDATA* pdev, WORD band, DWORD storedWidth, DWORD rows) const = 0;
  // A band whose rendered bitmap stands as it is.
  virtual bool RenderedBand(DEVDATA* pdev, WORD band) const = 0;
  // The sheet's end, with the document's copy count.
  virtual bool SheetEnd(DEVDATA* pdev) const = 0;
  // A new copy count for the sheets still to come.
  virtual bool CopyCount(DEVDATA* pdev, WORD copies) const = 0;
  // Writes out what is buffered.
  virtual bool Flush(DEVDATA* pdev) const = 0;

 protected:
  ~PageOutput() = default;
};

// The two outputs. The job block exists in the user-mode driver only.
const PageOutput& IntermediateStreamOutput();
const PageOutput& JobBlockOutput();

// DrvEnablePDEV: the output of this build's driver.
const PageOutput& ChoosePageOutput();

// The device block's output. A device block filled without enable (as tests do) writes the
// intermediate stream.
inline const PageOutput& OutputOf(const DEVDATA* pdev) {
  return pdev->output ? *pdev->output : IntermediateStreamOutput();
}

}  // namespace tova::driver
