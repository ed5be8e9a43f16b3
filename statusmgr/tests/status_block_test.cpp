// The cached status block's byte form, byte for byte: the 31 header words with the pointer words as
// offsets, then the device ID, the paper codes, the paper-name offsets, the form name, machine, user,
// document and notification name, then the tray paper names; texts UTF-16 with their terminators.
#include <gtest/gtest.h>

#include "engine/status_block.h"
#include "tova/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected bytes: the header words given by offset (others 0), then raw data from offset 124.
Bytes Expected(std::initializer_list<std::pair<std::size_t, std::uint32_t>> words,
               std::initializer_list<std::uint8_t> data) {
  Bytes out(124, 0);
  for (auto [at, v] : words) tova::StoreLe32(out.data() + at, v);
  out.insert(out.end(), data);
  return out;
}

StatusBlock Base() {
  StatusBlock b{};
  b.size = sizeof(StatusBlock);
  b.statusWord = 0x00400010;  // cover open, error
  b.engineState = 0x80100000;
  b.warningWord = 2;
  b.defaults24 = 2;
  b.defaults28 = 1;
  b.paperSource = 1;
  b.setupByte = 0x21;
  return b;
}

TEST(SmStatusBlockBytes, EmptyTrayTable) {
  StatusBlock b = Base();
  const WCHAR id[] = u"VX";
  b.deviceId = id;
  const Bytes want =
      Expected({{0, 124}, {4, 0x00400010}, {8, 0x80100000}, {12, 2}, {20, 124}, {24, 2}, {28, 1}, {32, 1}, {36, 0x21}},
               {'V', 0, 'X', 0, 0, 0});
  EXPECT_EQ(tova::engine::FlattenStatusBlock(b), want);
  auto read = tova::engine::ReadFlatStatusBlock(want);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->deviceId, u"VX");
  EXPECT_TRUE(read->paperCodes.empty());
}

TEST(SmStatusBlockBytes, FullTrayTable) {
  StatusBlock b = Base();
  const DWORD codes[8] = {9, 1, 0xFFFF, 5, 9, 9, 9, 11};
  const WCHAR a4[] = u"A4", lt[] = u"L";
  const WCHAR* names[8] = {a4, lt, nullptr, lt, a4, a4, a4, lt};
  b.trayCount = 8;
  b.paperCodes = codes;
  b.paperNames = names;
  b.paperFormat = 9;
  const WCHAR form[] = u"F";
  b.formName = form;
  // Codes at 124 (32 bytes), name offsets at 156 (32 bytes), form name at 188 (4 bytes), then the
  // tray names from 192: "A4" (6 bytes) at 192, "L" (4 bytes) at 198, ... in tray order.
  const Bytes want = Expected(
      {{0, 124},
       {4, 0x00400010},
       {8, 0x80100000},
       {12, 2},
       {24, 2},
       {28, 1},
       {32, 1},
       {36, 0x21},
       {40, 8},
       {44, 124},
       {48, 156},
       {84, 9},
       {88, 188}},
      {9,   0, 0,   0, 1,   0, 0,   0, 0xFF, 0xFF, 0,   0, 5,   0, 0,   0, 9,   0, 0, 0, 9,   0, 0,   0,        // codes
       9,   0, 0,   0, 11,  0, 0,   0,                                                                          //
       192, 0, 0,   0, 198, 0, 0,   0, 0,    0,    0,   0, 202, 0, 0,   0, 206, 0, 0, 0, 212, 0, 0,   0,        // names
       218, 0, 0,   0, 224, 0, 0,   0,                                                                          //
       'F', 0, 0,   0,                                                                                          // form
       'A', 0, '4', 0, 0,   0, 'L', 0, 0,    0,    'L', 0, 0,   0, 'A', 0, '4', 0, 0, 0, 'A', 0, '4', 0, 0, 0,  //
       'A', 0, '4', 0, 0,   0, 'L', 0, 0,    0});
  EXPECT_EQ(tova::engine::FlattenStatusBlock(b), want);
  auto read = tova::engine::ReadFlatStatusBlock(want);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->paperNames.size(), 8u);
  EXPECT_FALSE(read->paperNames[2].has_value());
  EXPECT_EQ(read->paperNames[7], u"L");
  EXPECT_EQ(read->paperCodes[2], 0xFFFFu);
}

TEST(SmStatusBlockBytes, RemoteJob) {
  StatusBlock b = Base();
  b.paperSource = 255;  // another host's job
  b.jobId = 42;
  b.expectedPages = 3;
  b.pagesFed = 2;
  b.pagesDelivered = 1;
  b.pageState = 2;
  b.estimate1 = -1;
  const WCHAR machine[] = u"\\\\PC", user[] = u"bo", doc[] = u"D", notify[] = u"n";
  b.machine = machine;
  b.user = user;
  b.document = doc;
  b.notifyName = notify;
  // No device ID and no trays: machine at 124 (10 bytes), user at 134, document at 140, notify at 144.
  const Bytes want =
      Expected({{0, 124},
                {4, 0x00400010},
                {8, 0x80100000},
                {12, 2},
                {24, 2},
                {28, 1},
                {32, 255},
                {36, 0x21},
                {52, 42},
                {56, 3},
                {60, 2},
                {64, 1},
                {68, 2},
                {72, 0xFFFFFFFF},
                {92, 124},
                {96, 134},
                {100, 140},
                {104, 144}},
               {'\\', 0, '\\', 0, 'P', 0, 'C', 0, 0, 0, 'b', 0, 'o', 0, 0, 0, 'D', 0, 0, 0, 'n', 0, 0, 0});
  EXPECT_EQ(tova::engine::FlattenStatusBlock(b), want);
  auto read = tova::engine::ReadFlatStatusBlock(want);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->machine, u"\\\\PC");
  EXPECT_EQ(read->user, u"bo");
  // The one reader refuses a block whose offsets leave it.
  Bytes cut(want.begin(), want.end() - 2);
  EXPECT_FALSE(tova::engine::ReadFlatStatusBlock(cut));
  Bytes outside = want;
  tova::StoreLe32(outside.data() + 96, 4000);
  EXPECT_FALSE(tova::engine::ReadFlatStatusBlock(outside));
}

}  // namespace
