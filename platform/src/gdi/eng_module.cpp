// Engine modules: a file loaded read-only into memory; its bytes are the mapped view, read on the
// first EngMapModule (a driver loads its own module, megabytes, at every enable, for its resources).
#include <fstream>
#include <iterator>
#include <vector>

#include "win/machine.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/text.h"
#include "win/winddi.h"

namespace {
struct EngineModule {
  std::u16string path;
  std::vector<BYTE> bytes;
  bool read = false;
  HMODULE resources = nullptr;  // the same file opened for its resources, on first use
};
}  // namespace

HANDLE EngLoadModule(LPCWSTR windowsPath) {
  if (!windowsPath || !*windowsPath) return tova::Fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
  if (!std::ifstream(tova::machine::MapPath(windowsPath), std::ios::binary))
    return tova::Fail(ERROR_FILE_NOT_FOUND, HANDLE(nullptr));
  if (tova::fault::AllocationShouldFail()) return tova::Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
  return new EngineModule{windowsPath, {}};
}

PVOID EngMapModule(HANDLE h, ULONG* size) {
  if (!h) return tova::Fail(ERROR_INVALID_HANDLE, PVOID(nullptr));
  auto* m = static_cast<EngineModule*>(h);
  if (!m->read) {
    // One read of the whole file.
    m->read = true;
    std::ifstream in(tova::machine::MapPath(m->path), std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in ? std::streamoff(in.tellg()) : 0;
    in.seekg(0, std::ios::beg);
    if (length > 0) {
      m->bytes.resize(std::size_t(length));
      in.read(reinterpret_cast<char*>(m->bytes.data()), length);
      m->bytes.resize(std::size_t(in.gcount()));
    }
  }
  if (size) *size = ULONG(m->bytes.size());
  return m->bytes.empty() ? nullptr : m->bytes.data();
}

HMODULE tova::gdi::EngModuleResources(HANDLE h) {
  if (!h) return nullptr;
  auto* m = static_cast<EngineModule*>(h);
  if (!m->resources) m->resources = LoadLibraryExW(m->path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  return m->resources;
}

PVOID EngFindResource(HANDLE h, int iName, int iType, ULONG* size) {
  if (size) *size = 0;
  if (!h) return tova::Fail(ERROR_INVALID_HANDLE, PVOID(nullptr));
  auto* m = static_cast<EngineModule*>(h);
  if (!tova::gdi::EngModuleResources(h)) return nullptr;
  HRSRC found = FindResourceW(m->resources, MAKEINTRESOURCEW(iName), MAKEINTRESOURCEW(iType));
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(m->resources, found);
  if (!loaded) return nullptr;
  if (size) *size = SizeofResource(m->resources, found);
  return LockResource(loaded);
}

void EngFreeModule(HANDLE h) {
  auto* m = static_cast<EngineModule*>(h);
  if (m && m->resources) FreeLibrary(m->resources);
  delete m;
}
