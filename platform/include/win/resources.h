// Module resources: string tables, raw data, version information and (later) dialogs, menus, bitmaps
// and icons, found by module handle. Each module's resources are written as .rc text beside it,
// compiled at build time by tova_rc (tova_add_resources in cmake/Tova.cmake) into a container that is
// linked into the module and registered with its image when the image is loaded. A standalone
// container file ("TOVARES1") serves as a resource-only data file (LoadLibraryExW with
// LOAD_LIBRARY_AS_DATAFILE, the version functions).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/base.h"

// Resource result codes.
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;  // the image has no resources at all
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// A resource type or name is either a 16-bit number carried in the pointer value
// (MAKEINTRESOURCEW) or a pointer to a terminated name. "#123" names the number 123.
inline LPWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(id)); }
inline LPSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

inline constexpr WORD LANG_NEUTRAL = 0;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) { return WORD((sub << 10) | primary); }

// hModule null means the program itself. FindResourceW takes the name before the type,
// FindResourceExW the type first. Both fail with ERROR_RESOURCE_DATA_NOT_FOUND when the module has no
// resources, ERROR_RESOURCE_TYPE_NOT_FOUND / _NAME_NOT_FOUND when the type or name is missing.
// FindResourceExW prefers the given language, then neutral, then any language of that name.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's handle is its data's address: it stays valid as long as the module stays loaded.
// Null with ERROR_INVALID_HANDLE when hResInfo is no resource of the module.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
// 0 with ERROR_INVALID_HANDLE when hResInfo is no resource of the module.
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Resources are never released one by one; always FALSE, as on the NT family.
BOOL FreeResource(HGLOBAL hResData);

// String uID of the module's string table (block uID / 16 + 1, entry uID % 16).
// cchBufferMax > 0: copies at most cchBufferMax - 1 characters, terminates, returns the count copied;
// a missing or empty string gives 0 and an empty buffer (last error ERROR_RESOURCE_NAME_NOT_FOUND or
// the module's lookup error).
// cchBufferMax == 0: lpBuffer receives a read-only pointer to the string inside the resource (NOT
// terminated) and the result is its length.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// As LoadStringW with cchBufferMax > 0, converted to code page 1252 ("?" for what it cannot hold);
// cchBufferMax counts bytes. A buffer size of 0 copies nothing and returns 0.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

namespace tova {

// A resource type or name in our own containers: the number when `name` is empty, else the name.
struct ResourceId {
  WORD id = 0;
  std::u16string name;

  static ResourceId Number(WORD id) { return {id, {}}; }
  static ResourceId Named(std::u16string name) { return {0, std::move(name)}; }
  bool IsNumber() const { return name.empty(); }
  friend bool operator==(const ResourceId&, const ResourceId&) = default;
};

// One resource of a container.
struct ResourceFileEntry {
  ResourceId type;
  ResourceId name;
  WORD language = LANG_NEUTRAL;
  std::vector<BYTE> data;
};

// The string-table resources (RT_STRING, blocks of 16 in the Win32 layout) holding the given strings.
// Empty texts are left out, as a string table cannot tell them from missing ones.
std::vector<ResourceFileEntry> StringTableResources(std::span<const std::pair<UINT, std::u16string>> strings);

// Writes a container file at a Windows path of the machine (folders are created). Any file holding a
// container, whatever its name (a stand-in "WINWORD.EXE"), is a resource-only data file for
// LoadLibraryExW and the version functions. FALSE with last error on failure.
BOOL WriteResourceFile(std::u16string_view windowsPath, std::span<const ResourceFileEntry> entries);

// Used by the code that tova_rc generates: registers the compiled container of the image (executable
// or shared object) that holds `container`, for as long as that image stays loaded. An image has at
// most one resource set; a second registration for the same image is ignored.
class ResourceImageRegistration {
 public:
  ResourceImageRegistration(const unsigned char* container, std::size_t size) noexcept;
  ~ResourceImageRegistration();
  ResourceImageRegistration(const ResourceImageRegistration&) = delete;
  ResourceImageRegistration& operator=(const ResourceImageRegistration&) = delete;

 private:
  const void* key_ = nullptr;
};

}  // namespace tova
