// The network transport's forms: mailslot messages byte for byte, mailslot names, the receiver's
// reassembly of blocks from their parts, and the client settings with their defaults.
#include <gtest/gtest.h>

#include "engine/status_block.h"
#include "statusmgr/sm_messages.h"
#include "statusmgr/sm_net.h"
#include "tova/bytes.h"
#include "tova/test/machine.h"
#include "win/registry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tova::sm::BlockAssembler;

// A valid network block of exactly `size` bytes (124-byte header and a device ID filling the rest).
Bytes BlockOfSize(std::size_t size, char16_t fill = u'a') {
  std::u16string id((size - 124) / 2 - 1, fill);
  StatusBlock b{};
  b.size = sizeof(StatusBlock);
  b.statusWord = PST_COVER_OPEN;
  b.deviceId = id.c_str();
  Bytes out = tova::engine::FlattenStatusBlock(b);
  EXPECT_EQ(out.size(), size);
  return out;
}

Bytes Header(std::uint32_t partWord, std::uint32_t sequence) {
  Bytes h;
  tova::PutLe32(h, partWord);
  tova::PutLe32(h, sequence);
  return h;
}

TEST(SmMailslotMessages, A700ByteBlockTravelsAsTwoPartsNumberedFromTheTick) {
  const Bytes block = BlockOfSize(700);
  const auto parts = tova::sm::BuildBlockMessages(block, 1000);
  ASSERT_EQ(parts.size(), 2u);
  Bytes first = Header(0x00020001, 1001), second = Header(0x00020002, 1002);
  first.insert(first.end(), block.begin(), block.begin() + 352);
  second.insert(second.end(), block.begin() + 352, block.end());
  EXPECT_EQ(parts[0], first);
  EXPECT_EQ(parts[1], second);
  EXPECT_EQ(parts[1].size(), 8u + 348u);
  // A block of exactly one part, and none for nothing.
  EXPECT_EQ(tova::sm::BuildBlockMessages(BlockOfSize(352), 7).size(), 1u);
  EXPECT_TRUE(tova::sm::BuildBlockMessages({}, 7).empty());
}

TEST(SmMailslotMessages, ControlMessageIsSixteenBytes) {
  EXPECT_EQ(tova::sm::BuildControlMessage(SMCTL_SERVERLOST), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(SmMailslotNames, EscapedAndCutIntoComponents) {
  struct Case {
    std::u16string_view target, server, share, want;
  } cases[] = {
      {u".", u"PRINTSRV", u"VX20", u"\\\\.\\mailslot\\PRINTSRV\\TOV\\VX20!!z"},
      // A 12-character server name: components of 8 and 4.
      {u"*", u"ABCDEFGHIJKL", u"S", u"\\\\*\\mailslot\\ABCDEFGH\\IJKL\\TOV\\S!!z"},
      // A blank and a dot travel as "!q" and "!p"; the share text is cut after its escapes.
      {u"CLIENT1", u"SRV", u"My printer.1", u"\\\\CLIENT1\\mailslot\\SRV\\TOV\\My!qprin\\ter!p1!!\\z"},
      {u".", u"A\\B", u"x:y", u"\\\\.\\mailslot\\A!aB\\TOV\\x!cy!!z"},
      // A surrogate pair is never split at the end of a component.
      {u".", u"SRV", u"abcdefg\U0001F600h", u"\\\\.\\mailslot\\SRV\\TOV\\abcdefg\\\U0001F600h!!z"},
  };
  for (const auto& c : cases) EXPECT_EQ(tova::sm::MailslotName(c.target, c.server, c.share), c.want) << c.want.size();
  EXPECT_EQ(tova::sm::EscapeMailslotText(u" !\"*+,./:;<=>?[\\]|x"), u"!q!!!h!f!o!d!p!b!c!e!i!l!j!g!m!a!n!kx");
}

TEST(SmMailslotMessages, MalformedMessagesAreRefused) {
  Bytes good = Header(0x00010001, 5);
  good.push_back(1);
  ASSERT_TRUE(tova::sm::ParseMailslotMessage(good));
  auto with = [](std::uint32_t word, std::uint32_t seq, std::size_t payload) {
    Bytes m = Header(word, seq);
    m.resize(m.size() + payload);
    return m;
  };
  Bytes controlLong = tova::sm::BuildControlMessage(1);
  controlLong.push_back(0);
  Bytes controlBadSize = tova::sm::BuildControlMessage(1);
  tova::StoreLe32(controlBadSize.data() + 8, 9);
  const Bytes bad[] = {
      {},
      {1, 0, 1, 0, 5, 0, 0},     // shorter than the header
      with(0x00010001, 5, 0),    // no payload
      with(0x00010001, 5, 353),  // over 360 bytes
      with(0x00010000, 5, 10),   // part index 0
      with(0x00010002, 5, 10),   // index above the count
      with(0x00410001, 5, 10),   // 65 parts
      with(0xFFFF0001, 5, 10),   // a count that would size megabytes
      with(0x00010001, 0, 10),   // sequence 0
      controlLong,
      controlBadSize,
      with(0, 1, 8),                     // control forms other than {0, 0, 8, code}
      tova::sm::BuildControlMessage(4),  // codes a status window does not know
      tova::sm::BuildControlMessage(0x8000),
      tova::sm::BuildControlMessage(0xFFFFFFFF),
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) EXPECT_FALSE(tova::sm::ParseMailslotMessage(bad[i])) << i;
  // The four control codes pass, and only they reach a receiver's window.
  tova::sm::BlockAssembler r;
  for (DWORD code = 0; code <= 5; ++code) {
    const auto taken = r.Take(tova::sm::BuildControlMessage(code));
    EXPECT_EQ(taken.kind,
              code <= SMCTL_SERVERLOST ? tova::sm::BlockAssembler::Kind::Control : tova::sm::BlockAssembler::Kind::None)
        << code;
  }
}

TEST(SmBlockAssembler, PartsAreReassembledRepetitionsDroppedAndInterleavedMessagesLost) {
  const Bytes block = BlockOfSize(700), other = BlockOfSize(800, u'b');
  const auto a = tova::sm::BuildBlockMessages(block, 1000);
  const auto b = tova::sm::BuildBlockMessages(other, 2000);
  using K = BlockAssembler::Kind;
  {
    // In order, with the first part sent twice: taken once.
    BlockAssembler r;
    EXPECT_EQ(r.Take(a[0]).kind, K::None);
    EXPECT_EQ(r.Take(a[0]).kind, K::None);
    auto done = r.Take(a[1]);
    ASSERT_EQ(done.kind, K::Block);
    EXPECT_EQ(done.block, block);
    EXPECT_EQ(done.firstSequence, 1001u);
    EXPECT_EQ(r.Take(a[1]).kind, K::None);  // the last part again
  }
  {
    // A second message begins while the first is in progress: both are lost.
    BlockAssembler r;
    EXPECT_EQ(r.Take(a[0]).kind, K::None);
    EXPECT_EQ(r.Take(b[0]).kind, K::None);
    EXPECT_EQ(r.Take(b[1]).kind, K::None);
    EXPECT_EQ(r.Take(b[2]).kind, K::None);
    EXPECT_EQ(r.Take(a[1]).kind, K::None);
    // The next whole block is taken.
    auto next = tova::sm::BuildBlockMessages(block, 3000);
    EXPECT_EQ(r.Take(next[0]).kind, K::None);
    EXPECT_EQ(r.Take(next[1]).kind, K::Block);
  }
  {
    // A block that starts with a later part is dropped; a control message passes at any time.
    BlockAssembler r;
    EXPECT_EQ(r.Take(a[1]).kind, K::None);
    auto c = r.Take(tova::sm::BuildControlMessage(SMCTL_PORTBUSY));
    EXPECT_EQ(c.kind, K::Control);
    EXPECT_EQ(c.controlCode, SMCTL_PORTBUSY);
  }
  {
    // A part that follows in number but not in index (or changes the count) abandons the message.
    BlockAssembler r;
    const auto three = tova::sm::BuildBlockMessages(BlockOfSize(1000), 50);
    ASSERT_EQ(three.size(), 3u);
    Bytes skipped = three[2];
    tova::StoreLe32(skipped.data() + 4, 52);  // the number of part 2, the index of part 3
    EXPECT_EQ(r.Take(three[0]).kind, K::None);
    EXPECT_EQ(r.Take(skipped).kind, K::None);
    EXPECT_EQ(r.Take(three[1]).kind, K::None);
    EXPECT_EQ(r.Take(three[2]).kind, K::None);
  }
  {
    // A complete set of parts that is not a status block is not handed on; after a reset the same
    // numbers are taken again.
    BlockAssembler r;
    Bytes junk = Header(0x00010001, 77);
    junk.resize(8 + 100, 0xEE);
    EXPECT_EQ(r.Take(junk).kind, K::None);
    const auto once = tova::sm::BuildBlockMessages(block, 1000);
    EXPECT_EQ(r.Take(once[0]).kind, K::None);
    EXPECT_EQ(r.Take(once[1]).kind, K::Block);
    EXPECT_EQ(r.LastSeen(), 1002u);
    r.Reset();
    EXPECT_EQ(r.Take(once[0]).kind, K::None);
    EXPECT_EQ(r.Take(once[1]).kind, K::Block);
  }
}

class SmClientSettings : public tova::test::MachineRootTest {};

TEST_F(SmClientSettings, DefaultsStoredValuesAndTheTransportThatAnswered) {
  const std::u16string printer = u"\\\\PRINTSRV\\VX20";
  EXPECT_EQ(tova::sm::PrinterSettingsKey(printer, 2, u"OPTION"), u"SOFTWARE\\Zerak\\TOVM2\\,,PRINTSRV,VX20\\OPTION");
  EXPECT_EQ(tova::sm::PrinterSettingsKey(u"VX-20", 1, u"PSW"), u"SOFTWARE\\Zerak\\TOVM1\\VX-20\\PSW");
  auto d = tova::sm::ReadClientSettings(printer, 2);
  EXPECT_EQ(d.pollingMode, 1u);
  EXPECT_EQ(d.tcpip, 1u);
  EXPECT_EQ(d.pollingInterval1, 3000u);
  EXPECT_EQ(d.pollingInterval2, 30000u);
  EXPECT_EQ(d.messageInterval, 30000u);
  EXPECT_EQ(d.openingRetry, 2u);
  EXPECT_EQ(d.runningRetry, 10u);
  EXPECT_EQ(d.retryInterval, 500u);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, tova::sm::PrinterSettingsKey(printer, 2, u"OPTION").c_str(), 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const char16_t* name, DWORD v) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  };
  set(u"PollingMode", 7);  // only a stored 0 selects push mode
  set(u"TCPIP", 0);
  set(u"MessageInterval", 1234);
  RegSetValueExW(key, u"RetryInterval", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"9"), 4);  // not a DWORD
  RegCloseKey(key);
  auto s = tova::sm::ReadClientSettings(printer, 2);
  EXPECT_EQ(s.pollingMode, 1u);
  EXPECT_EQ(s.tcpip, 0u);
  EXPECT_EQ(s.messageInterval, 1234u);
  EXPECT_EQ(s.retryInterval, 500u);
  tova::sm::StoreTcpip(printer, 2, 1);
  EXPECT_EQ(tova::sm::ReadClientSettings(printer, 2).tcpip, 1u);
}

TEST(SmEndpoints, PerModelGroup) {
  auto g2 = tova::sm::EndpointsOf(2), g1 = tova::sm::EndpointsOf(1);
  EXPECT_EQ(std::u16string_view(g2.tcpEndpoint), u"1104");
  EXPECT_EQ(std::u16string_view(g2.netbiosEndpoint), u"104");
  EXPECT_EQ(std::u16string_view(g1.tcpEndpoint), u"1101");
  EXPECT_EQ(std::u16string_view(g1.netbiosEndpoint), u"101");
  EXPECT_EQ(g2.interfaceId.SyntaxGUID.Data1, 0x8ECFC74Eu);
  EXPECT_EQ(g1.interfaceId.SyntaxGUID.Data1, 0x7F0A5240u);
  EXPECT_EQ(std::u16string_view(g2.tcpProtseq), u"ncacn_ip_tcp");
  EXPECT_EQ(std::u16string_view(g2.netbiosProtseq), u"ncacn_nb_nb");
}

}  // namespace
