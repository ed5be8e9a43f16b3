// The emulated VX-20 prints: page records sent as the engine sends them are decoded with the band
// code, the mechanism picks, feeds, prints and delivers each page on the virtual clock at 12 pages a
// minute, the page memory asks the host to hold while it is full, and planned faults show in the
// status replies until they are cleared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "bandcode.h"
#include "emulator/port_device.h"
#include "emulator/protocol_peer.h"
#include "jobstream_format.h"
#include "portdriver/portctl.h"
#include "tova/bytes.h"
#include "win/clock.h"

namespace {

namespace em = tova::emulator;
namespace js = tova::jobstream;
namespace bc = tova::bandcode;
using namespace tova::engine;
using Bytes = std::vector<std::uint8_t>;

// A page with some of everything the band code has: random bytes, repeated rows, runs and white.
em::PageImage TestPage(std::uint32_t lineBytes, std::uint32_t rows, unsigned seed, unsigned dpi = 600) {
  em::PageImage page;
  page.line_bytes = lineBytes;
  page.rows = rows;
  page.dpi = dpi;
  page.bits.assign(std::size_t(lineBytes) * rows, 0);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::uint8_t* row = page.bits.data() + std::size_t(y) * lineBytes;
    switch ((y / 7 + seed) % 4) {
      case 0: break;  // white
      case 1:
        for (std::uint32_t x = 0; x < lineBytes; ++x) row[x] = std::uint8_t(random());
        break;
      case 2:
        if (y > 0) std::copy_n(row - lineBytes, lineBytes, row);  // as above
        break;
      default:
        for (std::uint32_t x = y % lineBytes; x < lineBytes; x += 3) row[x] = 0xF0;
    }
  }
  return page;
}

Bytes Packet(std::uint16_t code, std::span<const std::uint8_t> body = {}) {
  Bytes p(4 + body.size());
  tova::StoreLe16(p.data(), code);
  tova::StoreLe16(p.data() + 2, std::uint16_t(4 + body.size()));
  if (!body.empty()) std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

struct PageOptions {
  std::uint8_t resolution = js::begin_page::kRes600;
  std::uint8_t source = 1;  // drawer
  bool handshake = false;   // byte 24: the last-page handshake
  bool repack = true;       // band data in chunks of up to 0x7F00 bytes, as the engine re-packs them
};

// The records the engine sends for one page: KVD_BeginPage with the bytes the engine rewrites,
// KVD_BeginData, the band data ending with "@B", KVD_EndPage.
std::vector<Bytes> PageRecords(const em::PageImage& page, const PageOptions& o = {}) {
  js::BeginPage setup;
  setup.resolution = o.resolution;
  setup.line_bytes = std::uint16_t(page.line_bytes);
  setup.stored_length = std::uint16_t(page.rows - 1);
  setup.paper_width = std::uint16_t(page.line_bytes * 8);
  setup.paper_length = std::uint16_t(page.rows);
  auto begin = js::EncodeBeginPage(setup);
  begin[js::begin_page::kEnginePaper] = 2;  // A4
  begin[js::begin_page::kEngineSource] = o.source;
  begin[js::begin_page::kEngineSetup] = 1;
  begin[js::begin_page::kHandshake] = o.handshake ? 1 : 0;

  // The driver's blocks, band by band (104 rows at 600 dpi), then the page-end block.
  std::vector<Bytes> blocks;
  std::vector<std::uint8_t> buffer(bc::kOutputBufferSize);
  const std::uint32_t bandRows = o.resolution == js::begin_page::kRes600 ? 104 : 208;
  for (std::uint32_t y = 0; y < page.rows; y += bandRows) {
    const std::uint32_t rows = std::min(bandRows, page.rows - y);
    auto sink = [&](std::span<const std::uint8_t> b) {
      blocks.emplace_back(b.begin(), b.end());
      return true;
    };
    const auto r =
        bc::KVD_Compress(sink, page.bits.data() + std::size_t(y) * page.line_bytes, buffer, page.line_bytes, rows);
    EXPECT_EQ(r.status, bc::Status::Ok);
  }
  blocks.push_back({0x40, 0x42});

  std::vector<Bytes> records{Bytes(begin.begin(), begin.end()), Packet(js::KVD_BEGIN_DATA)};
  if (!o.repack) {
    for (const auto& b : blocks) records.push_back(Packet(js::KVD_VIDEO_DATA, b));
  } else {
    Bytes chunk;
    for (const auto& b : blocks) {
      if (!chunk.empty() && 4 + chunk.size() + 4 + b.size() > 0x7F00) {
        records.push_back(Packet(js::KVD_VIDEO_DATA, chunk));
        chunk.clear();
      }
      chunk.insert(chunk.end(), b.begin(), b.end());
    }
    records.push_back(Packet(js::KVD_VIDEO_DATA, chunk));
  }
  records.push_back(Packet(js::KVD_END_PAGE));
  return records;
}

struct Status {
  std::uint8_t status = 0, activity = 0, pageErrors = 0, paper = 0, consumables = 0;
  std::uint16_t device = 0;
  std::array<std::uint16_t, 4> counters{};
};

class PrintingPeer : public ::testing::Test {
 public:
  void SetUp() override {
    tova::clock::UseVirtualClock(0);
    peer_.SetPageSink([this](const em::PrintedPage& p) {
      printed_.push_back(p);
      peer_.Tick();  // a sink may call the device
    });
    EXPECT_EQ(Command(EncodeCommand(KVD_Reserve)).at(reply::kStatus) & RS_ERROR, 0);
    EXPECT_EQ(Command(EncodeStartPrinting(kDefaultPrintGuard, 0)).at(reply::kStatus) & RS_ERROR, 0);
  }
  void TearDown() override { tova::clock::UseRealClock(); }

  Bytes Command(const CommandPacket& c) {
    EXPECT_TRUE(peer_.Write(c.Span()).ok);
    Bytes out(400);
    const auto io = peer_.Read(out);
    out.resize(io.count);
    return out;
  }
  Status ReadStatus() {
    const Bytes r = Command(EncodeCommand(KVD_ReadStatus));
    Status s;
    if (r.size() != status_reply::kSize) {
      ADD_FAILURE() << "status reply of " << r.size() << " bytes";
      return s;
    }
    s.status = r[reply::kStatus];
    s.activity = r[status_reply::kActivity];
    s.pageErrors = r[status_reply::kPageErrors];
    s.paper = r[status_reply::kPaperPresent];
    s.consumables = r[status_reply::kConsumables];
    s.device = tova::LoadLe16(r.data() + status_reply::kDeviceStatus);
    for (int i = 0; i < 4; ++i) s.counters[i] = tova::LoadLe16(r.data() + status_reply::kPagesStarted + 2 * i);
    return s;
  }
  // Writes the records in pieces of `piece` bytes, as a port may cut them.
  void Send(const std::vector<Bytes>& records, std::size_t piece = 0) {
    Bytes all;
    for (const auto& r : records) all.insert(all.end(), r.begin(), r.end());
    if (piece == 0) piece = all.size();
    for (std::size_t at = 0; at < all.size(); at += piece)
      ASSERT_TRUE(peer_.Write(std::span(all).subspan(at, std::min(piece, all.size() - at))).ok);
  }
  static void Wait(std::uint64_t ms) { tova::clock::Advance(ms); }

  em::ProtocolPeer peer_;
  std::vector<em::PrintedPage> printed_;
};

using Counters = std::array<std::uint16_t, 4>;

// Pages as the engine re-packs them, as the driver cut them, at 300 dpi, and written in odd pieces:
// each is delivered bit for bit with its setup bytes.
TEST_F(PrintingPeer, PagesAreDeliveredPixelForPixel) {
  struct Case {
    const char* name;
    em::PageImage page;
    PageOptions options;
    std::size_t piece;
  };
  const Case cases[] = {
      {"re-packed 600 dpi", TestPage(64, 700, 1), {}, 0},
      {"driver blocks in pieces of 37", TestPage(96, 333, 2), {.repack = false}, 37},
      {"300 dpi from the manual feed",
       TestPage(40, 250, 3, 300),
       {.resolution = js::begin_page::kRes300, .source = 0},
       4099},
      {"a page of one row", TestPage(4, 1, 4), {}, 1},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(PageRecords(c.page, c.options), c.piece);
    Wait(5000);
    ReadStatus();
    ASSERT_EQ(printed_.size(), ++delivered);
    const em::PrintedPage& p = printed_.back();
    EXPECT_EQ(p.fault, "");
    EXPECT_EQ(p.image.line_bytes, c.page.line_bytes);
    EXPECT_EQ(p.image.rows, c.page.rows);
    EXPECT_EQ(p.image.dpi, c.page.dpi);
    EXPECT_TRUE(p.image.bits == c.page.bits);
    EXPECT_EQ(p.source, c.options.source);
    EXPECT_EQ(p.paperCode, 2);
    EXPECT_EQ(p.sequence, delivered);
    EXPECT_EQ(p.number, delivered);
  }
  EXPECT_EQ(peer_.ProtocolErrors(), 0u);
}

// Delivered pages are written into the chosen folder as PNG and, on request, PBM that reads back as
// the page; a folder that cannot be written is reported in the page's file list.
TEST_F(PrintingPeer, DeliveredPagesAreWrittenIntoTheFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("tova-printed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const em::PageImage page = TestPage(24, 60, 80);
  peer_.WritePagesTo(dir.string(), true);
  Send(PageRecords(page));
  Wait(4500);
  ReadStatus();
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0].files,
            (std::vector<std::string>{(dir / "page-1.png").string(), (dir / "page-1.pbm").string()}));
  EXPECT_GT(std::filesystem::file_size(dir / "page-1.png"), 0u);
  const auto back = em::ReadPbmFile((dir / "page-1.pbm").string());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->bits == page.bits);

  peer_.WritePagesTo((dir / "missing" / "folder").string());
  Send(PageRecords(page));
  Wait(5000);
  ReadStatus();
  ASSERT_EQ(printed_.size(), 2u);
  ASSERT_EQ(printed_[1].files.size(), 1u);
  EXPECT_EQ(printed_[1].files[0].rfind("cannot write ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// A page whose band data are broken or short is still delivered, with the fault named; the next page
// is not affected.
TEST_F(PrintingPeer, FaultyBandDataAreReportedAndTheNextPagePrints) {
  const em::PageImage page = TestPage(32, 120, 5);
  auto broken = PageRecords(page);
  broken[2][4 + 1] = 0x42;  // 'B' inside the first row: the page ends early
  Send(broken);
  auto records = PageRecords(page);
  records.erase(records.begin() + 2);  // no band data at all
  Send(records);
  Send(PageRecords(page));
  Wait(15000);
  ReadStatus();
  ASSERT_EQ(printed_.size(), 3u);
  EXPECT_NE(printed_[0].fault.find("rows"), std::string::npos) << printed_[0].fault;
  EXPECT_NE(printed_[1].fault.find("0 of 120 rows"), std::string::npos) << printed_[1].fault;
  EXPECT_EQ(printed_[2].fault, "");
  EXPECT_TRUE(printed_[2].image.bits == page.bits);
}

// 12 pages a minute: a page is picked every 5 s, fed after 1 s, printing after 2.5 s and delivered
// after 4.5 s; nothing is picked while printing is not enabled, and KVD_StartPrinting n restarts the
// counters at n and drops the pages not delivered.
TEST_F(PrintingPeer, CountersAdvanceOnTheClockAtTwelvePagesAMinute) {
  for (unsigned i = 0; i < 3; ++i) Send(PageRecords(TestPage(16, 50, 10 + i)));
  struct Step {
    std::uint64_t at;
    Counters counters;
    bool busy;
  };
  const Step steps[] = {
      {0, {1, 0, 0, 0}, true},      {999, {1, 0, 0, 0}, true},   {1000, {1, 1, 0, 0}, true},
      {2500, {1, 1, 1, 0}, true},   {4500, {1, 1, 1, 1}, true},  {5000, {2, 1, 1, 1}, true},
      {9500, {2, 2, 2, 2}, true},   {10000, {3, 2, 2, 2}, true}, {14500, {3, 3, 3, 3}, false},
      {60000, {3, 3, 3, 3}, false},
  };
  std::uint64_t now = 0;
  for (const auto& s : steps) {
    Wait(s.at - now);
    now = s.at;
    const Status st = ReadStatus();
    EXPECT_EQ(st.counters, s.counters) << "at " << s.at;
    EXPECT_EQ((st.activity & status_reply::ACT_BUSY) != 0, s.busy) << "at " << s.at;
  }
  EXPECT_EQ(printed_.size(), 3u);

  // Printing not enabled: a page waits in memory.
  Command(EncodeCommand(KVD_Release));
  Command(EncodeCommand(KVD_Reserve));
  Send(PageRecords(TestPage(16, 50, 20)));
  Wait(20000);
  EXPECT_EQ(ReadStatus().counters, (Counters{3, 3, 3, 3}));
  EXPECT_TRUE(ReadStatus().status & RS_PRINTING_DISABLED);
  EXPECT_EQ(peer_.PagesInMemory(), 1u);
  // Enabled from page 7: the held page is dropped (the host sends it again), the counters restart.
  Command(EncodeStartPrinting(kDefaultPrintGuard, 7));
  EXPECT_EQ(peer_.PagesInMemory(), 0u);
  EXPECT_EQ(ReadStatus().counters, (Counters{7, 7, 7, 7}));
  Send(PageRecords(TestPage(16, 50, 20)));
  Wait(5000);
  EXPECT_EQ(ReadStatus().counters, (Counters{8, 8, 8, 8}));
  ASSERT_EQ(printed_.size(), 4u);
  EXPECT_EQ(printed_.back().number, 8);
}

// The page memory: room for three pages (0x02 when they are in), band data held (0x04 and 0x08) while
// the pages not yet printing hold more than the memory takes and an older one will free its share.
TEST_F(PrintingPeer, HoldBitsWhileThePageMemoryIsBusy) {
  peer_.Update([](em::DeviceState& s) { s.pageMemoryBytes = 3000; });
  const em::PageImage page = TestPage(64, 300, 30);
  const auto records = PageRecords(page);
  ASSERT_GT(records[2].size(), 3000u);
  constexpr std::uint8_t kHold = RS_HOLD_RECORDS | RS_HOLD_BAND_DATA;

  // A page alone may fill the memory.
  Send({records[0], records[1], records[2]});
  EXPECT_EQ(ReadStatus().status & kHold, 0);
  Send({records.begin() + 3, records.end()});
  // The second page's first chunk fills it: hold until the first page is printing.
  Send({records[0], records[1], records[2]});
  EXPECT_EQ(ReadStatus().status & kHold, kHold);
  Wait(2499);
  EXPECT_EQ(ReadStatus().status & kHold, kHold);
  Wait(1);
  EXPECT_EQ(ReadStatus().status & kHold, 0);
  Send({records.begin() + 3, records.end()});

  // Three pages not yet printing fill the memory's page room.
  peer_.Update([](em::DeviceState& s) { s.pageMemoryBytes = std::size_t{4} << 20; });
  Send(records);
  EXPECT_EQ(ReadStatus().status & RS_NOT_READY_FOR_PAGE, 0);  // the first page is printing
  Wait(2500);                                                 // the second page was picked at 5000
  Send(records);
  EXPECT_EQ(ReadStatus().status & RS_NOT_READY_FOR_PAGE, RS_NOT_READY_FOR_PAGE);
  Wait(5000);  // the second page is printing
  EXPECT_EQ(ReadStatus().status & RS_NOT_READY_FOR_PAGE, 0);

  // The last-page handshake: records are held after KVD_BeginData until KVD_LastPage.
  auto handshake = PageRecords(page, {.handshake = true});
  Send({handshake[0]});
  EXPECT_EQ(ReadStatus().status & RS_HOLD_RECORDS, 0);
  Send({handshake[1], handshake[2]});
  EXPECT_EQ(ReadStatus().status & RS_HOLD_RECORDS, RS_HOLD_RECORDS);
  Command(EncodeCommand(KVD_LastPage));
  EXPECT_EQ(ReadStatus().status & RS_HOLD_RECORDS, 0);
  Send({handshake.begin() + 3, handshake.end()});
  Wait(60000);
  ReadStatus();
  ASSERT_EQ(printed_.size(), 5u);
  for (const auto& p : printed_) EXPECT_TRUE(p.image.bits == page.bits) << "page " << p.sequence;
}

// Every fault planned for page 2 shows in the status replies (or in the port I/O) once page 2 is due,
// and clearing it lets the job go on: page 2 is delivered (after a jam, once the host sends it again).
TEST_F(PrintingPeer, EachPlannedFaultShowsAndClearingItResumes) {
  struct Row {
    em::FaultKind kind;
    std::function<void(PrintingPeer&)> shows;  // checked 100 ms after page 2 was due
    bool holdsPage2;                           // page 2 is not delivered while the fault is on
  };
  const Row rows[] = {
      {em::FaultKind::PaperOut,
       [](PrintingPeer& t) {
         const Status s = t.ReadStatus();
         EXPECT_EQ(s.paper, status_reply::SourceBit(0));  // the drawer is empty, the manual feed not
         EXPECT_EQ(s.counters[0], 1);
         // Out of paper for the page it picks, and not busy: nothing moves until the drawer is filled.
         EXPECT_EQ(s.device, DS_OUT_OF_PAPER);
         EXPECT_EQ(s.activity & status_reply::ACT_BUSY, 0);
       },
       true},
      {em::FaultKind::Jam,
       [](PrintingPeer& t) {
         const Status s = t.ReadStatus();
         EXPECT_EQ(s.device & DS_PAPER_JAM, DS_PAPER_JAM);
         EXPECT_TRUE(s.status & RS_NOT_READY);
         EXPECT_EQ(s.counters, (Counters{1, 1, 1, 1}));  // page 2 is lost
       },
       true},
      {em::FaultKind::CoverOpen,
       [](PrintingPeer& t) {
         const Status s = t.ReadStatus();
         EXPECT_EQ(s.device & DS_COVER_OPEN, DS_COVER_OPEN);
         EXPECT_TRUE(s.status & RS_NOT_READY);
       },
       true},
      {em::FaultKind::TonerEmpty,
       [](PrintingPeer& t) { EXPECT_EQ(t.ReadStatus().consumables, status_reply::CS_TONER_EMPTY); }, false},
      {em::FaultKind::WasteTonerFull,
       [](PrintingPeer& t) { EXPECT_EQ(t.ReadStatus().consumables, status_reply::CS_WASTE_FULL); }, false},
      {em::FaultKind::PowerSave,
       [](PrintingPeer& t) {
         const Status s = t.ReadStatus();
         EXPECT_EQ(s.device, DS_POWER_SAVE);
         EXPECT_EQ(s.counters[0], 1);
       },
       true},
      {em::FaultKind::Offline,
       [](PrintingPeer& t) {
         EXPECT_TRUE(t.peer_.Write(EncodeCommand(KVD_ReadStatus).Span()).ok);
         Bytes out(64);
         EXPECT_EQ(t.peer_.Read(out).count, 0u);
       },
       true},
      {em::FaultKind::FailedWrites,
       [](PrintingPeer& t) {
         EXPECT_FALSE(t.peer_.Write(EncodeCommand(KVD_ReadStatus).Span()).ok);
         EXPECT_EQ(t.ReadStatus().counters[0], 2);  // one write only
       },
       false},
      {em::FaultKind::ShortWrites,
       [](PrintingPeer& t) {
         const auto command = EncodeCommand(KVD_ReadStatus);
         EXPECT_EQ(t.peer_.Write(command.Span()).count, 3u);
         Bytes out(64);
         EXPECT_EQ(t.peer_.Read(out).count, 0u);
         EXPECT_EQ(t.peer_.Write(command.Span().subspan(3)).count, 1u);  // the rest sent again
         EXPECT_EQ(t.peer_.Read(out).count, status_reply::kSize);
       },
       false},
      {em::FaultKind::FailedReads,
       [](PrintingPeer& t) {
         EXPECT_TRUE(t.peer_.Write(EncodeCommand(KVD_ReadStatus).Span()).ok);
         Bytes out(64);
         EXPECT_FALSE(t.peer_.Read(out).ok);
         EXPECT_EQ(t.peer_.Read(out).count, status_reply::kSize);
       },
       false},
      {em::FaultKind::ShortReads,
       [](PrintingPeer& t) {
         EXPECT_TRUE(t.peer_.Write(EncodeCommand(KVD_ReadStatus).Span()).ok);
         Bytes out(64);
         EXPECT_EQ(t.peer_.Read(out).count, status_reply::kSize - 1);
         EXPECT_EQ(t.peer_.Read(out).count, 1u);
       },
       false},
      {em::FaultKind::CounterJump,
       [](PrintingPeer& t) {
         // The replies hold the counters of page 2's pick while the mechanism goes on.
         t.Wait(4500);
         EXPECT_EQ(t.ReadStatus().counters, (Counters{1, 1, 1, 1}));
         EXPECT_EQ(t.peer_.Counters(), (Counters{2, 2, 2, 2}));
       },
       false},
  };
  const em::PageImage page = TestPage(32, 100, 40);
  const auto records = PageRecords(page);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(em::FaultName(row.kind)));
    printed_.clear();
    Command(EncodeStartPrinting(kDefaultPrintGuard, 0));
    peer_.PlanFault({.kind = row.kind, .page = 2, .source = 1});
    Send(records);
    Send(records);
    Wait(5100);  // page 2 was due at 5000 (a jam: fed at 6000)
    if (row.kind == em::FaultKind::Jam) Wait(1000);
    row.shows(*this);
    Wait(10000);
    peer_.Tick();
    EXPECT_EQ(peer_.Counters()[3], row.holdsPage2 ? 1 : 2);
    peer_.ClearFault(row.kind);
    const Status s = ReadStatus();
    EXPECT_EQ(s.paper, 0xC0);
    EXPECT_EQ(s.device, 0);
    EXPECT_EQ(s.consumables, 0);
    if (row.kind == em::FaultKind::Jam) {
      // The host starts again from the pages delivered and sends page 2 again.
      Command(EncodeStartPrinting(kDefaultPrintGuard, s.counters[3]));
      Send(records);
    }
    Wait(10000);
    EXPECT_EQ(ReadStatus().counters, (Counters{2, 2, 2, 2}));
    ASSERT_EQ(printed_.size(), 2u);
    EXPECT_TRUE(printed_[1].image.bits == page.bits);
    EXPECT_EQ(printed_[1].number, 2);
  }
}

// A fault that clears by itself: the cover closes 20 s after it opened, and the page then prints.
TEST_F(PrintingPeer, AFaultCanClearByItself) {
  peer_.PlanFault({.kind = em::FaultKind::CoverOpen, .page = 1, .clearAfter = 20000});
  Send(PageRecords(TestPage(8, 10, 50)));
  Wait(100);
  EXPECT_EQ(ReadStatus().device, DS_COVER_OPEN);
  Wait(19900);
  EXPECT_EQ(ReadStatus().device, 0);
  Wait(4500);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 1, 1}));
}

// A mechanism stopped mid-page (cover opened while page 1 is being fed) resumes where it stood.
TEST_F(PrintingPeer, PagesInTheMechanismWaitWhileItStands) {
  Send(PageRecords(TestPage(8, 10, 60)));
  Wait(1500);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 0, 0}));
  peer_.SetCoverOpen(true);
  Wait(30000);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 0, 0}));
  peer_.SetCoverOpen(false);
  Wait(999);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 0, 0}));
  Wait(1);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 1, 0}));
  Wait(2000);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 1, 1}));
}

// KVD_Pause drops the pages not yet picked and picks nothing until printing starts again.
TEST_F(PrintingPeer, PauseDropsThePagesNotPickedYet) {
  const auto records = PageRecords(TestPage(8, 10, 70));
  Send(records);
  Send(records);
  Wait(100);
  Command(EncodeCommand(KVD_Pause));
  Wait(20000);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 1, 1}));
  EXPECT_EQ(peer_.PagesInMemory(), 0u);
  Send(records);
  Wait(20000);
  EXPECT_EQ(ReadStatus().counters, (Counters{1, 1, 1, 1}));
  Command(EncodeStartPrinting(kDefaultPrintGuard, 1));
  Send(records);
  Wait(5000);
  EXPECT_EQ(ReadStatus().counters, (Counters{2, 2, 2, 2}));
  EXPECT_EQ(printed_.size(), 2u);
}

}  // namespace

namespace {

// The protocol side behind a USB cable: commands written to the port are answered through its reads,
// the I/O faults come out as port errors, and a port reset puts the link back in step.
// Half a command left by a short write takes the next bytes as its rest while it is young, and is
// dropped once it is overdue, so a host that keeps sending whole commands gets back in step.
TEST_F(PrintingPeer, AHalfCommandIsDroppedOnceOverdue) {
  const auto status = EncodeCommand(KVD_ReadStatus);
  peer_.ShortWrites(1);
  ASSERT_EQ(peer_.Write(status.Span()).count, status.length - 1u);
  Wait(500);
  EXPECT_NE(Command(status).size(), status_reply::kSize);  // misread as the half command's rest
  Wait(500);
  EXPECT_EQ(Command(status).size(), status_reply::kSize);
  EXPECT_EQ(Command(status).size(), status_reply::kSize);
  EXPECT_EQ(peer_.ProtocolErrors(), 1u);
}

TEST(StreamPortPeer, CarriesCommandsRepliesAndFaults) {
  auto peer = std::make_shared<em::ProtocolPeer>();
  em::StreamPortDevice device;
  device.AttachPeer(peer);
  const auto status = EncodeCommand(KVD_ReadStatus);
  DWORD n = 0;
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  EXPECT_EQ(n, status.length);
  Bytes reply(64);
  ASSERT_EQ(device.Read(reply, n), ERROR_SUCCESS);
  EXPECT_EQ(n, status_reply::kSize);
  EXPECT_EQ(tova::LoadLe16(reply.data()), KVD_ReadStatus);

  peer->FailWrites(1);
  EXPECT_EQ(device.Write(status.Span(), n), DWORD(ERROR_WRITE_FAULT));
  EXPECT_EQ(n, 0u);
  peer->FailReads(1);
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  EXPECT_EQ(device.Read(reply, n), DWORD(ERROR_READ_FAULT));
  ASSERT_EQ(device.Read(reply, n), ERROR_SUCCESS);
  EXPECT_EQ(n, status_reply::kSize);

  // A short write leaves half a command; the port reset drops it and the next command is answered.
  peer->ShortWrites(1);
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  EXPECT_EQ(n, status.length - 1u);
  DWORD returned = 0;
  EXPECT_EQ(device.Control(tova::portctl::PORTCTL_RESET, {}, {}, returned), ERROR_SUCCESS);
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  ASSERT_EQ(device.Read(reply, n), ERROR_SUCCESS);
  EXPECT_EQ(n, status_reply::kSize);
  EXPECT_EQ(peer->ProtocolErrors(), 0u);
}

// The port reports the device ID of the printer behind it, and a long-running printer need not keep
// every byte it was sent.
TEST(StreamPortPeer, ReportsThePeersDeviceIdAndKeepsBytesOnRequest) {
  auto peer = std::make_shared<em::ProtocolPeer>();
  const std::string other = "MFG:Zerak;MDL:VX-20E;";
  peer->Update([&](em::DeviceState& s) { s.deviceId = other; });
  em::StreamPortDevice device;
  EXPECT_EQ(device.DeviceId(), std::string(em::kVx20DeviceId));
  device.AttachPeer(peer);
  Bytes id(128);
  DWORD returned = 0;
  ASSERT_EQ(device.Control(tova::portctl::PORTCTL_GET_DEVICE_ID, {}, id, returned), ERROR_SUCCESS);
  EXPECT_EQ(std::string(id.begin(), id.begin() + returned), other);

  const auto status = EncodeCommand(KVD_ReadStatus);
  DWORD n = 0;
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  EXPECT_EQ(device.Received().size(), status.length);
  device.KeepReceived(false);
  ASSERT_EQ(device.Write(status.Span(), n), ERROR_SUCCESS);
  EXPECT_EQ(n, status.length);
  EXPECT_TRUE(device.Received().empty());
}

}  // namespace
