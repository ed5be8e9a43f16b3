// One page of job-stream packets as the language monitor hands it to the engine (the page buffer),
// how it is checked and normalised (band data re-packed into chunks, blank pages synthesised,
// landscape pages turned upright), and the page-content fields of the record that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "jobstream_format.h"
#include "page_memory.h"
#include "win/base.h"

namespace tova::engine {

// Error of a malformed page buffer and of band data a transform cannot decode.
inline constexpr DWORD kPageBadData = 0x20000004;
// Error of a transform request for a resolution code that cannot be lowered.
inline constexpr DWORD kPageCannotLower = 0x2000000B;

// The band-data chunk limits: one set, used by re-packing, blank pages and the coder.
namespace chunk {
inline constexpr std::size_t kHeadSize = jobstream::kHeadSize;
// The largest chunk, head included (a printer's chunk buffer): no re-packed or synthesised chunk is
// larger.
inline constexpr std::size_t kBufferSize = 32516;
// Re-packing appends a block to the open chunk while the two lengths, heads counted, stay at most this.
inline constexpr std::size_t kFillLimit = 0x7F00;
// The largest Video_Data block (head included) re-packing takes: it must fit an empty chunk.
inline constexpr std::size_t kMaxBlock = kFillLimit - kHeadSize;
// The coder of rebuilt pages closes a chunk after the line during which its data exceeded this.
inline constexpr std::size_t kCodedDataLimit = 32510;
static_assert(kFillLimit - kHeadSize <= kBufferSize);
}  // namespace chunk

// Reserved size of every page buffer (the language monitor's and the transforms' new pages).
inline constexpr std::size_t kPageReserveSize = 6u << 20;
// Units of KVD_BeginPage bytes 4-5 (band data size).
inline constexpr unsigned kBandDataUnitShift = 15;

// {u8 engine paper code, three bytes 0, u16 page width, u16 page height}, width and height at the
// lowest resolution.
struct PaperKey {
  std::uint8_t paperCode = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PaperKey&) const = default;
};

enum class TransformState : std::uint8_t { None, Requested, Done };
inline constexpr DWORD kTransformLowerResolution = 1;

// The page-content fields of a queued page. Positions are offsets from `buffer`, so they stay right
// when a transform hands the page a new buffer.
struct PageObject {
  std::uint32_t firstPage = 0;  // the key of the page's memory requests
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;       // bytes of the page, up to the end of its KVD_JCEndPage
  std::size_t committed = 0;  // bytes committed from `buffer` on (at least `size`)

  std::size_t pageInfo = 0;    // KVD_PageInfo
  std::size_t beginPage = 0;   // KVD_BeginPage
  std::size_t firstChunk = 0;  // first band chunk (just behind KVD_BeginData)
  std::size_t endOfData = 0;   // where KVD_EndPage stands

  std::uint32_t copies = 1;
  PaperKey paperKey;
  std::uint32_t bandDataBytes = 0;
  std::uint8_t resolutionCode = 0;  // 17, 1 after merging line pairs, 0

  TransformState transformState = TransformState::None;
  DWORD transformType = 0;
  BOOL transformResult = FALSE;
  DWORD transformError = 0;
  bool resendMark = false;

  std::uint8_t* BeginPageBytes() const { return buffer + beginPage; }
  std::span<const std::uint8_t> BandData() const { return {buffer + firstChunk, endOfData - firstChunk}; }
};

// The profile's fix-ups of KVD_BeginPage bytes 10 and 11.
struct PageFixups {
  void (*source)(std::uint8_t* beginPage, DWORD pageInfoSource) = nullptr;
  void (*setup)(std::uint8_t* beginPage) = nullptr;
};

// The six geometry words of KVD_BeginPage, raster lines counted (the packet's row word holds the
// stored printable length, raster lines - 1).
struct PageGeometry {
  std::uint32_t leftOffset = 0;
  std::uint32_t topOffset = 0;
  std::uint32_t lineBytes = 0;
  std::uint32_t lines = 0;
  std::uint32_t pageWidth = 0;
  std::uint32_t pageHeight = 0;
};
PageGeometry ReadGeometry(const std::uint8_t* beginPage);
// False (nothing written) when a value does not fit its word (lines 1 to 65536, others to 65535).
bool WriteGeometry(std::uint8_t* beginPage, const PageGeometry& g);
// The geometry of the page turned upright (bytes per line from the raster lines, raster lines from
// the width); false when it does not fit the words (an offset would be negative or too large).
bool UprightGeometry(const PageGeometry& g, PageGeometry* upright);
PaperKey MakePaperKey(const std::uint8_t* beginPage);

// Checks and normalises the page in page.buffer[0, page.size) (page.firstPage set; the buffer lies in
// a range reserved with the memory service, committed at least to page.size). On success the page
// fields are set; a landscape page has been turned upright into a new buffer (the submitted one
// released; without memory for that it stays as submitted). Returns ERROR_SUCCESS, kPageBadData for a
// malformed buffer (nothing rewritten, except for a landscape page whose band data do not decode:
// found when turning it, after re-packing), or the memory service's error.
DWORD ParsePageBuffer(PageMemoryService& memory, const PageFixups& fixups, PageObject& page);

// Walks the band chunks from page.firstChunk to KVD_EndPage, stores their data size in the page and
// (>> 15) in KVD_BeginPage bytes 4-5; requires KVD_JCEndPage behind KVD_EndPage. Sets page.endOfData
// and page.size.
DWORD VerifyBandData(PageObject& page);

// Appends KVD_EndPage and KVD_JCEndPage at page.size (committing room) and verifies the band data.
DWORD ClosePage(PageMemoryService& memory, PageObject& page);

// Releases the page's buffer (the whole reserved range).
void ReleasePageBuffer(PageMemoryService& memory, PageObject& page);

// Grows the committed part of a page's buffer to at least `bytes` (in whole steps, no reduction).
DWORD CommitPageBytes(PageMemoryService& memory, PageObject& page, std::size_t bytes);

}  // namespace tova::engine
