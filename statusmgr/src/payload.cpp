// The byte forms of the SM window's WM_COPYDATA payloads, made and read at fixed offsets.
#include <algorithm>

#include "statusmgr/sm_messages.h"
#include "tova/bytes.h"
#include "win/codepage.h"
#include "win/text.h"

namespace tova::sm {

namespace {

// Packs the messages for the SM window into bytes and reads them back, with texts in 8-bit or
// UTF-16 units. Each builder has a parser that accepts only the layout the builder writes: fixed
// offsets, terminated names that are not empty, and no bytes left over. Anything else gives
// nullopt, so both sides have to use the same text width. The registry key paths and the
// share-name check are separate helpers.
std::size_t UnitBytes(TextWidth w) { return w == TextWidth::Ansi ? 1 : 2; }

void PutText(std::vector<std::uint8_t>& out, std::u16string_view s, TextWidth w) {
  if (w == TextWidth::Ansi) {
    for (char c : codepage::ToAnsi(s)) out.push_back(std::uint8_t(c));
    out.push_back(0);
    return;
  }
  for (char16_t c : s) PutLe16(out, c);
  PutLe16(out, 0);
}

// Has to count what PutText writes, terminator included, because BuildWordAndNames stores the
// second name's offset before writing either name. The ANSI form is converted first, since its
// byte count can differ from the number of UTF-16 units.
std::size_t TextBytes(std::u16string_view s, TextWidth w) {
  return w == TextWidth::Ansi ? codepage::ToAnsi(s).size() + 1 : 2 * (s.size() + 1);
}

// The text at `offset` up to its terminator; nullopt when it leaves the payload, is empty, too long,
// or when `end` is set and the terminator is not the payload's last unit.
std::optional<std::u16string> TextAt(std::span<const std::uint8_t> p, std::size_t offset, std::size_t* next,
                                     TextWidth w) {
  const std::size_t unit = UnitBytes(w);
  // The rest has to consist of whole units, so an odd number of bytes is refused for UTF-16.
  if (offset > p.size() || (p.size() - offset) % unit != 0) return std::nullopt;
  std::u16string s;
  for (std::size_t at = offset;; at += unit) {
    if (at + unit > p.size()) return std::nullopt;
    char16_t c = w == TextWidth::Ansi ? codepage::Decode1252(p[at]) : char16_t(LoadLe16(p.data() + at));
    if (c == 0) {
      if (next) *next = at + unit;
      break;
    }
    // Tested before adding, so a name of exactly kMaxNameChars units passes and one more is
    // refused.
    if (s.size() == kMaxNameChars) return std::nullopt;
    s.push_back(c);
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// A payload of a header of `words` u32 followed by one text that ends exactly at the payload's end.
std::optional<std::u16string> TailText(std::span<const std::uint8_t> p, std::size_t offset, TextWidth w) {
  std::size_t next = 0;
  auto s = TextAt(p, offset, &next, w);
  if (!s || next != p.size()) return std::nullopt;
  return s;
}

// The attach and RPC poll payloads share one layout: a word, the offsets of two names (12 and the
// end of the first) and the two names.
std::vector<std::uint8_t> BuildWordAndNames(DWORD word, std::u16string_view first, std::u16string_view second,
                                            TextWidth w) {
  std::vector<std::uint8_t> out;
  PutLe32(out, word);
  PutLe32(out, 12);
  // For "AB" and "C" in UTF-16 the first name takes 2 * (2 + 1) = 6 bytes, so the second offset is
  // 18 and the payload is 22 bytes long; in ANSI the figures are 15 and 17.
  PutLe32(out, std::uint32_t(12 + TextBytes(first, w)));
  PutText(out, first, w);
  PutText(out, second, w);
  return out;
}

struct WordAndNames {
  DWORD word;
  std::u16string first;
  std::u16string second;
};

std::optional<WordAndNames> ParseWordAndNames(std::span<const std::uint8_t> p, TextWidth w) {
  // Room for the three words and for one character and a terminator per name; it also keeps the
  // loads at fixed offsets inside the payload.
  if (p.size() < 12 + 4 * UnitBytes(w)) return std::nullopt;
  if (LoadLe32(p.data() + 4) != 12) return std::nullopt;
  std::size_t next = 0;
  auto first = TextAt(p, 12, &next, w);
  // The stored offset has to be where the first name really ended, which rules out gaps and
  // overlaps.
  if (!first || LoadLe32(p.data() + 8) != next) return std::nullopt;
  auto second = TailText(p, next, w);
  if (!second) return std::nullopt;
  return WordAndNames{LoadLe32(p.data()), std::move(*first), std::move(*second)};
}

}  // namespace

std::u16string MonitorKey(int modelGroup) {
  std::u16string n = ToUtf16(std::to_string(modelGroup));
  return u"SOFTWARE\\Zerak\\TOVM" + n + u"\\Monitors\\TOVM" + n + u" Monitor";
}

std::u16string ShareResultKey(int modelGroup) { return MonitorKey(modelGroup) + u"\\Share Results"; }

std::vector<std::uint8_t> BuildJobRequest(DWORD code, DWORD parameter, std::u16string_view name, TextWidth w) {
  std::vector<std::uint8_t> out;
  PutLe32(out, code);
  PutLe32(out, parameter);
  // The name's offset, right after the four words; ParseJobRequest refuses any other offset and a
  // last word that is not 0.
  PutLe32(out, 16);
  PutLe32(out, 0);
  PutText(out, name, w);
  return out;
}

std::vector<std::uint8_t> BuildAttach(DWORD window, std::u16string_view printer, std::u16string_view port,
                                      TextWidth w) {
  return BuildWordAndNames(window, printer, port, w);
}

std::vector<std::uint8_t> BuildDetach(std::u16string_view printer, TextWidth w) {
  std::vector<std::uint8_t> out;
  PutText(out, printer, w);
  return out;
}

std::vector<std::uint8_t> BuildRpcPoll(DWORD lastSequence, std::u16string_view share, std::u16string_view client,
                                       TextWidth w) {
  return BuildWordAndNames(lastSequence, share, client, w);
}

std::vector<std::uint8_t> BuildControl(DWORD control) {
  std::vector<std::uint8_t> out;
  PutLe32(out, 8);
  PutLe32(out, control);
  return out;
}

std::optional<JobRequest> ParseJobRequest(std::span<const std::uint8_t> p, TextWidth w) {
  if (p.size() < 16 + 2 * UnitBytes(w)) return std::nullopt;
  if (LoadLe32(p.data() + 8) != 16 || LoadLe32(p.data() + 12) != 0) return std::nullopt;
  auto name = TailText(p, 16, w);
  if (!name) return std::nullopt;
  return JobRequest{LoadLe32(p.data()), LoadLe32(p.data() + 4), std::move(*name)};
}

std::optional<Attach> ParseAttach(std::span<const std::uint8_t> p, TextWidth w) {
  auto v = ParseWordAndNames(p, w);
  if (!v) return std::nullopt;
  return Attach{v->word, std::move(v->first), std::move(v->second)};
}

std::optional<std::u16string> ParseDetach(std::span<const std::uint8_t> p, TextWidth w) { return TailText(p, 0, w); }

std::optional<RpcPoll> ParseRpcPoll(std::span<const std::uint8_t> p, TextWidth w) {
  auto v = ParseWordAndNames(p, w);
  if (!v) return std::nullopt;
  return RpcPoll{v->word, std::move(v->first), std::move(v->second)};
}

std::optional<DWORD> ParseControl(std::span<const std::uint8_t> p) {
  if (p.size() != 8 || LoadLe32(p.data()) != 8) return std::nullopt;
  return LoadLe32(p.data() + 4);
}

std::optional<std::u16string> ParseNewName(std::span<const std::uint8_t> p, TextWidth w) { return TailText(p, 0, w); }

bool UsableShareName(std::u16string_view share) {
  if (share.empty() || share.size() > 80) return false;
  constexpr std::u16string_view kReserved = u"\\/[]:|<>+;,?*=\"";
  // Control characters, DEL and the reserved set are refused; letters beyond ASCII pass.
  for (char16_t c : share)
    if (c < 0x20 || c == 0x7F || kReserved.find(c) != std::u16string_view::npos) return false;
  // A share may not carry the name of the registry value that holds the SM window's handle, in any
  // letter case.
  return !EqualNoCase(share, kSmWindowHandleValue);
}

}  // namespace tova::sm
