// The paper-size table and the page time estimates of the status block.
#include <array>

#include "engine/status_block.h"

namespace tova::engine {

namespace {

// Translates between Windows paper codes, engine paper codes and names by linear search of one
// constant table, and derives three page times from page height, resolution and paper code. An
// unlisted code ends at the user-defined row or at 0. Nothing here keeps state.
constexpr std::uint8_t kUserDefinedCode = 19;

constexpr std::array<PaperSize, 17> kPaperSizes{{
    {1, 13, "Letter"},
    {5, 12, "Legal"},
    {7, 10, "Executive"},
    {9, 2, "A4"},
    {11, 3, "A5"},
    {13, 7, "B5"},
    {20, 22, "Env #10"},
    {27, 24, "Env DL"},
    {28, 21, "Env C5"},
    {37, 23, "Monarch"},
    {43, 14, "Post Card"},
    {570, 64, "Index Card"},
    {91, 26, "Youkei 4"},
    {31, 28, "Youkei 2"},
    {6, 60, "Statement"},
    {82, 15, "Double Postcard"},
    {0, kUserDefinedCode, "User Defined"},
}};

}  // namespace

std::span<const PaperSize> PaperSizeTable() { return kPaperSizes; }

std::uint8_t EnginePaperCode(std::uint32_t windowsCode) {
  for (const auto& p : kPaperSizes)
    if (p.windowsCode == windowsCode) return p.engineCode;
  return kUserDefinedCode;
}

std::uint32_t WindowsPaperCode(std::uint8_t engineCode) {
  for (const auto& p : kPaperSizes)
    if (p.engineCode == engineCode) return p.windowsCode;
  return 0;
}

std::string_view PaperName(std::uint8_t engineCode) {
  for (const auto& p : kPaperSizes)
    if (p.engineCode == engineCode) return p.name;
  // Relies on the user-defined row being the last one in the table, so new sizes go above it.
  return kPaperSizes.back().name;
}

TimeEstimates EstimatePageTimes(std::uint16_t pageHeightWord, std::uint8_t resolutionByte,
                                std::uint8_t enginePaperCode) {
  // Bits 4 and 5 of the resolution byte give a shift of 0 to 3: a height word of 6070 with byte
  // 0x10 becomes 3035.
  const std::int32_t height = pageHeightWord >> ((resolutionByte >> 4) & 3);
  // Long pages, A5 and Statement take the short feed path.
  const std::int32_t k = (height >= 3035 || enginePaperCode == 60 || enginePaperCode == 3) ? 878 : 7000;
  // Multiplying before dividing keeps the fraction, and a 16-bit height cannot overflow here.
  // Height 3035 gives 3426 + 878 = 4304 and 2322.
  return {5700, height * 1129 / 1000 + k, 3200 - k};
}

}  // namespace tova::engine
