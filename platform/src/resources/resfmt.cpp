// The binary forms of resources: container, string blocks, version block, code page 1252, ELF section.
#include "win/resfmt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tova/platform/codepage_cp1252.h"

namespace tova::res {
namespace {

// Upper case of ASCII and Latin-1 letters; resource names and version keys compare without case.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // 0xF7 is the division sign, which has no case. 0xDF and 0xFF stay as they are because their
  // upper case lies outside Latin-1. For example, 0xE9 becomes 0xC9.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool SameId(const ResourceId& a, const ResourceId& b) {
  if (a.IsNumber() != b.IsNumber()) return false;
  return a.IsNumber() ? a.id == b.id : SameName(a.name, b.name);
}

// Numbers first (ascending), then names (folded, then as written).
bool IdLess(const ResourceId& a, const ResourceId& b) {
  if (a.IsNumber() != b.IsNumber()) return a.IsNumber();
  if (a.IsNumber()) return a.id < b.id;
  std::u16string fa(a.name), fb(b.name);
  for (auto& c : fa) c = Fold(c);
  for (auto& c : fb) c = Fold(c);
  if (fa != fb) return fa < fb;
  return a.name < b.name;
}

// Number 0 is refused here because ReadId refuses it on the way back in.
bool ValidId(const ResourceId& id) {
  if (id.IsNumber()) return id.id != 0;
  return id.name.size() <= kMaxNameLength;
}

// Rounds up to a multiple of a: Align(13, 4) is 16 and Align(16, 4) stays 16.
constexpr std::size_t Align(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

void AppendUnits(std::vector<BYTE>& out, std::u16string_view s) {
  for (char16_t c : s) PutLe16(out, c);
}

// Alignment is counted from the start of out, not from a memory address, so stored offsets come
// out aligned.
void PadTo(std::vector<BYTE>& out, std::size_t alignment) {
  while (out.size() % alignment) out.push_back(0);
}

}  // namespace

// ---------------------------------------------------------------- container

std::optional<std::vector<BYTE>> EncodeContainer(std::span<const ResourceFileEntry> entries) {
  // Pointers are sorted instead of entries, so no resource data is copied or moved before it is
  // written.
  std::vector<const ResourceFileEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) {
    if (!ValidId(e.type) || !ValidId(e.name)) return std::nullopt;
    order.push_back(&e);
  }
  // SameId is asked before IdLess because IdLess separates names that differ only in case. With
  // IdLess alone, "Icon" and "ICON" in the same language could end up apart, with other languages
  // between them, and the neighbour check below would miss the duplicate.
  std::stable_sort(order.begin(), order.end(), [](const ResourceFileEntry* a, const ResourceFileEntry* b) {
    if (!SameId(a->type, b->type)) return IdLess(a->type, b->type);
    if (!SameId(a->name, b->name)) return IdLess(a->name, b->name);
    return a->language < b->language;
  });
  // Equal keys are neighbours after the sort, so one pass finds a duplicate. It refuses the whole
  // container, since a lookup could not tell the two apart.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto& a = *order[i - 1];
    const auto& b = *order[i];
    if (SameId(a.type, b.type) && SameId(a.name, b.name) && a.language == b.language) return std::nullopt;
  }

  // Header and directory are reserved as zeros first. Names and data are appended behind them, and
  // the directory fields are filled in as the offsets become known.
  std::vector<BYTE> out(kHeaderSize + order.size() * kDirEntrySize, 0);
  std::memcpy(out.data() + kOffMagic, kContainerMagic, sizeof kContainerMagic);
  StoreLe32(out.data() + kOffHeaderSize, std::uint32_t(kHeaderSize));
  StoreLe32(out.data() + kOffCount, std::uint32_t(order.size()));
  StoreLe32(out.data() + kOffDirectory, std::uint32_t(kHeaderSize));

  // Yields the directory field for an id: the number itself, or kNamedBit with the offset of a
  // string stored as a 16-bit length and its units. A name written at offset 0x60 gives kNamedBit
  // | 0x60. The padding to 2 is needed because ReadId refuses odd offsets.
  auto putId = [&](const ResourceId& id) -> std::uint32_t {
    if (id.IsNumber()) return id.id;
    PadTo(out, 2);
    auto at = std::uint32_t(out.size());
    PutLe16(out, std::uint16_t(id.name.size()));
    AppendUnits(out, id.name);
    return kNamedBit | at;
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t dir = kHeaderSize + i * kDirEntrySize;
    // Both ids are written before out.data() is taken: putId appends to out, which may move its
    // buffer and leave an earlier pointer dangling.
    std::uint32_t type = putId(order[i]->type);
    std::uint32_t name = putId(order[i]->name);
    StoreLe32(out.data() + dir + kDirOffType, type);
    StoreLe32(out.data() + dir + kDirOffName, name);
    StoreLe16(out.data() + dir + kDirOffLanguage, order[i]->language);
  }
  // Data goes in a second pass, so the names lie together between the directory and the first data
  // block.
  for (std::size_t i = 0; i < order.size(); ++i) {
    PadTo(out, kDataAlignment);
    std::size_t dir = kHeaderSize + i * kDirEntrySize;
    const auto& data = order[i]->data;
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    StoreLe32(out.data() + dir + kDirOffData, std::uint32_t(out.size()));
    StoreLe32(out.data() + dir + kDirOffSize, std::uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Checked after each append, so the offset stored for the next entry is known to fit in 32
    // bits, apart from its padding; the final check below covers the padded total.
    if (out.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  PadTo(out, kDataAlignment);
  if (out.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The total can be stored only now; it includes the trailing padding, and ContainerSize relies
  // on it to find the end.
  StoreLe32(out.data() + kOffTotalSize, std::uint32_t(out.size()));
  return out;
}

bool IsContainer(std::span<const BYTE> bytes) {
  return bytes.size() >= sizeof kContainerMagic &&
         std::memcmp(bytes.data(), kContainerMagic, sizeof kContainerMagic) == 0;
}

// Returns 0 unless the complete container is present. Bytes behind it are allowed: with a valid
// header and a stored total of 400, a 512-byte span gives 400 and a 300-byte span gives 0.
std::size_t ContainerSize(std::span<const BYTE> bytes) {
  if (bytes.size() < kHeaderSize || !IsContainer(bytes)) return 0;
  std::size_t header = LoadLe32(bytes.data() + kOffHeaderSize);
  std::size_t total = LoadLe32(bytes.data() + kOffTotalSize);
  if (header < kHeaderSize || total < header || total > bytes.size()) return 0;
  return total;
}

namespace {

// Reverses putId. The span must already be cut to the container's total size, so that a name
// cannot reach into bytes behind the container.
std::optional<ResourceId> ReadId(std::span<const BYTE> c, std::uint32_t v) {
  if (!(v & kNamedBit)) {
    if (v == 0 || v > 0xFFFF) return std::nullopt;
    return ResourceId::Number(WORD(v));
  }
  std::size_t at = v & ~kNamedBit;
  if (at % 2 || at + 2 > c.size()) return std::nullopt;
  std::size_t n = LoadLe16(c.data() + at);
  // The length is read only after its own two bytes are known to be inside; then the units it
  // announces are checked against the end before the string is allocated.
  if (n == 0 || n > kMaxNameLength || at + 2 + 2 * n > c.size()) return std::nullopt;
  std::u16string name(n, u'\0');
  for (std::size_t i = 0; i < n; ++i) {
    name[i] = char16_t(LoadLe16(c.data() + at + 2 + 2 * i));
    if (name[i] == 0) return std::nullopt;
  }
  return ResourceId::Named(std::move(name));
}

}  // namespace

// One bad entry refuses the whole container. The returned data pointers lead into bytes, so the
// caller keeps those bytes alive while the entries are in use; the names are copies.
std::optional<std::vector<ContainerEntry>> ParseContainer(std::span<const BYTE> bytes) {
  std::size_t total = ContainerSize(bytes);
  if (total == 0) return std::nullopt;
  auto c = bytes.first(total);
  std::size_t header = LoadLe32(c.data() + kOffHeaderSize);
  std::size_t count = LoadLe32(c.data() + kOffCount);
  std::size_t dir = LoadLe32(c.data() + kOffDirectory);
  // Dividing the space left by the entry size bounds count without a product that could wrap, and
  // it keeps reserve below from asking for more entries than the bytes can hold.
  if (dir < header || dir > total || count > (total - dir) / kDirEntrySize) return std::nullopt;

  std::vector<ContainerEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* d = c.data() + dir + i * kDirEntrySize;
    auto type = ReadId(c, LoadLe32(d + kDirOffType));
    auto name = ReadId(c, LoadLe32(d + kDirOffName));
    std::size_t offset = LoadLe32(d + kDirOffData);
    std::size_t size = LoadLe32(d + kDirOffSize);
    // offset is compared with total before the subtraction, which would wrap otherwise. With a
    // total of 100 and an offset of 96, size 4 passes and size 5 is refused.
    if (!type || !name || offset % 4 || offset > total || size > total - offset) return std::nullopt;
    entries.push_back(
        {std::move(*type), std::move(*name), LoadLe16(d + kDirOffLanguage), c.data() + offset, std::uint32_t(size)});
  }
  return entries;
}

// ---------------------------------------------------------------- string tables

std::vector<ResourceFileEntry> BuildStringBlocks(std::span<const std::pair<UINT, std::u16string>> strings) {
  // Block number -> its 16 texts.
  std::vector<std::pair<WORD, std::array<std::u16string, 16>>> blocks;
  for (const auto& [id, text] : strings) {
    // An empty text can be dropped because a slot without text is written with length zero anyway.
    if (id > 0xFFFF || text.empty()) continue;
    // Block numbers start at 1 and the remainder picks the slot: id 35 goes to block 35 / 16 + 1 =
    // 3, slot 35 % 16 = 3.
    WORD block = WORD(id / 16 + 1);
    auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == block; });
    if (it == blocks.end()) {
      blocks.push_back({block, {}});
      it = blocks.end() - 1;
    }
    // A repeated id overwrites the earlier text. The cut keeps the length within its 16-bit
    // prefix.
    it->second[id % 16] = text.substr(0, 0xFFFF);
  }
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResourceFileEntry> out;
  for (const auto& [block, texts] : blocks) {
    ResourceFileEntry e{ResourceId::Number(6), ResourceId::Number(block), LANG_NEUTRAL, {}};
    // Slots carry no index of their own, so all 16 are written, the unused ones as a zero length;
    // FindBlockString counts its way to the wanted one.
    for (const auto& t : texts) {
      PutLe16(e.data, std::uint16_t(t.size()));
      AppendUnits(e.data, t);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Steps over the earlier strings by their length prefixes. With lengths 3, 0 and 5, index 2 moves
// from offset 0 to 8 to 10 and returns the 5 units at offset 12. An empty slot yields length 0,
// not nullopt. The result points into block and has no terminator.
std::optional<BlockString> FindBlockString(std::span<const BYTE> block, unsigned index) {
  if (index > 15) return std::nullopt;
  std::size_t at = 0;
  for (unsigned i = 0;; ++i) {
    if (at + 2 > block.size()) return std::nullopt;
    std::size_t n = LoadLe16(block.data() + at);
    // The check above proves at + 2 <= size, so this subtraction cannot wrap.
    if (2 * n > block.size() - at - 2) return std::nullopt;
    if (i == index) return BlockString{block.data() + at + 2, n};
    at += 2 + 2 * n;
  }
}

// ---------------------------------------------------------------- version block

namespace {

constexpr std::u16string_view kRootKey = u"VS_VERSION_INFO";
// Thirteen 32-bit values, as written by BuildVersionBlock: 13 * 4 = 52.
constexpr std::size_t kFixedInfoSize = 52;
// Bounds both the recursion of CheckTree and the number of path parts QueryVersionValue follows.
constexpr int kMaxVersionDepth = 8;

// Writes one node: header, key, padding; the caller then appends the value and the children (each
// preceded by padding to 4) and closes the node, which stores its length.
std::size_t OpenNode(std::vector<BYTE>& out, std::u16string_view key, std::uint16_t valueLength, std::uint16_t type) {
  PadTo(out, 4);
  std::size_t start = out.size();
  // Placeholder for the node's length, which CloseNode fills in through the returned start.
  PutLe16(out, 0);
  PutLe16(out, valueLength);
  PutLe16(out, type);
  AppendUnits(out, key);
  PutLe16(out, 0);
  PadTo(out, 4);
  return start;
}
// Counts everything from start to the current end, so children must be closed before their parent
// and nothing more may be appended to a closed node. Padding before the next sibling is added
// later by OpenNode and counts only towards the parent.
void CloseNode(std::vector<BYTE>& out, std::size_t start) {
  StoreLe16(out.data() + start, std::uint16_t(out.size() - start));
}

std::u16string HexKey(WORD language, WORD codePage) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::uint32_t v = (std::uint32_t(language) << 16) | codePage;
  std::u16string s(8, u'0');
  // Fills from the last digit backwards, taking the low four bits each time. Language 0x0409 with
  // code page 0x04B0 gives "040904b0".
  for (int i = 7; i >= 0; --i, v >>= 4) s[std::size_t(i)] = kDigits[v & 0xF];
  return s;
}

// Offsets count from the start of the whole block, and end is exclusive. keyUnits leaves out the
// terminator. valueBytes is the size as resolved by ReadNode, while valueLength keeps the stored
// number, whose unit depends on type. Without a value, valueOffset may lie past end.
struct Node {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t keyUnits = 0;
  std::size_t keyOffset = 0;
  std::uint16_t valueLength = 0;
  std::uint16_t type = 0;
  std::size_t valueOffset = 0;
  std::size_t valueBytes = 0;
  std::size_t childrenStart = 0;
};

// Reads the node at offset at, which must end by limit: the parent's end, or the block size for
// the root. limit must not exceed b.size(), since the loads below are checked against it alone.
std::optional<Node> ReadNode(std::span<const BYTE> b, std::size_t at, std::size_t limit) {
  if (at > limit || limit - at < 6) return std::nullopt;
  Node n;
  n.start = at;
  std::size_t length = LoadLe16(b.data() + at);
  // A node is at least its three 16-bit header fields. Refusing shorter lengths also guarantees
  // that ForEachChild moves forward.
  if (length < 6 || length > limit - at) return std::nullopt;
  n.end = at + length;
  n.valueLength = LoadLe16(b.data() + at + 2);
  n.type = LoadLe16(b.data() + at + 4);
  n.keyOffset = at + 6;
  std::size_t p = n.keyOffset;
  for (;;) {
    if (p + 2 > n.end) return std::nullopt;  // key not terminated inside the node
    if (LoadLe16(b.data() + p) == 0) break;
    p += 2;
  }
  n.keyUnits = (p - n.keyOffset) / 2;
  // The value starts at the next multiple of 4 after the key's terminator. In a node at offset 0,
  // the key "Ab" ends at 12 and the value starts there; "Abc" ends at 14 and the value starts at
  // 16.
  n.valueOffset = Align(p + 2, 4);
  if (n.valueLength) {
    // Type 1 counts 16-bit units, so a length of 5 means 10 bytes; other types count bytes.
    n.valueBytes = n.type == 1 ? 2 * std::size_t(n.valueLength) : n.valueLength;
    // Some writers count a text value in bytes; take that when the character count overruns.
    if (n.type == 1 && (n.valueOffset > n.end || n.valueBytes > n.end - n.valueOffset)) n.valueBytes = n.valueLength;
    if (n.valueOffset > n.end || n.valueBytes > n.end - n.valueOffset) return std::nullopt;
  }
  // A node's length may stop right after its value, without padding. If the value ends at 30 and
  // so does the node, the aligned position 32 is pulled back to 30 and the node has no children.
  n.childrenStart = std::min(Align(n.valueOffset + n.valueBytes, 4), n.end);
  return n;
}

bool KeyIs(std::span<const BYTE> b, const Node& n, std::u16string_view key) {
  if (n.keyUnits != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (Fold(char16_t(LoadLe16(b.data() + n.keyOffset + 2 * i))) != Fold(key[i])) return false;
  }
  return true;
}

// Calls visit(child) for each child; false when a child is malformed or visit says stop with false.
template <class Visit>
bool ForEachChild(std::span<const BYTE> b, const Node& parent, Visit&& visit) {
  std::size_t at = parent.childrenStart;
  // The first test keeps the subtraction from wrapping, because aligning past the last child can
  // step beyond the parent's end. Fewer than 6 bytes left cannot hold a header and count as
  // padding, not as an error.
  while (at < parent.end && parent.end - at >= 6) {
    auto child = ReadNode(b, at, parent.end);
    if (!child) return false;
    if (!visit(*child)) return false;
    at = Align(child->end, 4);
  }
  return true;
}

// Visits the whole tree below n. The root is checked at depth 0, so nodes down to depth 8 pass and
// one at depth 9 fails the block.
bool CheckTree(std::span<const BYTE> b, const Node& n, int depth) {
  if (depth > kMaxVersionDepth) return false;
  return ForEachChild(b, n, [&](const Node& child) { return CheckTree(b, child, depth + 1); });
}

}  // namespace

std::vector<BYTE> BuildVersionBlock(const VersionSpec& spec) {
  std::vector<BYTE> out;
  // Nodes are opened and closed like brackets. The root's value is the fixed info that follows,
  // with type 0 because its length is in bytes.
  std::size_t root = OpenNode(out, kRootKey, std::uint16_t(kFixedInfoSize), 0);
  // Joins two neighbouring parts, the first in the high half: {1, 2, 3, 4} gives 0x00010002 for i
  // = 0 and 0x00030004 for i = 2.
  auto pair = [](const std::array<WORD, 4>& v, int i) {
    return (DWORD(v[std::size_t(i)]) << 16) | v[std::size_t(i + 1)];
  };
  for (DWORD v : {VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, pair(spec.fileVersion, 0), pair(spec.fileVersion, 2),
                  pair(spec.productVersion, 0), pair(spec.productVersion, 2), spec.fileFlagsMask, spec.fileFlags,
                  spec.fileOS, spec.fileType, spec.fileSubtype, DWORD(0), DWORD(0)}) {
    PutLe32(out, v);
  }
  if (!spec.values.empty()) {
    std::size_t sfi = OpenNode(out, u"StringFileInfo", 0, 1);
    std::size_t table = OpenNode(out, HexKey(spec.language, spec.codePage), 0, 1);
    for (const auto& [name, text] : spec.values) {
      std::u16string value = text.substr(0, 0x7FF0);
      // The stored length counts units including the terminator, so "abc" is written with 4.
      std::size_t s = OpenNode(out, name, std::uint16_t(value.size() + 1), 1);
      AppendUnits(out, value);
      PutLe16(out, 0);
      CloseNode(out, s);
    }
    CloseNode(out, table);
    CloseNode(out, sfi);
  }
  // Written even when there are no strings. The value is 4 bytes, language before code page, the
  // same pair that HexKey turns into the name of the string table.
  std::size_t vfi = OpenNode(out, u"VarFileInfo", 0, 1);
  std::size_t var = OpenNode(out, u"Translation", 4, 0);
  PutLe16(out, spec.language);
  PutLe16(out, spec.codePage);
  CloseNode(out, var);
  CloseNode(out, vfi);
  CloseNode(out, root);
  return out;
}

// Returns the root node's length, or 0 when the block is refused; bytes behind the root are
// ignored. A root without fixed info is accepted, but one of another size is not.
std::size_t CheckVersionBlock(std::span<const BYTE> bytes) {
  auto root = ReadNode(bytes, 0, bytes.size());
  if (!root || !KeyIs(bytes, *root, kRootKey)) return 0;
  if (root->valueLength != 0) {
    if (root->valueLength != kFixedInfoSize) return 0;
    // ReadNode has already checked that the 52 bytes lie inside the node, so this load needs no
    // check of its own.
    if (LoadLe32(bytes.data() + root->valueOffset) != VS_FFI_SIGNATURE) return 0;
  }
  if (!CheckTree(bytes, *root, 0)) return 0;
  return root->end;
}

// Walks down one child per path part, ignoring case. Empty parts are skipped, so a lone backslash
// selects the root's own value. The result is an offset into block and a length, counted in 16-bit
// units for text and in bytes otherwise.
std::optional<VersionValue> QueryVersionValue(std::span<const BYTE> block, std::u16string_view path) {
  auto node = ReadNode(block, 0, block.size());
  if (!node) return std::nullopt;
  std::size_t depth = 0;
  while (!path.empty()) {
    auto cut = path.find(u'\\');
    std::u16string_view part = path.substr(0, cut);
    path = cut == std::u16string_view::npos ? std::u16string_view{} : path.substr(cut + 1);
    if (part.empty()) continue;
    if (++depth > kMaxVersionDepth) return std::nullopt;
    std::optional<Node> found;
    // The return value says nothing here: false comes from a match as well as from a malformed
    // child. found tells them apart.
    ForEachChild(block, *node, [&](const Node& child) {
      if (!KeyIs(block, child, part)) return true;
      found = child;
      return false;  // stop at the first match
    });
    if (!found) return std::nullopt;
    node = found;
  }
  // A node that exists but has no value, such as StringFileInfo as written above, is reported like
  // a missing one.
  if (node->valueLength == 0) return std::nullopt;
  std::size_t length = node->type == 1 ? node->valueBytes / 2 : node->valueBytes;
  return VersionValue{node->valueOffset, length};
}

// ---------------------------------------------------------------- dialog, menu and accelerator forms

namespace {

// Texts are stored up to a zero word, so a zero inside one would end it early and make the reader
// take the rest for the next field.
bool HasNul(std::u16string_view s) { return s.find(u'\0') != std::u16string_view::npos; }

void PutText(std::vector<BYTE>& out, std::u16string_view s) {
  AppendUnits(out, s);
  PutLe16(out, 0);
}

// An empty name comes out as a single zero word, which ReadNameOrOrdinal takes as absent.
void PutNameOrOrdinal(std::vector<BYTE>& out, const NameOrOrdinal& v) {
  if (v.ordinal) {
    PutLe16(out, kOrdinalMark);
    PutLe16(out, *v.ordinal);
  } else {
    PutText(out, v.name);
  }
}

void PutBox(std::vector<BYTE>& out, std::int16_t x, std::int16_t y, std::int16_t cx, std::int16_t cy) {
  for (std::int16_t v : {x, y, cx, cy}) PutLe16(out, std::uint16_t(v));
}

// A name that begins with kOrdinalMark would be read back as an ordinal, so it is refused.
bool ValidName(const NameOrOrdinal& v) {
  return v.ordinal || (!HasNul(v.name) && (v.name.empty() || v.name[0] != kOrdinalMark));
}

}  // namespace

std::optional<std::vector<BYTE>> EncodeDialogTemplate(const DialogTemplate& d) {
  if (d.items.size() > 0xFFFF || HasNul(d.title) || !ValidName(d.menu) || !ValidName(d.windowClass))
    return std::nullopt;
  std::vector<BYTE> out;
  // The two forms differ in their start and in the order of the style words: exStyle comes first
  // in the extended form, style in the classic one. ParseDialogTemplate must follow the same
  // order.
  if (d.extended) {
    PutLe16(out, kDialogExVersion);
    PutLe16(out, kDialogExSignature);
    PutLe32(out, d.helpId);
    PutLe32(out, d.exStyle);
    PutLe32(out, d.style);
  } else {
    PutLe32(out, d.style);
    PutLe32(out, d.exStyle);
  }
  PutLe16(out, std::uint16_t(d.items.size()));
  PutBox(out, d.x, d.y, d.cx, d.cy);
  PutNameOrOrdinal(out, d.menu);
  PutNameOrOrdinal(out, d.windowClass);
  PutText(out, d.title);
  // The style bit decides, not the presence of d.font, because the reader has just the bit to go
  // by. With the bit set and no font, a default DialogFont is written; a font without the bit is
  // left out.
  if (d.style & kDialogSetFont) {
    DialogFont none;
    const DialogFont& f = d.font ? *d.font : none;
    if (HasNul(f.face)) return std::nullopt;
    PutLe16(out, f.pointSize);
    if (d.extended) {
      PutLe16(out, f.weight);
      out.push_back(f.italic);
      out.push_back(f.charset);
    }
    PutText(out, f.face);
  }
  for (const auto& item : d.items) {
    if (!ValidName(item.windowClass) || !ValidName(item.text)) return std::nullopt;
    // Padding goes before each item, so none follows the last one.
    PadTo(out, 4);
    if (d.extended) {
      PutLe32(out, item.helpId);
      PutLe32(out, item.exStyle);
      PutLe32(out, item.style);
      PutBox(out, item.x, item.y, item.cx, item.cy);
      PutLe32(out, item.id);
    } else {
      PutLe32(out, item.style);
      PutLe32(out, item.exStyle);
      PutBox(out, item.x, item.y, item.cx, item.cy);
      PutLe16(out, std::uint16_t(item.id));
    }
    PutNameOrOrdinal(out, item.windowClass);
    PutNameOrOrdinal(out, item.text);
    // The classic form counts the size word itself: 10 bytes of data are announced as 12, against
    // 10 in the extended form. No data is 0 in both.
    const std::size_t counted = item.creationData.size() + (d.extended || item.creationData.empty() ? 0 : 2);
    if (counted > 0xFFFF) return std::nullopt;
    PutLe16(out, std::uint16_t(counted));
    out.insert(out.end(), item.creationData.begin(), item.creationData.end());
  }
  return out;
}

namespace {

bool PutMenuItems(std::vector<BYTE>& out, const std::vector<MenuItem>& items, bool extended, int depth) {
  if (depth > kMaxMenuDepth) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& m = items[i];
    const bool last = i + 1 == items.size();
    // The end of a level is marked on its last item. A popup without children would have nowhere
    // to put that mark, and the reader would take the following items as its children.
    if (HasNul(m.text) || (m.popup && m.children.empty())) return false;
    if (extended) {
      PadTo(out, 4);
      PutLe32(out, m.type);
      PutLe32(out, m.state);
      PutLe32(out, m.id);
      PutLe16(out, std::uint16_t((m.popup ? kMenuExPopup : 0) | (last ? kMenuExLast : 0)));
      PutText(out, m.text);
      PadTo(out, 4);
      if (m.popup) PutLe32(out, m.helpId);
    } else {
      // In the classic form type bits and structure bits share one word. The popup and end bits in
      // m.type are cleared and set again from the tree, so the flags cannot contradict the actual
      // nesting.
      auto flags =
          std::uint16_t((m.type & ~DWORD(kMenuPopup | kMenuEnd)) | (m.popup ? kMenuPopup : 0) | (last ? kMenuEnd : 0));
      PutLe16(out, flags);
      if (!m.popup) PutLe16(out, std::uint16_t(m.id));
      PutText(out, m.text);
    }
    // Children follow their popup directly, before its next sibling; the readers recurse at the
    // same point.
    if (m.popup && !PutMenuItems(out, m.children, extended, depth + 1)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<BYTE>> EncodeMenuTemplate(const MenuTemplate& menu) {
  std::vector<BYTE> out;
  if (menu.extended) {
    PutLe16(out, kMenuExVersion);
    PutLe16(out, kMenuExOffset);
    PutLe32(out, menu.helpId);
  } else {
    PutLe16(out, 0);
    PutLe16(out, 0);
  }
  if (!PutMenuItems(out, menu.items, menu.extended, 1)) return std::nullopt;
  return out;
}

// The end of the table is a flag on its last entry, so an empty table has no form and is refused.
std::optional<std::vector<BYTE>> EncodeAccelerators(std::span<const Accelerator> table) {
  if (table.empty()) return std::nullopt;
  std::vector<BYTE> out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A kAccelLast given by the caller is cleared first; in the middle of the table it would hide
    // the entries after it.
    PutLe16(out, std::uint16_t((table[i].flags & ~kAccelLast) | (i + 1 == table.size() ? kAccelLast : 0)));
    PutLe16(out, table[i].key);
    PutLe16(out, table[i].command);
    PutLe16(out, 0);
  }
  return out;
}

// ---------------------------------------------------------------- code page 1252

char16_t Cp1252ToUnicode(unsigned char c) { return codepage::table::ToUnicode(c); }

std::optional<unsigned char> UnicodeToCp1252(char16_t c) {
  int b = codepage::table::FromUnicode(c);
  if (b < 0) return std::nullopt;
  return static_cast<unsigned char>(b);
}

// Converts unit by unit, so the result has as many bytes as s has units. A unit without a
// counterpart becomes '?'.
std::string Utf16ToCp1252(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    auto b = UnicodeToCp1252(c);
    out.push_back(static_cast<char>(b ? *b : '?'));
  }
  return out;
}

// ---------------------------------------------------------------- ELF

bool IsElf(std::span<const BYTE> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

namespace {
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::uint32_t kShtNobits = 8;
}  // namespace

std::optional<std::span<const BYTE>> FindElfSection(std::span<const BYTE> file, std::string_view name) {
  if (!IsElf(file) || file.size() < kElfHeaderSize) return std::nullopt;
  if (file[4] != 2 || file[5] != 1) return std::nullopt;  // 64-bit, little-endian only
  const BYTE* h = file.data();
  std::uint64_t shoff = LoadLe64(h + 0x28);
  std::size_t shentsize = LoadLe16(h + 0x3A);
  std::uint64_t shnum = LoadLe16(h + 0x3C);
  std::uint64_t shstrndx = LoadLe16(h + 0x3E);
  // An entry size above 64 is accepted and used as the stride. The lower bound also keeps the
  // divisions below from dividing by zero.
  if (shoff == 0 || shentsize < kSectionHeaderSize || shoff > file.size()) return std::nullopt;
  auto section = [&](std::uint64_t i) -> const BYTE* {
    // Limits the index to whole entries that fit in the file before it is multiplied, so the
    // product cannot wrap.
    if (i >= (file.size() - shoff) / shentsize) return nullptr;
    return h + shoff + i * shentsize;
  };
  const BYTE* first = section(0);
  if (!first) return std::nullopt;
  if (shnum == 0) shnum = LoadLe64(first + 32);             // extended numbering: count in section 0
  if (shstrndx == 0xFFFF) shstrndx = LoadLe32(first + 40);  // and the name table index too
  // Bounds the loop below and ensures that section(i) is not null in it.
  if (shnum > (file.size() - shoff) / shentsize) return std::nullopt;
  auto bytesOf = [&](const BYTE* sh) -> std::optional<std::span<const BYTE>> {
    std::uint64_t off = LoadLe64(sh + 24);
    std::uint64_t size = LoadLe64(sh + 32);
    // A section of type kShtNobits takes up no bytes in the file, so its offset and size describe
    // nothing that could be returned.
    if (LoadLe32(sh + 4) == kShtNobits || off > file.size() || size > file.size() - off) return std::nullopt;
    return file.subspan(std::size_t(off), std::size_t(size));
  };
  const BYTE* strHeader = section(shstrndx);
  if (!strHeader || shstrndx >= shnum) return std::nullopt;
  auto names = bytesOf(strHeader);
  if (!names) return std::nullopt;
  // Starts at 1 because entry 0 is reserved and names no real section.
  for (std::uint64_t i = 1; i < shnum; ++i) {
    const BYTE* sh = section(i);
    std::size_t at = LoadLe32(sh);
    // The header's first field is an offset into the name table. A header whose name lies outside
    // or is not terminated is skipped and the search goes on.
    if (at >= names->size()) continue;
    auto rest = names->subspan(at);
    auto end = std::find(rest.begin(), rest.end(), BYTE(0));
    if (end == rest.end()) continue;
    std::string_view sectionName(reinterpret_cast<const char*>(rest.data()), std::size_t(end - rest.begin()));
    // The first section with the name settles the result, even when its bytes cannot be returned.
    // The span is a view into file, not a copy.
    if (sectionName == name) return bytesOf(sh);
  }
  return std::nullopt;
}

}  // namespace tova::res

// ---------------------------------------------------------------- public builders

namespace tova {

std::vector<ResourceFileEntry> StringTableResources(std::span<const std::pair<UINT, std::u16string>> strings) {
  return res::BuildStringBlocks(strings);
}

std::vector<BYTE> BuildVersionResource(const VersionSpec& spec) { return res::BuildVersionBlock(spec); }

ResourceFileEntry VersionResource(const VersionSpec& spec) {
  // Type, name and language are fixed, so one container can hold one such entry; EncodeContainer
  // refuses a second as a duplicate.
  return {ResourceId::Number(16), ResourceId::Number(1), LANG_NEUTRAL, res::BuildVersionBlock(spec)};
}

}  // namespace tova
