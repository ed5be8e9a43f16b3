// The status block's byte form: flattening a block with everything it points to into one byte
// run, and reading such a run back with every offset checked.
#include <algorithm>
#include <string>

#include "engine/protocol.h"
#include "engine/status_block.h"

namespace tova::engine {

namespace {

using namespace status_block;

template <class C>
constexpr std::size_t kUnit = sizeof(C) == 1 ? 1 : 2;

template <class C>
class Flattener {
 public:
  explicit Flattener(std::vector<std::uint8_t>& out) : out_(out) {}

  // Appends a text with its terminator; returns its offset, 0 for none.
  std::uint32_t Text(const C* s) {
    if (s == nullptr) return 0;
    auto at = static_cast<std::uint32_t>(out_.size());
    for (const C* p = s;; ++p) {
      Unit(*p);
      if (*p == 0) break;
    }
    return at;
  }
  std::uint32_t Words(std::size_t count) {
    auto at = static_cast<std::uint32_t>(out_.size());
    out_.resize(out_.size() + 4 * count);
    return at;
  }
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

template <class C>
std::vector<std::uint8_t> Flatten(const StatusBlockT<C>& b) {
  std::vector<std::uint8_t> out(kHeaderSize, 0);
  Flattener<C> f(out);
  const std::size_t trays = std::min<std::size_t>(b.trayCount, kMaxTrays);
  const std::uint32_t plain[][2] = {
      {kSize, kHeaderSize},
      {kStatusWord, b.statusWord},
      {kEngineState, b.engineState},
      {kWarningWord, b.warningWord},
      {16, b.reserved16},
      {kDefaults24, b.defaults24},
      {kDefaults28, b.defaults28},
      {kPaperSource, b.paperSource},
      {kSetupByte, b.setupByte},
      {kTrayCount, std::uint32_t(trays)},
      {kJobId, b.jobId},
      {kExpectedPages, b.expectedPages},
      {kPagesFed, b.pagesFed},
      {kPagesDelivered, b.pagesDelivered},
      {kPageState, b.pageState},
      {kEstimate1, std::uint32_t(b.estimate1)},
      {kEstimate2, std::uint32_t(b.estimate2)},
      {kEstimate3, std::uint32_t(b.estimate3)},
      {kPaperFormat, b.paperFormat},
      {108, b.reserved108[0]},
      {112, b.reserved108[1]},
      {116, b.reserved108[2]},
      {120, b.reserved108[3]},
  };
  for (const auto& w : plain) f.SetWord(w[0], w[1]);

  f.SetWord(kDeviceId, f.Text(b.deviceId));
  std::uint32_t codes = 0, names = 0;
  if (trays != 0) {
    codes = f.Words(trays);
    for (std::size_t i = 0; i < trays; ++i) f.SetWord(codes + 4 * i, b.paperCodes ? b.paperCodes[i] : 0);
    names = f.Words(trays);
  }
  f.SetWord(kPaperCodes, codes);
  f.SetWord(kPaperNames, names);
  f.SetWord(kFormName, f.Text(b.formName));
  f.SetWord(kMachine, f.Text(b.machine));
  f.SetWord(kUser, f.Text(b.user));
  f.SetWord(kDocument, f.Text(b.document));
  f.SetWord(kNotifyName, f.Text(b.notifyName));
  for (std::size_t i = 0; i < trays; ++i) f.SetWord(names + 4 * i, f.Text(b.paperNames ? b.paperNames[i] : nullptr));
  return out;
}

// A terminated text at `offset`, or nullopt when it leaves the block; offset 0 is "absent".
template <class C>
bool ReadText(std::span<const std::uint8_t> bytes, std::uint32_t offset, std::optional<std::basic_string<C>>& out) {
  out.reset();
  if (offset == 0) return true;
  if (offset < kHeaderSize) return false;
  std::basic_string<C> s;
  for (std::size_t at = offset;; at += kUnit<C>) {
    if (at + kUnit < C >> bytes.size()) return false;
    C c = kUnit<C> == 1 ? C(bytes[at]) : C(LoadLe16(bytes.data() + at));
    if (c == 0) break;
    s.push_back(c);
  }
  out = std::move(s);
  return true;
}

template <class C>
std::optional<FlatStatusBlockT<C>> Read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  FlatStatusBlockT<C> r;
  for (std::size_t i = 0; i < 31; ++i) r.words[i] = LoadLe32(bytes.data() + 4 * i);
  if (r.words[0] != kHeaderSize) return std::nullopt;
  const std::uint32_t trays = r.words[kTrayCount / 4];
  if (trays > kMaxTrays) return std::nullopt;
  auto word = [&](std::size_t offset) { return r.words[offset / 4]; };
  if (!ReadText<C>(bytes, word(kDeviceId), r.deviceId) || !ReadText<C>(bytes, word(kFormName), r.formName) ||
      !ReadText<C>(bytes, word(kMachine), r.machine) || !ReadText<C>(bytes, word(kUser), r.user) ||
      !ReadText<C>(bytes, word(kDocument), r.document) || !ReadText<C>(bytes, word(kNotifyName), r.notifyName))
    return std::nullopt;
  if (trays != 0) {
    const std::uint64_t codes = word(kPaperCodes), names = word(kPaperNames);
    if (codes < kHeaderSize || names < kHeaderSize || codes + 4ull * trays > bytes.size() ||
        names + 4ull * trays > bytes.size())
      return std::nullopt;
    for (std::uint32_t i = 0; i < trays; ++i) {
      r.paperCodes.push_back(LoadLe32(bytes.data() + codes + 4 * i));
      std::optional<std::basic_string<C>> name;
      if (!ReadText<C>(bytes, LoadLe32(bytes.data() + names + 4 * i), name)) return std::nullopt;
      r.paperNames.push_back(std::move(name));
    }
  }
  return r;
}

}  // namespace

std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlock& block) { return Flatten(block); }
std::vector<std::uint8_t> FlattenStatusBlock(const StatusBlockA& block) { return Flatten(block); }
std::optional<FlatStatusBlock> ReadFlatStatusBlock(std::span<const std::uint8_t> bytes) {
  return Read<char16_t>(bytes);
}
std::optional<FlatStatusBlockA> ReadFlatStatusBlockA(std::span<const std::uint8_t> bytes) { return Read<char>(bytes); }

}  // namespace tova::engine
