// What the driver tells the graphics engine about the device: GDIINFO and DEVINFO.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "enable_p.h"
#include "tova/bytes.h"

namespace tova::driver {

namespace {

// The printer-data value "CurDevHTInfo": a DEVHTINFO of 132 bytes, little-endian at these offsets.
constexpr std::size_t kDevHtInfoBytes = 132;
constexpr std::size_t kHtOffFlags = 0;
constexpr std::size_t kHtOffPatternSize = 4;
constexpr std::size_t kHtOffDevicePels = 8;
constexpr std::size_t kHtOffColorInfo = 12;  // seven chromas {x, y, Y}, then nine dye and gamma values
// The layout adds up as 12 + 7 * 12 + 9 * 4 = 132 bytes.
static_assert(sizeof(DEVHTINFO) == kDevHtInfoBytes);

// Reads field by field from at least 132 bytes at b, so neither the alignment of the buffer nor
// the byte order of the host matters.
DEVHTINFO DecodeDevHtInfo(const BYTE* b) {
  auto at = [b](std::size_t offset) { return LDECI4(tova::LoadLe32(b + offset)); };
  DEVHTINFO h{};
  h.HTFlags = tova::LoadLe32(b + kHtOffFlags);
  h.HTPatternSize = tova::LoadLe32(b + kHtOffPatternSize);
  h.DevPelsDPI = tova::LoadLe32(b + kHtOffDevicePels);
  COLORINFO& c = h.ColorInfo;
  std::size_t offset = kHtOffColorInfo;
  // The list order is the stored order: Red is at 12, AlignmentWhite at 84, and the loop leaves
  // offset at 96 for the gammas. Reordering either list would assign values to the wrong fields.
  for (CIECHROMA* chroma : {&c.Red, &c.Green, &c.Blue, &c.Cyan, &c.Magenta, &c.Yellow, &c.AlignmentWhite}) {
    chroma->x = at(offset);
    chroma->y = at(offset + 4);
    chroma->Y = at(offset + 8);
    offset += 12;
  }
  for (LDECI4* v : {&c.RedGamma, &c.GreenGamma, &c.BlueGamma, &c.MagentaInCyanDye, &c.YellowInCyanDye,
                    &c.CyanInMagentaDye, &c.YellowInMagentaDye, &c.CyanInYellowDye, &c.MagentaInYellowDye}) {
    *v = at(offset);
    offset += 4;
  }
  return h;
}

}  // namespace

namespace {

// Chromas and gammas are LDECI4, fixed point with four decimals: 12500 is 1.25. The pattern size
// of 5 is replaced in FillWpsDevCaps before use.
constexpr DEVHTINFO DefDevHTInfo = {0,
                                    5,
                                    0,
                                    {{6380, 3350, 0},
                                     {2345, 6075, 0},
                                     {1410, 932, 0},
                                     {2000, 2450, 0},
                                     {5210, 2100, 0},
                                     {4750, 5100, 0},
                                     {3127, 3290, 0},
                                     12500,
                                     12500,
                                     12500,
                                     585,
                                     120,
                                     0,
                                     0,
                                     0,
                                     10000}};

}  // namespace

// The lower of the two resolutions decides: 300 gives 5, 600 gives 7, 1200 gives 11. With smaller
// set the result drops by 2, so 7 becomes 5 and the minimum is 1.
ULONG PickDefaultHTPatSize(ULONG x, ULONG y, bool smaller) {
  ULONG m = std::min(x, y);
  ULONG size = m >= 2400 ? 15 : m >= 1800 ? 13 : m >= 1200 ? 11 : m >= 900 ? 9 : m >= 400 ? 7 : m < 180 ? 3 : 5;
  if (smaller && size > 2) size -= 2;
  return size;
}

// Needs documentRow, scale, resolution and logicalResolution already filled in the device block.
void FillWpsDevCaps(DEVDATA* pdev, GDIINFO* out, ULONG outBytes) {
  if (!out || outBytes == 0) return;
  const DotsRow& d = pdev->documentRow;
  const LONG s = pdev->scale;
  const LONG r = pdev->resolution;
  GDIINFO gi{};
  gi.ulVersion = 0x400;
  gi.ulTechnology = DT_RASPRINTER;
  // Negative sizes are in micrometres.
  gi.ulHorzSize = ULONG(-farScale(d.printableWidth, 25400, r));
  gi.ulVertSize = ULONG(-farScale(d.printableLength, 25400, r));
  // Pixel counts follow the scale in percent while the physical size does not. With 4800 dots at
  // 600 dpi and scale 50, this reports 2400 pixels at a logical resolution of 300, still 8 inches
  // or 203200 micrometres.
  gi.ulHorzRes = ULONG(farScale(d.printableWidth, s, 100));
  gi.ulVertRes = ULONG(farScale(d.printableLength, s, 100));
  gi.cBitsPixel = (pdev->appFlags2 & 0x10) ? 8 : 1;
  gi.cPlanes = 1;
  gi.ulNumColors = 2;
  gi.flRaster = 0;
  gi.ulLogPixelsX = pdev->logicalResolution;
  gi.ulLogPixelsY = pdev->logicalResolution;
  gi.flTextCaps = 0x19F7;
  gi.ulAspectX = ULONG(r);
  gi.ulAspectY = ULONG(r);
  // 1414 / 1000 approximates the square root of 2, giving the diagonal of a square pixel: 848 for
  // 600.
  gi.ulAspectXY = ULONG(farScale(r, 1414, 1000));
  gi.xStyleStep = 1;
  gi.yStyleStep = 1;
  // Gives 24 at 600 dpi and 12 at 300, the same quotient FillWpsDevData stores as
  // styleStepDenominator.
  gi.denStyleStep = r / 25;
  gi.ptlPhysOffset = {farScale(d.left, s, 100), farScale(d.top, s, 100)};
  gi.szlPhysSize = {farScale(d.width, s, 100), farScale(d.length, s, 100)};
  gi.ulNumPalReg = 0;

  DEVHTINFO ht = DefDevHTInfo;
  ht.HTPatternSize = PickDefaultHTPatSize(ULONG(r), ULONG(r), false);
  DWORD type = 0, needed = 0;
  BYTE stored[kDevHtInfoBytes] = {};
  WCHAR name[] = u"CurDevHTInfo";
  // Only a value of exactly 132 bytes is taken, and then it replaces the defaults whole, including
  // the pattern size just picked.
  if (EngGetPrinterData(pdev->printer, name, &type, stored, sizeof stored, &needed) == ERROR_SUCCESS &&
      needed == kDevHtInfoBytes) {
    ht = DecodeDevHtInfo(stored);
  }
  // Only a stored value can exceed 15, since PickDefaultHTPatSize stops there.
  if (ht.HTPatternSize > 15) ht.HTPatternSize = 5;
  gi.ciDevice = ht.ColorInfo;
  gi.ulHTPatternSize = ht.HTPatternSize;
  gi.ulDevicePelsDPI = ULONG(farScale(LONG(ht.DevPelsDPI), s, 100));
  gi.ulPrimaryOrder = PRIMARY_ORDER_ABC;
  gi.ulHTOutputFormat = HT_FORMAT_1BPP;
  gi.flHTFlags = HT_FLAG_HAS_BLACK_DYE;
  // Copies no more than the caller has room for; bytes of a larger buffer beyond the structure
  // stay untouched.
  std::memcpy(out, &gi, std::min<ULONG>(outBytes, sizeof gi));
}

// Fails only when the palette cannot be created, and then leaves out unwritten. A null out still
// gets the device its palette.
bool FillWpsDevInfo(DEVDATA* pdev, DEVINFO* out, ULONG outBytes) {
  DEVINFO di{};
  di.flGraphicsCaps = GCAPS_ALTERNATEFILL | GCAPS_WINDINGFILL | GCAPS_HORIZSTRIKE | GCAPS_OPAQUERECT;
  if (pdev->halftone) di.flGraphicsCaps |= GCAPS_HALFTONE;
  if (pdev->journalOff == 1 || (pdev->appFlags1 & 0x200)) di.flGraphicsCaps |= GCAPS_DONTJOURNAL;
  // Must come after the line above, because this bit overrides both reasons for GCAPS_DONTJOURNAL:
  // with journalOff at 1 and 0x20 set, the flag ends up clear.
  if (pdev->appFlags1 & 0x20) di.flGraphicsCaps &= ~GCAPS_DONTJOURNAL;
  di.cFonts = 0;
  di.iDitherFormat = BMF_24BPP;
  di.cxDither = 0;
  di.cyDither = 0;
  // The device block owns the palette, so a repeated call deletes the earlier one first instead of
  // leaking it.
  if (pdev->palette) {
    EngDeletePalette(pdev->palette);
    pdev->palette = nullptr;
  }
  pdev->palette = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
  if (!pdev->palette) return false;
  di.hpalDefault = pdev->palette;
  if (out && outBytes) std::memcpy(out, &di, std::min<ULONG>(outBytes, sizeof di));
  return true;
}

}  // namespace tova::driver
