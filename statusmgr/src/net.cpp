// The status manager's network transport forms: endpoints, mailslot names and messages, block
// reassembly and the client settings.
#include <algorithm>

#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_net.h"
#include "tova/bytes.h"
#include "win/clock.h"
#include "win/file.h"
#include "win/registry.h"
#include "win/text.h"

namespace tova::sm {

namespace {

// Cuts a status block or a control code into mailslot messages and joins them again, and supplies
// what a client needs to reach a server: RPC endpoints, an interface handle and registry settings.
// A sender writes the parts of a block one by one to a slot named after target, server and share.
// On the other side BlockAssembler parses each message and keeps its progress between calls, so
// one assembler has to see the messages of one sender in the order they were sent. The model group
// selects endpoints, interface and registry path.
constexpr RPC_SYNTAX_IDENTIFIER kGroup2Interface = {
    {0x8ECFC74E, 0x4B9D, 0x46CC, {0x95, 0xA6, 0x67, 0x3B, 0xEC, 0x03, 0x7F, 0xCA}}, {1, 0}};
constexpr RPC_SYNTAX_IDENTIFIER kGroup1Interface = {
    {0x7F0A5240, 0x0C1F, 0x11D5, {0x80, 0xEF, 0x00, 0x20, 0xC5, 0xE1, 0x4F, 0xF9}}, {1, 0}};

// The client-side descriptions of the two interfaces (no dispatch routine). Fixed data: an
// RPC_IF_HANDLE points at one, and the run time only reads through it.
const TOVA_RPC_INTERFACE kGroup1Client{kGroup1Interface, 2, nullptr, nullptr};
const TOVA_RPC_INTERFACE kGroup2Client{kGroup2Interface, 2, nullptr, nullptr};

// The text of one escaped character, or empty when it stays.
const char16_t* EscapeOf(char16_t c) {
  // The escape mark '!' is itself doubled, so different texts stay different: "a b" becomes
  // "a!qb", while "a!qb" becomes "a!!qb".
  switch (c) {
    case u' ': return u"!q";
    case u'!': return u"!!";
    case u'"': return u"!h";
    case u'*': return u"!f";
    case u'+': return u"!o";
    case u',': return u"!d";
    case u'.': return u"!p";
    case u'/': return u"!b";
    case u':': return u"!c";
    case u';': return u"!e";
    case u'<': return u"!i";
    case u'=': return u"!l";
    case u'>': return u"!j";
    case u'?': return u"!g";
    case u'[': return u"!m";
    case u'\\': return u"!a";
    case u']': return u"!n";
    case u'|': return u"!k";
    default: return nullptr;
  }
}

// Components of at most 8 characters separated by '\'; a component never ends between the two
// halves of a surrogate pair.
std::u16string Components(std::u16string_view s) {
  std::u16string out;
  // A remainder of exactly 8 units gets no separator after it, so 20 units become pieces of 8, 8
  // and 4. Escapes are not kept whole: a '!' may end one piece and its letter open the next.
  while (s.size() > 8) {
    std::size_t n = 8;
    if (s[7] >= 0xD800 && s[7] <= 0xDBFF) n = 7;
    out.append(s.substr(0, n));
    out.push_back(u'\\');
    s.remove_prefix(n);
  }
  out.append(s);
  return out;
}

bool WriteSlot(const std::u16string& name, std::span<const std::uint8_t> message) {
  HANDLE h =
      CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, message.data(), DWORD(message.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == message.size();
}

}  // namespace

RpcEndpoints EndpointsOf(int modelGroup) {
  if (modelGroup == 1) return {u"ncacn_nb_nb", u"101", u"ncacn_ip_tcp", u"1101", kGroup1Interface};
  return {u"ncacn_nb_nb", u"104", u"ncacn_ip_tcp", u"1104", kGroup2Interface};
}

RPC_IF_HANDLE ClientInterfaceOf(int modelGroup) {
  // The handle type is not const; nothing writes through it.
  return const_cast<TOVA_RPC_INTERFACE*>(modelGroup == 1 ? &kGroup1Client : &kGroup2Client);
}

std::u16string EscapeMailslotText(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (const char16_t* e = EscapeOf(c))
      out += e;
    else
      out.push_back(c);
  }
  return out;
}

std::u16string MailslotName(std::u16string_view target, std::u16string_view server, std::u16string_view share) {
  std::u16string shareText(share);
  // The suffix is escaped together with the share. Target ".", server "SRV" and share "Lab 1" give
  // the share text "Lab!q1!!z", 9 units, and the name \\.\mailslot\SRV\TOV\Lab!q1!!\z. The
  // receiver names its slot through this function too, so both ends agree.
  shareText += u"!z";
  return u"\\\\" + std::u16string(target) + u"\\mailslot\\" + Components(EscapeMailslotText(server)) + u"\\TOV\\" +
         Components(EscapeMailslotText(shareText));
}

std::vector<std::vector<std::uint8_t>> BuildBlockMessages(std::span<const std::uint8_t> block, DWORD tick) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t count = (block.size() + kMailslotPartBytes - 1) / kMailslotPartBytes;
  for (std::size_t i = 1; i <= count; ++i) {
    std::vector<std::uint8_t> m;
    // Parts count from 1, with the index in the low word and the count in the high word: part 2 of
    // 3 is 0x00030002. With tick 1000 its sequence number is 1002; the assembler relies on these
    // numbers rising by one.
    PutLe32(m, std::uint32_t(i | (count << 16)));
    PutLe32(m, tick + DWORD(i));
    const std::size_t at = (i - 1) * kMailslotPartBytes;
    const std::size_t n = std::min(kMailslotPartBytes, block.size() - at);
    m.insert(m.end(), block.begin() + std::ptrdiff_t(at), block.begin() + std::ptrdiff_t(at + n));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::uint8_t> BuildControlMessage(DWORD code) {
  std::vector<std::uint8_t> m;
  // A first word of 0 marks a control message, since the index of a block part is at least 1.
  // ParseMailslotMessage also insists on the second 0, the 8 and a total of 16 bytes.
  PutLe32(m, 0);
  PutLe32(m, 0);
  PutLe32(m, 8);
  PutLe32(m, code);
  return m;
}

std::optional<MailslotMessage> ParseMailslotMessage(std::span<const std::uint8_t> message) {
  LeReader r(message.data(), message.size());
  std::uint32_t partWord = 0, sequence = 0;
  if (message.size() > kMailslotMessageMax || !r.U32(partWord) || !r.U32(sequence)) return std::nullopt;
  MailslotMessage m;
  if (partWord == 0) {
    std::uint32_t eight = 0, code = 0;
    if (message.size() != 16 || sequence != 0 || !r.U32(eight) || !r.U32(code) || eight != 8) return std::nullopt;
    // A code a status window does not know is never passed on to it.
    if (code > SMCTL_SERVERLOST) return std::nullopt;
    m.control = true;
    m.controlCode = code;
    return m;
  }
  m.partIndex = partWord & 0xFFFF;
  m.partCount = partWord >> 16;
  m.sequence = sequence;
  m.payload = message.subspan(kMailslotHeaderBytes);
  // Sequence 0 is refused because 0 is what Reset stores in the assembler's lastSeen_.
  if (m.partIndex == 0 || m.partIndex > m.partCount || m.partCount > kMaxParts || sequence == 0 || m.payload.empty())
    return std::nullopt;
  return m;
}

BlockAssembler::Result BlockAssembler::Take(std::span<const std::uint8_t> message) {
  // For a three-part block numbered 1001 to 1003, the first part starts data_ and sets nextIndex_
  // to 2, the second is appended, and the third completes the block, which is returned with
  // firstSequence 1001. A message that completes nothing returns the result as it was created.
  // Control messages leave a block in progress untouched.
  Result result;
  auto m = ParseMailslotMessage(message);
  if (!m) return result;
  if (m->control) {
    result.kind = Kind::Control;
    result.controlCode = m->controlCode;
    return result;
  }
  // Has to come before the order check below, where a second copy of a part would count as a gap
  // and throw the block away.
  if (m->sequence == lastSeen_) return result;  // a repetition
  if (!inProgress_) {
    lastSeen_ = m->sequence;
    if (m->partIndex != 1) return result;
    count_ = m->partCount;
    firstSequence_ = m->sequence;
    data_.assign(m->payload.begin(), m->payload.end());
    nextIndex_ = 2;
    inProgress_ = count_ > 1;
  } else {
    const bool follows = m->sequence == lastSeen_ + 1;
    lastSeen_ = m->sequence;
    if (!follows || m->partIndex != nextIndex_ || m->partCount != count_ ||
        data_.size() + m->payload.size() > std::size_t(count_) * kMailslotPartBytes) {
      // One gap drops the whole block, and the part that broke the order is not taken as a new
      // start; assembly resumes with a later part 1.
      inProgress_ = false;
      data_.clear();
      return result;
    }
    data_.insert(data_.end(), m->payload.begin(), m->payload.end());
    ++nextIndex_;
    if (m->partIndex == count_)
      inProgress_ = false;
    else
      return result;
  }
  if (inProgress_) return result;
  std::vector<std::uint8_t> block = std::move(data_);
  data_.clear();
  if (!engine::ReadFlatStatusBlock(block)) return result;
  result.kind = Kind::Block;
  result.block = std::move(block);
  result.firstSequence = firstSequence_;
  return result;
}

void BlockAssembler::Reset() {
  // The other members can keep old values, because the next part 1 sets them before they are read.
  lastSeen_ = 0;
  inProgress_ = false;
  data_.clear();
}

bool SendBlockByMailslot(std::u16string_view target, std::u16string_view server, std::u16string_view share,
                         std::span<const std::uint8_t> block, DWORD tick) {
  const std::u16string name = MailslotName(target, server, share);
  bool any = false;
  for (const auto& m : BuildBlockMessages(block, tick)) {
    // After a failed part the receiver would drop the rest, so sending stops. The return value
    // tells that at least one part was written, not that the whole block was.
    if (!WriteSlot(name, m)) break;
    any = true;
    Sleep(1);
  }
  return any;
}

bool SendControlByMailslot(std::u16string_view target, std::u16string_view server, std::u16string_view share,
                           DWORD code) {
  return WriteSlot(MailslotName(target, server, share), BuildControlMessage(code));
}

std::u16string PrinterSettingsKey(std::u16string_view printer, int modelGroup, std::u16string_view leaf) {
  std::u16string name(printer);
  // A backslash would split the name into several key levels; \\SRV\Lab in group 2 leads to
  // TOVM2\,,SRV,Lab\OPTION.
  std::replace(name.begin(), name.end(), u'\\', u',');
  return u"SOFTWARE\\Zerak\\TOVM" + ToUtf16(std::to_string(modelGroup)) + u"\\" + name + u"\\" + std::u16string(leaf);
}

ClientSettings ReadClientSettings(std::u16string_view printer, int modelGroup) {
  ClientSettings s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PrinterSettingsKey(printer, modelGroup, u"OPTION").c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return s;
  auto read = [&](const char16_t* name, DWORD& into) {
    DWORD type = 0, v = 0, size = sizeof v;
    // A missing value, or one of another type or size, leaves the default in place.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof v)
      into = v;
  };
  read(u"PollingMode", s.pollingMode);
  read(u"TCPIP", s.tcpip);
  read(u"PollingInterval1", s.pollingInterval1);
  read(u"PollingInterval2", s.pollingInterval2);
  read(u"MessageInterval", s.messageInterval);
  read(u"OpeningRetry", s.openingRetry);
  read(u"RunningRetry", s.runningRetry);
  read(u"RetryInterval", s.retryInterval);
  RegCloseKey(key);
  // Only a stored 0 changes the two switches.
  s.pollingMode = s.pollingMode == 0 ? 0 : 1;
  s.tcpip = s.tcpip == 0 ? 0 : 1;
  return s;
}

void StoreTcpip(std::u16string_view printer, int modelGroup, DWORD tcpip) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, PrinterSettingsKey(printer, modelGroup, u"OPTION").c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(key, u"TCPIP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tcpip), sizeof tcpip);
  RegCloseKey(key);
}

}  // namespace tova::sm
