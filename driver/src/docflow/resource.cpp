// Glyph sets, brush patterns and bitmaps as the renderer stores them.
#include "resource.h"

#include <cstring>

namespace tova::driver {

using rpl::StoreBe16;
using rpl::StoreBe32;

// Turns glyph sets, brush patterns and bitmaps into gather lists of a big-endian header followed
// by data. BuildFrame encodes the header from the object's fields and fills entries that point
// into the object's own arrays, its glyph rows or its heap rows, so the object must stay alive and
// unchanged while the list is in use. A glyph set grows through Add within the limit that Fits
// checks, a brush copies its pattern when made, and a bitmap takes its rows from the device heap.
// The base versions here send nothing and move no memory.
WORD Resource::BuildFrame(FRAMEtag*) { return 0; }

// The low half, the object's id, is kept: band 3 on uid 0x00000005 gives 0x00030005.
void Resource::SetBandNumber(WORD band, WORD) { uid = DWORD(band) << 16 | (uid & 0xFFFF); }

void Resource::Rehome(DEVDATA*) {}

void Resource::EncodeHead(BYTE* out) const {
  StoreBe32(out + rpl::kHdrUid, uid);
  // Big-endian order puts the flag, the high byte of the class word, ahead of the class byte.
  StoreBe16(out + rpl::kHdrFlags, classWord_);
}

// ---- GSobj ---------------------------------------------------------------------------------------

GSobj::GSobj(DEVDATA*, WORD slot, WORD page) : Resource(kClassGlyphSet) {
  uid = slot;
  pageCreated = pageLastUse = page;
  dataSize = WORD(rpl::kGsHeaderSize);
  frameEntries = 2;
}

// Rows passed to Add belong to the set from then on, so they must come from the allocator that
// EngFreeMem serves.
GSobj::~GSobj() {
  for (WORD i = 0; i < count_; ++i)
    if (glyphs_[i].bits) EngFreeMem(glyphs_[i].bits);
}

std::size_t GSobj::GlyphBytes(const Glyph& g) { return rpl::GlyphBitsBytes(g.rows, g.width); }

std::size_t GSobj::SegmentBytes(std::size_t count, std::size_t bitsBytes) {
  return rpl::kGsHeaderSize + rpl::GlyphOffsetTableBytes(std::uint32_t(count)) + rpl::kGlyphRecordSize * count +
         bitsBytes;
}

// The segments and a length word for each of the 2 + 2 x count entries.
std::size_t GSobj::FrameBody(std::size_t count, std::size_t bitsBytes) {
  return SegmentBytes(count, bitsBytes) + 2 * (2 + 2 * count);
}

std::size_t GSobj::SegmentBytes() const { return SegmentBytes(count_, bitsBytes_); }

bool GSobj::Fits(std::size_t bytes) const {
  if (count_ >= kMaxGlyphs) return false;
  // One more glyph: its record and rows, two more entries, and the table may grow by one pair.
  return FrameBody(count_ + 1u, bitsBytes_ + bytes) <= kMaxFrameBody && bytes <= 0xFFFF;
}

WORD GSobj::Add(BYTE* rows, WORD rowCount, WORD width) {
  std::size_t bytes = rpl::GlyphBitsBytes(rowCount, width);
  if (!Fits(bytes)) return 0;
  Glyph& g = glyphs_[count_];
  g.rows = rowCount;
  g.width = width;
  g.bits = rows;
  StoreBe16(g.record.data() + rpl::kGlyphRows, rowCount);
  StoreBe16(g.record.data() + rpl::kGlyphWidth, width);
  bitsBytes_ += bytes;
  // dataSize leaves out the offset table, which GetSize does include.
  dataSize = WORD(dataSize + rpl::kGlyphRecordSize + bytes);
  ++count_;
  frameEntries = WORD(2 + 2 * count_);
  // Numbers are one-based, so 0 is free to mean refused; glyph n lies at index n - 1.
  return count_;
}

WORD GSobj::BuildFrame(FRAMEtag* list) {
  EncodeHead(header_.data());
  StoreBe16(header_.data() + rpl::kGsCount, count_);
  std::size_t table = rpl::GlyphOffsetTableBytes(count_);
  std::size_t offset = rpl::kGsHeaderSize + table;
  // Clears what an earlier build left and any table entry beyond the last glyph.
  offsets_.fill(0);
  for (WORD i = 0; i < count_; ++i) {
    // Each offset counts from the start of the set's header to the glyph's record, with its rows
    // right behind. Fits keeps the whole set within 0xFC00 bytes, so offsets and the returned
    // total fit a WORD.
    StoreBe16(offsets_.data() + 2 * i, WORD(offset));
    offset += rpl::kGlyphRecordSize + GlyphBytes(glyphs_[i]);
  }
  list[0] = FRAMEtag{0, WORD(rpl::kGsHeaderSize), header_.data()};
  list[1] = FRAMEtag{0, WORD(table), offsets_.data()};
  for (WORD i = 0; i < count_; ++i) {
    list[2 + 2 * i] = FRAMEtag{0, WORD(rpl::kGlyphRecordSize), glyphs_[i].record.data()};
    list[3 + 2 * i] = FRAMEtag{0, WORD(GlyphBytes(glyphs_[i])), glyphs_[i].bits};
  }
  frameEntries = WORD(2 + 2 * count_);
  return WORD(offset);
}

// ---- BRobj ---------------------------------------------------------------------------------------

BRobj::BRobj(WORD slot, WORD page, const BYTE* pattern) : Resource(kClassBrush) {
  uid = slot;
  pageCreated = pageLastUse = page;
  if (pattern) {
    std::memcpy(pattern_.data(), pattern, kPatternBytes);
    valid_ = true;
  }
  // GetSize and the entry count both depend on valid_, so it is settled first; without a pattern
  // both are 0.
  dataSize = GetSize();
  frameEntries = valid_ ? 2 : 0;
}

BRobj::BRobj(WORD slot, WORD page, const DWORD* rows) : Resource(kClassBrush) {
  uid = slot;
  pageCreated = pageLastUse = page;
  if (rows) {
    // The leftmost pixel lands in the first byte: a row of 0x80000000 is stored as 80 00 00 00.
    for (int r = 0; r < 32; ++r) StoreBe32(pattern_.data() + 4 * r, rows[r]);
    valid_ = true;
  }
  dataSize = GetSize();
  frameEntries = valid_ ? 2 : 0;
}

WORD BRobj::BuildFrame(FRAMEtag* list) {
  if (!valid_) return 0;
  EncodeHead(header_.data());
  list[0] = FRAMEtag{0, WORD(rpl::kResourceHeaderSize), header_.data()};
  list[1] = FRAMEtag{0, WORD(kPatternBytes), pattern_.data()};
  return GetSize();
}

// ---- BMobj ---------------------------------------------------------------------------------------

BMobj::BMobj(DEVDATA* pdev, WORD slot, WORD page, BYTE xSkip, WORD width, WORD height, WORD band, bool withRows)
    : Resource(kClassBitmap), pdev_(pdev), xSkip_(xSkip), width_(width), height_(height), bandIndex_(band) {
  uid = slot;
  pageCreated = pageLastUse = page;
  std::size_t bytes = DataBytes(xSkip, width, height);
  // Rounds up to an even length: 7 bytes become 8, and 8 stay 8.
  dataSize = WORD((bytes + 1) & ~std::size_t(1));
  if (withRows) {
    // Asking for rows of an empty bitmap allocates nothing and leaves ok_ false.
    rows_ = bytes ? static_cast<BYTE*>(HEAPALLOC(pdev->heap, dataSize, pdev)) : nullptr;
    ok_ = rows_ != nullptr;
  }
  frameEntries = rows_ ? 2 : 0;
}

BMobj::~BMobj() { FreeRows(); }

// May be called repeatedly; afterwards BuildFrame and GetSize return 0, though dataSize keeps its
// value.
void BMobj::FreeRows() {
  if (rows_) HEAPFREE(pdev_->heap, rows_);
  rows_ = nullptr;
  frameEntries = 0;
}

WORD BMobj::BuildFrame(FRAMEtag* list) {
  if (!rows_) return 0;
  EncodeHead(header_.data());
  header_[rpl::kBmMarker] = 0xFF;
  header_[rpl::kBmSkip] = xSkip_;
  StoreBe16(header_.data() + rpl::kBmHeight, height_);
  StoreBe16(header_.data() + rpl::kBmWidth, width_);
  list[0] = FRAMEtag{0, WORD(rpl::kBmHeaderSize), header_.data()};
  list[1] = FRAMEtag{0, dataSize, rows_};
  return GetSize();
}

void BMobj::Rehome(DEVDATA* to) {
  if (rows_) {
    auto* moved = static_cast<BYTE*>(HEAPALLOC(to->heap, dataSize, to));
    if (moved) std::memcpy(moved, rows_, dataSize);
    // The old rows go back to the old heap, so pdev_ changes only after this. If the new heap gave
    // no memory, the bitmap goes on without rows and builds no frame.
    HEAPFREE(pdev_->heap, rows_);
    rows_ = moved;
    frameEntries = rows_ ? 2 : 0;
  }
  pdev_ = to;
}

}  // namespace tova::driver
