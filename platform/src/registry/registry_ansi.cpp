// The 8-bit (code page 1252) forms of the registry calls, as the Windows 95/98/Me builds use them.
#include <cstring>
#include <optional>

#include "tova/platform/registry_access.h"
#include "win/codepage.h"

namespace tova::registry {

// Wraps the registry calls for callers that use code page 1252. Names are converted in both
// directions; value data is converted when its type is a text type and passed through as raw bytes
// otherwise. Opening, creating, setting and deleting convert their input and call the wide forms.
// Calls that return names or data go to QueryValue, EnumKeyAt and EnumValueAt instead, because
// lengths must be measured after conversion to 8 bits.
bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<BYTE> AnsiBytes(std::span<const BYTE> utf16) {
  std::string ansi = codepage::ToAnsi(UnitsOf(utf16));
  return std::vector<BYTE>(ansi.begin(), ansi.end());
}

std::vector<BYTE> WideBytes(std::span<const BYTE> ansi) {
  // The view carries an explicit length, so the zeros between the strings of a REG_MULTI_SZ are
  // part of the input and do not end it.
  auto text = codepage::FromAnsi(std::string_view(reinterpret_cast<const char*>(ansi.data()), ansi.size()));
  return TextBytes(text, false);
}

}  // namespace tova::registry

namespace {

using tova::codepage::FromAnsi;
using tova::codepage::ToAnsi;
using tova::registry::AnsiBytes;
using tova::registry::IsText;

// Null stays null, so "no subkey" and "default value" keep their meaning.
std::optional<std::u16string> Wide(LPCSTR s) {
  if (!s) return std::nullopt;
  return FromAnsi(s);
}
// The pointer lives as long as the optional, so callers keep the result of Wide in a named local
// until the wide call returns.
LPCWSTR Ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

// Value data as the 8-bit forms hand it out: texts in code page 1252.
LONG Deliver(DWORD type, const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size) {
  // Converts before measuring, so that both a size query and ERROR_MORE_DATA report the 8-bit
  // length and not the UTF-16 one.
  return tova::registry::DeliverData(IsText(type) ? AnsiBytes(bytes) : bytes, data, size);
}

LONG DeliverName(const std::u16string& text, LPSTR name, LPDWORD chars) {
  std::string ansi = ToAnsi(text);
  // Callers have already rejected null pointers. The terminator must fit too: 5 characters need
  // *chars of at least 6.
  if (*chars <= ansi.size()) return ERROR_MORE_DATA;
  std::memcpy(name, ansi.data(), ansi.size());
  name[ansi.size()] = 0;
  *chars = DWORD(ansi.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  auto sub = Wide(subKey);
  return RegOpenKeyExW(key, Ptr(sub), options, desired, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result, LPDWORD disposition) {
  auto sub = Wide(subKey);
  // The class name is dropped, as the wide form ignores it.
  return RegCreateKeyExW(key, Ptr(sub), reserved, nullptr, options, desired, securityAttributes, result, disposition);
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  // Checked here because this path does not go through RegQueryValueExW.
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  auto valueName = Wide(name);
  DWORD t;
  std::vector<BYTE> bytes;
  // A null name and an empty one both mean the default value.
  LONG rc = tova::registry::QueryValue(key, valueName ? *valueName : std::u16string(), &t, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = t;
  return Deliver(t, bytes, data, size);
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  // Must come before the conversion, which would read `size` bytes from the null pointer.
  if (!data && size) return ERROR_NOACCESS;
  auto valueName = Wide(name);
  if (!IsText(type)) return RegSetValueExW(key, Ptr(valueName), reserved, type, data, size);
  auto bytes = tova::registry::WideBytes(std::span<const BYTE>(data, size));
  // Hands on the converted length, since `size` counts the 8-bit input.
  return RegSetValueExW(key, Ptr(valueName), reserved, type, bytes.data(), DWORD(bytes.size()));
}

LONG RegDeleteValueA(HKEY key, LPCSTR name) {
  auto valueName = Wide(name);
  return RegDeleteValueW(key, Ptr(valueName));
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  auto sub = Wide(subKey);
  // A null subkey stays null, so the wide form still refuses it.
  return RegDeleteKeyW(key, Ptr(sub));
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD classChars, PFILETIME lastWriteTime) {
  if (reserved || !name || !nameChars) return ERROR_INVALID_PARAMETER;
  std::u16string text;
  ULONGLONG written = 0;
  LONG rc = tova::registry::EnumKeyAt(key, index, &text, &written);
  if (rc != ERROR_SUCCESS) return rc;
  rc = DeliverName(text, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  // No class names are stored, so the class is empty here as in the wide form.
  if (keyClass && classChars && *classChars) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  if (lastWriteTime) *lastWriteTime = {DWORD(written), DWORD(written >> 32)};
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD size) {
  if (reserved || !name || !nameChars || (data && !size)) return ERROR_INVALID_PARAMETER;
  std::u16string text;
  DWORD t;
  std::vector<BYTE> bytes;
  LONG rc = tova::registry::EnumValueAt(key, index, &text, &t, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  rc = DeliverName(text, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = t;
  // Name and type are already written if the data does not fit.
  return Deliver(t, bytes, data, size);
}
