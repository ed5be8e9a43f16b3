// Private parts of the GDI front's device contexts: the objects behind HDC, HPEN, HBRUSH and HRGN,
// the device context's state, and its drawing operations in device space.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gdi/objects_p.h"
#include "win/gdi_front.h"
#include "win/handles.h"
#include "win/windef.h"
#include "win/wingdi.h"

namespace tova::gdi {

struct GdiObject : HandleObject {
  bool stock = false;
  HANDLE self = nullptr;
};

struct PenObject : GdiObject {
  DWORD style = PS_SOLID;  // the whole style word (type, cap, join, line style)
  double width = 0;        // logical units
  COLORREF color = 0;
  std::vector<DWORD> userStyle;
  std::unique_ptr<Brush> brush;
};

struct BrushObject : GdiObject {
  bool null = false;
  std::unique_ptr<Brush> brush;
};

struct RegionObject : GdiObject {
  Region region;
};

// Logical to device: the world transform (advanced mode), then window to viewport.
struct Mapping {
  int mapMode = MM_TEXT;
  int graphicsMode = GM_COMPATIBLE;
  double wox = 0, woy = 0, wex = 1, wey = 1;
  double vox = 0, voy = 0, vex = 1, vey = 1;
  XFORM world{1, 0, 0, 1, 0, 0};

  void Device(double x, double y, double& dx, double& dy) const;
  POINTFIX Fix(double x, double y) const;
  // Device pixels per logical unit (the geometric mean of both axes' scales).
  double Scale() const;
};

struct FontObject;
struct TextState;

struct DcObject : HandleObject {
  ~DcObject() override {
    if (bitmap) EngDeleteSurface(bitmap);
    if (bitmapDevice) DeleteEngineDevice(bitmapDevice);
  }
  HDEV bitmapDevice = nullptr;
  std::unique_ptr<PrinterDevice> device;  // a printer device context
  HSURF bitmap = nullptr;                 // or a bitmap device context, drawn by the engine
  GDIINFO bitmapCaps{};
  std::shared_ptr<PenObject> pen;
  std::shared_ptr<BrushObject> brush;
  std::optional<Region> clip;  // device coordinates; none: the whole surface
  int rop2 = R2_COPYPEN;
  int fillMode = ALTERNATE;
  int bkMode = OPAQUE;
  COLORREF bkColor = 0xFFFFFF;
  Mapping map;
  POINT current{0, 0};  // logical
  bool inPage = false;
  // Path recording.
  bool recording = false;
  bool figureOpen = false;   // the recorded path's last figure takes further lines
  std::optional<Path> path;  // the path recorded or closed, in device 28.4
  // Text (gdi/text_p.h): the selected font (null: the default), colour and alignment, and the fonts
  // realised for the device (declared after it: they are released while the device lives).
  std::shared_ptr<FontObject> font;
  COLORREF textColor = 0;
  UINT textAlign = 0;
  std::shared_ptr<TextState> text;

  SURFOBJ* Surface() const { return device ? device->DeviceSurface() : EngLockSurface(bitmap); }
  const GDIINFO& Caps() const { return device ? device->Caps() : bitmapCaps; }
  RECTL SurfaceRect() const;
  Region ClipArea() const;
  MIX Mix() const;
};

std::shared_ptr<DcObject> Dc(HDC dc);

// Drawing in device space with the context's pen, brush, clip and mix, handed to the driver and,
// when it refuses, broken down by the engine.
BOOL StrokeDevicePath(DcObject& dc, Path& path);
BOOL FillDevicePath(DcObject& dc, Path& path, BrushObject* brush);
BOOL StrokeAndFillDevicePath(DcObject& dc, Path& path);
BOOL PaintDeviceRegion(DcObject& dc, const Region& region, BrushObject* brush);

}  // namespace tova::gdi
