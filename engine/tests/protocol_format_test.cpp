/*
 * Pins the byte layout of command packets, replies and the flattened status block, along with the
 * paper lookups and page time estimates. Encoders are compared with bytes and offsets written out
 * by hand, so a layout change shows up even if encoder and decoder change together. Decoders are
 * then given encoded, shortened or altered buffers to fix what they accept and what they refuse.
 * The tests share only two small byte helpers and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/status_block.h"

using namespace tova::engine;
using tova::LoadLe16;
using tova::LoadLe32;
using tova::StoreLe16;
using tova::StoreLe32;

namespace {

// Spaces are skipped only between bytes, so each byte needs both of its digits together. Text that
// is not hex makes std::stoi throw, which fails the test.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Takes just the used part of the packet's buffer; what lies beyond length is not compared.
std::vector<std::uint8_t> Bytes(const CommandPacket& p) { return {p.bytes.begin(), p.bytes.begin() + p.length}; }

}  // namespace

TEST(Commands, GoldenBytesOfEveryCommand) {
  // Four different bytes, so a wrong byte order cannot pass: the packets must carry 44 33 22 11.
  const std::uint32_t guard = 0x11223344;
  struct Case {
    CommandPacket packet;
    std::string_view bytes;
  };
  // The order must follow kCommands, since the loop pairs the two by index. Each packet starts
  // with its code and its total length, both low byte first: A5 E0 0C 00 is code 0xE0A5 with 12
  // bytes. In the job info case the leading backslashes are dropped, leaving names of 8, 6 and 2
  // bytes after a 20-byte fixed part, 36 or 0x24 in all.
  const Case cases[] = {
      {EncodeCommand(KVD_ReadStatus), "A0 A0 04 00"},
      {EncodeCommand(KVD_ReadTrayInfo), "A1 A0 04 00"},
      {EncodeCommand(KVD_ReadDeviceId), "A0 A1 04 00"},
      {EncodeCommand(KVD_ReadDeviceInfo), "A1 A1 04 00"},
      {EncodeCommand(KVD_Reserve), "A0 A2 04 00"},
      {EncodeCommand(KVD_ReadExtStatus), "A1 A2 04 00"},
      {EncodeCommand(KVD_ReadErrorDetail), "A2 A2 04 00"},
      {EncodeCommand(KVD_ReadJobOwner), "A0 A3 04 00"},
      {EncodeCommand(KVD_QuickStatus), "A0 E0 04 00"},
      {EncodeCommand(KVD_ClearError), "A2 E0 04 00"},
      {EncodeCommand(KVD_PreStart), "A4 E0 04 00"},
      {EncodeStartPrinting(guard, 0x0102), "A5 E0 0C 00 44 33 22 11 02 01 00 00"},
      {EncodeCommand(KVD_Pause), "A6 E0 04 00"},
      {EncodeCommand(KVD_LastPage), "A7 E0 04 00"},
      {EncodeCommand(KVD_Release), "A9 E0 04 00"},
      {EncodeCleaningPage(guard), "AD E0 0C 00 44 33 22 11 00 00 00 00"},
      {EncodeJobInfo(3, u"\\\\HOST", u"bob", u"d"),
       "A0 E1 24 00 00 00 00 00 03 00 00 00 08 00 06 00 02 00 00 00 "
       "48 00 4F 00 53 00 54 00 62 00 6F 00 62 00 64 00"},
      {EncodePageSetup(2, 1, 1), "A0 E2 08 00 02 01 01 00"},
  };
  // Stops the test before the loop can index past the end of kCommands; a command added there
  // needs a case here.
  ASSERT_EQ(std::size(cases), kCommands.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Bytes(cases[i].packet), Hex(cases[i].bytes)) << kCommands[i].name;
    EXPECT_EQ(cases[i].packet.Code(), kCommands[i].code) << kCommands[i].name;
    // A zero in the table means there is no fixed length to compare.
    if (kCommands[i].length != 0) {
      EXPECT_EQ(cases[i].packet.length, kCommands[i].length) << kCommands[i].name;
    }
  }
}

// The length fields count bytes, not characters: the limits of 15, 20 and 128 UTF-16 units give
// 30, 40 and 256, and with the fixed 20 bytes the packet is 346 long.
TEST(Commands, JobInfoNamesAreCutToTheirFields) {
  std::u16string machine(40, u'm'), user(40, u'u'), document(300, u'd');
  CommandPacket p = EncodeJobInfo(7, machine, user, document);
  EXPECT_EQ(LoadLe16(p.bytes.data() + job_info::kMachineBytes), 30);
  EXPECT_EQ(LoadLe16(p.bytes.data() + job_info::kUserBytes), 40);
  EXPECT_EQ(LoadLe16(p.bytes.data() + job_info::kDocumentBytes), 256);
  EXPECT_EQ(p.length, 20 + 30 + 40 + 256);
  EXPECT_EQ(LoadLe16(p.bytes.data() + 2), p.length);
  // The packet reads back through the owner layout (the same offsets).
  auto owner = DecodeJobOwner(p.Span());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->machine, machine.substr(0, 15));
  EXPECT_EQ(owner->document, document.substr(0, 128));
}

TEST(Replies, JobOwnerLimits) {
  // The reply size is set apart from the three name lengths, so a case can claim more text than
  // the reply holds.
  auto reply = [](std::uint16_t m, std::uint16_t u, std::uint16_t d, std::size_t size) {
    std::vector<std::uint8_t> r(size, 0x41);
    StoreLe16(r.data() + job_owner::kMachineBytes, m);
    StoreLe16(r.data() + job_owner::kUserBytes, u);
    StoreLe16(r.data() + job_owner::kDocumentBytes, d);
    StoreLe32(r.data() + job_owner::kExpectedPages, 9);
    return r;
  };
  struct Case {
    std::uint16_t m, u, d;
    std::size_t size;
    bool ok;
  };
  // Names start after 20 fixed bytes, so the largest set ends at 346: 349 bytes leave room to
  // spare and 345 are one short. Likewise 4 + 2 bytes of names fit 26 exactly, and one more byte
  // is refused.
  const Case cases[] = {
      {30, 40, 256, 349, true}, {31, 0, 0, 349, false},    {0, 41, 0, 349, false},
      {0, 0, 258, 349, false},  {30, 40, 256, 345, false},                        // names reach past the reply
      {4, 2, 0, 26, true},      {4, 2, 1, 26, false},      {0, 0, 0, 19, false},  // shorter than the fixed part
      {3, 0, 0, 23, true},  // odd length: the last byte is dropped
  };
  for (const auto& c : cases) {
    auto r = reply(c.m, c.u, c.d, c.size);
    auto owner = DecodeJobOwner(r);
    EXPECT_EQ(owner.has_value(), c.ok) << c.m << " " << c.u << " " << c.d << " " << c.size;
    if (owner) {
      EXPECT_EQ(owner->expectedPages, 9u);
      // Integer division follows the dropped odd byte: 3 bytes give 1 character.
      EXPECT_EQ(owner->machine.size(), c.m / 2u);
    }
  }
}

TEST(Replies, TrayTableFromShortReplyReadsZeros) {
  // One whole entry plus the first five bytes of a second; the decoder must use those five and
  // take the rest as zero instead of refusing the reply.
  std::vector<std::uint8_t> r(tray::kFirstEntry + tray::kEntrySize + 5, 0);
  EncodeTrayEntry(r.data() + tray::kFirstEntry, {0x40, 1, 3, 1480, 2100});
  r[tray::kFirstEntry + tray::kEntrySize + tray::kSourceId] = 7;
  TrayTable t = DecodeTrayTable(r);
  EXPECT_EQ(t[0], (TrayEntry{0x40, 1, 3, 1480, 2100}));
  EXPECT_EQ(t[1].sourceId, 7);
  EXPECT_EQ(t[2], TrayEntry{});
}

// The lookups are not inverses for unlisted papers: unknown Windows codes, 0 among them, become
// 19, while 19 goes back to 0, the same answer as for an unknown engine code.
TEST(PaperTable, LookupsInBothDirections) {
  EXPECT_EQ(EnginePaperCode(9), 2);     // A4
  EXPECT_EQ(EnginePaperCode(570), 64);  // Index Card
  EXPECT_EQ(EnginePaperCode(12345), 19);
  EXPECT_EQ(EnginePaperCode(0), 19);
  EXPECT_EQ(WindowsPaperCode(3), 11u);  // A5
  EXPECT_EQ(WindowsPaperCode(19), 0u);
  EXPECT_EQ(WindowsPaperCode(99), 0u);
  EXPECT_EQ(PaperName(24), "Env DL");
  EXPECT_EQ(PaperName(99), "User Defined");
  EXPECT_EQ(PaperSizeTable().size(), 17u);
}

TEST(Estimates, HeightsResolutionsAndPapers) {
  struct Case {
    std::uint16_t height;
    std::uint8_t resolution, code;
    TimeEstimates expected;
  };
  // The second estimate uses integer division: 3035 gives 3426 + 878 = 4304, while 3034, just
  // under the limit, gives 3425 + 7000 = 10425. Codes 3 and 60 get the shorter times even below
  // 3035; for code 60 the halved height is 3000.
  const Case cases[] = {
      {2480, 0, 3, {5700, 2480 * 1129 / 1000 + 878, 2322}},     // A5: short path
      {2200, 0, 22, {5700, 2200 * 1129 / 1000 + 7000, -3800}},  // short envelope
      {3035, 0, 2, {5700, 3035 * 1129 / 1000 + 878, 2322}},     // exactly 3035
      {3034, 0, 2, {5700, 3034 * 1129 / 1000 + 7000, -3800}},
      {7016, 17, 2, {5700, 3508 * 1129 / 1000 + 878, 2322}},   // 600 dpi: halved first
      {6000, 17, 60, {5700, 3000 * 1129 / 1000 + 878, 2322}},  // Statement
  };
  for (const auto& c : cases)
    EXPECT_EQ(EstimatePageTimes(c.height, c.resolution, c.code), c.expected) << c.height << " " << int(c.code);
}

TEST(StatusBlockForm, FlattenGoldenAndReadBack) {
  const DWORD codes[8] = {9, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  // The seven names left out are null and must flatten to zero offsets, although their codes are
  // still written.
  const WCHAR* names[8] = {u"A4"};
  StatusBlock b{};
  b.size = sizeof(StatusBlock);
  b.statusWord = PST_PAPER_JAM;
  b.engineState = JS_ACTIVE;
  b.warningWord = 2;
  b.deviceId = u"ID";
  b.defaults24 = 2;
  b.defaults28 = 1;
  b.paperSource = 1;
  b.setupByte = 1;
  b.trayCount = 8;
  b.paperCodes = codes;
  b.paperNames = names;
  b.jobId = 5;
  b.expectedPages = 3;
  b.pagesFed = 2;
  b.pagesDelivered = 1;
  b.pageState = 2;
  b.estimate1 = 5700;
  b.estimate2 = 6000;
  b.estimate3 = -3800;
  b.paperFormat = 9;
  b.formName = u"A4";
  b.user = u"u";
  auto bytes = FlattenStatusBlock(b);

  // Data area: "ID" at 124, codes at 130, name offsets at 162, form 194, user 200, tray name 204.
  const std::uint32_t words[31] = {
      124, 0x800000, 8, 2,   0, 124, 2, 1, 1, 1, 8, 130, 162, 5, 3, 2, 1, 2, 5700, 6000, std::uint32_t(-3800),
      9,   194,      0, 200, 0, 0,   0, 0, 0, 0};
  // The 31 header words take 124 bytes, then come 6 + 32 + 32 + 6 + 4 + 6 bytes of data with no
  // padding between them. The code table therefore starts at 130, which is not a multiple of four.
  ASSERT_EQ(bytes.size(), 210u);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(LoadLe32(bytes.data() + 4 * i), words[i]) << "word " << i;
  // Name offsets count from the start of the block, not of the data area: CC is 204, where the
  // tray 0 name begins.
  const auto data =
      Hex("49 00 44 00 00 00 "                                                        // "ID"
          "09 00 00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 FF FF 00 00 "  // codes
          "FF FF 00 00 FF FF 00 00 "
          "CC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "  // name offsets
          "00 00 00 00 00 00 00 00 "
          "41 00 34 00 00 00 "   // form name
          "75 00 00 00 "         // user
          "41 00 34 00 00 00");  // tray 0 name
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 124, bytes.end()), data);

  auto back = ReadFlatStatusBlock(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->deviceId, u"ID");
  EXPECT_EQ(back->user, u"u");
  // A text that was null comes back as absent, not as an empty string.
  EXPECT_FALSE(back->machine);
  ASSERT_EQ(back->paperNames.size(), 8u);
  EXPECT_EQ(back->paperNames[0], u"A4");
  EXPECT_FALSE(back->paperNames[1]);
  EXPECT_EQ(back->paperCodes[1], 0xFFFFu);
}

TEST(StatusBlockForm, EightBitFormAndNoTrays) {
  StatusBlockA b{};
  b.deviceId = "MFG:Zerak;";
  b.machine = "PC1";
  auto bytes = FlattenStatusBlock(b);
  // Here a character takes one byte: the 10-character ID and its terminator fill 124 to 134, so
  // the machine name starts at 135.
  ASSERT_EQ(bytes.size(), 124u + 11 + 4);
  EXPECT_EQ(LoadLe32(bytes.data() + status_block::kPaperCodes), 0u);
  EXPECT_EQ(LoadLe32(bytes.data() + status_block::kMachine), 135u);
  auto back = ReadFlatStatusBlockA(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->deviceId, "MFG:Zerak;");
  EXPECT_EQ(back->machine, "PC1");
  EXPECT_TRUE(back->paperNames.empty());
}

TEST(StatusBlockForm, ReaderRefusesBadOffsets) {
  StatusBlock b{};
  b.deviceId = u"X";
  auto good = FlattenStatusBlock(b);
  // The refusals below prove something only if the unaltered block is accepted.
  ASSERT_TRUE(ReadFlatStatusBlock(good));
  auto cut = good;
  cut.pop_back();  // the terminator is gone
  EXPECT_FALSE(ReadFlatStatusBlock(cut));
  auto inside = good;
  StoreLe32(inside.data() + status_block::kDeviceId, 60);  // points into the header
  EXPECT_FALSE(ReadFlatStatusBlock(inside));
  auto trays = good;
  StoreLe32(trays.data() + status_block::kTrayCount, 9);
  EXPECT_FALSE(ReadFlatStatusBlock(trays));
  // The same copy is altered further, so the count goes back into range to let the table offsets
  // be tested. One name offset at 124 just fits before the end of the block at 128.
  StoreLe32(trays.data() + status_block::kTrayCount, 1);
  StoreLe32(trays.data() + status_block::kPaperCodes, 0xFFFFFFF0u);  // no overflow on the bound check
  StoreLe32(trays.data() + status_block::kPaperNames, 124);
  EXPECT_FALSE(ReadFlatStatusBlock(trays));
  // Shorter than the 124-byte header, so there are not even enough words to read.
  EXPECT_FALSE(ReadFlatStatusBlock(std::span(good).first(100)));
}

// The same block in both widths: every word kept, texts converted through the ANSI code page, the
// data area laid out again; a character outside the code page narrows to '?'.
TEST(StatusBlockForm, WidthConversionKeepsWordsAndConvertsTexts) {
  const DWORD codes[2] = {9, 0xFFFF};
  StatusBlockA a{};
  a.statusWord = 0x400010;
  a.engineState = 0x80000008;
  a.jobId = 7;
  a.estimate3 = -3800;
  a.reserved108[3] = 0x55;
  a.deviceId = "MFG:Zerak;";
  // The literal is split because a hex escape takes in every hex digit after it, and the final e
  // would become part of it.
  a.user =
      "Ren\xE9"
      "e";
  const char* namesA[2] = {"A4", nullptr};
  a.trayCount = 2;
  a.paperCodes = codes;
  a.paperNames = namesA;
  // Filled by hand and not by conversion, so it serves as an independent expected value for both
  // directions.
  StatusBlock w{};
  w.statusWord = a.statusWord;
  w.engineState = a.engineState;
  w.jobId = a.jobId;
  w.estimate3 = a.estimate3;
  w.reserved108[3] = a.reserved108[3];
  w.deviceId = u"MFG:Zerak;";
  w.user = u"Ren\u00E9e";
  const WCHAR* namesW[2] = {u"A4", nullptr};
  w.trayCount = 2;
  w.paperCodes = codes;
  w.paperNames = namesW;
  const auto narrow = FlattenStatusBlock(a), wide = FlattenStatusBlock(w);
  // Comparing whole blocks checks the offsets too: the ID takes 11 bytes in one form and 22 in the
  // other, so everything after it moves.
  EXPECT_EQ(StatusBlockToUtf16(narrow), wide);
  EXPECT_EQ(StatusBlockToAnsi(wide), narrow);
  auto read = ReadFlatStatusBlockA(narrow);
  ASSERT_TRUE(read);
  const FlatStatusBlock widened = WidenStatusTexts(*read);
  EXPECT_EQ(widened.user, u"Ren\u00E9e");
  EXPECT_FALSE(widened.machine);
  // Only the texts are widened; the words keep the offsets of the narrow block and must not be
  // used to find texts in a wide one.
  EXPECT_EQ(widened.words[status_block::kUser / 4], read->words[status_block::kUser / 4]);  // as read

  w.user = u"\u4E2D";
  a.user = "?";
  EXPECT_EQ(StatusBlockToAnsi(FlattenStatusBlock(w)), FlattenStatusBlock(a));
  auto cut = narrow;
  cut.pop_back();
  // The converters report a malformed block by an empty result, here for a lost final terminator
  // and then for a block shorter than the header.
  EXPECT_TRUE(StatusBlockToUtf16(cut).empty());
  EXPECT_TRUE(StatusBlockToAnsi(std::vector<std::uint8_t>(100, 0)).empty());
}
