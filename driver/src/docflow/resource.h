// Objects sent to the band renderer: the base class `Resource` and the downloadable resources, glyph
// set (`GSobj`), brush pattern (`BRobj`) and bitmap (`BMobj`). Each describes itself as gather
// entries whose first segment is its big-endian resource header; the header is encoded afresh at
// every build from the object's own fields, so an object can be built and sent any number of times.
#pragma once

#include <array>
#include <cstdint>

#include "devdata.h"
#include "renderer/rpl_format.h"

namespace tova::driver {

// Most gather entries one object needs: a glyph set's header, offset table and 255 glyphs.
inline constexpr std::size_t kMaxFrameEntries = 2 + 2 * 255;
// Largest body of a data frame the driver lets an object grow to (segments and their lengths).
inline constexpr std::size_t kMaxFrameBody = 0xFC00;

inline constexpr BYTE kClassGlyphSet = BYTE(rpl::ResourceClass::GlyphSet);
inline constexpr BYTE kClassBrush = BYTE(rpl::ResourceClass::Brush);
inline constexpr BYTE kClassBitmap = BYTE(rpl::ResourceClass::Bitmap);
inline constexpr BYTE kClassList = BYTE(rpl::ResourceClass::List);
inline constexpr BYTE kFlagStore = rpl::kFlagKeep;
inline constexpr BYTE kFlagStoreRender = rpl::kFlagKeepRender;

class Resource {
 public:
  virtual ~Resource() = default;
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;

  // Finishes the object, fills `list` (at least kMaxFrameEntries entries) and returns its bytes;
  // 0 when there is nothing to send.
  virtual WORD BuildFrame(FRAMEtag* list);
  virtual WORD GetClass() const { return classWord_; }
  virtual void SetClass(WORD classWord) { classWord_ = classWord; }
  // A list takes `id` as its id; the other classes keep theirs and take the band in the high half.
  virtual void SetBandNumber(WORD band, WORD id);
  virtual WORD GetSize() const { return 0; }
  // The device block that owns the object becomes `to` (a reset moves the document); memory taken
  // from the old block's heap moves along.
  virtual void Rehome(DEVDATA* to);

  BYTE cls() const { return BYTE(classWord_); }
  BYTE flag() const { return BYTE(classWord_ >> 8); }
  void SetFlag(BYTE flag) { classWord_ = WORD(cls() | flag << 8); }
  WORD id() const { return WORD(uid); }
  WORD band() const { return WORD(uid >> 16); }

  WORD pageCreated = 0;
  WORD frameEntries = 0;
  WORD sentMark = 0;
  WORD pageLastUse = 0;
  WORD dataSize = 0;
  DWORD uid = 0;

 protected:
  Resource() = default;
  explicit Resource(BYTE cls) : classWord_(cls) {}
  // The 6 bytes every header starts with: uid and class word, big-endian.
  void EncodeHead(BYTE* out) const;
  WORD classWord_ = 0;
};

// A glyph set: up to 255 glyphs, each rows of whole 32-bit words, most significant bit leftmost.
class GSobj : public Resource {
 public:
  static constexpr WORD kMaxGlyphs = 255;
  GSobj(DEVDATA* pdev, WORD slot, WORD page);
  ~GSobj() override;

  // Whether a glyph whose rows take `bytes` still fits: fewer than 255 glyphs, and the set's data
  // frame stays within kMaxFrameBody.
  bool Fits(std::size_t bytes) const;
  // Adds a glyph whose rows (engine memory, rows x ((width + 31) / 32) x 4 bytes) the set now owns;
  // returns its number (1 to 255), 0 when it does not fit (the caller keeps the rows).
  WORD Add(BYTE* rows, WORD rowCount, WORD width);
  WORD Count() const { return count_; }
  // Bytes of the set's segments and of its data frame's body.
  std::size_t SegmentBytes() const;
  std::size_t FrameBody() const { return FrameBody(count_, bitsBytes_); }

  WORD BuildFrame(FRAMEtag* list) override;
  WORD GetSize() const override { return WORD(SegmentBytes()); }

 private:
  struct Glyph {
    WORD rows;
    WORD width;
    BYTE* bits;
    std::array<BYTE, 4> record;
  };
  static std::size_t GlyphBytes(const Glyph& g);
  // Segment bytes and data-frame body of a set of `count` glyphs whose rows take `bitsBytes`.
  static std::size_t SegmentBytes(std::size_t count, std::size_t bitsBytes);
  static std::size_t FrameBody(std::size_t count, std::size_t bitsBytes);

  WORD count_ = 0;
  std::array<BYTE, rpl::kGsHeaderSize> header_{};
  std::array<BYTE, 2 * (kMaxGlyphs + 1)> offsets_{};
  std::array<Glyph, kMaxGlyphs> glyphs_{};
  std::size_t bitsBytes_ = 0;
};

// A 32 x 32 brush pattern.
class BRobj : public Resource {
 public:
  static constexpr std::size_t kPatternBytes = rpl::kBrushPatternBytes;
  // From 128 pattern bytes, row 0 first (a realised brush's rows, an entry of the pattern block).
  BRobj(WORD slot, WORD page, const BYTE* pattern);
  // From 32 rows, each a 32-bit value whose most significant bit is the leftmost pixel.
  BRobj(WORD slot, WORD page, const DWORD* rows);

  WORD BuildFrame(FRAMEtag* list) override;
  WORD GetSize() const override { return valid_ ? WORD(rpl::kBrushSize) : 0; }
  const BYTE* pattern() const { return pattern_.data(); }

 private:
  bool valid_ = false;
  std::array<BYTE, rpl::kResourceHeaderSize> header_{};
  std::array<BYTE, kPatternBytes> pattern_{};
};

// A bitmap: a drawing's bitmap with rows on the device heap, or a band bitmap that only the
// renderer holds (no rows; it builds no frame).
class BMobj : public Resource {
 public:
  // Largest rows a bitmap resource may carry.
  static constexpr std::size_t kMaxDataBytes = kMaxFrameBody - rpl::kBmHeaderSize - 2 * 2;
  BMobj(DEVDATA* pdev, WORD slot, WORD page, BYTE xSkip, WORD width, WORD height, WORD band, bool withRows);
  ~BMobj() override;

  static std::size_t LineBytes(BYTE xSkip, WORD width) { return rpl::BitmapRowBytes(xSkip, width); }
  static std::size_t DataBytes(BYTE xSkip, WORD width, WORD height) { return LineBytes(xSkip, width) * height; }

  BYTE* Rows() const { return rows_; }
  bool HasRows() const { return rows_ != nullptr; }
  // True when the constructor asked for rows and got them (or asked for none).
  bool ok() const { return ok_; }
  void FreeRows();
  WORD bandIndex() const { return bandIndex_; }
  BYTE xSkip() const { return xSkip_; }
  WORD width() const { return width_; }
  WORD height() const { return height_; }
  std::size_t lineBytes() const { return LineBytes(xSkip_, width_); }

  WORD BuildFrame(FRAMEtag* list) override;
  WORD GetSize() const override { return rows_ ? WORD(rpl::kBmHeaderSize + dataSize) : 0; }
  void Rehome(DEVDATA* to) override;

 private:
  DEVDATA* pdev_;
  BYTE* rows_ = nullptr;
  std::array<BYTE, rpl::kBmHeaderSize> header_{};
  BYTE xSkip_;
  WORD width_;
  WORD height_;
  WORD bandIndex_;
  bool ok_ = true;
};

}  // namespace tova::driver
