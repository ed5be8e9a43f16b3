// Page buffers: checking the packets, re-packing band data into chunks in place, synthesising the
// band data of blank pages, closing rebuilt pages and verifying band data.
#include "page_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bandcode.h"
#include "engine/status_block.h"
#include "page_transform.h"
#include "tova/bytes.h"

namespace tova::engine {

namespace js = jobstream;
namespace bp = jobstream::begin_page;
namespace pi = jobstream::page_info;

namespace {

// Past the zero words standing at `pos`.
std::size_t SkipZeroWords(const std::uint8_t* buf, std::size_t size, std::size_t pos) {
  while (pos <= size && size - pos >= 2 && LoadLe16(buf + pos) == 0) pos += 2;
  return pos;
}

// The packet at `pos` when it is of `kind`, at least `minLength` long and inside the data; its length.
bool PacketAt(const std::uint8_t* buf, std::size_t size, std::size_t pos, std::uint16_t kind, std::size_t minLength,
              std::size_t* length) {
  if (pos > size || size - pos < js::kHeadSize || LoadLe16(buf + pos + js::kHeadKind) != kind) return false;
  std::size_t len = LoadLe16(buf + pos + js::kHeadLength);
  if (len < minLength || len > size - pos) return false;
  *length = len;
  return true;
}

constexpr std::size_t kPageInfoMin = pi::kSize;
constexpr std::size_t kBeginPageMin = bp::kSize;
constexpr std::size_t kHeadOnlyMin = js::kHeadSize;
constexpr std::size_t kJCEndPageMin = js::jc_end_page::kSize;
constexpr std::size_t kCloseBytes = 20;  // room committed for closing a rebuilt page

bool BlankMode(std::uint32_t mode) { return mode >= 1 && mode <= 3; }

// The structure of a normal page's band data from `first` on: Video_Data blocks (each small enough
// for an empty chunk), KVD_EndPage, KVD_JCEndPage.
bool BandStructureValid(const std::uint8_t* buf, std::size_t size, std::size_t first) {
  std::size_t pos = first;
  std::size_t len = 0;
  for (;;) {
    pos = SkipZeroWords(buf, size, pos);
    if (PacketAt(buf, size, pos, js::KVD_VIDEO_DATA, kHeadOnlyMin, &len)) {
      if (len > chunk::kMaxBlock) return false;  // would not fit the chunk buffer: refused
      pos += len;
      continue;
    }
    if (!PacketAt(buf, size, pos, js::KVD_END_PAGE, kHeadOnlyMin, &len)) return false;
    pos = SkipZeroWords(buf, size, pos + len);
    return PacketAt(buf, size, pos, js::KVD_JC_END_PAGE, kJCEndPageMin, &len);
  }
}

// Re-packs the (checked) band data from `first` on into chunks written back from `first`, then copies
// KVD_EndPage and KVD_JCEndPage behind them. Returns the end of the page; *endPage = KVD_EndPage.
// Each block's data move down over the heads already read (the output never overtakes the input: a
// chunk has one head where its blocks had one each), so a chunk is built where it ends up, its head
// written when it is closed; no chunk exceeds chunk::kBufferSize.
std::size_t Repack(std::uint8_t* buf, std::size_t size, std::size_t first, std::size_t* endPage) {
  std::size_t in = first;
  std::size_t out = first;
  std::size_t chunkStart = 0;
  std::size_t chunkLength = 0;  // 0: no chunk open
  auto close = [&] {
    if (chunkLength == 0) return;
    js::StoreHead(buf + chunkStart, js::KVD_VIDEO_DATA, static_cast<std::uint16_t>(chunkLength));
    chunkLength = 0;
  };
  for (;;) {
    in = SkipZeroWords(buf, size, in);
    const std::uint16_t kind = LoadLe16(buf + in + js::kHeadKind);
    const std::size_t len = LoadLe16(buf + in + js::kHeadLength);
    if (kind == js::KVD_VIDEO_DATA) {
      if (chunkLength != 0 && chunkLength + len > chunk::kFillLimit) close();
      if (chunkLength == 0) {
        chunkStart = out;
        out += chunk::kHeadSize;
        chunkLength = chunk::kHeadSize;
      }
      std::memmove(buf + out, buf + in + js::kHeadSize, len - js::kHeadSize);
      out += len - js::kHeadSize;
      chunkLength += len - js::kHeadSize;
      in += len;
      continue;
    }
    close();  // KVD_EndPage
    *endPage = out;
    std::memmove(buf + out, buf + in, len);
    out += len;
    in = SkipZeroWords(buf, size, in + len);
    const std::size_t jcLength = LoadLe16(buf + in + js::kHeadLength);
    std::memmove(buf + out, buf + in, jcLength);
    return out + jcLength;
  }
}

// Writes the band data of a blank page from page.size on: KVD_BeginData, then chunks holding one zero
// line and one "A" per further line, the last ending the page with "@B" or "B"; then closes the page.
DWORD SynthesiseBlankPage(PageMemoryService& memory, PageObject& page) {
  const PageGeometry g = ReadGeometry(page.BeginPageBytes());
  const std::size_t W = g.lineBytes;
  std::vector<std::uint8_t> zero(W, 0);
  std::vector<std::uint8_t> code(bandcode::MaxRowCode(W));
  const std::size_t codeLength = bandcode::CompressRow(zero.data(), nullptr, W, code.data());
  const std::size_t stream = codeLength + (g.lines - 1);                   // the first line's code, then one 'A' a line
  const std::size_t perChunk = chunk::kBufferSize - chunk::kHeadSize - 2;  // room left for "@B" or a filler
  const std::size_t chunks = (stream + perChunk - 1) / perChunk;
  const std::size_t need = js::kHeadSize + stream + chunks * (chunk::kHeadSize + 2) + kCloseBytes;
  if (DWORD e = CommitPageBytes(memory, page, page.size + need)) return e;

  std::uint8_t* buf = page.buffer;
  std::size_t pos = page.size;
  js::StoreHead(buf + pos, js::KVD_BEGIN_DATA, js::kHeadSize);
  pos += js::kHeadSize;
  page.firstChunk = pos;
  std::size_t done = 0;
  while (done < stream) {
    const std::size_t head = pos;
    pos += chunk::kHeadSize;
    const std::size_t take = std::min(perChunk, stream - done);
    std::size_t fromCode = done < codeLength ? std::min(take, codeLength - done) : 0;
    std::memcpy(buf + pos, code.data() + done, fromCode);
    std::memset(buf + pos + fromCode, bandcode::kRowAsAbove, take - fromCode);
    pos += take;
    done += take;
    const std::size_t data = pos - head - chunk::kHeadSize;
    if (done == stream) {
      if (data % 2 == 0) buf[pos++] = bandcode::kBandStart;
      buf[pos++] = bandcode::kPageEnd;
    } else if (data % 2 != 0) {
      buf[pos++] = bandcode::kBandStart;
    }
    js::StoreHead(buf + head, js::KVD_VIDEO_DATA, static_cast<std::uint16_t>(pos - head));
  }
  page.size = pos;
  return ClosePage(memory, page);
}

}  // namespace

PageGeometry ReadGeometry(const std::uint8_t* beginPage) {
  return {LoadLe16(beginPage + bp::kLeftMargin), LoadLe16(beginPage + bp::kTopMargin),
          LoadLe16(beginPage + bp::kLineBytes),  std::uint32_t(LoadLe16(beginPage + bp::kStoredLength)) + 1,
          LoadLe16(beginPage + bp::kPaperWidth), LoadLe16(beginPage + bp::kPaperLength)};
}

bool WriteGeometry(std::uint8_t* beginPage, const PageGeometry& g) {
  if (g.leftOffset > 0xFFFF || g.topOffset > 0xFFFF || g.lineBytes > 0xFFFF || g.lines == 0 || g.lines > 0x10000 ||
      g.pageWidth > 0xFFFF || g.pageHeight > 0xFFFF) {
    return false;
  }
  StoreLe16(beginPage + bp::kLeftMargin, static_cast<std::uint16_t>(g.leftOffset));
  StoreLe16(beginPage + bp::kTopMargin, static_cast<std::uint16_t>(g.topOffset));
  StoreLe16(beginPage + bp::kLineBytes, static_cast<std::uint16_t>(g.lineBytes));
  StoreLe16(beginPage + bp::kStoredLength, static_cast<std::uint16_t>(g.lines - 1));
  StoreLe16(beginPage + bp::kPaperWidth, static_cast<std::uint16_t>(g.pageWidth));
  StoreLe16(beginPage + bp::kPaperLength, static_cast<std::uint16_t>(g.pageHeight));
  return true;
}

bool UprightGeometry(const PageGeometry& g, PageGeometry* upright) {
  const std::uint64_t width = std::uint64_t(g.lineBytes) * 8;  // source pixels: the new raster lines
  if (g.lineBytes == 0 || width > 0x10000 || g.lines == 0) return false;
  PageGeometry u;
  u.lineBytes = (g.lines + 31) / 32 * 4;
  u.lines = static_cast<std::uint32_t>(width);
  u.pageWidth = g.pageHeight;
  u.pageHeight = g.pageWidth;
  u.leftOffset = g.topOffset;
  // An image wider than the page less its offset would put the top offset below 0: it starts at 0.
  const std::int64_t top = std::int64_t(u.pageHeight) - std::int64_t(width) - std::int64_t(g.leftOffset);
  u.topOffset = top < 0 ? 0 : static_cast<std::uint32_t>(top);
  if (u.lineBytes > 0xFFFF) return false;
  *upright = u;
  return true;
}

PaperKey MakePaperKey(const std::uint8_t* beginPage) {
  const std::uint8_t res = beginPage[bp::kResolution];
  return {beginPage[bp::kEnginePaper], static_cast<std::uint16_t>(LoadLe16(beginPage + bp::kPaperWidth) >> (res & 3)),
          static_cast<std::uint16_t>(LoadLe16(beginPage + bp::kPaperLength) >> ((res >> 4) & 3))};
}

DWORD CommitPageBytes(PageMemoryService& memory, PageObject& page, std::size_t bytes) {
  if (bytes <= page.committed) return ERROR_SUCCESS;
  const std::size_t more = RoundUpToStep(bytes - page.committed);
  std::size_t granted = 0;
  if (memory.Allocate(page.firstPage, page.buffer + page.committed, more, more, MEM_COMMIT, PAGE_READWRITE, &granted) ==
      nullptr) {
    const DWORD e = GetLastError();
    return e != ERROR_SUCCESS ? e : ERROR_NOT_ENOUGH_MEMORY;
  }
  page.committed += more;
  return ERROR_SUCCESS;
}

void ReleasePageBuffer(PageMemoryService& memory, PageObject& page) {
  if (page.buffer != nullptr) memory.Free(page.buffer, 0, MEM_RELEASE);
  page.buffer = nullptr;
  page.committed = 0;
  page.size = 0;
}

DWORD VerifyBandData(PageObject& page) {
  const std::uint8_t* buf = page.buffer;
  const std::size_t size = page.size;
  std::size_t pos = page.firstChunk;
  std::uint64_t sum = 0;
  std::size_t len = 0;
  for (;;) {
    pos = SkipZeroWords(buf, size, pos);
    if (PacketAt(buf, size, pos, js::KVD_VIDEO_DATA, kHeadOnlyMin, &len)) {
      sum += len - js::kHeadSize;
      pos += len;
      continue;
    }
    if (!PacketAt(buf, size, pos, js::KVD_END_PAGE, kHeadOnlyMin, &len)) return kPageBadData;
    const std::size_t endPage = pos;
    pos = SkipZeroWords(buf, size, pos + len);
    if (!PacketAt(buf, size, pos, js::KVD_JC_END_PAGE, kJCEndPageMin, &len)) return kPageBadData;
    page.endOfData = endPage;
    page.size = pos + len;
    break;
  }
  page.bandDataBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
  StoreLe16(page.BeginPageBytes() + bp::kBandDataUnits,
            static_cast<std::uint16_t>(std::min<std::uint64_t>(sum >> kBandDataUnitShift, 0xFFFF)));
  return ERROR_SUCCESS;
}

DWORD ClosePage(PageMemoryService& memory, PageObject& page) {
  if (DWORD e = CommitPageBytes(memory, page, page.size + kCloseBytes)) return e;
  std::uint8_t* at = page.buffer + page.size;
  const auto end = js::EncodeHeadOnly(js::KVD_END_PAGE);
  const auto jc = js::EncodeJCEndPage(0);
  std::memcpy(at, end.data(), end.size());
  std::memcpy(at + end.size(), jc.data(), jc.size());
  page.size += end.size() + jc.size();
  return VerifyBandData(page);
}

DWORD ParsePageBuffer(PageMemoryService& memory, const PageFixups& fixups, PageObject& page) {
  std::uint8_t* buf = page.buffer;
  const std::size_t size = page.size;
  if (buf == nullptr) return kPageBadData;
  page.committed = std::max(page.committed, size);

  // Check everything before rewriting anything.
  std::size_t len = 0;
  const std::size_t info = SkipZeroWords(buf, size, 0);
  if (!PacketAt(buf, size, info, js::KVD_PAGE_INFO, kPageInfoMin, &len)) return kPageBadData;
  const std::size_t setup = SkipZeroWords(buf, size, info + len);
  if (!PacketAt(buf, size, setup, js::KVD_BEGIN_PAGE, kBeginPageMin, &len)) return kPageBadData;
  std::uint8_t* beginPage = buf + setup;
  const std::uint8_t resolution = beginPage[bp::kResolution];
  if (resolution != bp::kRes600 && resolution != bp::kRes300) return kPageBadData;
  const PageGeometry g = ReadGeometry(beginPage);
  const bool landscape = g.pageHeight < g.pageWidth;
  PageGeometry upright;
  if (g.lineBytes == 0 || (landscape && !UprightGeometry(g, &upright))) return kPageBadData;

  const bool blank = BlankMode(LoadLe32(buf + info + pi::kBlankMode));
  std::size_t pos = SkipZeroWords(buf, size, setup + len);
  std::size_t first = 0;
  if (blank) {
    std::size_t endLength = 0;
    if (!PacketAt(buf, size, pos, js::KVD_END_PAGE, kHeadOnlyMin, &endLength)) return kPageBadData;
    if (!PacketAt(buf, size, SkipZeroWords(buf, size, pos + endLength), js::KVD_JC_END_PAGE, kJCEndPageMin, &len)) {
      return kPageBadData;
    }
  } else {
    if (!PacketAt(buf, size, pos, js::KVD_BEGIN_DATA, kHeadOnlyMin, &len)) return kPageBadData;
    first = pos + len;
    if (!BandStructureValid(buf, size, first)) return kPageBadData;
  }

  // The page's fields and its rewritten setup bytes.
  page.pageInfo = info;
  page.beginPage = setup;
  page.copies = LoadLe32(buf + info + pi::kCopies);
  const std::uint8_t media = beginPage[bp::kMediaType];
  if (media < 1 || media > 4) beginPage[bp::kMediaType] = 0;
  page.resolutionCode = resolution;
  beginPage[bp::kEnginePaper] = EnginePaperCode(LoadLe32(buf + info + pi::kPageFormat));
  beginPage[bp::kEngineFlags] = 0;
  if (fixups.source != nullptr) fixups.source(beginPage, LoadLe32(buf + info + pi::kPaperSource));
  if (fixups.setup != nullptr) fixups.setup(beginPage);

  DWORD error = ERROR_SUCCESS;
  if (blank) {
    StoreLe32(buf + info + pi::kBlankMode, 0);
    if (landscape) WriteGeometry(beginPage, upright);  // fits: checked by UprightGeometry
    page.size = pos;                                   // the band data are written where KVD_EndPage stood
    try {
      error = SynthesiseBlankPage(memory, page);
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
    page.paperKey = MakePaperKey(page.BeginPageBytes());
    return error;
  }

  page.firstChunk = first;
  page.size = Repack(buf, size, first, &page.endOfData);

  if (landscape) {
    PageObject turned;
    error = RotatePage(memory, page, &turned);
    if (error == ERROR_SUCCESS) {
      ReleasePageBuffer(memory, page);
      page = turned;
      return ERROR_SUCCESS;
    }
    if (error == kPageBadData) return error;  // band data that cannot be decoded: refused
    // Short of memory: the page stays as submitted.
  }
  error = VerifyBandData(page);
  page.paperKey = MakePaperKey(page.BeginPageBytes());
  return error;
}

}  // namespace tova::engine
