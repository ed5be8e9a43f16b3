// Typed registry access for the layer's own areas (locale, net, spooler, the 8-bit forms): whole
// values as byte vectors, texts as UTF-16, an owning key handle, and how the registry limits and
// compares names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/registry.h"

namespace tova::registry {

inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;

// Name comparison key: upper case of ASCII and Latin-1 letters, as UTF-8.
std::string Fold(std::u16string_view name);

// Whole-value access through a key handle, with the access checks of the Win32 calls.
LONG QueryValue(HKEY key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data);
LONG EnumValueAt(HKEY key, DWORD index, std::u16string* name, DWORD* type, std::vector<BYTE>* data);
LONG EnumKeyAt(HKEY key, DWORD index, std::u16string* name, ULONGLONG* written);

// Copies whole value data out under the size-query protocol of RegQueryValueEx.
LONG DeliverData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size);

// UTF-16LE bytes of a text, with its terminating zero when `terminate`.
std::vector<BYTE> TextBytes(std::u16string_view text, bool terminate = true);
// Every UTF-16LE unit of the bytes, zeros included (an odd last byte is ignored).
std::u16string UnitsOf(std::span<const BYTE> bytes);
// The text held in UTF-16LE bytes, up to the first zero (an odd last byte is ignored).
std::u16string TextOf(std::span<const BYTE> bytes);
// The texts of a REG_MULTI_SZ block.
std::vector<std::u16string> MultiTextOf(std::span<const BYTE> bytes);
std::vector<BYTE> MultiTextBytes(const std::vector<std::u16string>& texts);

// The 8-bit (code page 1252) forms of value data: text types are converted, zeros included.
bool IsText(DWORD type);
std::vector<BYTE> AnsiBytes(std::span<const BYTE> utf16);
std::vector<BYTE> WideBytes(std::span<const BYTE> ansi);

// An open key, closed when the object goes.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY key) : key_(key) {}
  ~Key() { Close(); }
  Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      Close();
      key_ = other.key_;
      other.key_ = nullptr;
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Open or create `path` below `root`; the result code comes back, *this holds the key.
  LONG Open(HKEY root, std::u16string_view path, REGSAM access);
  LONG Create(HKEY root, std::u16string_view path, REGSAM access);
  void Close();
  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

  std::optional<std::u16string> String(std::u16string_view name) const;
  std::optional<DWORD> Dword(std::u16string_view name) const;
  std::optional<std::vector<BYTE>> Binary(std::u16string_view name) const;
  LONG SetString(std::u16string_view name, std::u16string_view value, DWORD type = REG_SZ) const;
  LONG SetDword(std::u16string_view name, DWORD value) const;
  LONG SetBinary(std::u16string_view name, std::span<const BYTE> value, DWORD type = REG_BINARY) const;
  // Names of the subkeys / values in enumeration order.
  std::vector<std::u16string> SubKeys() const;
  std::vector<std::u16string> ValueNames() const;

 private:
  HKEY key_ = nullptr;
};

std::vector<std::u16string> SubKeyNames(HKEY key);
std::vector<std::u16string> ValueNamesOf(HKEY key);

// Copies every value and subkey of `from` into `to` (which exists).
LONG CopyTree(HKEY from, HKEY to);

}  // namespace tova::registry
