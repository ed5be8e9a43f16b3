// Encoders and decoders of the intermediate stream's frames.
#include "qpstream_format.h"

#include <algorithm>
#include <cstring>

namespace tova::qpstream {

// Turns the fields of each frame into stream bytes and back. The fixed frames are built whole in a
// small array at the named offsets. A data frame varies in size, so EncodeDataFrameLead first
// checks every segment and totals them through DataBodyLength; only then are the lead and the
// segments handed on piece by piece, and a frame that cannot be written leaves no bytes behind.
// DecodeDataFrame walks the same layout in the same order and returns views into the caller's
// body, which must outlive the result.
std::string_view TypeName(std::uint16_t type) {
  switch (type) {
    case QP_INFO: return "QPINFO";
    case QP_PAGE_START: return "QPPageStart";
    case QP_DATA: return "QPData";
    case QP_RESERVED5: return "QPReserved5";
    case QP_PAGE_END: return "QPPageEnd";
    case QP_COMMAND: return "QPCommand";
    case QP_NULL_BAND: return "NullBand";
    case QP_RPL_WHEADER: return "RPLwHeader";
    default: return "unknown";
  }
}

std::array<std::uint8_t, qpinfo::kSize> EncodeQpInfo(const QpInfo& v) {
  using namespace qpinfo;
  std::array<std::uint8_t, kSize> p{};
  StoreHead(p.data(), QP_INFO, kValue);
  StoreLe16(p.data() + kWord4, 4);
  StoreLe16(p.data() + kWord24, 24);
  StoreLe16(p.data() + kCopies, v.copies);
  StoreLe16(p.data() + kWord303, 303);
  StoreLe16(p.data() + kWord3, 3);
  p[kTrayOrder1] = v.trayOrder1;
  p[kTrayOrder2] = v.trayOrder2;
  p[kPaperCode] = v.paperCode;
  p[kByte24] = 24;
  StoreLe16(p.data() + kWord1010, 1010);
  StoreLe16(p.data() + kModel, v.model);
  StoreLe16(p.data() + kFlags, v.flags);
  return p;
}

// The constant words between the fields are neither checked nor kept, and bytes past the 24th are
// ignored.
std::optional<QpInfo> DecodeQpInfo(std::span<const std::uint8_t> frame) {
  using namespace qpinfo;
  if (frame.size() < kSize) return std::nullopt;
  const std::uint8_t* p = frame.data();
  if (LoadLe16(p + kHeadType) != QP_INFO || LoadLe16(p + kHeadValue) != kValue) return std::nullopt;
  return QpInfo{.copies = LoadLe16(p + kCopies),
                .trayOrder1 = p[kTrayOrder1],
                .trayOrder2 = p[kTrayOrder2],
                .paperCode = p[kPaperCode],
                .model = LoadLe16(p + kModel),
                .flags = LoadLe16(p + kFlags)};
}

std::array<std::uint8_t, kHeadSize> EncodePageStart(std::uint16_t kind) {
  std::array<std::uint8_t, kHeadSize> p{};
  StoreHead(p.data(), QP_PAGE_START, kind);
  return p;
}

std::uint16_t PageEndValue(std::uint32_t copies, bool collate, std::uint16_t pageKind, std::uint8_t value) {
  // Copies 300 with value 2 give 0x02FF; 3 copies with collation give 0x0001. A count of 0 stays
  // 0.
  std::uint32_t c = (collate || pageKind != 0) ? 1 : std::min<std::uint32_t>(copies, 255);
  return std::uint16_t(c | std::uint32_t(value) << 8);
}

std::array<std::uint8_t, kHeadSize> EncodePageEnd(std::uint16_t value) {
  std::array<std::uint8_t, kHeadSize> p{};
  StoreHead(p.data(), QP_PAGE_END, value);
  return p;
}

std::array<std::uint8_t, null_band::kSize> EncodeNullBand(std::uint16_t band, std::uint32_t width, std::uint32_t rows) {
  using namespace null_band;
  std::array<std::uint8_t, kSize> p{};
  StoreHead(p.data(), QP_NULL_BAND, kValue);
  // The type is repeated in the body; the document reader reports a null band whose second type
  // word differs.
  StoreLe16(p.data() + kType2, QP_NULL_BAND);
  StoreLe16(p.data() + kBand, band);
  StoreLe32(p.data() + kWidth, width);
  StoreLe32(p.data() + kRows, rows);
  return p;
}

std::array<std::uint8_t, rpl_wheader::kSize> EncodeRplWHeader(std::uint16_t band) {
  using namespace rpl_wheader;
  std::array<std::uint8_t, kSize> p{};
  StoreHead(p.data(), QP_RPL_WHEADER, kValue);
  StoreLe16(p.data() + kType2, QP_RPL_WHEADER);
  StoreLe16(p.data() + kBand, band);
  return p;
}

std::optional<std::uint16_t> DataBodyLength(std::size_t size, std::size_t segments, bool list) {
  // `size` already holds the header. Two bytes per segment pay for the count word plus a length
  // word for each segment after the header. A list with segments of 100 and 50 bytes has size 166
  // and 3 segments: 166 + 6 + 8 = 180.
  std::size_t body = size + 2 * segments + (list ? data::kRplGeometrySize : 0);
  // The limit also bounds the segment count to 32767, so the count stored in the lead fits its
  // u16.
  if (segments == 0 || body > data::kMaxBody) return std::nullopt;
  return std::uint16_t(body);
}

std::optional<DataFrameLead> EncodeDataFrameLead(std::span<const FRAMEtag> segments,
                                                 std::optional<ListGeometry> geometry) {
  // This must come before the class byte is read: it guarantees that the smallest header is there.
  if (segments.empty() || segments[0].length < rpl::kResourceHeaderSize || !segments[0].data) return std::nullopt;
  const auto* header = static_cast<const std::uint8_t*>(segments[0].data);
  const std::uint8_t cls = header[data::kClass];
  const std::size_t headerSize = HeaderSizeOfClass(cls);
  if (headerSize == 0 || segments[0].length != headerSize) return std::nullopt;
  // The decoder expects the geometry by class alone, so a mismatch here would shift the segment
  // count by 8 bytes.
  if ((cls == kClassList) != geometry.has_value()) return std::nullopt;
  std::size_t bytes = 0;
  for (const FRAMEtag& s : segments) {
    // An empty segment may have null data; it goes out as a length word of 0 and no bytes.
    if (s.length && !s.data) return std::nullopt;
    bytes += s.length;
  }
  const auto body = DataBodyLength(bytes, segments.size(), geometry.has_value());
  if (!body) return std::nullopt;
  DataFrameLead lead;
  std::uint8_t* p = lead.bytes.data();
  StoreHead(p, QP_DATA, *body);
  // The header carries no length word, because its class fixes its size.
  std::memcpy(p + kHeadSize, header, headerSize);
  std::size_t at = kHeadSize + headerSize;
  if (geometry) {
    StoreLe32(p + at, geometry->width);
    StoreLe32(p + at + 4, geometry->height);
    at += data::kRplGeometrySize;
  }
  StoreLe16(p + at, std::uint16_t(segments.size()));
  // The array is sized for a list (4 + 16 + 8 + 2 = 30 bytes); a glyph set uses 4 + 8 + 2 = 14 of
  // them.
  lead.size = at + 2;
  return lead;
}

std::vector<std::uint8_t> EncodeDataFrame(std::span<const FRAMEtag> segments, std::optional<ListGeometry> geometry) {
  std::vector<std::uint8_t> frame;
  // This `put` accepts every piece, so a false result means that the lead was rejected.
  const bool ok = EncodeDataFrame(segments, geometry, [&](std::span<const std::uint8_t> piece) {
    frame.insert(frame.end(), piece.begin(), piece.end());
    return true;
  });
  if (!ok) frame.clear();
  return frame;
}

std::string_view DataErrorText(DataError e) {
  switch (e) {
    case DataError::None: return "no error";
    case DataError::ShortHeader: return "body ends inside the resource header";
    case DataError::BadClass: return "unknown resource class";
    case DataError::ShortGeometry: return "list without band width and height";
    case DataError::ShortCount: return "segment count missing";
    case DataError::NoSegments: return "segment count 0";
    case DataError::ShortSegment: return "body ends inside a segment";
    case DataError::TrailingBytes: return "bytes after the last segment";
  }
  return "?";
}

std::size_t DataFrame::SegmentBytes() const {
  std::size_t n = 0;
  for (auto s : segments) n += s.size();
  return n;
}

std::optional<DataFrame> DecodeDataFrame(std::span<const std::uint8_t> body, DataError* error) {
  auto fail = [&](DataError e) -> std::optional<DataFrame> {
    if (error) *error = e;
    return std::nullopt;
  };
  // Reset first, so that a caller's old error does not survive a successful decode.
  if (error) *error = DataError::None;
  if (body.size() < rpl::kResourceHeaderSize) return fail(DataError::ShortHeader);
  DataFrame f;
  f.uid = LoadBe32(body.data() + data::kUid);
  f.flag = body[data::kFlag];
  f.cls = body[data::kClass];
  std::size_t headerSize = HeaderSizeOfClass(f.cls);
  if (headerSize == 0) return fail(DataError::BadClass);
  // The first size check covers only the 6 bytes up to the class; a bitmap body of 10 bytes passes
  // that one and fails here, since its header takes 12.
  if (body.size() < headerSize) return fail(DataError::ShortHeader);
  f.segments.push_back(body.first(headerSize));
  std::size_t pos = headerSize;
  if (f.cls == kClassList) {
    if (body.size() < pos + data::kRplGeometrySize) return fail(DataError::ShortGeometry);
    // The geometry is little-endian, unlike the uid in the header before it.
    f.bandWidth = LoadLe32(body.data() + pos);
    f.bandHeight = LoadLe32(body.data() + pos + 4);
    pos += data::kRplGeometrySize;
  }
  if (body.size() < pos + 2) return fail(DataError::ShortCount);
  std::uint16_t n = LoadLe16(body.data() + pos);
  pos += 2;
  if (n == 0) return fail(DataError::NoSegments);
  // Counting starts at 1 because the header is segment 0 and has no length word; a count of 1
  // means a header alone.
  for (std::uint16_t i = 1; i < n; ++i) {
    if (body.size() < pos + 2) return fail(DataError::ShortSegment);
    std::uint16_t len = LoadLe16(body.data() + pos);
    pos += 2;
    // The check above leaves `pos` at most the body size, so the subtraction cannot wrap.
    if (body.size() - pos < len) return fail(DataError::ShortSegment);
    f.segments.push_back(body.subspan(pos, len));
    pos += len;
  }
  // The count and the body length must agree exactly; a count that is too low shows up here as
  // leftover bytes.
  if (pos != body.size()) return fail(DataError::TrailingBytes);
  return f;
}

}  // namespace tova::qpstream
