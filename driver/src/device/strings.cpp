// String loading from the driver's resources, file mapping, and file names next to the driver's files.
#include <string>

#include "devdata.h"
#include "win/resources.h"
#include "win/text.h"

namespace tova::driver {

int LOADSTRING(HANDLE module, UINT id, WCHAR* buffer, int size) {
  // A zero size must not reach LoadStringW, which would then store a pointer to the resource in
  // the buffer instead of copying text.
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  HMODULE resources = tova::gdi::EngModuleResources(module);
  return resources ? LoadStringW(resources, id, buffer, size) : 0;
}

bool MAPFILE(LPCWSTR fileName, HANDLE* module, BYTE** view, ULONG* size) {
  *module = EngLoadModule(fileName);
  if (!*module) return false;
  *view = static_cast<BYTE*>(EngMapModule(*module, size));
  if (!*view) {
    // Without a view the module is released and the handle cleared, so a failed call leaves the
    // caller nothing to free.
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
  // Keeps the last backslash: for C:\a\b.dll, cut is 4 and the prefix is C:\a\.
  std::u16string result(p.substr(0, cut + 1));
  if (subfolder && *subfolder) {
    result += subfolder;
    result += u'\\';
  }
  result += name;
  // outChars counts characters including the terminator; a name that doesn't fit fails with out
  // untouched, never truncated.
  if (result.size() + 1 > outChars) return false;
  std::char_traits<char16_t>::copy(out, result.c_str(), result.size() + 1);
  return true;
}

}  // namespace tova::driver
