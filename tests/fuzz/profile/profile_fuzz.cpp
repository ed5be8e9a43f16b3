// INI profile reading on arbitrary file contents, with buffer sizes taken from the input, and a
// write that must read back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win/machine.h"
#include "win/profile.h"

namespace {
// Every input reuses this one file: it is overwritten with the input's bytes, read, given a key
// that must read back, stripped of that section and read again.
constexpr const char16_t* kFile = u"C:\\FUZZ.INI";

// `small` must not exceed 64, the length of `tiny`; the caller keeps it to 0..63.
void ReadEverything(std::size_t small) {
  static WCHAR names[8192], keys[8192], value[512];
  WCHAR tiny[64];
  GetPrivateProfileSectionNamesW(tiny, DWORD(small), kFile);
  GetPrivateProfileSectionNamesW(names, 8192, kFile);
  // Names are null-terminated and an empty one ends the list: "A\0B\0\0" yields A, then B.
  for (const WCHAR* s = names; *s; s += std::char_traits<char16_t>::length(s) + 1) {
    GetPrivateProfileSectionW(s, tiny, DWORD(small), kFile);
    // A null key asks for the section's key names instead of a value.
    GetPrivateProfileStringW(s, nullptr, u"", tiny, DWORD(small), kFile);
    GetPrivateProfileStringW(s, nullptr, u"", keys, 8192, kFile);
    for (const WCHAR* k = keys; *k; k += std::char_traits<char16_t>::length(k) + 1) {
      GetPrivateProfileStringW(s, k, u"default ", tiny, DWORD(small), kFile);
      GetPrivateProfileStringW(s, k, nullptr, value, 512, kFile);
      GetPrivateProfileIntW(s, k, 7, kFile);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    tova::machine::SetRoot(std::filesystem::temp_directory_path() / ("tova-fuzz-profile-" + std::to_string(getpid())));
    // Needs the root set first; the output stream creates no folders.
    std::filesystem::create_directories(tova::machine::MapPath(kFile).parent_path());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tova::machine::Root(), ec);
    });
    return true;
  }();
  (void)ready;
  if (size == 0 || size > 16384) return 0;
  // For example, 200 gives 8, and 64 gives a zero-length buffer.
  std::size_t small = data[0] % 64;
  // The temporary stream closes when this statement ends, so the bytes are written out before the
  // reads.
  std::ofstream(tova::machine::MapPath(kFile), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  ReadEverything(small);
  if (!WritePrivateProfileStringW(u"Fuzz", u"Key", u"Value", kFile)) std::abort();
  WCHAR back[16];
  GetPrivateProfileStringW(u"Fuzz", u"Key", u"", back, 16, kFile);
  if (std::u16string(back) != u"Value") std::abort();
  // A null key deletes the whole section.
  WritePrivateProfileStringW(u"Fuzz", nullptr, nullptr, kFile);
  ReadEverything(small);
  return 0;
}
