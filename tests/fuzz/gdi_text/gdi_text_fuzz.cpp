// Text through the GDI front into TOVM2N: one page per input (on a device context kept for the
// process), drawn by a program of operations read
// from the input (fonts of any face, height, weight and style, text colour, background mode,
// alignment, clip rectangles, map modes, TextOut and ExtTextOut with any characters or glyph
// indices, advances and option rectangles, metrics and extents). Nothing may crash or hang; every
// call's result is ignored.
//
// Input: a sequence of operations, each one byte (operation % 8) and its arguments; a missing
// argument reads as 0. At most 32 operations are run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../printer_page.h"
#include "win/wingdi_text.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool More() const { return i_ < n_; }
  std::uint8_t U8() { return i_ < n_ ? d_[i_++] : 0; }
  int S16() { return std::int16_t(U8() | U8() << 8); }
  int S32() {
    int v = 0;
    for (int b = 0; b < 4; ++b) v = int(unsigned(v) << 8 | U8());
    return v;
  }
  // A coordinate: mostly on the page, sometimes anywhere in the integer range.
  int Coord() { return U8() < 0xF0 ? S16() + 2000 : S32(); }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

const char16_t* const kFaces[] = {u"Arial", u"Times New Roman", u"Courier New", u"No Such Face",
                                  u"",      u"dejavu sans mono"};

void Operation(HDC dc, Reader& in, std::vector<HGDIOBJ>& made) {
  switch (in.U8() % 8) {
    case 0: {  // font
      LOGFONTW lf{};
      const std::uint8_t k = in.U8();
      // Mostly ordinary sizes; sometimes huge ones (outlines only) or any value.
      lf.lfHeight = k < 0xE0 ? in.S16() % 300 : k < 0xF8 ? in.S16() * 4 : in.S32();
      lf.lfWeight = in.U8() * 4;
      lf.lfItalic = in.U8() & 1;
      const std::uint8_t s = in.U8();
      lf.lfUnderline = s & 1;
      lf.lfStrikeOut = (s >> 1) & 1;
      const char16_t* face = kFaces[in.U8() % 6];
      for (int i = 0; face[i] && i < 31; ++i) lf.lfFaceName[i] = face[i];
      if (HFONT f = CreateFontIndirectW(&lf)) {
        made.push_back(f);
        SelectObject(dc, f);
      }
      break;
    }
    case 1: SetTextColor(dc, COLORREF(in.U8() * 0x010101)); break;
    case 2: SetBkMode(dc, 1 + in.U8() % 2); break;
    case 3: SetTextAlign(dc, in.U8()); break;
    case 4: IntersectClipRect(dc, in.Coord(), in.Coord(), in.Coord(), in.Coord()); break;
    case 5: {
      SetMapMode(dc, 1 + in.U8() % 8);
      SetWindowExtEx(dc, in.S16(), in.S16(), nullptr);
      SetViewportExtEx(dc, in.S16(), in.S16(), nullptr);
      break;
    }
    case 6: {  // text
      const int x = in.Coord(), y = in.Coord();
      const UINT options = in.U8();
      const RECT r{in.Coord(), in.Coord(), in.Coord(), in.Coord()};
      std::vector<char16_t> text(in.U8() % 96);
      for (auto& c : text) c = char16_t(in.U8() < 0xE0 ? 0x20 + in.U8() % 0x60 : in.S16());
      std::vector<INT> dx(text.size());
      const bool withDx = options & 0x80;
      for (auto& d : dx) d = std::int8_t(in.U8());
      ExtTextOutW(dc, x, y, options & (ETO_OPAQUE | ETO_CLIPPED | ETO_GLYPH_INDEX), (options & 0x40) ? &r : nullptr,
                  text.data(), UINT(text.size()), withDx ? dx.data() : nullptr);
      break;
    }
    case 7: {
      TEXTMETRICW tm;
      GetTextMetricsW(dc, &tm);
      SIZE size;
      const char16_t s[] = u"extent";
      GetTextExtentPoint32W(dc, s, in.U8() % 7, &size);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  HDC dc = tova::fuzz::PrinterPage::Begin("gdi_text");
  if (!dc) return 0;
  Reader in(data, size);
  std::vector<HGDIOBJ> made;
  for (int n = 0; n < 32 && in.More(); ++n) Operation(dc, in, made);
  tova::fuzz::PrinterPage::End("gdi_text");
  for (HGDIOBJ o : made) DeleteObject(o);
  return 0;
}
