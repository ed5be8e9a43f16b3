// List and resource writer for tests and benchmarks.
#include "renderer/rpl_builder.h"

namespace tova::rpl {

// The frames point into this object's segments, so the object must outlive them and its segments
// must stay unchanged. Lengths are 16-bit, which limits one segment to 65535 bytes. An empty
// segment still gets a frame, with length 0.
std::vector<FRAMEtag> Object::Gather() const {
  std::vector<FRAMEtag> frames;
  frames.reserve(segments.size());
  for (const Bytes& s : segments) frames.push_back(FRAMEtag{0, WORD(s.size()), s.data()});
  return frames;
}

Bytes Object::Flat() const {
  Bytes all;
  for (const Bytes& s : segments) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// Operands collect in three streams by size. Order is kept within a stream but not between
// streams, so operands of different sizes may be added in either order.
ListBuilder& ListBuilder::B(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
ListBuilder& ListBuilder::W(std::uint16_t v) {
  words_.push_back(v);
  return *this;
}
ListBuilder& ListBuilder::L(std::uint32_t v) {
  longs_.push_back(v);
  return *this;
}

// The count is a single byte, so at most 255 bytes can be skipped.
ListBuilder& ListBuilder::SkipBytes(const Bytes& skipped) {
  Op(RplOp::SkipBytes).B(0).B(std::uint8_t(skipped.size()));
  for (std::uint8_t b : skipped) B(b);
  return *this;
}

ListBuilder& ListBuilder::PolylineAbs(const std::vector<std::array<int, 2>>& points) {
  Op(RplOp::PolylineAbs).B(std::uint8_t(points.size()));
  for (auto& p : points) W(std::uint16_t(p[0])).W(std::uint16_t(p[1]));
  return *this;
}

// Each step component is one signed byte, -128 to 127; -1 is stored as 0xFF.
ListBuilder& ListBuilder::PolylineRel(const std::vector<std::array<int, 2>>& steps) {
  Op(RplOp::PolylineRel).B(std::uint8_t(steps.size()));
  for (auto& p : steps) B(std::uint8_t(p[0])).B(std::uint8_t(p[1]));
  return *this;
}

// The operands carry no end points, so the start must come from elsewhere, as in FromOperands.
ListBuilder& ListBuilder::SliceLine(const SliceDesc& d) { return SliceLine(ToOperands(d)); }

ListBuilder& ListBuilder::SliceLine(const SliceOperands& o) {
  Op(RplOp::SliceLine).B(o.steps).B(o.count);
  for (std::int16_t w : {o.error, o.incPos, o.incNeg, o.firstRun, o.lastRun, o.baseRun}) W(std::uint16_t(w));
  return *this;
}

ListBuilder& ListBuilder::InlineBitmap(std::uint8_t skip, std::uint16_t height, std::uint16_t width,
                                       const Bytes& rows) {
  Op(RplOp::InlineBitmap).B(0).B(skip).W(height).W(width);
  // Only whole groups of four bytes are written: 10 bytes give two longs and the last 2 are
  // dropped. Loading big-endian here and storing big-endian in FinishRaw keeps the bytes in their
  // given order.
  for (std::size_t i = 0; i + 3 < rows.size(); i += 4) L(LoadBe32(&rows[i]));
  return *this;
}

// Nothing ties n to the size of data; the caller must make them agree.
ListBuilder& ListBuilder::BitmapV(std::uint8_t skip, std::uint16_t n, const Bytes& data) {
  Op(RplOp::BitmapV).B(skip).W(n);
  for (std::uint8_t b : data) B(b);
  return *this;
}

ListBuilder& ListBuilder::GlyphRun(const std::vector<RunGlyph>& glyphs) {
  Op(RplOp::GlyphRun).B(std::uint8_t(glyphs.size()));
  for (auto& g : glyphs) B(std::uint8_t(g.drow)).B(std::uint8_t(g.dcol)).B(g.index);
  return *this;
}

Object ListBuilder::Finish(bool oneFrame) const {
  // Closing a copy leaves the builder open for further operations.
  ListBuilder done = *this;
  // The padding makes the byte stream even once the end opcode is in: 3 bytes become 4, and 4
  // become 6.
  if (done.bytes_.size() % 2 == 0) done.Nop();
  done.End();
  return done.FinishRaw(oneFrame);
}

// Adds no padding or end opcode, so the streams go out just as they were built. The header counts
// elements, not bytes, in 16 bits each.
Object ListBuilder::FinishRaw(bool oneFrame) const {
  Bytes header(kRplHeaderSize);
  StoreBe32(&header[kHdrUid], uid_);
  StoreBe16(&header[kHdrFlags], std::uint16_t(ResourceClass::List));
  StoreBe16(&header[kRplFirstRow], firstRow_);
  StoreBe16(&header[kRplLastRow], lastRow_);
  StoreBe16(&header[kRplLongCount], std::uint16_t(longs_.size()));
  StoreBe16(&header[kRplWordCount], std::uint16_t(words_.size()));
  StoreBe16(&header[kRplByteCount], std::uint16_t(bytes_.size()));
  Bytes l(longs_.size() * 4), w(words_.size() * 2);
  for (std::size_t i = 0; i < longs_.size(); ++i) StoreBe32(&l[4 * i], longs_[i]);
  for (std::size_t i = 0; i < words_.size(); ++i) StoreBe16(&w[2 * i], words_[i]);
  Object o;
  o.segments = {header, l, w, bytes_};
  // Flat reads the old segments before the assignment replaces them.
  if (oneFrame) o.segments = {o.Flat()};
  return o;
}

namespace {

Bytes Header(std::uint32_t uid, ResourceClass cls, std::size_t size) {
  Bytes h(size);
  StoreBe32(&h[kHdrUid], uid);
  StoreBe16(&h[kHdrFlags], std::uint16_t(cls));
  return h;
}

}  // namespace

Object GlyphSetObject(std::uint32_t uid, const std::vector<Glyph>& glyphs, bool oneFrame) {
  const auto n = std::uint32_t(glyphs.size());
  Bytes header = Header(uid, ResourceClass::GlyphSet, kGsHeaderSize);
  StoreBe16(&header[kGsCount], std::uint16_t(n));
  Bytes table(GlyphOffsetTableBytes(n));
  Object o;
  o.segments = {header, table};
  // Offsets count from the start of the object, as if its segments were joined, and must fit in 16
  // bits.
  std::size_t offset = kGsHeaderSize + table.size();
  for (std::uint32_t i = 0; i < n; ++i) {
    Bytes record(kGlyphRecordSize);
    StoreBe16(&record[kGlyphRows], glyphs[i].rows);
    StoreBe16(&record[kGlyphWidth], glyphs[i].width);
    // The table was copied into the segments, so the entry is patched there; indexing afresh stays
    // valid when push_back moves the segments.
    StoreBe16(&o.segments[1][2 * i], std::uint16_t(offset));
    offset += record.size() + glyphs[i].bits.size();
    o.segments.push_back(record);
    o.segments.push_back(glyphs[i].bits);
  }
  if (oneFrame) o.segments = {o.Flat()};
  return o;
}

Object BrushObject(std::uint32_t uid, const std::array<std::uint8_t, kBrushPatternBytes>& pattern, bool oneFrame) {
  Object o;
  o.segments = {Header(uid, ResourceClass::Brush, kResourceHeaderSize), Bytes(pattern.begin(), pattern.end())};
  if (oneFrame) o.segments = {o.Flat()};
  return o;
}

// The bits are stored as given, without padding or a check against height and width.
Object BitmapObject(std::uint32_t uid, std::uint8_t skip, std::uint16_t height, std::uint16_t width, const Bytes& bits,
                    bool oneFrame) {
  Bytes header = Header(uid, ResourceClass::Bitmap, kBmHeaderSize);
  header[kBmMarker] = 0xFF;
  header[kBmSkip] = skip;
  StoreBe16(&header[kBmHeight], height);
  StoreBe16(&header[kBmWidth], width);
  Object o;
  o.segments = {header, bits};
  if (oneFrame) o.segments = {o.Flat()};
  return o;
}

}  // namespace tova::rpl
