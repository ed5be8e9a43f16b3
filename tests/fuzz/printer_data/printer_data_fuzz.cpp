// Printer data that anyone allowed to change the printer stores, read back by the driver and its
// settings library: the size-and-data pairs (the printer-properties record among them) and
// "CurDevHTInfo", read when the graphics driver enables a device; and the input buffers of the
// driver's escapes (any application hands them over).
//
// Input: u8 mode, then the bytes.
//   mode % 3 == 0: records {u8 value, u8 type (bit 7: length in 8-byte units), u8 length, bytes}
//     stored as the pairs' size and data values (and "PrinterHT"); the pairs and the printer
//     properties are read back, and the properties upgraded;
//   mode % 3 == 1: the bytes are "CurDevHTInfo" (stored as REG_BINARY, or with type mode >> 4), and a
//     device is enabled on the printer;
//   mode % 3 == 2: escapes {u8 escape pick, u8 length, bytes, u8 output bytes} on a device enabled
//     once per process.
// Every value written is deleted afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "printer_props.h"
#include "tova/test/vx20_once.h"
#include "win/gdi_front.h"
#include "win/memory.h"
#include "win/registry.h"
#include "win/spooler.h"

namespace {

const char16_t* const kPairValues[] = {
    u"TTFontSubTableSize", u"TTFontSubTable", u"TrayFormSize", u"TrayFormTable",
    u"PrinterDataSize",    u"PrinterData",    u"PrinterHT",
};

// Escapes the driver knows, a neighbour, and one taken from the input.
constexpr ULONG kEscapes[] = {8, 17, 20, 21, 0x1000};

HANDLE Printer() {
  static HANDLE printer = [] {
    std::u16string name = u"VX-20";
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, nullptr)) std::abort();
    return h;
  }();
  return printer;
}

void Free(void* block) {
  if (block) GlobalFree(block);
}

void Pairs(std::span<const std::uint8_t> in) {
  std::vector<const char16_t*> written;
  while (in.size() >= 3 && written.size() < 8) {
    const char16_t* name = kPairValues[in[0] % std::size(kPairValues)];
    const DWORD type = in[1] & 0x0F;
    const std::size_t n = std::min<std::size_t>(std::size_t(in[2]) * ((in[1] & 0x80) ? 8 : 1), in.size() - 3);
    if (SetPrinterDataW(Printer(), name, type, in.data() + 3, DWORD(n)) == ERROR_SUCCESS) written.push_back(name);
    in = in.subspan(3 + n);
  }
  for (int pair = 0; pair < 3; ++pair) {
    DWORD size = 0;
    LPBYTE block = GetPrinterDataFromRegistry(Printer(), &size, pair);
    if (block && size > kPrinterRecordMax) __builtin_trap();
    Free(block);
  }
  PrinterPropertiesData* props = GetPrinterProperties(Printer());
  Free(props);
  (void)UpgradePrinterProperties(Printer());
  written.insert(written.end(), {u"PrinterDataSize", u"PrinterData", u"PrinterHT", u"FreeMem"});
  for (const char16_t* name : written) DeletePrinterDataW(Printer(), name);
}

void HalftoneInfo(std::uint8_t mode, std::span<const std::uint8_t> in) {
  const DWORD type = (mode >> 4) ? DWORD(mode >> 4) : REG_BINARY;
  SetPrinterDataW(Printer(), u"CurDevHTInfo", type, in.data(), DWORD(in.size()));
  (void)tova::gdi::PrinterDevice::Open(u"VX-20", nullptr, 0);
  DeletePrinterDataW(Printer(), u"CurDevHTInfo");
}

void Escapes(std::span<const std::uint8_t> in) {
  static std::unique_ptr<tova::gdi::PrinterDevice> device = tova::gdi::PrinterDevice::Open(u"VX-20", nullptr, 0);
  if (!device) std::abort();
  while (in.size() >= 2) {
    const ULONG escape = in[0] < std::size(kEscapes) * 40 ? kEscapes[in[0] % std::size(kEscapes)] : in[0];
    const std::size_t n = std::min<std::size_t>(in[1], in.size() - 2);
    // The input in a block of its own length, so a read past it is caught.
    std::vector<std::uint8_t> input(in.begin() + 2, in.begin() + 2 + std::ptrdiff_t(n));
    in = in.subspan(2 + n);
    std::size_t outBytes = 0;
    if (!in.empty()) {
      outBytes = in[0] % 16;
      in = in.subspan(1);
    }
    std::vector<std::uint8_t> output(outBytes);
    (void)device->Escape(escape, ULONG(input.size()), input.empty() ? nullptr : input.data(), ULONG(output.size()),
                         output.empty() ? nullptr : output.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tova::test::InstallVx20Once("printer_data");
  if (size < 1 || size > 8192) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (mode % 3) {
    case 0: Pairs(rest); break;
    case 1: HalftoneInfo(mode, rest); break;
    default: Escapes(rest); break;
  }
  return 0;
}
