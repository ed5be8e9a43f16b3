// Page transforms: decode the band data, turn or lower the lines in strips, code them into a new page.
#include "engine/page_transform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bandcode.h"
#include "tova/bytes.h"

namespace tova::engine {

namespace js = jobstream;
namespace bp = jobstream::begin_page;

namespace {

// Largest ideal work buffer a transform asks for; larger geometry is refused as bad data.
constexpr std::uint64_t kMaxWorkBuffer = std::uint64_t(1) << 31;
// Widest line the coder takes: one line's worst code and a chunk head must fit a packet's length.
constexpr std::size_t kMaxCodedLineBytes = (js::kMaxPacketSize - chunk::kHeadSize - 2) / 2;
// Room committed before each strip beyond the strip's own bytes.
constexpr std::size_t kStripSlack = 32612;

// A transform's work buffer from the memory service, released when it goes.
class WorkBuffer {
 public:
  WorkBuffer(PageMemoryService& memory, std::uint32_t key, std::size_t ideal, std::size_t floor) : memory_(memory) {
    data_ = static_cast<std::uint8_t*>(
        memory.Allocate(key, nullptr, ideal, floor, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, &size_));
    if (data_ == nullptr) {
      error_ = GetLastError();
      if (error_ == ERROR_SUCCESS) error_ = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  ~WorkBuffer() {
    if (data_ != nullptr) memory_.Free(data_, 0, MEM_RELEASE);
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  DWORD error() const { return error_; }

 private:
  PageMemoryService& memory_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// A new page for `page`'s rebuilt band data: a copy of its fields, a new reserved range holding the
// packets before the band data; band data empty.
DWORD NewPage(PageMemoryService& memory, const PageObject& page, PageObject* fresh) {
  PageObject n = page;
  n.buffer = static_cast<std::uint8_t*>(memory.Allocate(page.firstPage, nullptr, kPageReserveSize, kPageReserveSize,
                                                        MEM_RESERVE, PAGE_READWRITE, nullptr));
  if (n.buffer == nullptr) {
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? e : ERROR_NOT_ENOUGH_MEMORY;
  }
  n.committed = 0;
  n.size = 0;
  if (DWORD e = CommitPageBytes(memory, n, page.firstChunk)) {
    ReleasePageBuffer(memory, n);
    return e;
  }
  std::memcpy(n.buffer, page.buffer, page.firstChunk);
  n.size = page.firstChunk;
  n.endOfData = page.firstChunk;
  n.bandDataBytes = 0;
  *fresh = n;
  return ERROR_SUCCESS;
}

// The 8 x 8 bit block of eight bytes (the first in the most significant byte) transposed: byte j
// from the top of the result holds bit 7 - j (pixel j) of the eight bytes, the first byte's bit in
// the most significant place.
inline std::uint64_t Transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// Lines of a turned strip go to the coder a band at a time: 8 blocks of 8 lines.
constexpr std::size_t kBandBlocks = 8;
constexpr std::size_t kBandLines = 8 * kBandBlocks;

// Output lines 8 k0 to 8 (k0 + nb) - 1 of a strip turned upright (nb at most kBandBlocks), from the
// strip's source columns (fb bytes a line, 8 L lines, white below the page): band line 8 kk + r is
// pixel column 7 - r of source byte column fb - 1 - k0 - kk, its byte yb source lines 8 yb to
// 8 yb + 7 (the first in the most significant bit).
void TurnBand(const std::uint8_t* columns, std::size_t fb, std::size_t L, std::size_t k0, std::size_t nb,
              std::uint8_t* out) {
  std::memset(out, 0, 8 * nb * L);  // white blocks (most of a page) are skipped below
#if defined(__SSE2__)
  if (nb == kBandBlocks) {
    // Eight source lines of eight byte columns at once: the bytes interleaved so that each 64-bit
    // lane holds one column's eight lines (the first in the top byte), then each pixel's bits of
    // two columns gathered by one movemask.
    const std::size_t low = fb - k0 - 8;
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t yb = 0; yb < L; ++yb) {
      const std::uint8_t* s = columns + yb * 8 * fb + low;
      __m128i a[8];
      for (std::size_t i = 0; i < 8; ++i) a[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i * fb));
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(a[0], a[1]), _mm_or_si128(a[2], a[3])),
                                       _mm_or_si128(_mm_or_si128(a[4], a[5]), _mm_or_si128(a[6], a[7])));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) continue;
      const __m128i t0 = _mm_unpacklo_epi8(a[7], a[6]), t1 = _mm_unpacklo_epi8(a[5], a[4]);
      const __m128i t2 = _mm_unpacklo_epi8(a[3], a[2]), t3 = _mm_unpacklo_epi8(a[1], a[0]);
      const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
      const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
      const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                            _mm_unpackhi_epi32(u1, u3)};
      // Lane j of v[q] is column low + 2q + j, block kk = 7 - 2q - j of the band.
      for (std::size_t q = 0; q < 4; ++q) {
        std::uint8_t* o0 = out + (8 * (7 - 2 * q) + 7) * L + yb;
        std::uint8_t* o1 = out + (8 * (6 - 2 * q) + 7) * L + yb;
        for (int p = 0; p < 8; ++p) {
          const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi64(v[q], p)));
          o0[-p * static_cast<std::ptrdiff_t>(L)] = static_cast<std::uint8_t>(m);
          o1[-p * static_cast<std::ptrdiff_t>(L)] = static_cast<std::uint8_t>(m >> 8);
        }
      }
    }
    return;
  }
#endif
  for (std::size_t yb = 0; yb < L; ++yb) {
    const std::uint8_t* s = columns + yb * 8 * fb;
    for (std::size_t kk = 0; kk < nb; ++kk) {
      const std::size_t c = fb - 1 - k0 - kk;
      std::uint64_t x = 0;
      for (std::size_t i = 0; i < 8; ++i) x = (x << 8) | s[i * fb + c];
      if (x == 0) continue;
      x = Transpose8(x);
      // Byte r from the bottom is pixel column 7 - r of the block.
      std::uint8_t* o = out + 8 * kk * L + yb;
      for (std::size_t r = 0; r < 8; ++r) o[r * L] = static_cast<std::uint8_t>(x >> (8 * r));
    }
  }
}

// Pixel pairs of a byte ORed: bit 3 - k of the result is pixels 2k and 2k + 1 (from the left) ORed.
constexpr std::array<std::uint8_t, 256> MakeHalvingTable() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    for (unsigned k = 0; k < 4; ++k)
      if ((b >> (6 - 2 * k)) & 3) v |= 1u << (3 - k);
    t[b] = static_cast<std::uint8_t>(v);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kHalving = MakeHalvingTable();

template <class F>
DWORD Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

// ---- BandDecompressor --------------------------------------------------------------------------

BandDecompressor::BandDecompressor(std::span<const std::uint8_t> bandData, std::size_t lineBytes)
    : data_(bandData), lineBytes_(lineBytes), rows_(2 * lineBytes) {}

void BandDecompressor::Restart() {
  lines_ = 0;
  next_ = 0;
  chunk_ = {};
  pos_ = 0;
}

bool BandDecompressor::NextChunk() {
  for (;;) {
    if (data_.size() - next_ < 2) return false;
    const std::uint16_t kind = LoadLe16(data_.data() + next_);
    if (kind == 0) {
      next_ += 2;
      continue;
    }
    if (data_.size() - next_ < js::kHeadSize || kind != js::KVD_VIDEO_DATA) return false;
    const std::size_t len = LoadLe16(data_.data() + next_ + js::kHeadLength);
    if (len < js::kHeadSize || len > data_.size() - next_) return false;
    chunk_ = data_.subspan(next_ + js::kHeadSize, len - js::kHeadSize);
    next_ += len;
    pos_ = 0;
    return true;
  }
}

DWORD BandDecompressor::Next(const std::uint8_t** line) {
  std::uint8_t* row = rows_.data() + (lines_ & 1) * lineBytes_;
  const std::uint8_t* above = lines_ == 0 ? nullptr : rows_.data() + ((lines_ - 1) & 1) * lineBytes_;
  if (DWORD e = DecodeLine(row, above)) return e;
  *line = row;
  return ERROR_SUCCESS;
}

DWORD BandDecompressor::NextInto(std::uint8_t* row, const std::uint8_t* above) {
  return DecodeLine(row, lines_ == 0 ? nullptr : above);
}

DWORD BandDecompressor::DecodeLine(std::uint8_t* row, const std::uint8_t* above) {
  if (lineBytes_ == 0) return kPageBadData;
  for (;;) {
    while (pos_ < chunk_.size() && chunk_[pos_] == bandcode::kBandStart) ++pos_;
    if (pos_ < chunk_.size()) break;
    if (!NextChunk()) return kPageBadData;  // the data end before the wanted lines
  }
  if (chunk_[pos_] == bandcode::kPageEnd) return kPageBadData;
  const bandcode::RowDecode r = bandcode::DecodeRow(chunk_, pos_, above, {row, lineBytes_});
  if (r.error != bandcode::DecodeError::None) return kPageBadData;
  pos_ = r.next;
  ++lines_;
  return ERROR_SUCCESS;
}

// ---- BandCompressor ----------------------------------------------------------------------------

BandCompressor::BandCompressor(PageMemoryService& memory, PageObject& page, std::size_t lineBytes)
    : memory_(memory), page_(page), lineBytes_(lineBytes) {}

DWORD BandCompressor::Ensure(std::size_t bytes) { return CommitPageBytes(memory_, page_, bytes); }

DWORD BandCompressor::BeginStrip(std::size_t lines) {
  above_ = nullptr;
  const std::uint64_t room = std::uint64_t(lines) * lineBytes_ + kStripSlack;
  if (room > kPageReserveSize) return Ensure(page_.size + kStripSlack);  // the page's range ends first
  return Ensure(page_.size + static_cast<std::size_t>(room));
}

void BandCompressor::CloseChunk() {
  std::size_t data = page_.size - chunkStart_ - chunk::kHeadSize;
  if (data % 2 != 0) page_.buffer[page_.size++] = bandcode::kBandStart;
  js::StoreHead(page_.buffer + chunkStart_, js::KVD_VIDEO_DATA, static_cast<std::uint16_t>(page_.size - chunkStart_));
  open_ = false;
}

DWORD BandCompressor::Open() {
  if (lineBytes_ == 0 || lineBytes_ > kMaxCodedLineBytes) return kPageBadData;
  const std::size_t worst = bandcode::MaxRowCode(lineBytes_);
  // A chunk whose length word could not take the line's worst code is closed before it.
  if (open_ && page_.size - chunkStart_ + worst + 2 > js::kMaxPacketSize) CloseChunk();
  if (DWORD e = Ensure(page_.size + chunk::kHeadSize + worst + 2)) return e;
  if (!open_) {
    chunkStart_ = page_.size;
    page_.size += chunk::kHeadSize;
    open_ = true;
  }
  return ERROR_SUCCESS;
}

DWORD BandCompressor::Add(const std::uint8_t* line) {
  if (DWORD e = Open()) return e;
  page_.size += bandcode::CompressRow(line, above_, lineBytes_, page_.buffer + page_.size);
  above_ = line;
  if (page_.size - chunkStart_ - chunk::kHeadSize > chunk::kCodedDataLimit) CloseChunk();
  return ERROR_SUCCESS;
}

DWORD BandCompressor::AddPair(const std::uint8_t* first, const std::uint8_t* second) {
  if (above_ == nullptr || lineBytes_ > bandcode::kPairWidth) {
    if (DWORD e = Add(first)) return e;
    return Add(second);
  }
  if (DWORD e = Open()) return e;
  if (second_.size() < bandcode::MaxRowCode(lineBytes_)) second_.resize(bandcode::MaxRowCode(lineBytes_));
  const auto [sizeA, sizeB] =
      bandcode::CompressRowPair(above_, first, second, lineBytes_, page_.buffer + page_.size, second_.data());
  page_.size += sizeA;
  above_ = first;
  if (page_.size - chunkStart_ - chunk::kHeadSize > chunk::kCodedDataLimit) CloseChunk();
  if (DWORD e = Open()) return e;
  std::memcpy(page_.buffer + page_.size, second_.data(), sizeB);
  page_.size += sizeB;
  above_ = second;
  if (page_.size - chunkStart_ - chunk::kHeadSize > chunk::kCodedDataLimit) CloseChunk();
  return ERROR_SUCCESS;
}

DWORD BandCompressor::Finish() {
  if (DWORD e = Ensure(page_.size + chunk::kHeadSize + 2)) return e;
  if (!open_) {
    chunkStart_ = page_.size;
    page_.size += chunk::kHeadSize;
  }
  const std::size_t data = page_.size - chunkStart_ - chunk::kHeadSize;
  if (data % 2 == 0) page_.buffer[page_.size++] = bandcode::kBandStart;
  page_.buffer[page_.size++] = bandcode::kPageEnd;
  js::StoreHead(page_.buffer + chunkStart_, js::KVD_VIDEO_DATA, static_cast<std::uint16_t>(page_.size - chunkStart_));
  open_ = false;
  return ERROR_SUCCESS;
}

// ---- turning a page upright --------------------------------------------------------------------

DWORD RotatePage(PageMemoryService& memory, const PageObject& page, PageObject* upright) {
  const PageGeometry g = ReadGeometry(page.BeginPageBytes());
  PageGeometry u;
  if (!UprightGeometry(g, &u)) return kPageBadData;
  const std::size_t W = std::size_t(g.lineBytes) * 8;  // source pixels = output lines
  const std::size_t L = u.lineBytes;                   // bytes per output line
  const std::uint64_t ideal = std::uint64_t(W) * 2 * L;
  if (ideal > kMaxWorkBuffer) return kPageBadData;
  const std::size_t idealSize = RoundUpToStep(static_cast<std::size_t>(ideal));
  const std::size_t floor = std::min(idealSize, std::max(idealSize / 16, 16 * L));  // room for 8 lines at least
  WorkBuffer work(memory, page.firstPage, idealSize, floor);
  if (work.data() == nullptr) return work.error();
  const std::size_t half = work.size() / 2;
  const std::size_t F = std::min(half / L, W) / 8 * 8;  // strip height in output lines
  if (F == 0) return ERROR_NOT_ENOUGH_MEMORY;
  // The strip's source columns; the upper half of the buffer stands for the turned strip, whose
  // lines now go to the coder in small bands (the size asked for still sets the strips).
  std::uint8_t* columns = work.data();

  PageObject n;
  if (DWORD e = NewPage(memory, page, &n)) return e;
  WriteGeometry(n.BeginPageBytes(), u);
  const DWORD error = Guarded([&]() -> DWORD {
    BandDecompressor decoder(page.BandData(), g.lineBytes);
    BandCompressor coder(memory, n, L);
    // Two band buffers in turn: the coder codes each line against the one before it.
    std::vector<std::uint8_t> bands(2 * kBandLines * L);
    for (std::size_t right = W; right > 0;) {
      const std::size_t f = std::min(F, right);
      const std::size_t left = right - f;
      const std::size_t fb = f / 8;
      decoder.Restart();
      if (left == 0 && fb == g.lineBytes) {  // the whole width: decoded in place
        for (std::size_t y = 0; y < g.lines; ++y)
          if (DWORD e = decoder.NextInto(columns + y * fb, y == 0 ? nullptr : columns + (y - 1) * fb)) return e;
      } else {
        for (std::size_t y = 0; y < g.lines; ++y) {
          const std::uint8_t* line = nullptr;
          if (DWORD e = decoder.Next(&line)) return e;
          std::memcpy(columns + y * fb, line + left / 8, fb);
        }
      }
      std::memset(columns + std::size_t(g.lines) * fb, 0, (L * 8 - g.lines) * fb);
      if (DWORD e = coder.BeginStrip(f)) return e;
      for (std::size_t k0 = 0, which = 0; k0 < fb; k0 += kBandBlocks, which ^= 1) {
        const std::size_t nb = std::min(kBandBlocks, fb - k0);
        std::uint8_t* band = bands.data() + which * kBandLines * L;
        TurnBand(columns, fb, L, k0, nb, band);
        for (std::size_t t = 0; t < 8 * nb; t += 2)
          if (DWORD e = coder.AddPair(band + t * L, band + (t + 1) * L)) return e;
      }
      right = left;
    }
    if (DWORD e = coder.Finish()) return e;
    return ClosePage(memory, n);
  });
  if (error != ERROR_SUCCESS) {
    ReleasePageBuffer(memory, n);
    return error;
  }
  n.paperKey = MakePaperKey(n.BeginPageBytes());
  *upright = n;
  return ERROR_SUCCESS;
}

// ---- lowering the resolution -------------------------------------------------------------------

DWORD LowerResolution(PageMemoryService& memory, const PageObject& page, PageObject* lowered) {
  const std::uint8_t code = page.resolutionCode;
  if (code != 17 && code != 1) return kPageCannotLower;
  const bool halve = code == 1;
  const PageGeometry g = ReadGeometry(page.BeginPageBytes());
  const std::size_t W = g.lineBytes;
  if (W == 0) return kPageBadData;
  PageGeometry ng = g;
  if (halve) {
    ng.lineBytes = static_cast<std::uint32_t>((W + 7) / 8 * 8 / 2);
    ng.lines = (g.lines + 1) / 2;
    ng.leftOffset /= 2;
    ng.topOffset /= 2;
    ng.pageWidth /= 2;
    ng.pageHeight /= 2;
  }
  const std::size_t outW = ng.lineBytes;
  const std::uint64_t ideal = std::uint64_t(g.lines + 1) / 2 * 2 * W;  // whole line pairs
  if (ideal > kMaxWorkBuffer) return kPageBadData;
  const std::size_t idealSize = RoundUpToStep(static_cast<std::size_t>(ideal));
  const std::size_t floor = std::min(idealSize, std::max(idealSize / 16, 2 * W));  // a line pair at least
  WorkBuffer work(memory, page.firstPage, idealSize, floor);
  if (work.data() == nullptr) return work.error();
  const std::size_t S = std::min<std::size_t>(work.size() / W, (g.lines + 1) / 2 * 2) / 2 * 2;  // even
  if (S == 0) return ERROR_NOT_ENOUGH_MEMORY;

  PageObject n;
  if (DWORD e = NewPage(memory, page, &n)) return e;
  std::uint8_t* nb = n.BeginPageBytes();
  WriteGeometry(nb, ng);
  if (halve) nb[bp::kResolution] = static_cast<std::uint8_t>(nb[bp::kResolution] - 17);
  n.resolutionCode = halve ? 0 : 1;
  const DWORD error = Guarded([&]() -> DWORD {
    BandDecompressor decoder(page.BandData(), W);
    BandCompressor coder(memory, n, outW);
    std::vector<std::uint8_t> halves(halve ? 2 * outW : 0);
    std::size_t outLine = 0;
    for (std::size_t y0 = 0; y0 < g.lines; y0 += S) {
      const std::size_t count = std::min<std::size_t>(S, g.lines - y0);
      // Decoded in place, each line against the one before it: at a strip's start that is the
      // previous strip's last line, the second of a pair, which the merge leaves as it was.
      std::uint8_t* strip = work.data();
      for (std::size_t y = 0; y < count; ++y)
        if (DWORD e = decoder.NextInto(strip + y * W, strip + (y == 0 ? S - 1 : y - 1) * W)) return e;
      if (DWORD e = coder.BeginStrip(halve ? (count + 1) / 2 : count)) return e;
      for (std::size_t y = 0; y < count; y += 2) {
        std::uint8_t* a = strip + y * W;
        const bool pair = y + 1 < count;
        if (pair) {
          const std::uint8_t* b = a + W;
          for (std::size_t i = 0; i < W; ++i) a[i] |= b[i];
        }
        if (!halve) {
          if (DWORD e = coder.Add(a)) return e;
          if (pair)
            if (DWORD e = coder.Add(a)) return e;
          continue;
        }
        std::uint8_t* o = halves.data() + (outLine & 1) * outW;
        for (std::size_t j = 0; j < outW; ++j) {
          const std::uint8_t hi = 2 * j < W ? a[2 * j] : 0;
          const std::uint8_t lo = 2 * j + 1 < W ? a[2 * j + 1] : 0;
          o[j] = static_cast<std::uint8_t>(kHalving[hi] << 4 | kHalving[lo]);
        }
        if (DWORD e = coder.Add(o)) return e;
        ++outLine;
      }
    }
    if (DWORD e = coder.Finish()) return e;
    return ClosePage(memory, n);
  });
  if (error != ERROR_SUCCESS) {
    ReleasePageBuffer(memory, n);
    return error;
  }
  n.paperKey = MakePaperKey(nb);
  *lowered = n;
  return ERROR_SUCCESS;
}

BOOL RunTransformRequest(PageMemoryService& memory, PageObject& page) {
  DWORD error = ERROR_NOT_SUPPORTED;
  if (page.transformType == kTransformLowerResolution) {
    PageObject lowered;
    error = LowerResolution(memory, page, &lowered);
    if (error == ERROR_SUCCESS) {
      PageObject old = page;
      page.buffer = lowered.buffer;
      page.size = lowered.size;
      page.committed = lowered.committed;
      page.pageInfo = lowered.pageInfo;
      page.beginPage = lowered.beginPage;
      page.firstChunk = lowered.firstChunk;
      page.endOfData = lowered.endOfData;
      page.paperKey = lowered.paperKey;
      page.bandDataBytes = lowered.bandDataBytes;
      page.resolutionCode = lowered.resolutionCode;
      ReleasePageBuffer(memory, old);
    }
  }
  page.transformResult = error == ERROR_SUCCESS ? TRUE : FALSE;
  page.transformError = error;
  page.transformState = TransformState::Done;
  return page.transformResult;
}

}  // namespace tova::engine
