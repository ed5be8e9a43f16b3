// Checked readers of dialog templates, menu templates and accelerator tables.
#include "tova/platform/resources_forms.h"

#include "tova/bytes.h"

namespace tova::res {
namespace {

// Moves to the next 4-byte boundary counted from the template's start; at the end of the bytes the
// padding may be missing (the next read fails where one is needed).
void Align4(LeReader& r) { r.Skip(std::min<std::size_t>((4 - r.pos() % 4) % 4, r.remaining())); }

// The terminating zero is consumed but not stored. Bytes that run out before it make the read
// fail.
bool ReadString(LeReader& r, std::u16string& out) {
  out.clear();
  for (;;) {
    std::uint16_t c;
    if (!r.U16(c)) return false;
    if (c == 0) return true;
    out.push_back(char16_t(c));
  }
}

bool ReadNameOrOrdinal(LeReader& r, NameOrOrdinal& out) {
  out = {};
  std::uint16_t first;
  if (!r.U16(first)) return false;
  // The first word decides the form: zero means absent, kOrdinalMark announces an ordinal, and
  // anything else is already the name's first character, which is put back in front of the rest
  // below.
  if (first == 0) return true;
  if (first == kOrdinalMark) {
    std::uint16_t v;
    if (!r.U16(v)) return false;
    out.ordinal = v;
    return true;
  }
  std::u16string rest;
  if (!ReadString(r, rest)) return false;
  out.name = char16_t(first) + rest;
  return true;
}

bool ReadBox(LeReader& r, std::int16_t& x, std::int16_t& y, std::int16_t& cx, std::int16_t& cy) {
  std::uint16_t v[4];
  for (auto& w : v) {
    if (!r.U16(w)) return false;
  }
  // The outputs are set once all four words are read, so a failed read leaves them unchanged. The
  // words are signed: 0xFFFF becomes -1.
  x = std::int16_t(v[0]);
  y = std::int16_t(v[1]);
  cx = std::int16_t(v[2]);
  cy = std::int16_t(v[3]);
  return true;
}

bool ReadItem(LeReader& r, bool extended, DialogItem& item) {
  Align4(r);
  if (extended) {
    if (!r.U32(item.helpId) || !r.U32(item.exStyle) || !r.U32(item.style)) return false;
    if (!ReadBox(r, item.x, item.y, item.cx, item.cy) || !r.U32(item.id)) return false;
  } else {
    std::uint16_t id;
    if (!r.U32(item.style) || !r.U32(item.exStyle)) return false;
    if (!ReadBox(r, item.x, item.y, item.cx, item.cy) || !r.U16(id)) return false;
    item.id = id;
  }
  if (!ReadNameOrOrdinal(r, item.windowClass) || !ReadNameOrOrdinal(r, item.text)) return false;
  std::uint16_t size;
  if (!r.U16(size)) return false;
  // The classic form counts the size word itself.
  std::size_t data = size;
  // A classic size of 12 means 10 bytes of data, and 0 means none. A size of 1 could not cover the
  // size word and is refused.
  if (!extended && size != 0) {
    if (size < 2) return false;
    data = size - 2u;
  }
  std::span<const BYTE> bytes;
  if (!r.Take(data, bytes)) return false;
  item.creationData.assign(bytes.begin(), bytes.end());
  return true;
}

bool ReadClassicItems(LeReader& r, int depth, std::vector<MenuItem>& out) {
  // Depth starts at 1 and limits the recursion, whatever nesting the bytes claim.
  if (depth > kMaxMenuDepth) return false;
  for (;;) {
    std::uint16_t flags;
    if (!r.U16(flags)) return false;
    MenuItem item;
    item.popup = flags & kMenuPopup;
    item.type = flags & ~DWORD(kMenuPopup | kMenuEnd);
    // A classic popup stores no id; its text follows the flags at once.
    if (!item.popup) {
      std::uint16_t id;
      if (!r.U16(id)) return false;
      item.id = id;
    }
    if (!ReadString(r, item.text)) return false;
    if (item.popup && !ReadClassicItems(r, depth + 1, item.children)) return false;
    out.push_back(std::move(item));
    // Tested after the children are read: a last item that is a popup ends this level, while its
    // children end theirs by their own flag. Bytes that run out without the flag fail the read.
    if (flags & kMenuEnd) return true;
  }
}

bool ReadExtendedItems(LeReader& r, int depth, std::vector<MenuItem>& out) {
  if (depth > kMaxMenuDepth) return false;
  for (;;) {
    // Alignment happens twice per item, before its fixed part and after its text. The second is
    // needed even without a popup to match what PutMenuItems writes.
    Align4(r);
    MenuItem item;
    std::uint16_t flags;
    if (!r.U32(item.type) || !r.U32(item.state) || !r.U32(item.id) || !r.U16(flags)) return false;
    if (!ReadString(r, item.text)) return false;
    Align4(r);
    item.popup = flags & kMenuExPopup;
    if (item.popup) {
      // The help id sits between the padded text and the children, and exists for popups alone.
      if (!r.U32(item.helpId) || !ReadExtendedItems(r, depth + 1, item.children)) return false;
    }
    out.push_back(std::move(item));
    if (flags & kMenuExLast) return true;
  }
}

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  DialogTemplate d;
  // The form is judged from the first two words without moving the reader, so the extended branch
  // has to skip these 4 bytes, while the classic branch reads them as its style.
  d.extended = bytes.size() >= 4 && LoadLe16(bytes.data()) == kDialogExVersion &&
               LoadLe16(bytes.data() + 2) == kDialogExSignature;
  std::uint16_t count;
  if (d.extended) {
    if (!r.Skip(4) || !r.U32(d.helpId) || !r.U32(d.exStyle) || !r.U32(d.style)) return std::nullopt;
  } else {
    if (!r.U32(d.style) || !r.U32(d.exStyle)) return std::nullopt;
  }
  if (!r.U16(count) || !ReadBox(r, d.x, d.y, d.cx, d.cy)) return std::nullopt;
  if (!ReadNameOrOrdinal(r, d.menu) || !ReadNameOrOrdinal(r, d.windowClass) || !ReadString(r, d.title))
    return std::nullopt;
  if (d.style & kDialogSetFont) {
    DialogFont f;
    if (!r.U16(f.pointSize)) return std::nullopt;
    if (d.extended && (!r.U16(f.weight) || !r.U8(f.italic) || !r.U8(f.charset))) return std::nullopt;
    if (!ReadString(r, f.face)) return std::nullopt;
    d.font = std::move(f);
  }
  // Each item takes at least its fixed part: a count beyond what the bytes hold is refused early.
  const std::size_t least = d.extended ? kDialogExItemSize : kDialogItemSize;
  // This comes before resize, so a large count in a short template does not allocate items that
  // could not be read.
  if (std::size_t(count) * least > r.remaining()) return std::nullopt;
  d.items.resize(count);
  for (auto& item : d.items) {
    if (!ReadItem(r, d.extended, item)) return std::nullopt;
  }
  return d;
}

std::optional<MenuTemplate> ParseMenuTemplate(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  MenuTemplate m;
  std::uint16_t version, offset;
  if (!r.U16(version) || !r.U16(offset)) return std::nullopt;
  if (version == kMenuExVersion) {
    m.extended = true;
    // The offset runs from its own end to the first item; the header's help id lies in it.
    if (offset >= 4 && !r.U32(m.helpId)) return std::nullopt;
    // An offset of 4 reads the help id and skips nothing more; 10 reads it and skips 6; 2 has no
    // room for it and skips 2.
    if (!r.Skip(offset >= 4 ? offset - 4u : offset)) return std::nullopt;
    // Nothing behind the header is a valid menu without items, which is what EncodeMenuTemplate
    // writes for an empty one.
    if (!r.empty() && !ReadExtendedItems(r, 1, m.items)) return std::nullopt;
    return m;
  }
  if (version != 0 || !r.Skip(offset)) return std::nullopt;
  if (!r.empty() && !ReadClassicItems(r, 1, m.items)) return std::nullopt;
  return m;
}

// Reads entries of four words until one carries kAccelLast; bytes after it are ignored. Input that
// ends before such an entry, empty input included, is refused.
std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const BYTE> bytes) {
  LeReader r(bytes);
  std::vector<Accelerator> table;
  for (;;) {
    std::uint16_t flags, key, command, padding;
    if (!r.U16(flags) || !r.U16(key) || !r.U16(command) || !r.U16(padding)) return std::nullopt;
    // The end flag is stripped because it marks a position, not a property of the key;
    // EncodeAccelerators sets it again.
    table.push_back({WORD(flags & ~kAccelLast), key, command});
    if (flags & kAccelLast) return table;
  }
}

}  // namespace tova::res
