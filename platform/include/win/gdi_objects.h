// The engine's drawing objects as GDI builds them and hands them to a graphics driver: paths (with
// Bézier curves flattened to lines, since the driver draws no curves), regions and the clip objects
// made from them, brushes realised through the driver's DrvRealizeBrush, colour translations and
// line attributes. The GDI front draws with these; tests build them directly to call a driver's
// drawing entries as GDI would.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "win/winddi.h"

namespace tova::gdi {

// Limits of what the engine takes: a path holds at most kMaxPathPoints points (a longer one is
// refused: the drawing call fails with ERROR_NOT_ENOUGH_MEMORY), a curve is flattened into at most
// kMaxCurveLines lines, and 28.4 coordinates are clamped to +/-kMaxFix.
inline constexpr std::size_t kMaxPathPoints = 4'000'000;
inline constexpr int kMaxCurveLines = 4096;
inline constexpr FIX kMaxFix = 0x7FFFFFF0 / 2;  // 2^26 pixels either way
// Flattening tolerance in 28.4 units: a flattened curve lies within this of the true curve.
inline constexpr FIX kFlattenTolerance = 4;

struct PathObject;
struct ClipObject;
struct BrushObjectImpl;

// ---------------------------------------------------------------------------------------------
// A path in 28.4 device coordinates. Figures begin at MoveTo; LineTo and BezierTo append to the
// current figure (starting one at the current position when there is none); CloseFigure closes it,
// and the next figure starts from its first point. Figures of fewer than two points are dropped.
class Path {
 public:
  Path();
  ~Path();
  Path(Path&&) noexcept;
  Path& operator=(Path&&) noexcept;

  void MoveTo(POINTFIX p);
  void LineTo(POINTFIX p);
  // A cubic Bézier from the current position through the control points c1, c2 to p3, flattened.
  void BezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p3);
  void CloseFigure();
  // Adds a closed polygon as one figure.
  void AddPolygon(std::span<const POINTFIX> points);

  // False when a limit was passed (the path then keeps what it had before).
  bool Ok() const;
  bool Empty() const;
  std::size_t PointCount() const;
  // Points per enumeration record (at least 2; default 128).
  void SetRecordLimit(std::size_t points);
  // The bounds of all points (inclusive, 28.4); all zero when empty.
  RECTFX Bounds() const;
  // The smallest pixel rectangle (exclusive right and bottom) covering the points, grown by `grow`
  // pixels each way.
  RECTL PixelBounds(LONG grow = 0) const;

  // Each figure's points and whether it is closed (the closing point is not repeated).
  struct Figure {
    std::span<const POINTFIX> points;
    bool closed;
  };
  std::vector<Figure> Figures() const;

  // The object a driver receives (valid while the path lives and is not changed).
  PATHOBJ* Object();

 private:
  std::unique_ptr<PathObject> impl_;
};

// ---------------------------------------------------------------------------------------------
// A region of device pixels: disjoint rectangles in bands (rows top to bottom, each band's
// rectangles left to right, touching bands with equal columns merged).
class Region {
 public:
  Region() = default;
  static Region FromRect(const RECTL& r);  // exclusive right and bottom; empty when inverted
  static Region FromRects(std::span<const RECTL> rects);
  // The pixels whose centres lie inside the figures of `path` (all taken as closed) under the
  // alternate (`winding` false) or winding rule, limited to `limit`. A fill that would take more
  // than 50 million edge crossings (a huge path over many rows) is refused: the region is empty.
  static Region FromPath(const Path& path, bool winding, const RECTL& limit);
  // The pixels a one-pixel (cosmetic) line lights along each line of `path`, both ends included,
  // limited to `limit`.
  static Region FromCosmeticPath(const Path& path, const RECTL& limit);

  Region Intersect(const Region& other) const;
  Region Union(const Region& other) const;
  Region Subtract(const Region& other) const;

  bool Empty() const { return bands_.empty(); }
  RECTL Bounds() const;
  std::vector<RECTL> Rects() const;
  std::size_t RectCount() const;
  bool Contains(LONG x, LONG y) const;
  bool operator==(const Region& o) const;

  struct Band {
    LONG top;
    LONG bottom;
    std::vector<LONG> xs;  // left, right (exclusive), left, right, ...
    bool operator==(const Band&) const = default;
  };
  const std::vector<Band>& Bands() const { return bands_; }
  static Region FromBands(std::vector<Band> bands);

 private:
  std::vector<Band> bands_;
};

// ---------------------------------------------------------------------------------------------
// A clip object for one drawing call. Complexity: DC_TRIVIAL when nothing limits the drawing (its
// enumeration gives the bounds), DC_RECT for one rectangle, DC_COMPLEX for more.
class Clip {
 public:
  // No clipping inside `bounds` (the surface).
  static Clip Trivial(const RECTL& bounds);
  // The region as GDI hands it for drawing within `drawBounds` (null: anywhere): trivial when one
  // rectangle of the region holds the whole drawing, else one rectangle or complex.
  static Clip ForRegion(const Region& region, const RECTL* drawBounds = nullptr);
  // Always complex, even for one rectangle (what GDI hands DrvPaint for a region it made).
  static Clip Complex(const Region& region);

  Clip();
  ~Clip();
  Clip(Clip&&) noexcept;
  Clip& operator=(Clip&&) noexcept;

  const Region& Area() const;  // the region enumerated (for trivial: the bounds)
  bool Empty() const;
  CLIPOBJ* Object();

 private:
  std::unique_ptr<ClipObject> impl_;
};

// The region a clip object stands for (the bounds for a trivial one); empty for null.
Region RegionOfClip(CLIPOBJ* pco);

// ---------------------------------------------------------------------------------------------
// Colour translations: trivial (colours pass unchanged) or a table indexed by source colour.
class Xlate {
 public:
  static Xlate Trivial();
  static Xlate Table(std::vector<ULONG> entries);
  Xlate(const Xlate& o);
  Xlate& operator=(const Xlate& o);
  XLATEOBJ* Object() { return &xlo_; }

 private:
  Xlate() = default;
  XLATEOBJ xlo_{};
  std::vector<ULONG> table_;
};

// ---------------------------------------------------------------------------------------------
// Line attributes with their style array kept alive.
class LineAttrs {
 public:
  // A cosmetic (one-pixel) line; `style` in style units (dash, gap, ...), empty for solid.
  static LineAttrs Cosmetic(std::vector<LONG> style = {}, LONG styleState = 0);
  // A geometric line of `width` device pixels.
  static LineAttrs Geometric(FLOATL width, ULONG join, ULONG endCap, std::vector<FLOATL> style = {});
  LineAttrs(const LineAttrs& o);
  LineAttrs& operator=(const LineAttrs& o);
  LINEATTRS* Object() { return &la_; }

 private:
  LineAttrs() = default;
  void Fix();
  LINEATTRS la_{};
  std::vector<FLOAT_LONG> style_;
};

// ---------------------------------------------------------------------------------------------
// Brushes. A solid brush carries its colour (COLORREF, red in the low byte) in iSolidColor; hatch
// and pattern brushes carry 0xFFFFFFFF and are realised by the driver on first use.
struct BrushSpec {
  enum class Kind { Solid, Hatch, Pattern };
  Kind kind = Kind::Solid;
  ULONG color = 0;              // solid colour, or the hatch lines' colour
  ULONG background = 0xFFFFFF;  // the colour between hatch lines (bit 0 of a monochrome pattern)
  ULONG hatch = HS_HORIZONTAL;
  // Pattern: an 8x8 (or larger) bitmap of 1 or 24 bits per pixel, rows top to bottom, each row
  // padded to 4 bytes.
  ULONG patternFormat = BMF_1BPP;
  SIZEL patternSize{8, 8};
  std::vector<BYTE> patternBits;
  // The colours of a 1-bit pattern's 0 and 1 bits (GDI: text and background colour).
  ULONG patternColors[2] = {0x000000, 0xFFFFFF};
};

class Brush {
 public:
  explicit Brush(BrushSpec spec);
  ~Brush();
  Brush(const Brush&) = delete;
  Brush& operator=(const Brush&) = delete;

  // Binds the brush to the driver and surface it is drawn on: the realisation is made through
  // `realize` on the first BRUSHOBJ_pvGetRbrush and kept until the binding changes (another
  // device, another background colour or a transparent background), when it is made anew.
  void Bind(PFN_DrvRealizeBrush realize, SURFOBJ* target, ULONG background, bool transparent);
  BRUSHOBJ* Object();
  const BrushSpec& Spec() const;
  // DrvRealizeBrush calls made for this brush so far.
  int Realizations() const;

 private:
  std::unique_ptr<BrushObjectImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The drawing entries of a device, for the engine's fallbacks that break a call down into the
// driver's own simpler calls (a refused fill becomes DrvPaint over the path's region).
struct DriverEntries {
  PFN_DrvStrokePath strokePath = nullptr;
  PFN_DrvFillPath fillPath = nullptr;
  PFN_DrvStrokeAndFillPath strokeAndFillPath = nullptr;
  PFN_DrvPaint paint = nullptr;
  PFN_DrvRealizeBrush realizeBrush = nullptr;
  PFN_DrvCopyBits copyBits = nullptr;  // where the engine's stretched and halftoned bits go
  LONG styleStep = 1;                  // pixels per style unit
};
// Binds the entries to an engine device (made by CreateEngineDevice); surfaces associated with it
// reach them through SURFOBJ::hdev.
void SetDeviceEntries(HDEV hdev, const DriverEntries& entries);
const DriverEntries* DeviceEntries(HDEV hdev);

}  // namespace tova::gdi
