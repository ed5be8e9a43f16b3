// The binary forms of resources: container, string blocks, version block, code page 1252, ELF section.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "win/resfmt.h"

using namespace tova;
using namespace tova::res;

namespace {

// Deliberately out of order, with numbers and names mixed and one entry without data. Two entries
// share type 200 and name 100 and differ by language alone, so sorting has to look at all three
// fields.
std::vector<ResourceFileEntry> SampleEntries() {
  return {
      {ResourceId::Number(200), ResourceId::Number(100), 0, {1, 2, 3}},
      {ResourceId::Named(u"PAPERS"), ResourceId::Named(u"Größe"), 0x0407, {9}},
      {ResourceId::Number(10), ResourceId::Number(3), 0, {}},
      {ResourceId::Number(200), ResourceId::Number(100), 0x0409, {4, 5, 6, 7, 8}},
  };
}

// Takes the encoded bytes without checking the result, so the sample entries must stay ones that
// the encoder accepts.
std::vector<BYTE> SampleContainer() { return *EncodeContainer(SampleEntries()); }

}  // namespace

TEST(Container, RoundTripKeepsEveryEntryAlignedAndSorted) {
  auto bytes = SampleContainer();
  ASSERT_TRUE(IsContainer(bytes));
  EXPECT_EQ(ContainerSize(bytes), bytes.size());
  auto parsed = ParseContainer(bytes);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 4u);
  // Numbers before names, then by name and language.
  EXPECT_EQ((*parsed)[0].type, ResourceId::Number(10));
  EXPECT_EQ((*parsed)[1].language, 0);
  EXPECT_EQ((*parsed)[2].language, 0x0409);
  EXPECT_EQ((*parsed)[3].type, ResourceId::Named(u"PAPERS"));
  EXPECT_EQ((*parsed)[3].name, ResourceId::Named(u"Größe"));
  // Alignment is measured from the start of the container, not from the address the vector happens
  // to have.
  for (const auto& e : *parsed) EXPECT_EQ((e.data - bytes.data()) % 8, 0);
  EXPECT_EQ(std::vector<BYTE>((*parsed)[2].data, (*parsed)[2].data + (*parsed)[2].size),
            (std::vector<BYTE>{4, 5, 6, 7, 8}));
  EXPECT_EQ((*parsed)[0].size, 0u);
}

TEST(Container, EncodeRefusesDuplicatesAndBadIds) {
  auto twice = SampleEntries();
  twice.push_back({ResourceId::Named(u"papers"), ResourceId::Named(u"GRÖßE"), 0x0407, {}});  // same, other case
  // The comparison must fold Ö as well as the ASCII letters, or the two names would count as
  // different.
  EXPECT_FALSE(EncodeContainer(twice));
  std::vector<ResourceFileEntry> zero{{ResourceId::Number(0), ResourceId::Number(1), 0, {}}};
  EXPECT_FALSE(EncodeContainer(zero));
  std::vector<ResourceFileEntry> longName{{ResourceId::Named(std::u16string(257, u'x')), ResourceId::Number(1), 0, {}}};
  EXPECT_FALSE(EncodeContainer(longName));
}

TEST(Container, ParseRejectsEveryMalformedField) {
  const auto good = SampleContainer();
  // Byte offset of a field in directory entry i. Entries are counted in sorted order, not in the
  // order of SampleEntries: entry 3 is the one with named ids, which the name cases need.
  auto entryAt = [](std::size_t i, std::size_t field) { return kHeaderSize + i * kDirEntrySize + field; };
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  };
  // Each case overwrites one 32-bit field of a valid container. The data size 0xFFFFFFF0 also
  // catches a check done in 32 bits, where adding the offset would wrap round to a small sum.
  const Case cases[] = {
      {"magic", 0, 0x41564F55},
      {"header size below 24", kOffHeaderSize, 8},
      {"total beyond the bytes", kOffTotalSize, std::uint32_t(good.size() + 1)},
      {"count beyond the directory", kOffCount, 0x10000000},
      {"directory beyond the end", kOffDirectory, std::uint32_t(good.size() + 4)},
      {"data offset beyond the end", entryAt(1, kDirOffData), std::uint32_t(good.size() + 8)},
      {"data size beyond the end", entryAt(1, kDirOffSize), 0xFFFFFFF0},
      {"odd data offset", entryAt(1, kDirOffData), 0x31},
      {"numeric id above 0xFFFF", entryAt(0, kDirOffType), 0x10000},
      {"id 0", entryAt(0, kDirOffName), 0},
      {"name offset beyond the end", entryAt(3, kDirOffType), kNamedBit | std::uint32_t(good.size())},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so that one case's damage cannot hide that the next is accepted.
    auto bad = good;
    StoreLe32(bad.data() + c.at, c.value);
    EXPECT_FALSE(ParseContainer(bad)) << c.what;
  }
  // A name whose count runs past the end.
  auto bad = good;
  // For a named id the field holds kNamedBit and the offset of the name. Clearing the bit leads to
  // the 16-bit count in front of the name's units, and 0xFFFF units would need 131070 bytes.
  std::size_t nameAt = LoadLe32(good.data() + entryAt(3, kDirOffType)) & ~kNamedBit;
  StoreLe16(bad.data() + nameAt, 0xFFFF);
  EXPECT_FALSE(ParseContainer(bad));
  // Every truncation.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseContainer(std::span(good).first(n))) << "truncated to " << n;
  }
}

TEST(StringBlocks, SixteenPerBlockWithCountedUnits) {
  // An id falls into block id / 16 + 1, at place id % 16. So 15 is the last place of block 1, 16
  // and 17 open block 2, and 0xFFFF gives 4095 + 1 = 4096, the highest block.
  std::vector<std::pair<UINT, std::u16string>> strings{{15, u"F"}, {16, u"Six"}, {17, u""}, {0xFFFF, u"L"}};
  auto blocks = BuildStringBlocks(strings);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].name, ResourceId::Number(1));
  EXPECT_EQ(blocks[1].name, ResourceId::Number(2));
  EXPECT_EQ(blocks[2].name, ResourceId::Number(4096));
  // Block 1: fifteen empty counts, then {1, 'F'}.
  std::vector<BYTE> expected(30, 0);
  expected.insert(expected.end(), {1, 0, 'F', 0});
  EXPECT_EQ(blocks[0].data, expected);
  auto s = FindBlockString(blocks[1].data, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->length, 3u);
  EXPECT_EQ(FindBlockString(blocks[1].data, 1)->length, 0u);  // the empty one is absent
  // A block cut inside a string, or a count that overruns, gives nothing.
  EXPECT_FALSE(FindBlockString(std::span(blocks[0].data).first(32), 15));
  // Places run from 0 to 15. The cut above keeps 32 bytes, which are the 30 of empty counts and
  // the count 1, but not the 'F' it announces.
  EXPECT_FALSE(FindBlockString(blocks[0].data, 16));
}

TEST(VersionBlock, Win32Layout) {
  VersionSpec spec;
  spec.fileVersion = {1, 2, 3, 4};
  spec.productVersion = {1, 2, 0, 0};
  spec.fileType = VFT_DLL;
  spec.values = {{u"A", u"x"}};
  auto b = BuildVersionBlock(spec);
  ASSERT_EQ(b.size(), 236u);
  // Position and header words of one node. A node is three 16-bit words, a zero-terminated key and
  // padding to 4 bytes, then its value. For the root that is 6 + 32 = 38, padded to 40, and 52
  // bytes of fixed info end at 92, where StringFileInfo starts. Text values count units (2 for "x"
  // with its zero), binary ones bytes.
  struct Node {
    std::size_t at;
    std::uint16_t length, valueLength, type;
  };
  // Root, StringFileInfo, its table "040904b0", the string "A", VarFileInfo, Translation.
  for (auto n : {Node{0, 236, 52, 0}, Node{92, 76, 0, 1}, Node{128, 40, 0, 1}, Node{152, 16, 2, 1}, Node{168, 68, 0, 1},
                 Node{200, 36, 4, 0}}) {
    EXPECT_EQ(LoadLe16(b.data() + n.at), n.length) << n.at;
    EXPECT_EQ(LoadLe16(b.data() + n.at + 2), n.valueLength) << n.at;
    EXPECT_EQ(LoadLe16(b.data() + n.at + 4), n.type) << n.at;
  }
  EXPECT_EQ(b[6], 'V');
  EXPECT_EQ(LoadLe32(b.data() + 40), 0xFEEF04BDu);
  EXPECT_EQ(LoadLe32(b.data() + 44), 0x00010000u);
  // Each half of a version packs two parts, the first in the high word: 1.2 gives 0x00010002 and
  // 3.4 gives 0x00030004.
  EXPECT_EQ(LoadLe32(b.data() + 48), 0x00010002u);  // file version MS
  EXPECT_EQ(LoadLe32(b.data() + 52), 0x00030004u);  // file version LS
  EXPECT_EQ(LoadLe32(b.data() + 56), 0x00010002u);
  EXPECT_EQ(LoadLe32(b.data() + 60), 0u);
  EXPECT_EQ(LoadLe32(b.data() + 64), 0x3Fu);
  EXPECT_EQ(LoadLe32(b.data() + 72), 0x40004u);
  EXPECT_EQ(LoadLe32(b.data() + 76), 2u);
  // The table's key starts after the three header words, at 128 + 6 = 134. Its seventh character,
  // the 'b', is 12 bytes further on.
  EXPECT_EQ(b[134], '0');
  EXPECT_EQ(b[146], 'b');
  EXPECT_EQ(LoadLe16(b.data() + 164), u'x');
  // The low word is the language 0x0409 and the high word the code page 0x04B0, so the number
  // reads in the opposite order to the key "040904b0".
  EXPECT_EQ(LoadLe32(b.data() + 232), 0x04B00409u);
  EXPECT_EQ(CheckVersionBlock(b), 236u);
}

TEST(VersionBlock, QueriesAndMalformedBlocks) {
  VersionSpec spec;
  spec.values = {{u"CompanyName", u"Zerak"}, {u"FileVersion", u"1.0"}};
  auto b = BuildVersionBlock(spec);
  // Length is in bytes for the fixed info and the translation, but in characters with the
  // terminator for strings: 6 for "Zerak", 4 for "1.0". Paths ignore case, and a node without a
  // value of its own, like StringFileInfo, is not found.
  struct Case {
    std::u16string_view path;
    bool found;
    std::size_t length;
  };
  for (auto c : {Case{u"\\", true, 52}, Case{u"", true, 52}, Case{u"\\VarFileInfo\\Translation", true, 4},
                 Case{u"\\stringfileinfo\\040904B0\\companyname", true, 6},
                 Case{u"\\StringFileInfo\\040904b0\\FileVersion", true, 4},
                 Case{u"\\StringFileInfo\\040904b0\\Missing", false, 0},
                 Case{u"\\StringFileInfo\\04070000\\CompanyName", false, 0}, Case{u"\\StringFileInfo", false, 0}}) {
    auto v = QueryVersionValue(b, c.path);
    EXPECT_EQ(bool(v), c.found) << std::string(c.path.begin(), c.path.end());
    if (v && c.found) {
      EXPECT_EQ(v->length, c.length);
    }
  }
  auto v = QueryVersionValue(b, u"\\StringFileInfo\\040904b0\\CompanyName");
  // The offset counts bytes from the start of the block, so the first unit of the value can be
  // read there directly.
  EXPECT_EQ(LoadLe16(b.data() + v->offset), u'Z');

  auto broken = b;
  // The node is at 92 in this block too, since what comes before it does not depend on the
  // strings.
  StoreLe16(broken.data() + 92, 0xFFF0);  // StringFileInfo longer than the root
  EXPECT_EQ(CheckVersionBlock(broken), 0u);
  EXPECT_FALSE(QueryVersionValue(broken, u"\\StringFileInfo\\040904b0\\CompanyName"));
  broken = b;
  broken[40] ^= 1;  // signature
  EXPECT_EQ(CheckVersionBlock(broken), 0u);
  broken = b;
  broken[6] = 'W';  // root key
  EXPECT_EQ(CheckVersionBlock(broken), 0u);
  // One byte short, so the length in the root's header runs past the bytes given.
  EXPECT_EQ(CheckVersionBlock(std::span(b).first(b.size() - 1)), 0u);
}

TEST(Cp1252, EveryByteRoundTrips) {
  // Counts in an int, as an unsigned char would wrap to 0 and not reach 256. The range includes
  // the five bytes that code page 1252 leaves undefined, which must also map to something that
  // converts back.
  for (int c = 0; c < 256; ++c) {
    char16_t u = Cp1252ToUnicode(static_cast<unsigned char>(c));
    auto back = UnicodeToCp1252(u);
    ASSERT_TRUE(back) << c;
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(Cp1252ToUnicode(0x80), u'€');
  EXPECT_EQ(Cp1252ToUnicode(0xE4), u'ä');
  EXPECT_FALSE(UnicodeToCp1252(u'\u0100'));
  // Converting a whole string puts '?' for a character outside the code page, where the
  // single-character form above gives no result.
  EXPECT_EQ(Utf16ToCp1252(u"Größe €\u4E00"),
            "Gr\xF6\xDF"
            "e \x80?");
}

TEST(ElfSection, FindsTheProgramsContainerAndSurvivesDamage) {
  // The test reads its own executable, so the program must be linked with a resource container in
  // the named section.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(IsElf(file));
  auto section = FindElfSection(file, kElfSectionName);
  ASSERT_TRUE(section);
  EXPECT_TRUE(ParseContainer(*section));
  EXPECT_FALSE(FindElfSection(file, "no_such_section"));

  auto damaged = file;
  // In a 64-bit ELF header the offset of the section headers is at 0x28. Overwriting its low half
  // moves them almost 4 GiB into the file.
  StoreLe32(damaged.data() + 0x28, 0xFFFFFF00);  // section headers beyond the file
  EXPECT_FALSE(FindElfSection(damaged, kElfSectionName));
  damaged = file;
  StoreLe16(damaged.data() + 0x3E, 0x7FFF);  // name table index out of range
  EXPECT_FALSE(FindElfSection(damaged, kElfSectionName));
  // 100 bytes still hold the 64-byte ELF header, so the search starts from a valid header whose
  // section table is gone.
  EXPECT_FALSE(FindElfSection(std::span(file).first(100), kElfSectionName));
}
