/*
 * Exercises the device-mode conversion functions on small hand-built headers and on complete
 * records from the fixtures. The tests first settle how a version is recognised, then convert
 * between a 300-byte form and the full 1460-byte one in both directions. The later tests cover the
 * calling modes and the output sizes, mostly by giving one byte too few and then exactly enough.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

using fixtures::Bytes;

namespace {

// Writes the four header words that decide a conversion: spec version at 64, driver version at 66,
// public size at 68 and private size at 70.
Bytes Header(std::size_t bufferBytes, WORD spec, WORD driver, WORD size, WORD extra) {
  Bytes b(bufferBytes);
  b.u16(64, spec);
  b.u16(66, driver);
  b.u16(68, size);
  b.u16(70, extra);
  return b;
}

TEST(DevmodeVersion, BySizeElseSpecVersion) {
  // Sizes 188, 212 and 220 decide the version even though the spec word says 0x111; with size 200
  // the spec word is returned. In the last case the buffer ends at 71 bytes, inside the word at
  // offset 70, and the version is 0.
  struct {
    WORD size, spec;
    std::size_t buffer;
    WORD expected;
  } const cases[] = {
      {188, 0x111, 300, 0x320}, {212, 0x111, 300, 0x400}, {220, 0x111, 300, 0x401},
      {200, 0x123, 300, 0x123}, {200, 0, 300, 0},         {220, 0x401, 71, 0},
  };
  for (const auto& c : cases) {
    // Header writes up to byte 71, so the storage is at least 72 bytes, while the function is
    // still told the shorter length.
    Bytes b = Header(c.buffer < 72 ? 72 : c.buffer, c.spec, 0, c.size, 0);
    EXPECT_EQ(CheckDevmodeVersion(b.data.data(), c.buffer), c.expected) << c.size << " " << c.buffer;
  }
  EXPECT_EQ(CheckDevmodeVersion(nullptr, 1460), 0);
}

TEST(ConvertDevmode, CopiesWhatBothSidesHoldAndKeepsTheOutputHeader) {
  DriverDevmode current = fixtures::Defaults(true);
  current.pub.dmCopies = 7;
  current.priv.reserved4 = 0x11223344;
  Bytes old = Header(300, 0, 0x350, 188, 112);
  // The result counts the bytes copied: 188 public and 112 private, the smaller size of each part.
  ASSERT_EQ(ConvertDevmode(&current, sizeof(current), old.data.data(), old.data.size()), 188 + 112);
  EXPECT_EQ(std::memcmp(old.data.data(), &current, 64), 0);
  EXPECT_EQ(old.data[86], 7);
  EXPECT_EQ(old.data[64], 0x20);  // spec version of the output: 0x320
  EXPECT_EQ(old.data[65], 0x03);
  EXPECT_EQ(old.data[66], 0x50);  // its own driver version, size and extra stay
  EXPECT_EQ(old.data[68], 188);
  EXPECT_EQ(old.data[70], 112);
  EXPECT_EQ(std::memcmp(old.data.data() + 188, &current.priv, 112), 0);

  DriverDevmode back = fixtures::Defaults(false);
  // The way back also returns 300, not 1460, since the old form holds no more than that. The
  // larger output keeps its own header and the rest of its private part.
  ASSERT_EQ(ConvertDevmode(old.data.data(), old.data.size(), &back, sizeof(back)), 300);
  EXPECT_EQ(back.pub.dmCopies, 7);
  EXPECT_EQ(back.pub.dmSize, 220);
  EXPECT_EQ(back.pub.dmSpecVersion, 0x401);
  EXPECT_EQ(back.priv.reserved4, 0x11223344u);
  EXPECT_EQ(back.priv.customPapers[1].width, 8500);  // beyond the old private part: the output's own
}

TEST(ConvertDevmode, UnknownVersionOnEitherSide) {
  DriverDevmode dm = fixtures::Defaults(true);
  // Size 200 is not a recognised one and the spec word is 0, so no version can be found, whichever
  // side this buffer is on.
  Bytes zero = Header(300, 0, 0, 200, 0);
  EXPECT_EQ(ConvertDevmode(zero.data.data(), zero.data.size(), &dm, sizeof(dm)), -1);
  EXPECT_EQ(ConvertDevmode(&dm, sizeof(dm), zero.data.data(), zero.data.size()), -1);
}

TEST(CommonDrvConvertDevmode, Modes) {
  DriverDevmode in = fixtures::Defaults(true);
  // One byte less than the 3.51 form needs.
  DWORD size = 299;
  Bytes out(1460);

  // Without a size pointer there is nowhere to report the needed bytes, so the call is an invalid
  // parameter and not a short buffer.
  EXPECT_FALSE(
      CommonDrvConvertDevmode(nullptr, &in, sizeof(in), out.data.data(), nullptr, CDM_CONVERT351, psDriverVersions));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // To the 3.51 form: 188 + 112 bytes needed.
  EXPECT_FALSE(
      CommonDrvConvertDevmode(nullptr, &in, sizeof(in), out.data.data(), &size, CDM_CONVERT351, psDriverVersions));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 300u);
  // Even with a large size, a null output makes this a size query: it fails but sets size to 300.
  size = 5000;
  EXPECT_FALSE(CommonDrvConvertDevmode(nullptr, &in, sizeof(in), nullptr, &size, CDM_CONVERT351, psDriverVersions));
  EXPECT_EQ(size, 300u);
  size = 300;
  ASSERT_TRUE(
      CommonDrvConvertDevmode(nullptr, &in, sizeof(in), out.data.data(), &size, CDM_CONVERT351, psDriverVersions));
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(CheckDevmodeVersion(out.data.data(), size), 0x320);
  EXPECT_EQ(out.data[66] | (out.data[67] << 8), 0x350);
  EXPECT_EQ(out.data[70], 112);

  // Driver default: the caller writes it when there is room.
  size = 1459;
  EXPECT_FALSE(
      CommonDrvConvertDevmode(nullptr, &in, sizeof(in), out.data.data(), &size, CDM_DRIVER_DEFAULT, psDriverVersions));
  EXPECT_EQ(size, 1460u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Size is 1460 here, as left by the failed call before it, so the room is now just enough.
  EXPECT_EQ(
      CommonDrvConvertDevmode(nullptr, &in, sizeof(in), out.data.data(), &size, CDM_DRIVER_DEFAULT, psDriverVersions),
      kConvertWriteDefault);

  // Plain conversion into the output's own sizes.
  DriverDevmode target = fixtures::Defaults(false);
  size = 1460;
  ASSERT_TRUE(CommonDrvConvertDevmode(nullptr, &in, sizeof(in), &target, &size, CDM_CONVERT, psDriverVersions));
  EXPECT_EQ(size, 1460u);
  EXPECT_EQ(target.pub.dmPaperSize, 9);
  size = 1000;  // the output's sizes do not fit the room given
  EXPECT_FALSE(CommonDrvConvertDevmode(nullptr, &in, sizeof(in), &target, &size, CDM_CONVERT, psDriverVersions));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // With mode 8 the caller is told to write the default, and size stays at 17 to show that it was
  // not touched.
  size = 17;
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, &in, sizeof(in), &target, &size, 8, psDriverVersions),
            kConvertWriteDefault);
  EXPECT_EQ(size, 17u);
}

TEST(ConvertDevmodeOut, TakesTheCallersSizes) {
  DriverDevmode dm = fixtures::Defaults(true);
  dm.pub.dmCopies = 2;
  Bytes out(1460);
  // Without a caller's device mode the output takes the full form, all 1460 bytes; one byte less
  // of room fails.
  ASSERT_TRUE(ConvertDevmodeOut(dm, nullptr, 0, out.data.data(), out.data.size()));
  EXPECT_EQ(out.data, fixtures::ToBytes(dm));
  EXPECT_FALSE(ConvertDevmodeOut(dm, nullptr, 0, out.data.data(), 1459));

  // Here the caller's header sets the output sizes and driver version, so only 188 + 112 bytes are
  // written and needed.
  Bytes caller = Header(300, 0x320, 0x350, 188, 112);
  Bytes small(300);
  ASSERT_TRUE(ConvertDevmodeOut(dm, caller.data.data(), caller.data.size(), small.data.data(), small.data.size()));
  EXPECT_EQ(small.data[68], 188);
  EXPECT_EQ(small.data[70], 112);
  EXPECT_EQ(small.data[66] | (small.data[67] << 8), 0x350);
  EXPECT_EQ(small.data[86], 2);
  EXPECT_EQ(std::memcmp(small.data.data() + 188, &dm.priv, 112), 0);
  EXPECT_FALSE(ConvertDevmodeOut(dm, caller.data.data(), caller.data.size(), small.data.data(), 299));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
