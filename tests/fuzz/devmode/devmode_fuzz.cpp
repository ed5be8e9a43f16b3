// Device modes and paper tables from outside: the first 322 bytes are read as a paper table, the
// rest as a device mode that is merged, measured and converted.
#include <cstring>
#include <vector>

#include "devmode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<PaperTable> table;
  if (size >= kPaperTableBytes) {
    table = ParsePaperTable(std::span<const BYTE>(data, kPaperTableBytes));
    data += kPaperTableBytes;
    size -= kPaperTableBytes;
  }
  const PaperTable* t = table ? &*table : nullptr;
  // An exact copy, so that a read past the given length is caught.
  std::vector<BYTE> input(data, data + size);

  DriverDevmode target;
  MakeDefaultDevmode(kBuildNt4User, DevmodeDefaultTexts{u"Letter", u"A4", {u"1", u"2", u"3"}}, target, u"VX-20", true);
  MergeDevmode(t, target, input.data(), input.size(), size & 1);
  for (const BuildPolicy* build : {&kBuildNt4User, &kBuildNt4Kernel, &kBuildW2k}) NupScale(*build, t, target);
  SetPaperSizeFromTable(t, target);

  std::vector<BYTE> out(input);
  ConvertDevmode(input.data(), input.size(), out.data(), out.size());
  DWORD room = DWORD(out.size());
  CommonDrvConvertDevmode(nullptr, input.data(), input.size(), out.data(), &room, CDM_CONVERT, psDriverVersions);
  ConvertDevmodeOut(target, input.data(), input.size(), out.data(), out.size());
  return 0;
}
