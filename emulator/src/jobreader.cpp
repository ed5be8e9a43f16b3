// The printer's reading of the job stream: packet order, packet checks, page assembly.
#include "emulator/jobreader.h"

#include <array>
#include <new>
#include <optional>
#include <sstream>

#include "bandcode.h"
#include "tova/bytes.h"
#include "win/text.h"

namespace tova::emulator {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// JobError added without a name here. The "?" is reached only by a value outside the enumerators.
std::string_view JobErrorName(JobError e) {
  switch (e) {
    case JobError::TruncatedPacket: return "truncated packet";
    case JobError::BadLength: return "bad length";
    case JobError::UnknownKind: return "unknown packet kind";
    case JobError::NotAJobStream: return "not a job stream";
    case JobError::OutOfOrder: return "packet out of order";
    case JobError::BadField: return "bad field";
    case JobError::BadPageSetup: return "bad page setup";
    case JobError::BadBlock: return "bad band data block";
    case JobError::BandCode: return "band data";
    case JobError::BandBeyondPage: return "band beyond the page";
    case JobError::BlockOverflowsPage: return "block overflows the page";
    case JobError::PageEndInData: return "page end inside band data";
    case JobError::PageShort: return "page short";
    case JobError::MissingEndJob: return "missing KVD_EndJob";
    case JobError::AfterEndJob: return "data after KVD_EndJob";
  }
  return "?";
}

namespace {

// Where the reader stands in the order of a job.
enum class Expect : std::uint8_t {
  JobStart,   // nothing read yet
  Sheet,      // between sheets: KVD_PageInfo, KVD_BeginJob or KVD_EndJob
  BeginPage,  // after KVD_PageInfo
  BeginData,  // after KVD_BeginPage
  BandData,   // band data blocks up to the page-end block
  EndPage,    // after the page-end block
  JCEndPage,  // after KVD_EndPage
  Ended,      // after KVD_EndJob
  Stopped,    // a framing or order fault
};

// Completes the sentences "... where X belongs" and "the stream ends where X belongs" in error
// details, so each text names what the reader would have accepted in that state.
std::string_view ExpectText(Expect e) {
  switch (e) {
    case Expect::JobStart: return "KVD_BeginJob";
    case Expect::Sheet: return "KVD_PageInfo, KVD_BeginJob or KVD_EndJob";
    case Expect::BeginPage: return "KVD_BeginPage";
    case Expect::BeginData: return "KVD_BeginData";
    case Expect::BandData: return "Video_Data or the page-end block";
    case Expect::EndPage: return "KVD_EndPage";
    case Expect::JCEndPage: return "KVD_JCEndPage";
    case Expect::Ended: return "end of stream";
    case Expect::Stopped: return "nothing";
  }
  return "?";
}

std::string Hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

bool AllZero(std::span<const std::uint8_t> b) {
  for (std::uint8_t v : b)
    if (v != 0) return false;
  return true;
}

}  // namespace

// Everything that must survive from one Feed call to the next, since a packet may be split at any
// byte. Faults come in two grades: Error records one and reading goes on, Stop also ends the
// reading for good, because nothing sets expect again once it is Stopped.
struct JobReader::State {
  explicit State(JobOptions o) : options(o) {}

  JobOptions options;
  js::PacketAssembler assembler;
  Expect expect = Expect::JobStart;
  JobReport report;
  // Filled by FinishPage only with options.keep_pages; otherwise a page's bitmap can be had only
  // through on_page.
  std::vector<PageImage> pages;
  std::function<void(const PageReport&, const PageImage&)> on_page;

  // The sheet being read.
  bool in_page = false;
  PageReport page;
  PageImage image;
  std::optional<bc::PageDecoder> decoder;  // only while the page's setup is usable and no fault was found
  // The page-end block came before the page's last row: decided at the sheet's end, where the
  // out-of-memory byte tells whether the sheet was legally sent undrawn.
  bool short_pending = false;
  std::uint64_t short_offset = 0;
  std::string short_detail;

  // The head of the packet being assembled, checked as soon as it is in (so that a stream of random
  // bytes is reported for what it is, not as a packet that never ends).
  std::array<std::uint8_t, js::kHeadSize> head{};
  // Goes back to 0 when a packet completes. A packet that arrives whole in one Push never passes
  // through here; Packet checks its head instead.
  std::size_t head_have = 0;

  // For a fault that leaves the packet order readable: expect is untouched, so later packets are
  // still checked. Inside a sheet it also drops the decoder, so callers must read what they need
  // from the decoder first. Between sheets only the report changes.
  void Error(std::uint64_t offset, JobError e, std::string detail = {}) {
    report.errors.push_back({offset, e, std::move(detail)});
    if (in_page) {
      page.ok = false;
      decoder.reset();  // the rest of this page's band data is not decoded
    }
  }
  // For a fault after which the next packet can't be placed. It goes through Error so that a sheet
  // open at this moment is marked faulty too.
  void Stop(std::uint64_t offset, JobError e, std::string detail = {}) {
    Error(offset, e, std::move(detail));
    expect = Expect::Stopped;
  }

  void Packet(const js::Packet& p);
  void TrackHead(std::span<const std::uint8_t> taken, std::uint64_t packet_offset);
  bool CheckHead(std::uint16_t kind, std::uint16_t length, std::uint64_t offset);
  bool CheckLength(const js::Packet& p);
  void OnBeginJob(const js::Packet& p);
  void OnPageInfo(const js::Packet& p);
  void OnBeginPage(const js::Packet& p);
  void OnBandData(const js::Packet& p);
  void OnPageEnd(const js::Packet& p);
  void OnJCEndPage(const js::Packet& p);
  void FinishPage();
};

// The checks a packet head allows before its body is in: the job's first packet, the kind and the
// length of a kind that has a fixed one.
bool JobReader::State::CheckHead(std::uint16_t kind, std::uint16_t length, std::uint64_t offset) {
  // Tested before the kind and length checks so that foreign data get one clear verdict: a first
  // head of kind 1 and length 20 is "not a job stream", not "bad length".
  if (expect == Expect::JobStart && (kind != js::KVD_BEGIN_JOB || length != js::begin_job::kSize)) {
    Stop(offset, JobError::NotAJobStream,
         "the stream starts with kind " + Hex(kind) + ", length " + std::to_string(length) +
             "; a job starts with KVD_BeginJob {1, 24, 0xFADEDACE}");
    return false;
  }
  if (!js::IsKnownKind(kind)) {
    Stop(offset, JobError::UnknownKind, "kind " + Hex(kind) + " (length " + std::to_string(length) + ")");
    return false;
  }
  // 0 stands for a kind whose length varies; such a length is accepted here as it is.
  const std::uint16_t fixed = js::FixedLength(kind);
  if (fixed != 0 && length != fixed) {
    Stop(offset, JobError::BadLength,
         std::string(js::KindName(kind)) + " of length " + std::to_string(length) + ", not " + std::to_string(fixed));
    return false;
  }
  return true;
}

bool JobReader::State::CheckLength(const js::Packet& p) { return CheckHead(p.kind, p.length(), p.offset); }

// Collects the head across pushes. With a head of four bytes and pieces of 3 and 10 bytes, the
// first call stores 3, the second stores 1 and runs the check. Later pieces of the same packet
// return at once, so the check runs once for each open packet.
void JobReader::State::TrackHead(std::span<const std::uint8_t> taken, std::uint64_t packet_offset) {
  if (head_have >= head.size()) return;
  const std::size_t n = std::min(taken.size(), head.size() - head_have);
  std::copy_n(taken.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(head_have));
  head_have += n;
  // The result can be ignored: a bad head has already set expect to Stopped, which Feed tests
  // right after this call.
  if (head_have == head.size())
    CheckHead(LoadLe16(head.data() + js::kHeadKind), LoadLe16(head.data() + js::kHeadLength), packet_offset);
}

// Checks run from the outside in: head, signature of the first packet, then order. The handlers
// rely on this and decode without testing length or state again.
void JobReader::State::Packet(const js::Packet& p) {
  if (expect == Expect::Stopped) return;
  if (!CheckLength(p)) return;
  // Only the first packet is stopped for a missing signature. A later KVD_BeginJob without it gets
  // a BadField error in OnBeginJob and reading goes on.
  if (expect == Expect::JobStart && !js::HasJobSignature(p.bytes)) {
    Stop(p.offset, JobError::NotAJobStream, "the first packet is KVD_BeginJob without 0xFADEDACE");
    return;
  }

  // The detail text is built before Stop runs, so ExpectText still sees the state that was
  // violated and not Stopped.
  auto order = [&] {
    Stop(p.offset, JobError::OutOfOrder,
         std::string(js::KindName(p.kind)) + " where " + std::string(ExpectText(expect)) + " belongs");
  };
  switch (p.kind) {
    case js::KVD_BEGIN_JOB:
      // A new job may begin between sheets without a KVD_EndJob before it, so one stream can add
      // several entries to report.jobs.
      if (expect != Expect::JobStart && expect != Expect::Sheet) return order();
      return OnBeginJob(p);
    case js::KVD_PAGE_INFO:
      if (expect != Expect::Sheet) return order();
      return OnPageInfo(p);
    case js::KVD_BEGIN_PAGE:
      if (expect != Expect::BeginPage) return order();
      return OnBeginPage(p);
    case js::KVD_BEGIN_DATA:
      // The general order error would say that KVD_BeginData belongs here, the very packet that
      // came, so a blank sheet gets its own text.
      if (expect == Expect::BeginData && page.blank) {
        Stop(p.offset, JobError::OutOfOrder,
             "KVD_BeginData on a sheet marked blank (blank-page mode " + std::to_string(page.info.blank_mode) +
                 "): a blank sheet has no band data; KVD_EndPage belongs here");
        return;
      }
      if (expect != Expect::BeginData) return order();
      expect = Expect::BandData;
      return;
    case js::KVD_VIDEO_DATA:
      if (expect != Expect::BandData) return order();
      // The page-end block has the same packet kind as band data and is told apart only by its
      // content.
      return js::IsPageEndBlock(p.bytes) ? OnPageEnd(p) : OnBandData(p);
    case js::KVD_END_PAGE:
      // A blank sheet (marked by the language monitor's replay) has no band data at all.
      if (expect != Expect::EndPage && !(expect == Expect::BeginData && page.blank)) return order();
      // The sheet stays open: its out-of-memory byte comes with the next packet, and FinishPage
      // needs it to judge a short page.
      expect = Expect::JCEndPage;
      return;
    case js::KVD_JC_END_PAGE:
      if (expect != Expect::JCEndPage) return order();
      return OnJCEndPage(p);
    case js::KVD_END_JOB:
      if (expect != Expect::Sheet) return order();
      report.ended = true;
      expect = Expect::Ended;
      return;
  }
}

// Bad fields are recorded but the job is still added and its sheets are read. No sheet is open in
// the states that lead here, so these errors mark no page.
void JobReader::State::OnBeginJob(const js::Packet& p) {
  const std::uint8_t* b = p.bytes.data();
  if (LoadLe32(b + js::begin_job::kMagic) != js::begin_job::kMagicValue) {
    Error(p.offset + js::begin_job::kMagic, JobError::BadField, "KVD_BeginJob without 0xFADEDACE");
  }
  // Dereferenced without a test, so decoding must succeed for each KVD_BeginJob that CheckHead
  // lets through. The same holds for the page packets below.
  const js::BeginJob job = *js::DecodeBeginJob(p.bytes);
  if (job.copies == 0) Error(p.offset + js::begin_job::kCopies, JobError::BadField, "copies 0");
  if (job.duplex < 1 || job.duplex > 3)
    Error(p.offset + js::begin_job::kDuplex, JobError::BadField, "duplex " + std::to_string(job.duplex));
  if (job.features & ~js::begin_job::FEATURE_DEFINED)
    Error(p.offset + js::begin_job::kFeatures, JobError::BadField, "undefined feature bits");
  report.jobs.push_back(job);
  expect = Expect::Sheet;
}

// The report entry is cleared and in_page set before the field checks, so that their errors mark
// this sheet and not the one before.
void JobReader::State::OnPageInfo(const js::Packet& p) {
  in_page = true;
  page = PageReport{};
  // Counts from 1 through the whole stream and doesn't restart with a new job.
  page.number = report.pages.size() + 1;
  page.offset = p.offset;
  page.info = *js::DecodePageInfo(p.bytes);
  page.job_copies = report.jobs.empty() ? 1 : report.jobs.back().copies;
  // A mode other than 0 makes the sheet blank, even one out of range: mode 5 is reported as a bad
  // field and the sheet still may not carry band data.
  page.blank = page.info.blank_mode != 0;
  image = PageImage{};
  decoder.reset();
  short_pending = false;
  const std::uint8_t* b = p.bytes.data();
  if (page.info.blank_mode > 3)
    Error(p.offset + js::page_info::kBlankMode, JobError::BadField,
          "blank-page mode " + std::to_string(page.info.blank_mode));
  if (page.info.form_name_encoding != 0)
    Error(p.offset + js::page_info::kFormNameEncoding, JobError::BadField, "form name not UTF-16");
  if (LoadLe32(b + js::page_info::kReserved80) != 0 || !AllZero(p.bytes.subspan(js::page_info::kReserved88, 8)))
    Error(p.offset + js::page_info::kReserved80, JobError::BadField, "reserved words not 0");
  expect = Expect::BeginPage;
}

// Wrong constants or an unknown resolution mark the page faulty but don't end the setup: if the
// geometry is usable, the bitmap and decoder are still made and the band data decoded. Bad
// geometry leaves the page without a decoder, so its blocks are only counted.
void JobReader::State::OnBeginPage(const js::Packet& p) {
  page.setup = *js::DecodeBeginPage(p.bytes);
  expect = Expect::BeginData;
  const std::uint8_t* b = p.bytes.data();
  const js::BeginPage& s = page.setup;
  if (!js::BeginPageConstantsValid(p.bytes) || LoadLe16(b + js::begin_page::kBandDataUnits) != 0 ||
      !AllZero(p.bytes.subspan(js::begin_page::kEnginePaper, 4)) ||
      !AllZero(p.bytes.subspan(js::begin_page::kHandshake, 2)))
    Error(p.offset, JobError::BadField, "KVD_BeginPage constant bytes differ");
  if (s.resolution != js::begin_page::kRes600 && s.resolution != js::begin_page::kRes300)
    Error(p.offset + js::begin_page::kResolution, JobError::BadField, "resolution " + std::to_string(s.resolution));

  // Geometry: the bitmap is only built from a setup the printer can hold.
  const std::uint64_t at = p.offset + js::begin_page::kLineBytes;
  // The options give the limits at 600 dpi and any other resolution gets half: 14000 rows allowed
  // at 600 dpi become 7000 at 300.
  const std::uint32_t divisor = s.Dpi() == 600 ? 1 : 2;
  const std::uint32_t max_line_bytes = options.max_line_bytes / divisor, max_rows = options.max_rows / divisor;
  std::string bad;
  // Only the first failing test is reported. The printer's limits come before the allocation
  // below, so a setup from the stream can't ask for more memory than the options allow.
  if (s.line_bytes == 0 || s.line_bytes % 4 != 0)
    bad = "line bytes " + std::to_string(s.line_bytes) + " not a positive multiple of 4";
  else if (s.line_bytes > max_line_bytes)
    bad = "line bytes " + std::to_string(s.line_bytes) + " wider than the printer takes at " + std::to_string(s.Dpi()) +
          " dpi (at most " + std::to_string(max_line_bytes) + ")";
  else if (s.Rows() > max_rows)
    bad = std::to_string(s.Rows()) + " rows longer than the printer takes at " + std::to_string(s.Dpi()) +
          " dpi (at most " + std::to_string(max_rows) + ")";
  else if (s.line_bytes > js::LineBytes(s.paper_width))
    bad =
        "line bytes " + std::to_string(s.line_bytes) + " wider than the paper (" + std::to_string(s.paper_width) + ")";
  else if (s.Rows() > s.paper_length)
    bad = std::to_string(s.Rows()) + " rows longer than the paper (" + std::to_string(s.paper_length) + ")";
  if (!bad.empty()) {
    Error(at, JobError::BadPageSetup, bad);
    return;
  }
  try {
    // The product is formed in size_t, for example 1200 bytes x 7000 rows = 8400000 bytes. The
    // zero fill matters: rows that are never decoded keep it.
    image.bits.assign(std::size_t(s.line_bytes) * s.Rows(), 0);
  } catch (const std::bad_alloc&) {
    image = PageImage{};
    Error(at, JobError::BadPageSetup,
          "no memory for a page of " + std::to_string(s.line_bytes) + " x " + std::to_string(s.Rows()) + " bytes");
    return;
  }
  // Set only once the memory is there, so a rejected setup leaves the image as PageImage's
  // defaults have it.
  image.line_bytes = s.line_bytes;
  image.rows = s.Rows();
  image.dpi = s.Dpi();
  // A blank sheet keeps its zero-filled bitmap but gets no decoder, which also keeps it out of the
  // short-page test.
  if (!page.blank) decoder.emplace(image.bits, image.line_bytes, image.rows);
}

void JobReader::State::OnBandData(const js::Packet& p) {
  const std::span<const std::uint8_t> data = p.body();
  const std::uint64_t base = p.offset + js::video_data::kData;
  // Counted before the decoder is looked at, so blocks skipped after a fault are included.
  // FinishPage relies on blocks being 0 only when no band data came at all.
  ++page.blocks;
  page.band_bytes += data.size();
  if (!decoder) return;  // the page already has a fault
  // The empty test must stand first, since data[0] is read next.
  if (data.empty() || data[0] != bc::kBandStart || data.size() % 2 != 0) {
    Error(p.offset, JobError::BadBlock,
          data.empty()                ? "empty block"
          : data[0] != bc::kBandStart ? "block does not start with '@'"
                                      : "odd block length");
    return;
  }
  // A block that begins after the last row is told apart from one that begins on the page and runs
  // over its end, which DecodeBlock reports as PastLastRow.
  if (decoder->full()) {
    Error(p.offset, JobError::BandBeyondPage, "all " + std::to_string(decoder->rows()) + " rows already decoded");
    return;
  }
  const bc::PageDecoder::Result r = decoder->DecodeBlock(data);
  // Must be saved before the errors below, because Error destroys the decoder.
  page.rows_decoded = decoder->rows_done();
  // r.at counts from the start of the block's data, so base turns it into a stream offset. In the
  // row errors, rows_done() + 1 names the row being decoded: with 41 rows done the fault is in row
  // 42.
  if (r.page_end) {
    Error(base + r.at, JobError::PageEndInData);
  } else if (r.error == bc::DecodeError::PastLastRow) {
    Error(base + r.at, JobError::BlockOverflowsPage, "rows past row " + std::to_string(decoder->rows()));
  } else if (r.error != bc::DecodeError::None) {
    Error(base + r.at, JobError::BandCode,
          std::string(bc::DecodeErrorText(r.error)) + " in row " + std::to_string(decoder->rows_done() + 1));
  }
}

// A short page is only noted here. Its offset and row counts are copied out because the decoder
// that knows them is dropped at once. A page without a decoder, faulty already, isn't reported as
// short as well.
void JobReader::State::OnPageEnd(const js::Packet& p) {
  expect = Expect::EndPage;
  if (decoder && !decoder->full()) {
    short_pending = true;
    short_offset = p.offset;
    short_detail = std::to_string(decoder->rows_done()) + " of " + std::to_string(decoder->rows()) + " rows";
  }
  decoder.reset();
}

void JobReader::State::OnJCEndPage(const js::Packet& p) {
  page.out_of_memory = p.bytes[js::jc_end_page::kOutOfMemory];
  if (page.out_of_memory > 1 || p.bytes[js::jc_end_page::kReserved] != 0)
    Error(p.offset + js::jc_end_page::kOutOfMemory, JobError::BadField,
          "out-of-memory bytes " + std::to_string(page.out_of_memory) + ", " +
              std::to_string(p.bytes[js::jc_end_page::kReserved]) + " (1 or 0, then 0)");
  // Set before FinishPage, which accepts an undrawn sheet only if it is complete. A sheet closed
  // by Finish keeps false.
  page.complete = true;
  FinishPage();
  expect = Expect::Sheet;
}

// Closes the open sheet, if there is one, from OnJCEndPage or from Finish. The short-page verdict
// must come before the report entry is copied, and while in_page is still true, or the error would
// not show in the page's ok flag.
void JobReader::State::FinishPage() {
  if (!in_page) return;
  if (short_pending) {
    short_pending = false;
    // A sheet the driver could not draw for want of memory comes with its commands and the page-end
    // block, no band data and the out-of-memory byte set: legal, and printed blank.
    if (page.complete && page.out_of_memory == 1 && page.blocks == 0) {
      page.undrawn = true;
    } else if (!options.allow_short_pages) {
      Error(short_offset, JobError::PageShort,
            short_detail + (page.out_of_memory == 1 ? " (out-of-memory byte set, but the sheet has band data)" : ""));
    }
  }
  decoder.reset();
  report.pages.push_back(page);
  // The callback runs before the image is moved away or replaced, so it must copy whatever it
  // wants to keep of it.
  if (on_page) on_page(report.pages.back(), image);
  if (options.keep_pages) pages.push_back(std::move(image));
  image = PageImage{};
  in_page = false;
}

JobReader::JobReader(JobOptions options) : s_(std::make_unique<State>(options)) {}
JobReader::~JobReader() = default;

// Takes the stream in pieces of any size. Each round lets the assembler consume part of the input,
// then handles a complete packet, the head of an open one, or a framing error. Empty input is
// accepted in every state, even after the job's end.
void JobReader::Feed(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  while (!bytes.empty() && s.expect != Expect::Stopped) {
    if (s.expect == Expect::Ended) {
      s.Stop(s.assembler.offset(), JobError::AfterEndJob, std::to_string(bytes.size()) + " more bytes");
      break;
    }
    const js::PacketAssembler::Step step = s.assembler.Push(bytes);
    const std::span<const std::uint8_t> taken = bytes.first(step.consumed);
    bytes = bytes.subspan(step.consumed);
    s.report.bytes += step.consumed;
    if (step.packet) {
      // Cleared before the next packet's bytes are pushed, or they would be taken as part of a
      // head already checked.
      s.head_have = 0;
      s.Packet(*step.packet);
    } else if (step.error == js::PacketError::None) {
      s.TrackHead(taken, s.assembler.packet_offset());  // a packet still open: its head is checked now
    }
    // Leaves before the assembler's own error is looked at, so one bad packet isn't reported
    // twice.
    if (s.expect == Expect::Stopped) break;
    if (step.error != js::PacketError::None) {
      if (s.expect == Expect::JobStart)
        s.Stop(step.error_offset, JobError::NotAJobStream,
               "the first packet's length word is below 4; a job starts with KVD_BeginJob {1, 24, 0xFADEDACE}");
      else
        s.Stop(step.error_offset, JobError::BadLength, std::string(js::PacketErrorText(step.error)));
    }
  }
  // Adds 0 when all was consumed. If reading stops after 24 of 10000 bytes, the other 9976 are
  // added here, and later calls add their whole input, so report.bytes is always what was fed.
  s.report.bytes += bytes.size();  // bytes after a stop are counted, not read
}

// Judges how the stream ended, then closes an open sheet. After a stop or a proper end it adds no
// stream error, and a second call changes nothing.
void JobReader::Finish() {
  State& s = *s_;
  if (s.expect != Expect::Stopped) {
    const std::uint64_t have = s.assembler.offset() - s.assembler.packet_offset();
    // Stands before the test for an open packet, so that an empty stream or one of 2 bytes is "not
    // a job stream" instead of a truncated packet.
    if (s.expect == Expect::JobStart && s.head_have < s.head.size()) {
      s.Stop(0, JobError::NotAJobStream,
             s.report.bytes == 0
                 ? std::string("the stream is empty")
                 : "the stream ends after " + std::to_string(s.report.bytes) + " bytes, inside its first packet");
    } else if (s.assembler.InsidePacket()) {
      std::string what = "the stream ends " + std::to_string(have) + " bytes into ";
      if (s.head_have == s.head.size()) {
        const std::uint16_t kind = LoadLe16(s.head.data() + js::kHeadKind);
        what += std::string(js::KindName(kind)) + " of " + std::to_string(LoadLe16(s.head.data() + js::kHeadLength)) +
                " bytes";
      } else {
        what += "a packet head";
      }
      s.Stop(s.assembler.packet_offset(), JobError::TruncatedPacket, what);
    } else if (s.expect != Expect::Ended) {
      // The stream ended between packets but before KVD_EndJob; the detail names the packet that
      // was due.
      s.Stop(s.assembler.offset(), JobError::MissingEndJob,
             "the stream ends where " + std::string(ExpectText(s.expect)) + " belongs");
    }
  }
  s.FinishPage();  // a sheet left open is reported as it stands
}

// Sheets finished before the callback is set are not delivered later, so set it before the first
// Feed.
void JobReader::OnPage(std::function<void(const PageReport&, const PageImage&)> callback) {
  s_->on_page = std::move(callback);
}
const JobReport& JobReader::report() const { return s_->report; }
const std::vector<PageImage>& JobReader::pages() const { return s_->pages; }
std::vector<PageImage> JobReader::TakePages() { return std::move(s_->pages); }
bool JobReader::stopped() const { return s_->expect == Expect::Stopped; }

JobReport ReadJobStream(std::span<const std::uint8_t> stream, const JobOptions& options,
                        std::vector<PageImage>* pages) {
  JobOptions o = options;
  // The pointer decides, whatever the caller's options say: without a place to put them, bitmaps
  // aren't kept. When it is given, the vector's old content is replaced.
  o.keep_pages = pages != nullptr;
  JobReader reader(o);
  reader.Feed(stream);
  reader.Finish();
  if (pages) *pages = reader.TakePages();
  return reader.report();
}

std::string FormatReport(const JobReport& r) {
  std::ostringstream o;
  for (const auto& j : r.jobs) {
    // std::hex stays set on the stream, so std::dec must follow the features or the page numbers
    // and sizes after them would print in hexadecimal.
    o << "job: copies " << j.copies << ", collate " << j.collate << ", duplex " << j.duplex << ", features 0x"
      << std::hex << j.features << std::dec << "\n";
  }
  for (const auto& p : r.pages) {
    const auto& s = p.setup;
    // The byte-sized fields are widened with unsigned(), as a stream prints an 8-bit value as a
    // character. Dots across are line bytes times 8: 600 bytes are 4800 dots.
    o << "page " << p.number << ": paper " << p.info.page_format << " \"" << ToUtf8(p.info.FormName()) << "\", source "
      << p.info.paper_source << ", " << s.Dpi() << " dpi, " << s.line_bytes << " bytes x " << s.Rows() << " rows ("
      << s.line_bytes * 8 << " x " << s.Rows() << " dots), paper " << s.paper_width << " x " << s.paper_length
      << ", margins " << s.left_margin << "/" << s.top_margin << ", density " << unsigned(s.density) << ", media "
      << unsigned(s.media_type) << ", toner save " << unsigned(s.toner_save) << ", enhancement "
      << unsigned(s.enhancement) << ", copies " << p.job_copies << " (sheet " << p.info.copies << "), " << p.blocks
      << " blocks of " << p.band_bytes << " bytes, " << p.rows_decoded << " rows decoded" << (p.blank ? ", blank" : "")
      << (p.undrawn ? ", not drawn (the driver ran out of memory)" : "") << ", out of memory "
      << unsigned(p.out_of_memory) << (p.complete ? "" : ", incomplete") << (p.ok ? ", ok" : ", FAULTY") << "\n";
  }
  for (const auto& e : r.errors)
    o << "error at byte " << e.offset << ": " << JobErrorName(e.error) << (e.detail.empty() ? "" : ": ") << e.detail
      << "\n";
  // "Job complete" means only that KVD_EndJob was read; it can stand beside a count of errors, so
  // both must be looked at.
  o << "summary: " << r.pages.size() << " page(s), " << r.errors.size() << " error(s), "
    << (r.ended ? "job complete" : "job not complete") << ", " << r.bytes << " bytes\n";
  return o.str();
}

}  // namespace tova::emulator
