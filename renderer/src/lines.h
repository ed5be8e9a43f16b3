// Drawing of run-slice lines (solid and styled, with the pen's raster operation) and the trapezoid
// fill whose edges are run-slice lines.
#pragma once

#include <cstdint>

#include "band.h"
#include "renderer/rpl_line.h"
#include "rop.h"
#include "transfer.h"

namespace tova::hre {

// StyleLineDraw: the walk of `d` under pen style `style` (0 to 6) from style phase `phase`, each
// on-pixel changed by `op`; pixels outside the band are skipped. For styles with a period the phase
// then moves on by the walk's pixel count. A record whose steps are not unit steps draws nothing.
// Work is bounded by the record's runs plus the band pixels drawn, whatever the run lengths.
void DrawLine(const Band& band, const rpl::SliceDesc& d, std::uint8_t style, std::uint16_t& phase, PenOp op);

// A solid line whose every pixel lies in the band (the caller knows it from its end points): DrawLine
// without the cuts at the band's edges, each run written whole.
void DrawSolidLineInside(const Band& band, const rpl::SliceDesc& d, PenOp op);

// The same one pixel at a time (for tests).
void DrawLineReference(const Band& band, const rpl::SliceDesc& d, std::uint8_t style, std::uint16_t& phase, PenOp op);

// RP_FillWedge: the trapezoid of `height` rows from (column, row) to extent whose left edge moves by
// dleft and right edge by dright; drawn only when it lies within the band as a whole.
void FillWedge(const Band& band, int row, int column, int extent, int dleft, int dright, int height,
               const Pattern& pattern, std::uint8_t code);

}  // namespace tova::hre
