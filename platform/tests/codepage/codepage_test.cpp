/*
 * Checks conversion between bytes and UTF-16 for code page 1252, which is also the active page,
 * and for UTF-8. Calls return the number of units written or needed, and 0 with a last error on
 * failure. The cases cover full round trips, size queries, short buffers, characters without a
 * byte, and malformed UTF-8 in lenient and strict mode.
 */
#include <gtest/gtest.h>

#include <string>

#include "win/codepage.h"

namespace {

TEST(CodePage, All256BytesRoundTripThrough1252) {
  EXPECT_EQ(GetACP(), 1252u);
  char bytes[256];
  // Byte 0 is among them, so the conversions below pass the length 256 and not -1, which would
  // stop at the first zero.
  for (int i = 0; i < 256; ++i) bytes[i] = char(i);
  for (UINT page : {CP_ACP, CP_1252}) {
    WCHAR wide[256];
    ASSERT_EQ(MultiByteToWideChar(page, 0, bytes, 256, wide, 256), 256);
    EXPECT_EQ(wide[0x41], u'A');
    EXPECT_EQ(wide[0x80], u'\u20ac');
    EXPECT_EQ(wide[0x8A], u'\u0160');
    EXPECT_EQ(wide[0x81], u'\u0081');  // unassigned byte keeps its value
    EXPECT_EQ(wide[0x9F], u'\u0178');
    EXPECT_EQ(wide[0xDF], u'\u00df');
    EXPECT_EQ(wide[0xFF], u'\u00ff');
    char back[256];
    // Starts as TRUE so that the check below proves the call cleared it.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(page, 0, wide, 256, back, 256, nullptr, &usedDefault), 256);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(std::string(back, 256), std::string(bytes, 256));
  }
}

TEST(CodePage, SizeQueryAndShortBuffers) {
  // A null buffer of size 0 asks for the length: five characters and the terminator. The literal
  // is split because the hex escape would otherwise take in the following e.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0,
                                "Gr\xF6\xDF"
                                "e",
                                -1, nullptr, 0),
            6);  // terminator counted
  WCHAR small[3];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0,
                                "Gr\xF6\xDF"
                                "e",
                                -1, small, 3),
            0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A source length of 0 is an error, not an empty conversion.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(932, 0, "abc", 3, small, 3), 0);  // no such page here
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Three bytes for the euro sign, four for the emoji and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac\U0001F600", -1, nullptr, 0, nullptr, nullptr), 8);
  char out[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20ac\U0001F600", -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  BOOL used;
  // UTF-8 takes no pointer for the default-used flag, even when the text converts cleanly.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", 1, out, 4, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, UnmappableCharactersBecomeTheDefault) {
  const char16_t text[] = u"A\u4e2d\U0001F600\u20ac";  // CJK and an emoji have no 1252 byte
  char out[8];
  BOOL used = FALSE;
  // Five units go in: A, the CJK character, the two surrogates and the euro sign. Four bytes come
  // out.
  int n = WideCharToMultiByte(CP_ACP, 0, text, 5, out, 8, nullptr, &used);
  EXPECT_EQ(std::string(out, std::size_t(n)), "A??\x80");  // the surrogate pair gives one '?'
  EXPECT_TRUE(used);
  n = WideCharToMultiByte(1252, 0, text, 5, out, 8, "*", nullptr);
  EXPECT_EQ(std::string(out, std::size_t(n)), "A**\x80");
}

TEST(CodePage, Utf8DecodingAndBadSequences) {
  const char good[] =
      "Gr\xC3\xB6\xC3\x9F"
      "e \xF0\x9F\x98\x80";
  WCHAR wide[16];
  int n = MultiByteToWideChar(CP_UTF8, 0, good, int(sizeof good - 1), wide, 16);
  EXPECT_EQ(std::u16string(wide, std::size_t(n)), u"Gr\u00f6\u00dfe \U0001F600");
  struct Case {
    const char* bytes;
    std::u16string lenient;
  } bad[] = {
      {"a\xFFz", u"a\uFFFDz"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong zero
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD\uFFFD"},            // cut short
  };
  // Lenient decoding gives one U+FFFD for each bad byte in these cases, not one for each sequence;
  // strict decoding refuses the whole text.
  for (auto& c : bad) {
    n = MultiByteToWideChar(CP_UTF8, 0, c.bytes, int(std::char_traits<char>::length(c.bytes)), wide, 16);
    EXPECT_EQ(std::u16string(wide, std::size_t(n)), c.lenient) << c.bytes;
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, -1, wide, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // The text is valid; it is the flag that UTF-8 does not accept.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

}  // namespace
