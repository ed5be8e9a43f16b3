// Private parts of text output: faces and their sizes over FreeType, the glyph cache, the fonts a
// device context realises for its device (FONTOBJ) and the glyph runs handed to it (STROBJ).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gdi/front_dc.h"
#include "tova/platform/gdi_fonts.h"
#include "win/wingdi_text.h"

namespace tova::gdi {

// The largest em height in device pixels a font is made at, and the largest em height whose glyphs
// are handed out as bitmaps (larger ones only as outlines).
inline constexpr LONG kMaxEmPixels = 16384;
inline constexpr LONG kMaxBitmapEmPixels = 1024;

// One glyph of a face at a size, rendered once: its bitmap (GLYPHBITS bytes, none when empty of
// ink or too large) or its outline, advance and ink box.
struct CachedGlyph {
  std::vector<BYTE> bits;  // a GLYPHBITS with its rows; empty: no bitmap
  std::unique_ptr<Path> outline;
  LONG advance = 0;       // pixels
  RECTL ink{0, 0, 0, 0};  // relative to the origin
};

// A face (an installed font file) at an em height in pixels.
class SizedFace {
 public:
  // Null when the file cannot be opened as a font.
  static std::shared_ptr<SizedFace> Open(const std::string& file, LONG emPixels);
  ~SizedFace();
  LONG em() const { return em_; }
  LONG ascent() const { return ascent_; }
  LONG descent() const { return descent_; }
  LONG maxAdvance() const { return maxAdvance_; }
  LONG underlinePosition() const { return underlinePos_; }  // pixels below the baseline
  LONG underlineThickness() const { return underlineSize_; }
  ULONG glyphCount() const { return glyphCount_; }
  bool fixedPitch() const { return fixed_; }
  const std::string& family() const { return family_; }
  // The glyph of a character (0: the face has none).
  ULONG GlyphOf(char32_t c);
  // The glyph rendered (once per face, size and glyph while the face's glyph cache keeps it); glyphs
  // out of range give glyph 0.
  std::shared_ptr<const CachedGlyph> Glyph(ULONG index, bool outline);
  // Bytes the face holds: its own state and the glyphs its cache keeps.
  std::size_t Bytes() const;

 private:
  SizedFace() = default;
  void Keep(std::uint64_t key, std::shared_ptr<const CachedGlyph> glyph);
  void Account(std::ptrdiff_t delta);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> bytes_{0};
  LONG em_ = 0, ascent_ = 0, descent_ = 0, maxAdvance_ = 0, underlinePos_ = 0, underlineSize_ = 1;
  ULONG glyphCount_ = 0;
  bool fixed_ = false;
  std::string family_;
};

// Drops the faces at sizes opened from `file` from the faces shared by device contexts, so that
// the next font realised over it opens the file again (fonts realised already keep their faces).
void ForgetFacesOf(const std::string& file);

struct FontObject : GdiObject {
  LOGFONTW lf{};
};

// A font realised for a device: the FONTOBJ a driver receives.
struct FontRealization : FONTOBJ {
  std::shared_ptr<SizedFace> face;
  IFIMETRICS ifi{};
  ULONG glyphMode = FO_GLYPHBITS;
  std::shared_ptr<const CachedGlyph> last;  // what the last FONTOBJ_cGetGlyphs handed out
  GLYPHDATA data{};
  GLYPHDEF def{};
  LOGFONTW lf{};
  std::uint64_t lastUse = 0;  // the context's use count when it was last used
};

// The realised fonts of a device context, one per logical font and size (the same LOGFONTW made
// again, as for every page, is the same FONTOBJ while the context keeps it). The least recently used
// fonts go once their faces hold more than the bound; the driver's DrvDestroyFont is called for each
// font that goes, and for the rest when the context goes (before its device).
struct TextState {
  PrinterDevice* device = nullptr;
  std::map<std::pair<std::u16string, LONG>, std::unique_ptr<FontRealization>> fonts;
  std::uint64_t uses = 0;
  // Bytes of the faces behind the fonts.
  std::size_t Bytes() const;
  // Lets go of the least recently used fonts but `keep` while the faces hold more than the bound.
  void Trim(const FontRealization* keep);
  ~TextState();
};

// Selects a font object into the context: true (with the font it replaces in `previous`) when `o`
// is a font.
bool SelectFontInto(DcObject& dc, const std::shared_ptr<GdiObject>& o, HGDIOBJ& previous);

}  // namespace tova::gdi
