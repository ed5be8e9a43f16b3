// The layer's font services beyond the Windows calls: where the preferred faces are looked for, and
// the bounds and sizes of the caches behind text (faces at sizes, their rendered glyphs, the fonts a
// device context realised), for programs that tune them and for tests that watch them.
#pragma once

#include <cstddef>
#include <string>

#include "win/wingdi.h"

namespace tova::gdi {

// The folder the DejaVu faces (the preferred faces of the core names) are taken from; empty restores
// the default, /usr/share/fonts/truetype/dejavu. Where the folder lacks a face, fontconfig is asked.
// Faces resolved before the call are looked up again.
void SetPreferredFontFolder(std::string folder);

// Bounds of the text caches, in bytes. Each cache drops what was used least recently once it holds
// more than its bound.
struct FontCacheLimits {
  std::size_t glyphBytesPerFace = std::size_t{4} << 20;  // rendered glyphs of one face at one size
  std::size_t sharedFaceBytes = std::size_t{32} << 20;   // faces at sizes kept for every device context
  std::size_t fontBytesPerDC = std::size_t{16} << 20;    // faces of the fonts one device context realised
};
FontCacheLimits GetFontCacheLimits();
// Takes effect as the caches are next used.
void SetFontCacheLimits(const FontCacheLimits& limits);

// Bytes held by every face at a size alive in the process (its own state and its rendered glyphs),
// whoever keeps it.
std::size_t LiveFaceBytes();
// Bytes of the faces behind the fonts a device context has realised and keeps; 0 for no context.
std::size_t RealizedFontBytes(HDC dc);
// Fonts a device context has realised and keeps.
std::size_t RealizedFontCount(HDC dc);

}  // namespace tova::gdi
