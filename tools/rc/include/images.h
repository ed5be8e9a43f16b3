// Pictures of resource scripts: PNG files turned at build time into the Win32 forms of bitmaps (a packed
// DIB) and icons (one RT_ICON image per picture, an RT_GROUP_ICON directory over them). The depth
// follows the picture: 1, 4 or 8 bits with a colour table when it has at most 2, 16 or 256 colours,
// 24 bits above that, 32 bits (with alpha) when any pixel is partly transparent. Colours are kept as
// they are (magenta stays magenta for the pictures drawn with magenta as their transparent colour);
// the colour table lists them in ascending order of their 0xRRGGBB value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/base.h"

namespace tova::rc {

// Rows top-down, pixels 0xAARRGGBB.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint32_t> argb;
};

// Pictures larger than this in either direction are refused.
inline constexpr unsigned kMaxPictureSide = 8192;
// Icon images are at most 256 x 256.
inline constexpr unsigned kMaxIconSide = 256;

// Reads a PNG file; nullopt with `error` set when the file is missing, no PNG, or too large.
std::optional<Picture> ReadPng(const std::filesystem::path& file, std::string& error);

// The packed DIB of an RT_BITMAP resource (opaque pictures keep their colours; a picture with any
// alpha below 255 becomes 32 bits with its alpha).
std::vector<BYTE> PackedDib(const Picture& picture);

// One RT_ICON image: pixels with alpha 0 are transparent (AND mask 1, colour black); with any alpha
// strictly between 0 and 255 the image keeps its alpha in 32 bits.
struct IconImage {
  std::vector<BYTE> bytes;
  WORD bitCount = 0;
};
IconImage EncodeIconImage(const Picture& picture);

// The RT_GROUP_ICON directory of images already encoded, with the RT_ICON ids they are stored under.
struct GroupMember {
  unsigned width = 0;
  unsigned height = 0;
  WORD bitCount = 0;
  std::size_t size = 0;
  WORD id = 0;
};
std::vector<BYTE> GroupIconDirectory(std::span<const GroupMember> members);

}  // namespace tova::rc
