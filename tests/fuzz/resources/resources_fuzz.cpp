// Fuzzes what the layer reads from resource files, through its public calls as a program makes them:
// any bytes as a file (a container, an ELF image with its resource section, anything else) read by
// the version functions and as a resource-only data file; and the same bytes as the version block
// and a string block inside a well-formed container, so that the block readers see them too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tova/test/program_root.h"
#include "win/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/version.h"

namespace {

void ReadVersion(const char16_t* path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return;
  for (const char16_t* query : {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\CompanyName",
                                u"\\StringFileInfo\\040904B0\\FileVersion", u"\\a\\b\\c\\d\\e\\f\\g\\h\\i"}) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query, &value, &length)) continue;
    // The value lies inside the block.
    const auto* v = static_cast<const BYTE*>(value);
    if (v < block.data() || v > block.data() + block.size()) __builtin_trap();
  }
}

void ReadResources(const char16_t* path) {
  HMODULE m = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return;
  WCHAR text[64];
  for (UINT id = 0; id < 40; ++id) LoadStringW(m, id, text, 64);
  for (WORD type : {WORD(6), WORD(10), WORD(16)}) {
    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(type));
    if (!r) continue;
    const DWORD size = SizeofResource(m, r);
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
    unsigned sum = 0;
    for (DWORD i = 0; data && i < size; ++i) sum += data[i];
    (void)sum;
  }
  FreeLibrary(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tova::test::UseFuzzRootOnce("resources");
  std::filesystem::create_directories(tova::machine::MapPath(u"C:\\fuzz"));
  if (size > 65536) return 0;
  const std::vector<BYTE> bytes(data, data + size);

  std::ofstream(tova::machine::MapPath(u"C:\\fuzz\\raw.dll"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  ReadVersion(u"C:\\fuzz\\raw.dll");
  ReadResources(u"C:\\fuzz\\raw.dll");

  using tova::ResourceFileEntry;
  using tova::ResourceId;
  const ResourceFileEntry entries[] = {{ResourceId::Number(16), ResourceId::Number(1), LANG_NEUTRAL, bytes},
                                       {ResourceId::Number(6), ResourceId::Number(1), LANG_NEUTRAL, bytes}};
  if (tova::WriteResourceFile(u"C:\\fuzz\\wrapped.dll", entries)) {
    ReadVersion(u"C:\\fuzz\\wrapped.dll");
    ReadResources(u"C:\\fuzz\\wrapped.dll");
  }
  return 0;
}
