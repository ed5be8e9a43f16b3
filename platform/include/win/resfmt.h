// The binary forms of resources, shared by the resource compiler (tova_rc, a host tool built before
// the platform library: this file and resfmt.cpp use nothing but the standard library, the base
// types and the code page table of codepage/cp1252_table.h) and by the resource and version functions
// of the layer:
//   - the resource container ("TOVARES1"), linked into modules and written as data files;
//   - string-table blocks (RT_STRING) in the Win32 layout;
//   - the version block (VS_VERSIONINFO) and the walk that VerQueryValueW does over it;
//   - code page 1252 for 8-bit strings;
//   - finding the container section of an ELF file without loading it.
//
// Container layout (little-endian):
//   header, 24 bytes:
//     0  char[8] "TOVARES1"
//     8  u32 header size (24)
//     12 u32 total size of the container in bytes
//     16 u32 number of directory entries
//     20 u32 offset of the directory
//   directory entry, 20 bytes each:
//     0  u32 type: a number 1..0xFFFF, or 0x80000000 | offset of a name
//     4  u32 name: the same form
//     8  u16 language
//     10 u16 reserved, 0
//     12 u32 offset of the data (a multiple of 4; the writer aligns to 8)
//     16 u32 size of the data in bytes
//   name: u16 count of characters (1..kMaxNameLength), then that many UTF-16 units, no terminator.
// Every offset is from the start of the container.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tova/bytes.h"
#include "win/resources.h"
#include "win/version.h"

namespace tova::res {

// Little-endian loads come from tova/bytes.h (callers check the bounds).

// ---- container ----
inline constexpr char kContainerMagic[8] = {'T', 'O', 'V', 'A', 'R', 'E', 'S', '1'};
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kOffMagic = 0;
inline constexpr std::size_t kOffHeaderSize = 8;
inline constexpr std::size_t kOffTotalSize = 12;
inline constexpr std::size_t kOffCount = 16;
inline constexpr std::size_t kOffDirectory = 20;
inline constexpr std::size_t kDirEntrySize = 20;
inline constexpr std::size_t kDirOffType = 0;
inline constexpr std::size_t kDirOffName = 4;
inline constexpr std::size_t kDirOffLanguage = 8;
inline constexpr std::size_t kDirOffData = 12;
inline constexpr std::size_t kDirOffSize = 16;
inline constexpr std::uint32_t kNamedBit = 0x80000000u;
inline constexpr std::size_t kMaxNameLength = 256;
inline constexpr std::size_t kDataAlignment = 8;

// One resource of a parsed container; `data` points into the container's bytes.
struct ContainerEntry {
  ResourceId type;
  ResourceId name;
  WORD language = 0;
  const BYTE* data = nullptr;
  std::uint32_t size = 0;
};

// Encodes entries in a stable order (by type, name, language). Empty optional when two entries share
// type, name and language, a name is empty or too long, a number is 0, or the total exceeds 4 GiB.
std::optional<std::vector<BYTE>> EncodeContainer(std::span<const ResourceFileEntry> entries);
// True when the bytes begin with the container magic.
bool IsContainer(std::span<const BYTE> bytes);
// Size of the container that begins the bytes (its header's total), or 0 when the header is bad.
std::size_t ContainerSize(std::span<const BYTE> bytes);
// Parses and checks every offset and size; empty optional for anything malformed.
std::optional<std::vector<ContainerEntry>> ParseContainer(std::span<const BYTE> bytes);

// ---- string tables ----
// RT_STRING blocks (block number id / 16 + 1, 16 counted strings each) for ids 0..0xFFFF; texts
// longer than 0xFFFF units are cut. Empty texts are left out.
std::vector<ResourceFileEntry> BuildStringBlocks(std::span<const std::pair<UINT, std::u16string>> strings);
// String `index` (0..15) of a block: pointer to its first unit and its length, or nullopt when the
// block ends early. A length of 0 is an absent string.
struct BlockString {
  const BYTE* units = nullptr;  // little-endian UTF-16 units, not terminated
  std::size_t length = 0;
};
std::optional<BlockString> FindBlockString(std::span<const BYTE> block, unsigned index);

// ---- version block ----
std::vector<BYTE> BuildVersionBlock(const VersionSpec& spec);
// Checks a whole version block: every node inside its parent, keys terminated, the root named
// "VS_VERSION_INFO", a fixed part (when present) of 52 bytes with the signature. Returns the block's
// length (the root's wLength), or 0 when malformed or longer than the bytes.
std::size_t CheckVersionBlock(std::span<const BYTE> bytes);
// The value at a path ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904b0\CompanyName"),
// walking only inside `block`. Length is in characters for text values, else in bytes.
struct VersionValue {
  std::size_t offset = 0;  // of the value within the block
  std::size_t length = 0;
};
std::optional<VersionValue> QueryVersionValue(std::span<const BYTE> block, std::u16string_view path);

// ---- code page 1252 ----
char16_t Cp1252ToUnicode(unsigned char c);
// The byte of a character, or nullopt when 1252 has none.
std::optional<unsigned char> UnicodeToCp1252(char16_t c);
std::string Utf16ToCp1252(std::u16string_view s);  // "?" for what 1252 cannot hold

// ---- ELF ----
// The bytes of the named section of a 64-bit little-endian ELF file, or nullopt when the file is not
// such an ELF, has no such section, or a header points outside the file.
bool IsElf(std::span<const BYTE> bytes);
std::optional<std::span<const BYTE>> FindElfSection(std::span<const BYTE> file, std::string_view name);
// The section that holds a module's compiled container.
inline constexpr std::string_view kElfSectionName = "tova_rsrc";

}  // namespace tova::res
