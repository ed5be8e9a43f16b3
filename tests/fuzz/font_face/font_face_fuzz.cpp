// Font files that a program brings along: any bytes as the file of a face, realised at a few sizes
// (glyph bitmaps at small ones, outlines at large ones, from just above the largest bitmap size)
// on a bitmap device context, with metrics, extents and a line of text drawn.
//
// Input: u8 size pick (bit 7: outlines too), u8 first character, then the font file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tova/test/program_root.h"
#include "win/ddi_text.h"
#include "win/gdi_front.h"
#include "win/machine.h"
#include "win/wingdi_text.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kFace[] = u"Fuzz Face";
// The smallest em in pixels whose glyphs are drawn from outlines.
constexpr LONG kOutlineEm = 1025;

std::u16string FamilyOf(HDC dc) {
  const IFIMETRICS* ifi = FONTOBJ_pifi(tova::gdi::FontObjectOfDC(dc));
  return ifi ? std::u16string(ifi->wszFamilyName) : std::u16string();
}

// The family of the installed face that a face without a file of its own resolves to.
const std::u16string& DefaultFamily() {
  static const std::u16string family = [] {
    HDC dc = tova::gdi::CreateBitmapDC(8, 8, 96);
    LOGFONTW lf{};
    lf.lfHeight = -12;
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ old = SelectObject(dc, font);
    std::u16string name = FamilyOf(dc);
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return name;
  }();
  return family;
}

void Draw(HDC dc, LONG height, char16_t first) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  for (int i = 0; kFace[i]; ++i) lf.lfFaceName[i] = kFace[i];
  HFONT font = CreateFontIndirectW(&lf);
  if (!font) return;
  HGDIOBJ old = SelectObject(dc, font);
  // A file that is no font (at this size) gives the installed face, which this target does not
  // test: it is only realised, not drawn with.
  if (FamilyOf(dc) == DefaultFamily()) {
    SelectObject(dc, old);
    DeleteObject(font);
    return;
  }
  TEXTMETRICW tm;
  (void)GetTextMetricsW(dc, &tm);
  char16_t text[] = {first, char16_t(first + 1), u' ', u'A', u'g', u'\u00e9', u'\u2014', u'\uffff'};
  SIZE extent;
  (void)GetTextExtentPoint32W(dc, text, int(std::size(text)), &extent);
  (void)TextOutW(dc, 4, 40, text, int(std::size(text)));
  (void)ExtTextOutW(dc, 4, 80, ETO_GLYPH_INDEX, nullptr, text, UINT(std::size(text)), nullptr);
  SelectObject(dc, old);
  DeleteObject(font);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("font_face");
  if (size < 2 || size > 1 << 20) return 0;
  const std::uint8_t pick = data[0];
  const char16_t first = char16_t(0x20 + data[1]);
  // One file for every input, written anew (a new file, so that no face still maps the old one):
  // taking the face back at the end lets go of the faces opened from it.
  const fs::path file = tova::machine::Root() / "face.ttf";
  const fs::path next = tova::machine::Root() / "face.ttf.new";
  std::ofstream(next, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 2), std::streamsize(size - 2));
  std::error_code ec;
  fs::rename(next, file, ec);
  tova::gdi::SetOwnFaceFile(kFace, file.string());

  HDC dc = tova::gdi::CreateBitmapDC(320, 160, 96);
  if (dc) {
    // Fewer sizes in all than the faces kept at sizes, so that the installed face a file that is no
    // font falls back to stays kept at each of them: an input that keeps nothing new is not taken
    // for a leak.
    Draw(dc, -LONG(8 + pick % 24), first);  // bitmaps
    // Outlines, just above the largest bitmap size: larger ones take the same path, only longer.
    if (pick & 0x80) Draw(dc, -LONG(kOutlineEm + pick % 8), first);
    Draw(dc, LONG(pick % 24 + 1), first);  // a cell height
    DeleteDC(dc);
  }
  tova::gdi::SetOwnFaceFile(kFace, "");
  return 0;
}
