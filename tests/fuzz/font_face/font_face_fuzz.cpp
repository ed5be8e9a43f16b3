// Font files that a program brings along: any bytes as the file of a face, realised at a few sizes
// (glyph bitmaps at small ones, outlines at large ones) on a bitmap device context, with metrics,
// extents and a line of text drawn.
//
// Input: u8 size pick, u8 first character, then the font file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../fuzz_root.h"
#include "win/gdi_front.h"
#include "win/machine.h"
#include "win/wingdi_text.h"

namespace {

namespace fs = std::filesystem;

constexpr char16_t kFace[] = u"Fuzz Face";

void Draw(HDC dc, LONG height, char16_t first) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  for (int i = 0; kFace[i]; ++i) lf.lfFaceName[i] = kFace[i];
  HFONT font = CreateFontIndirectW(&lf);
  if (!font) return;
  HGDIOBJ old = SelectObject(dc, font);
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
  tova::fuzz::UseRootOnce("font_face");
  static unsigned serial = 0;
  if (size < 2 || size > 1 << 20) return 0;
  const std::uint8_t pick = data[0];
  const char16_t first = char16_t(0x20 + data[1]);
  // A new file each time: faces opened at a size are kept by file name.
  const fs::path file = tova::machine::Root() / ("face" + std::to_string(serial++ % 4096) + ".ttf");
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 2), std::streamsize(size - 2));
  tova::gdi::SetOwnFaceFile(kFace, file.string());

  HDC dc = tova::gdi::CreateBitmapDC(320, 160, 96);
  if (dc) {
    Draw(dc, -LONG(8 + pick % 24), first);                     // bitmaps
    if (pick & 0x80) Draw(dc, -LONG(1100 + pick * 4), first);  // outlines
    Draw(dc, LONG(pick % 40 + 1), first);                      // a cell height
    DeleteDC(dc);
  }
  tova::gdi::SetOwnFaceFile(kFace, "");
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
