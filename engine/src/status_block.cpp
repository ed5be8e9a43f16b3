// The status block's byte form: flattening a block with everything it points to into one byte
// run, reading such a run back with every offset checked, and turning a run from one text width
// into the other. Every run is written by one layout (Lay).
#include <algorithm>
#include <string>

#include "engine/protocol.h"
#include "engine/status_block.h"
#include "win/codepage.h"

namespace tova::engine {

namespace {

using namespace status_block;

// A status block is moved between three shapes: the pointer form, a flat struct that owns its
// texts, and a byte run in which offsets from its start replace pointers. Writing goes through
// FromPointers and Lay; Read goes the other way and refuses a run whose offsets leave it. A change
// of text width is a Read, a ConvertTexts and a new Lay, since text lengths and so offsets differ
// between widths. The templates take the character type, and kUnit is its size in the run: 1 byte
// for char, 2 for the wide form.
template <class C>
constexpr std::size_t kUnit = sizeof(C) == 1 ? 1 : 2;

// Appends to a vector owned by the caller and hands out offsets, not pointers, because growth may
// move the storage.
template <class C>
class Flattener {
 public:
  explicit Flattener(std::vector<std::uint8_t>& out) : out_(out) {}

  // Appends a text with its terminator; returns its offset, 0 for none.
  std::uint32_t Text(const C* s) {
    // Zero can stand for "none" because the header fills the start of the run, so no text begins
    // there.
    if (s == nullptr) return 0;
    auto at = static_cast<std::uint32_t>(out_.size());
    // The terminator is written before the loop ends, so an empty text takes one unit and has a
    // real offset, unlike a null one.
    for (const C* p = s;; ++p) {
      Unit(*p);
      if (*p == 0) break;
    }
    return at;
  }
  // Reserves zeroed words to be filled later with SetWord; 8 trays take 32 bytes.
  std::uint32_t Words(std::size_t count) {
    auto at = static_cast<std::uint32_t>(out_.size());
    out_.resize(out_.size() + 4 * count);
    return at;
  }
  // Takes a byte offset into room that already exists; it does not grow the vector.
  void SetWord(std::size_t at, std::uint32_t v) { StoreLe32(out_.data() + at, v); }

 private:
  void Unit(C c) {
    if constexpr (sizeof(C) == 1) {
      out_.push_back(static_cast<std::uint8_t>(c));
    } else {
      out_.push_back(static_cast<std::uint8_t>(c));
      out_.push_back(static_cast<std::uint8_t>(std::uint16_t(c) >> 8));
    }
  }
  std::vector<std::uint8_t>& out_;
};

// The words of the header that are plain numbers (the size word, the tray count and the pointer
// words are the layout's own).
constexpr std::size_t kPlainWords[] = {kStatusWord, kEngineState,    kWarningWord, 16,         kDefaults24,
                                       kDefaults28, kPaperSource,    kSetupByte,   kJobId,     kExpectedPages,
                                       kPagesFed,   kPagesDelivered, kPageState,   kEstimate1, kEstimate2,
                                       kEstimate3,  kPaperFormat,    108,          112,        116,
                                       120};

// The pointer is borrowed from the optional and holds only while that text is unchanged.
template <class C>
const C* TextOrNull(const std::optional<std::basic_string<C>>& s) {
  return s ? s->c_str() : nullptr;
}

// The one layout of the byte form: the header words, then the data area in its order.
template <class C>
std::vector<std::uint8_t> Lay(const FlatStatusBlockT<C>& b) {
  std::vector<std::uint8_t> out(kHeaderSize, 0);
  Flattener<C> f(out);
  // The count comes from paperCodes, so paperNames must hold at least as many entries; the last
  // loop indexes it by the same count.
  const std::size_t trays = b.paperCodes.size();
  f.SetWord(kSize, kHeaderSize);
  // Header offsets are in bytes and words are indexed by four: offset 108 is words[27].
  for (std::size_t at : kPlainWords) f.SetWord(at, b.words[at / 4]);
  f.SetWord(kTrayCount, std::uint32_t(trays));

  // The text is appended before SetWord's body runs, so the store uses the vector's address after
  // any move. Nothing is padded: a 4-character ANSI device ID takes 5 bytes, and the tray codes
  // then start at kHeaderSize + 5, so readers must not expect alignment.
  f.SetWord(kDeviceId, f.Text(TextOrNull(b.deviceId)));
  std::uint32_t codes = 0, names = 0;
  // Without trays both array offsets stay 0 and no array is written.
  if (trays != 0) {
    codes = f.Words(trays);
    for (std::size_t i = 0; i < trays; ++i) f.SetWord(codes + 4 * i, b.paperCodes[i]);
    names = f.Words(trays);
  }
  f.SetWord(kPaperCodes, codes);
  f.SetWord(kPaperNames, names);
  f.SetWord(kFormName, f.Text(TextOrNull(b.formName)));
  f.SetWord(kMachine, f.Text(TextOrNull(b.machine)));
  f.SetWord(kUser, f.Text(TextOrNull(b.user)));
  f.SetWord(kDocument, f.Text(TextOrNull(b.document)));
  f.SetWord(kNotifyName, f.Text(TextOrNull(b.notifyName)));
  // The name offsets were reserved ahead of the texts and are filled in here, because the tray
  // names come last in the data area.
  for (std::size_t i = 0; i < trays; ++i) f.SetWord(names + 4 * i, f.Text(TextOrNull(b.paperNames[i])));
  return out;
}

template <class C>
std::optional<std::basic_string<C>> TextAt(const C* s) {
  if (s == nullptr) return std::nullopt;
  return std::basic_string<C>(s);
}

// The pointer form as the layout takes it: its plain words, its texts, and at most eight trays.
template <class C>
FlatStatusBlockT<C> FromPointers(const StatusBlockT<C>& b) {
  FlatStatusBlockT<C> f;
  // Must follow the order of kPlainWords entry for entry. The static_assert below compares only
  // the counts, so two swapped entries would compile and land in each other's words.
  const std::uint32_t plain[] = {b.statusWord,
                                 b.engineState,
                                 b.warningWord,
                                 b.reserved16,
                                 b.defaults24,
                                 b.defaults28,
                                 b.paperSource,
                                 b.setupByte,
                                 b.jobId,
                                 b.expectedPages,
                                 b.pagesFed,
                                 b.pagesDelivered,
                                 b.pageState,
                                 std::uint32_t(b.estimate1),
                                 std::uint32_t(b.estimate2),
                                 std::uint32_t(b.estimate3),
                                 b.paperFormat,
                                 b.reserved108[0],
                                 b.reserved108[1],
                                 b.reserved108[2],
                                 b.reserved108[3]};
  static_assert(std::size(plain) == std::size(kPlainWords));
  for (std::size_t i = 0; i < std::size(plain); ++i) f.words[kPlainWords[i] / 4] = plain[i];
  f.deviceId = TextAt(b.deviceId);
  f.formName = TextAt(b.formName);
  f.machine = TextAt(b.machine);
  f.user = TextAt(b.user);
  f.document = TextAt(b.document);
  f.notifyName = TextAt(b.notifyName);
  // A larger count is cut, not refused: with a limit of 8, a trayCount of 10 gives the first 8
  // trays.
  const std::size_t trays = std::min<std::size_t>(b.trayCount, kMaxTrays);
  for (std::size_t i = 0; i < trays; ++i) {
    // A missing array gives code 0 or an absent name, which keeps both vectors at the same length,
    // as Lay needs.
    f.paperCodes.push_back(b.paperCodes ? b.paperCodes[i] : 0);
    f.paperNames.push_back(TextAt(b.paperNames ? b.paperNames[i] : nullptr));
  }
  return f;
}

// A terminated text at `offset`, or nullopt when it leaves the block; offset 0 is "absent".
template <class C>
bool ReadText(std::span<const std::uint8_t> bytes, std::uint32_t offset, std::optional<std::basic_string<C>>& out) {
  out.reset();
  if (offset == 0) return true;
  // An offset inside the header would read numbers as text.
  if (offset < kHeaderSize) return false;
  std::basic_string<C> s;
  for (std::size_t at = offset;; at += kUnit<C>) {
    // The >> closes the template argument and then compares, so this tests at + kUnit<C> against
    // the size before the unit is read. In a 130-byte run a 2-byte unit at 128 fits, one at 129
    // does not.
    if (at + kUnit < C >> bytes.size()) return false;
    C c = kUnit<C> == 1 ? C(bytes[at]) : C(LoadLe16(bytes.data() + at));
    if (c == 0) break;
    s.push_back(c);
  }
  // Set only once the terminator is found, so a refused text leaves out empty.
  out = std::move(s);
  return true;
}

template <class C>
std::optional<FlatStatusBlockT<C>> Read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  FlatStatusBlockT<C> r;
  // These 31 words take in the old offsets too; Lay writes its own and does not use them.
  for (std::size_t i = 0; i < 31; ++i) r.words[i] = LoadLe32(bytes.data() + 4 * i);
  if (r.words[0] != kHeaderSize) return std::nullopt;
  const std::uint32_t trays = r.words[kTrayCount / 4];
  // Here too many trays refuse the run, where FromPointers would cut them.
  if (trays > kMaxTrays) return std::nullopt;
  auto word = [&](std::size_t offset) { return r.words[offset / 4]; };
  if (!ReadText<C>(bytes, word(kDeviceId), r.deviceId) || !ReadText<C>(bytes, word(kFormName), r.formName) ||
      !ReadText<C>(bytes, word(kMachine), r.machine) || !ReadText<C>(bytes, word(kUser), r.user) ||
      !ReadText<C>(bytes, word(kDocument), r.document) || !ReadText<C>(bytes, word(kNotifyName), r.notifyName))
    return std::nullopt;
  if (trays != 0) {
    // Held in 64 bits so that the end of an array cannot wrap: 0xFFFFFFF0 plus 32 would be 16 in
    // 32 bits and pass the test.
    const std::uint64_t codes = word(kPaperCodes), names = word(kPaperNames);
    if (codes < kHeaderSize || names < kHeaderSize || codes + 4ull * trays > bytes.size() ||
        names + 4ull * trays > bytes.size())
      return std::nullopt;
    for (std::uint32_t i = 0; i < trays; ++i) {
      r.paperCodes.push_back(LoadLe32(bytes.data() + codes + 4 * i));
      std::optional<std::basic_string<C>> name;
      // A name offset of 0 is an absent name, not a failure.
      if (!ReadText<C>(bytes, LoadLe32(bytes.data() + names + 4 * i), name)) return std::nullopt;
      r.paperNames.push_back(std::move(name));
    }
  }
  return r;
}

// A text in the other width through the ANSI code page.
template <class To, class From>
std::optional<std::basic_string<To>> Convert(const std::optional<std::basic_string<From>>& s) {
  // An absent text stays absent and does not turn into an empty one.
  if (!s) return std::nullopt;
  if constexpr (sizeof(To) == 1)
    return codepage::ToAnsi(std::u16string_view(*s));
  else
    return codepage::FromAnsi(std::string_view(*s));
}

template <class To, class From>
FlatStatusBlockT<To> ConvertTexts(const FlatStatusBlockT<From>& in) {
  FlatStatusBlockT<To> out;
  std::copy(std::begin(in.words), std::end(in.words), std::begin(out.words));
  out.deviceId = Convert<To>(in.deviceId);
  out.formName = Convert<To>(in.formName);
  out.machine = Convert<To>(in.machine);
  out.user = Convert<To>(in.user);
  out.document = Convert<To>(in.document);
  out.notifyName = Convert<To>(in.notifyName);
  out.paperCodes = in.paperCodes;
  for (const auto& n : in.paperNames) out.paperNames.push_back(Convert<To>(n));
  return out;
}

}  // namespace

// The texts are copied on the way, so the result does not depend on the block's pointers
// afterwards.
std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlock& block) { return Lay(FromPointers(block)); }
std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlockA& block) { return Lay(FromPointers(block)); }
std::optional<FlatStatusBlock> ReadFlatStatusBlock(std::span<const std::uint8_t> bytes) {
  return Read<char16_t>(bytes);
}
std::optional<FlatStatusBlockA> ReadFlatStatusBlockA(std::span<const std::uint8_t> bytes) { return Read<char>(bytes); }

FlatStatusBlock WidenStatusTexts(const FlatStatusBlockA& block) { return ConvertTexts<char16_t>(block); }

// A refused run gives an empty vector. A converted one holds at least the header, so the two
// cannot be confused.
std::vector<std::uint8_t> StatusBlockToUtf16(std::span<const std::uint8_t> ansiBytes) {
  const auto a = Read<char>(ansiBytes);
  return a ? Lay(ConvertTexts<char16_t>(*a)) : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> StatusBlockToAnsi(std::span<const std::uint8_t> utf16Bytes) {
  const auto w = Read<char16_t>(utf16Bytes);
  return w ? Lay(ConvertTexts<char>(*w)) : std::vector<std::uint8_t>();
}

}  // namespace tova::engine
