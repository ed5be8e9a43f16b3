// The work thread's page transforms: turning a landscape page upright and lowering a page's
// resolution, each decoding the page's band data and coding the result into a new page buffer, in
// strips sized by the memory granted (down to a sixteenth of the ideal work buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/page_buffer.h"
#include "engine/page_memory.h"

namespace tova::engine {

// Decodes a page's band data line by line into one line buffer that keeps the line above. The data
// are the chunks from the page's first band chunk to its KVD_EndPage (zero words skipped); "@" is
// skipped where a line starts; a "B" before the wanted lines, codes that overrun a line, and data
// that end early are kPageBadData. Nothing outside the given data is read.
class BandDecompressor {
 public:
  // Throws std::bad_alloc when the two line buffers cannot be had.
  BandDecompressor(std::span<const std::uint8_t> bandData, std::size_t lineBytes);
  // Back to the first line.
  void Restart();
  // Decodes the next line; *line points to it (lineBytes bytes) until the next call.
  DWORD Next(const std::uint8_t** line);
  // Decodes the next line into `row` (lineBytes bytes) for a caller that keeps the lines: `above`
  // is the line before as this decoder gave it and unchanged since (null for the first line).
  DWORD NextInto(std::uint8_t* row, const std::uint8_t* above);
  std::size_t linesDone() const { return lines_; }

 private:
  bool NextChunk();
  DWORD DecodeLine(std::uint8_t* row, const std::uint8_t* above);

  std::span<const std::uint8_t> data_;
  std::size_t lineBytes_;
  std::vector<std::uint8_t> rows_;  // two lines: the current one and the one above
  std::size_t lines_ = 0;
  std::size_t next_ = 0;  // next packet in data_
  std::span<const std::uint8_t> chunk_;
  std::size_t pos_ = 0;  // position in chunk_
};

// Codes lines into Video_Data chunks appended to a page being rebuilt (at page.size, committing
// room as it goes). The first line of each strip is coded without a line above; a chunk is closed
// after the line during which its data exceeded chunk::kCodedDataLimit and padded with "@" to an even
// length; the page's last chunk ends with "@B" or "B", keeping its length even.
class BandCompressor {
 public:
  // Throws std::bad_alloc when the row code buffer cannot be had.
  BandCompressor(PageMemoryService& memory, PageObject& page, std::size_t lineBytes);
  // Commits room for a strip of `lines` lines plus a chunk's worth.
  DWORD BeginStrip(std::size_t lines);
  DWORD Add(const std::uint8_t* line);
  // Two lines, as Add(first) and Add(second) would code them, faster; `first` stays where it is.
  DWORD AddPair(const std::uint8_t* first, const std::uint8_t* second);
  // Ends the page's band data ("@B" or "B").
  DWORD Finish();

 private:
  DWORD Ensure(std::size_t bytes);
  void CloseChunk();
  // Before a line's code: a chunk open with room for the line's worst code.
  DWORD Open();

  PageMemoryService& memory_;
  PageObject& page_;
  std::size_t lineBytes_;
  const std::uint8_t* above_ = nullptr;  // the previous line of the strip, or null
  std::size_t chunkStart_ = 0;           // offset of the open chunk's head, or 0 when none is open
  bool open_ = false;
  std::vector<std::uint8_t> second_;  // the second line's code of a pair until the first is placed
};

// Turns a landscape page upright into a new page (`page` is left as it is). The caller swaps the new
// page in and releases the old buffer. ERROR_SUCCESS, kPageBadData, or the memory service's error.
DWORD RotatePage(PageMemoryService& memory, const PageObject& page, PageObject* upright);

// Lowers the page's resolution by one step into a new page: code 17 merges line pairs (code 1),
// code 1 halves both directions (code 0); any other code is kPageCannotLower.
DWORD LowerResolution(PageMemoryService& memory, const PageObject& page, PageObject* lowered);

// Runs the page's transform request (type kTransformLowerResolution): on success the page gets the
// new buffer and the old one is released; the result and last error are stored and the state
// becomes Done. Returns the result.
BOOL RunTransformRequest(PageMemoryService& memory, PageObject& page);

}  // namespace tova::engine
