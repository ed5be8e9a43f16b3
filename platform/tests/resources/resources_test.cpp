// The test program's own resources (tests/data/platform_tests.rc), compiled by tova_rc and found
// through the program's module handle.
#include <gtest/gtest.h>

#include <cstring>

#include "tova/test/machine.h"
#include "win/module.h"
#include "win/resources.h"
#include "win/version.h"

namespace {

// Loads strings, raw data and version information out of the running test program and compares
// them with what its resource script declares. The String helper fetches a string into a buffer of
// a given size and checks its terminator, and Data copies the bytes of one resource; both take a
// null module for the program itself. Tests that need the exact return value, the buffer contents
// past the end or an error code call the functions directly. The version test also needs a machine
// root, because it looks the program up by path.
std::u16string String(UINT id, int size = 256) {
  // The filler makes a missing terminator visible: a zeroed buffer would pass the check below even
  // if LoadStringW wrote none.
  std::u16string buffer(std::size_t(size), u'#');
  int n = LoadStringW(nullptr, id, buffer.data(), size);
  EXPECT_EQ(buffer[std::size_t(n)], u'\0') << id;
  return buffer.substr(0, std::size_t(n));
}

// Takes type before name, the reverse of FindResourceW. The result is empty both for a missing
// resource and for one of size 0, so a test that must tell them apart uses the handle itself.
std::vector<BYTE> Data(LPCWSTR type, LPCWSTR name, HMODULE module = nullptr) {
  HRSRC r = FindResourceW(module, name, type);
  if (!r) return {};
  auto* p = static_cast<const BYTE*>(LockResource(LoadResource(module, r)));
  return std::vector<BYTE>(p, p + SizeofResource(module, r));
}

}  // namespace

// Strings are stored in blocks of sixteen, and string id lies in block id / 16 + 1. Ids 15 and 16
// are thus the end of block 1 and the start of block 2, and 65535 is the last slot of block 4096.
TEST(StringTable, StringsAcrossBlocksAndIncludes) {
  struct Case {
    UINT id;
    std::u16string_view text;
  };
  for (auto c :
       {Case{1, u"One"}, Case{15, u"Fifteen"}, Case{16, u"Sixteen"}, Case{31, u"Thirty-one"}, Case{40, u"Vierzig"},
        Case{47, u"Siebenundvierzig"}, Case{100, u"Tab\tQuote\"Backslash\\ Escapes A\u00e9"}, Case{101, u"TOVM2HT.BIN"},
        Case{7000, u"Größe 1"}, Case{7002, u"Größe 3"}, Case{65535, u"Last"}}) {
    EXPECT_EQ(String(c.id), c.text) << c.id;
  }
}

TEST(StringTable, MissingStringsLeaveAnEmptyBuffer) {
  // Ids 0, 2 and 14 share a block with strings 1 and 15, so the block is found and the slot is
  // empty; 7001 lies between two strings that exist. 65536 no longer fits in 16 bits. The error
  // code is the same for all.
  for (UINT id : {0u, 2u, 14u, 17u, 7001u, 5000u, 65536u}) {
    EXPECT_EQ(String(id), u"") << id;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
}

TEST(StringTable, TruncatesToTheBufferAndTerminates) {
  WCHAR buffer[8];
  std::memset(buffer, 0x55, sizeof buffer);
  // Size 6 counts the terminator, so five characters of "Thirty-one" fit.
  EXPECT_EQ(LoadStringW(nullptr, 31, buffer, 6), 5);
  EXPECT_EQ(std::u16string(buffer), u"Thirt");
  EXPECT_EQ(buffer[6], 0x5555);  // nothing written past the given size
  // With size 1 there is room for the terminator alone, and the count returned is 0.
  EXPECT_EQ(LoadStringW(nullptr, 31, buffer, 1), 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST(StringTable, SizeZeroGivesAReadOnlyPointer) {
  LPCWSTR text = nullptr;
  // With size 0 the buffer argument is taken as the address of a pointer, which receives the place
  // of the text in the resource. Nothing is copied and nothing is terminated there, so the
  // returned length must be used.
  int n = LoadStringW(nullptr, 7000, reinterpret_cast<LPWSTR>(&text), 0);
  ASSERT_EQ(n, 7);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string_view(text, std::size_t(n)), u"Größe 1");
  // The text lies inside the string block: string 101's count (11) follows without a terminator.
  n = LoadStringW(nullptr, 100, reinterpret_cast<LPWSTR>(&text), 0);
  ASSERT_EQ(n, 31);
  EXPECT_EQ(text[n], 11);
  EXPECT_EQ(LoadStringW(nullptr, 2, reinterpret_cast<LPWSTR>(&text), 0), 0);
  // A null buffer with a size other than 0 is an error of its own, not a missing string.
  EXPECT_EQ(LoadStringW(nullptr, 1, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(StringTable, AnsiStringsInCodePage1252) {
  char buffer[16];
  EXPECT_EQ(LoadStringA(nullptr, 7000, buffer, sizeof buffer), 7);
  // The literal is split because a hexadecimal escape takes every hex digit that follows: "\xDFe"
  // would be read as one number.
  EXPECT_STREQ(buffer,
               "Gr\xF6\xDF"
               "e 1");
  EXPECT_EQ(LoadStringA(nullptr, 7000, buffer, 4), 3);
  EXPECT_STREQ(buffer, "Gr\xF6");
  // Unlike the wide function, the ANSI one hands out no pointer for size 0, since the stored text
  // is UTF-16.
  EXPECT_EQ(LoadStringA(nullptr, 7000, buffer, 0), 0);
}

TEST(DataResources, EveryItemKindByteForByte) {
  // Numbers are stored low byte first and the items follow one another without padding. The wide
  // string keeps its 2-byte terminator and the narrow one a single zero.
  std::vector<BYTE> expected = {1,    2,    0xFF, 0xFF,                          // BYTE 1, 0x02, 255, -1
                                0x34, 0x12, 0xFE, 0xFF,                          // WORD 0x1234, -2
                                0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF,  // DWORD
                                0xC4, 0x00, 0xAC, 0x20, 0,    0,                 // WSTRING "Ä€"
                                'G',  'r',  0xF6, 0xDF, 'e',  ' ',  0x80, 0,     // STRING "Größe €" in 1252
                                0x00, 0x01, 0xFE, 0xFF, 0x80, 'T',  'O',  'V',  'A', '\n'};  // FILE
  EXPECT_EQ(Data(u"PAPERS", MAKEINTRESOURCEW(7)), expected);
  EXPECT_EQ(Data(u"papers", u"#7"), expected);  // names without case; "#7" is number 7
  EXPECT_EQ(Data(u"NAMED TYPE", u"named id"), std::vector<BYTE>{42});
  EXPECT_EQ(Data(MAKEINTRESOURCEW(200), MAKEINTRESOURCEW(101)), (std::vector<BYTE>{9, 0}));
  auto table = Data(MAKEINTRESOURCEW(200), MAKEINTRESOURCEW(100));
  ASSERT_EQ(table.size(), 22u);
  EXPECT_EQ(table[0], 2);
  EXPECT_EQ(table[12] | (table[13] << 8), 4200);
  // Data would return the same empty vector if this resource were missing, so the handle is
  // checked: it is found, has size 0 and still loads.
  HRSRC empty = FindResourceW(nullptr, MAKEINTRESOURCEW(3), RT_RCDATA);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, empty), 0u);
  EXPECT_NE(LoadResource(nullptr, empty), nullptr);
}

TEST(DataResources, LookupErrors) {
  HMODULE self = GetModuleHandleW(nullptr);
  // The type is looked up before the name, so an unknown type gives its own error. Type 200
  // exists, and there only the name 102 is missing.
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(201)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(200)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(FindResourceW(self, u"#0", MAKEINTRESOURCEW(200)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A language that is not there falls back to the neutral resource.
  EXPECT_NE(FindResourceExW(self, MAKEINTRESOURCEW(200), MAKEINTRESOURCEW(101), 0x0411), nullptr);
  // A handle that is no resource of any module.
  int local = 0;
  // The address of a local variable stands for a handle that FindResourceW never returned; it must
  // be rejected with an error.
  EXPECT_EQ(LoadResource(self, reinterpret_cast<HRSRC>(&local)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SizeofResource(self, nullptr), 0u);
  // An image without resources (the platform library itself).
  HMODULE platform = nullptr;
  // With the from-address flag the second argument is any address inside the module, hence the
  // cast of a function pointer. The other flag leaves the reference count alone, so no FreeLibrary
  // is due.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&LoadStringW), &platform));
  // If the library were linked into the program, both handles would be equal and the lookup below
  // would search the program's own strings.
  EXPECT_NE(platform, self);
  EXPECT_EQ(FindResourceW(platform, MAKEINTRESOURCEW(1), RT_STRING), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

class ProgramVersion : public tova::test::MachineRootTest {};

TEST_F(ProgramVersion, TheProgramsOwnVersionInformation) {
  tova::SetProgramPath(u"C:\\Tools\\PRUEF.EXE");  // no file there: the program image answers
  std::u16string path = tova::ProgramPath();
  // Starts at a value other than 0, so the check below shows that the call really wrote the 0.
  DWORD handle = 77;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer returned leads into block, so it is valid only as long as the vector lives and is
  // not resized.
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00020001u);
  // Each half packs two 16-bit numbers. Together with 0x00020001 above this reads as version
  // 2.1.300.4000.
  EXPECT_EQ(fixed->dwFileVersionLS, (300u << 16) | 4000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00020001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileOS, VOS_NT_WINDOWS32);
  EXPECT_EQ(fixed->dwFileType, VFT_DRV);
  EXPECT_EQ(fixed->dwFileSubtype, VFT2_DRV_PRINTER);

  WORD* translation = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &length));
  EXPECT_EQ(length, 4u);
  // Language 0x0407 is German and code page 1252 is 0x04E4; written together in hex they form the
  // key 040704e4 used for the strings below.
  EXPECT_EQ(translation[0], 0x0407);
  EXPECT_EQ(translation[1], 1252);

  LPCWSTR text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040704e4\\FileDescription",
                             reinterpret_cast<LPVOID*>(const_cast<LPWSTR*>(&text)), &length));
  EXPECT_EQ(length, 13u);  // characters with the terminator
  EXPECT_EQ(std::u16string(text), u"Prüfprogramm");
  // Only the exact language and code page are searched: asking for US English finds nothing,
  // although a German table exists.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileDescription",
                              reinterpret_cast<LPVOID*>(const_cast<LPWSTR*>(&text)), &length));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  // A block is never truncated.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}
