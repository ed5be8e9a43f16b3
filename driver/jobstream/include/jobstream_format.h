// The printer job stream: the byte layout of every packet the graphics driver writes for the VX-20 and
// that the language monitor, the engine manager and the printer read. This header is the one home of
// that layout: packet kinds, lengths, named field offsets, encoders for the writer, decoders and a
// bounds-checked packet reader (whole spans and byte-by-byte arrival) for the readers.
//
// All multi-byte values are little-endian. A packet is {u16 kind, u16 length including the 4-byte
// head, body}. Fields are always read and written with the load/store helpers of tova/bytes.h at the
// named offsets, never by casting a struct over the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tova/bytes.h"

namespace tova::jobstream {

// ---- packet head ---------------------------------------------------------------------------------

inline constexpr std::size_t kHeadKind = 0;    // u16 kind
inline constexpr std::size_t kHeadLength = 2;  // u16 length of the whole packet, head included
inline constexpr std::size_t kHeadSize = 4;
inline constexpr std::size_t kMaxPacketSize = 0xFFFF;

// Packet kinds, named after the job commands that write them.
inline constexpr std::uint16_t KVD_BEGIN_JOB = 0x0001;
inline constexpr std::uint16_t KVD_PAGE_INFO = 0x0002;
inline constexpr std::uint16_t KVD_END_JOB = 0x0003;
inline constexpr std::uint16_t KVD_JC_END_PAGE = 0x0004;
inline constexpr std::uint16_t KVD_BEGIN_PAGE = 0xD0A0;
inline constexpr std::uint16_t KVD_BEGIN_DATA = 0xD0A1;
inline constexpr std::uint16_t KVD_END_PAGE = 0xD0A2;
inline constexpr std::uint16_t KVD_VIDEO_DATA = 0xC0A0;  // band data block (Video_Data)

// "KVD_BeginJob", ..., "Video_Data"; "unknown" for any other kind.
std::string_view KindName(std::uint16_t kind);

inline void StoreHead(std::uint8_t* p, std::uint16_t kind, std::uint16_t length) {
  StoreLe16(p + kHeadKind, kind);
  StoreLe16(p + kHeadLength, length);
}

// ---- KVD_BeginJob: the job-start packet ----------------------------------------------------------

namespace begin_job {
inline constexpr std::size_t kMagic = 4;      // u32 0xFADEDACE
inline constexpr std::size_t kCopies = 8;     // u32
inline constexpr std::size_t kCollate = 12;   // u32
inline constexpr std::size_t kDuplex = 16;    // u32: 1 simplex, 2 and 3 two-sided
inline constexpr std::size_t kFeatures = 20;  // u32 feature bits
inline constexpr std::size_t kSize = 24;
inline constexpr std::uint32_t kMagicValue = 0xFADEDACE;
// The first eight bytes identify a job stream: {u16 1, u16 24, u32 0xFADEDACE}.
inline constexpr std::size_t kSignatureSize = 8;

inline constexpr std::uint32_t FEATURE_RESERVED = 1u << 0;     // always 0
inline constexpr std::uint32_t FEATURE_PRIVATE_944 = 1u << 1;  // private device-mode word at 944 non-zero
inline constexpr std::uint32_t FEATURE_PRIVATE_948 = 1u << 2;  // private device-mode word at 948 non-zero
inline constexpr std::uint32_t FEATURE_OVERLAY = 1u << 3;
inline constexpr std::uint32_t FEATURE_NUP = 1u << 4;
inline constexpr std::uint32_t FEATURE_REVERSE = 1u << 5;
inline constexpr std::uint32_t FEATURE_DEFINED = 0x3E;
}  // namespace begin_job

struct BeginJob {
  std::uint32_t copies = 1;
  std::uint32_t collate = 0;
  std::uint32_t duplex = 1;
  std::uint32_t features = 0;
  bool operator==(const BeginJob&) const = default;
};
std::array<std::uint8_t, begin_job::kSize> EncodeBeginJob(const BeginJob& v);
// nullopt when the packet is shorter than 24 bytes; the head and magic are not checked here.
std::optional<BeginJob> DecodeBeginJob(std::span<const std::uint8_t> packet);
// True when the first eight bytes are the job-start head {1, 24, 0xFADEDACE}.
bool HasJobSignature(std::span<const std::uint8_t> bytes);

// ---- KVD_PageInfo: first packet of each sheet ----------------------------------------------------

namespace page_info {
inline constexpr std::size_t kPageFormat = 4;  // u32 output paper id (580..582 custom)
inline constexpr std::size_t kFormName = 8;    // 32 UTF-16 units
inline constexpr std::size_t kFormNameChars = 32;
inline constexpr std::size_t kFormNameEncoding = 72;  // u32: 0 = UTF-16
inline constexpr std::size_t kPaperSource = 76;       // u32 device-mode default source
inline constexpr std::size_t kReserved80 = 80;        // u32 0
inline constexpr std::size_t kCopies = 84;            // u32 copies of this sheet (1 from the driver)
inline constexpr std::size_t kReserved88 = 88;        // two u32 0
inline constexpr std::size_t kBlankMode = 96;         // u32: 0 from the driver; 1..3 sheet without band data
inline constexpr std::size_t kSize = 100;
inline constexpr std::uint32_t kSourceManualFeed = 4;
}  // namespace page_info

struct PageInfo {
  std::uint32_t page_format = 0;
  std::array<char16_t, page_info::kFormNameChars> form_name{};  // raw units; zero-terminated when shorter
  std::uint32_t form_name_encoding = 0;
  std::uint32_t paper_source = 0;
  std::uint32_t copies = 1;
  std::uint32_t blank_mode = 0;
  bool operator==(const PageInfo&) const = default;

  // Stores the first 32 characters of `name`, zero-filled behind it.
  void SetFormName(std::u16string_view name);
  // The name up to its terminator (all 32 units when there is none).
  std::u16string_view FormName() const;
};
std::array<std::uint8_t, page_info::kSize> EncodePageInfo(const PageInfo& v);
std::optional<PageInfo> DecodePageInfo(std::span<const std::uint8_t> packet);

// ---- KVD_BeginPage: page setup of one sheet (device dots, feed orientation) ----------------------

namespace begin_page {
inline constexpr std::size_t kBandDataUnits = 4;  // u16: 0 from the driver; engine: data size / 32768
inline constexpr std::size_t kConst120 = 6;       // u16 120
inline constexpr std::size_t kEnginePaper = 8;    // four bytes 0 from the driver (engine paper code,
inline constexpr std::size_t kEngineFlags = 9;    //   paper flags, source, third setup byte)
inline constexpr std::size_t kEngineSource = 10;
inline constexpr std::size_t kEngineSetup = 11;
inline constexpr std::size_t kDensity = 12;       // u8 toner density (default 31)
inline constexpr std::size_t kConst31 = 13;       // three bytes 31
inline constexpr std::size_t kMediaType = 16;     // u8
inline constexpr std::size_t kResolution = 17;    // u8: 17 at 600 dpi, 0 at 300 dpi
inline constexpr std::size_t kConst3111 = 18;     // bytes 3, 1, 1, 1
inline constexpr std::size_t kEnhancement = 22;   // u8: 2 or 0
inline constexpr std::size_t kTonerSave = 23;     // u8: 2 or 0
inline constexpr std::size_t kHandshake = 24;     // two bytes 0 (engine: last-page handshake at 24)
inline constexpr std::size_t kLeftMargin = 26;    // u16
inline constexpr std::size_t kTopMargin = 28;     // u16
inline constexpr std::size_t kLineBytes = 30;     // u16 bytes per raster line
inline constexpr std::size_t kStoredLength = 32;  // u16 raster lines - 1
inline constexpr std::size_t kPaperWidth = 34;    // u16
inline constexpr std::size_t kPaperLength = 36;   // u16
inline constexpr std::size_t kSize = 38;

inline constexpr std::uint8_t kRes600 = 17;
inline constexpr std::uint8_t kRes300 = 0;
inline constexpr std::uint8_t kDefaultDensity = 31;
}  // namespace begin_page

struct BeginPage {
  std::uint8_t density = begin_page::kDefaultDensity;
  std::uint8_t media_type = 0;
  std::uint8_t resolution = begin_page::kRes600;
  std::uint8_t enhancement = 0;
  std::uint8_t toner_save = 0;
  std::uint16_t left_margin = 0;
  std::uint16_t top_margin = 0;
  std::uint16_t line_bytes = 0;
  std::uint16_t stored_length = 0;
  std::uint16_t paper_width = 0;
  std::uint16_t paper_length = 0;
  bool operator==(const BeginPage&) const = default;

  std::uint32_t Rows() const { return std::uint32_t(stored_length) + 1; }
  unsigned Dpi() const { return resolution == begin_page::kRes600 ? 600 : 300; }
};
std::array<std::uint8_t, begin_page::kSize> EncodeBeginPage(const BeginPage& v);
std::optional<BeginPage> DecodeBeginPage(std::span<const std::uint8_t> packet);
// True when the constant bytes (6: 120, 13..15: 31, 18..21: 3 1 1 1) hold the values the driver writes.
bool BeginPageConstantsValid(std::span<const std::uint8_t> packet);

// ---- KVD_JCEndPage and the head-only packets -----------------------------------------------------

namespace jc_end_page {
inline constexpr std::size_t kOutOfMemory = 4;  // u8: 1 when an allocation failed, else 0
inline constexpr std::size_t kReserved = 5;     // u8 0
inline constexpr std::size_t kSize = 6;
}  // namespace jc_end_page

std::array<std::uint8_t, jc_end_page::kSize> EncodeJCEndPage(std::uint8_t out_of_memory);
// KVD_BeginData, KVD_EndPage, KVD_EndJob.
std::array<std::uint8_t, kHeadSize> EncodeHeadOnly(std::uint16_t kind);

// ---- packet lengths ------------------------------------------------------------------------------

// The packet's fixed length as the driver writes it; 0 for the variable Video_Data block and for a
// kind that is not part of the stream.
constexpr std::uint16_t FixedLength(std::uint16_t kind) {
  switch (kind) {
    case KVD_BEGIN_JOB: return begin_job::kSize;
    case KVD_PAGE_INFO: return page_info::kSize;
    case KVD_BEGIN_PAGE: return begin_page::kSize;
    case KVD_BEGIN_DATA:
    case KVD_END_PAGE:
    case KVD_END_JOB: return kHeadSize;
    case KVD_JC_END_PAGE: return jc_end_page::kSize;
    default: return 0;
  }
}
constexpr bool IsKnownKind(std::uint16_t kind) { return kind == KVD_VIDEO_DATA || FixedLength(kind) != 0; }

// ---- Video_Data: band data blocks and the page end -----------------------------------------------

namespace video_data {
inline constexpr std::size_t kData = 4;
// The data of one block; the head's u16 length is data + 4.
inline constexpr std::size_t kMaxData = kMaxPacketSize - kHeadSize;
// The page-end block's data: "@B".
inline constexpr std::array<std::uint8_t, 2> kPageEndData{0x40, 0x42};
}  // namespace video_data

// The head of a Video_Data block carrying `data_length` bytes (at most video_data::kMaxData).
std::array<std::uint8_t, kHeadSize> EncodeVideoDataHead(std::size_t data_length);
// The whole page-end block {0xC0A0, 6, '@', 'B'}.
std::array<std::uint8_t, 6> EncodePageEndBlock();
bool IsPageEndBlock(std::span<const std::uint8_t> packet);

// ---- page geometry shared by writer and readers --------------------------------------------------

// Bytes per raster line for a printable width in dots: whole 32-bit words. One rule for the page
// setup's line-bytes word, for null bands and for rendered band bitmaps, so that every band of a
// page decodes at the width the printer was told.
constexpr std::uint32_t LineBytes(std::uint32_t printable_width) { return ((printable_width + 31) >> 3) & ~3u; }
// The same from the stored printable width (printable width - 1) that the device block keeps.
constexpr std::uint32_t LineBytesFromStored(std::uint32_t stored_width) { return LineBytes(stored_width + 1); }
// Bands of a sheet whose stored printable length (rows - 1) is `stored_length`, and the rows of band
// `band`: all bands but the last are full; together they cover stored_length + 1 rows, the raster
// lines the page setup announces.
constexpr std::uint32_t BandCount(std::uint32_t stored_length, std::uint32_t rows_per_band) {
  return stored_length / rows_per_band + 1;
}
constexpr std::uint32_t BandRows(std::uint32_t band, std::uint32_t stored_length, std::uint32_t rows_per_band) {
  return band + 1 < BandCount(stored_length, rows_per_band) ? rows_per_band : stored_length % rows_per_band + 1;
}

// ---- packet readers ------------------------------------------------------------------------------

enum class PacketError : std::uint8_t {
  None,
  TruncatedHead,   // the data ends inside a packet head
  TruncatedBody,   // the data ends before the length the head gives
  LengthTooSmall,  // length word below 4
};
std::string_view PacketErrorText(PacketError e);

struct Packet {
  std::uint16_t kind = 0;
  std::span<const std::uint8_t> bytes;  // the whole packet, head included (2 bytes for a zero word)
  std::uint64_t offset = 0;             // stream offset of its first byte
  std::uint16_t length() const { return static_cast<std::uint16_t>(bytes.size()); }
  std::span<const std::uint8_t> body() const {
    return bytes.size() > kHeadSize ? bytes.subspan(kHeadSize) : bytes.subspan(bytes.size());
  }
  bool IsZeroWord() const { return bytes.size() == 2; }
};

struct ReaderOptions {
  // A u16 0 where a head is expected is a 2-byte record of its own (language monitor and engine
  // accept such zero words between packets); otherwise kind 0 is an ordinary head.
  bool zero_words = false;
};

// Iterates the packets of a byte span with bounds checks:
//   PacketReader r(bytes);
//   while (auto p = r.Next()) { ... }
//   if (r.error() != PacketError::None) { ... r.error_offset() ... }
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::uint8_t> data, ReaderOptions options = {}, std::uint64_t base_offset = 0)
      : data_(data), options_(options), base_(base_offset) {}
  // The next packet, or nullopt at the end of the data or at the first malformed packet.
  std::optional<Packet> Next();
  PacketError error() const { return error_; }
  std::uint64_t error_offset() const { return base_ + error_at_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  ReaderOptions options_;
  std::uint64_t base_;
  std::size_t pos_ = 0;
  std::size_t error_at_ = 0;
  PacketError error_ = PacketError::None;
};

// Assembles packets from bytes that arrive in pieces of any size (a port, WritePort, WritePrinter).
// One buffer of 64 KB, allocated once; a packet that lies whole inside one piece is handed out in
// place. After an error the assembler takes no more bytes.
//
//   while (!in.empty()) {
//     auto r = assembler.Push(in);
//     in = in.subspan(r.consumed);
//     if (r.packet) Handle(*r.packet);      // valid until the next Push
//     if (r.error != PacketError::None) break;
//   }
class PacketAssembler {
 public:
  explicit PacketAssembler(ReaderOptions options = {});

  struct Step {
    std::size_t consumed = 0;
    std::optional<Packet> packet;
    PacketError error = PacketError::None;
    std::uint64_t error_offset = 0;
  };
  // Takes bytes until one packet is complete or the input is used up.
  Step Push(std::span<const std::uint8_t> input);
  // Whether a packet is partly assembled (the stream would end inside it).
  bool InsidePacket() const { return have_ != 0; }
  std::uint64_t offset() const { return offset_; }  // bytes taken so far
  std::uint64_t packet_offset() const { return start_; }
  PacketError error() const { return error_; }

 private:
  std::optional<Packet> Complete(std::span<const std::uint8_t> bytes);

  ReaderOptions options_;
  std::vector<std::uint8_t> buffer_;
  std::size_t have_ = 0;  // bytes of the current packet held in buffer_
  std::size_t need_ = 0;  // its length once the head is known, else 0
  std::uint64_t offset_ = 0;
  std::uint64_t start_ = 0;
  PacketError error_ = PacketError::None;
};

}  // namespace tova::jobstream
