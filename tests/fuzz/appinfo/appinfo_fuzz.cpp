// The per-application flag store from a printer's data: the first four bytes are APPINFO-SIZE, the
// rest the APPINFO text; every record value that is asked for is served from the same bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "appflags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::vector<BYTE> sizeValue(data, data + 4);
  const std::vector<BYTE> text(data + 4, data + size);
  std::size_t served = 0;
  PrinterDataReader read = [&](LPCWSTR name, LPDWORD type, LPBYTE out, DWORD room, LPDWORD needed) -> DWORD {
    std::u16string_view n(name);
    const std::vector<BYTE>* value = &text;
    std::vector<BYTE> record;
    if (n == kAppInfoSizeValue) {
      value = &sizeValue;
    } else if (n != kAppInfoValue) {
      const std::size_t length = (served++ % 3 == 2) ? 16 : 20;  // now and then a short record
      for (std::size_t i = 0; i < length; ++i) record.push_back(text.empty() ? 0 : text[(served + i) % text.size()]);
      value = &record;
    }
    *type = 3;
    *needed = DWORD(value->size());
    if (room < value->size()) return ERROR_MORE_DATA;
    std::copy(value->begin(), value->end(), out);
    return ERROR_SUCCESS;
  };
  AppFlagList list;
  if (LoadAppInfo(read, list)) {
    DriverDevmode dm{};
    for (const AppFlagEntry& e : list.entries()) SetUpAppFlags(dm, e.fileName, {0, 0}, list.entries(), 9);
  }
  return 0;
}
