// Fuzz target: resources and render-primitive lists, as the receiver hands them to the band renderer
// TOVM2RDN (bound by name through its exports), executed into a band of exactly its own size.
//
// Input: u8 band width - 1, u8 band rows - 1, u8 row padding, u8 layout bits, u16 resource length,
// the resource (one frame, or split in two when layout bit 1 is set), then the lists.
// Layout bit 0: each list is split into header and streams at the lengths its header names.
// Layout bit 2: the rest holds several lists, each {u16 length, bytes}; else it is one list.
// Layout bit 3: the lists are executed by uiHREExecuteRPL as the caller's chain, with a directory of
// the caller's own (the fixed resources and the input's resource at their uids; none with bit 4);
// else they are queued with uiHREWrite and executed by uiHREExecute.
// Layout bit 5: the input's resource slot is emptied (uiHREDelete) before the execution.
// Layout bit 6: the lists are executed twice (queued again, or the chain run again).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "renderer/hre.h"
#include "renderer/rpl_builder.h"
#include "win/module.h"

namespace {

using namespace tova::rpl;

struct Renderer {
  PFN_hHREOpen open = nullptr;
  PFN_uiHREClose close = nullptr;
  PFN_uiHREDelete remove = nullptr;
  PFN_uiHREExecute execute = nullptr;
  PFN_uiHREExecuteRPL executeRpl = nullptr;
  PFN_uiHREWrite write = nullptr;
};

// Bound once and never freed: the renderer's coverage counters must stay mapped.
const Renderer& Bind() {
  static const Renderer r = [] {
    Renderer b;
    HMODULE m = LoadLibraryW(kRendererFileName);
    if (!m) std::abort();
    b.open = reinterpret_cast<PFN_hHREOpen>(GetProcAddress(m, "hHREOpen"));
    b.close = reinterpret_cast<PFN_uiHREClose>(GetProcAddress(m, "uiHREClose"));
    b.remove = reinterpret_cast<PFN_uiHREDelete>(GetProcAddress(m, "uiHREDelete"));
    b.execute = reinterpret_cast<PFN_uiHREExecute>(GetProcAddress(m, "uiHREExecute"));
    b.executeRpl = reinterpret_cast<PFN_uiHREExecuteRPL>(GetProcAddress(m, "uiHREExecuteRPL"));
    b.write = reinterpret_cast<PFN_uiHREWrite>(GetProcAddress(m, "uiHREWrite"));
    if (!b.open || !b.close || !b.remove || !b.execute || !b.executeRpl || !b.write) std::abort();
    return b;
  }();
  return r;
}

std::vector<Object> FixedResources() {
  std::array<std::uint8_t, kBrushPatternBytes> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 37);
  const std::vector<Glyph> glyphs = {{3, 5, {0xA8, 0, 0, 0, 0x50, 0, 0, 0, 0xA8, 0, 0, 0}}, {2, 40, Bytes(16, 0xC3)}};
  std::vector<Object> objects;
  objects.push_back(GlyphSetObject(1, glyphs));
  objects.push_back(BrushObject(2, pattern));
  objects.push_back(BitmapObject(3, 5, 3, 60, Bytes(36, 0x96)));
  objects.push_back(GlyphSetObject(4, glyphs, true));
  return objects;
}

// The gather array of one object (the frames point into `p`).
std::vector<FRAMEtag> ResourceFrames(const std::uint8_t* p, std::size_t n, std::size_t split) {
  if (n > 0xFFFF) n = 0xFFFF;
  if (split == 0 || split >= n) return {FRAMEtag{0, WORD(n), p}};
  return {FRAMEtag{0, WORD(split), p}, FRAMEtag{0, WORD(n - split), p + split}};
}

std::vector<FRAMEtag> ListFrames(const std::uint8_t* p, std::size_t n, bool segments) {
  if (n > 0xFFFF) n = 0xFFFF;
  if (!segments || n < kRplHeaderSize) return {FRAMEtag{0, WORD(n), p}};
  std::size_t at = kRplHeaderSize;
  std::vector<FRAMEtag> f = {{0, WORD(kRplHeaderSize), p}};
  const std::size_t sizes[2] = {4 * std::size_t(LoadBe16(p + kRplLongCount)),
                                2 * std::size_t(LoadBe16(p + kRplWordCount))};
  for (std::size_t size : sizes) {
    const std::size_t len = size < n - at ? size : n - at;
    f.push_back(FRAMEtag{0, WORD(len), p + at});
    at += len;
  }
  f.push_back(FRAMEtag{0, WORD(n - at), p + at});
  return f;
}

std::size_t UidSlot(const std::uint8_t* header) { return LoadBe16(header + kHdrUid + 2) % 2048; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const Renderer& hre = Bind();
  static const std::vector<Object> fixed = FixedResources();
  static const std::vector<std::vector<FRAMEtag>> fixedFrames = [] {
    std::vector<std::vector<FRAMEtag>> g;
    for (const Object& o : fixed) g.push_back(o.Gather());
    return g;
  }();
  const int width = data[0] + 1, rows = data[1] % 120 + 1, pad = data[2] % 9;
  const std::uint8_t layout = data[3];
  std::size_t resLen = LoadBe16(data + 4);
  data += 6;
  size -= 6;
  if (resLen > size) resLen = size;

  // Copies, so that the sanitizers see reads past each object's own end.
  const std::vector<std::uint8_t> resource(data, data + resLen);
  std::vector<std::vector<std::uint8_t>> lists;
  if (layout & 4) {
    for (std::size_t at = resLen; at + 2 <= size && lists.size() < 8;) {
      const std::size_t n = std::min<std::size_t>(LoadBe16(data + at), size - at - 2);
      lists.emplace_back(data + at + 2, data + at + 2 + n);
      at += 2 + n;
    }
  } else if (resLen < size) {
    lists.emplace_back(data + resLen, data + size);
  }
  std::vector<std::vector<FRAMEtag>> listFrames;
  for (const auto& l : lists)
    if (!l.empty()) listFrames.push_back(ListFrames(l.data(), l.size(), layout & 1));
  const std::vector<FRAMEtag> resFrames =
      resource.empty() ? std::vector<FRAMEtag>{}
                       : ResourceFrames(resource.data(), resource.size(), (layout & 2) ? resource.size() / 2 : 0);

  HANDLE h = hre.open(5);
  if (!h) return 0;
  for (const auto& g : fixedFrames) hre.write(h, g.data(), UINT(g.size()));
  if (!resFrames.empty()) hre.write(h, resFrames.data(), UINT(resFrames.size()));
  if ((layout & 0x20) && resource.size() >= 4) hre.remove(h, DWORD(UidSlot(resource.data())));

  const int rowBytes = (width + 7) / 8 + pad;
  std::vector<std::uint8_t> band(std::size_t(rowBytes) * std::size_t(rows));
  const BITMAP bm{0, width, rows, rowBytes, 1, 1, band.data()};
  const int passes = (layout & 0x40) ? 2 : 1;
  if (layout & 8) {
    // The caller's chain (oldest first) and, unless bit 4, the caller's own directory.
    std::vector<HreListNode> chain(listFrames.size());
    for (std::size_t i = 0; i < chain.size(); ++i)
      chain[i] = HreListNode{i + 1 < chain.size() ? &chain[i + 1] : nullptr, listFrames[i].data(),
                             DWORD(listFrames[i].size())};
    auto directory = std::make_unique<HreDirEntry[]>(2048);
    std::vector<std::vector<FRAMEtag>> dirFrames = fixedFrames;
    if (!resFrames.empty() && resource.size() >= 4) dirFrames.push_back(resFrames);
    for (auto& g : dirFrames) {
      const std::size_t slot = UidSlot(static_cast<const std::uint8_t*>(g[0].data));
      if (g[0].length >= 4) directory[slot] = HreDirEntry{0, DWORD(g.size()), g.data()};
    }
    for (int pass = 0; pass < passes; ++pass)
      hre.executeRpl(h, (layout & 0x10) ? nullptr : directory.get(), chain.empty() ? nullptr : chain.data(), &bm);
  } else {
    for (int pass = 0; pass < passes; ++pass) {
      for (const auto& f : listFrames) hre.write(h, f.data(), UINT(f.size()));
      RECT out{};
      hre.execute(h, &bm, &out);
    }
  }
  hre.close(h);
  return 0;
}
