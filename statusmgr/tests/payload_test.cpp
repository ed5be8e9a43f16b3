// The SM window's payload forms: what senders make is read back; every malformed form is refused.
#include <gtest/gtest.h>

#include "statusmgr/sm_messages.h"
#include "tova/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tova::sm;

// Each payload goes through its builder and then its parser in the default UTF-16 width. A round
// trip alone would miss a layout error shared by both sides, so the job request's size and the
// attach form's port offset are checked as numbers too.
TEST(SmPayload, SendersFormsReadBack) {
  auto job = BuildJobRequest(0x800, 7, u"VX-20");
  // 16 bytes of header, 10 for the five UTF-16 units and 2 for the terminator make 28.
  EXPECT_EQ(job.size(), 2 * 5 + 18u);  // twice the name length plus 18
  auto j = ParseJobRequest(job);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->code, 0x800u);
  EXPECT_EQ(j->parameter, 7u);
  EXPECT_EQ(j->name, u"VX-20");

  auto attach = BuildAttach(0x1234, u"P", u"USB001");
  // The word at byte 8 is the port's offset: the 12-byte header, then "P" and its terminator at
  // two bytes each, so 16.
  EXPECT_EQ(tova::LoadLe32(attach.data() + 8), 12u + 4u);
  auto a = ParseAttach(attach);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->window, 0x1234u);
  EXPECT_EQ(a->printer, u"P");
  EXPECT_EQ(a->port, u"USB001");

  // The parser returns an optional, and an empty one never equals a string, so a refusal fails
  // here without a separate check.
  EXPECT_EQ(ParseDetach(BuildDetach(u"VX-20")), u"VX-20");
  auto poll = ParseRpcPoll(BuildRpcPoll(9, u"SHARE", u"PC1"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->lastSequence, 9u);
  EXPECT_EQ(poll->share, u"SHARE");
  EXPECT_EQ(poll->client, u"PC1");
  EXPECT_EQ(ParseControl(BuildControl(SMCTL_SERVERLOST)), SMCTL_SERVERLOST);
}

// Works on a copy, so one valid payload can serve many cases. `n` must not exceed the size, or the
// unsigned subtraction wraps.
Bytes Cut(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}
// Overwrites four bytes in little-endian order on a copy; `at + 4` must lie within the payload.
Bytes Word(Bytes b, std::size_t at, std::uint32_t v) {
  tova::StoreLe32(b.data() + at, v);
  return b;
}
Bytes Append(Bytes b, std::initializer_list<std::uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

TEST(SmPayload, MalformedFormsAreRefused) {
  // 28 bytes: the name offset (16) is at byte 8, a zero reserved word at byte 12, and the name
  // runs from 16 with its terminator in the last two bytes.
  const Bytes job = BuildJobRequest(0x801, 3, u"VX-20");
  // The printer starts at 12 and takes 12 bytes with its terminator, so the port belongs at 24. An
  // offset of 14 lands on the printer's second character, and 4000 is past the end of the 38
  // bytes.
  const Bytes attach = BuildAttach(5, u"VX-20", u"USB001");
  const Bytes poll = BuildRpcPoll(1, u"S", u"PC");
  std::u16string longName(kMaxNameChars + 1, u'a');
  struct Case {
    const char* what;
    // Selects the parser in the switch below. A new code needs a case there, because without one
    // `read` stays false and the row passes unparsed.
    ULONG_PTR code;
    Bytes bytes;
  } cases[] = {
      {"empty job request", SMCD_JOBREQUEST, {}},
      {"job request header only", SMCD_JOBREQUEST, Bytes(job.begin(), job.begin() + 16)},
      {"job request without terminator", SMCD_JOBREQUEST, Cut(job, 2)},
      {"job request cut inside a unit", SMCD_JOBREQUEST, Cut(job, 1)},
      {"job request name offset elsewhere", SMCD_JOBREQUEST, Word(job, 8, 20)},
      {"job request name offset outside", SMCD_JOBREQUEST, Word(job, 8, 0xFFFFFFF0)},
      {"job request reserved word set", SMCD_JOBREQUEST, Word(job, 12, 1)},
      {"job request bytes after the name", SMCD_JOBREQUEST, Append(job, {'x', 0})},
      {"job request empty name", SMCD_JOBREQUEST, BuildJobRequest(0x800, 1, u"")},
      {"job request name too long", SMCD_JOBREQUEST, BuildJobRequest(0x800, 1, longName)},
      {"attach short", SMCD_ATTACH, Bytes(attach.begin(), attach.begin() + 12)},
      {"attach printer offset wrong", SMCD_ATTACH, Word(attach, 4, 16)},
      {"attach port offset outside", SMCD_ATTACH, Word(attach, 8, 4000)},
      {"attach port offset inside the printer name", SMCD_ATTACH, Word(attach, 8, 14)},
      {"attach port without terminator", SMCD_ATTACH, Cut(attach, 2)},
      {"attach odd length", SMCD_ATTACH, Cut(attach, 1)},
      {"attach empty port", SMCD_ATTACH, BuildAttach(5, u"VX-20", u"")},
      {"detach empty", SMCD_DETACH, {}},
      {"detach no terminator", SMCD_DETACH, Bytes{'V', 0, 'X', 0}},
      {"detach two names", SMCD_DETACH, Bytes{'A', 0, 0, 0, 'B', 0, 0, 0}},
      {"poll client offset wrong", SMCD_RPC_POLL, Word(poll, 8, 12)},
      {"poll client without terminator", SMCD_RPC_POLL, Cut(poll, 2)},
      {"poll short", SMCD_RPC_POLL, Bytes(poll.begin(), poll.begin() + 8)},
  };
  for (const auto& c : cases) {
    bool read = false;
    switch (c.code) {
      case SMCD_JOBREQUEST: read = ParseJobRequest(c.bytes).has_value(); break;
      case SMCD_ATTACH: read = ParseAttach(c.bytes).has_value(); break;
      case SMCD_DETACH: read = ParseDetach(c.bytes).has_value(); break;
      case SMCD_RPC_POLL: read = ParseRpcPoll(c.bytes).has_value(); break;
    }
    EXPECT_FALSE(read) << c.what;
  }
  EXPECT_FALSE(ParseControl(Bytes{8, 0, 0, 0}));
  EXPECT_FALSE(ParseControl(Word(BuildControl(1), 0, 12)));
}

// The 95/98/Me build's forms: one byte per character in the ANSI code page, the same offsets.
TEST(SmPayload, EightBitFormsByteForByteAndReadBack) {
  // The payload carries no mark of its width, so builder and parser must be given the same one.
  constexpr auto A = TextWidth::Ansi;
  // SMCD_ATTACH: printer length + port length + 14.
  const Bytes attach = BuildAttach(0x1234, u"Dr\u00E4", u"LPT1:", A);
  const Bytes golden = {0x34, 0x12, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0, 'D', 'r', 0xE4, 0, 'L', 'P', 'T', '1', ':', 0};
  EXPECT_EQ(attach, golden);
  EXPECT_EQ(attach.size(), 3u + 5u + 14u);
  auto a = ParseAttach(attach, A);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->printer, u"Dr\u00E4");
  EXPECT_EQ(a->port, u"LPT1:");

  const Bytes job = BuildJobRequest(0x801, 3, u"\u20AC", A);  // the euro sign is byte 0x80 in the page
  // The code 0x801 is stored as 1, 8, 0, 0. The euro sign shows that text is converted through the
  // code page: cutting U+20AC to its low byte would give 0xAC.
  EXPECT_EQ(job, (Bytes{1, 8, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}));
  EXPECT_EQ(ParseJobRequest(job, A)->name, u"\u20AC");
  EXPECT_EQ(ParseDetach(BuildDetach(u"VX-20", A), A), u"VX-20");
  EXPECT_EQ(ParseNewName(Bytes{'N', 0xF6, 0}, A), u"N\u00F6");
  auto poll = ParseRpcPoll(BuildRpcPoll(9, u"SHARE", u"PC1", A), A);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->client, u"PC1");

  // Read in the wrong width, or broken, they are refused.
  std::u16string longName(kMaxNameChars + 1, u'a');
  // In `attach` byte 15 is the printer's terminator, so 16 is the right port offset. In the UTF-16
  // form the zero after 'V' would end an 8-bit name at byte 13, while its port offset says 24.
  const Bytes refused[] = {
      BuildAttach(5, u"VX-20", u"USB001"),      // UTF-16 form
      Bytes(attach.begin(), attach.end() - 1),  // port without terminator
      Word(attach, 8, 15),                      // port offset inside the printer name
      Append(attach, {'x', 0}),                 // bytes after the port
      BuildAttach(5, u"", u"USB001", A),        // empty printer
      BuildAttach(5, longName, u"USB001", A),   // printer too long
  };
  for (const auto& bytes : refused) EXPECT_FALSE(ParseAttach(bytes, A));
  EXPECT_FALSE(ParseJobRequest(Bytes(job.begin(), job.end() - 1), A));
  EXPECT_FALSE(ParseJobRequest(BuildJobRequest(0x801, 3, u"VX-20"), A));
  // The zero after 'A' ends the name, so the bytes behind it are surplus.
  EXPECT_FALSE(ParseDetach(Bytes{'A', 0, 'B', 0}, A));
}

TEST(SmPayload, ShareNamesUsableAsValueNames) {
  EXPECT_TRUE(UsableShareName(u"VX20"));
  EXPECT_TRUE(UsableShareName(u"Laser 2"));
  // Registry value names ignore case, so both spellings of "LP Window handle" would name the same
  // value and both must be refused.
  for (const char16_t* bad : {u"", u"LP Window handle", u"lp window HANDLE", u"a\\b", u"a,b", u"x\x01", u"a:b"})
    EXPECT_FALSE(UsableShareName(bad)) << tova::LoadLe16(reinterpret_cast<const std::uint8_t*>(bad));
  // Plain letters throughout, so only the length can cause the refusal.
  EXPECT_FALSE(UsableShareName(std::u16string(81, u's')));
}

}  // namespace
