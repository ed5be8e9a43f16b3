// Raster operations of the renderer: the list's ROP3 byte (GDI sense, 1 = white) converted into the
// ink sense of transfers (1 = black), the hollow-brush substitution, and the pen operation of lines.
#pragma once

#include <cstdint>

namespace tova::hre {

// aubRP_NullBrushRopTranslate: for the hollow brush, an operation that does not read the pattern.
extern const std::uint8_t kNullBrushRopTranslate[256];

// Bit i of the result is the complement of bit 7 - i of the given code: the same operation with 1
// meaning black on all three inputs and on the result.
constexpr std::uint8_t ToInkSense(std::uint8_t gdi) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (gdi & (1 << (7 - i))) r |= std::uint8_t(1 << i);
  return std::uint8_t(~r);
}

// RP_NewRop: the transfer code of a list's raster operation under the current brush.
inline std::uint8_t ConvertRop(std::uint8_t given, bool hollowBrush) {
  return ToInkSense(hollowBrush ? kNullBrushRopTranslate[given] : given);
}

// What a line's raster operation does to each pixel it covers.
enum class PenOp : std::uint8_t { Black, White, Invert, Unchanged };

// The pen is the pattern in the GDI sense (black pen 0, white pen 1); codes that read a source
// draw black.
PenOp LinePenOp(std::uint8_t rop3, bool whitePen);

// The transfer code that applies a pen operation without pattern or source.
constexpr std::uint8_t PenOpCode(PenOp op) {
  switch (op) {
    case PenOp::Black: return 0xFF;
    case PenOp::White: return 0x00;
    case PenOp::Invert: return 0x55;
    case PenOp::Unchanged: break;
  }
  return 0xAA;
}

}  // namespace tova::hre
