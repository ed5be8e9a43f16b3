// The calling program as the application flags see it: executable path, file version, system.
#include <algorithm>
#include <memory>

#include "appflags.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/system.h"
#include "win/version.h"

namespace {

struct HeapDeleter {
  void operator()(void* p) const { HeapFree(GetProcessHeap(), 0, p); }
};

// The fixed file version of a file that has version information; nullopt when the fixed part cannot
// be read or is empty.
std::optional<FileVersion> FixedFileVersion(LPCWSTR path, DWORD size, DWORD handle) {
  std::unique_ptr<void, HeapDeleter> block(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (!block || !GetFileVersionInfoW(path, handle, size, block.get())) return std::nullopt;
  LPVOID fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.get(), u"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) return std::nullopt;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return FileVersion{info->dwFileVersionMS, info->dwFileVersionLS};
}

}  // namespace

CallingProgram CurrentCallingProgram() {
  CallingProgram program;
  WCHAR path[260] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  program.path.assign(path, std::min<std::size_t>(n, std::size(path) - 1));
  DWORD handle = 0;
  if (const DWORD size = GetFileVersionInfoSizeW(program.path.c_str(), &handle); size != 0) {
    program.hasVersionResource = true;
    program.version = FixedFileVersion(program.path.c_str(), size, handle);
  }
  OSVERSIONINFOW os{};
  os.dwOSVersionInfoSize = sizeof(os);
  if (GetVersionExW(&os)) program.systemValue = AppFlagSystemValue(os.dwMajorVersion, os.dwMinorVersion);
  return program;
}

BOOL SetAppFlagWith(const PrinterDataReader& read, DriverDevmode* devmode) {
  if (devmode == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
  return SetAppFlagFor(CurrentCallingProgram(), read, *devmode);
}
