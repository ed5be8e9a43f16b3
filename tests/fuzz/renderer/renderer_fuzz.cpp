// Fuzz target: resources and a render-primitive list, as the receiver hands them to the renderer,
// executed into a band of exactly its own size.
//
// Input: u8 band width - 1, u8 band rows - 1, u8 row padding, u8 layout bits, u16 resource length,
// the resource (one frame, or split in two when layout bit 1 is set), then the list (one frame, or
// split into header and streams at the lengths its header names when layout bit 0 is set).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer.h"
#include "renderer/rpl_builder.h"

namespace {

using namespace tova::rpl;

std::vector<Object> FixedResources() {
  std::array<std::uint8_t, kBrushPatternBytes> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 37);
  const std::vector<Glyph> glyphs = {{3, 5, {0xA8, 0, 0, 0, 0x50, 0, 0, 0, 0xA8, 0, 0, 0}},
                                     {2, 40, Bytes(16, 0xC3)}};
  std::vector<Object> objects;
  objects.push_back(GlyphSetObject(1, glyphs));
  objects.push_back(BrushObject(2, pattern));
  objects.push_back(BitmapObject(3, 5, 3, 60, Bytes(36, 0x96)));
  objects.push_back(GlyphSetObject(4, glyphs, true));
  return objects;
}

void Write(HANDLE h, const std::uint8_t* p, std::size_t n, std::size_t split) {
  if (n > 0xFFFF) n = 0xFFFF;
  if (split == 0 || split >= n) {
    const FRAMEtag one{0, WORD(n), p};
    tova::hre::Write(h, &one, 1);
  } else {
    const FRAMEtag two[2] = {{0, WORD(split), p}, {0, WORD(n - split), p + split}};
    tova::hre::Write(h, two, 2);
  }
}

void WriteList(HANDLE h, const std::uint8_t* p, std::size_t n, bool segments) {
  if (n > 0xFFFF) n = 0xFFFF;
  if (!segments || n < kRplHeaderSize) {
    const FRAMEtag one{0, WORD(n), p};
    tova::hre::Write(h, &one, 1);
    return;
  }
  std::size_t at = kRplHeaderSize;
  FRAMEtag f[4] = {{0, WORD(kRplHeaderSize), p}};
  const std::size_t sizes[2] = {4 * std::size_t(LoadBe16(p + kRplLongCount)), 2 * std::size_t(LoadBe16(p + kRplWordCount))};
  for (int i = 0; i < 2; ++i) {
    const std::size_t len = sizes[i] < n - at ? sizes[i] : n - at;
    f[1 + i] = FRAMEtag{0, WORD(len), p + at};
    at += len;
  }
  f[3] = FRAMEtag{0, WORD(n - at), p + at};
  tova::hre::Write(h, f, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  static const std::vector<Object> fixed = FixedResources();
  const int width = data[0] + 1, rows = data[1] % 120 + 1, pad = data[2] % 9;
  const std::uint8_t layout = data[3];
  std::size_t resLen = LoadBe16(data + 4);
  data += 6;
  size -= 6;
  if (resLen > size) resLen = size;

  HANDLE h = tova::hre::Open(5);
  if (!h) return 0;
  for (const Object& o : fixed) {
    auto g = o.Gather();
    tova::hre::Write(h, g.data(), UINT(g.size()));
  }
  // Copies, so that the sanitizers see reads past each object's own end.
  const std::vector<std::uint8_t> resource(data, data + resLen);
  const std::vector<std::uint8_t> list(data + resLen, data + size);
  if (!resource.empty()) Write(h, resource.data(), resource.size(), (layout & 2) ? resource.size() / 2 : 0);
  if (!list.empty()) WriteList(h, list.data(), list.size(), layout & 1);

  const int rowBytes = (width + 7) / 8 + pad;
  std::vector<std::uint8_t> band(std::size_t(rowBytes) * std::size_t(rows));
  const BITMAP bm{0, width, rows, rowBytes, 1, 1, band.data()};
  long first;
  tova::hre::Execute(h, &bm, first);
  tova::hre::Close(h);
  return 0;
}
