// The binary forms of resources, shared by the resource compiler (tova_rc, a host tool built before
// the platform library: this file and resfmt.cpp use nothing but the standard library, the base
// types and the code page table of codepage/cp1252_table.h) and by the resource and version functions
// of the layer:
//   - the resource container ("TOVARES1"), linked into modules and written as data files;
//   - string-table blocks (RT_STRING) in the Win32 layout;
//   - the version block (VS_VERSIONINFO) and the walk that VerQueryValueW does over it;
//   - dialog templates, menu templates and accelerator tables in their Win32 layouts (records and
//     writers here; the layer's checked readers are in tova/platform/resources_forms.h);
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

// ---- dialog templates ----
// Two layouts, little-endian, every item beginning on a 4-byte boundary counted from the template's start:
//   classic (DLGTEMPLATE): u32 style, u32 extended style, u16 item count, i16 x, y, cx, cy (18 bytes);
//     items (DLGITEMTEMPLATE): u32 style, u32 extended style, i16 x, y, cx, cy, u16 id (18 bytes).
//   extended (DLGTEMPLATEEX): u16 version 1, u16 signature 0xFFFF, u32 help id, u32 extended style,
//     u32 style, u16 item count, i16 x, y, cx, cy (26 bytes); items (DLGITEMTEMPLATEEX): u32 help id,
//     u32 extended style, u32 style, i16 x, y, cx, cy, u32 id (24 bytes).
// After the header: menu, class (each a name or an ordinal, below), title (a terminated string); with
// DS_SETFONT in the style the font: u16 point size, in the extended form u16 weight, u8 italic, u8 character
// set; then a terminated face name. After an item's fixed part: class, text (name or ordinal), then u16 size of
// the creation data and the data: in the classic form the size counts itself (0 when there is none), in
// the extended form it counts the bytes that follow.
// A name or an ordinal: u16 0 (none), u16 0xFFFF and a u16 ordinal, or a terminated UTF-16 name.
inline constexpr WORD kDialogExVersion = 1;
inline constexpr WORD kDialogExSignature = 0xFFFF;
inline constexpr std::size_t kDialogHeaderSize = 18;
inline constexpr std::size_t kDialogExHeaderSize = 26;
inline constexpr std::size_t kDialogItemSize = 18;
inline constexpr std::size_t kDialogExItemSize = 24;
inline constexpr DWORD kDialogSetFont = 0x40;  // DS_SETFONT (DS_SHELLFONT includes it)
inline constexpr WORD kOrdinalMark = 0xFFFF;
// Ordinals of the predefined control classes.
inline constexpr WORD kClassButton = 0x80;
inline constexpr WORD kClassEdit = 0x81;
inline constexpr WORD kClassStatic = 0x82;
inline constexpr WORD kClassListBox = 0x83;
inline constexpr WORD kClassScrollBar = 0x84;
inline constexpr WORD kClassComboBox = 0x85;

struct NameOrOrdinal {
  std::optional<WORD> ordinal;  // when set, the ordinal; else `name` (empty: none)
  std::u16string name;

  static NameOrOrdinal Ordinal(WORD v) { return {v, {}}; }
  static NameOrOrdinal Name(std::u16string n) { return {std::nullopt, std::move(n)}; }
  bool IsNone() const { return !ordinal && name.empty(); }
  friend bool operator==(const NameOrOrdinal&, const NameOrOrdinal&) = default;
};

struct DialogFont {
  WORD pointSize = 0;
  WORD weight = 0;   // extended form only
  BYTE italic = 0;   // extended form only
  BYTE charset = 0;  // extended form only
  std::u16string face;
  friend bool operator==(const DialogFont&, const DialogFont&) = default;
};

struct DialogItem {
  DWORD helpId = 0;  // extended form only
  DWORD exStyle = 0;
  DWORD style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;  // the classic form holds the low 16 bits
  NameOrOrdinal windowClass;
  NameOrOrdinal text;
  std::vector<BYTE> creationData;
  friend bool operator==(const DialogItem&, const DialogItem&) = default;
};

struct DialogTemplate {
  bool extended = false;
  DWORD helpId = 0;  // extended form only
  DWORD exStyle = 0;
  DWORD style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  NameOrOrdinal menu;
  NameOrOrdinal windowClass;
  std::u16string title;
  std::optional<DialogFont> font;  // present exactly when the style holds DS_SETFONT
  std::vector<DialogItem> items;
  friend bool operator==(const DialogTemplate&, const DialogTemplate&) = default;
};

// The template's bytes. Texts must not hold U+0000; a font is written when the style holds
// DS_SETFONT (an absent one as size 0 and an empty face). Empty optional when there are more than
// 65535 items or an item's creation data does not fit its u16 size.
std::optional<std::vector<BYTE>> EncodeDialogTemplate(const DialogTemplate& dialog);

// ---- menu templates ----
// Classic (MENUITEMTEMPLATEHEADER): u16 version 0, u16 offset 0; then the items, each u16 flags
// (MF_*), for an item that is no pop-up a u16 id, then the terminated text; a pop-up's items follow it,
// and the last item of each level carries MF_END; a separator is an item with flags 0, id 0 and an empty
// text.
// Extended (MENUEX_TEMPLATE_HEADER): u16 version 1, u16 offset 4 (from its own end to the first item),
// u32 help id; then the items on 4-byte boundaries: u32 type (MFT_*), u32 state (MFS_*), u32 id, u16
// flags (0x01 pop-up, 0x80 last of its level), the terminated text padded to 4 bytes, and for a pop-up
// a u32 help id followed by its items.
inline constexpr WORD kMenuPopup = 0x0010;  // MF_POPUP
inline constexpr WORD kMenuEnd = 0x0080;    // MF_END
inline constexpr WORD kMenuExVersion = 1;
inline constexpr WORD kMenuExOffset = 4;
inline constexpr WORD kMenuExPopup = 0x01;
inline constexpr WORD kMenuExLast = 0x80;
// Pop-ups nest at most this deep (the readers refuse deeper templates).
inline constexpr int kMaxMenuDepth = 16;

struct MenuItem {
  bool popup = false;
  DWORD type = 0;   // classic form: the u16 flags without MF_POPUP and MF_END
  DWORD state = 0;  // extended form only
  DWORD id = 0;     // classic form: none for pop-ups, 16 bits for items
  std::u16string text;
  DWORD helpId = 0;  // extended pop-ups only
  std::vector<MenuItem> children;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct MenuTemplate {
  bool extended = false;
  DWORD helpId = 0;  // extended form only
  std::vector<MenuItem> items;
  friend bool operator==(const MenuTemplate&, const MenuTemplate&) = default;
};

// The template's bytes; empty optional when a pop-up has no items, pop-ups nest deeper than
// kMaxMenuDepth, or a text holds U+0000.
std::optional<std::vector<BYTE>> EncodeMenuTemplate(const MenuTemplate& menu);

// ---- accelerator tables ----
// Entries of 8 bytes: u16 flags (FVIRTKEY 0x01, FNOINVERT 0x02, FSHIFT 0x04, FCONTROL 0x08, FALT 0x10;
// 0x80 marks the last entry), u16 key (a virtual key or a character), u16 command, u16 padding 0.
inline constexpr std::size_t kAccelEntrySize = 8;
inline constexpr WORD kAccelVirtKey = 0x01;
inline constexpr WORD kAccelNoInvert = 0x02;
inline constexpr WORD kAccelShift = 0x04;
inline constexpr WORD kAccelControl = 0x08;
inline constexpr WORD kAccelAlt = 0x10;
inline constexpr WORD kAccelLast = 0x80;

struct Accelerator {
  WORD flags = 0;  // without kAccelLast
  WORD key = 0;
  WORD command = 0;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// The table's bytes; empty optional for an empty table (nothing could mark its end).
std::optional<std::vector<BYTE>> EncodeAccelerators(std::span<const Accelerator> table);

// ---- bitmaps and icons ----
// RT_BITMAP holds a packed DIB: BITMAPINFOHEADER (40 bytes), the colour table (BGR0 quads), the rows
// bottom-up, each padded to 4 bytes. RT_ICON holds one image: the same header with twice the height,
// the colour rows, then the 1-bit AND mask rows. RT_GROUP_ICON: u16 0, u16 type 1, u16 count, then per
// image 14 bytes: u8 width, u8 height (0 for 256), u8 colour count (0 from 8 bits up), u8 0, u16
// planes, u16 bits per pixel, u32 size of the image resource, u16 its RT_ICON id.
inline constexpr std::size_t kBitmapInfoHeaderSize = 40;
inline constexpr std::size_t kBitmapCoreHeaderSize = 12;
inline constexpr std::size_t kGroupIconHeaderSize = 6;
inline constexpr std::size_t kGroupIconEntrySize = 14;
inline constexpr WORD kGroupIconType = 1;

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
