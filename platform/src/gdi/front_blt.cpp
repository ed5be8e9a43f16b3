// The GDI front's bitmap calls: device-independent bitmaps of 1, 4, 8, 16, 24 and 32 bits with
// their colour tables handed to the driver as a SURFOBJ over the caller's bits and an XLATEOBJ of
// COLORREF entries (bit-field masks for 16 bits), transfers between device contexts and pattern
// fills. A bitmap device context is drawn by the engine itself.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "gdi/front_dc.h"
#include "gdi/front_p.h"
#include "tova/bytes.h"
#include "win/export.h"
#include "win/gdi_dib.h"

namespace tova::gdi {

namespace {

// Turns bitmap transfers and pattern fills into device-space rectangles and hands them to a
// printer driver's entry points or to the engine. For device-independent bitmaps, CheckHeader vets
// the header, MakeSource wraps the caller's rows without copying them, and DeviceDest maps the
// destination. Stretch then picks the drawing call, except that SetDIBitsToDevice goes to
// DrvCopyBits itself on a printer. StretchBlt reads the bitmap of another context and passes
// operations that need no source to PatBlt; BitBlt is StretchBlt with equal extents. Rectangles
// stay unordered until a step needs plain bounds, because reversed edges carry mirroring.
constexpr BYTE kRop2ToRop3[16] = {0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                                  0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};

// The operation's truth table sits in bits 16 to 23 of the code: 0x00CC0020 (SRCCOPY) gives 0xCC.
BYTE Rop3(DWORD rop) { return BYTE(rop >> 16); }
// The driver takes one operation for the mask's foreground and one for its background; no mask is
// used here, so both bytes are the same: 0xCC becomes 0xCCCC.
ROP4 Rop4(DWORD rop) { return ROP4(Rop3(rop)) << 8 | Rop3(rop); }
// Whether the operation reads the source (its result differs between source 0 and 1).
bool NeedsSource(BYTE rop3) { return ((rop3 >> 2) & 0x33) != (rop3 & 0x33); }

// A bitmap as the driver receives it: a surface over the caller's rows and the colour translation.
struct DibSource {
  SURFOBJ so{};
  // xo.pulXlate points into this vector, so the entries must not grow or move once MakeSource has
  // set the pointer.
  std::vector<ULONG> table;
  XLATEOBJ xo{};
  LONG width = 0, rows = 0;
  bool bottomUp = true;
};

// Returns 0 for an unsupported depth, which CheckHeader relies on to refuse it.
ULONG FormatOf(WORD bits) {
  switch (bits) {
    case 1: return BMF_1BPP;
    case 4: return BMF_4BPP;
    case 8: return BMF_8BPP;
    case 16: return BMF_16BPP;
    case 24: return BMF_24BPP;
    case 32: return BMF_32BPP;
    default: return 0;
  }
}

// Bytes per row, padded to a multiple of four: 10 pixels of 24 bits are 240 bits, rounded up to 8
// words, or 32 bytes.
std::size_t Stride(LONG width, WORD bits) { return ((std::size_t(width) * bits + 31) / 32) * 4; }

// The header checked: sizes, depth, compression; colour entries (0 or more than the depth holds:
// the depth's count) through `colours`.
bool CheckHeader(const BITMAPINFOHEADER& h, DWORD* colours) {
  if (h.biSize < 40 || h.biSize > 1024 || h.biWidth <= 0 || h.biHeight == 0) return false;
  // Widened before negation, since the lowest 32-bit height has no positive counterpart.
  const std::int64_t rows = h.biHeight < 0 ? -std::int64_t(h.biHeight) : h.biHeight;
  if (h.biWidth > kMaxDibExtent || rows > kMaxDibExtent || !FormatOf(h.biBitCount)) return false;
  // Bit fields are accepted for 16 and 32 bits only, and otherwise only uncompressed rows pass, so
  // run-length data is refused.
  if (h.biCompression == BI_BITFIELDS ? (h.biBitCount != 16 && h.biBitCount != 32) : h.biCompression != BI_RGB)
    return false;
  if (colours) {
    // At 4 bits the table is full at 16: biClrUsed of 0 or 20 gives 16, while 5 stays 5. Deeper
    // bitmaps report no colours.
    const DWORD full = h.biBitCount <= 8 ? 1u << h.biBitCount : 0;
    *colours = h.biBitCount <= 8 ? (h.biClrUsed == 0 || h.biClrUsed > full ? full : h.biClrUsed) : 0;
  }
  return true;
}

// Fills `d` in place over the caller's bits, which must outlive every use of d.so. The colours are
// copied, so `info` may go away afterwards. On false, `d` may be partly filled and must not be
// drawn.
bool MakeSource(const BITMAPINFO* info, UINT usage, const void* bits, DibSource& d) {
  if (!info || !bits || usage != DIB_RGB_COLORS) return false;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  DWORD colours = 0;
  if (!CheckHeader(h, &colours)) return false;
  d.width = h.biWidth;
  d.bottomUp = h.biHeight > 0;
  // From here on the direction lives only in bottomUp, and rows is a positive count.
  d.rows = d.bottomUp ? h.biHeight : -h.biHeight;
  const std::size_t stride = Stride(d.width, h.biBitCount);
  const auto* p = reinterpret_cast<const BYTE*>(info) + h.biSize;
  if (h.biBitCount <= 8) {
    // Table entries are stored blue, green, red, reserved, while a COLORREF has red in its low
    // byte: bytes 10 20 30 00 (hex) become 0x102030.
    for (DWORD i = 0; i < colours; ++i)
      d.table.push_back(ULONG(p[4 * i + 2]) | ULONG(p[4 * i + 1]) << 8 | ULONG(p[4 * i]) << 16);
  } else if (h.biCompression == BI_BITFIELDS) {
    ULONG masks[3] = {LoadLe32(p), LoadLe32(p + 4), LoadLe32(p + 8)};
    // 32-bit pixels are read as blue, green, red bytes: other masks are refused.
    if (h.biBitCount == 32 && (masks[0] != 0xFF0000 || masks[1] != 0xFF00 || masks[2] != 0xFF)) return false;
    if (h.biBitCount == 16) {
      for (ULONG m : masks)
        if (m == 0 || m > 0xFFFF) return false;
      d.table.assign(masks, masks + 3);
    }
  }
  // Set only after the table is complete, because push_back may move its storage. Without a table
  // (24 and 32 bits, or 16 bits without masks) the translation is trivial.
  d.xo.flXlate = d.table.empty() ? XO_TRIVIAL : XO_TABLE;
  d.xo.cEntries = ULONG(d.table.size());
  d.xo.pulXlate = d.table.empty() ? nullptr : d.table.data();
  auto* base = const_cast<BYTE*>(static_cast<const BYTE*>(bits));
  d.so.sizlBitmap = {d.width, d.rows};
  d.so.cjBits = ULONG(stride * std::size_t(d.rows));
  d.so.pvBits = base;
  // The surface is addressed from its top row. Bottom-up rows store that one last, so the scan
  // starts there and steps backwards: with 10 rows of 32 bytes, pvScan0 is base + 288 and lDelta
  // is -32.
  d.so.pvScan0 = d.bottomUp ? base + stride * std::size_t(d.rows - 1) : base;
  d.so.lDelta = d.bottomUp ? -LONG(stride) : LONG(stride);
  d.so.iBitmapFormat = FormatOf(h.biBitCount);
  d.so.iType = STYPE_BITMAP;
  d.so.fjBitmap = d.bottomUp ? 0 : BMF_TOPDOWN;
  return true;
}

// Maps a logical point to whole device pixels. A non-finite result becomes 0, and the limit of
// 2^27 either way keeps the difference of two coordinates within a LONG.
POINTL DevicePoint(const DcObject& dc, double x, double y) {
  double dx, dy;
  dc.map.Device(x, y, dx, dy);
  auto rd = [](double v) {
    return LONG(std::clamp(std::isfinite(v) ? std::llround(v) : 0LL, -(1LL << 27), 1LL << 27));
  };
  return {rd(dx), rd(dy)};
}

// The destination in device space; right and left exchanged when it runs right to left.
RECTL DeviceDest(const DcObject& dc, int x, int y, int w, int h) {
  // The far corner is added up in double, so x + w cannot overflow an int.
  const POINTL a = DevicePoint(dc, x, y), b = DevicePoint(dc, double(x) + w, double(y) + h);
  return RECTL{a.x, a.y, b.x, b.y};
}

// Gives plain bounds for clipping and emptiness tests; the mirroring held in reversed edges is
// lost in the result.
RECTL Ordered(RECTL r) {
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  return r;
}

// The scan line count to report for a possibly negative height: -480 gives 480. The lowest int is
// handled apart because its absolute value does not fit.
int RowsOf(int h) { return h == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : std::abs(h); }

// Source coordinates far outside any bitmap the front takes are held there (no overflow later).
int ClampCoord(int v) { return std::clamp(v, -(1 << 28), 1 << 28); }

// Refuses to draw while a path is being recorded, and on a printer context outside a page. A
// bitmap context has no pages, so inPage is not asked of it.
bool Ready(DcObject& dc) {
  if (dc.recording) return Fail(ERROR_INVALID_PARAMETER, false);
  if (!dc.inPage && dc.device) return Fail(ERROR_INVALID_PARAMETER, false);
  return true;
}

using PFN_DrvStretchBltROP = BOOL (*)(SURFOBJ*, SURFOBJ*, SURFOBJ*, CLIPOBJ*, XLATEOBJ*, COLORADJUSTMENT*, POINTL*,
                                      RECTL*, RECTL*, POINTL*, ULONG, BRUSHOBJ*, ROP4);

template <class F>
F DriverEntry(DcObject& dc, ULONG index) {
  return dc.device ? reinterpret_cast<F>(dc.device->Entry(index)) : nullptr;
}

// Draws the source stretched from `src` (its own top-down coordinates) to `dst` on the context.
BOOL Stretch(DcObject& dc, SURFOBJ* so, XLATEOBJ* xo, RECTL dst, RECTL src, BYTE rop3) {
  const RECTL bounds = Ordered(dst);
  if (bounds.left == bounds.right || bounds.top == bounds.bottom) return TRUE;
  const Region area = dc.ClipArea();
  if (area.Empty()) return TRUE;
  Clip clip = Clip::ForRegion(area, &bounds);
  if (clip.Empty()) return TRUE;
  SURFOBJ* target = dc.Surface();
  // Signed extents are compared, so a mirrored copy is not taken as equal: a destination from 100
  // to 0 has extent -100 against the source's 100 and goes on to the stretch calls.
  const bool same = dst.right - dst.left == src.right - src.left && dst.bottom - dst.top == src.bottom - src.top;
  if (dc.device) {
    if (same) {
      auto bitBlt = DriverEntry<PFN_DrvBitBlt>(dc, INDEX_DrvBitBlt);
      POINTL sp{src.left, src.top};
      if (bitBlt)
        return bitBlt(target, so, nullptr, clip.Object(), xo, &dst, &sp, nullptr, nullptr, nullptr,
                      ROP4(rop3) << 8 | rop3);
    }
    // A driver that hooks the stretch with a raster operation (Windows 2000/XP) gets it there.
    if (auto stretchRop = DriverEntry<PFN_DrvStretchBltROP>(dc, INDEX_DrvStretchBltROP);
        stretchRop && (SurfaceHooks(target) & HOOK_STRETCHBLTROP)) {
      POINTL org{0, 0};
      return stretchRop(target, so, nullptr, clip.Object(), xo, nullptr, &org, &dst, &src, nullptr, HALFTONE, nullptr,
                        ROP4(rop3) << 8 | rop3);
    }
    if (auto stretch = DriverEntry<PFN_DrvStretchBlt>(dc, INDEX_DrvStretchBlt)) {
      POINTL org{0, 0};
      return stretch(target, so, nullptr, clip.Object(), xo, nullptr, &org, &dst, &src, nullptr, HALFTONE);
    }
  }
  return EngStretchBlt(target, so, nullptr, clip.Object(), xo, nullptr, nullptr, &dst, &src, nullptr, HALFTONE);
}

}  // namespace

}  // namespace tova::gdi

using namespace tova;
using namespace tova::gdi;

// Bytes of pixel rows the header describes, without the colour table, or 0 if the header is
// refused: 10 by -4 pixels of 24 bits take 4 rows of 32 bytes, 128.
std::size_t DibBitsBytes(const BITMAPINFOHEADER& h) {
  if (!CheckHeader(h, nullptr)) return 0;
  const std::size_t rows = std::size_t(h.biHeight < 0 ? -std::int64_t(h.biHeight) : h.biHeight);
  return Stride(h.biWidth, h.biBitCount) * rows;
}

// Returns the absolute source height on success, even when clipping or cropping leaves less or
// nothing to draw, and 0 on failure or for a zero extent.
int StretchDIBits(HDC hdc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (!Ready(*dc)) return 0;
    DibSource d;
    if (!MakeSource(info, usage, bits, d)) return Fail(ERROR_INVALID_PARAMETER, 0);
    xSrc = ClampCoord(xSrc);
    ySrc = ClampCoord(ySrc);
    if (srcWidth == 0 || srcHeight == 0 || destWidth == 0 || destHeight == 0) return 0;
    // Source rows count from the bottom of a bottom-up bitmap: to top-down coordinates.
    const std::int64_t top = d.bottomUp ? std::int64_t(d.rows) - ySrc - srcHeight : ySrc;
    // In a bottom-up bitmap of 100 rows, ySrc 10 with height 20 gives top 70 and bottom 90. The
    // bottom is filled in below because it is counted from the already limited top.
    RECTL src{xSrc, LONG(std::clamp<std::int64_t>(top, -kMaxDibExtent * 4LL, kMaxDibExtent * 4LL)),
              LONG(std::clamp<std::int64_t>(std::int64_t(xSrc) + srcWidth, -kMaxDibExtent * 4LL, kMaxDibExtent * 4LL)),
              0};
    src.bottom =
        LONG(std::clamp<std::int64_t>(std::int64_t(src.top) + srcHeight, -kMaxDibExtent * 4LL, kMaxDibExtent * 4LL));
    RECTL dst = DeviceDest(*dc, xDest, yDest, destWidth, destHeight);
    // A source reaching outside the bitmap is cut to it (the destination in proportion).
    if (src.left < 0 || src.top < 0 || src.right > d.width || src.bottom > d.rows) {
      RECTL s = Ordered(src);
      const std::int64_t sw = std::int64_t(s.right) - s.left, sh = std::int64_t(s.bottom) - s.top;
      // These extents keep their sign, so the proportional cut below also moves the edges of a
      // mirrored destination inwards.
      const std::int64_t dw = std::int64_t(dst.right) - dst.left, dh = std::int64_t(dst.bottom) - dst.top;
      RECTL c{std::max<LONG>(s.left, 0), std::max<LONG>(s.top, 0), std::min<LONG>(s.right, d.width),
              std::min<LONG>(s.bottom, d.rows)};
      // A source wholly outside counts as done. Passing this test also means that sw and sh are
      // positive, so the divisions below cannot divide by zero.
      if (c.left >= c.right || c.top >= c.bottom) return RowsOf(srcHeight);
      // Source -10 to 90 on a bitmap 80 wide, drawn to 0 to 200, is cut to 0 to 80; the left edge
      // moves by 10 * 200 / 100 to 20 and the right one back to 180, which keeps the scale of 2.
      dst = RECTL{LONG(dst.left + (std::int64_t(c.left) - s.left) * dw / sw),
                  LONG(dst.top + (std::int64_t(c.top) - s.top) * dh / sh),
                  LONG(dst.right - (std::int64_t(s.right) - c.right) * dw / sw),
                  LONG(dst.bottom - (std::int64_t(s.bottom) - c.bottom) * dh / sh)};
      src = c;
    }
    if (!Stretch(*dc, &d.so, &d.xo, dst, src, Rop3(rop))) return 0;
    return RowsOf(srcHeight);
  });
}

int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD width, DWORD height, int xSrc, int ySrc, UINT startScan,
                      UINT lines, const void* bits, const BITMAPINFO* info, UINT usage) {
  return Guarded(0, [&]() -> int {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, 0);
    if (!Ready(*dc)) return 0;
    // Checked before the values are narrowed to signed types below; `info` is tested here because
    // its header is read before MakeSource sees it.
    if (!info || width > DWORD(kMaxDibExtent) || height > DWORD(kMaxDibExtent) || lines > DWORD(kMaxDibExtent) ||
        startScan > DWORD(kMaxDibExtent))
      return Fail(ERROR_INVALID_PARAMETER, 0);
    xSrc = ClampCoord(xSrc);
    ySrc = ClampCoord(ySrc);
    // The bits hold `lines` scan lines from `startScan`: a bitmap of those rows.
    BITMAPINFOHEADER part = info->bmiHeader;
    DWORD colours = 0;
    if (!CheckHeader(part, &colours)) return Fail(ERROR_INVALID_PARAMETER, 0);
    const LONG all = part.biHeight < 0 ? -part.biHeight : part.biHeight;
    if (lines == 0 || LONG(startScan) >= all) return 0;
    // A band running past the bitmap is shortened: 20 lines from scan 90 of 100 become 10, which
    // is also the count returned on success.
    lines = std::min<UINT>(lines, UINT(all - LONG(startScan)));
    // The sign is kept so that MakeSource reads the band in the same row direction as the whole
    // bitmap.
    part.biHeight = part.biHeight < 0 ? -LONG(lines) : LONG(lines);
    // The header and exactly the table (or masks) the caller's one holds.
    const std::size_t table = part.biBitCount <= 8                 ? 4 * std::size_t(colours)
                              : part.biCompression == BI_BITFIELDS ? 12
                                                                   : 0;
    // MakeSource looks for the table right behind the header, so both are copied together. The
    // changed header must be written second, over the caller's height; it fits because CheckHeader
    // requires biSize of at least 40.
    std::vector<BYTE> copy(part.biSize + table, 0);
    std::memcpy(copy.data(), info, copy.size());
    std::memcpy(copy.data(), &part, sizeof part);
    DibSource d;
    if (!MakeSource(reinterpret_cast<const BITMAPINFO*>(copy.data()), usage, bits, d))
      return Fail(ERROR_INVALID_PARAMETER, 0);
    // Scan line numbers of the whole bitmap: bottom-up from its last row.
    const std::int64_t wholeTop = info->bmiHeader.biHeight > 0 ? std::int64_t(all) - ySrc - LONG(height) : ySrc;
    // Of 100 bottom-up rows, 30 lines from scan 20 start at top-down row 50. With ySrc 10 and
    // height 60 the wanted part starts at row 30, so src.top is -20 and src.bottom 40 within the
    // band.
    const std::int64_t partTop = info->bmiHeader.biHeight > 0 ? std::int64_t(all) - startScan - lines : startScan;
    RECTL src{xSrc, LONG(wholeTop - partTop), LONG(std::int64_t(xSrc) + width), LONG(wholeTop - partTop + height)};
    RECTL dst = DeviceDest(*dc, xDest, yDest, int(width), int(height));
    RECTL cut{std::max<LONG>(src.left, 0), std::max<LONG>(src.top, 0), std::min<LONG>(src.right, d.width),
              std::min<LONG>(src.bottom, d.rows)};
    if (cut.left >= cut.right || cut.top >= cut.bottom) return int(lines);
    // The destination moves by the pixels cut from the source: with src.top at -20 it starts 20
    // rows lower. Only the mapped starting point is used; the size comes from the cut, one device
    // pixel for each source pixel whatever the mapping's scale.
    dst.left += cut.left - src.left;
    dst.top += cut.top - src.top;
    dst.right = dst.left + (cut.right - cut.left);
    dst.bottom = dst.top + (cut.bottom - cut.top);
    if (dc->device) {
      const RECTL bounds = Ordered(dst);
      Clip clip = Clip::ForRegion(dc->ClipArea(), &bounds);
      if (clip.Empty() || dc->ClipArea().Empty()) return int(lines);
      auto copyBits = DriverEntry<PFN_DrvCopyBits>(*dc, INDEX_DrvCopyBits);
      // The starting point counts in the band's own top-down rows and pairs with the top left of
      // the moved destination.
      POINTL sp{cut.left, cut.top};
      if (copyBits && !copyBits(dc->Surface(), &d.so, clip.Object(), &d.xo, &dst, &sp)) return 0;
      return int(lines);
    }
    // 0xCC is the operation that takes the source alone. Both rectangles have the same size here,
    // so nothing is scaled.
    return Stretch(*dc, &d.so, &d.xo, dst, cut, 0xCC) ? int(lines) : 0;
  });
}

// Fills the rectangle with the selected brush under an operation on brush and destination only;
// one that reads a source is refused.
BOOL PatBlt(HDC hdc, int x, int y, int width, int height, DWORD rop) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!Ready(*dc)) return FALSE;
    const BYTE rop3 = Rop3(rop);
    if (NeedsSource(rop3)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const RECTL dst = Ordered(DeviceDest(*dc, x, y, width, height));
    if (dst.left == dst.right || dst.top == dst.bottom) return TRUE;
    const Region area = dc->ClipArea();
    if (area.Empty()) return TRUE;
    Clip clip = Clip::ForRegion(area, &dst);
    if (clip.Empty()) return TRUE;
    // The high four bits are the results where the pattern is 1, the low four where it is 0. 0xF0
    // differs and needs the brush; 0x55, which inverts the destination, does not.
    const bool usesBrush = ((rop3 >> 4) & 0x0F) != (rop3 & 0x0F);
    BRUSHOBJ* bo = nullptr;
    SURFOBJ* so = dc->Surface();
    if (usesBrush) {
      // With no brush or the null brush there is nothing to paint, which counts as success.
      if (!dc->brush || dc->brush->null) return TRUE;
      const DriverEntries* e = so ? DeviceEntries(so->hdev) : nullptr;
      // The brush is bound to this surface and the current background before its driver object is
      // fetched below.
      dc->brush->brush->Bind(e ? e->realizeBrush : nullptr, so, dc->bkColor, dc->bkMode == TRANSPARENT);
      bo = dc->brush->brush->Object();
    }
    POINTL org{0, 0};
    // A copy the driver call can take, since its rectangle parameter is not const.
    RECTL d = dst;
    if (auto bitBlt = DriverEntry<PFN_DrvBitBlt>(*dc, INDEX_DrvBitBlt))
      return bitBlt(so, nullptr, nullptr, clip.Object(), nullptr, &d, nullptr, nullptr, bo, &org, Rop4(rop));
    // The engine: the same operation as a mix over the rectangle.
    const auto* at = std::find(std::begin(kRop2ToRop3), std::end(kRop2ToRop3), rop3);
    if (at == std::end(kRop2ToRop3)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Operations that ignore the source are exactly the table's 16 entries, held in the order of
    // the mix codes, which start at 1: 0x5A at index 6 gives 7 (R2_XORPEN), 0xF0 at index 12 gives
    // 13 (R2_COPYPEN).
    const MIX mix = MIX(at - std::begin(kRop2ToRop3) + 1);
    // Stands in when the operation ignores the brush, so that EngPaint still receives a brush
    // object.
    BRUSHOBJ solid{0, nullptr, 0};
    // EngPaint takes no rectangle and fills its clip, so the destination has to be cut into the
    // region itself.
    Clip rectClip = Clip::Complex(area.Intersect(Region::FromRect(dst)));
    return EngPaint(so, rectClip.Object(), bo ? bo : &solid, &org, mix | mix << 8);
  });
}

// Copies from the engine bitmap behind `src`; a context without one is refused as an invalid
// handle. Source coordinates are bitmap pixels and do not go through the source context's mapping.
BOOL StretchBlt(HDC hdc, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, int srcWidth, int srcHeight,
                DWORD rop) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto dc = Dc(hdc);
    if (!dc) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Decided before `src` is looked at, so an operation such as a plain fill works with a null
    // source context.
    if (!NeedsSource(Rop3(rop))) return PatBlt(hdc, x, y, width, height, rop);
    if (!Ready(*dc)) return FALSE;
    const SURFOBJ* bitmap = BitmapOfDC(src);
    if (!bitmap) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // The engine bitmap keeps 1 for black.
    SURFOBJ so = *bitmap;
    // Index 0 becomes white and index 1 black.
    ULONG blackOnes[2] = {0xFFFFFF, 0x000000};
    XLATEOBJ xo{};
    xo.flXlate = XO_TABLE;
    xo.cEntries = 2;
    xo.pulXlate = blackOnes;
    RECTL s{xSrc, ySrc, LONG(std::int64_t(xSrc) + srcWidth), LONG(std::int64_t(ySrc) + srcHeight)};
    const RECTL o = Ordered(s);
    // Unlike StretchDIBits, a source reaching outside the bitmap is refused, not cut.
    if (o.left < 0 || o.top < 0 || o.right > so.sizlBitmap.cx || o.bottom > so.sizlBitmap.cy)
      return Fail(ERROR_INVALID_PARAMETER, FALSE);
    return Stretch(*dc, &so, &xo, DeviceDest(*dc, x, y, width, height), s, Rop3(rop));
  });
}

// The extents are logical units for the destination but pixels for the source, so a mapping scale
// still stretches: at 2 device pixels per unit, a width of 100 draws 100 source pixels over 200.
BOOL BitBlt(HDC hdc, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop) {
  return StretchBlt(hdc, x, y, width, height, src, xSrc, ySrc, width, height, rop);
}
