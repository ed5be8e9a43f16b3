/*
 * Checks the Windows locale calls on the fixture's machine root: the German defaults, the user
 * settings that override them, and the buffer and error protocol of GetLocaleInfoW and
 * GetLocaleInfoA. Settings go in through registry calls and come back through the locale calls, so
 * the current user's registry key is the state that links the two. The lookup failure switch is
 * the other shared state, and the fixture's teardown turns it off before the base class finishes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tova/test/machine.h"
#include "win/locale.h"
#include "win/registry.h"

namespace {

class Locale : public tova::test::MachineRootTest {
 protected:
  void TearDown() override {
    // The switch is set through a free function and not through the fixture, so a test that ended
    // early with it on would make later lookups in this process fail.
    tova::locale::FailLocaleInfo(false);
    tova::test::MachineRootTest::TearDown();
  }
  // The count returned includes the terminating null: for "49" it is 3, and n - 1 keeps two
  // characters. A failed call gives 0 and becomes a text that no expected value equals.
  static std::u16string Info(LCID lcid, LCTYPE type) {
    WCHAR buffer[80];
    int n = GetLocaleInfoW(lcid, type, buffer, 80);
    return n > 0 ? std::u16string(buffer, std::size_t(n - 1)) : u"<failed>";
  }
  // A failed ASSERT returns only from this helper; the calling test records the failure and goes
  // on.
  static void SetInternational(const char16_t* name, std::u16string_view value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    std::u16string text(value);
    // The registry wants bytes with the terminator included: "1" is (1 + 1) * 2 = 4 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1) * 2);
    RegCloseKey(key);
  }
};

TEST_F(Locale, GermanMachineByDefault) {
  EXPECT_EQ(GetUserDefaultLCID(), 0x0407u);
  EXPECT_EQ(GetSystemDefaultLCID(), 0x0407u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  struct {
    LCTYPE type;
    std::u16string value;
  } cases[] = {{LOCALE_ICOUNTRY, u"49"}, {LOCALE_SDECIMAL, u","},          {LOCALE_SLIST, u";"},
               {LOCALE_IMEASURE, u"0"},  {LOCALE_SENGLANGUAGE, u"German"}, {LOCALE_STHOUSAND, u"."}};
  for (auto& c : cases) {
    EXPECT_EQ(Info(LOCALE_USER_DEFAULT, c.type), c.value) << c.type;
    EXPECT_EQ(Info(LOCALE_SYSTEM_DEFAULT, c.type), c.value) << c.type;
  }
  EXPECT_EQ(Info(0x0409, LOCALE_ICOUNTRY), u"1");
  DWORD number = 0;
  // With LOCALE_RETURN_NUMBER the buffer receives a DWORD, but its size is still given in WCHARs:
  // four bytes count as 2, and so does the result.
  EXPECT_EQ(
      GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&number), 2),
      2);
  EXPECT_EQ(number, 49u);
}

TEST_F(Locale, RegistrySettingsOverrideTheUserLocale) {
  SetInternational(u"iCountry", u"1");
  SetInternational(u"sDecimal", u".");
  EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY), u"1");
  EXPECT_EQ(Info(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL), u".");  // same locale as the user's
  EXPECT_EQ(Info(LOCALE_USER_DEFAULT | 0, LOCALE_SDECIMAL | LOCALE_NOUSEROVERRIDE), u",");
  EXPECT_EQ(Info(0x0409, LOCALE_ICOUNTRY), u"1");

  // Another user locale brings its own defaults for everything not overridden.
  SetInternational(u"Locale", u"00000809");
  EXPECT_EQ(GetUserDefaultLCID(), 0x0809u);
  EXPECT_EQ(Info(LOCALE_USER_DEFAULT, LOCALE_SLIST), u",");
  EXPECT_EQ(Info(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL), u",");  // German system, no overrides apply
  // A Locale value that does not parse as hex is passed over, and the German default returns.
  SetInternational(u"Locale", u"not hex");
  EXPECT_EQ(GetUserDefaultLCID(), 0x0407u);
}

TEST_F(Locale, BufferProtocolErrorsAndFailureHook) {
  // A null buffer of size 0 asks for the length needed: six letters of "German" plus the null make
  // 7, so the six-character buffer below is one short.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SENGLANGUAGE, nullptr, 0), 7);
  WCHAR small[6];
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SENGLANGUAGE, small, 6), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetLocaleInfoW(0x0411, LOCALE_ICOUNTRY, small, 6), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0x7777, small, 6), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);

  char ansi[8];
  // The euro sign is the single byte 0x80 in code page 1252; with the terminator that makes 2.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SCURRENCY, ansi, 8), 2);
  EXPECT_STREQ(ansi, "\x80");

  tova::locale::FailLocaleInfo(true);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, small, 6), 0);
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, ansi, 8), 0);
  tova::locale::FailLocaleInfo(false);
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL, ansi, 8), 2);
}

}  // namespace
