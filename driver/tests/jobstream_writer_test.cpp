// Job commands as the printer receives them, the spool write buffer and failed writes.
#include <gtest/gtest.h>

#include "../src/docflow/jobstream_writer.h"
#include "../src/docflow/spool.h"
#include "support/device_fixture.h"

using namespace tova::driver;
using tova::driver::test_support::FixtureDevice;
namespace qp = tova::qpstream;
using Bytes = std::vector<BYTE>;

namespace {

// The packet inside the only command frame the device wrote.
Bytes OnlyPacket(FixtureDevice& dev) {
  // Commands wait in the spool buffer, so without a flush there would be no frame to read.
  SpoolFlush(dev.get());
  auto frames = dev.Frames();
  EXPECT_EQ(frames.size(), 1u);
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // this line guards frames[0].
  if (frames.empty() || frames[0].type != qp::QP_COMMAND) return {};
  auto body = frames[0].body();
  EXPECT_EQ(frames[0].value, body.size());
  return Bytes(body.begin(), body.end());
}

TEST(JobCommands, BeginJobWithEveryFeature) {
  FixtureDevice dev;
  dev->copies = 2;
  dev->collate = 1;
  dev->duplex = 2;
  dev->jobBit1 = 5;
  dev->overlay = 1;
  dev->nupCode = 2;
  dev->reverseOrder = 1;
  dev->reservedJobBit = 1;  // never reaches the stream
  KVD_BeginJob(dev.get());
  // A packet starts with a 16-bit command and a 16-bit length, low byte first. The length includes
  // those four bytes: 0x18 is the 24 bytes listed.
  EXPECT_EQ(OnlyPacket(dev),
            (Bytes{0x01, 0x00, 0x18, 0x00, 0xCE, 0xDA, 0xDE, 0xFA, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x3A, 0, 0, 0}));
}

TEST(JobCommands, PageInfoCutsALongCustomNameAtThirtyTwo) {
  FixtureDevice dev;
  // 581 is 0x0245, sent as 0x45, 0x02; it selects customPapers[1].
  dev->outputRow.id = 581;
  std::u16string name = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40 characters
  std::copy(name.begin(), name.end(), dev->devmode.priv.customPapers[1].name);
  dev->paperSourceCopy = 4;
  KVD_PageInfo(dev.get());
  Bytes p = OnlyPacket(dev);
  ASSERT_EQ(p.size(), 100u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), (Bytes{0x02, 0x00, 0x64, 0x00, 0x45, 0x02, 0, 0}));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(p[8 + 2 * i], BYTE(name[i])) << i;
    EXPECT_EQ(p[9 + 2 * i], 0) << i;
  }
  // The name fills 32 * 2 bytes from offset 8, with no terminator when it is cut, so the next
  // fields start at 72. The 4 is paperSourceCopy.
  Bytes tail(p.begin() + 72, p.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(JobCommands, BeginPageA4PortraitAt600) {
  FixtureDevice dev;
  KVD_BeginPage(dev.get());
  EXPECT_EQ(OnlyPacket(dev),
            (Bytes{0xA0, 0xD0, 0x26, 0x00, 0, 0, 0x78, 0, 0,    0, 0,    0,    31,   31,   31,   31,   0,    17,  3, 1,
                   1,    1,    0,    0,    0, 0, 0x70, 0, 0x78, 0, 0x50, 0x02, 0x77, 0x1A, 0x60, 0x13, 0x67, 0x1B}));
}

TEST(JobCommands, BeginPageCases) {
  struct Case {
    const char* name;
    void (*edit)(DEVDATA&);
    BYTE media, resolution, enhancement, tonerSave;
  };
  // In these cases media type 2 has an effect with paper source 4, giving 4 for an envelope and 2
  // for plain paper, but gives 0 from the tray. Resolution goes out as 17 for 600 dpi and 0 for
  // 300, enhancement 1 as 0, and toner save 1 as 2.
  const Case cases[] = {
      {"envelope fed by hand at 600", [](DEVDATA& d) { d.outputRow.id = 20, d.paperSource = 4, d.mediaType = 2; }, 4,
       17, 0, 0},
      {"plain paper fed by hand", [](DEVDATA& d) { d.paperSource = 4, d.mediaType = 2; }, 2, 17, 0, 0},
      {"envelope from the tray", [](DEVDATA& d) { d.outputRow.id = 37, d.mediaType = 2; }, 0, 17, 0, 0},
      {"300 dpi, enhancement and toner save",
       [](DEVDATA& d) { d.resolution = 300, d.resolutionEnhancement = 2, d.tonerSave = 1; }, 0, 0, 2, 2},
      {"enhancement off", [](DEVDATA& d) { d.resolutionEnhancement = 1; }, 0, 17, 0, 0},
  };
  for (const Case& c : cases) {
    FixtureDevice dev;
    c.edit(*dev.get());
    KVD_BeginPage(dev.get());
    Bytes p = OnlyPacket(dev);
    ASSERT_EQ(p.size(), 38u) << c.name;
    EXPECT_EQ(p[16], c.media) << c.name;
    EXPECT_EQ(p[17], c.resolution) << c.name;
    EXPECT_EQ(p[22], c.enhancement) << c.name;
    EXPECT_EQ(p[23], c.tonerSave) << c.name;
  }
}

TEST(JobCommands, LandscapeLetterHasThePortraitGeometry) {
  auto geometry = [](bool landscape) {
    FixtureDevice dev;
    // The landscape row has paper size, printable size and margins swapped, and the packet must
    // undo all three swaps.
    dev->outputRow = landscape ? DotsRow{1, 2, 0, 600, 6600, 5100, 6399, 4899, 120, 112}
                               : DotsRow{1, 2, 0, 600, 5100, 6600, 4899, 6399, 112, 120};
    dev->landscape = landscape;
    KVD_BeginPage(dev.get());
    Bytes p = OnlyPacket(dev);
    return Bytes(p.begin() + 26, p.end());
  };
  Bytes portrait = geometry(false);
  // In order: margins 112 and 120, 616 bytes a line (4928 dots, enough for the 4899 printable),
  // printable height 6399, paper 5100 by 6600.
  EXPECT_EQ(portrait, (Bytes{0x70, 0, 0x78, 0, 0x68, 0x02, 0xFF, 0x18, 0xEC, 0x13, 0xC8, 0x19}));
  EXPECT_EQ(geometry(true), portrait);
}

TEST(JobCommands, PageEndCarriesTheOutOfMemoryFlag) {
  FixtureDevice dev;
  dev->outOfMemory = 1;
  KVD_JCEndPage(dev.get());
  EXPECT_EQ(OnlyPacket(dev), (Bytes{0x04, 0x00, 0x06, 0x00, 0x01, 0x00}));
  FixtureDevice clean;
  KVD_EndJob(clean.get());
  EXPECT_EQ(OnlyPacket(clean), (Bytes{0x03, 0x00, 0x04, 0x00}));
  EXPECT_EQ(SelectPageFormat(clean.get()), 9);
}

TEST(SpoolBuffer, FullBufferAndDirectPieces) {
  FixtureDevice dev;
  Bytes data(8200, 0x11);
  ASSERT_TRUE(SpoolWrite(dev.get(), data.data(), 4096));
  EXPECT_TRUE(dev.Chunks().empty()) << "4096 bytes fit the empty buffer";
  ASSERT_TRUE(SpoolFlush(dev.get()));
  // A write larger than the buffer goes out directly in pieces of up to 4096. The 10 bytes are
  // then buffered; as 10 + 4090 exceeds 4096, they are flushed first to keep the order, and the
  // 4090 bytes go directly.
  ASSERT_TRUE(SpoolWrite(dev.get(), data.data(), 4097));
  ASSERT_TRUE(SpoolWrite(dev.get(), data.data(), 10));
  ASSERT_TRUE(SpoolWrite(dev.get(), data.data(), 4090));
  auto chunks = dev.Chunks();
  std::vector<std::size_t> sizes;
  for (auto& c : chunks) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1, 10, 4090}));
  // The buffer is already empty, so this flush succeeds without adding a chunk.
  EXPECT_TRUE(SpoolFlush(dev.get()));
  EXPECT_EQ(dev.Chunks().size(), 5u);
}

TEST(SpoolBuffer, AFailedOrShortWriteStopsAllLaterOutput) {
  for (bool shortWrite : {false, true}) {
    FixtureDevice dev;
    Bytes data(5000, 0x22);
    // The 5000 bytes go as 4096 and 904. The fault skips the first write and hits the second; the
    // short variant accepts 100 of the 904.
    tova::spooler::InjectWriteFault({.skip = 1, .count = 1, .shortWrite = shortWrite, .accept = 100});
    EXPECT_FALSE(SpoolWrite(dev.get(), data.data(), 5000));  // the first piece goes, the second fails
    EXPECT_TRUE(dev->flags & DF_WRITE_FAILED);
    // The fault was set for one write and is spent, so this call and the next two fail because of
    // the latched DF_WRITE_FAILED.
    EXPECT_FALSE(SpoolWrite(dev.get(), data.data(), 10));
    EXPECT_FALSE(SpoolFlush(dev.get()));
    EXPECT_FALSE(KVD_EndJob(dev.get()));
    // A short write still leaves a chunk with the bytes it accepted; a failed one leaves none.
    std::size_t expected = shortWrite ? 2 : 1;
    EXPECT_EQ(dev.Chunks().size(), expected) << "nothing after the failing write";
  }
}

}  // namespace
