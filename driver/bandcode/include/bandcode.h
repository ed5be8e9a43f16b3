// The band code: how a rendered 1-bit band (rows of W line bytes, most significant bit leftmost,
// 1 = black) is compressed for the VX-20, and an independent decoder of the same code.
//
// Used by the spooler-side half and the user-mode driver (compress each band, send its blocks as
// Video_Data packets), by the engine manager (decode and re-code pages it transforms) and by the
// printer emulator (decode every page).
//
// The code, row by row, each row coded against the row above it within the band:
//   0x40 '@'          start of a band or of a continuation block; filler that makes a block even
//   0x41 'A'          the rest of the row equals the row above; the row ends
//   100nnnnn          copy 8n bytes from above (n 1..31)
//   101hhhhh, x       extension: H = hhhhh, x is a long code whose count is H * 8 + its middle 3 bits
//   00lllsss (l>=1)   copy s from above, then l literal bytes
//   01jjjsss (j>=2)   copy s from above, then the next byte repeated j times
//   11000sss (s>=1)   copy s from above
//   11001lll          one byte 0x43, then l literal bytes (l may be 0)
//   11jjj000 (j>=2)   0x43 repeated j times
//   11jjjlll (j>=2)   the next byte repeated j times, then l literal bytes
// long codes (after 101hhhhh):
//   11lllsss          copy s, then H*8+l literal bytes
//   10jjjsss          copy s, then the next byte repeated H*8+j times
//   01001lll          one 0x43, then H*8+l literal bytes
//   01jjjlll (j>=2)   the next byte repeated j times, then H*8+l literal bytes
//   00jjj000          0x43 repeated H*8+j times
//   00jjjlll (l>=1)   the next byte repeated H*8+j times, then l literal bytes
// The byte 0x43 'C' is never a literal or a repeated byte: it is always implied by a code.
// A page's band data ends with the block "@B".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tova::bandcode {

inline constexpr std::uint8_t kBandStart = 0x40;   // '@'
inline constexpr std::uint8_t kRowAsAbove = 0x41;  // 'A'
inline constexpr std::uint8_t kPageEnd = 0x42;     // 'B'
inline constexpr std::uint8_t kImplied = 0x43;     // 'C'

inline constexpr std::size_t kOutputBufferSize = 32768;  // one per job
inline constexpr std::size_t kBlockThreshold = 31456;    // a block is closed after the row that reaches it
inline constexpr std::size_t kMaxRun = 255;
inline constexpr std::size_t kMaxLiterals = 255;

// Upper bound of one row's code: no code step writes more than two bytes per row byte it covers.
constexpr std::size_t MaxRowCode(std::size_t line_bytes) { return 2 * line_bytes; }
// Widest line the compressor takes with the standard buffer ('@', one row at worst, a filler).
inline constexpr std::size_t kMaxLineBytes = (kOutputBufferSize - 2) / 2;

// Where finished blocks go: each block's data (starting with '@', even length, at most the output
// buffer's size), to be sent as one Video_Data packet. Returning false stops the band. A non-owning
// reference to a callable; it must outlive the call it is passed to.
class BlockSink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BlockSink> &&
           std::is_invocable_r_v<bool, F&, std::span<const std::uint8_t>>)
      BlockSink(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::span<const std::uint8_t> b) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(b);
        }) {}
  bool operator()(std::span<const std::uint8_t> block) const { return call_(obj_, block); }

 private:
  void* obj_;
  bool (*call_)(void*, std::span<const std::uint8_t>);
};

// ---- compressor ----------------------------------------------------------------------------------

// The number of literal bytes that may be taken at position p of `row` (W bytes), at most `limit`.
// `above` is the row above, or nullptr for the first row of a band.
std::size_t count_raw(const std::uint8_t* row, const std::uint8_t* above, std::size_t p, std::size_t W,
                      std::size_t limit);

// Codes one row into `out`, which holds at least MaxRowCode(W) bytes; returns the bytes written.
std::size_t CompressRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t W, std::uint8_t* out);
// Codes two rows as two CompressRow calls would (rowA against `above`, which is not null, rowB
// against rowA) into outA and outB (each holding at least MaxRowCode(W) bytes) and returns their
// sizes; rows up to kPairWidth bytes are coded side by side, which is faster.
inline constexpr std::size_t kPairWidth = 1024;
std::pair<std::size_t, std::size_t> CompressRowPair(const std::uint8_t* above, const std::uint8_t* rowA,
                                                    const std::uint8_t* rowB, std::size_t W, std::uint8_t* outA,
                                                    std::uint8_t* outB);
// The bytes CompressRow would write for the row, without writing them.
std::size_t RowCodeSize(const std::uint8_t* row, const std::uint8_t* above, std::size_t W);

enum class Status : std::uint8_t {
  Ok,
  BadArguments,  // no bits, W of 0 or wider than the buffer allows, buffer too small
  SinkFailed,    // the sink refused a block
};

struct BandResult {
  Status status = Status::Ok;
  std::size_t rows = 0;  // rows whose code went out in blocks the sink took
};

// Codes a band of `rows` rows of W bytes (rows W bytes apart, first row without a row above) into
// blocks in `out` (normally kOutputBufferSize bytes, allocated once per job) and hands each block to
// `sink`. A block is closed after the row during which it reached kBlockThreshold bytes; a row whose
// code does not fit into the rest of the buffer (only possible for W above 656) closes it before that
// row.
BandResult KVD_Compress(BlockSink sink, const std::uint8_t* bits, std::span<std::uint8_t> out, std::size_t W,
                        std::size_t rows);

// Codes an empty band: '@', the first row as zero runs, one 'A' per further row, a filler to make
// the length even. Returns its length: 0 when W or rows is 0 or `out` is too small for it.
std::size_t NullBandCompress(std::span<std::uint8_t> out, std::size_t W, std::size_t rows);
// Size NullBandCompress needs (0 for W or rows of 0).
std::size_t NullBandSize(std::size_t W, std::size_t rows);

// Codes an empty band and sends it as one block; nothing is sent for W or rows of 0. BadArguments
// when the band does not fit `out`.
Status Null_Band(BlockSink sink, std::span<std::uint8_t> out, std::size_t W, std::size_t rows);

// Sends the page-end block's data "@B" (the caller flushes its write buffer afterwards).
Status Compress_PageEnd(BlockSink sink);

// ---- decoder -------------------------------------------------------------------------------------

enum class DecodeError : std::uint8_t {
  None,
  Truncated,      // the data ends inside a code or a row
  UndefinedCode,  // a byte that is no code (also '@' or 'B' inside a row)
  RowOverflow,    // a code covers bytes past the end of the row
  NoRowAbove,     // a copy from above, or 'A', in the first row
  LiteralC,       // 0x43 written as a literal or repeated byte
  PastLastRow,    // codes after the last row of the page or band
  BadBlock,       // a band's block that does not start with '@' or has an odd length
  TooFewRows,     // the data ended before the band's last row
};
std::string_view DecodeErrorText(DecodeError e);

struct RowDecode {
  DecodeError error = DecodeError::None;
  std::size_t next = 0;  // position after the row, or of the offending code
};

// Decodes the codes of one row from code[pos] into `row` (its size is W). `above` is the row above
// (W bytes) or nullptr when the row has none.
RowDecode DecodeRow(std::span<const std::uint8_t> code, std::size_t pos, const std::uint8_t* above,
                    std::span<std::uint8_t> row);

// Decodes the band data of a page, block by block, into a bitmap of `rows` rows of W bytes. Rows run
// on across blocks and bands: "above" is always the previous row of the page (the first row of a band
// never refers to it, so band edges need not be known). '@' is skipped where a row starts; a 'B' there
// is the page end. Each block must end where a row ends.
class PageDecoder {
 public:
  PageDecoder(std::span<std::uint8_t> bitmap, std::size_t W, std::size_t rows);

  struct Result {
    DecodeError error = DecodeError::None;
    std::size_t at = 0;     // offset in the block: of the error, or of the 'B'
    bool page_end = false;  // a 'B' stood where a row starts; nothing behind it was read
  };
  Result DecodeBlock(std::span<const std::uint8_t> data);
  std::size_t rows_done() const { return row_; }
  std::size_t rows() const { return rows_; }
  bool full() const { return row_ == rows_; }

 private:
  std::uint8_t* bitmap_;
  std::size_t W_;
  std::size_t rows_;
  std::size_t row_ = 0;
};

// Decodes one band's blocks (each starting with '@', of even length) into `out` (rows * W bytes); the
// band must end with its last row. For tests and tools.
DecodeError DecodeBand(std::span<const std::span<const std::uint8_t>> blocks, std::size_t W, std::size_t rows,
                       std::span<std::uint8_t> out);

}  // namespace tova::bandcode
