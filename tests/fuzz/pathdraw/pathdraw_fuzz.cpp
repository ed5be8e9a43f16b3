// Path drawing: any path (moves, lines, Bézier curves, closed figures; coordinates anywhere in 28.4),
// under no clip, one rectangle or a complex region, stroked with any style, filled in either mode,
// stroked and filled, or painted, with any mix and a solid, hatch or pattern brush, into the graphics
// driver's drawing entries on a page of a document of the GDI front's printer device. Every call
// returns; none reads or writes outside its objects.
//
// Input: u8 call (bits 0-1: stroke, fill, stroke and fill, paint; bit 2: winding; bits 3-4: clip none,
// trivial, rectangle, complex), u8 mix, u8 brush (bits 0-1: solid, hatch,
// 1-bit pattern, 24-bit pattern; bits 2-4: hatch), u8 colour grey, u8 style count (0 to 7) and that
// many style bytes, then points of 9 bytes: u8 command (0 move, 1 line, 2 Bézier with the next two
// points, 3 close), s32 x, s32 y (28.4, little-endian).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tova/bytes.h"
#include "tova/test/vx20_once.h"
#include "win/gdi_front.h"
#include "win/gdi_objects.h"
#include "win/spooler_job.h"

namespace {

namespace gdi = tova::gdi;

struct Device {
  std::unique_ptr<gdi::PrinterDevice> dc;
  template <class F>
  F Entry(ULONG index) const {
    return reinterpret_cast<F>(dc->Entry(index));
  }
};

Device& TheDevice() {
  static Device d = [] {
    tova::test::InstallVx20Once("pathdraw");
    Device out{gdi::PrinterDevice::Open(u"VX-20", nullptr, 0)};
    if (!out.dc) __builtin_trap();
    return out;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > 1 << 16) return 0;
  const std::uint8_t call = data[0], mix = data[1], brushKind = data[2], grey = data[3];
  std::size_t at = 4;
  const std::size_t styles = data[at++] % 8;
  std::vector<LONG> style;
  for (std::size_t i = 0; i < styles && at < size; ++i) style.push_back(LONG(data[at++] % 16));

  gdi::Path path;
  std::vector<POINTFIX> pending;
  for (; at + 9 <= size; at += 9) {
    const std::uint8_t cmd = data[at] % 4;
    const POINTFIX p{LONG(tova::LoadLe32(data + at + 1)), LONG(tova::LoadLe32(data + at + 5))};
    if (cmd == 0) path.MoveTo(p);
    if (cmd == 1) path.LineTo(p);
    if (cmd == 2) {
      pending.push_back(p);
      if (pending.size() == 3) {
        path.BezierTo(pending[0], pending[1], pending[2]);
        pending.clear();
      }
    }
    if (cmd == 3) path.CloseFigure();
  }

  Device& dev = TheDevice();
  gdi::PrinterDevice& dc = *dev.dc;
  const RECTL page{0, 0, 4736, 6776};
  gdi::Clip clip;
  switch ((call >> 3) & 3) {
    case 1: clip = gdi::Clip::Trivial(page); break;
    case 2: clip = gdi::Clip::ForRegion(gdi::Region::FromRect({100, 50, 3000, 4000}), &page); break;
    case 3:
      clip = gdi::Clip::Complex(
          gdi::Region::FromRects(std::vector<RECTL>{{0, 0, 300, 6000}, {400, 10, 4000, 50}, {500, 3000, 700, 6776}}));
      break;
    default: break;
  }
  CLIPOBJ* pco = ((call >> 3) & 3) ? clip.Object() : nullptr;

  gdi::BrushSpec spec;
  const ULONG colour = ULONG(grey) * 0x010101;
  switch (brushKind & 3) {
    case 1:
      spec.kind = gdi::BrushSpec::Kind::Hatch;
      spec.hatch = (brushKind >> 2) % 6;
      spec.color = colour;
      break;
    case 2:
    case 3:
      spec.kind = gdi::BrushSpec::Kind::Pattern;
      spec.patternFormat = (brushKind & 3) == 3 ? BMF_24BPP : BMF_1BPP;
      spec.patternBits.assign((brushKind & 3) == 3 ? 8 * 24 : 32, grey);
      break;
    default: spec.color = colour; break;
  }
  gdi::Brush brush(spec);
  brush.Bind(dev.Entry<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush), dc.DeviceSurface(), 0xFFFFFF, false);
  auto la = gdi::LineAttrs::Cosmetic(style);
  const MIX m = MIX(mix & 0x0F) | MIX(mix >> 4) << 8;
  const FLONG mode = (call & 4) ? FP_WINDINGMODE : FP_ALTERNATEMODE;

  tova::spooler::ClearSpooledJobs();
  if (!dc.StartDoc(u"fuzz")) return 0;
  dc.StartPage();
  SURFOBJ* so = dc.DeviceSurface();
  switch (call & 3) {
    case 0:
      dev.Entry<PFN_DrvStrokePath>(INDEX_DrvStrokePath)(so, path.Object(), pco, nullptr, brush.Object(), nullptr,
                                                        la.Object(), m);
      break;
    case 1:
      dev.Entry<PFN_DrvFillPath>(INDEX_DrvFillPath)(so, path.Object(), pco, brush.Object(), nullptr, m, mode);
      break;
    case 2:
      dev.Entry<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath)(so, path.Object(), pco, nullptr, brush.Object(),
                                                                      la.Object(), brush.Object(), nullptr, m, mode);
      break;
    default: dev.Entry<PFN_DrvPaint>(INDEX_DrvPaint)(so, pco, brush.Object(), nullptr, m); break;
  }
  dc.AbortDoc();
  tova::spooler::ClearSpooledJobs();
  return 0;
}
