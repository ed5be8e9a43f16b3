// Page images: PBM written and read back, PBM refusals, PNG pixels as libpng reads them.
#include "emulator/page_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace tova::emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

PageImage Checker(std::uint32_t line_bytes, std::uint32_t rows) {
  PageImage p;
  p.line_bytes = line_bytes;
  p.rows = rows;
  p.bits.resize(std::size_t(line_bytes) * rows);
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::uint32_t i = 0; i < line_bytes; ++i)
      p.bits[y * line_bytes + i] = static_cast<std::uint8_t>((y & 1) ? 0xA5 : 0x0F + i);
  return p;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(PageImage, PbmRoundTrip) {
  const PageImage page = Checker(4, 3);
  std::ostringstream out;
  ASSERT_TRUE(WritePbm(page, out));
  const std::string pbm = out.str();
  EXPECT_EQ(pbm.substr(0, 8), "P4\n32 3\n");
  const auto back = ReadPbm(Str(pbm));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bits, page.bits);
  EXPECT_EQ(back->line_bytes, 4u);
  EXPECT_EQ(page.BlackPixels(), back->BlackPixels());
}

TEST(PageImage, ReadsPlainPbmAndClearsPadding) {
  const auto p = ReadPbm(Str("P1\n# a comment\n10 2\n1 0 0 0 0 0 0 0 0 1\n0000000001"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line_bytes, 2u);
  EXPECT_EQ(p->bits, (Bytes{0x80, 0x40, 0x00, 0x40}));
  // A raw page whose padding bits are set comes back with them cleared.
  const auto raw = ReadPbm(Str(std::string("P4 3 1\n") + char(0xFF)));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bits, (Bytes{0xE0}));
}

TEST(PageImage, RefusesMalformedPbm) {
  for (const char* bad : {"", "P4", "P5\n1 1\n\x01", "P4\n8 2\n\x01", "P4\n0 1\n", "P4\n8 1", "P1\n2 1\n1 2",
                          "P4\n99999999999 1\n", "P4\n-8 1\n\x01"}) {
    EXPECT_FALSE(ReadPbm(Str(bad))) << bad;
  }
  EXPECT_FALSE(ReadPbm(Str("P4\n64 64\n"), 1000));  // larger than allowed
}

// A folder or a missing file is reported as such (reading a folder used to throw out of the reader).
TEST(PageImage, FilesThatCannotBeReadSayWhy) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "tova-page-image-folder";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {dir.string(), "is a folder, not a file"},
      {(dir / "missing.pbm").string(), "no such file"},
  };
  for (const Case& c : cases) {
    std::string error;
    Bytes bytes;
    EXPECT_FALSE(ReadFileBytes(c.path, &bytes, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(ReadPbmFile(c.path, std::size_t{1} << 20, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(ReadPbm(Str("P4\n64 64\n"), 1000, &error));
  EXPECT_NE(error.find("64 x 64 pixels"), std::string::npos) << error;
  EXPECT_FALSE(ReadPbm(Str("GIF89a"), 1000, &error));
  EXPECT_NE(error.find("not a 1-bit PBM page"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

TEST(PageImage, PngHoldsTheSamePixels) {
  const PageImage page = Checker(8, 5);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tova-page-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".png"))
                               .string();
  ASSERT_TRUE(WritePng(page, path));
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  img.format = PNG_FORMAT_GRAY;
  ASSERT_EQ(img.width, 64u);
  ASSERT_EQ(img.height, 5u);
  std::vector<png_byte> grey(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr)) << img.message;
  std::remove(path.c_str());
  for (std::uint32_t y = 0; y < page.rows; ++y)
    for (std::uint32_t x = 0; x < page.width(); ++x)
      ASSERT_EQ(grey[y * 64 + x], page.Pixel(x, y) ? 0 : 255) << "x=" << x << " y=" << y;

  EXPECT_FALSE(WritePng(PageImage{}, path));
  EXPECT_FALSE(WritePng(page, "/nonexistent-dir/x.png"));
}

// A page like a printed one (white stretches, runs, noise, solid black) written with the fast PNG
// settings decodes through libpng to the same pixels, and its black pixels, counted a word at a time,
// match a count pixel by pixel for sizes that are not whole words.
TEST(PageImage, FastPngAndBlackCountHoldOnAPrintedLikePage) {
  for (const auto& [line_bytes, rows] : {std::pair{77u, 301u}, std::pair{620u, 40u}, std::pair{3u, 1u}}) {
    SCOPED_TRACE(std::to_string(line_bytes) + " bytes x " + std::to_string(rows) + " rows");
    PageImage page;
    page.line_bytes = line_bytes;
    page.rows = rows;
    page.bits.resize(std::size_t(line_bytes) * rows);
    std::mt19937 rng(line_bytes * 1000 + rows);
    for (std::size_t i = 0; i < page.bits.size(); ++i) {
      const std::uint32_t y = std::uint32_t(i / line_bytes);
      page.bits[i] = (y / 20) % 3 == 0 ? 0 : (y / 20) % 3 == 1 ? std::uint8_t(rng()) : (i % 9 < 4 ? 0xFF : 0x00);
    }
    std::size_t black = 0;
    for (std::uint32_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < page.width(); ++x) black += page.Pixel(x, y);
    EXPECT_EQ(page.BlackPixels(), black);

    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tova-page-fast-" + std::to_string(line_bytes) + "-" +
                               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".png"))
                                 .string();
    ASSERT_TRUE(WritePng(page, path));
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
    img.format = PNG_FORMAT_GRAY;
    ASSERT_EQ(img.width, page.width());
    ASSERT_EQ(img.height, rows);
    std::vector<png_byte> grey(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr)) << img.message;
    std::remove(path.c_str());
    for (std::uint32_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < page.width(); ++x)
        ASSERT_EQ(grey[std::size_t(y) * page.width() + x], page.Pixel(x, y) ? 0 : 255) << "x=" << x << " y=" << y;
  }
}

// A PBM file is read whole (in one read) into the same page as its bytes read in memory; a file
// cut short is refused with its name.
TEST(PageImage, PbmFilesReadAsTheirBytes) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "tova-page-image-files";
  std::filesystem::create_directories(dir);
  const PageImage page = Checker(620, 70);
  std::ostringstream out;
  ASSERT_TRUE(WritePbm(page, out));
  const std::string pbm = out.str();
  const auto whole = (dir / "whole.pbm").string(), cut = (dir / "cut.pbm").string();
  std::ofstream(whole, std::ios::binary) << pbm;
  std::ofstream(cut, std::ios::binary) << pbm.substr(0, pbm.size() - 1);
  const auto back = ReadPbmFile(whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bits, page.bits);
  Bytes bytes;
  std::string error;
  ASSERT_TRUE(ReadFileBytes(whole, &bytes, &error)) << error;
  EXPECT_EQ(bytes, Str(pbm));
  EXPECT_FALSE(ReadPbmFile(cut, std::size_t{1} << 30, &error));
  EXPECT_NE(error.find(cut + " is a PBM page whose data end"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

// Files are read only as far as they are needed, in pieces: a pipe whose writer would go on for 64 MB
// is closed after its first pieces, by the page reader once the page is in, by the stream reader once
// its taker stops.
TEST(PageImage, FilesAreReadOnlyAsFarAsNeeded) {
  std::signal(SIGPIPE, SIG_IGN);
  std::ostringstream out;
  ASSERT_TRUE(WritePbm(Checker(8, 4), out));
  const std::string page = out.str();
  struct Case {
    const char* name;
    bool (*read)(const std::string& path);
  };
  const Case cases[] = {
      {"ReadPbmFile", [](const std::string& path) { return ReadPbmFile(path).has_value(); }},
      {"StreamFile",
       [](const std::string& path) {
         std::size_t pieces = 0;
         std::string error;
         return StreamFile(
                    path, [&](std::span<const std::uint8_t>) { return ++pieces < 2; }, &error) &&
                pieces == 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::size_t written = 0;
    std::thread writer([&] {
      std::string chunk = page;
      chunk.resize(1 << 16, '\0');
      for (std::size_t i = 0; i < 1024; ++i) {
        const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
        if (n <= 0) break;
        written += std::size_t(n);
      }
      ::close(fds[1]);
    });
    EXPECT_TRUE(c.read("/proc/self/fd/" + std::to_string(fds[0])));
    ::close(fds[0]);  // the last reader gone: the writer's next write fails
    writer.join();
    EXPECT_LT(written, std::size_t{8} << 20);
  }
}

}  // namespace
}  // namespace tova::emulator
