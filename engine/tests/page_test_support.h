// Building page buffers for the page-buffer and transform tests, memory services for them, and an
// independent look at a finished page (its packets read with the job-stream reader, its band data
// decoded with the band code's page decoder).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bandcode.h"
#include "jobstream_format.h"
#include "page_buffer.h"
#include "page_memory.h"

namespace tova::engine::test {

namespace js = jobstream;

using Bytes = std::vector<std::uint8_t>;

inline void Append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline Bytes VideoData(std::span<const std::uint8_t> data) {
  Bytes b;
  Append(b, js::EncodeVideoDataHead(data.size()));
  Append(b, data);
  return b;
}

// A 1-bit page: rows of W bytes.
struct Bitmap {
  std::size_t W = 0;
  std::size_t rows = 0;
  Bytes bits;
  Bitmap() = default;
  Bitmap(std::size_t w, std::size_t r) : W(w), rows(r), bits(w * r, 0) {}
  bool Get(std::size_t x, std::size_t y) const {
    if (y >= rows || x >= W * 8) return false;
    return (bits[y * W + x / 8] >> (7 - x % 8)) & 1;
  }
  void Set(std::size_t x, std::size_t y) { bits[y * W + x / 8] |= std::uint8_t(0x80 >> (x % 8)); }
  bool operator==(const Bitmap&) const = default;
};

// Rows with structure (runs, repeated rows, the byte 0x43) and noise, so that every kind of code occurs.
inline Bitmap PatternBitmap(std::size_t W, std::size_t rows, unsigned seed) {
  Bitmap b(W, rows);
  std::mt19937 rng(seed);
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = b.bits.data() + y * W;
    switch (rng() % 5) {
      case 0: break;  // blank
      case 1:
        if (y > 0) std::memcpy(row, row - W, W);
        break;
      case 2:
        for (std::size_t i = 0; i < W; ++i) row[i] = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        for (std::size_t i = 0; i < W; ++i) row[i] = (i / 5) % 2 ? 0x43 : 0xFF;
        break;
      default:
        if (y > 0) std::memcpy(row, row - W, W);
        row[rng() % W] ^= static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return b;
}

struct PageSpec {
  std::uint32_t pageFormat = 9;  // A4
  std::uint32_t paperSource = 1;
  std::uint32_t copies = 2;
  std::uint32_t blankMode = 0;
  std::uint8_t mediaType = 2;
  std::uint8_t resolution = js::begin_page::kRes600;
  std::uint16_t left = 0, top = 0;
  std::uint16_t pageWidth = 0, pageHeight = 0;  // 0: the bitmap's size
  std::size_t bandRows = 16;
};

inline Bytes PageInfoPacket(const PageSpec& s) {
  js::PageInfo info;
  info.page_format = s.pageFormat;
  info.paper_source = s.paperSource;
  info.copies = s.copies;
  info.blank_mode = s.blankMode;
  info.SetFormName(u"A4");
  auto a = js::EncodePageInfo(info);
  return Bytes(a.begin(), a.end());
}

inline Bytes BeginPagePacket(const PageSpec& s, std::size_t W, std::size_t rows) {
  js::BeginPage p;
  p.media_type = s.mediaType;
  p.resolution = s.resolution;
  p.left_margin = s.left;
  p.top_margin = s.top;
  p.line_bytes = static_cast<std::uint16_t>(W);
  p.stored_length = static_cast<std::uint16_t>(rows - 1);
  p.paper_width = s.pageWidth ? s.pageWidth : static_cast<std::uint16_t>(W * 8 + s.left);
  p.paper_length = s.pageHeight ? s.pageHeight : static_cast<std::uint16_t>(rows + s.top);
  auto a = js::EncodeBeginPage(p);
  return Bytes(a.begin(), a.end());
}

// The band data of a bitmap as the driver writes them: bands coded into blocks, then "@B".
inline std::vector<Bytes> DriverBlocks(const Bitmap& b, std::size_t bandRows) {
  std::vector<Bytes> blocks;
  std::vector<std::uint8_t> out(bandcode::kOutputBufferSize);
  for (std::size_t y = 0; y < b.rows; y += bandRows) {
    const std::size_t n = std::min(bandRows, b.rows - y);
    auto sink = [&](std::span<const std::uint8_t> block) {
      blocks.push_back(VideoData(block));
      return true;
    };
    EXPECT_EQ(bandcode::KVD_Compress(sink, b.bits.data() + y * b.W, out, b.W, n).status, bandcode::Status::Ok);
  }
  auto end = js::EncodePageEndBlock();
  blocks.emplace_back(end.begin(), end.end());
  return blocks;
}

inline Bytes PageBytes(const PageSpec& s, const Bitmap& b) {
  Bytes page = PageInfoPacket(s);
  Append(page, BeginPagePacket(s, b.W, b.rows));
  Append(page, js::EncodeHeadOnly(js::KVD_BEGIN_DATA));
  for (const auto& block : DriverBlocks(b, s.bandRows)) Append(page, block);
  Append(page, js::EncodeHeadOnly(js::KVD_END_PAGE));
  Append(page, js::EncodeJCEndPage(0));
  return page;
}

// A page buffer as the language monitor submits it: bytes in a reserved 6 MB range, committed to their size.
struct Submitted {
  PageObject page;
  explicit Submitted(const Bytes& bytes, std::uint32_t firstPage = 1) {
    auto* base = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPageReserveSize, MEM_RESERVE, PAGE_READWRITE));
    EXPECT_NE(base, nullptr);
    if (base != nullptr && !bytes.empty()) {
      EXPECT_NE(VirtualAlloc(base, bytes.size(), MEM_COMMIT, PAGE_READWRITE), nullptr);
      std::memcpy(base, bytes.data(), bytes.size());
    }
    page.firstPage = firstPage;
    page.buffer = base;
    page.size = bytes.size();
    page.committed = bytes.size();
  }
  ~Submitted() {
    if (page.buffer) VirtualFree(page.buffer, 0, MEM_RELEASE);
  }
  Submitted(const Submitted&) = delete;
  Submitted& operator=(const Submitted&) = delete;
  Bytes Contents() const { return Bytes(page.buffer, page.buffer + page.size); }
};

inline void FixSource(std::uint8_t* beginPage, DWORD source) {
  beginPage[js::begin_page::kEngineSource] = source == js::page_info::kSourceManualFeed ? 0 : 1;
}
inline void FixSetup(std::uint8_t* beginPage) { beginPage[js::begin_page::kEngineSetup] = 1; }
inline constexpr PageFixups kFixups{FixSource, FixSetup};

// Work buffers (reserved and committed at once) are granted at most `cap` bytes (never below their
// floor; below it they fail as short of memory), as the memory queue would under pressure; the sizes
// granted are kept.
class CappedMemory final : public PageMemoryService {
 public:
  std::size_t cap = SIZE_MAX;
  std::vector<std::size_t> workGranted;
  void* Allocate(std::uint32_t key, void* address, std::size_t size, std::size_t floor, DWORD type, DWORD protect,
                 std::size_t* granted) override {
    if (address == nullptr && (type & MEM_COMMIT) != 0) {
      std::size_t want = RoundUpToStep(size);
      const std::size_t lower = RoundUpToStep(std::min(floor, size));
      if (want > cap) want = std::max(lower, cap / kPageMemoryStep * kPageMemoryStep);
      if (want > cap) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      workGranted.push_back(want);
      return direct_.Allocate(key, nullptr, want, want, type, protect, granted);
    }
    return direct_.Allocate(key, address, size, floor, type, protect, granted);
  }
  BOOL Free(void* address, std::size_t size, DWORD type) override { return direct_.Free(address, size, type); }

 private:
  DirectPageMemory direct_;
};

// A finished page read back independently: its packets in order and its band data decoded.
struct ReadBack {
  std::vector<std::uint16_t> kinds;
  std::vector<std::size_t> chunkLengths;  // Video_Data packets, head included
  js::BeginPage setup;
  std::array<std::uint8_t, js::begin_page::kSize> setupBytes{};
  Bitmap image;
  bool pageEnd = false;  // "B" where a line starts, after the last line
  bandcode::DecodeError error = bandcode::DecodeError::None;
};

inline ReadBack Read(const PageObject& page) {
  ReadBack r;
  js::PacketReader reader({page.buffer, page.size}, {.zero_words = true});
  std::optional<bandcode::PageDecoder> decoder;
  while (auto p = reader.Next()) {
    if (p->IsZeroWord()) continue;
    r.kinds.push_back(p->kind);
    if (p->kind == js::KVD_BEGIN_PAGE) {
      r.setup = *js::DecodeBeginPage(p->bytes);
      std::memcpy(r.setupBytes.data(), p->bytes.data(), r.setupBytes.size());
      r.image = Bitmap(r.setup.line_bytes, r.setup.Rows());
      decoder.emplace(r.image.bits, r.image.W, r.image.rows);
    }
    if (p->kind == js::KVD_VIDEO_DATA) r.chunkLengths.push_back(p->length());
    if (p->kind == js::KVD_VIDEO_DATA && decoder && r.error == bandcode::DecodeError::None) {
      EXPECT_FALSE(r.pageEnd) << "band data after the page end";
      auto res = decoder->DecodeBlock(p->body());
      r.error = res.error;
      if (res.page_end) {
        r.pageEnd = decoder->full();
        EXPECT_EQ(res.at + 1, p->body().size()) << "the page end is the chunk's last byte";
      }
    }
  }
  EXPECT_EQ(reader.error(), js::PacketError::None);
  return r;
}

}  // namespace tova::engine::test
