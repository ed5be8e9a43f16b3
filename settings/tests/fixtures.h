// Test fixtures of the settings library: the paper table as the printer's documentation lists it,
// the default texts, and little-endian stores for building raw device modes.
#pragma once

#include <cstring>
#include <vector>

#include "devmode.h"
#include "papers.h"
#include "tova/bytes.h"

namespace fixtures {

// The leading 2 is the fallback row, counted from 0, which is A4 (id 9). The fourth column gives
// units per inch for the sizes after it: 2100 at 254 is 210 mm, 8500 at 1000 is 8.5 inch. The last
// three rows, 580 to 582, are the custom papers.
inline PaperTable ReferencePaperTable() {
  return PaperTable{2,
                    {{{8, 24, 97, 254, 2970, 4200, 3392, 4841, 58, 60},
                      {12, 25, 98, 254, 2570, 3640, 2912, 4179, 61, 60},
                      {9, 3, 80, 254, 2100, 2970, 2368, 3388, 56, 60},
                      {13, 4, 81, 254, 1820, 2570, 2016, 2915, 67, 60},
                      {11, 15, 92, 254, 1480, 2100, 1632, 2360, 58, 60},
                      {1, 1, 78, 1000, 8500, 11000, 2432, 3180, 59, 60},
                      {5, 2, 79, 1000, 8500, 14000, 2432, 4080, 59, 60},
                      {7, 9, 86, 1000, 7250, 10500, 2048, 3030, 63, 60},
                      {6, 16, 93, 1000, 5500, 8500, 1536, 2430, 57, 60},
                      {27, 5, 82, 254, 1100, 2200, 1184, 2478, 58, 60},
                      {20, 6, 83, 1000, 4130, 9500, 1120, 2730, 60, 60},
                      {28, 7, 84, 254, 1620, 2290, 1792, 2585, 60, 60},
                      {37, 8, 85, 1000, 3880, 7500, 1056, 2130, 54, 60},
                      {580, 27, 100, 1000, 8500, 14000, 2432, 4080, 59, 60},
                      {581, 28, 101, 1000, 8500, 14000, 2432, 4080, 59, 60},
                      {582, 29, 102, 1000, 8500, 14000, 2432, 4080, 59, 60}}}};
}

// Writes the words in the order ParsePaperTable reads them: 2 bytes for the fallback row plus 16
// rows of 20 bytes, 322 in total.
inline std::vector<BYTE> PaperTableBytes(const PaperTable& t) {
  std::vector<BYTE> b;
  auto put = [&b](WORD v) { tova::PutLe16(b, v); };
  put(t.fallbackRow);
  for (const PaperRow& r : t.rows)
    for (WORD w :
         {r.id, r.code, r.nameId, r.units, r.width, r.length, r.printableWidth, r.printableLength, r.left, r.top})
      put(w);
  return b;
}

inline DevmodeDefaultTexts DefaultTexts() {
  return DevmodeDefaultTexts{u"Letter", u"A4", {u"Gr\u00f6\u00dfe 1", u"Gr\u00f6\u00dfe 2", u"Gr\u00f6\u00dfe 3"}};
}

// The struct is not initialised here, so byte comparisons depend on MakeDefaultDevmode filling it
// completely.
inline DriverDevmode Defaults(bool metric, const BuildPolicy& build = kBuildNt4User) {
  DriverDevmode dm;
  MakeDefaultDevmode(build, DefaultTexts(), dm, u"VX-20", metric);
  return dm;
}

struct Bytes {
  std::vector<BYTE> data;
  explicit Bytes(std::size_t n) : data(n, 0) {}
  // Checks the last byte to be written, then steps back to the first, so a store that would cross
  // the end throws instead of writing.
  void u16(std::size_t off, WORD v) { tova::StoreLe16(&data.at(off + 1) - 1, v); }
  void u32(std::size_t off, DWORD v) { tova::StoreLe32(&data.at(off + 3) - 3, v); }
  // Writes no terminator; the zero-filled buffer supplies it.
  void wstr(std::size_t off, std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) u16(off + 2 * i, s[i]);
  }
};

// Copies the bytes, so a snapshot stays the same when the device mode changes later.
inline std::vector<BYTE> ToBytes(const DriverDevmode& dm) {
  auto b = DevmodeBytes(dm);
  return {b.begin(), b.end()};
}

}  // namespace fixtures
