// PNG pictures into bitmap and icon resources.
#include "images.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tova/bytes.h"
#include "win/resfmt.h"

namespace tova::rc {
namespace {

// Turns PNG files into the bytes of bitmap and icon resources. ReadPng decodes a file to top-down
// 0xAARRGGBB pixels; PackedDib and EncodeIconImage pick a depth from the colours and alpha found,
// then append header, colour table and bottom-up rows to one buffer, in that order. The colour
// table is sorted, and the row writer relies on this to find a pixel's index by binary search. An
// empty colour list means that no table is used, because of alpha or too many colours.
// GroupIconDirectory describes images that are already encoded.
constexpr std::uint32_t Rgb(std::uint32_t argb) { return argb & 0xFFFFFFu; }
constexpr unsigned Alpha(std::uint32_t argb) { return argb >> 24; }

// The colour table of opaque colours, sorted; empty when there are more than 256.
std::vector<std::uint32_t> ColoursOf(std::span<const std::uint32_t> rgb) {
  std::vector<std::uint32_t> colours;
  std::vector<std::uint32_t> sorted(rgb.begin(), rgb.end());
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Callers take an empty list as "use 24 bits"; a picture with at least one pixel never gives one
  // otherwise.
  if (sorted.size() > 256) return {};
  return sorted;
}

unsigned BitsFor(std::size_t colours) { return colours <= 2 ? 1 : colours <= 16 ? 4 : colours <= 256 ? 8 : 24; }

// Rows are padded to a multiple of 4 bytes: 33 pixels at 1 bit give (33 + 31) / 32 * 4 = 8, 5
// pixels at 24 bits give 16.
std::size_t Stride(unsigned width, unsigned bits) { return (std::size_t(width) * bits + 31) / 32 * 4; }

// A positive height declares the rows bottom-up, the order in which PutRows writes them.
void PutInfoHeader(std::vector<BYTE>& out, unsigned width, int height, unsigned bits, std::size_t imageSize,
                   std::size_t colours) {
  PutLe32(out, std::uint32_t(res::kBitmapInfoHeaderSize));
  PutLe32(out, width);
  PutLe32(out, std::uint32_t(height));
  PutLe16(out, 1);  // planes
  PutLe16(out, std::uint16_t(bits));
  PutLe32(out, 0);  // BI_RGB
  PutLe32(out, std::uint32_t(imageSize));
  PutLe32(out, 0);  // pixels per metre, x and y: unspecified
  PutLe32(out, 0);
  PutLe32(out, std::uint32_t(colours));  // colours used (0: all that the depth holds)
  PutLe32(out, 0);                       // colours important: all
}

void PutColourTable(std::vector<BYTE>& out, std::span<const std::uint32_t> colours, std::size_t entries) {
  // Entries beyond the colours in use are filled with black, so the table has exactly `entries`
  // entries of 4 bytes.
  for (std::size_t i = 0; i < entries; ++i) PutLe32(out, i < colours.size() ? Rgb(colours[i]) : 0);
}

// The colour rows bottom-up: indices into `colours` at depths up to 8, else BGR or BGRA.
void PutRows(std::vector<BYTE>& out, unsigned width, unsigned height, std::span<const std::uint32_t> argb,
             unsigned bits, std::span<const std::uint32_t> colours) {
  const std::size_t stride = Stride(width, bits);
  for (unsigned r = 0; r < height; ++r) {
    const std::uint32_t* row = argb.data() + std::size_t(height - 1 - r) * width;
    // Starts at zero because indices are ORed in below, and so that the padding bytes are 0.
    std::vector<BYTE> line(stride, 0);
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      if (bits <= 8) {
        // Gives the right index only if `colours` is sorted and holds this pixel's colour; both
        // callers build the table from the same pixels they pass here.
        auto index = unsigned(std::lower_bound(colours.begin(), colours.end(), Rgb(p)) - colours.begin());
        const std::size_t bit = std::size_t(x) * bits;
        // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by 0;
        // at 1 bit, x = 10 lands in byte 1 shifted by 5.
        line[bit / 8] |= BYTE(index << (8 - bits - bit % 8));
      } else {
        BYTE* q = line.data() + std::size_t(x) * (bits / 8);
        q[0] = BYTE(p);
        q[1] = BYTE(p >> 8);
        q[2] = BYTE(p >> 16);
        if (bits == 32) q[3] = BYTE(p >> 24);
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
}

}  // namespace

std::optional<Picture> ReadPng(const std::filesystem::path& file, std::string& error) {
  static constexpr BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::ifstream in(file, std::ios::binary);
  char head[8] = {};
  if (!in || !in.read(head, sizeof head) ||
      !std::equal(std::begin(kSignature), std::end(kSignature), head, [](BYTE a, char b) { return a == BYTE(b); })) {
    // The stream is still good when 8 bytes were read but differ from the signature; a missing or
    // shorter file leaves it failed.
    error = in ? "is not a PNG image" : "cannot be read as a PNG image";
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    error = std::string("is not a readable PNG image (") + image.message + ")";
    return std::nullopt;
  }
  // Checked before the pixel buffer is allocated, which keeps that at 8192 * 8192 * 4 bytes (256
  // MiB) or less. Leaving between the two libpng read calls needs png_image_free.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    png_image_free(&image);
    error = "is larger than " + std::to_string(kMaxPictureSide) + " pixels on a side";
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;  // bytes B, G, R, A: a little-endian 0xAARRGGBB
  std::vector<BYTE> bytes(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for rows packed without gaps, top row first, as the copy into `argb`
  // expects.
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
    error = std::string("is not a readable PNG image (") + image.message + ")";
    png_image_free(&image);
    return std::nullopt;
  }
  Picture p;
  p.width = image.width;
  p.height = image.height;
  p.argb.resize(std::size_t(p.width) * p.height);
  for (std::size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = LoadLe32(bytes.data() + 4 * i);
  return p;
}

std::vector<BYTE> PackedDib(const Picture& picture) {
  const bool alpha = std::any_of(picture.argb.begin(), picture.argb.end(), [](auto p) { return Alpha(p) != 255; });
  std::vector<std::uint32_t> rgb(picture.argb.size());
  std::transform(picture.argb.begin(), picture.argb.end(), rgb.begin(), Rgb);
  const auto colours = alpha ? std::vector<std::uint32_t>{} : ColoursOf(rgb);
  const unsigned bits = alpha ? 32 : colours.empty() ? 24 : BitsFor(colours.size());
  const std::size_t imageSize = Stride(picture.width, bits) * picture.height;
  std::vector<BYTE> out;
  // The header gives the actual number of colours, and the table is just that long: 5 colours take
  // 4 bits and 5 entries, not 16.
  PutInfoHeader(out, picture.width, int(picture.height), bits, imageSize, bits <= 8 ? colours.size() : 0);
  if (bits <= 8) PutColourTable(out, colours, colours.size());
  PutRows(out, picture.width, picture.height, picture.argb, bits, colours);
  return out;
}

IconImage EncodeIconImage(const Picture& picture) {
  // Pixels with alpha 0 do not count as partial, since the AND mask can express them without an
  // alpha channel.
  const bool partial =
      std::any_of(picture.argb.begin(), picture.argb.end(), [](auto p) { return Alpha(p) != 0 && Alpha(p) != 255; });
  // Transparent pixels are black in the colour image; the mask lets the background through there.
  std::vector<std::uint32_t> colour(picture.argb.size());
  std::transform(picture.argb.begin(), picture.argb.end(), colour.begin(), [&](std::uint32_t p) {
    if (partial) return p;
    return Alpha(p) == 0 ? 0xFF000000u : (p | 0xFF000000u);
  });
  std::vector<std::uint32_t> rgb(colour.size());
  std::transform(colour.begin(), colour.end(), rgb.begin(), Rgb);
  // The black put in for transparent pixels counts as a colour: red and white plus a transparent
  // area make 3, so 4 bits instead of 1.
  const auto colours = partial ? std::vector<std::uint32_t>{} : ColoursOf(rgb);
  const unsigned bits = partial ? 32 : colours.empty() ? 24 : BitsFor(colours.size());
  const std::size_t maskStride = Stride(picture.width, 1);
  // Covers the colour rows and the mask: 16 x 16 at 4 bits is (8 + 4) * 16 = 192 bytes. The
  // header's height is doubled for the same reason, while its width is not.
  const std::size_t imageSize = (Stride(picture.width, bits) + maskStride) * picture.height;
  IconImage icon;
  icon.bitCount = WORD(bits);
  auto& out = icon.bytes;
  // Icons carry the full colour table of their depth.
  PutInfoHeader(out, picture.width, int(picture.height * 2), bits, imageSize, 0);
  // The header says 0 colours used, meaning the whole table, so its length must be 2 to the power
  // of the depth: 5 colours at 4 bits get 11 black entries after them.
  if (bits <= 8) PutColourTable(out, colours, std::size_t(1) << bits);
  PutRows(out, picture.width, picture.height, colour, bits, colours);
  // The mask reads the original picture, as `colour` may have had its alpha made opaque. Its rows
  // run bottom-up like the colour rows they follow.
  for (unsigned r = 0; r < picture.height; ++r) {
    const std::uint32_t* row = picture.argb.data() + std::size_t(picture.height - 1 - r) * picture.width;
    std::vector<BYTE> line(maskStride, 0);
    for (unsigned x = 0; x < picture.width; ++x) {
      if (Alpha(row[x]) == 0) line[x / 8] |= BYTE(0x80 >> (x % 8));
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return icon;
}

std::vector<BYTE> GroupIconDirectory(std::span<const GroupMember> members) {
  std::vector<BYTE> out;
  PutLe16(out, 0);
  PutLe16(out, res::kGroupIconType);
  PutLe16(out, std::uint16_t(members.size()));
  for (const auto& m : members) {
    out.push_back(BYTE(m.width & 0xFF));  // 256 is written as 0
    out.push_back(BYTE(m.height & 0xFF));
    // The colour count fits one byte only below 8 bits: depth 1 gives 2, depth 4 gives 16, and 8
    // or more is written as 0.
    out.push_back(BYTE(m.bitCount < 8 ? 1u << m.bitCount : 0));
    out.push_back(0);
    PutLe16(out, 1);  // planes
    PutLe16(out, m.bitCount);
    PutLe32(out, std::uint32_t(m.size));
    PutLe16(out, m.id);
  }
  return out;
}

}  // namespace tova::rc
