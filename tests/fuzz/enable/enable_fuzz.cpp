// The enable path (the GDI front's DrvEnablePDEV on TOVM2N, so FillWpsDevData and the steps around
// it) with any device mode an application can hand over, custom-paper records included, and a
// device-mode change (DrvResetPDEV) to a second one.
//
// Input: u8 mode, u8 paper pick, then
//   mode bit 0 set: the rest is the device mode, passed as it is;
//   else the driver's default device mode with, when mode bit 1 is set, the numeric fields of the
//   three custom-paper records (24 bytes each) from the input and the paper set to custom paper
//   (pick % 3) + 1, then patches {u16 offset, u8 length, bytes} anywhere in it; bit 2 makes the
//   length given to the front the patched dmSize + dmDriverExtra (else the record's full size).
//   Mode bit 3: after the enable, the device is reset to the default device mode with the
//   input's patches applied again at other offsets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "devmode.h"
#include "papers.h"
#include "tova/test/vx20_once.h"
#include "win/gdi_front.h"

namespace {

std::vector<BYTE> DefaultDevmode() {
  DriverDevmode dm{};
  MakeDefaultDevmode(kBuildNt4Kernel, DevmodeDefaultTexts{u"Letter", u"A4", {u"Custom 1", u"Custom 2", u"Custom 3"}},
                     dm, u"VX-20", true);
  std::vector<BYTE> bytes(sizeof dm);
  std::memcpy(bytes.data(), &dm, sizeof dm);
  return bytes;
}

void Patch(std::vector<BYTE>& dm, std::span<const std::uint8_t> in, std::size_t shift) {
  while (in.size() >= 3) {
    const std::size_t offset = ((std::size_t(in[0]) << 8 | in[1]) + shift) % dm.size();
    const std::size_t n = std::min<std::size_t>({in[2], in.size() - 3, dm.size() - offset});
    std::memcpy(dm.data() + offset, in.data() + 3, n);
    in = in.subspan(3 + n);
  }
}

std::size_t GivenLength(const std::vector<BYTE>& dm, bool fromHeader) {
  if (!fromHeader) return dm.size();
  const std::size_t n = std::size_t(dm[68] | dm[69] << 8) + std::size_t(dm[70] | dm[71] << 8);
  return std::min(n, dm.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tova::test::InstallVx20Once("enable");
  static const std::vector<BYTE> defaults = DefaultDevmode();
  if (size < 2 || size > 4096) return 0;
  const std::uint8_t mode = data[0], pick = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  std::vector<BYTE> dm;
  std::size_t length = 0;
  if (mode & 1) {
    dm.assign(rest.begin(), rest.end());
    length = dm.size();
  } else {
    dm = defaults;
    if (mode & 2) {
      auto* d = reinterpret_cast<DriverDevmode*>(dm.data());
      for (int i = 0; i < kCustomPaperCount && rest.size() >= 24; ++i) {
        CustomPaperRecord& r = d->priv.customPapers[i];
        r.width = WORD(rest[0] | rest[1] << 8);
        r.length = WORD(rest[2] | rest[3] << 8);
        r.inchFlag = WORD(rest[4] | rest[5] << 8);
        r.reserved = WORD(rest[6] | rest[7] << 8);
        std::memcpy(&r.left, rest.data() + 8, 4);
        std::memcpy(&r.top, rest.data() + 12, 4);
        std::memcpy(&r.right, rest.data() + 16, 4);
        std::memcpy(&r.bottom, rest.data() + 20, 4);
        rest = rest.subspan(24);
      }
      d->pub.dmPaperSize = SHORT(kCustomPaperId1 + pick % kCustomPaperCount);
      d->pub.dmFields |= 0x2;  // paper size
    }
    Patch(dm, rest, 0);
    length = GivenLength(dm, mode & 4);
  }
  auto device = tova::gdi::PrinterDevice::Open(u"VX-20", dm.empty() ? nullptr : dm.data(), length);
  if (device && (mode & 8)) {
    std::vector<BYTE> second = defaults;
    Patch(second, rest, pick);
    (void)device->ResetDevice(second.data(), second.size());
  }
  return 0;
}
