// The build's choice of where the document's content goes. The NT 4.0 driver writes it as the
// intermediate stream through the spooler to its spooler-side half; the Windows 2000/XP user-mode
// driver hands the same content straight to an in-process job block (the spooler-side half's job
// block) that renders, compresses and writes the printer job stream itself.
#pragma once

#include <optional>
#include <span>

#include "devdata.h"
#include "qpstream_format.h"

namespace tova::driver {

#if defined(TOVA_OS_W2K)
inline constexpr bool kInProcessJob = true;
#else
inline constexpr bool kInProcessJob = false;
#endif
// Glyphs are downloaded into glyph sets only where the renderer side keeps them across the
// intermediate stream; the user-mode build draws every glyph as a bitmap and never makes a glyph set.
inline constexpr bool kDownloadsGlyphs = !kInProcessJob;

#if defined(TOVA_OS_W2K)
// The in-process job block of a document (user-mode build only). Every call returns false once the
// job has a fault (the job stream could not be written, memory ran out for its buffers); the device
// block's write-failed bit is then set.

// DrvStartDoc: the job block with its renderer loaded from the printer-driver directory's "3"
// folder. False when the block cannot be made.
bool CreateJobBlock(DEVDATA* pdev);
// DrvEndDoc and DrvDisablePDEV: frees the renderer, the compression buffer and the block.
void FreeJobBlock(DEVDATA* pdev);
// One job packet: KVD_BeginData opens a renderer handle when none is open (the band tables cleared
// first); KVD_EndPage sends the page-end block and closes the renderer handle; KVD_JCEndPage flushes.
bool JobCommand(DEVDATA* pdev, std::span<const BYTE> packet);
// One resource or list, the body of what would be a data frame, built in one block.
bool JobObject(DEVDATA* pdev, std::span<const FRAMEtag> segments, std::optional<qpstream::ListGeometry> geometry);
bool JobNullBand(DEVDATA* pdev, WORD band, DWORD storedWidth, DWORD rows);
bool JobRenderedBand(DEVDATA* pdev, WORD band);
// Writes out the job block's buffered job stream.
bool JobFlush(DEVDATA* pdev);
// A reset moves the job block with the document.
void MoveJobBlock(DEVDATA* from, DEVDATA* to);
#endif

}  // namespace tova::driver
