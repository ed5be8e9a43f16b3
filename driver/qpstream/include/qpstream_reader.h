// Readers of the intermediate stream for tests and tools: a bounds-checked frame reader, the stream
// as the spooler received it (the bytes of each write kept apart), a document view that groups the
// frames into the job's sheets and checks their order, and the renderer's form of a data frame's
// object. The spooler-side half parses with its own state machine; these readers are its oracle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jobstream_format.h"
#include "qpstream_format.h"
#include "renderer/rpl_format.h"

namespace tova::qpstream {

// ---- frames --------------------------------------------------------------------------------------

struct Frame {
  std::uint16_t type = 0;
  std::uint16_t value = 0;
  std::uint64_t offset = 0;             // stream offset of the head
  std::span<const std::uint8_t> bytes;  // the whole frame, head included
  std::span<const std::uint8_t> body() const { return bytes.subspan(kHeadSize); }
};

enum class FrameError : std::uint8_t {
  None,
  TruncatedHead,   // the stream ends inside a frame head
  TruncatedFrame,  // the stream ends before the frame's last byte
  UnknownType,     // a type that never occurs
  BadValue,        // a fixed frame with the wrong value word
};
std::string_view FrameErrorText(FrameError e);

// The whole size of a frame from its head; 0 for an unknown type.
std::size_t FrameSize(std::uint16_t type, std::uint16_t value);

//   FrameReader r(bytes);
//   while (auto f = r.Next()) { ... }
//   if (r.error() != FrameError::None) { ... r.error_offset() ... }
class FrameReader {
 public:
  explicit FrameReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<Frame> Next();
  FrameError error() const { return error_; }
  std::uint64_t error_offset() const { return errorAt_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t errorAt_ = 0;
  FrameError error_ = FrameError::None;
};

// All frames of a stream; stops at the first malformed frame (reported through `error`).
std::vector<Frame> ReadFrames(std::span<const std::uint8_t> stream, FrameError* error = nullptr);

// ---- the stream as written -----------------------------------------------------------------------

// The bytes of a stream together with where each write ended.
class ChunkedStream {
 public:
  ChunkedStream() = default;
  explicit ChunkedStream(const std::vector<std::vector<std::uint8_t>>& chunks);
  void Add(std::span<const std::uint8_t> chunk);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t writes() const { return ends_.size(); }
  // True when bytes [offset, offset + length) came with one write.
  bool WithinOneWrite(std::uint64_t offset, std::size_t length) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> ends_;
};

// Frames that break the write rule: any frame but a data frame that spans writes, or a data frame
// whose first data::kDataFrameLead bytes do. Empty for a sound stream.
std::vector<Frame> FramesAcrossWrites(const ChunkedStream& stream, const std::vector<Frame>& frames);

// ---- the document view ---------------------------------------------------------------------------

// A band frame of a sheet: a data frame (resource or list), a null band or a rendered band.
struct BandFrame {
  std::uint16_t type = 0;  // QP_DATA, QP_NULL_BAND, QP_RPL_WHEADER
  std::uint16_t band = 0;
  DataFrame data;           // QP_DATA
  std::uint32_t width = 0;  // QP_NULL_BAND
  std::uint32_t rows = 0;   // QP_NULL_BAND
};

struct SheetView {
  std::optional<jobstream::PageInfo> pageInfo;
  std::optional<jobstream::BeginPage> beginPage;
  std::vector<BandFrame> bands;  // in stream order
  bool infoReleased = false;     // the QPINFO header came inside this sheet
  std::optional<std::uint16_t> pageEndValue;
  std::optional<std::uint8_t> outOfMemory;  // from KVD_JCEndPage
  bool ended = false;                       // KVD_EndPage and KVD_JCEndPage seen

  std::size_t Count(std::uint16_t type) const;
  // Data frames of one class (a list when cls is kClassList).
  std::size_t DataFrames(std::uint8_t cls) const;
};

struct DocumentView {
  std::vector<Frame> frames;
  FrameError frameError = FrameError::None;
  std::optional<QpInfo> info;
  std::vector<jobstream::BeginJob> beginJobs;
  std::vector<std::uint16_t> commands;  // every job packet kind in order
  std::vector<SheetView> sheets;
  bool endJob = false;
  // Breaks of the order rules (text for test messages); empty for a sound document.
  std::vector<std::string> problems;
};

// Reads a whole document: BeginJob, then per sheet PageInfo, BeginPage, BeginData, band frames,
// (QPINFO with its page start at the first sheet end,) page end, EndPage, JCEndPage; EndJob last.
DocumentView ReadDocument(std::span<const std::uint8_t> stream);

// One line per frame, for test messages: "QPCommand KVD_PageInfo", "QPData list band 3 id 83 C0", ...
std::string Describe(const Frame& f);
std::string Describe(const std::vector<Frame>& frames);

// ---- objects for the renderer ---------------------------------------------------------------------

// A data frame's object as the receiver hands it to the renderer: a copy of the header with the flag
// byte cleared (and, for a resource, the band half of the uid), then the other segments as they lie
// in the stream.
struct RendererObject {
  std::vector<std::uint8_t> header;
  std::vector<std::span<const std::uint8_t>> segments;  // after the header
  // Gather entries over this object's header and the stream; valid while both stay unchanged.
  std::vector<FRAMEtag> Gather() const;
};
RendererObject ToRendererObject(const DataFrame& f);

}  // namespace tova::qpstream
