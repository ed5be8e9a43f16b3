// The resource compiler: script parsing, item encoding, merging, and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "emit.h"
#include "lexer.h"
#include "script.h"
#include "tova/test/machine.h"
#include "win/resfmt.h"

using namespace tova;
using namespace tova::rc;

namespace {

// Runs the compiler from script text to compiled resources, and on to the C++ source and
// dependency text. The fixture gives each test a fresh folder with a "sub" folder inside, so that
// relative includes and data files can be tried from two places. Parse reads text under the name
// main.rc without needing that file, and its Script then goes to Compile or CompileContainer.
// ErrorOf cuts a refusal down to its line number and reason, or returns "no error" if the script
// is accepted.
class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tova::test::FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  Script Parse(const std::string& text) {
    Script s;
    ParseText(s, text, dir_ / "main.rc");
    return s;
  }
  // The error message of a script that must fail, without its "<file>.rc:" prefix.
  std::string ErrorOf(const std::string& text) {
    try {
      Parse(text);
    } catch (const RcError& e) {
      std::string m = e.what();
      return m.substr(m.rfind(".rc:") + 4);
    }
    return "no error";
  }
  std::filesystem::path dir_;
};

// Returns the first match or null. The pointer leads into the caller's vector, so it is good only
// while that vector lives unchanged.
const ResourceFileEntry* Find(const std::vector<ResourceFileEntry>& all, ResourceId type, ResourceId name) {
  for (const auto& e : all) {
    if (e.type == type && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

TEST_F(Scripts, DataItemsEncodeLittleEndianWithTerminators) {
  // The length is given because the first byte is zero, and a plain C string would end there.
  Write("sub/raw.bin", std::string("\0\xff\x7f", 3));
  // Items follow one another with no padding, so the first WORD starts at offset 3. Negative
  // numbers are stored in two's complement: -128 is 80 and -32768 is 00 80. WSTRING ends with a
  // two-byte zero and STRING with a single one, while FILE adds nothing to the three bytes it
  // copies.
  auto s = Parse(
      "// comment\n"
      "data 0x00C8 Name {  // keywords without regard to case\n"
      "  BYTE 0, -128, 255  word 0xFFFF, -32768  DWORD 4294967295, -2147483648\n"
      "  WSTRING \"A\\u00DF\"  STRING \"\\x80\\\\\"  FILE \"sub\\\\raw.bin\"\n"
      "}\n");
  ASSERT_EQ(s.data.size(), 1u);
  EXPECT_EQ(s.data[0].type, ResourceId::Number(200));
  EXPECT_EQ(s.data[0].name, ResourceId::Named(u"Name"));
  std::vector<BYTE> expected{0,    0x80, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                             0x80, 'A',  0,    0xDF, 0,    0,    0,    0x80, '\\', 0,    0,    0xFF, 0x7F};
  EXPECT_EQ(s.data[0].data, expected);
  // The backslash in the script's path has become a normal separator here, so the file is found
  // and listed under its real name.
  EXPECT_TRUE(s.files.count(dir_ / "sub/raw.bin"));
}

TEST_F(Scripts, IncludesMergeIntoOneSet) {
  // b.rc is named without its folder, so it is found only if an INCLUDE is resolved from the file
  // that contains it and not from main.rc.
  Write("sub/a.rc", "STRINGTABLE { 16, \"Sechzehn\" }\nINCLUDE \"b.rc\"\n");
  Write("sub/b.rc", "DATA 10 1 { BYTE 1 }\n");
  // Sixteen strings share a block, numbered id / 16 + 1, so the neighbours 15 and 16 fall into
  // blocks 1 and 2 although they come from different files.
  auto s = Parse("INCLUDE \"sub/a.rc\"\nSTRINGTABLE { 15 \"Fünfzehn\" }\nVERSIONINFO { FILEVERSION 1 }\n");
  EXPECT_EQ(s.strings.size(), 2u);
  EXPECT_EQ(s.strings.at(15), u"Fünfzehn");
  EXPECT_EQ(s.files.size(), 2u);  // the two included files (main.rc came as text)
  auto all = Compile(s);
  ASSERT_EQ(all.size(), 4u);  // two string blocks, the data, the version
  EXPECT_TRUE(Find(all, ResourceId::Number(6), ResourceId::Number(1)));
  EXPECT_TRUE(Find(all, ResourceId::Number(6), ResourceId::Number(2)));
  const auto* version = Find(all, ResourceId::Number(16), ResourceId::Number(1));
  ASSERT_TRUE(version);
  auto fixed = res::QueryVersionValue(version->data, u"\\");
  ASSERT_TRUE(fixed);
  // The high half of the file version stands 8 bytes into the fixed version data, after the
  // signature and the structure version. Major 1 and minor 0 make 0x00010000, and the parts left
  // out count as 0.
  EXPECT_EQ(tova::LoadLe32(version->data.data() + fixed->offset + 8), 0x00010000u);  // 1.0.0.0
  auto container = CompileContainer(s);
  EXPECT_EQ(res::ParseContainer(container)->size(), 4u);
}

TEST_F(Scripts, RefusesWithFileAndLine) {
  Write("self.rc", "INCLUDE \"self.rc\"\n");
  struct Case {
    const char* script;
    const char* error;
  };
  // The numeric cases lie just outside what is allowed: a BYTE takes -128 to 255, and a WORD goes
  // no lower than -32768. Names match without regard to case, so "x y" and "X Y" collide. The lone
  // C3 starts a two-byte UTF-8 character that the closing quote cannot complete. A character
  // outside code page 1252 is refused, not replaced.
  const Case cases[] = {
      {"FOO 1", "1: unknown statement FOO"},
      {"\n\nSTRINGTABLE { 1, \"a\" 1, \"b\" }", "3: string 1 defined twice"},
      {"STRINGTABLE { 65536, \"a\" }", "1: string id out of range"},
      {"STRINGTABLE { 1, \"open }", "1: string not closed on its line"},
      {"STRINGTABLE { 1, \"\\q\" }", "1: unknown escape \\q"},
      {"STRINGTABLE { 1, \"\\x4\" }", "1: escape needs 2 hexadecimal digits"},
      {"STRINGTABLE { 1, \"\xC3\" }", "1: invalid UTF-8"},
      {"STRINGTABLE { 1, \"\xED\xA0\x80\" }", "1: invalid UTF-8"},  // an encoded surrogate
      {"STRINGTABLE { 1 }", "1: expected the string's text, found \"}\""},
      {"STRINGTABLE { 1, \"a\"", "1: expected string id, found end of file"},
      {"DATA 200 1 { BYTE 256 }", "1: BYTE out of range"},
      {"DATA 200 1 { WORD -32769 }", "1: WORD out of range"},
      {"DATA 200 1 { DWORD 0x100000000 }", "1: number out of range"},
      {"DATA 200 1 { BYTE 12abc }", "1: malformed number"},
      {"DATA 200 1 { STRING \"\\u0100\" }", "1: character U+0100 has no code in code page 1252"},
      {"DATA 200 1 { FILE \"missing.bin\" }", "1: cannot open "},
      {"DATA 200 1 { QWORD 1 }", "1: unknown data item QWORD"},
      {"DATA 0 1 { }", "1: type must be 1..65535"},
      {"DATA \"#5\" 1 { }", "1: type names may not begin with #"},
      {"DATA 200 1 { }\nDATA 200 1 { }", "2: resource defined twice"},
      {"DATA x y { }\nDATA X Y { }", "2: resource defined twice"},
      {"DATA 6 1 { }", "1: string tables and version information have statements of their own"},
      {"VERSIONINFO { FILEVERSION 1,2,3,4,5 }", "1: a version has at most four parts"},
      {"VERSIONINFO { FILEVERSION 65536 }", "1: version part out of range"},
      {"VERSIONINFO { COMMENTS 1 }", "1: unknown VERSIONINFO statement COMMENTS"},
      {"VERSIONINFO { VALUE \"A\", \"1\" VALUE \"A\", \"2\" }", "1: value given twice"},
      {"VERSIONINFO { }\nVERSIONINFO { }", "2: VERSIONINFO given twice"},
      {"INCLUDE \"nowhere.rc\"", "1: cannot open "},
      {"INCLUDE \"self.rc\"", "1: INCLUDE nested too deeply (a cycle?)"},
      {"STRINGTABLE { 1, \"a\" } @", "1: unexpected character '@'"},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(c.script);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.script << "\n  gave: " << error;
  }
}

// Only fragments of the generated source are pinned, the section name, the lower-case hex bytes
// and the registration, so the text around them may change freely.
TEST(Emit, CppSourceAndDependencyFile) {
  std::vector<BYTE> bytes{0x54, 0x4F, 0xFF};
  std::vector<std::filesystem::path> sources{"/src/a.rc"};
  std::string cpp = CppSource(bytes, sources);
  EXPECT_NE(cpp.find("section(\"tova_rsrc\")"), std::string::npos);
  EXPECT_NE(cpp.find("0x54, 0x4f, 0xff,"), std::string::npos);
  EXPECT_NE(cpp.find("tova::ResourceImageRegistration"), std::string::npos);
  std::vector<std::filesystem::path> deps{"/a b/x.rc", "/c/y.rc"};
  // The dependency text must match exactly. In a make rule an unescaped space would split "/a
  // b/x.rc" into two prerequisites, and each line but the last needs its trailing backslash to
  // carry the rule on.
  EXPECT_EQ(DepFile("/out/r.cpp", deps), "/out/r.cpp: \\\n  /a\\ b/x.rc \\\n  /c/y.rc\n");
}
