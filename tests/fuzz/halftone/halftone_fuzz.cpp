// The halftone data file TOVM2HT.BIN as the graphics driver reads it at enable (the GDI front's
// DrvEnablePDEV on TOVM2N): any file content, for each resolution and halftone pattern. The driver
// either enables with the file's blocks or refuses the enable, never reads outside the file.
//
// Input: u8 choice (bit 0: 300 dpi, else 600; bits 1-2: halftone pattern 0 to 3; bit 7: the file is
// built from the rest, else the rest is the file as it is).
// A built file: u8 block count - 1, u8 dither count, u8 flags (bit 0: pattern blocks of the size the
// driver needs; else 1 to 256 entries from the next byte), u8 corrupt index, u32 corrupt value, then
// filler bytes cycled through the blocks. The corrupt index names a u32 of the head (0 = none).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "devmode.h"
#include "halftone_file.h"
#include "tova/bytes.h"
#include "tova/test/vx20_once.h"
#include "win/gdi_front.h"

namespace {

constexpr std::size_t kEntry = tova::halftone::kEntrySize;

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { tova::StoreLe32(b.data() + at, v); }

std::vector<std::uint8_t> Build(std::span<const std::uint8_t> in, int resolution) {
  if (in.size() < 8) return {};
  const std::size_t blocks = 1 + in[0] % 8, dithers = in[1] % 10, flags = in[2], corrupt = in[3];
  const std::uint32_t corruptValue =
      std::uint32_t(in[4]) | std::uint32_t(in[5]) << 8 | std::uint32_t(in[6]) << 16 | std::uint32_t(in[7]) << 24;
  const std::span<const std::uint8_t> fill = in.subspan(8);
  const std::size_t patternBytes =
      (flags & 1) ? kEntry * (resolution == 600 ? 264 : 72) : kEntry * (1 + (flags >> 1) % 128);
  std::vector<std::uint8_t> file(4 + 8 * blocks);
  Put32(file, 0, std::uint32_t(blocks));
  for (std::size_t i = 0; i < blocks; ++i) {
    Put32(file, 4 + 8 * i, std::uint32_t(file.size()));
    Put32(file, 8 + 8 * i, std::uint32_t(patternBytes));
    for (std::size_t k = 0; k < patternBytes; ++k)
      file.push_back(fill.empty() ? std::uint8_t(k) : fill[k % fill.size()]);
  }
  if (dithers) {
    const std::size_t at = file.size();
    file.resize(at + 4);
    Put32(file, at, std::uint32_t(dithers == 9 ? blocks : dithers));
    for (std::size_t i = 0; i < std::min(dithers, blocks); ++i) {
      const std::size_t size = resolution == 600 ? 256 : 64, head = file.size();
      file.resize(head + 4 + size, std::uint8_t(i));
      Put32(file, head, std::uint32_t(size));
    }
  }
  const std::size_t word = corrupt % (2 + 2 * blocks);
  if (word) Put32(file, 4 * (word - 1), corruptValue);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& machine = tova::test::InstallVx20Once("halftone");
  static const std::filesystem::path file = tova::machine::MapPath(machine.driverFolder + u"\\TOVM2HT.BIN");
  static const std::vector<BYTE> defaults = [] {
    DriverDevmode dm{};
    MakeDefaultDevmode(kBuildNt4Kernel, DevmodeDefaultTexts{u"Letter", u"A4", {u"1", u"2", u"3"}}, dm, u"VX-20", true);
    std::vector<BYTE> bytes(sizeof dm);
    std::memcpy(bytes.data(), &dm, sizeof dm);
    return bytes;
  }();
  if (size < 1 || size > 1 << 20) return 0;
  const std::uint8_t choice = data[0];
  const int resolution = (choice & 1) ? 300 : 600;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::vector<std::uint8_t> content =
      (choice & 0x80) ? Build(rest, resolution) : std::vector<std::uint8_t>(rest.begin(), rest.end());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));

  std::vector<BYTE> dm = defaults;
  auto* d = reinterpret_cast<DriverDevmode*>(dm.data());
  d->pub.dmPrintQuality = SHORT(resolution);
  d->pub.dmYResolution = SHORT(resolution);
  d->priv.halftonePattern = WORD((choice >> 1) & 3);
  auto device = tova::gdi::PrinterDevice::Open(u"VX-20", dm.data(), dm.size());
  (void)device;
  return 0;
}
