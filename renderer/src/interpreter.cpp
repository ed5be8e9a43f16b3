// The display-list interpreter: reads the three operand streams front to back, keeps the drawing
// state of one list, checks each primitive against the band and hands the pixels to the transfer
// and the line rasteriser.
#include "interpreter.h"

#include <cstdlib>
#include <span>

#include "lines.h"
#include "rop.h"
#include "tova/bytes.h"
#include "transfer.h"

namespace tova::hre {

using namespace tova::rpl;

namespace {

using Seg = std::span<const std::uint8_t>;

Seg SegOf(const FRAMEtag& f) { return f.data ? Seg(static_cast<const std::uint8_t*>(f.data), f.length) : Seg(); }

// One operand stream; every read is bounded by the stream's segment.
using Reader = tova::BeReader;

std::int16_t Wrap(long v) { return std::int16_t(std::uint16_t(v)); }

class Executor {
 public:
  Executor(const Directories& dirs, const Band& band, std::uint16_t firstRow, Reader l, Reader w, Reader b)
      : dirs_(dirs), band_(band), firstRow_(firstRow), l_(l), w_(w), b_(b) {
    brush_.phase = firstRow & 31;
    row_ = Wrap(-long(firstRow));
  }

  void Run() {
    if (!Select(kStartBrush)) return;
    SetRop(kStartRop);
    // Spans are most of a list's opcodes: runs of them are taken in a loop of their own ahead of
    // the general dispatch.
    std::uint8_t op;
    if (!b_.U8(op)) return;
    for (;;) {
      if (IsSpan(op) && !SpanRun(op)) return;
      if (!Step(op) || !b_.U8(op)) return;
    }
  }

 private:
  struct GlyphView {
    int rows = 0, width = 0;
    const std::uint8_t* bits = nullptr;
  };

  bool Step(std::uint8_t op);
  static bool IsSpan(std::uint8_t op) { return op == std::uint8_t(RplOp::Span) || op == std::uint8_t(RplOp::SpanRel); }
  bool SpanRun(std::uint8_t& op);
  bool Select(std::uint32_t uid);
  void SetRop(std::uint8_t rop) {
    ropGiven_ = rop;
    SetCode(ConvertRop(rop, hollow_));
  }
  void SetCode(std::uint8_t code) {
    code_ = code;
    spanCode_ = SpanCode(code);
  }
  bool InBand(long row) const { return row >= 0 && row < band_.rows; }
  std::int16_t BandRow(std::uint16_t pageRow) const { return Wrap(long(pageRow) - firstRow_); }

  bool Line(std::int16_t toRow, std::int16_t toCol);
  bool Polyline(bool absolute);
  bool SliceLine();
  void Span();
  void Rect(int height, int width);
  bool InlineBitmap();
  void BitmapRes();
  bool BitmapV();
  bool Glyph(std::uint32_t index);
  bool FindGlyph(std::uint32_t index, GlyphView& g) const;
  void Wedge(int dleft, int dright, int height);

  const Directories& dirs_;
  const Band& band_;
  const std::uint16_t firstRow_;
  Reader l_, w_, b_;

  std::int16_t row_ = 0, col_ = 0, ext_ = 0;  // row band-relative
  Pattern brush_;
  bool hollow_ = false, whiteBrush_ = false;
  std::uint8_t ropGiven_ = kStartRop, code_ = 0;
  SpanCode spanCode_{0};  // code_ for spans
  std::uint8_t penStyle_ = kPenSolid;
  std::uint16_t phase_ = 0;
  const HreDirEntry* glyphSet_ = nullptr;
  const std::uint8_t* bmHeader_ = nullptr;  // 12 bytes; null = no bitmap
  Seg bmBits_;
};

bool Executor::Select(std::uint32_t uid) {
  const HreDirEntry* e = nullptr;
  bool resident = false;
  std::uint32_t slot = uid;
  if (uid & 0x8000) {
    slot = uid - kResidentBase;
    resident = true;
    if (slot < kResidentSlots && dirs_.resident) e = &dirs_.resident[slot];
  } else if (uid < kDownloadedSlots && dirs_.downloaded) {
    e = &dirs_.downloaded[uid];
  }
  if (!e || !e->frames || e->count == 0) return false;
  const Seg head = SegOf(e->frames[0]);
  if (head.size() < kResourceHeaderSize) return false;
  switch (LoadBe16(head.data() + kHdrFlags)) {
    case std::uint16_t(ResourceClass::GlyphSet): glyphSet_ = e; return true;
    case std::uint16_t(ResourceClass::Brush): {
      const Seg pattern = e->count >= 2 ? SegOf(e->frames[1]) : head.subspan(kResourceHeaderSize);
      if (pattern.size() < kBrushPatternBytes) return false;
      brush_.rows = pattern.data();
      hollow_ = resident && slot == kHollowBrush - kResidentBase;
      whiteBrush_ = resident && slot == kWhiteBrush - kResidentBase;
      SetCode(ConvertRop(ropGiven_, hollow_));
      return true;
    }
    case std::uint16_t(ResourceClass::Bitmap):
      if (head.size() < kBmHeaderSize) return false;
      bmHeader_ = head.data();
      bmBits_ = e->count == 2 ? SegOf(e->frames[1]) : head.subspan(kBmHeaderSize);
      return true;
    default: return true;
  }
}

bool Executor::Step(std::uint8_t op) {
  std::uint8_t b = 0, b2 = 0;
  std::uint16_t w = 0;
  std::uint32_t l = 0;
  int s1 = 0, s2 = 0, s3 = 0;
  switch (RplOp(op)) {
    case RplOp::RowAbs:
      if (!w_.U16(w)) return false;
      row_ = BandRow(w);
      return true;
    case RplOp::RowRel:
      if (!b_.S8(s1)) return false;
      row_ = Wrap(row_ + s1);
      return true;
    case RplOp::ColAbs:
      if (!w_.U16(w)) return false;
      col_ = std::int16_t(w);
      return true;
    case RplOp::ColRel:
      if (!b_.S8(s1)) return false;
      col_ = Wrap(col_ + s1);
      return true;
    case RplOp::ExtAbs:
      if (!w_.U16(w)) return false;
      ext_ = std::int16_t(w);
      return true;
    case RplOp::ExtRel:
      if (!b_.S8(s1)) return false;
      ext_ = Wrap(ext_ + s1);
      return true;
    case RplOp::SelectL: return l_.U32(l) && Select(l);
    case RplOp::SelectW: return w_.U16(w) && Select(w);
    case RplOp::SelectB: return b_.U8(b) && Select(b);
    case RplOp::Nop: return true;
    case RplOp::End: return false;
    case RplOp::Rop:
      if (!b_.U8(b)) return false;
      SetRop(b);
      return true;
    case RplOp::PenStyle:
      // Styles above 6 have no pattern: the list ends there.
      if (!b_.U8(b) || b > kMaxPenStyle) return false;
      penStyle_ = b;
      return true;
    case RplOp::SkipBytes: {
      const std::uint8_t* skipped;
      return b_.U8(b) && b_.U8(b2) && b_.Take(b2, skipped);
    }
    case RplOp::SkipByteWord: return b_.U8(b) && w_.U16(w);
    case RplOp::RopSelectW:
      if (!b_.U8(b) || !w_.U16(w)) return false;
      SetRop(b);
      return Select(w);
    case RplOp::StylePhase:
      if (!w_.U16(w)) return false;
      phase_ = w;
      return true;
    case RplOp::LineTo: {
      std::uint16_t col;
      if (!w_.U16(w) || !w_.U16(col)) return false;
      Line(BandRow(w), std::int16_t(col));
      return true;
    }
    case RplOp::PolylineAbs: return Polyline(true);
    case RplOp::LineBy:
      if (!b_.S8(s1) || !b_.S8(s2)) return false;
      Line(Wrap(row_ + s1), Wrap(col_ + s2));
      return true;
    case RplOp::PolylineRel: return Polyline(false);
    case RplOp::SliceLine: return SliceLine();
    case RplOp::StylePos: return w_.U16(w);  // no drawing reads it
    case RplOp::Span: Span(); return true;
    case RplOp::SpanRel:
      if (!b_.S8(s1) || !b_.S8(s2)) return false;
      col_ = Wrap(col_ + s1);
      ext_ = Wrap(ext_ + s2);
      Span();
      return true;
    case RplOp::RectB:
      if (!b_.U8(b) || !b_.U8(b2)) return false;
      Rect(b, b2);
      return true;
    case RplOp::RectW:
      if (!w_.S16(s1) || !w_.S16(s2)) return false;
      Rect(s1, s2);
      return true;
    case RplOp::InlineBitmap: return InlineBitmap();
    case RplOp::BitmapRes: BitmapRes(); return true;
    case RplOp::BitmapV: return BitmapV();
    case RplOp::GlyphB: return b_.U8(b) && Glyph(b);
    case RplOp::GlyphW: return w_.U16(w) && Glyph(w);
    case RplOp::GlyphRelB:
      if (!b_.S8(s1) || !b_.S8(s2) || !b_.U8(b)) return false;
      row_ = Wrap(row_ + s1);
      col_ = Wrap(col_ + s2);
      return Glyph(b);
    case RplOp::GlyphRelW:
      if (!b_.S8(s1) || !b_.S8(s2) || !w_.U16(w)) return false;
      row_ = Wrap(row_ + s1);
      col_ = Wrap(col_ + s2);
      return Glyph(w);
    case RplOp::GlyphRun: {
      if (!b_.U8(b) || !glyphSet_) return false;
      for (int i = 0; i < b; ++i) {
        if (!b_.S8(s1) || !b_.S8(s2) || !b_.U8(b2)) return false;
        row_ = Wrap(row_ + s1);
        col_ = Wrap(col_ + s2);
        Glyph(b2);
      }
      return true;
    }
    case RplOp::WedgeB:
      if (!b_.S8(s1) || !b_.S8(s2) || !b_.U8(b)) return false;
      Wedge(s1, s2, b);
      return true;
    case RplOp::WedgeW:
      if (!w_.S16(s1) || !w_.S16(s2) || !w_.S16(s3)) return false;
      Wedge(s1, s2, s3);
      return true;
  }
  return false;  // not an opcode
}

// LineTo, LineBy and each point of a polyline: drawn when both rows lie in the band; the position
// becomes the target in every case. True when the line was drawn.
bool Executor::Line(std::int16_t toRow, std::int16_t toCol) {
  // A line longer than the record's 16-bit run lengths can hold is left out like one outside.
  const bool inside = InBand(row_) && InBand(toRow) && std::abs(long(toCol) - col_) < 32767;
  if (inside) {
    // Styled lines keep their direction, so that the style runs from the line's first point.
    const SliceDesc d = SetupSlice(col_, row_, toCol, toRow, penStyle_ != kPenSolid);
    const bool solid = penStyle_ == kPenSolid || penStyle_ == kPenInsideFrame;
    if (solid && col_ >= 0 && col_ < band_.width && toCol >= 0 && toCol < band_.width)
      DrawSolidLineInside(band_, d, LinePenOp(ropGiven_, whiteBrush_));  // no pixel outside the band
    else
      DrawLine(band_, d, penStyle_, phase_, LinePenOp(ropGiven_, whiteBrush_));
  }
  row_ = toRow;
  col_ = toCol;
  return inside;
}

bool Executor::Polyline(bool absolute) {
  std::uint8_t n;
  if (!b_.U8(n)) return false;
  bool drawing = true;  // from the first line outside the band on, the others only move
  for (int i = 0; i < n; ++i) {
    std::int16_t toRow, toCol;
    if (absolute) {
      std::uint16_t r, c;
      if (!w_.U16(r) || !w_.U16(c)) return false;
      toRow = BandRow(r);
      toCol = std::int16_t(c);
    } else {
      int dr, dc;
      if (!b_.S8(dr) || !b_.S8(dc)) return false;
      toRow = Wrap(row_ + dr);
      toCol = Wrap(col_ + dc);
    }
    if (drawing) {
      drawing = Line(toRow, toCol);
    } else {
      row_ = toRow;
      col_ = toCol;
    }
  }
  return true;
}

bool Executor::SliceLine() {
  SliceOperands o;
  std::uint16_t v[6];
  if (!b_.U8(o.steps) || !b_.U8(o.count)) return false;
  for (std::uint16_t& x : v)
    if (!w_.U16(x)) return false;
  o.error = std::int16_t(v[0]);
  o.incPos = std::int16_t(v[1]);
  o.incNeg = std::int16_t(v[2]);
  o.firstRun = std::int16_t(v[3]);
  o.lastRun = std::int16_t(v[4]);
  o.baseRun = std::int16_t(v[5]);
  // No band check: the pixels that leave the band are skipped one by one.
  DrawLine(band_, FromOperands(col_, row_, o), penStyle_, phase_, LinePenOp(ropGiven_, whiteBrush_));
  return true;
}

// Span and SpanRel from `op` on, with the band, brush, code and the byte stream's place held in
// locals (stores into the band may alias any member, locals they cannot); `op` is left at the next
// opcode that is not a span. False when the list ends.
bool Executor::SpanRun(std::uint8_t& op) {
  const Band band = band_;
  const Pattern brush = brush_;
  const SpanCode code = spanCode_;
  std::int16_t row = row_, col = col_, ext = ext_;
  Reader rest = b_;
  const std::size_t n = rest.remaining();
  const std::uint8_t* q = nullptr;
  rest.Take(n, q);
  std::size_t i = 0;
  bool more = true;
  for (;;) {
    if (op == std::uint8_t(RplOp::SpanRel)) {
      if (n - i < 2) {
        i = n;  // a cut operand: the list ends
        more = false;
        break;
      }
      col = Wrap(col + std::int8_t(q[i]));
      ext = Wrap(ext + std::int8_t(q[i + 1]));
      i += 2;
    }
    if (ext > col) FillSpan(band, row, col, ext, brush, code);
    row = Wrap(row + 1);
    if (i == n) {
      more = false;
      break;
    }
    op = q[i++];
    if (!IsSpan(op)) break;
  }
  b_.Skip(i);
  row_ = row;
  col_ = col;
  ext_ = ext;
  return more;
}

void Executor::Span() {
  if (ext_ > col_) FillSpan(band_, row_, col_, ext_, brush_, spanCode_);
  row_ = Wrap(row_ + 1);
}

void Executor::Rect(int height, int width) {
  // Not clipped at the band's rows: a rectangle reaching outside them is skipped whole.
  if (row_ >= 0 && long(row_) + height <= band_.rows && height > 0 && width > 0)
    Transfer(band_, row_, col_, height, width, nullptr, brush_, code_);
}

bool Executor::InlineBitmap() {
  std::uint8_t zero, skip;
  std::uint16_t height, width;
  if (!b_.U8(zero) || !b_.U8(skip) || !w_.U16(height) || !w_.U16(width)) return false;
  const std::size_t stride = BitmapRowBytes(skip, width);
  const std::uint8_t* rows = nullptr;
  if (!l_.Take(stride * height, rows)) return false;
  const Source src{rows, stride, skip};
  Transfer(band_, row_, col_ + skip, height, width, &src, brush_, code_);
  return true;
}

void Executor::BitmapRes() {
  if (!bmHeader_) return;
  const int skip = bmHeader_[kBmSkip];
  const int height = LoadBe16(bmHeader_ + kBmHeight);
  const int width = LoadBe16(bmHeader_ + kBmWidth);
  const std::size_t stride = BitmapRowBytes(std::uint32_t(skip), std::uint32_t(width));
  if (stride * std::size_t(height) > bmBits_.size()) return;  // rows missing from the resource
  // A bitmap whose bits are the band's own (a band rendered earlier) is already in the band.
  const std::uint8_t* bandEnd = band_.bits + band_.rowBytes * std::size_t(band_.rows);
  if (bmBits_.data() < bandEnd && bmBits_.data() + bmBits_.size() > band_.bits) return;
  const Source src{bmBits_.data(), stride, skip};
  Transfer(band_, row_, col_ + skip, height, width, &src, brush_, code_);
}

bool Executor::BitmapV() {
  std::uint8_t skip;
  std::uint16_t n;
  if (!b_.U8(skip) || !w_.U16(n)) return false;
  const std::uint8_t* data = nullptr;
  if (!b_.Take((std::size_t(skip) + n + 7) >> 3, data)) return false;
  if (n > 0 && InBand(row_) && InBand(long(row_) - n + 1) && col_ >= 0 && col_ < band_.width) {
    const std::uint8_t mask = std::uint8_t(0x80 >> (col_ & 7));
    std::uint8_t* byte = band_.Row(row_) + (col_ >> 3);
    for (int k = 0; k < n; ++k) {
      const std::size_t bit = std::size_t(skip) + std::size_t(k);
      if ((data[bit >> 3] >> (7 - (bit & 7))) & 1)
        *byte |= mask;
      else
        *byte &= std::uint8_t(~mask);
      if (k + 1 < n) byte -= band_.rowBytes;
    }
  }
  col_ = Wrap(col_ - 1);
  return true;
}

bool Executor::FindGlyph(std::uint32_t index, GlyphView& g) const {
  const HreDirEntry* e = glyphSet_;
  const Seg head = SegOf(e->frames[0]);
  if (head.size() < kGsHeaderSize || index >= LoadBe16(head.data() + kGsCount)) return false;
  Seg record, bits;
  if (e->count == 1) {
    // One frame: the offset table gives the record's place from the first header byte.
    const std::size_t entry = kGsOffsets + 2 * std::size_t(index);
    if (entry + 2 > head.size()) return false;
    const std::size_t offset = LoadBe16(head.data() + entry);
    if (offset + kGlyphRecordSize > head.size()) return false;
    record = head.subspan(offset, kGlyphRecordSize);
    bits = head.subspan(offset + kGlyphRecordSize);
  } else {
    // Segments: header, offset table, then record and bits of each glyph.
    const std::size_t r = 2 + 2 * std::size_t(index);
    if (r + 1 >= e->count) return false;
    record = SegOf(e->frames[r]);
    bits = SegOf(e->frames[r + 1]);
    if (record.size() < kGlyphRecordSize) return false;
  }
  g.rows = LoadBe16(record.data() + kGlyphRows);
  g.width = LoadBe16(record.data() + kGlyphWidth);
  if (GlyphBitsBytes(std::uint32_t(g.rows), std::uint32_t(g.width)) > bits.size()) return false;
  g.bits = bits.data();
  return true;
}

// A glyph with its top-left pixel at the position; an index the set holds no glyph for draws nothing.
bool Executor::Glyph(std::uint32_t index) {
  if (!glyphSet_) return false;
  GlyphView g;
  if (FindGlyph(index, g) && g.rows > 0 && g.width > 0) {
    const Source src{g.bits, RowWords(std::uint32_t(g.width)) * 4, 0};
    Transfer(band_, row_, col_, g.rows, g.width, &src, brush_, code_);
  }
  return true;
}

void Executor::Wedge(int dleft, int dright, int height) {
  FillWedge(band_, row_, col_, ext_, dleft, dright, height, brush_, code_);
  row_ = Wrap(row_ + height);
  col_ = Wrap(col_ + dleft);
  ext_ = Wrap(ext_ + dright);
}

}  // namespace

std::optional<std::uint16_t> DoRpl(const Directories& dirs, const FRAMEtag* frames, std::uint32_t count,
                                   const Band& band) {
  if (!frames || count == 0) return std::nullopt;
  const Seg head = SegOf(frames[0]);
  if (head.size() < kRplHeaderSize) return std::nullopt;
  const std::uint16_t firstRow = LoadBe16(head.data() + kRplFirstRow);
  const std::size_t longBytes = 4 * std::size_t(LoadBe16(head.data() + kRplLongCount));
  const std::size_t wordBytes = 2 * std::size_t(LoadBe16(head.data() + kRplWordCount));
  Reader l, w, b;
  if (count == 1) {
    // One frame: the streams follow the header; the byte stream runs to the end of the frame.
    if (kRplHeaderSize + longBytes + wordBytes > head.size()) return firstRow;
    l = Reader(head.subspan(kRplHeaderSize, longBytes));
    w = Reader(head.subspan(kRplHeaderSize + longBytes, wordBytes));
    b = Reader(head.subspan(kRplHeaderSize + longBytes + wordBytes));
  } else {
    auto upTo = [](Seg s, std::size_t n) { return s.first(n < s.size() ? n : s.size()); };
    l = Reader(upTo(SegOf(frames[1]), longBytes));
    if (count > 2) w = Reader(upTo(SegOf(frames[2]), wordBytes));
    if (count > 3) b = Reader(SegOf(frames[3]));
  }
  Executor(dirs, band, firstRow, l, w, b).Run();
  return firstRow;
}

}  // namespace tova::hre
