// FindResource, LoadResource, LoadString and container files.
#include <fstream>

#include "tova/platform/resources_sets.h"
#include "win/machine.h"
#include "win/resfmt.h"
#include "win/resources.h"

using tova::Fail;
using tova::res::ResourceSet;

namespace {

const tova::res::Resource* Lookup(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  auto t = tova::res::MakeQuery(type);
  auto n = tova::res::MakeQuery(name);
  if (!t || !n) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  auto set = tova::res::SetOf(module);
  if (!set) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, nullptr);
  DWORD error = 0;
  const auto* r = set->Find(*t, *n, language, error);
  if (!r) return Fail(error, nullptr);
  return r;
}

// The string's units inside its block, or nullopt (last error set) when it is missing.
std::optional<tova::res::BlockString> FindString(HINSTANCE module, UINT id) {
  if (id > 0xFFFF) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, std::nullopt);
  const auto* r = Lookup(module, RT_STRING, MAKEINTRESOURCEW(WORD(id / 16 + 1)), LANG_NEUTRAL);
  if (!r) return std::nullopt;
  auto s = tova::res::FindBlockString({r->data, r->size}, id % 16);
  if (!s || s->length == 0) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, std::nullopt);
  return s;
}

}  // namespace

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  return const_cast<tova::res::Resource*>(Lookup(hModule, lpType, lpName, LANG_NEUTRAL));
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
  return const_cast<tova::res::Resource*>(Lookup(hModule, lpType, lpName, wLanguage));
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  if (!tova::res::SetOwning(hModule, hResInfo)) return Fail(ERROR_INVALID_HANDLE, HGLOBAL(nullptr));
  return const_cast<BYTE*>(static_cast<const tova::res::Resource*>(hResInfo)->data);
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  if (!tova::res::SetOwning(hModule, hResInfo)) return Fail(ERROR_INVALID_HANDLE, DWORD(0));
  return static_cast<const tova::res::Resource*>(hResInfo)->size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) return Fail(ERROR_INVALID_PARAMETER, 0);
  auto s = FindString(hInstance, uID);
  if (cchBufferMax == 0) {
    // The read-only form: a pointer to the string inside the resource, not terminated.
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = s ? reinterpret_cast<LPCWSTR>(s->units) : nullptr;
    return s ? int(s->length) : 0;
  }
  std::size_t n = s ? std::min<std::size_t>(s->length, std::size_t(cchBufferMax) - 1) : 0;
  for (std::size_t i = 0; i < n; ++i) lpBuffer[i] = WCHAR(tova::LoadLe16(s->units + 2 * i));
  lpBuffer[n] = 0;
  return int(n);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) return Fail(ERROR_INVALID_PARAMETER, 0);
  if (cchBufferMax == 0) return 0;
  auto s = FindString(hInstance, uID);
  std::size_t n = s ? std::min<std::size_t>(s->length, std::size_t(cchBufferMax) - 1) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = tova::res::UnicodeToCp1252(char16_t(tova::LoadLe16(s->units + 2 * i)));
    lpBuffer[i] = static_cast<char>(c ? *c : '?');
  }
  lpBuffer[n] = 0;
  return int(n);
}

namespace tova {

BOOL WriteResourceFile(std::u16string_view windowsPath, std::span<const ResourceFileEntry> entries) {
  if (windowsPath.empty()) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  auto bytes = res::EncodeContainer(entries);
  if (!bytes) return Fail(ERROR_INVALID_DATA, FALSE);
  auto path = machine::MapPath(windowsPath);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::remove(path, ec);  // never write through an installed link
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  out.close();
  if (!out) return Fail(ERROR_WRITE_FAULT, FALSE);
  return TRUE;
}

}  // namespace tova
