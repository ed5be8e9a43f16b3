// Checked readers of the resource forms that the window system loads: dialog templates, menu
// templates, accelerator tables, bitmaps (packed DIBs) and icons (RT_GROUP_ICON directories and RT_ICON
// images). The layouts are described, and the dialog, menu and accelerator records declared, in
// win/resfmt.h, which the resource compiler shares.
//
// Every reader takes the resource's bytes as untrusted: every count, offset and size is checked
// against them, nothing is read past their end, and anything malformed gives an empty optional. The
// records own their contents, except the pixel views of Dib and IconImage, which point into the bytes
// given (a module's resources stay in place while the module is loaded).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "win/base.h"
#include "win/resfmt.h"

namespace tova::res {

// A dialog template of either form (extended when it begins with version 1 and signature 0xFFFF).
// Extra bytes after the last item are ignored.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes);

// A menu template of either form (by its version word, 0 classic, 1 extended). Pop-ups nested deeper
// than kMaxMenuDepth are refused. Extra bytes after the last item are ignored.
std::optional<MenuTemplate> ParseMenuTemplate(std::span<const BYTE> bytes);

// The entries of an accelerator table, up to the one marked last; empty optional when no entry is.
std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const BYTE> bytes);

// ---- pictures
// Sides larger than this are refused.
inline constexpr std::uint32_t kMaxDibSide = 32768;
inline constexpr DWORD kBiRgb = 0;
inline constexpr DWORD kBiBitfields = 3;

// A device-independent bitmap: header, colour table and a view of the rows.
struct Dib {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool topDown = false;  // rows are stored bottom-up unless the header's height was negative
  WORD bitCount = 0;     // 1, 4, 8, 16, 24 or 32
  DWORD compression = kBiRgb;
  std::array<DWORD, 3> masks{};        // red, green, blue of BI_BITFIELDS (16 and 32 bits)
  std::vector<std::uint32_t> colours;  // the colour table, 0x00RRGGBB
  std::size_t stride = 0;              // bytes per row, a multiple of 4
  std::span<const BYTE> bits;          // height * stride bytes, inside the parsed bytes
};

// A packed DIB (RT_BITMAP): a BITMAPCOREHEADER (12 bytes), BITMAPINFOHEADER (40) or a later header
// (52, 56, 108, 124 bytes), the colour table, the rows. Uncompressed (BI_RGB) or BI_BITFIELDS at 16 and
// 32 bits; run-length and embedded JPEG or PNG pictures are refused. A palette index beyond the colour
// table reads as black.
std::optional<Dib> ParseDib(std::span<const BYTE> bytes);
// The pixels top-down as 0xAARRGGBB. Alpha is 255, except at 32 bits where the fourth byte is the alpha
// when any pixel's is not 0.
std::vector<std::uint32_t> DibPixels(const Dib& dib);

struct GroupIconEntry {
  unsigned width = 0;  // 1..256
  unsigned height = 0;
  BYTE colourCount = 0;
  WORD planes = 0;
  WORD bitCount = 0;
  DWORD bytesInRes = 0;
  WORD id = 0;  // of the RT_ICON image
  friend bool operator==(const GroupIconEntry&, const GroupIconEntry&) = default;
};
// An RT_GROUP_ICON directory (reserved 0, type 1, at least one entry).
std::optional<std::vector<GroupIconEntry>> ParseGroupIcon(std::span<const BYTE> bytes);

// One RT_ICON image: the colour bitmap (its header's height is twice the icon's) and the AND mask.
struct IconImage {
  Dib colour;                  // height is the icon's
  std::span<const BYTE> mask;  // 1-bit rows, bottom-up like the colour rows
  std::size_t maskStride = 0;
};
// Images stored as PNG are refused.
std::optional<IconImage> ParseIconImage(std::span<const BYTE> bytes);
// The pixels top-down as 0xAARRGGBB: alpha 0 where the mask lets the background through, else the
// colour's (with 32-bit alpha, as DibPixels).
std::vector<std::uint32_t> IconPixels(const IconImage& icon);

}  // namespace tova::res
