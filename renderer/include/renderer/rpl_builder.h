// A small writer of render-primitive lists and resources for tests, fuzz seeds and benchmarks:
// each opcode appends its operands to the three streams; Finish() lays the object out as the
// receiver hands it to the renderer (four segments, or one frame).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "renderer/rpl_format.h"
#include "renderer/rpl_line.h"

namespace tova::rpl {

using Bytes = std::vector<std::uint8_t>;

// An object with its own segments; Gather() describes them as gather entries (valid while the
// object lives and its segments are not changed).
struct Object {
  std::vector<Bytes> segments;
  std::vector<FRAMEtag> Gather() const;
  Bytes Flat() const;  // all segments in order (the one-frame form)
};

class ListBuilder {
 public:
  explicit ListBuilder(std::uint16_t firstRow = 0, std::uint16_t lastRow = 0, std::uint32_t uid = 0)
      : firstRow_(firstRow), lastRow_(lastRow), uid_(uid) {}

  // Raw stream appends, for lists the driver would never write.
  ListBuilder& B(std::uint8_t v);
  ListBuilder& W(std::uint16_t v);
  ListBuilder& L(std::uint32_t v);
  ListBuilder& Op(RplOp op) { return B(std::uint8_t(op)); }

  ListBuilder& RowAbs(int row) { return Op(RplOp::RowAbs).W(std::uint16_t(row)); }
  ListBuilder& RowRel(int d) { return Op(RplOp::RowRel).B(std::uint8_t(d)); }
  ListBuilder& ColAbs(int col) { return Op(RplOp::ColAbs).W(std::uint16_t(col)); }
  ListBuilder& ColRel(int d) { return Op(RplOp::ColRel).B(std::uint8_t(d)); }
  ListBuilder& ExtAbs(int ext) { return Op(RplOp::ExtAbs).W(std::uint16_t(ext)); }
  ListBuilder& ExtRel(int d) { return Op(RplOp::ExtRel).B(std::uint8_t(d)); }
  ListBuilder& SelectL(std::uint32_t uid) { return Op(RplOp::SelectL).L(uid); }
  ListBuilder& SelectW(std::uint16_t uid) { return Op(RplOp::SelectW).W(uid); }
  ListBuilder& SelectB(std::uint8_t uid) { return Op(RplOp::SelectB).B(uid); }
  ListBuilder& Nop() { return Op(RplOp::Nop); }
  ListBuilder& End() { return Op(RplOp::End); }
  ListBuilder& Rop(std::uint8_t rop) { return Op(RplOp::Rop).B(rop); }
  ListBuilder& PenStyle(std::uint8_t style) { return Op(RplOp::PenStyle).B(style); }
  ListBuilder& SkipBytes(const Bytes& skipped);
  ListBuilder& SkipByteWord(std::uint8_t b, std::uint16_t w) { return Op(RplOp::SkipByteWord).B(b).W(w); }
  ListBuilder& RopSelectW(std::uint8_t rop, std::uint16_t uid) { return Op(RplOp::RopSelectW).B(rop).W(uid); }
  ListBuilder& StylePhase(std::uint16_t phase) { return Op(RplOp::StylePhase).W(phase); }
  ListBuilder& LineTo(int row, int col) { return Op(RplOp::LineTo).W(std::uint16_t(row)).W(std::uint16_t(col)); }
  ListBuilder& LineBy(int drow, int dcol) { return Op(RplOp::LineBy).B(std::uint8_t(drow)).B(std::uint8_t(dcol)); }
  // Points as (row, column) pairs.
  ListBuilder& PolylineAbs(const std::vector<std::array<int, 2>>& points);
  ListBuilder& PolylineRel(const std::vector<std::array<int, 2>>& steps);
  ListBuilder& SliceLine(const SliceDesc& d);
  ListBuilder& SliceLine(const SliceOperands& o);
  ListBuilder& StylePos(std::uint16_t pos) { return Op(RplOp::StylePos).W(pos); }
  ListBuilder& Span() { return Op(RplOp::Span); }
  ListBuilder& SpanRel(int dcol, int dext) { return Op(RplOp::SpanRel).B(std::uint8_t(dcol)).B(std::uint8_t(dext)); }
  ListBuilder& RectB(int height, int width) { return Op(RplOp::RectB).B(std::uint8_t(height)).B(std::uint8_t(width)); }
  ListBuilder& RectW(int height, int width) {
    return Op(RplOp::RectW).W(std::uint16_t(height)).W(std::uint16_t(width));
  }
  // Rows of ((skip + width + 31) >> 5) 32-bit words each, as bytes (most significant bit leftmost).
  ListBuilder& InlineBitmap(std::uint8_t skip, std::uint16_t height, std::uint16_t width, const Bytes& rows);
  ListBuilder& BitmapRes() { return Op(RplOp::BitmapRes); }
  ListBuilder& BitmapV(std::uint8_t skip, std::uint16_t n, const Bytes& data);
  ListBuilder& GlyphB(std::uint8_t index) { return Op(RplOp::GlyphB).B(index); }
  ListBuilder& GlyphW(std::uint16_t index) { return Op(RplOp::GlyphW).W(index); }
  ListBuilder& GlyphRelB(int drow, int dcol, std::uint8_t index) {
    return Op(RplOp::GlyphRelB).B(std::uint8_t(drow)).B(std::uint8_t(dcol)).B(index);
  }
  ListBuilder& GlyphRelW(int drow, int dcol, std::uint16_t index) {
    return Op(RplOp::GlyphRelW).B(std::uint8_t(drow)).B(std::uint8_t(dcol)).W(index);
  }
  struct RunGlyph {
    int drow, dcol;
    std::uint8_t index;
  };
  ListBuilder& GlyphRun(const std::vector<RunGlyph>& glyphs);
  ListBuilder& WedgeB(int dleft, int dright, int height) {
    return Op(RplOp::WedgeB).B(std::uint8_t(dleft)).B(std::uint8_t(dright)).B(std::uint8_t(height));
  }
  ListBuilder& WedgeW(int dleft, int dright, int height) {
    return Op(RplOp::WedgeW).W(std::uint16_t(dleft)).W(std::uint16_t(dright)).W(std::uint16_t(height));
  }

  // Ends the list as the driver does (a Nop when the byte stream is even, then End) and lays it out
  // as four segments (header, 32-bit, 16-bit and byte stream) or as one frame.
  Object Finish(bool oneFrame = false) const;
  // Lays the streams out exactly as they are, without End.
  Object FinishRaw(bool oneFrame = false) const;

  std::size_t byteCount() const { return bytes_.size(); }
  std::size_t wordCount() const { return words_.size(); }
  std::size_t longCount() const { return longs_.size(); }

 private:
  std::uint16_t firstRow_, lastRow_;
  std::uint32_t uid_;
  std::vector<std::uint32_t> longs_;
  std::vector<std::uint16_t> words_;
  Bytes bytes_;
};

struct Glyph {
  std::uint16_t rows = 0, width = 0;
  Bytes bits;  // rows x RowWords(width) x 4 bytes
};

// Resources in the driver's segment layout (glyph set: header, offset table, then record and bits of
// each glyph; brush and bitmap: header and data), or as one frame.
Object GlyphSetObject(std::uint32_t uid, const std::vector<Glyph>& glyphs, bool oneFrame = false);
Object BrushObject(std::uint32_t uid, const std::array<std::uint8_t, kBrushPatternBytes>& pattern,
                   bool oneFrame = false);
Object BitmapObject(std::uint32_t uid, std::uint8_t skip, std::uint16_t height, std::uint16_t width, const Bytes& bits,
                    bool oneFrame = false);

}  // namespace tova::rpl
