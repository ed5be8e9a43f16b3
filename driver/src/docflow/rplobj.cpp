// The display-list writer.
#include "rplobj.h"

#include <algorithm>

namespace tova::driver {

namespace {

using rpl::RplOp;

// Encodes drawing operations as opcodes and byte operands in one stream, with 16-bit operands and
// bitmap rows in two others. An operation first calls Room with its worst case, then maps its
// coordinates through Y and X, and then writes through the Raw helpers, Op, B and W. The mirrored
// registers decide what is written, so they must change together with the streams. BuildFrame
// closes the list and hands out the header and streams as four segments; after that Room refuses
// further operations.
constexpr bool Fits8(int d) { return d >= -128 && d <= 127; }
constexpr BYTE Code(RplOp op) { return BYTE(op); }

// Room every operation keeps for the Nop and End that finish the list.
constexpr std::size_t kFinishBytes = 2;

}  // namespace

RPLobj::RPLobj(DEVDATA* pdev, const BandLayout& layout, WORD band)
    : Resource(kClassList),
      l_(pdev, 100, ArrayScale::DoubleWord, 4000),
      w_(pdev, 100, ArrayScale::Word, 4000),
      b_(pdev, 100, ArrayScale::Byte, 4000) {
  uid = 0xFFFFFFFF;
  frameEntries = 4;
  pageCreated = pageLastUse = WORD(pdev->pageNumber);
  std::uint32_t rows = layout.rowsPerBand, pageRows = layout.pageRows;
  // Worked in 32 bits so that band times rows cannot wrap: with 256 rows per band, band 2 starts
  // at row 512 and ends at 767, or at the page's last row if that is smaller.
  std::uint32_t first = std::uint32_t(band) * rows;
  // The band's last row, or the sheet's last row (page rows is the stored printable length,
  // printable length - 1) when the band reaches past it.
  std::uint32_t last = std::min(first + rows - 1, pageRows);
  firstRow_ = WORD(first);
  lastRow_ = WORD(last);
  SetPlacement(layout.placementFlags, layout.xOffset, layout.yOffset);
}

std::size_t RPLobj::ListBytes() const { return rpl::kRplHeaderSize + l_.bytes() + w_.bytes() + b_.bytes(); }

WORD RPLobj::GetSize() const { return WORD(ListBytes()); }

bool RPLobj::Room(std::size_t longs, std::size_t words, std::size_t bytes) {
  // Tests the worst case of the whole operation against the limit and then reserves it, which is
  // why B and W can ignore the results of their appends. A refusal may leave a stream with more
  // capacity, but no count has changed.
  std::size_t size = ListBytes() + 4 * longs + 2 * words + bytes + kFinishBytes;
  bool ok = !finished_ && size <= kRplSizeLimit && l_.Reserve(std::size_t(l_.count()) + longs) &&
            w_.Reserve(std::size_t(w_.count()) + words) && b_.Reserve(std::size_t(b_.count()) + bytes + kFinishBytes);
  if (!ok) ++dropped_;
  return ok;
}

void RPLobj::Op(BYTE code) {
  B(code);
  // The next glyph has to start a new run, since its triple would no longer follow the open run's
  // bytes.
  newRun_ = true;
}

void RPLobj::RawReg(int& reg, int value, BYTE rel, BYTE abs) {
  if (value == reg) return;
  int d = value - reg;
  // The relative form costs two bytes, the absolute one a byte and a word. From row 100, row 227
  // goes out as +127 and row 228 as absolute. The registers start at -300, so a first coordinate
  // of 0 is absolute.
  if (Fits8(d)) {
    Op(rel);
    B(d);
  } else {
    Op(abs);
    W(value);
  }
  reg = value;
}

void RPLobj::RawRow(int y) { RawReg(row_, y, Code(RplOp::RowRel), Code(RplOp::RowAbs)); }
void RPLobj::RawCol(int x) { RawReg(col_, x, Code(RplOp::ColRel), Code(RplOp::ColAbs)); }
void RPLobj::RawExt(int e) { RawReg(ext_, e, Code(RplOp::ExtRel), Code(RplOp::ExtAbs)); }

// Brushes, glyph sets and bitmap resources share these opcodes, so each caller keeps its own
// mirror of what it selected.
void RPLobj::RawSelect(WORD id) {
  if (id >= 256) {
    Op(Code(RplOp::SelectW));
    W(id);
  } else {
    Op(Code(RplOp::SelectB));
    B(id);
  }
}

bool RPLobj::SetRow(int y) {
  if (!Room(0, 1, 2)) return false;
  RawRow(Y(y));
  return true;
}

bool RPLobj::SetRowCol(int y, int x) {
  if (!Room(0, 2, 4)) return false;
  RawRow(Y(y));
  RawCol(X(x));
  return true;
}

bool RPLobj::SetRowColExtent(int y, int x, int e) {
  if (!Room(0, 3, 6)) return false;
  RawRow(Y(y));
  RawCol(X(x));
  RawExt(X(e));
  return true;
}

bool RPLobj::SetRopBrush(BYTE rop, WORD brush) {
  if (!Room(0, 1, 2)) return false;
  if (rop != rop_ && brush != brush_) {
    Op(Code(RplOp::RopSelectW));
    B(rop);
    W(brush);
  } else if (rop != rop_) {
    Op(Code(RplOp::Rop));
    B(rop);
  } else if (brush != brush_) {
    RawSelect(brush);
  }
  rop_ = rop;
  brush_ = brush;
  return true;
}

bool RPLobj::SetPenStyle(BYTE style) {
  if (style == penStyle_) return true;
  if (!Room(0, 0, 2)) return false;
  Op(Code(RplOp::PenStyle));
  B(style);
  penStyle_ = style;
  return true;
}

bool RPLobj::SelectGlyphSet(WORD id) {
  if (id == glyphSet_) return true;
  if (!Room(0, 1, 2)) return false;
  RawSelect(id);
  glyphSet_ = id;
  return true;
}

bool RPLobj::FillRow1(int y, int x1, int x2) {
  if (!Room(0, 3, 7)) return false;
  y = Y(y);
  x1 = X(x1);
  x2 = X(x2);
  int dc = x1 - col_, de = x2 - ext_;
  if (Fits8(dc) && Fits8(de)) {
    RawRow(y);
    if (dc == 0 && de == 0) {
      Op(Code(RplOp::Span));
    } else {
      Op(Code(RplOp::SpanRel));
      B(dc);
      B(de);
    }
  } else {
    RawRow(y);
    RawCol(x1);
    RawExt(x2);
    Op(Code(RplOp::Span));
  }
  col_ = x1;
  ext_ = x2;
  // The mirrored row moves on by one, so spans on successive rows need no row opcode. After row 10
  // from 100 to 200, row 11 from 98 to 205 is just SpanRel, -2 and 5; a repeat of the same span on
  // row 12 is a single Span byte.
  row_ = y + 1;
  return true;
}

bool RPLobj::Line(int x1, int y1, int x2, int y2) {
  if (!Room(0, 4, 7)) return false;
  y1 = Y(y1);
  y2 = Y(y2);
  x1 = X(x1);
  x2 = X(x2);
  RawRow(y1);
  RawCol(x1);
  int dy = y2 - y1, dx = x2 - x1;
  if (Fits8(dy) && Fits8(dx)) {
    Op(Code(RplOp::LineBy));
    B(dy);
    B(dx);
  } else {
    Op(Code(RplOp::LineTo));
    W(y2);
    W(x2);
  }
  row_ = y2;
  col_ = x2;
  return true;
}

bool RPLobj::LineSlice(const rpl::SliceDesc& d) {
  if (!Room(0, 2 + rpl::kSliceLineWords, 4 + 1 + rpl::kSliceLineBytes)) return false;
  RawRow(Y(d.y0));
  RawCol(X(d.x0));
  rpl::SliceOperands o = rpl::ToOperands(d);
  Op(Code(RplOp::SliceLine));
  B(o.steps);
  B(o.count);
  W(o.error);
  W(o.incPos);
  W(o.incNeg);
  W(o.firstRun);
  W(o.lastRun);
  W(o.baseRun);
  return true;
}

bool RPLobj::Rect(int y1, int x1, int y2, int x2) {
  if (!Room(0, 4, 7)) return false;
  y1 = Y(y1);
  y2 = Y(y2);
  x1 = X(x1);
  x2 = X(x2);
  RawRow(y1);
  RawCol(x1);
  int h = y2 - y1, w = x2 - x1;
  // These operands are unsigned, so 0 to 255 fits, unlike the signed relative moves. A negative
  // difference takes the word form.
  if (h >= 0 && h <= 255 && w >= 0 && w <= 255) {
    Op(Code(RplOp::RectB));
    B(h);
    B(w);
  } else {
    Op(Code(RplOp::RectW));
    W(h);
    W(w);
  }
  return true;
}

bool RPLobj::TextChar(WORD glyph, WORD set, int y, int x) {
  y = Y(y);
  x = X(x);
  const DEVDATA* owner = b_.owner();
  const DWORD stamp = owner ? owner->glyphState : 0;
  int dy = y - row_, dx = x - col_;
  // A run continues only while no other opcode was written, the set and the glyph state are
  // unchanged, the count still fits its byte and the glyph lies within a signed byte of the
  // previous one.
  if (set == glyphSet_ && stamp == glyphStamp_ && !newRun_ && runCount_ < 255 && Fits8(dy) && Fits8(dx)) {
    // One more triple in the open run.
    if (!Room(0, 0, 3)) return false;
    ++runCount_;
    // Patches the count already in the stream. Its position is kept rather than a pointer because
    // growth moves the storage.
    b_.set(runCountPos_, BYTE(runCount_));
    B(dy);
    B(dx);
    B(glyph - 1);
    row_ = y;
    col_ = x;
    return true;
  }
  // A new run: at most SelectB (2 bytes) or SelectW (1 byte, 1 word), a row and a column move (2
  // bytes each, or 1 byte and 1 word each), the run head 0x64 and its count, and the first triple.
  if (!Room(0, 3, 2 + 2 + 2 + 2 + 3)) return false;
  glyphStamp_ = stamp;
  if (set != glyphSet_) {
    RawSelect(set);
    glyphSet_ = set;
  }
  RawRow(y);
  RawCol(x);
  Op(Code(RplOp::GlyphRun));
  runCountPos_ = b_.count();
  B(1);
  // RawRow and RawCol have already moved to the first glyph, so its triple has zero offsets.
  B(0);
  B(0);
  B(glyph - 1);
  runCount_ = 1;
  newRun_ = false;
  return true;
}

bool RPLobj::TextCharWord(WORD glyph, WORD set, int y, int x) {
  if (!Room(0, 3, 8)) return false;
  if (set != glyphSet_) {
    RawSelect(set);
    glyphSet_ = set;
  }
  RawRow(Y(y));
  RawCol(X(x));
  Op(Code(RplOp::GlyphB));
  B(glyph - 1);
  return true;
}

bool RPLobj::InitBitmap(BYTE b0, BYTE skip, WORD width, WORD height, int x, int y, std::size_t rowLongs) {
  // Room for the rows is made now, so that the opcode is not written when its rows could not
  // follow.
  if (!Room(rowLongs, 4, 7)) return false;
  RawRow(Y(y));
  RawCol(X(x));
  Op(Code(RplOp::InlineBitmap));
  B(b0);
  B(skip);
  W(height);
  W(width);
  return true;
}

bool RPLobj::AppendLongs(const void* rows, std::size_t longs) {
  if (!Room(longs, 0, 0)) return false;
  return l_.addN(rows, longs);
}

bool RPLobj::BitmapR(int x, int y, std::size_t, WORD, WORD resourceId) {
  if (!Room(0, 3, 7)) return false;
  RawRow(bitmapOffsets_ ? Y(y) : y);
  RawCol(bitmapOffsets_ ? X(x) : x);
  RawSelect(resourceId);
  Op(Code(RplOp::BitmapRes));
  return true;
}

bool RPLobj::BitmapV(BYTE firstBit, WORD bitCount, int x, int y, const BYTE* data) {
  // Whole bytes are copied, counted from the one holding the first bit: first bit 3 and 10 bits
  // give 20 / 8, so 2 bytes.
  std::size_t n = (std::size_t(firstBit) + bitCount + 7) / 8;
  if (!Room(0, 3, 6 + n)) return false;
  RawRow(Y(y));
  RawCol(X(x));
  Op(Code(RplOp::BitmapV));
  B(firstBit);
  W(bitCount);
  b_.addN(data, n);
  // The mirror now stands one column left of the bitmap's start, and later relative moves count
  // from there.
  col_ -= 1;
  return true;
}

bool RPLobj::RpEnds() {
  if (!Room(0, 0, 1)) return false;
  Op(Code(RplOp::End));
  return true;
}

WORD RPLobj::BuildFrame(FRAMEtag* list) {
  if (!finished_) {
    // The closing bytes make the stream's length even: 7 bytes take only End and become 8, while 8
    // take Nop and End and become 10. finished_ keeps a second call from closing the list again;
    // it only rebuilds the header.
    if (b_.count() % 2 == 0 && !b_.add(Code(RplOp::Nop))) return 0;
    if (!b_.add(Code(RplOp::End))) return 0;
    finished_ = true;
  }
  rpl::StoreBe32(header_.data() + rpl::kHdrUid, uid);
  rpl::StoreBe16(header_.data() + rpl::kHdrFlags, classWord_);
  rpl::StoreBe16(header_.data() + rpl::kRplFirstRow, firstRow_);
  rpl::StoreBe16(header_.data() + rpl::kRplLastRow, lastRow_);
  rpl::StoreBe16(header_.data() + rpl::kRplLongCount, l_.count());
  rpl::StoreBe16(header_.data() + rpl::kRplWordCount, w_.count());
  rpl::StoreBe16(header_.data() + rpl::kRplByteCount, b_.count());
  // The segments point into this object's own storage, so the list must stay alive until they have
  // been sent.
  list[0] = FRAMEtag{0, WORD(rpl::kRplHeaderSize), header_.data()};
  list[1] = FRAMEtag{0, WORD(l_.bytes()), l_.data()};
  list[2] = FRAMEtag{0, WORD(w_.bytes()), w_.data()};
  list[3] = FRAMEtag{0, WORD(b_.bytes()), b_.data()};
  frameEntries = 4;
  return GetSize();
}

bool IsRplFull(const RPLobj* rpl) { return IsRplFull1(rpl, 0); }

bool IsRplFull1(const RPLobj* rpl, std::size_t add) {
  // With `add` at 0, a list counts as full once it exceeds 64512 - 50 = 64462 bytes.
  return !rpl || std::size_t(rpl->GetSize()) + add + 50 > kRplSizeLimit;
}

}  // namespace tova::driver
