// The intermediate stream of the NT 4.0 driver (QPStream): the frames the kernel-mode driver TOVM2N
// writes through the spooler and the spooler-side half TOVM2UMN parses. This header is the one home
// of their byte layout: frame types, the QPINFO header, the data frame that carries one resource or
// render-primitive list, the band frames, encoders for the writer and bounds-checked decoders.
//
// Every frame starts with {u16 type, u16 value}; all values are little-endian except the resource
// header inside a data frame, which keeps the renderer's big-endian layout.
//
//   0xF000 QPINFO        value 0x0101, 20 more bytes (24 in all); always followed by a page start
//   1      page start    value: page kind (0); head only
//   3      data          value: body length; the body is one resource or list (below)
//   5      reserved      never written; a reader skips 26 bytes
//   6      page end      value: low byte copies (1 when the printer collates), high byte 0
//   7      command       value: packet length; the body is one job-stream packet
//   8      null band     value 12: u16 8, u16 band, u32 width, u32 rows
//   9      rendered band value 4: u16 9, u16 band
//
// Data frame body, the one layout of every data frame (kept objects and the page bitmaps sent at a
// sheet's end alike): the resource header (8 bytes for a glyph set, 6 for a brush, 12 for a bitmap,
// 16 for a list; its class word carries the flag byte 0x80 keep or 0xC0 keep and render now, or 0);
// for a list only, u32 band width in dots and u32 band height in rows; u16 n, the number of segments
// counting the header; then n - 1 times {u16 segment length, segment bytes}. EncodeDataFrame writes
// it, DecodeDataFrame reads it.
//
// Writes: every frame but a data frame lies within one write of the stream; of a data frame at
// least the first kDataFrameLead bytes do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "jobstream_format.h"
#include "renderer/rpl_format.h"
#include "tova/bytes.h"

namespace tova::qpstream {

// ---- frame head ----------------------------------------------------------------------------------

inline constexpr std::size_t kHeadType = 0;   // u16
inline constexpr std::size_t kHeadValue = 2;  // u16
inline constexpr std::size_t kHeadSize = 4;

// QPFrameType.
inline constexpr std::uint16_t QP_INFO = 0xF000;
inline constexpr std::uint16_t QP_PAGE_START = 1;
inline constexpr std::uint16_t QP_DATA = 3;
inline constexpr std::uint16_t QP_RESERVED5 = 5;
inline constexpr std::uint16_t QP_PAGE_END = 6;
inline constexpr std::uint16_t QP_COMMAND = 7;
inline constexpr std::uint16_t QP_NULL_BAND = 8;
inline constexpr std::uint16_t QP_RPL_WHEADER = 9;

// Bytes a reader skips for the reserved type, head included.
inline constexpr std::size_t kReserved5Size = 26;

// Page kinds of the page-start frame.
inline constexpr std::uint16_t kPageKindStart = 0;
inline constexpr std::uint16_t kPageKindSheetEnd = 3;

inline void StoreHead(std::uint8_t* p, std::uint16_t type, std::uint16_t value) {
  StoreLe16(p + kHeadType, type);
  StoreLe16(p + kHeadValue, value);
}

std::string_view TypeName(std::uint16_t type);

// ---- QPINFO --------------------------------------------------------------------------------------

namespace qpinfo {
inline constexpr std::uint16_t kValue = 0x0101;
inline constexpr std::size_t kWord4 = 4;        // u16 4
inline constexpr std::size_t kWord24 = 6;       // u16 24
inline constexpr std::size_t kCopies = 8;       // u16 the device mode's copy count
inline constexpr std::size_t kWord303 = 10;     // u16 303
inline constexpr std::size_t kWord3 = 12;       // u16 3
inline constexpr std::size_t kTrayOrder1 = 14;  // u8
inline constexpr std::size_t kTrayOrder2 = 15;  // u8
inline constexpr std::size_t kPaperCode = 16;   // u8 printer paper code of the output paper
inline constexpr std::size_t kByte24 = 17;      // u8 24
inline constexpr std::size_t kWord1010 = 18;    // u16 1010
inline constexpr std::size_t kModel = 20;       // u16 printer model
inline constexpr std::size_t kFlags = 22;       // u16 flags
inline constexpr std::size_t kSize = 24;
// The header and the page start that always follows it, skipped by a reader as one unit.
inline constexpr std::size_t kSizeWithPageStart = kSize + kHeadSize;

inline constexpr std::uint16_t FLAG_LANDSCAPE = 1u << 2;
inline constexpr std::uint16_t FLAG_COLLATE = 1u << 3;
inline constexpr std::uint16_t FLAG_WORD940 = 1u << 6;
}  // namespace qpinfo

struct QpInfo {
  std::uint16_t copies = 1;
  std::uint8_t trayOrder1 = 0;
  std::uint8_t trayOrder2 = 0;
  std::uint8_t paperCode = 0;
  std::uint16_t model = 2;
  std::uint16_t flags = 0;
  bool operator==(const QpInfo&) const = default;
};
std::array<std::uint8_t, qpinfo::kSize> EncodeQpInfo(const QpInfo& v);
// nullopt when shorter than 24 bytes or the head is not {0xF000, 0x0101}.
std::optional<QpInfo> DecodeQpInfo(std::span<const std::uint8_t> frame);

// ---- page start and page end ---------------------------------------------------------------------

std::array<std::uint8_t, kHeadSize> EncodePageStart(std::uint16_t kind);
// The page-end value: copies in the low byte (1 when the printer collates or while the page kind is
// not 0), `value` in the high byte. A copy count above 255 is carried as 255 so that it never spills
// into the high byte.
std::uint16_t PageEndValue(std::uint32_t copies, bool collate, std::uint16_t pageKind, std::uint8_t value = 0);
std::array<std::uint8_t, kHeadSize> EncodePageEnd(std::uint16_t value);

// ---- band frames ---------------------------------------------------------------------------------

namespace null_band {
inline constexpr std::uint16_t kValue = 12;
inline constexpr std::size_t kType2 = 4;  // u16 8 again
inline constexpr std::size_t kBand = 6;   // u16
inline constexpr std::size_t kWidth = 8;  // u32 stored printable width (printable width - 1)
inline constexpr std::size_t kRows = 12;  // u32
inline constexpr std::size_t kSize = 16;
}  // namespace null_band

namespace rpl_wheader {
inline constexpr std::uint16_t kValue = 4;
inline constexpr std::size_t kType2 = 4;  // u16 9 again
inline constexpr std::size_t kBand = 6;   // u16
inline constexpr std::size_t kSize = 8;
}  // namespace rpl_wheader

std::array<std::uint8_t, null_band::kSize> EncodeNullBand(std::uint16_t band, std::uint32_t width, std::uint32_t rows);
std::array<std::uint8_t, rpl_wheader::kSize> EncodeRplWHeader(std::uint16_t band);

// Line bytes of an empty band from the width word of its frame (the stored printable width): the
// same rule as the page setup's line bytes and the band bitmaps, whole 32-bit words of width + 1
// pixels, so that every band of a sheet decodes at one width.
constexpr std::uint32_t NullBandLineBytes(std::uint32_t storedWidth) {
  return jobstream::LineBytesFromStored(storedWidth);
}

// ---- command frame -------------------------------------------------------------------------------

// Largest job packet a command frame carries.
inline constexpr std::size_t kMaxCommandPacket = 0xFFFF - kHeadSize;

// ---- data frame ----------------------------------------------------------------------------------

namespace data {
// Bytes of a data frame that always lie within one write: its head and the class word.
inline constexpr std::size_t kDataFrameLead = 10;
inline constexpr std::size_t kRplGeometrySize = 8;  // u32 band width, u32 band height
inline constexpr std::size_t kMaxBody = 0xFFFF;
// Resource header (big-endian): u32 uid, u8 flag, u8 class.
inline constexpr std::size_t kUid = rpl::kHdrUid;
inline constexpr std::size_t kFlag = rpl::kHdrFlags;
inline constexpr std::size_t kClass = rpl::kHdrClass;
inline constexpr std::uint8_t FLAG_KEEP = rpl::kFlagKeep;
inline constexpr std::uint8_t FLAG_RENDER_NOW =
    rpl::kFlagKeepRender & ~rpl::kFlagKeep;  // with FLAG_KEEP: render and compress now
}  // namespace data

// Resource classes and the size of their headers; 0 for any other class.
inline constexpr std::uint8_t kClassGlyphSet = std::uint8_t(rpl::ResourceClass::GlyphSet);
inline constexpr std::uint8_t kClassBrush = std::uint8_t(rpl::ResourceClass::Brush);
inline constexpr std::uint8_t kClassBitmap = std::uint8_t(rpl::ResourceClass::Bitmap);
inline constexpr std::uint8_t kClassList = std::uint8_t(rpl::ResourceClass::List);
constexpr std::size_t HeaderSizeOfClass(std::uint8_t cls) {
  switch (cls) {
    case kClassGlyphSet: return rpl::kGsHeaderSize;
    case kClassBrush: return rpl::kResourceHeaderSize;
    case kClassBitmap: return rpl::kBmHeaderSize;
    case kClassList: return rpl::kRplHeaderSize;
    default: return 0;
  }
}

// The body length of a data frame whose segments (header included) hold `size` bytes in `segments`
// entries; nullopt when it does not fit the u16 value.
std::optional<std::uint16_t> DataBodyLength(std::size_t size, std::size_t segments, bool list);

// The band a list's data frame carries: band bitmap width in dots and height in rows.
struct ListGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The first piece of an encoded data frame: head, resource header, a list's geometry, segment count.
struct DataFrameLead {
  std::array<std::uint8_t, kHeadSize + rpl::kRplHeaderSize + data::kRplGeometrySize + 2> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};
// The lead of the data frame made of `segments` (entry 0 the resource header, exactly its class's
// header size; the rest any segments), with `geometry` for a list and nullopt for any other class.
// nullopt when the frame cannot be written: no segments, a header of an unknown class or of the wrong
// size, a list without geometry or geometry for another class, a segment without data, or a body over
// data::kMaxBody.
std::optional<DataFrameLead> EncodeDataFrameLead(std::span<const FRAMEtag> segments,
                                                 std::optional<ListGeometry> geometry);

// Encodes the data frame made of `segments` as pieces handed to `put` in stream order (the lead, then
// per further segment its u16 length and its bytes); `put(std::span<const std::uint8_t>)` returns
// false to stop. The lead holds the head and the class word, so a writer that starts the frame in an
// empty buffer keeps them within one write. False when the lead cannot be encoded or `put` failed.
template <class Put>
bool EncodeDataFrame(std::span<const FRAMEtag> segments, std::optional<ListGeometry> geometry, Put&& put) {
  const std::optional<DataFrameLead> lead = EncodeDataFrameLead(segments, geometry);
  if (!lead || !put(lead->span())) return false;
  for (const FRAMEtag& s : segments.subspan(1)) {
    std::array<std::uint8_t, 2> length{};
    StoreLe16(length.data(), s.length);
    if (!put(std::span<const std::uint8_t>(length))) return false;
    if (s.length && !put(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.data), s.length)))
      return false;
  }
  return true;
}
// The whole frame, head included, in one vector; empty when it cannot be encoded.
std::vector<std::uint8_t> EncodeDataFrame(std::span<const FRAMEtag> segments, std::optional<ListGeometry> geometry);

enum class DataError : std::uint8_t {
  None,
  ShortHeader,    // the body ends inside the resource header
  BadClass,       // a class without a known header size
  ShortGeometry,  // a list's band width and height are missing
  ShortCount,     // the segment count is missing
  NoSegments,     // a segment count of 0
  ShortSegment,   // the body ends inside a segment length or a segment
  TrailingBytes,  // bytes after the last segment
};
std::string_view DataErrorText(DataError e);

struct DataFrame {
  std::uint32_t uid = 0;
  std::uint8_t flag = 0;
  std::uint8_t cls = 0;
  std::uint16_t band() const { return std::uint16_t(uid >> 16); }
  std::uint16_t id() const { return std::uint16_t(uid); }
  std::uint32_t bandWidth = 0;   // lists only
  std::uint32_t bandHeight = 0;  // lists only
  // Every segment in order, the header first; views into the body.
  std::vector<std::span<const std::uint8_t>> segments;
  std::size_t SegmentBytes() const;
};
// Decodes a data frame's body (the bytes after its head).
std::optional<DataFrame> DecodeDataFrame(std::span<const std::uint8_t> body, DataError* error = nullptr);

}  // namespace tova::qpstream
