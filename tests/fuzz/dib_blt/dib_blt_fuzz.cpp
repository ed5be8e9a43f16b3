// Bitmaps through the GDI front into TOVM2N: each input is a header (any depth, width, height,
// compression, colour count), a colour table or masks, bits and up to eight calls of StretchDIBits,
// SetDIBitsToDevice, PatBlt or BitBlt with rectangles from small to the ends of the integer range,
// with the driver's halftoning on or off. The bits are exactly as many as the header asks for (a
// caller's duty the front cannot check); nothing may crash or hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../printer_page.h"
#include "win/gdi_dib.h"
#include "win/gdi_front.h"
#include "win/wingdi.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool More() const { return i_ < n_; }
  std::uint8_t U8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t U16() { return std::uint16_t(U8() | U8() << 8); }
  std::uint32_t U32() { return std::uint32_t(U16()) | std::uint32_t(U16()) << 16; }
  int Coord() {
    const std::uint8_t k = U8();
    if (k < 0xE0) return std::int16_t(U16()) / 4 + 500;
    return int(U32());
  }
  // A coordinate moved down by 500, held at the ends of the integer range rather than wrapping.
  int Shifted() {
    const long long v = static_cast<long long>(Coord()) - 500;
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Reader in(data, size);
  static const WORD kDepths[] = {1, 4, 8, 16, 24, 32, 0, 7};
  std::vector<BYTE> info(1024 + 4 * 256 + 12, 0);  // the largest header and table the front reads
  BITMAPINFOHEADER h{};
  h.biSize = in.U8() < 0xF0 ? 40 : in.U16();
  h.biBitCount = kDepths[in.U8() % 8];
  h.biWidth = in.U8() < 0xF0 ? LONG(in.U8() % 64) : LONG(in.U32());
  h.biHeight = in.U8() < 0xF0 ? LONG(std::int8_t(in.U8())) : LONG(in.U32());
  h.biCompression = in.U8() % 5;
  h.biClrUsed = in.U8() < 0xF0 ? in.U8() : in.U32();
  h.biPlanes = 1;
  std::memcpy(info.data(), &h, sizeof h);
  for (std::size_t i = 40; i < info.size() && in.More(); ++i) {
    if (in.U8() == 0xFF) break;  // the rest of the table stays zero
    info[i] = in.U8();
  }
  const std::size_t need = DibBitsBytes(h);
  if (need > (1u << 20)) return 0;
  std::vector<BYTE> bits(std::max<std::size_t>(need, 1), 0);
  for (std::size_t i = 0; i < need && in.More(); ++i) bits[i] = in.U8();
  const auto* bmi = reinterpret_cast<const BITMAPINFO*>(info.data());

  HDC dc = tova::fuzz::PrinterPage::Begin("dib_blt");
  if (!dc) return 0;
  static HDC mono = tova::gdi::CreateBitmapDC(64, 64, 600);
  SelectObject(dc, GetStockObject(GRAY_BRUSH));
  for (int n = 0; n < 8 && in.More(); ++n) {
    const int op = in.U8() % 5;
    const int x = in.Coord(), y = in.Coord(), w = in.Shifted(), hh = in.Shifted();
    const int sx = in.Shifted(), sy = in.Shifted(), sw = in.Shifted(), sh = in.Shifted();
    const DWORD rop = DWORD(in.U8()) << 16;
    switch (op) {
      case 0: StretchDIBits(dc, x, y, w, hh, sx, sy, sw, sh, bits.data(), bmi, DIB_RGB_COLORS, SRCCOPY); break;
      case 1: StretchDIBits(dc, x, y, w, hh, sx, sy, sw, sh, bits.data(), bmi, DIB_RGB_COLORS, rop); break;
      case 2:
        SetDIBitsToDevice(dc, x, y, DWORD(w), DWORD(hh), sx, sy, UINT(in.U8()), UINT(in.U8()), bits.data(), bmi,
                          DIB_RGB_COLORS);
        break;
      case 3: PatBlt(dc, x, y, w, hh, rop); break;
      default: BitBlt(dc, x, y, w, hh, mono, sx, sy, rop); break;
    }
  }
  tova::fuzz::PrinterPage::End("dib_blt");
  return 0;
}
