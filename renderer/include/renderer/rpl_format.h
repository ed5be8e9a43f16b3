// Render-primitive lists and resource frames: the objects the graphics driver hands to the band
// renderer (glyph sets, brush patterns, bitmaps, per-band lists), their big-endian headers, the
// gather entries they travel in, the list opcodes and the operand layout of each.
// Shared by the renderer and the driver; header-only apart from the line module (rpl_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tova/bytes.h"
#include "win/base.h"

namespace tova::rpl {

// Big-endian loads and stores at byte offsets come from tova/bytes.h; named here too for the
// code outside these modules that names them rpl::LoadBe16 and the like.
using tova::LoadBe16;
using tova::LoadBe32;
using tova::StoreBe16;
using tova::StoreBe32;

}  // namespace tova::rpl

// ---- Gather entries ------------------------------------------------------------------------------

// One segment of an object: entry 0 points at the resource header, the following entries at the
// data segments in the order of the object's class. An in-memory record of the renderer interface.
struct FRAMEtag {
  WORD reserved;     // 0
  WORD length;       // bytes in the segment
  const void* data;  // the segment; stays the caller's
};
using PFRAMEtag = FRAMEtag*;

// A slot of a resource directory: a copy of an object's gather array (null = empty slot).
struct HreDirEntry {
  DWORD reserved;  // always 0
  DWORD count;     // gather entries
  FRAMEtag* frames;
};

// A queued render-primitive list, oldest first.
struct HreListNode {
  HreListNode* next;
  FRAMEtag* frames;
  DWORD count;
};

namespace tova::rpl {

// ---- Resource header (first bytes of every object) -------------------------------------------------

inline constexpr std::size_t kHdrUid = 0;    // u32: band << 16 | id
inline constexpr std::size_t kHdrFlags = 4;  // u8 flag byte
inline constexpr std::size_t kHdrClass = 5;  // u8 class; bytes 4-5 read together as the class word
inline constexpr std::size_t kResourceHeaderSize = 6;

inline constexpr std::uint8_t kFlagKeep = 0x80;        // an object for the receiver to keep
inline constexpr std::uint8_t kFlagKeepRender = 0xC0;  // keep, and render and compress the band now

enum class ResourceClass : std::uint16_t { GlyphSet = 1, Brush = 2, Bitmap = 3, List = 4 };

// ---- Uid space -----------------------------------------------------------------------------------

inline constexpr std::uint32_t kDownloadedSlots = 2048;  // uids 0 to 2047
inline constexpr std::uint32_t kResidentBase = 0x8000;   // built-in uids 0x8000 to 0x81FF
inline constexpr std::uint32_t kResidentSlots = 512;

enum ResidentResourceId : std::uint16_t {
  kHatchFirst = 0x8000,  // 0x8000 to 0x8005: reserved for hatch brushes, empty
  kHatchLast = 0x8005,
  kWhiteBrush = 0x8100,
  kBlackBrush = 0x8140,
  kHollowBrush = 0x81FF,
};

// ---- Class 1: glyph set --------------------------------------------------------------------------

inline constexpr std::size_t kGsCount = 6;    // u16 glyph count n
inline constexpr std::size_t kGsOffsets = 8;  // u16 offsets, n rounded up to even
inline constexpr std::size_t kGsHeaderSize = 8;
inline constexpr std::size_t kGlyphRows = 0;   // glyph record: u16 rows
inline constexpr std::size_t kGlyphWidth = 2;  //               u16 width in pixels
inline constexpr std::size_t kGlyphRecordSize = 4;

inline constexpr std::size_t GlyphOffsetTableBytes(std::uint32_t count) { return 2 * ((count + 1) & ~1u); }
inline constexpr std::size_t RowWords(std::uint32_t bits) { return (bits + 31) >> 5; }
inline constexpr std::size_t GlyphBitsBytes(std::uint32_t rows, std::uint32_t width) {
  return rows * RowWords(width) * 4;
}

// ---- Class 2: brush pattern ----------------------------------------------------------------------

inline constexpr std::size_t kBrushPatternBytes = 128;  // 32 rows of 4 bytes, row 0 first
inline constexpr std::size_t kBrushSize = kResourceHeaderSize + kBrushPatternBytes;

// ---- Class 3: bitmap -----------------------------------------------------------------------------

inline constexpr std::size_t kBmMarker = 6;  // u8 0xFF as the driver writes it; not read
inline constexpr std::size_t kBmSkip = 7;    // u8 bits to skip at the start of every row
inline constexpr std::size_t kBmHeight = 8;  // u16 rows
inline constexpr std::size_t kBmWidth = 10;  // u16 pixels, skip not included
inline constexpr std::size_t kBmHeaderSize = 12;

inline constexpr std::size_t BitmapRowBytes(std::uint32_t skip, std::uint32_t width) {
  return RowWords(skip + width) * 4;
}

// ---- Class 4: render-primitive list --------------------------------------------------------------

inline constexpr std::size_t kRplFirstRow = 6;    // u16 page row of the band's top line
inline constexpr std::size_t kRplLastRow = 8;     // u16 page row of its bottom line; not read
inline constexpr std::size_t kRplLongCount = 10;  // u16 words in the 32-bit stream
inline constexpr std::size_t kRplWordCount = 12;  // u16 words in the 16-bit stream
inline constexpr std::size_t kRplByteCount = 14;  // u16 bytes in the byte stream
inline constexpr std::size_t kRplHeaderSize = 16;

// ---- Opcodes -------------------------------------------------------------------------------------

// Operands: B byte, sB signed byte (byte stream); W 16-bit word (16-bit stream); L 32-bit word.
enum class RplOp : std::uint8_t {
  RowAbs = 0x00,        // W row
  RowRel = 0x01,        // sB d
  ColAbs = 0x02,        // W column
  ColRel = 0x03,        // sB d
  ExtAbs = 0x04,        // W extent
  ExtRel = 0x05,        // sB d
  SelectL = 0x10,       // L uid
  SelectW = 0x11,       // W uid
  SelectB = 0x12,       // B uid
  Nop = 0x13,           //
  End = 0x14,           //
  Rop = 0x15,           // B rop
  PenStyle = 0x16,      // B style
  SkipBytes = 0x17,     // B any, B n, n bytes
  SkipByteWord = 0x18,  // B any, W any
  RopSelectW = 0x19,    // B rop, W uid
  StylePhase = 0x1A,    // W phase
  LineTo = 0x20,        // W row, W column
  PolylineAbs = 0x21,   // B n; n x (W row, W column)
  LineBy = 0x22,        // sB drow, sB dcolumn
  PolylineRel = 0x23,   // B n; n x (sB drow, sB dcolumn)
  SliceLine = 0x24,     // B steps, B count, W x 6
  StylePos = 0x25,      // W position
  Span = 0x30,          //
  SpanRel = 0x31,       // sB dcolumn, sB dextent
  RectB = 0x40,         // B height, B width
  RectW = 0x41,         // W height, W width
  InlineBitmap = 0x50,  // B 0, B skip; W height, W width; rows from L
  BitmapRes = 0x51,     //
  BitmapV = 0x52,       // B skip, W n, then (skip + n + 7) >> 3 bytes
  GlyphB = 0x60,        // B index
  GlyphW = 0x61,        // W index
  GlyphRelB = 0x62,     // sB drow, sB dcolumn, B index
  GlyphRelW = 0x63,     // sB drow, sB dcolumn; W index
  GlyphRun = 0x64,      // B n; n x (sB drow, sB dcolumn, B index)
  WedgeB = 0x70,        // sB dleft, sB dright, B height
  WedgeW = 0x71,        // W dleft, W dright, W height
};

inline constexpr std::uint8_t kAllOpcodes[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x20, 0x21,
    0x22, 0x23, 0x24, 0x25, 0x30, 0x31, 0x40, 0x41, 0x50, 0x51, 0x52, 0x60, 0x61, 0x62, 0x63, 0x64, 0x70, 0x71};
static_assert(sizeof(kAllOpcodes) == 37);

constexpr bool IsOpcode(std::uint8_t code) {
  for (std::uint8_t c : kAllOpcodes)
    if (c == code) return true;
  return false;
}

// Interpreter start values of every list.
inline constexpr std::uint8_t kStartRop = 0x88;
inline constexpr std::uint16_t kStartBrush = kBlackBrush;

// Pen styles (0 to 6).
enum PenStyle : std::uint8_t {
  kPenSolid = 0,
  kPenDash = 1,
  kPenDot = 2,
  kPenDashDot = 3,
  kPenDashDotDot = 4,
  kPenNull = 5,
  kPenInsideFrame = 6,
};
inline constexpr std::uint8_t kMaxPenStyle = 6;

// ---- SliceLine operands --------------------------------------------------------------------------

// Packed steps: bits 7-6 step A x + 1, 5-4 step A y + 1, 3-2 step B x + 1, 1-0 step B y + 1.
constexpr std::uint8_t PackSteps(int ax, int ay, int bx, int by) {
  return std::uint8_t(((ax + 1) << 6) | ((ay + 1) << 4) | ((bx + 1) << 2) | (by + 1));
}
// Unpacks one component (shift 6, 4, 2 or 0); the field value 3 is not a step and yields 2.
constexpr int StepOf(std::uint8_t packed, int shift) { return ((packed >> shift) & 3) - 1; }

// Bytes and words a SliceLine takes from the byte and 16-bit streams.
inline constexpr std::size_t kSliceLineBytes = 2;
inline constexpr std::size_t kSliceLineWords = 6;

}  // namespace tova::rpl
