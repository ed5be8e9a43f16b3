// Page transforms: decode the band data, turn or lower the lines in strips, code them into a new page.
#include "page_transform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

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
  if (lineBytes_ == 0) return kPageBadData;
  for (;;) {
    while (pos_ < chunk_.size() && chunk_[pos_] == bandcode::kBandStart) ++pos_;
    if (pos_ < chunk_.size()) break;
    if (!NextChunk()) return kPageBadData;  // the data end before the wanted lines
  }
  if (chunk_[pos_] == bandcode::kPageEnd) return kPageBadData;
  std::uint8_t* row = rows_.data() + (lines_ & 1) * lineBytes_;
  const std::uint8_t* above = lines_ == 0 ? nullptr : rows_.data() + ((lines_ - 1) & 1) * lineBytes_;
  const bandcode::RowDecode r = bandcode::DecodeRow(chunk_, pos_, above, {row, lineBytes_});
  if (r.error != bandcode::DecodeError::None) return kPageBadData;
  pos_ = r.next;
  ++lines_;
  *line = row;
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

DWORD BandCompressor::Add(const std::uint8_t* line) {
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
  page_.size += bandcode::CompressRow(line, above_, lineBytes_, page_.buffer + page_.size);
  above_ = line;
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
  std::uint8_t* out = work.data();
  std::uint8_t* columns = work.data() + half;

  PageObject n;
  if (DWORD e = NewPage(memory, page, &n)) return e;
  WriteGeometry(n.BeginPageBytes(), u);
  const DWORD error = Guarded([&]() -> DWORD {
    BandDecompressor decoder(page.BandData(), g.lineBytes);
    BandCompressor coder(memory, n, L);
    for (std::size_t right = W; right > 0;) {
      const std::size_t f = std::min(F, right);
      const std::size_t left = right - f;
      const std::size_t fb = f / 8;
      decoder.Restart();
      for (std::size_t y = 0; y < g.lines; ++y) {
        const std::uint8_t* line = nullptr;
        if (DWORD e = decoder.Next(&line)) return e;
        std::memcpy(columns + y * fb, line + left / 8, fb);
      }
      std::memset(columns + std::size_t(g.lines) * fb, 0, (L * 8 - g.lines) * fb);
      std::memset(out, 0, f * L);  // white blocks (most of a page) are skipped below
      for (std::size_t yb = 0; yb < L; ++yb) {
        const std::uint8_t* s = columns + yb * 8 * fb;
        for (std::size_t c = 0; c < fb; ++c) {
          std::uint64_t x = 0;
          for (std::size_t i = 0; i < 8; ++i) x = (x << 8) | s[i * fb + c];
          if (x == 0) continue;
          x = Transpose8(x);
          // Byte r from the bottom is pixel column 7 - r of the block: output line f - 8 - 8c + r.
          std::uint8_t* o = out + (f - 8 - 8 * c) * L + yb;
          for (std::size_t r = 0; r < 8; ++r) o[r * L] = static_cast<std::uint8_t>(x >> (8 * r));
        }
      }
      if (DWORD e = coder.BeginStrip(f)) return e;
      for (std::size_t r = 0; r < f; ++r)
        if (DWORD e = coder.Add(out + r * L)) return e;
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
      std::uint8_t* strip = work.data();
      for (std::size_t y = 0; y < count; ++y) {
        const std::uint8_t* line = nullptr;
        if (DWORD e = decoder.Next(&line)) return e;
        std::memcpy(strip + y * W, line, W);
      }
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
