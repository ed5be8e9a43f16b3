// Status blocks between the build's width and the network form: each text converted with the ANSI
// code page, the words kept, the offsets recomputed by flattening again.
#include "sm_build.h"

namespace tova::sm {

namespace {

namespace sb = engine::status_block;

template <class To, class From>
std::optional<std::basic_string<To>> Convert(const std::optional<std::basic_string<From>>& s) {
  if (!s) return std::nullopt;
  if constexpr (std::is_same_v<To, From>)
    return *s;
  else if constexpr (sizeof(To) == 1)
    return codepage::ToAnsi(std::u16string_view(*s));
  else
    return codepage::FromAnsi(std::string_view(*s));
}

template <class To, class From>
engine::FlatStatusBlockT<To> ConvertBlock(const engine::FlatStatusBlockT<From>& in) {
  engine::FlatStatusBlockT<To> out;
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

template <class C>
const C* Ptr(const std::optional<std::basic_string<C>>& s) {
  return s ? s->c_str() : nullptr;
}

// Flattens a read-back block again (C: char16_t for UTF-16, char for 8-bit text).
template <class C>
std::vector<std::uint8_t> Flatten(const engine::FlatStatusBlockT<C>& f) {
  using W = std::conditional_t<sizeof(C) == 1, char, WCHAR>;
  StatusBlockT<W> b{};
  auto word = [&](std::size_t offset) { return f.words[offset / 4]; };
  b.size = word(sb::kSize);
  b.statusWord = word(sb::kStatusWord);
  b.engineState = word(sb::kEngineState);
  b.warningWord = word(sb::kWarningWord);
  b.reserved16 = word(16);
  b.defaults24 = word(sb::kDefaults24);
  b.defaults28 = word(sb::kDefaults28);
  b.paperSource = word(sb::kPaperSource);
  b.setupByte = word(sb::kSetupByte);
  b.jobId = word(sb::kJobId);
  b.expectedPages = word(sb::kExpectedPages);
  b.pagesFed = word(sb::kPagesFed);
  b.pagesDelivered = word(sb::kPagesDelivered);
  b.pageState = word(sb::kPageState);
  b.estimate1 = LONG(word(sb::kEstimate1));
  b.estimate2 = LONG(word(sb::kEstimate2));
  b.estimate3 = LONG(word(sb::kEstimate3));
  b.paperFormat = word(sb::kPaperFormat);
  for (int i = 0; i < 4; ++i) b.reserved108[i] = word(108 + 4 * std::size_t(i));
  b.deviceId = reinterpret_cast<const W*>(Ptr(f.deviceId));
  b.formName = reinterpret_cast<const W*>(Ptr(f.formName));
  b.machine = reinterpret_cast<const W*>(Ptr(f.machine));
  b.user = reinterpret_cast<const W*>(Ptr(f.user));
  b.document = reinterpret_cast<const W*>(Ptr(f.document));
  b.notifyName = reinterpret_cast<const W*>(Ptr(f.notifyName));
  std::vector<DWORD> codes(f.paperCodes.begin(), f.paperCodes.end());
  std::vector<const W*> names;
  for (const auto& n : f.paperNames) names.push_back(reinterpret_cast<const W*>(Ptr(n)));
  b.trayCount = word(sb::kTrayCount);
  if (b.trayCount != 0 && codes.size() == b.trayCount && names.size() == b.trayCount) {
    b.paperCodes = codes.data();
    b.paperNames = names.data();
  } else {
    b.trayCount = 0;
  }
  return engine::FlattenStatusBlock(b);
}

}  // namespace

std::optional<engine::FlatStatusBlock> ReadBlock(std::span<const std::uint8_t> bytes) {
  if constexpr (kNtFamily) {
    return engine::ReadFlatStatusBlock(bytes);
  } else {
    auto a = engine::ReadFlatStatusBlockA(bytes);
    if (!a) return std::nullopt;
    return ConvertBlock<char16_t>(*a);
  }
}

std::vector<std::uint8_t> NetworkForm(std::span<const std::uint8_t> bytes) {
  if constexpr (kNtFamily) {
    return {bytes.begin(), bytes.end()};
  } else {
    auto w = ReadBlock(bytes);
    return w ? Flatten(*w) : std::vector<std::uint8_t>();
  }
}

std::vector<std::uint8_t> LocalForm(std::span<const std::uint8_t> networkBytes) {
  if constexpr (kNtFamily) {
    return {networkBytes.begin(), networkBytes.end()};
  } else {
    auto w = engine::ReadFlatStatusBlock(networkBytes);
    return w ? Flatten(ConvertBlock<char>(*w)) : std::vector<std::uint8_t>();
  }
}

}  // namespace tova::sm
