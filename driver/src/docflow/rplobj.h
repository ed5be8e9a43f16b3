// The display-list writer: one render-primitive list per band, written into three operand streams
// (32-bit, 16-bit, bytes). It mirrors the renderer's registers (row, column, extent, brush, raster
// operation, pen style, glyph set) and writes only what changes, in the short relative form when
// the difference fits.
//
// Every operation is whole or not at all: it first makes room for everything it may write, so that a
// stream that cannot grow (memory, or the list's size limit) leaves the list as it was and the
// operation returns false. Room for the closing Nop and End is always kept.
#pragma once

#include <array>
#include <atomic>

#include "renderer/rpl_line.h"
#include "resource.h"
#include "rplarray.h"

namespace tova::driver {

// Where the lists of a sheet's bands sit: rows per band and the sheet's page rows (the stored
// printable length), and the placement of the logical page on an N-up sheet.
struct BandLayout {
  WORD rowsPerBand;
  WORD pageRows;
  WORD placementFlags;
  SHORT xOffset;
  SHORT yOffset;
};

// Most bytes a list may hold, its 16-byte header included.
inline constexpr std::size_t kRplSizeLimit = 0xFC00;

class RPLobj : public Resource {
 public:
  // A list of band `band` of the layout; takes its placement.
  RPLobj(DEVDATA* pdev, const BandLayout& layout, WORD band);
  ~RPLobj() override = default;

  // ---- operations (device dots; placement offsets applied where the flags ask) ----
  bool SetRow(int y);
  bool SetRowCol(int y, int x);
  bool SetRowColExtent(int y, int x, int e);
  bool SetRopBrush(BYTE rop, WORD brush);
  bool SetPenStyle(BYTE style);
  bool SelectGlyphSet(WORD id);
  bool FillRow1(int y, int x1, int x2);
  bool Line(int x1, int y1, int x2, int y2);
  bool LineSlice(const rpl::SliceDesc& d);
  bool Rect(int y1, int x1, int y2, int x2);
  // Glyph `glyph` (1 to 255) of glyph set `set` at (x, y).
  bool TextChar(WORD glyph, WORD set, int y, int x);
  bool TextCharWord(WORD glyph, WORD set, int y, int x);
  // The inline bitmap's opcode; `rowLongs` 32-bit words of rows follow through AppendLongs, and
  // room for them is made here.
  bool InitBitmap(BYTE b0, BYTE skip, WORD width, WORD height, int x, int y, std::size_t rowLongs = 0);
  bool AppendLongs(const void* rows, std::size_t longs);
  bool BitmapR(int x, int y, std::size_t lineBytes, WORD height, WORD resourceId);
  bool BitmapV(BYTE firstBit, WORD bitCount, int x, int y, const BYTE* data);
  bool RpEnds();

  // ---- resource side ----
  WORD BuildFrame(FRAMEtag* list) override;
  void SetBandNumber(WORD band, WORD id) override { uid = DWORD(band) << 16 | id; }
  WORD GetSize() const override;

  // The bytes of resources the list refers to (band bitmaps, drawings' bitmaps).
  void AddResourceSize(DWORD bytes) { resourceBytes_ += bytes; }
  DWORD resourceBytes() const { return resourceBytes_; }
  // Marks what the list holds now as the redraw prelude; IsPreludeOnly() stays true until anything
  // else is written.
  void MarkPrelude() { preludeSize_ = GetSize(); }
  bool IsPreludeOnly() const { return preludeSize_ != 0 && GetSize() == preludeSize_; }
  bool finished() const { return finished_; }
  void SetBitmapOffsetSwitch(bool on) { bitmapOffsets_ = on; }
  void SetPlacement(WORD flags, SHORT x, SHORT y) {
    placement_ = flags;
    xOffset_ = x;
    yOffset_ = y;
  }
  WORD firstRow() const { return firstRow_; }
  WORD lastRow() const { return lastRow_; }
  // Operations refused because a stream could not grow.
  DWORD dropped() const { return dropped_; }

  const PrinterArray& longs() const { return l_; }
  const PrinterArray& words() const { return w_; }
  const PrinterArray& bytes() const { return b_; }

 private:
  int Y(int y) const { return (placement_ & 1) ? y + yOffset_ : y; }
  int X(int x) const { return (placement_ & 2) ? x + xOffset_ : x; }
  std::size_t ListBytes() const;  // header and the three streams
  bool Room(std::size_t longs, std::size_t words, std::size_t bytes);
  void Op(BYTE code);  // an opcode; ends the open glyph run
  void B(int value) { b_.add(BYTE(value)); }
  void W(int value) { w_.addWord(WORD(value)); }
  // A register (row, column or extent) set to `value`: the relative opcode when the difference fits a
  // signed byte, else the absolute one; nothing when it holds the value already.
  void RawReg(int& reg, int value, BYTE rel, BYTE abs);
  void RawRow(int y);
  void RawCol(int x);
  void RawExt(int e);
  void RawSelect(WORD id);  // SelectW or SelectB by the 256 rule

  WORD glyphSet_ = 0xFFFF;
  WORD brush_ = rpl::kBlackBrush;
  bool newRun_ = true;
  DWORD glyphStamp_ = 0;
  std::size_t runCountPos_ = 0;
  WORD runCount_ = 0;
  int col_ = -300;
  int row_ = -300;
  int ext_ = -300;
  BYTE rop_ = rpl::kStartRop;
  BYTE penStyle_ = 0;
  WORD firstRow_ = 0;
  WORD lastRow_ = 0;
  PrinterArray l_;
  PrinterArray w_;
  PrinterArray b_;
  bool bitmapOffsets_ = false;
  DWORD resourceBytes_ = 0;
  WORD placement_ = 0;
  SHORT xOffset_ = 0;
  SHORT yOffset_ = 0;
  bool finished_ = false;
  std::size_t preludeSize_ = 0;
  DWORD dropped_ = 0;
  std::array<BYTE, rpl::kRplHeaderSize> header_{};
};

// True when there is no list or it has no room for 50 more bytes (or for `add` more).
bool IsRplFull(const RPLobj* rpl);
bool IsRplFull1(const RPLobj* rpl, std::size_t add);

}  // namespace tova::driver
