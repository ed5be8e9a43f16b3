// A small graphics driver for the GDI front's tests: it records every drawing call with the objects
// it received (path records, clip complexity and rectangles, line attributes, brushes, mixes) and
// draws what it is asked into a page of pixels (fills by the path's region, strokes by the clipped
// line runs the engine enumerates, paints by the clip's rectangles). Each drawing entry can be told
// to refuse.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "win/gdi_front.h"
#include "win/gdi_objects.h"
#include "win/wingdi.h"

namespace tova::gdi {
inline void PrintTo(const Region& r, std::ostream* os) {
  for (const RECTL& rc : r.Rects())
    *os << "(" << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom << ")";
}
}  // namespace tova::gdi

namespace tova::test {

struct DdiCall {
  std::string entry;  // "StrokePath", "FillPath", "StrokeAndFillPath", "Paint", "RealizeBrush"
  std::vector<std::pair<FLONG, std::vector<POINTFIX>>> records;
  BYTE complexity = 0;
  gdi::Region clip;
  FLONG laFlags = 0;
  float width = 0;
  std::vector<LONG> style;
  ULONG brushColor = 0;      // iSolidColor of the (fill) brush
  ULONG penColor = 0;        // iSolidColor of the stroke brush
  PVOID realized = nullptr;  // the realised brush, for pattern brushes
  MIX mix = 0;
  FLONG options = 0;
  ULONG hatch = 0;
  std::vector<ULONG> xlate;
};

struct RecordingDriver {
  static constexpr LONG kWidth = 1000;
  static constexpr LONG kHeight = 800;
  static constexpr LONG kStyleStep = 4;

  std::vector<DdiCall> calls;
  bool refuseStroke = false, refuseFill = false, refuseStrokeAndFill = false, refusePaint = false;
  // Pixels drawn with a brush whose colour is not white (or any pattern brush).
  gdi::Region page;

  static RecordingDriver& Current();
  // A device context over a fresh recording driver, inside a document and a page.
  static HDC Open();
  std::vector<std::string> Entries() const;
};

}  // namespace tova::test
