// Encoders and decoders of the device commands and replies.
#include <algorithm>

#include "engine/protocol.h"

namespace tova::engine {

// Builds command packets and takes replies apart, with numbers in little-endian order. The
// encoders start from Head, which writes the code and the total length, and then fill fields at
// fixed offsets; the job info patches its length once its strings are placed. The decoders check
// the reply size before reading: a short tray table is padded with zeros, while an inconsistent
// job owner is refused. FindCommand returns null for an unlisted code.
const CommandSpec* FindCommand(std::uint16_t code) {
  for (const auto& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

namespace {

// `length` covers the whole packet including these first 4 bytes, so a command without data has
// length 4. It is stored in the bytes and in the packet, and SendCommand uses the latter.
CommandPacket Head(std::uint16_t code, std::uint16_t length) {
  CommandPacket p;
  StoreLe16(p.bytes.data(), code);
  StoreLe16(p.bytes.data() + 2, length);
  p.length = length;
  return p;
}

// Appends `text` as UTF-16LE, cut to `maxBytes` (an even number); returns the bytes written.
std::uint16_t PutUtf16(CommandPacket& p, std::size_t at, std::u16string_view text, std::size_t maxBytes) {
  std::size_t chars = std::min(text.size(), maxBytes / 2);
  for (std::size_t i = 0; i < chars; ++i) StoreLe16(p.bytes.data() + at + 2 * i, text[i]);
  return static_cast<std::uint16_t>(chars * 2);
}

}  // namespace

CommandPacket EncodeCommand(std::uint16_t code) { return Head(code, 4); }

CommandPacket EncodeStartPrinting(std::uint32_t guard, std::uint16_t pageNumber) {
  CommandPacket p = Head(KVD_StartPrinting, 12);
  StoreLe32(p.bytes.data() + 4, guard);
  StoreLe16(p.bytes.data() + 8, pageNumber);
  return p;
}

CommandPacket EncodeCleaningPage(std::uint32_t guard) {
  CommandPacket p = Head(KVD_CleaningPage, 12);
  StoreLe32(p.bytes.data() + 4, guard);
  return p;
}

CommandPacket EncodePageSetup(std::uint8_t enginePaperCode, std::uint8_t paperSource, std::uint8_t setupByte) {
  CommandPacket p = Head(KVD_PageSetup, 8);
  p.bytes[4] = enginePaperCode;
  p.bytes[5] = paperSource;
  p.bytes[6] = setupByte;
  return p;
}

CommandPacket EncodeJobInfo(std::uint32_t expectedPages, std::u16string_view machine, std::u16string_view user,
                            std::u16string_view document) {
  // A machine given as \\PC7 is sent as PC7; the prefix goes before the length limit is applied.
  if (machine.starts_with(u"\\\\")) machine.remove_prefix(2);
  CommandPacket p = Head(KVD_JobInfo, 0);
  StoreLe32(p.bytes.data() + job_info::kExpectedPages, expectedPages);
  // The strings follow one another without terminators, so their byte counts are needed to find
  // them. Machine "PC" takes 4 bytes and user "ann" 6, which puts the document at `kStrings` + 10.
  std::size_t at = job_info::kStrings;
  std::uint16_t m = PutUtf16(p, at, machine, job_info::kMaxMachineBytes);
  at += m;
  std::uint16_t u = PutUtf16(p, at, user, job_info::kMaxUserBytes);
  at += u;
  std::uint16_t d = PutUtf16(p, at, document, job_info::kMaxDocumentBytes);
  at += d;
  StoreLe16(p.bytes.data() + job_info::kMachineBytes, m);
  StoreLe16(p.bytes.data() + job_info::kUserBytes, u);
  StoreLe16(p.bytes.data() + job_info::kDocumentBytes, d);
  p.length = static_cast<std::uint16_t>(at);
  // Head was given 0 because the length is known only now; the stored field and `p.length` must
  // agree.
  StoreLe16(p.bytes.data() + 2, p.length);
  return p;
}

TrayTable DecodeTrayTable(std::span<const std::uint8_t> reply) {
  TrayTable t{};
  for (std::size_t i = 0; i < tray::kEntries; ++i) {
    std::size_t at = tray::kFirstEntry + i * tray::kEntrySize;
    std::uint8_t row[tray::kEntrySize] = {};
    // An entry cut off by the end of the reply keeps its leading bytes and is zero beyond them;
    // one wholly past the end is all zero.
    if (at < reply.size()) std::copy_n(reply.data() + at, std::min(tray::kEntrySize, reply.size() - at), row);
    t[i].flags = row[tray::kFlags];
    t[i].sourceId = row[tray::kSourceId];
    t[i].paperCode = row[tray::kPaperCode];
    t[i].width = LoadLe16(row + tray::kWidth);
    t[i].height = LoadLe16(row + tray::kHeight);
  }
  return t;
}

void EncodeTrayEntry(std::uint8_t* row, const TrayEntry& e) {
  // `row` must have room for a full entry; clearing it first gives bytes that no field covers a
  // fixed value.
  std::fill_n(row, tray::kEntrySize, std::uint8_t{0});
  row[tray::kFlags] = e.flags;
  row[tray::kSourceId] = e.sourceId;
  row[tray::kPaperCode] = e.paperCode;
  StoreLe16(row + tray::kWidth, e.width);
  StoreLe16(row + tray::kHeight, e.height);
}

std::optional<JobOwner> DecodeJobOwner(std::span<const std::uint8_t> r) {
  using namespace job_owner;
  // Must come before the length fields are loaded, since they are read without further checks.
  if (r.size() < kStrings) return std::nullopt;
  std::size_t m = LoadLe16(r.data() + kMachineBytes);
  std::size_t u = LoadLe16(r.data() + kUserBytes);
  std::size_t d = LoadLe16(r.data() + kDocumentBytes);
  if (m > kMaxMachineBytes || u > kMaxUserBytes || d > kMaxDocumentBytes || m + u + d > kMaxTotalBytes)
    return std::nullopt;
  // The limits above do not prove that the strings arrived, so their end is also held against the
  // actual reply size.
  if (kStrings + m + u + d > r.size()) return std::nullopt;
  JobOwner o;
  o.expectedPages = LoadLe32(r.data() + kExpectedPages);
  auto text = [&](std::size_t at, std::size_t bytes) {
    std::u16string s;
    // An odd last byte is dropped: 5 bytes give 2 characters.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(LoadLe16(r.data() + at + i)));
    return s;
  };
  o.machine = text(kStrings, m);
  o.user = text(kStrings + m, u);
  o.document = text(kStrings + m + u, d);
  // Keeps the bytes from the machine length field to the end of the last string as received, next
  // to the decoded texts.
  o.rawNames.assign(r.data() + kMachineBytes, r.data() + kStrings + m + u + d);
  return o;
}

}  // namespace tova::engine
