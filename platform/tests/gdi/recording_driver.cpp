// The recording driver of the GDI front's tests.
#include "recording_driver.h"

#include <cstring>

#include "gdi/objects_p.h"

namespace tova::test {

namespace {

RecordingDriver* gDriver = nullptr;
HDEV gHdev = nullptr;
HSURF gSurface = nullptr;

void RecordPath(DdiCall& c, PATHOBJ* ppo) {
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    if (pd.count) c.records.emplace_back(pd.flags, std::vector<POINTFIX>(pd.pptfx, pd.pptfx + pd.count));
  } while (more);
}

gdi::Region ClipRegion(CLIPOBJ* pco) {
  std::vector<RECTL> rects;
  std::vector<ULONG> buffer(64);
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
  BOOL more;
  do {
    more = CLIPOBJ_bEnum(pco, 255, buffer.data());
    auto* e = reinterpret_cast<ENUMRECTS*>(buffer.data());
    const RECTL* r = e->arcl;
    rects.insert(rects.end(), r, r + e->c);
  } while (more);
  return gdi::Region::FromRects(rects);
}

void RecordClip(DdiCall& c, CLIPOBJ* pco) {
  c.complexity = pco ? pco->iDComplexity : 0;
  c.clip = pco ? ClipRegion(pco) : gdi::Region::FromRect({0, 0, RecordingDriver::kWidth, RecordingDriver::kHeight});
}

void RecordLine(DdiCall& c, LINEATTRS* la) {
  if (!la) return;
  c.laFlags = la->fl;
  c.width = (la->fl & LA_GEOMETRIC) ? la->elWidth.e : float(la->elWidth.l);
  for (ULONG i = 0; i < la->cstyle; ++i) c.style.push_back(la->pstyle[i].l);
}

bool Inks(BRUSHOBJ* pbo) {
  if (!pbo) return false;
  if (pbo->iSolidColor == 0xFFFFFFFF) return BRUSHOBJ_pvGetRbrush(pbo) != nullptr;
  return (pbo->iSolidColor & 0xFFFFFF) != 0xFFFFFF;
}

void Draw(const gdi::Region& area, BRUSHOBJ* pbo, MIX mix) {
  auto& d = *gDriver;
  const ULONG fore = mix & 0xFF;
  if (fore == R2_NOT || fore == R2_XORPEN) {  // flip
    d.page = d.page.Subtract(area).Union(area.Subtract(d.page));
  } else if (Inks(pbo)) {
    d.page = d.page.Union(area);
  } else {
    d.page = d.page.Subtract(area);
  }
}

// The pixels of a one-pixel stroke: the clipped runs of each line, as the engine enumerates them.
gdi::Region StrokePixels(PATHOBJ* ppo, CLIPOBJ* pco, SURFOBJ* pso, LINEATTRS* la) {
  gdi::Clip whole = gdi::Clip::Trivial({0, 0, RecordingDriver::kWidth, RecordingDriver::kHeight});
  PATHOBJ_vEnumStartClipLines(ppo, pco ? pco : whole.Object(), pso, la);
  std::vector<ULONG> buffer(64);
  auto* cl = reinterpret_cast<CLIPLINE*>(buffer.data());
  std::vector<RECTL> px;
  // Styled lines: a pixel is drawn when the style position at it (the line's style state plus its
  // index) falls in a dash.
  const gdi::StyleWalk style = gdi::CosmeticStyle(la, RecordingDriver::kStyleStep);
  BOOL more;
  do {
    more = PATHOBJ_bEnumClipLines(ppo, 255, cl);
    const long long state =
        ((cl->lStyleState >> 16) & 0xFFFF) * RecordingDriver::kStyleStep + (cl->lStyleState & 0xFFFF);
    // The end points' nearest pixels, as the runs count them.
    const auto px1 = [](FIX v) { return LONG((static_cast<long long>(v) + 7) >> 4); };
    const gdi::LineWalk w(px1(cl->ptfxA.x), px1(cl->ptfxA.y), px1(cl->ptfxB.x), px1(cl->ptfxB.y));
    const RUN* runs = cl->arun;
    for (ULONG r = 0; r < cl->c; ++r)
      for (LONG i = runs[r].iStart; i <= runs[r].iStop; ++i) {
        if (style.total && !style.InDash(state + i)) continue;
        const POINTL p = w.At(i);
        px.push_back({p.x, p.y, p.x + 1, p.y + 1});
      }
  } while (more);
  return gdi::Region::FromRects(px);
}

DHPDEV EnablePdev(void*, LPWSTR, ULONG, HSURF*, ULONG, ULONG* caps, ULONG, DEVINFO* info, HDEV, LPWSTR, HANDLE) {
  auto* gi = reinterpret_cast<GDIINFO*>(caps);
  *gi = {};
  gi->ulHorzRes = RecordingDriver::kWidth;
  gi->ulVertRes = RecordingDriver::kHeight;
  gi->ulLogPixelsX = gi->ulLogPixelsY = 600;
  gi->xStyleStep = gi->yStyleStep = 1;
  gi->denStyleStep = RecordingDriver::kStyleStep;
  *info = {};
  info->flGraphicsCaps = GCAPS_ALTERNATEFILL | GCAPS_WINDINGFILL;
  return reinterpret_cast<DHPDEV>(gDriver);
}
void CompletePdev(DHPDEV, HDEV hdev) { gHdev = hdev; }
HSURF EnableSurface(DHPDEV) {
  gSurface = EngCreateDeviceSurface(nullptr, {RecordingDriver::kWidth, RecordingDriver::kHeight}, BMF_1BPP);
  EngAssociateSurface(gSurface, gHdev, HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_STROKEANDFILLPATH | HOOK_PAINT);
  return gSurface;
}
void DisableSurface(DHPDEV) { EngDeleteSurface(gSurface); }
void DisablePdev(DHPDEV) {}
BOOL StartDoc(SURFOBJ*, LPWSTR, DWORD) { return TRUE; }
BOOL PageCall(SURFOBJ*) { return TRUE; }
BOOL EndDocCall(SURFOBJ*, FLONG) { return TRUE; }

BOOL StrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* pbo, POINTL*, LINEATTRS* la, MIX mix) {
  DdiCall c{"StrokePath"};
  RecordPath(c, ppo);
  RecordClip(c, pco);
  RecordLine(c, la);
  c.penColor = pbo->iSolidColor;
  c.mix = mix;
  gDriver->calls.push_back(c);
  if (gDriver->refuseStroke) return FALSE;
  Draw(StrokePixels(ppo, pco, pso, la), pbo, mix);
  return TRUE;
}

gdi::Region FillArea(PATHOBJ* ppo, CLIPOBJ* pco, FLONG options) {
  // The path's figures again as a path of the test's own.
  gdi::Path copy;
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    for (ULONG i = 0; i < pd.count; ++i) {
      if (i == 0 && (pd.flags & PD_BEGINSUBPATH))
        copy.MoveTo(pd.pptfx[0]);
      else
        copy.LineTo(pd.pptfx[i]);
    }
    if (pd.flags & PD_ENDSUBPATH) copy.CloseFigure();
  } while (more);
  const RECTL page{0, 0, RecordingDriver::kWidth, RecordingDriver::kHeight};
  gdi::Region area = gdi::Region::FromPath(copy, (options & FP_WINDINGMODE) != 0, page);
  return pco ? area.Intersect(ClipRegion(pco)) : area;
}

BOOL FillPath(SURFOBJ*, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL*, MIX mix, FLONG options) {
  DdiCall c{"FillPath"};
  RecordPath(c, ppo);
  RecordClip(c, pco);
  c.brushColor = pbo->iSolidColor;
  c.mix = mix;
  c.options = options;
  gDriver->calls.push_back(c);
  const std::size_t index = gDriver->calls.size() - 1;
  if (pbo->iSolidColor == 0xFFFFFFFF) gDriver->calls[index].realized = BRUSHOBJ_pvGetRbrush(pbo);
  if (gDriver->refuseFill) return FALSE;
  Draw(FillArea(ppo, pco, options), pbo, mix);
  return TRUE;
}

BOOL StrokeAndFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ*, BRUSHOBJ* stroke, LINEATTRS* la,
                       BRUSHOBJ* fill, POINTL*, MIX mix, FLONG options) {
  DdiCall c{"StrokeAndFillPath"};
  RecordPath(c, ppo);
  RecordClip(c, pco);
  RecordLine(c, la);
  c.penColor = stroke->iSolidColor;
  c.brushColor = fill->iSolidColor;
  c.mix = mix;
  c.options = options;
  gDriver->calls.push_back(c);
  if (gDriver->refuseStrokeAndFill) return FALSE;
  Draw(FillArea(ppo, pco, options), fill, mix);
  Draw(StrokePixels(ppo, pco, pso, la), stroke, mix);
  return TRUE;
}

BOOL Paint(SURFOBJ*, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL*, MIX mix) {
  DdiCall c{"Paint"};
  RecordClip(c, pco);
  c.brushColor = pbo->iSolidColor;
  c.mix = mix;
  gDriver->calls.push_back(c);
  if (gDriver->refusePaint) return FALSE;
  Draw(c.clip, pbo, mix);
  return TRUE;
}

BOOL RealizeBrush(BRUSHOBJ* pbo, SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ* xlo, ULONG hatch) {
  DdiCall c{"RealizeBrush"};
  c.hatch = hatch;
  for (ULONG i = 0; xlo && i < xlo->cEntries; ++i) c.xlate.push_back(XLATEOBJ_iXlate(xlo, i));
  gDriver->calls.push_back(c);
  auto* rb = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 16));
  if (!rb) return FALSE;
  rb[0] = hatch;
  return TRUE;
}

template <class F>
PFN P(F f) {
  return reinterpret_cast<PFN>(f);
}

const DRVFN kEntries[] = {
    {INDEX_DrvEnablePDEV, P(EnablePdev)},
    {INDEX_DrvCompletePDEV, P(CompletePdev)},
    {INDEX_DrvEnableSurface, P(EnableSurface)},
    {INDEX_DrvDisableSurface, P(DisableSurface)},
    {INDEX_DrvDisablePDEV, P(DisablePdev)},
    {INDEX_DrvStartDoc, P(StartDoc)},
    {INDEX_DrvStartPage, P(PageCall)},
    {INDEX_DrvSendPage, P(PageCall)},
    {INDEX_DrvEndDoc, P(EndDocCall)},
    {INDEX_DrvStrokePath, P(StrokePath)},
    {INDEX_DrvFillPath, P(FillPath)},
    {INDEX_DrvStrokeAndFillPath, P(StrokeAndFillPath)},
    {INDEX_DrvPaint, P(Paint)},
    {INDEX_DrvRealizeBrush, P(RealizeBrush)},
};

BOOL EnableDriver(ULONG, ULONG, DRVENABLEDATA* data) {
  data->iDriverVersion = DDI_DRIVER_VERSION_NT4;
  data->c = ULONG(std::size(kEntries));
  data->pdrvfn = const_cast<DRVFN*>(kEntries);
  return TRUE;
}

}  // namespace

RecordingDriver& RecordingDriver::Current() { return *gDriver; }

HDC RecordingDriver::Open() {
  static RecordingDriver driver;
  driver = RecordingDriver{};
  gDriver = &driver;
  HDC dc = gdi::CreateDCOverDevice(gdi::PrinterDevice::OpenDriver(EnableDriver, nullptr, 0));
  if (!dc) return nullptr;
  DOCINFOW doc{sizeof(DOCINFOW), u"Test", nullptr, nullptr, 0};
  if (StartDocW(dc, &doc) <= 0 || StartPage(dc) <= 0) return nullptr;
  return dc;
}

std::vector<std::string> RecordingDriver::Entries() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.entry);
  return out;
}

}  // namespace tova::test
