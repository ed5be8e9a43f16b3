// String loading from the driver's resources, file mapping, and file names next to the driver's files.
#include <algorithm>
#include <cstring>
#include <string>

#include "devdata.h"
#include "win/text.h"

namespace tova::driver {

namespace {
// Loads strings from a module's string resources, maps a file as a module, and builds full file
// names. GenerateFilename gets the name part through LOADSTRING and takes a result of 0 as
// failure. MAPFILE stands apart and shares no state with them.
constexpr int kRtString = 6;
}

int LOADSTRING(HANDLE module, UINT id, WCHAR* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  ULONG bytes = 0;
  // Blocks are numbered from 1: id 35 is entry 3 of block 3.
  auto* block = static_cast<const BYTE*>(EngFindResource(module, int(id / 16 + 1), kRtString, &bytes));
  if (!block) return 0;
  // A string block holds 16 counted strings: u16 length, then that many UTF-16 units.
  std::size_t pos = 0;
  for (UINT entry = 0; entry < 16; ++entry) {
    if (pos + 2 > bytes) return 0;
    WORD length = WORD(block[pos] | (block[pos + 1] << 8));
    pos += 2;
    if (pos + std::size_t(length) * 2 > bytes) return 0;
    if (entry == id % 16) {
      // One unit is kept for the terminator: a string of 12 units with size 8 copies 7.
      int n = std::min<int>(length, size - 1);
      for (int i = 0; i < n; ++i) buffer[i] = WCHAR(block[pos + 2 * i] | (block[pos + 2 * i + 1] << 8));
      buffer[n] = 0;
      return n;
    }
    pos += std::size_t(length) * 2;
  }
  return 0;
}

bool MAPFILE(LPCWSTR fileName, HANDLE* module, BYTE** view, ULONG* size) {
  *module = EngLoadModule(fileName);
  if (!*module) return false;
  *view = static_cast<BYTE*>(EngMapModule(*module, size));
  if (!*view) {
    // A failed view leaves the caller no module to free.
    EngFreeModule(*module);
    *module = nullptr;
    return false;
  }
  return true;
}

bool GenerateFilename(DEVDATA* pdev, UINT id, LPCWSTR subfolder, LPCWSTR path, WCHAR* out, std::size_t outChars) {
  if (!path || !*path || !out || outChars == 0) return false;
  std::u16string_view p(path);
  auto cut = p.rfind(u'\\');
  if (cut == std::u16string_view::npos) return false;
  WCHAR name[MAX_NAME];
  if (LOADSTRING(pdev->driverModule, id, name, MAX_NAME) == 0) return false;
  // Keeps the backslash: C:\a\b.dll gives the folder with its trailing separator.
  std::u16string result(p.substr(0, cut + 1));
  if (subfolder && *subfolder) {
    result += subfolder;
    result += u'\\';
  }
  result += name;
  // Too long a name fails with out untouched, never cut.
  if (result.size() + 1 > outChars) return false;
  std::char_traits<char16_t>::copy(out, result.c_str(), result.size() + 1);
  return true;
}

}  // namespace tova::driver
