/*
 * Tests the Windows profile (INI) calls against files of an emulated machine, checking both what
 * the calls return and the exact bytes on disk. Input is put in place as raw bytes through the
 * fixture, or written by the calls themselves. Results then come back through the wide or the ANSI
 * readers, or as raw file bytes. Inside a test the order of calls matters, because later
 * expectations build on the file and buffers left by earlier ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tova/test/machine.h"
#include "win/profile.h"

namespace {

// A literal with its embedded zeros, without the literal's own terminator.
template <std::size_t N>
std::u16string L(const char16_t (&s)[N]) {
  // N counts the terminator, so u"A\0\0" has N = 4 and gives 3 characters. Building from the
  // pointer alone would stop after "A".
  return std::u16string(s, N - 1);
}

class Profile : public tova::test::MachineRootTest {
 protected:
  // Writes a file of the machine as raw bytes.
  void Put(const char16_t* windowsPath, const std::string& bytes) {
    auto path = tova::machine::MapPath(windowsPath);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before a profile call opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, not an error.
  std::string Get(const char16_t* windowsPath) {
    std::ifstream in(tova::machine::MapPath(windowsPath), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The default "?" tells a missing key from an empty value. The returned length excludes the
  // terminator, and values longer than 255 characters would be cut.
  std::u16string Read(const char16_t* section, const char16_t* key, const char16_t* def = u"?") {
    WCHAR buffer[256];
    DWORD n = GetPrivateProfileStringW(section, key, def, buffer, 256, kFile);
    return std::u16string(buffer, n);
  }
  static constexpr const char16_t* kFile = u"C:\\WINNT\\system32\\TOVM2IN.DAT";
};

TEST_F(Profile, ReadsValuesByIniRules) {
  Put(kFile,
      "; install data\r\n"
      "[TOVA Groups]\r\n"
      "  GroupName =  Zerak VX-20  \r\n"
      "NumItems=3\n"
      "Quoted=\"  padded \"\r\n"
      "Single='x'\r\n"
      "groupname=second match is ignored\r\n"
      "BareKey\r\n"
      "[ tova startup ]\r\n"
      "TOVAItem1=TOVM2LA.EXE,Statusfenster\r\n");
  // Blanks around key and value are dropped, case is ignored, and the first of the two matching
  // keys wins.
  EXPECT_EQ(Read(u"tova groups", u"GROUPNAME"), u"Zerak VX-20");
  // Only the outer quotes go; the blanks they protect stay.
  EXPECT_EQ(Read(u"TOVA Groups", u"Quoted"), u"  padded ");
  EXPECT_EQ(Read(u"TOVA Groups", u"Single"), u"x");
  EXPECT_EQ(Read(u"TOVA Startup", u"TOVAItem1"), u"TOVM2LA.EXE,Statusfenster");
  EXPECT_EQ(Read(u"TOVA Groups", u"Missing", u"NAME_NONE!  "), u"NAME_NONE!");  // trailing blanks go
  EXPECT_EQ(Read(u"TOVA Groups", u"Missing", nullptr), u"");
  EXPECT_EQ(Read(u"No Section", u"NumItems"), u"?");
  EXPECT_EQ(GetPrivateProfileIntW(u"TOVA Groups", u"NumItems", 7, kFile), 3u);
  EXPECT_EQ(GetPrivateProfileIntW(u"TOVA Groups", u"Missing", 7, kFile), 7u);
  // The default is for a missing key only: this key exists, so its text converts to 0 instead of
  // giving 7.
  EXPECT_EQ(GetPrivateProfileIntW(u"TOVA Groups", u"GroupName", 7, kFile), 0u);  // not a number
  EXPECT_EQ(GetPrivateProfileIntA("TOVA Groups", "NumItems", -1, "C:\\WINNT\\system32\\TOVM2IN.DAT"), 3u);

  WCHAR list[64];
  // A null key asks for the section's key names. Duplicates and the key without "=" are listed
  // too, in file order and spelling.
  DWORD n = GetPrivateProfileStringW(u"TOVA Groups", nullptr, nullptr, list, 64, kFile);
  // n counts the zero after every name but not the one closing the list, so n + 1 takes that in as
  // well.
  EXPECT_EQ(std::u16string(list, n + 1), L(u"GroupName\0NumItems\0Quoted\0Single\0groupname\0BareKey\0\0"));
  n = GetPrivateProfileSectionNamesW(list, 64, kFile);
  EXPECT_EQ(std::u16string(list, n + 1), L(u"TOVA Groups\0tova startup\0\0"));
  n = GetPrivateProfileSectionW(u"TOVA STARTUP", list, 64, kFile);
  EXPECT_EQ(std::u16string(list, n + 1), L(u"TOVAItem1=TOVM2LA.EXE,Statusfenster\0\0"));
  EXPECT_EQ(Read(u"x", u"y", u"missing file"), u"missing file");
}

TEST_F(Profile, BufferRulesCutValuesAndLists) {
  Put(kFile, "[A]\r\nKey=abcdefgh\r\n[Second]\r\n[Third]\r\n");
  WCHAR buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(GetPrivateProfileStringW(u"A", u"Key", u"", buffer, 4, kFile), 3u);  // size - 1
  EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"abc\0", 4));
  EXPECT_EQ(GetPrivateProfileStringW(u"A", u"Missing", u"defaultvalue", buffer, 5, kFile), 4u);
  EXPECT_EQ(std::u16string(buffer), u"defa");

  // "A\0Second\0Third\0\0" needs 16; in 9 the list is cut, ends in two zeros, result size - 2.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buffer, 9, kFile), 7u);
  // Seven characters, "A\0Secon", and two zeros fill places 0 to 8. The "#" at place 9 shows that
  // nothing is written past the given size.
  EXPECT_EQ(std::u16string(buffer, 10), L(u"A\0Secon\0\0#"));
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buffer, 16, kFile), 15u);  // exactly 16 fits whole
  EXPECT_EQ(std::u16string(buffer, 16), L(u"A\0Second\0Third\0\0"));
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buffer, 0, kFile), 0u);
  // An empty list returns 0 but still ends in two zeros, so code walking it stops at once.
  EXPECT_EQ(GetPrivateProfileStringW(u"Empty", nullptr, nullptr, buffer, 16, kFile), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
}

TEST_F(Profile, WritesKeepTheRestOfTheFile) {
  Put(kFile, "; comment\r\n[DEFAPPFLAG]\r\nAppInfoSize=10\r\n\r\n[Other]\r\nx=1\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(u"defappflag", u"NumItems", u"2", kFile));      // added after last key
  // The whole line is rewritten, so the key takes the caller's spelling, as the bytes below show.
  ASSERT_TRUE(WritePrivateProfileStringW(u"DEFAPPFLAG", u"APPINFOSIZE", u"12", kFile));  // replaced in place
  ASSERT_TRUE(WritePrivateProfileStringW(u"New", u"k", u"v", kFile));                    // new section at the end
  ASSERT_TRUE(WritePrivateProfileStringW(u"Other", u"x", nullptr, kFile));               // key deleted
  // The new key goes before the blank line that ends its section, and [Other] keeps its header
  // after losing its only key.
  EXPECT_EQ(Get(kFile), "; comment\r\n[DEFAPPFLAG]\r\nAPPINFOSIZE=12\r\nNumItems=2\r\n\r\n[Other]\r\n[New]\r\nk=v\r\n");
  // A null key removes the header with its lines; the blank line before it belongs to the section
  // above and stays.
  ASSERT_TRUE(WritePrivateProfileStringW(u"other", nullptr, nullptr, kFile));  // section deleted
  ASSERT_TRUE(WritePrivateProfileStringW(u"Nothing", u"x", nullptr, kFile));   // deleting nothing is fine
  EXPECT_EQ(Get(kFile), "; comment\r\n[DEFAPPFLAG]\r\nAPPINFOSIZE=12\r\nNumItems=2\r\n\r\n[New]\r\nk=v\r\n");
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"k", u"v", kFile));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Profile, FilesAreCodePage1252AndBareNamesLiveInWindows) {
  ASSERT_TRUE(WritePrivateProfileStringW(u"Papier", u"Name", u"Gr\u00f6\u00dfe 1 \u20ac", u"tova.ini"));
  // The literal is split because a hex escape takes every hex digit after it: "\xDFe" would be
  // read as one escape.
  EXPECT_EQ(Get(u"C:\\WINNT\\TOVA.INI"),
            "[Papier]\r\nName=Gr\xF6\xDF"
            "e 1 \x80\r\n");
  char buffer[32];
  DWORD n = GetPrivateProfileStringA("PAPIER", "name", "", buffer, sizeof buffer, "TOVA.INI");
  EXPECT_EQ(std::string(buffer, n),
            "Gr\xF6\xDF"
            "e 1 \x80");
  ASSERT_TRUE(WritePrivateProfileStringA("Papier", "Name2", "\xC4", "tova.ini"));
  EXPECT_EQ(Read(u"Papier", u"Name2"), u"?");  // other file
  WCHAR wide[8];
  GetPrivateProfileStringW(u"Papier", u"Name2", u"", wide, 8, u"tova.ini");
  EXPECT_EQ(std::u16string(wide), u"\u00c4");
  ASSERT_TRUE(WriteProfileStringW(u"windows", u"device", u"VX-20,winspool,LPT1:"));
  // With room for 8, the value is cut to 7 characters and a zero: "VX-20,w".
  GetProfileStringW(u"Windows", u"Device", u"", wide, 8);
  EXPECT_EQ(std::u16string(wide), u"VX-20,w");
}

}  // namespace
