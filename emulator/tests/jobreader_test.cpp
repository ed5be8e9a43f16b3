// The emulator's job-stream reader: a hand-built two-page job read whole, in every split and byte by
// byte, and bad streams that must give a reported error at the right byte.
#include "emulator/jobreader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "bandcode.h"
#include "jobstream_format.h"
#include "tova/bytes.h"

namespace tova::emulator {
namespace {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;
using Bytes = std::vector<std::uint8_t>;

// Copies a packet encoded into a fixed-size array into a vector, so that packets of different
// sizes fit in one list and a test can grow, cut or patch them.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// A sheet to print: its setup, its bitmap and the rows per band it is cut into.
struct Sheet {
  // Sent as it stands in the begin-page packet and compared whole with the setup the reader
  // reports.
  js::BeginPage setup;
  // Rows from top to bottom without gaps, line_bytes bytes each; the tests compare the decoded
  // page with these bytes directly.
  std::vector<std::uint8_t> bits;
  // Kept beside the setup because JobPackets needs it to find where each band starts in `bits`;
  // the last band may have fewer rows.
  std::uint32_t rows_per_band;
  // Goes only into the packet that follows KVD_END_PAGE. Setting it does not keep JobPackets from
  // sending the bands.
  std::uint8_t out_of_memory = 0;
};

// Builds the same sheet for the same arguments, since the noise comes from a generator seeded by
// the caller. `rows` must be at least 1, because the setup stores rows - 1. A sheet of 30 rows
// with 13 per band has bands of 13, 13 and 4 rows, and rows 13 to 25 stay white.
Sheet MakeSheet(std::uint32_t printable_width, std::uint32_t rows, std::uint32_t rows_per_band, std::uint32_t seed) {
  Sheet s;
  s.setup.line_bytes = static_cast<std::uint16_t>(js::LineBytes(printable_width));
  // The length field holds the row count less one, so 30 rows are stored as 29.
  s.setup.stored_length = static_cast<std::uint16_t>(rows - 1);
  // Paper 40 dots larger than the printable area leaves room for the margins of 20. It also sets
  // the width that the "wider than the paper" case must exceed.
  s.setup.paper_width = static_cast<std::uint16_t>(printable_width + 40);
  s.setup.paper_length = static_cast<std::uint16_t>(rows + 40);
  s.setup.left_margin = 20;
  s.setup.top_margin = 20;
  s.rows_per_band = rows_per_band;
  s.bits.assign(std::size_t(s.setup.line_bytes) * rows, 0);
  std::mt19937 rng(seed);
  // A frame, a filled box and some noise; the second band stays empty (a null band).
  const std::size_t W = s.setup.line_bytes;
  for (std::uint32_t y = 0; y < rows; ++y) {
    // JobPackets sends band 1 as a null band without looking at the bitmap, so a black pixel here
    // would make the decoded page differ from the sheet.
    if (y / rows_per_band == 1) continue;
    std::uint8_t* row = s.bits.data() + y * W;
    row[0] |= 0x80;
    row[W - 1] |= 0x01;
    if (y == 0 || y + 1 == rows) std::fill_n(row, W, 0xFF);
    // Rows 3, 10, 17 and so on get noise between the two frame bytes. About two bytes in three are
    // 0x43 and the rest random, which mixes repeated values with irregular ones for the band
    // encoder.
    if (y % 7 == 3)
      for (std::size_t i = 1; i + 1 < W; ++i) row[i] = static_cast<std::uint8_t>(rng() % 3 ? 0x43 : rng());
  }
  return s;
}

// The job as a list of packets, so that tests can drop, change or add packets.
std::vector<Bytes> JobPackets(const std::vector<Sheet>& sheets) {
  // The order is one job start, then for each sheet page info, page setup, begin data, the band
  // blocks, the page-end block, KVD_END_PAGE and the end-page packet, with KVD_END_JOB last. Tests
  // reach packets by their distance from KVD_END_PAGE: one before it is the page-end block, two
  // before it the last band block. A change of this order breaks those indexes.
  std::vector<Bytes> packets;
  packets.push_back(B(js::EncodeBeginJob({.copies = 2, .collate = 0, .duplex = 1, .features = 0})));
  for (std::size_t n = 0; n < sheets.size(); ++n) {
    const Sheet& s = sheets[n];
    // A second job start in mid-stream gives the second sheet other copies and collate values,
    // which shows that the reader applies them from there on and not to the page before.
    if (n == 1) packets.push_back(B(js::EncodeBeginJob({.copies = 3, .collate = 1, .duplex = 1})));  // a reset
    js::PageInfo info;
    info.page_format = 9;
    info.SetFormName(u"Größe 1");
    info.paper_source = 7;
    packets.push_back(B(js::EncodePageInfo(info)));
    packets.push_back(B(js::EncodeBeginPage(s.setup)));
    packets.push_back(B(js::EncodeHeadOnly(js::KVD_BEGIN_DATA)));
    // The band encoder hands over its output block by block, and each block becomes a video-data
    // packet of its own. The bytes are copied, so `out` can be used again for the next band.
    // Returning true lets the encoder go on.
    auto send = [&](std::span<const std::uint8_t> block) {
      Bytes p = B(js::EncodeVideoDataHead(block.size()));
      p.insert(p.end(), block.begin(), block.end());
      packets.push_back(std::move(p));
      return true;
    };
    Bytes out(bc::kOutputBufferSize);
    const std::uint32_t W = s.setup.line_bytes;
    // The band count and the rows of each band come from the stored length, not from the bitmap's
    // size. For a stored length of 29 and 13 rows per band, band 2 starts at row 26 and has 4
    // rows.
    for (std::uint32_t band = 0; band < js::BandCount(s.setup.stored_length, s.rows_per_band); ++band) {
      const std::uint32_t rows = js::BandRows(band, s.setup.stored_length, s.rows_per_band);
      const std::uint8_t* first = s.bits.data() + std::size_t(band) * s.rows_per_band * W;
      if (band == 1) {
        EXPECT_EQ(bc::Null_Band(send, out, W, rows), bc::Status::Ok);
      } else {
        EXPECT_EQ(bc::KVD_Compress(send, first, out, W, rows).status, bc::Status::Ok);
      }
    }
    // The page-end block travels as a video-data packet through the same callback, after the last
    // band and before KVD_END_PAGE.
    EXPECT_EQ(bc::Compress_PageEnd(send), bc::Status::Ok);
    packets.push_back(B(js::EncodeHeadOnly(js::KVD_END_PAGE)));
    packets.push_back(B(js::EncodeJCEndPage(s.out_of_memory)));
  }
  packets.push_back(B(js::EncodeHeadOnly(js::KVD_END_JOB)));
  return packets;
}

// Packets are laid end to end with nothing between them, which is what makes the sums in OffsetOf
// true positions in the stream.
Bytes Join(const std::vector<Bytes>& packets) {
  Bytes s;
  for (const auto& p : packets) s.insert(s.end(), p.begin(), p.end());
  return s;
}

// Gives the stream position of a packet by adding the sizes of those before it. An index equal to
// the packet count gives the stream's length, which the missing-end-job case uses. Call it on the
// changed list if earlier packets were added, removed or resized.
std::uint64_t OffsetOf(const std::vector<Bytes>& packets, std::size_t index) {
  std::uint64_t o = 0;
  for (std::size_t i = 0; i < index; ++i) o += packets[i].size();
  return o;
}

// Index of the first packet of `kind` at or after `from`.
std::size_t Find(const std::vector<Bytes>& packets, std::uint16_t kind, std::size_t from = 0) {
  // The kind is the first little-endian word of a packet, so each packet searched must hold at
  // least two bytes.
  for (std::size_t i = from; i < packets.size(); ++i)
    if (LoadLe16(packets[i].data()) == kind) return i;
  ADD_FAILURE() << "no packet of kind " << kind;
  return packets.size();
}

// The sheets differ in width, length and band size, so state left over from page one would show in
// page two. 61 dots do not fill whole bytes, and both sheets end in a short band of 4 rows. The
// second has its out-of-memory byte set although it is fully drawn, which must be reported without
// being an error.
std::vector<Sheet> TwoSheets() {
  std::vector<Sheet> sheets{MakeSheet(61, 30, 13, 1), MakeSheet(96, 20, 8, 2)};
  sheets[1].out_of_memory = 1;
  return sheets;
}

// What one reading leaves behind, held by value because the reader itself is gone when
// ReadInPieces returns.
struct Read {
  JobReport report;
  std::vector<PageImage> pages;
};

// Feeds the stream in pieces that end at the given offsets, then the remainder. The cuts must
// ascend and lie within the stream. With no cuts the whole stream goes in as one piece; cuts {3,
// 10} give bytes 0-2, 3-9 and the rest.
Read ReadInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  JobReader reader;
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    reader.Feed(std::span(stream).subspan(from, to - from));
    from = to;
  }
  reader.Feed(std::span(stream).subspan(from));
  // Only this tells the reader that no more bytes will come. Without it, a stream that stops early
  // would look like one still waiting for its next piece.
  reader.Finish();
  return {reader.report(), reader.TakePages()};
}

// Compares each field the encoder was given with what the reader reports, then the bitmaps byte
// for byte. The null band is covered too, since its rows must come back as zeros in the right
// place.
TEST(JobReader, ReadsATwoPageJob) {
  const auto sheets = TwoSheets();
  const Bytes stream = Join(JobPackets(sheets));
  const Read r = ReadInPieces(stream, {});
  ASSERT_TRUE(r.report.ok()) << FormatReport(r.report);
  ASSERT_EQ(r.report.jobs.size(), 2u);
  EXPECT_EQ(r.report.jobs[0].copies, 2u);
  EXPECT_EQ(r.report.jobs[1].collate, 1u);
  ASSERT_EQ(r.report.pages.size(), 2u);
  ASSERT_EQ(r.pages.size(), 2u);
  for (std::size_t n = 0; n < 2; ++n) {
    const PageReport& p = r.report.pages[n];
    EXPECT_EQ(p.number, n + 1);
    EXPECT_EQ(p.setup, sheets[n].setup);
    EXPECT_EQ(p.rows_decoded, sheets[n].setup.Rows());
    EXPECT_EQ(p.out_of_memory, sheets[n].out_of_memory);
    EXPECT_EQ(p.info.FormName(), u"Größe 1");
    EXPECT_TRUE(p.complete && p.ok);
    EXPECT_EQ(r.pages[n].line_bytes, sheets[n].setup.line_bytes);
    EXPECT_EQ(r.pages[n].rows, sheets[n].setup.Rows());
    EXPECT_EQ(r.pages[n].bits, sheets[n].bits) << "page " << n + 1;
  }
  // Each page carries the copies of the latest job start before it: 2 for the first page, 3 after
  // the reset.
  EXPECT_EQ(r.report.pages[0].job_copies, 2u);
  EXPECT_EQ(r.report.pages[1].job_copies, 3u);
  EXPECT_EQ(r.report.bytes, stream.size());
  EXPECT_NE(FormatReport(r.report).find("2 page(s), 0 error(s), job complete"), std::string::npos);
}

// Cuts the stream once at each inner byte, so that heads, length words and band codes are each
// divided at some point. The reader must keep partial state between calls to Feed. The formatted
// report stands in for a comparison field by field, and also catches differences in offsets or
// counts.
TEST(JobReader, EverySplitGivesTheSamePages) {
  const Bytes stream = Join(JobPackets(TwoSheets()));
  const Read whole = ReadInPieces(stream, {});
  const std::string expected = FormatReport(whole.report);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    const Read r = ReadInPieces(stream, {cut});
    ASSERT_EQ(FormatReport(r.report), expected) << "split at byte " << cut;
    ASSERT_EQ(r.pages.size(), 2u) << "split at byte " << cut;
    ASSERT_EQ(r.pages[0].bits, whole.pages[0].bits) << "split at byte " << cut;
    ASSERT_EQ(r.pages[1].bits, whole.pages[1].bits) << "split at byte " << cut;
  }
  std::vector<std::size_t> bytewise;
  // Cuts at 1, 2, 3 and so on make each piece one byte long, so the reader must resume again and
  // again inside the same packet, not just once.
  for (std::size_t i = 1; i < stream.size(); ++i) bytewise.push_back(i);
  const Read r = ReadInPieces(stream, bytewise);
  EXPECT_EQ(FormatReport(r.report), expected) << "byte by byte";
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[1].bits, whole.pages[1].bits);
}

// ---- bad streams ---------------------------------------------------------------------------------

struct BadCase {
  // Printed with a failing check, as all cases run in the same loop.
  const char* what;
  // Changes the packets; returns the offset where the error must be reported.
  std::function<std::uint64_t(std::vector<Bytes>&)> mutate;
  // Compared with the first reported error only. A case that stops the reading may report more
  // after it.
  JobError error;
  // Also decides how much is checked: when false, the second page must be read intact and the
  // fault must give exactly one error.
  bool stops;           // a framing or order fault ends the reading; a page fault does not
  // Read only for cases that do not stop. It is false where the fault lies outside the first page,
  // so that page must still be ok.
  bool in_page = true;  // the fault lies in the first page
};

// Overwrites a little-endian word at a byte offset within one packet. The kind is at 0 and the
// length at 2; the length counts the four head bytes as well as what follows them.
void SetU16(Bytes& p, std::size_t at, std::uint16_t v) { StoreLe16(p.data() + at, v); }

// Each case changes its own copy of the good job. Those that alter a packet's size also rewrite
// its length word when the fault is meant to lie in the contents, as a stale length would misplace
// the next head and give a framing error instead.
const std::vector<BadCase>& BadCases() {
  static const std::vector<BadCase> cases{
      {"first packet is no job start",
       [](auto& p) {
         // Byte 4 is the first one after the head. Kind and length stay valid, so the refusal must
         // come from the contents of the job start.
         p[0][4] = 0;
         return 0;
       },
       JobError::NotAJobStream, true},
      {"PageInfo of the wrong length",
       [](auto& p) {
         const auto i = Find(p, js::KVD_PAGE_INFO);
         p[i].pop_back();
         // The length word is changed along with the dropped byte, so the fault is a wrong length
         // for this kind rather than a shifted stream.
         SetU16(p[i], 2, 99);
         return OffsetOf(p, i);
       },
       JobError::BadLength, true},
      {"length word below 4",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_DATA);
         // A length of 2 is less than the head it includes, so the reader could not step to a next
         // packet by it.
         SetU16(p[i], 2, 2);
         return OffsetOf(p, i);
       },
       JobError::BadLength, true},
      {"unknown kind",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_DATA);
         SetU16(p[i], 0, 0xD0A3);
         return OffsetOf(p, i);
       },
       JobError::UnknownKind, true},
      {"band data without KVD_BeginData",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_DATA);
         // After the erase, index i is the first video-data packet, and that is where the wrong
         // order shows.
         p.erase(p.begin() + i);
         return OffsetOf(p, i);
       },
       JobError::OutOfOrder, true},
      {"KVD_EndPage without the page-end block",
       [](auto& p) {
         const auto i = Find(p, js::KVD_END_PAGE) - 1;
         // Index i now names KVD_END_PAGE itself, the packet that arrives too early.
         p.erase(p.begin() + i);
         return OffsetOf(p, i);
       },
       JobError::OutOfOrder, true},
      {"stream cut inside a packet",
       [](auto& p) {
         const auto i = Find(p, js::KVD_PAGE_INFO);
         p[i].resize(50);
         // Everything after the shortened packet is removed too; otherwise the following bytes
         // would be taken as its missing part. The error belongs to the packet's start, not to the
         // place where the bytes run out.
         p.resize(i + 1);
         return OffsetOf(p, i);
       },
       JobError::TruncatedPacket, true},
      {"stream cut before KVD_EndJob",
       [](auto& p) {
         p.pop_back();
         // No packet is at fault, so the offset is the length of the stream.
         return OffsetOf(p, p.size());
       },
       JobError::MissingEndJob, true},
      {"an unknown kind whose length runs past the stream's end",
       [](auto& p) {
         const auto i = Find(p, js::KVD_END_JOB);
         // Kind 0x1234 announces 65535 bytes but only six are there. The kind must be judged from
         // the head alone; a reader that first waited for the whole packet would report a
         // truncated one.
         p.insert(p.begin() + i, Bytes{0x34, 0x12, 0xFF, 0xFF, 1, 2});
         return OffsetOf(p, i);
       },
       JobError::UnknownKind, true, false},
      {"random bytes",
       [](auto& p) {
         p = {Bytes{0x9C, 0x3E, 0x71, 0xF0, 0x05, 0xAA, 0x12}};
         return 0;
       },
       JobError::NotAJobStream, true},
      {"bytes after KVD_EndJob",
       [](auto& p) {
         p.push_back({0x01});
         // The extra byte is the last entry, so its offset is the length of the job before it was
         // added.
         return OffsetOf(p, p.size() - 1);
       },
       JobError::AfterEndJob, true},
      {"a band after the page's last row (band number out of range)",
       [](auto& p) {
         const auto i = Find(p, js::KVD_END_PAGE) - 1;
         // Repeats the last band block just before the page-end block. The copy lands at index i
         // while the original stays at i - 1, so the reported offset is that of the surplus band.
         p.insert(p.begin() + i, p[i - 1]);
         return OffsetOf(p, i);
       },
       JobError::BandBeyondPage, false},
      {"a block whose rows run past the page",
       [](auto& p) {
         const auto i = Find(p, js::KVD_END_PAGE) - 2;  // the page's last band block
         p[i].insert(p[i].end(), {0x41, 0x40});         // one row more
         SetU16(p[i], 2, static_cast<std::uint16_t>(p[i].size()));
         // The packet has already grown by two, so size() - 2 is the first added byte: the error
         // points at the code that leaves the page, not at the block's start.
         return OffsetOf(p, i) + p[i].size() - 2;
       },
       JobError::BlockOverflowsPage, false},
      {"page short of its last band",
       [](auto& p) {
         const auto i = Find(p, js::KVD_END_PAGE) - 2;
         p.erase(p.begin() + i);
         // The missing rows are noticed only when the page-end block arrives, which now stands at
         // index i. For the first sheet that is 26 rows of 30.
         return OffsetOf(p, i);
       },
       JobError::PageShort, false},
      {"block without '@'",
       [](auto& p) {
         const auto i = Find(p, js::KVD_VIDEO_DATA);
         // A block begins right after the four-byte head, so its leading '@' is at packet offset
         // 4. The error is reported at the packet, not at that byte.
         p[i][4] = 0x41;
         return OffsetOf(p, i);
       },
       JobError::BadBlock, false},
      {"odd block",
       [](auto& p) {
         const auto i = Find(p, js::KVD_VIDEO_DATA);
         p[i].push_back(0x40);
         // The length word includes the added byte, so the framing holds and only the block's odd
         // size is wrong.
         SetU16(p[i], 2, static_cast<std::uint16_t>(p[i].size()));
         return OffsetOf(p, i);
       },
       JobError::BadBlock, false},
      {"undefined code",
       [](auto& p) {
         const auto i = Find(p, js::KVD_VIDEO_DATA);
         p[i][5] = 0x80;
         // Offset 5 is the first code after the '@'. Faults in the codes are reported at their own
         // byte, unlike faults of the block as a whole.
         return OffsetOf(p, i) + 5;
       },
       JobError::BandCode, false},
      {"page end inside band data",
       [](auto& p) {
         const auto i = Find(p, js::KVD_VIDEO_DATA);
         p[i][5] = 0x42;
         return OffsetOf(p, i) + 5;
       },
       JobError::PageEndInData, false},
      {"line bytes 0",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         SetU16(p[i], js::begin_page::kLineBytes, 0);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"line bytes not a multiple of 4",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         // The sheet's true value is a multiple of 4; 10 is not zero and is narrower than the
         // paper, so only the multiple rule is broken.
         SetU16(p[i], js::begin_page::kLineBytes, 10);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"line bytes wider than the paper",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         // 64 bytes are 512 dots, against a paper width of 61 + 40 = 101.
         SetU16(p[i], js::begin_page::kLineBytes, 64);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"line bytes past the printer's limit",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         SetU16(p[i], js::begin_page::kLineBytes, kMaxLineBytes600 + 4);
         // The paper is widened as far as the field allows, so the printer's limit is what refuses
         // the line and not the paper's width.
         SetU16(p[i], js::begin_page::kPaperWidth, 0xFFFF);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"rows past the printer's limit at 300 dpi",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         p[i][js::begin_page::kResolution] = js::begin_page::kRes300;
         // The limit halves with the resolution: 8400 / 2 = 4200 rows. Storing 4200 means 4201
         // rows, one too many. The error is still reported at the line-bytes field, as for the
         // other setup faults.
         SetU16(p[i], js::begin_page::kStoredLength, kMaxRows600 / 2);
         SetU16(p[i], js::begin_page::kPaperLength, 0xFFFF);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"rows past the printer's limit",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         // A stored 0xFFFF means 65536 rows, more than 16 bits hold, so the row count must be
         // worked out in a wider type.
         SetU16(p[i], js::begin_page::kStoredLength, 0xFFFF);
         SetU16(p[i], js::begin_page::kPaperLength, 0xFFFF);
         return OffsetOf(p, i) + js::begin_page::kLineBytes;
       },
       JobError::BadPageSetup, false},
      {"KVD_BeginPage constant byte",
       [](auto& p) {
         const auto i = Find(p, js::KVD_BEGIN_PAGE);
         p[i][js::begin_page::kConst31] = 30;
         return OffsetOf(p, i);
       },
       JobError::BadField, false},
      {"reserved bit of the feature word",
       [](auto& p) {
         p[0][js::begin_job::kFeatures] = 1;
         // The job start is the first packet, so the offset within it is also the offset in the
         // stream. The fault belongs to the job, hence the last flag: both pages stay ok.
         return js::begin_job::kFeatures;
       },
       JobError::BadField, false, false},
  };
  return cases;
}

// Runs each case with pieces of one byte, seven bytes and the whole stream, since the error and
// its offset must not depend on how the bytes arrive. Offsets are those of the changed stream, as
// `mutate` returns them after its edit.
TEST(JobReader, BadStreamsAreReportedAtTheirByte) {
  const auto good = JobPackets(TwoSheets());
  for (const BadCase& c : BadCases()) {
    auto packets = good;
    const std::uint64_t at = c.mutate(packets);
    const Bytes stream = Join(packets);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
      JobReader reader;
      for (std::size_t i = 0; i < stream.size(); i += piece)
        reader.Feed(std::span(stream).subspan(i, std::min(piece, stream.size() - i)));
      reader.Finish();
      const JobReport& r = reader.report();
      ASSERT_FALSE(r.errors.empty()) << c.what;
      // Comparing names instead of enum values makes a failure readable.
      EXPECT_EQ(JobErrorName(r.errors[0].error), JobErrorName(c.error)) << c.what << "\n" << FormatReport(r);
      EXPECT_EQ(r.errors[0].offset, at) << c.what << "\n" << FormatReport(r);
      EXPECT_EQ(reader.stopped(), c.stops) << c.what << "\n" << FormatReport(r);
      EXPECT_FALSE(r.ok());
      if (!c.stops) {  // a fault inside the first page leaves the second one intact
        ASSERT_EQ(r.pages.size(), 2u) << c.what;
        EXPECT_EQ(r.pages[0].ok, !c.in_page) << c.what;
        EXPECT_TRUE(r.pages[1].ok) << c.what;
        EXPECT_TRUE(r.ended) << c.what;
        // One fault must give one error: the rest of the damaged page is passed over without
        // follow-on reports.
        EXPECT_EQ(r.errors.size(), 1u) << c.what << "\n" << FormatReport(r);
      }
    }
  }
}

TEST(JobReader, ShortPagesMayBeAllowedAndOpenPagesAreReported) {
  auto packets = JobPackets(TwoSheets());
  // Drops the first sheet's last band block, the same damage that the table expects to be
  // PageShort under the default options.
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(Find(packets, js::KVD_END_PAGE) - 2));
  std::vector<PageImage> pages;
  const JobReport lenient = ReadJobStream(Join(packets), {.allow_short_pages = true}, &pages);
  EXPECT_TRUE(lenient.ok()) << FormatReport(lenient);
  EXPECT_LT(lenient.pages[0].rows_decoded, lenient.pages[0].setup.Rows());

  // A stream that stops inside band data still reports the open page, marked incomplete.
  auto cut = JobPackets(TwoSheets());
  // Keeps the first two video-data packets and ends on a packet boundary, so the stream lacks its
  // end without holding a truncated packet.
  cut.resize(Find(cut, js::KVD_VIDEO_DATA) + 2);
  const JobReport open = ReadJobStream(Join(cut), {}, &pages);
  ASSERT_EQ(open.pages.size(), 1u);
  EXPECT_FALSE(open.pages[0].complete);
  EXPECT_GT(open.pages[0].rows_decoded, 0u);
  EXPECT_EQ(open.errors.back().error, JobError::MissingEndJob);
  // The same vector was filled by the reading before; a count of 1 shows that its old pages are
  // replaced, not added to.
  EXPECT_EQ(pages.size(), 1u);
}

// Marks the sheet blank in its page info and removes begin data, bands and page-end block, leaving
// setup and KVD_END_PAGE next to each other. The page must still be delivered, as an image without
// black pixels.
TEST(JobReader, BlankSheetsHaveNoBandData) {
  auto packets = JobPackets({MakeSheet(64, 16, 8, 5)});
  const auto info = Find(packets, js::KVD_PAGE_INFO);
  StoreLe32(packets[info].data() + js::page_info::kBlankMode, 1);
  const auto data = Find(packets, js::KVD_BEGIN_DATA);
  packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(data),
                packets.begin() + static_cast<std::ptrdiff_t>(Find(packets, js::KVD_END_PAGE)));
  std::vector<PageImage> pages;
  const JobReport r = ReadJobStream(Join(packets), {}, &pages);
  ASSERT_TRUE(r.ok()) << FormatReport(r);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(r.pages[0].blank);
  EXPECT_EQ(pages[0].BlackPixels(), 0u);
}

// Only the blank mark is set and the band data stay. The order is then wrong at KVD_BEGIN_DATA,
// and the detail must name the blank mark as the reason instead of the general message about a
// missing begin-data packet.
TEST(JobReader, ABlankSheetWithBandDataSaysWhatIsWrong) {
  auto packets = JobPackets({MakeSheet(64, 16, 8, 5)});
  StoreLe32(packets[Find(packets, js::KVD_PAGE_INFO)].data() + js::page_info::kBlankMode, 1);
  const JobReport r = ReadJobStream(Join(packets));
  ASSERT_EQ(r.errors.size(), 1u) << FormatReport(r);
  EXPECT_EQ(r.errors[0].error, JobError::OutOfOrder);
  EXPECT_EQ(r.errors[0].offset, OffsetOf(packets, Find(packets, js::KVD_BEGIN_DATA)));
  EXPECT_NE(r.errors[0].detail.find("marked blank"), std::string::npos) << r.errors[0].detail;
  EXPECT_EQ(r.errors[0].detail.find("where KVD_BeginData belongs"), std::string::npos) << r.errors[0].detail;
}

// A sheet the driver could not draw for want of memory: its commands and the page-end block, no band
// data, the out-of-memory byte set. Legal, printed blank; with some band data it is still short.
TEST(JobReader, ASheetUndrawnForWantOfMemoryIsLegal) {
  auto sheets = TwoSheets();
  sheets[0].out_of_memory = 1;
  auto packets = JobPackets(sheets);
  // The range from `first` up to but not including `end` covers exactly the band blocks, so begin
  // data and page-end block both remain.
  const auto first = Find(packets, js::KVD_BEGIN_DATA) + 1;
  const auto end = Find(packets, js::KVD_END_PAGE) - 1;  // the page-end block stays
  auto undrawn = packets;
  undrawn.erase(undrawn.begin() + static_cast<std::ptrdiff_t>(first),
                undrawn.begin() + static_cast<std::ptrdiff_t>(end));
  std::vector<PageImage> pages;
  const JobReport r = ReadJobStream(Join(undrawn), {}, &pages);
  ASSERT_TRUE(r.ok()) << FormatReport(r);
  EXPECT_TRUE(r.pages[0].undrawn && r.pages[0].ok);
  EXPECT_EQ(r.pages[0].out_of_memory, 1u);
  // The second sheet has the out-of-memory byte as well, but its bands were sent. The byte alone
  // does not make a page undrawn.
  EXPECT_FALSE(r.pages[1].undrawn);
  EXPECT_EQ(pages[0].BlackPixels(), 0u);
  EXPECT_NE(FormatReport(r).find("not drawn (the driver ran out of memory), out of memory 1"), std::string::npos);

  // Band data that stop early stay a short page, out-of-memory byte or not.
  auto partial = packets;
  // `end` is the page-end block, so end - 1 is the last band block; the bands before it remain.
  partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(end - 1));
  const JobReport s = ReadJobStream(Join(partial));
  ASSERT_EQ(s.errors.size(), 1u) << FormatReport(s);
  EXPECT_EQ(s.errors[0].error, JobError::PageShort);
  EXPECT_FALSE(s.pages[0].undrawn);

  // Without the out-of-memory byte a sheet without band data is short.
  sheets[0].out_of_memory = 0;
  auto plain = JobPackets(sheets);
  // The indexes found in the earlier list still fit, because the out-of-memory byte changes the
  // contents of one packet and not the number of packets.
  plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(first), plain.begin() + static_cast<std::ptrdiff_t>(end));
  const JobReport t = ReadJobStream(Join(plain));
  ASSERT_EQ(t.errors.size(), 1u) << FormatReport(t);
  EXPECT_EQ(t.errors[0].error, JobError::PageShort);
  // With the bands gone, index `first` is the page-end block, where the shortage is noticed.
  EXPECT_EQ(t.errors[0].offset, OffsetOf(plain, first));
}

// Sixty sheets each announcing a page far larger than the printer takes: every one is refused at
// its setup without a bitmap, later sheets are still read, and each page reaches the callback.
TEST(JobReader, PagesLargerThanThePrinterAreRefusedWithoutMemory) {
  Sheet huge = MakeSheet(64, 16, 8, 9);
  std::vector<Sheet> sheets(60, huge);
  auto packets = JobPackets(sheets);
  std::size_t n = 0;
  for (auto& p : packets) {
    if (LoadLe16(p.data()) != js::KVD_BEGIN_PAGE) continue;
    // Pages alternate between too wide and too long, starting with too wide, so errors[0] must
    // name the width limit and errors[1] the row limit.
    if (n++ % 2 == 0) {
      SetU16(p, js::begin_page::kLineBytes, 8192);
      SetU16(p, js::begin_page::kPaperWidth, 0xFFFF);
    } else {
      // A stored 0xFFFE means 65535 rows, which the paper length of 0xFFFF does not rule out by
      // itself.
      SetU16(p, js::begin_page::kStoredLength, 0xFFFE);
      SetU16(p, js::begin_page::kPaperLength, 0xFFFF);
    }
  }
  ASSERT_EQ(n, 60u);
  JobReader reader({.keep_pages = false});
  std::size_t called = 0, empty = 0;
  reader.OnPage([&](const PageReport& p, const PageImage& image) {
    ++called;
    // Adds 1 only when the image has no bits and no rows and the page is not ok, so `empty` equals
    // `called` only if every page was refused without a bitmap.
    empty += image.bits.empty() && image.rows == 0 && !p.ok;
  });
  const Bytes stream = Join(packets);
  reader.Feed(stream);
  reader.Finish();
  const JobReport& r = reader.report();
  EXPECT_EQ(called, 60u);
  EXPECT_EQ(empty, 60u);
  // One error for each page: the band data that follow a refused setup are skipped without further
  // errors.
  ASSERT_EQ(r.errors.size(), 60u);
  for (const auto& e : r.errors) EXPECT_EQ(e.error, JobError::BadPageSetup) << e.detail;
  EXPECT_NE(r.errors[0].detail.find("at most 640"), std::string::npos) << r.errors[0].detail;
  EXPECT_NE(r.errors[1].detail.find("at most 8400"), std::string::npos) << r.errors[1].detail;
  EXPECT_TRUE(r.ended);
  // With keep_pages off, the callback is the only way to the images and the reader gathers none.
  EXPECT_TRUE(reader.pages().empty());
}

// Checks that both limits are inclusive, where the bad streams go just past them. 8400 rows at 104
// per band make 81 bands, the last one of 80 rows, and the bitmap is 640 x 8400 = 5,376,000 bytes.
TEST(JobReader, TheLargestPageThePrinterTakesIsRead) {
  // 5100 dots wide (640 line bytes) and 8400 rows at 600 dpi.
  Sheet s = MakeSheet(5100, kMaxRows600, 104, 3);
  EXPECT_EQ(s.setup.line_bytes, kMaxLineBytes600);
  std::vector<PageImage> pages;
  const JobReport r = ReadJobStream(Join(JobPackets({s})), {}, &pages);
  ASSERT_TRUE(r.ok()) << FormatReport(r);
  EXPECT_EQ(pages[0].bits, s.bits);
}

}  // namespace
}  // namespace tova::emulator
