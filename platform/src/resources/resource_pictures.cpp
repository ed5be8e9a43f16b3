// Checked readers of bitmaps (packed DIBs) and icons.
#include <algorithm>

#include "tova/bytes.h"
#include "tova/platform/resources_forms.h"

namespace tova::res {
namespace {

bool ValidDepth(WORD bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Reads the header, masks and colour table of a DIB at the start of `bytes`; `heightScale` is 2 for
// an icon image, whose header counts the colour and mask rows together. On success the reader stands
// at the first row.
std::optional<Dib> ReadHeader(LeReader& r, unsigned heightScale) {
  Dib dib;
  std::uint32_t headerSize;
  if (!r.U32(headerSize)) return std::nullopt;
  std::int64_t height = 0;
  std::uint32_t coloursUsed = 0;
  std::size_t quad = 4;  // bytes per colour-table entry
  if (headerSize == kBitmapCoreHeaderSize) {
    std::uint16_t w, h, planes;
    if (!r.U16(w) || !r.U16(h) || !r.U16(planes) || !r.U16(dib.bitCount) || planes != 1) return std::nullopt;
    dib.width = w;
    height = h;
    quad = 3;
  } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124) {
    std::uint32_t w, h, imageSize, xppm, yppm, important;
    std::uint16_t planes;
    if (!r.U32(w) || !r.U32(h) || !r.U16(planes) || !r.U16(dib.bitCount) || !r.U32(dib.compression) ||
        !r.U32(imageSize) || !r.U32(xppm) || !r.U32(yppm) || !r.U32(coloursUsed) || !r.U32(important))
      return std::nullopt;
    if (planes != 1 || std::int32_t(w) <= 0) return std::nullopt;
    dib.width = w;
    height = std::int32_t(h);
    // Masks: inside the later headers, else after the 40-byte header when BI_BITFIELDS.
    const bool inHeader = headerSize >= 52;
    if (inHeader || dib.compression == kBiBitfields) {
      for (auto& m : dib.masks) {
        if (!r.U32(m)) return std::nullopt;
      }
    }
    const std::size_t read = 40 + (inHeader || dib.compression == kBiBitfields ? 12 : 0);
    if (headerSize > read && !r.Skip(headerSize - read)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!ValidDepth(dib.bitCount)) return std::nullopt;
  if (dib.compression == kBiBitfields) {
    if (dib.bitCount != 16 && dib.bitCount != 32) return std::nullopt;
    if (!dib.masks[0] && !dib.masks[1] && !dib.masks[2]) return std::nullopt;
  } else if (dib.compression != kBiRgb) {
    return std::nullopt;
  } else if (dib.bitCount == 16) {
    dib.masks = {0x7C00, 0x03E0, 0x001F};  // 5-5-5
  }
  if (height < 0) {
    if (heightScale != 1) return std::nullopt;  // icon images are bottom-up
    dib.topDown = true;
    height = -height;
  }
  if (height == 0 || height % heightScale != 0) return std::nullopt;
  height /= heightScale;
  if (dib.width > kMaxDibSide || height > kMaxDibSide) return std::nullopt;
  dib.height = std::uint32_t(height);

  std::size_t entries = coloursUsed;
  if (dib.bitCount <= 8) {
    const std::size_t full = std::size_t(1) << dib.bitCount;
    if (entries == 0) entries = full;
    if (entries > full) return std::nullopt;
  } else if (entries > 256) {
    return std::nullopt;
  }
  if (entries * quad > r.remaining()) return std::nullopt;
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint8_t b, g, rd, reserved = 0;
    if (!r.U8(b) || !r.U8(g) || !r.U8(rd) || (quad == 4 && !r.U8(reserved))) return std::nullopt;
    if (dib.bitCount <= 8) dib.colours.push_back((std::uint32_t(rd) << 16) | (std::uint32_t(g) << 8) | b);
  }
  dib.stride = (std::size_t(dib.width) * dib.bitCount + 31) / 32 * 4;
  return dib;
}

// One channel of a BI_BITFIELDS pixel scaled to 8 bits.
std::uint32_t Channel(std::uint32_t p, std::uint32_t mask) {
  if (!mask) return 0;
  unsigned shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const std::uint32_t max = mask >> shift;
  const std::uint64_t v = (p & mask) >> shift;
  return std::uint32_t(v * 255 / max);
}

}  // namespace

std::optional<Dib> ParseDib(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  auto dib = ReadHeader(r, 1);
  if (!dib) return std::nullopt;
  if (!r.Take(dib->stride * dib->height, dib->bits)) return std::nullopt;
  return dib;
}

std::vector<std::uint32_t> DibPixels(const Dib& dib) {
  std::vector<std::uint32_t> out;
  if (dib.bits.size() < dib.stride * dib.height) return out;
  out.resize(std::size_t(dib.width) * dib.height);
  bool anyAlpha = false;
  for (std::uint32_t y = 0; y < dib.height; ++y) {
    const BYTE* row = dib.bits.data() + (dib.topDown ? y : dib.height - 1 - y) * dib.stride;
    std::uint32_t* dst = out.data() + std::size_t(y) * dib.width;
    for (std::uint32_t x = 0; x < dib.width; ++x) {
      std::uint32_t p = 0;
      switch (dib.bitCount) {
        case 1:
        case 4:
        case 8: {
          const std::size_t bit = std::size_t(x) * dib.bitCount;
          const unsigned index = (row[bit / 8] >> (8 - dib.bitCount - bit % 8)) & ((1u << dib.bitCount) - 1);
          p = 0xFF000000u | (index < dib.colours.size() ? dib.colours[index] : 0);
          break;
        }
        case 16: {
          const std::uint32_t v = LoadLe16(row + 2 * std::size_t(x));
          p = 0xFF000000u | (Channel(v, dib.masks[0]) << 16) | (Channel(v, dib.masks[1]) << 8) |
              Channel(v, dib.masks[2]);
          break;
        }
        case 24: {
          const BYTE* q = row + 3 * std::size_t(x);
          p = 0xFF000000u | (std::uint32_t(q[2]) << 16) | (std::uint32_t(q[1]) << 8) | q[0];
          break;
        }
        default: {
          const std::uint32_t v = LoadLe32(row + 4 * std::size_t(x));
          if (dib.compression == kBiBitfields) {
            p = 0xFF000000u | (Channel(v, dib.masks[0]) << 16) | (Channel(v, dib.masks[1]) << 8) |
                Channel(v, dib.masks[2]);
          } else {
            p = v;
            anyAlpha |= (v >> 24) != 0;
          }
        }
      }
      dst[x] = p;
    }
  }
  // 32-bit rows whose fourth byte is 0 throughout carry no alpha: they are opaque.
  if (dib.bitCount == 32 && dib.compression == kBiRgb && !anyAlpha) {
    for (auto& p : out) p |= 0xFF000000u;
  }
  return out;
}

std::optional<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  std::uint16_t reserved, type, count;
  if (!r.U16(reserved) || !r.U16(type) || !r.U16(count)) return std::nullopt;
  if (reserved != 0 || type != kGroupIconType || count == 0) return std::nullopt;
  if (std::size_t(count) * kGroupIconEntrySize > r.remaining()) return std::nullopt;
  std::vector<GroupIconEntry> entries(count);
  for (auto& e : entries) {
    std::uint8_t w, h, skip;
    if (!r.U8(w) || !r.U8(h) || !r.U8(e.colourCount) || !r.U8(skip) || !r.U16(e.planes) || !r.U16(e.bitCount) ||
        !r.U32(e.bytesInRes) || !r.U16(e.id))
      return std::nullopt;
    e.width = w ? w : 256;
    e.height = h ? h : 256;
  }
  return entries;
}

std::optional<IconImage> ParseIconImage(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  auto dib = ReadHeader(r, 2);
  if (!dib) return std::nullopt;
  IconImage icon;
  icon.colour = std::move(*dib);
  icon.maskStride = (std::size_t(icon.colour.width) + 31) / 32 * 4;
  if (!r.Take(icon.colour.stride * icon.colour.height, icon.colour.bits)) return std::nullopt;
  if (!r.Take(icon.maskStride * icon.colour.height, icon.mask)) return std::nullopt;
  return icon;
}

std::vector<std::uint32_t> IconPixels(const IconImage& icon) {
  auto out = DibPixels(icon.colour);
  if (out.empty() || icon.mask.size() < icon.maskStride * icon.colour.height) return {};
  for (std::uint32_t y = 0; y < icon.colour.height; ++y) {
    const BYTE* row = icon.mask.data() + (icon.colour.height - 1 - y) * icon.maskStride;
    for (std::uint32_t x = 0; x < icon.colour.width; ++x) {
      if (row[x / 8] & (0x80 >> (x % 8))) out[std::size_t(y) * icon.colour.width + x] &= 0x00FFFFFFu;
    }
  }
  return out;
}

}  // namespace tova::res
