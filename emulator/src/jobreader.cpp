// The printer's reading of the job stream: packet order, packet checks, page assembly.
#include "emulator/jobreader.h"

#include <optional>
#include <sstream>

#include "bandcode.h"
#include "win/text.h"

namespace tova::emulator {

namespace js = tova::jobstream;
namespace bc = tova::bandcode;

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
  JobStart,      // nothing read yet
  Sheet,         // between sheets: KVD_PageInfo, KVD_BeginJob or KVD_EndJob
  BeginPage,     // after KVD_PageInfo
  BeginData,     // after KVD_BeginPage
  BandData,      // band data blocks up to the page-end block
  EndPage,       // after the page-end block
  JCEndPage,     // after KVD_EndPage
  Ended,         // after KVD_EndJob
  Stopped,       // a framing or order fault
};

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

bool AllZero(std::span<const std::uint8_t> b) {
  for (std::uint8_t v : b)
    if (v != 0) return false;
  return true;
}

}  // namespace

struct JobReader::State {
  explicit State(JobOptions o) : options(o) {}

  JobOptions options;
  js::PacketAssembler assembler;
  Expect expect = Expect::JobStart;
  JobReport report;
  std::vector<PageImage> pages;
  std::function<void(const PageReport&, const PageImage&)> on_page;

  // The sheet being read.
  bool in_page = false;
  PageReport page;
  PageImage image;
  std::optional<bc::PageDecoder> decoder;  // only while the page's setup is usable and no fault was found

  void Error(std::uint64_t offset, JobError e, std::string detail = {}) {
    report.errors.push_back({offset, e, std::move(detail)});
    if (in_page) {
      page.ok = false;
      decoder.reset();  // the rest of this page's band data is not decoded
    }
  }
  void Stop(std::uint64_t offset, JobError e, std::string detail = {}) {
    Error(offset, e, std::move(detail));
    expect = Expect::Stopped;
  }

  void Packet(const js::Packet& p);
  bool CheckLength(const js::Packet& p);
  void OnBeginJob(const js::Packet& p);
  void OnPageInfo(const js::Packet& p);
  void OnBeginPage(const js::Packet& p);
  void OnBandData(const js::Packet& p);
  void OnPageEnd(const js::Packet& p);
  void OnJCEndPage(const js::Packet& p);
  void FinishPage();
};

bool JobReader::State::CheckLength(const js::Packet& p) {
  if (!js::IsKnownKind(p.kind)) {
    Stop(p.offset, JobError::UnknownKind, "kind 0x" + [&] {
      std::ostringstream s;
      s << std::hex << p.kind;
      return s.str();
    }());
    return false;
  }
  const std::uint16_t fixed = js::FixedLength(p.kind);
  if (fixed != 0 && p.length() != fixed) {
    Stop(p.offset, JobError::BadLength,
         std::string(js::KindName(p.kind)) + " of length " + std::to_string(p.length()) + ", not " +
             std::to_string(fixed));
    return false;
  }
  return true;
}

void JobReader::State::Packet(const js::Packet& p) {
  if (expect == Expect::Stopped) return;
  if (expect == Expect::JobStart && !js::HasJobSignature(p.bytes)) {
    Stop(p.offset, JobError::NotAJobStream, "the first packet is not {1, 24, 0xFADEDACE}");
    return;
  }
  if (!CheckLength(p)) return;

  auto order = [&] {
    Stop(p.offset, JobError::OutOfOrder,
         std::string(js::KindName(p.kind)) + " where " + std::string(ExpectText(expect)) + " belongs");
  };
  switch (p.kind) {
    case js::KVD_BEGIN_JOB:
      if (expect != Expect::JobStart && expect != Expect::Sheet) return order();
      return OnBeginJob(p);
    case js::KVD_PAGE_INFO:
      if (expect != Expect::Sheet) return order();
      return OnPageInfo(p);
    case js::KVD_BEGIN_PAGE:
      if (expect != Expect::BeginPage) return order();
      return OnBeginPage(p);
    case js::KVD_BEGIN_DATA:
      if (expect != Expect::BeginData || page.blank) return order();
      expect = Expect::BandData;
      return;
    case js::KVD_VIDEO_DATA:
      if (expect != Expect::BandData) return order();
      return js::IsPageEndBlock(p.bytes) ? OnPageEnd(p) : OnBandData(p);
    case js::KVD_END_PAGE:
      // A blank sheet (marked by the language monitor's replay) has no band data at all.
      if (expect != Expect::EndPage && !(expect == Expect::BeginData && page.blank)) return order();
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

void JobReader::State::OnBeginJob(const js::Packet& p) {
  const std::uint8_t* b = p.bytes.data();
  if (LoadLe32(b + js::begin_job::kMagic) != js::begin_job::kMagicValue) {
    Error(p.offset + js::begin_job::kMagic, JobError::BadField, "KVD_BeginJob without 0xFADEDACE");
  }
  const js::BeginJob job = *js::DecodeBeginJob(p.bytes);
  if (job.copies == 0) Error(p.offset + js::begin_job::kCopies, JobError::BadField, "copies 0");
  if (job.duplex < 1 || job.duplex > 3)
    Error(p.offset + js::begin_job::kDuplex, JobError::BadField, "duplex " + std::to_string(job.duplex));
  if (job.features & ~js::begin_job::FEATURE_DEFINED)
    Error(p.offset + js::begin_job::kFeatures, JobError::BadField, "undefined feature bits");
  report.jobs.push_back(job);
  expect = Expect::Sheet;
}

void JobReader::State::OnPageInfo(const js::Packet& p) {
  in_page = true;
  page = PageReport{};
  page.number = report.pages.size() + 1;
  page.offset = p.offset;
  page.info = *js::DecodePageInfo(p.bytes);
  page.job_copies = report.jobs.empty() ? 1 : report.jobs.back().copies;
  page.blank = page.info.blank_mode != 0;
  image = PageImage{};
  decoder.reset();
  const std::uint8_t* b = p.bytes.data();
  if (page.info.blank_mode > 3)
    Error(p.offset + js::page_info::kBlankMode, JobError::BadField, "blank-page mode " + std::to_string(page.info.blank_mode));
  if (page.info.form_name_encoding != 0)
    Error(p.offset + js::page_info::kFormNameEncoding, JobError::BadField, "form name not UTF-16");
  if (LoadLe32(b + js::page_info::kReserved80) != 0 || !AllZero(p.bytes.subspan(js::page_info::kReserved88, 8)))
    Error(p.offset + js::page_info::kReserved80, JobError::BadField, "reserved words not 0");
  expect = Expect::BeginPage;
}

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
  std::string bad;
  if (s.line_bytes == 0 || s.line_bytes % 4 != 0)
    bad = "line bytes " + std::to_string(s.line_bytes) + " not a positive multiple of 4";
  else if (s.line_bytes > options.max_line_bytes || s.Rows() > options.max_rows)
    bad = "page of " + std::to_string(s.line_bytes) + " x " + std::to_string(s.Rows()) + " larger than the printer takes";
  else if (s.line_bytes > js::LineBytes(s.paper_width))
    bad = "line bytes " + std::to_string(s.line_bytes) + " wider than the paper (" + std::to_string(s.paper_width) + ")";
  else if (s.Rows() > s.paper_length)
    bad = std::to_string(s.Rows()) + " rows longer than the paper (" + std::to_string(s.paper_length) + ")";
  if (!bad.empty()) {
    Error(at, JobError::BadPageSetup, bad);
    return;
  }
  image.line_bytes = s.line_bytes;
  image.rows = s.Rows();
  image.dpi = s.Dpi();
  image.bits.assign(std::size_t(image.line_bytes) * image.rows, 0);
  if (!page.blank) decoder.emplace(image.bits, image.line_bytes, image.rows);
}

void JobReader::State::OnBandData(const js::Packet& p) {
  const std::span<const std::uint8_t> data = p.body();
  const std::uint64_t base = p.offset + js::video_data::kData;
  ++page.blocks;
  page.band_bytes += data.size();
  if (!decoder) return;  // the page already has a fault
  if (data.empty() || data[0] != bc::kBandStart || data.size() % 2 != 0) {
    Error(p.offset, JobError::BadBlock,
          data.empty() ? "empty block" : data[0] != bc::kBandStart ? "block does not start with '@'" : "odd block length");
    return;
  }
  if (decoder->full()) {
    Error(p.offset, JobError::BandBeyondPage, "all " + std::to_string(decoder->rows()) + " rows already decoded");
    return;
  }
  const bc::PageDecoder::Result r = decoder->DecodeBlock(data);
  page.rows_decoded = decoder->rows_done();
  if (r.page_end) {
    Error(base + r.at, JobError::PageEndInData);
  } else if (r.error == bc::DecodeError::PastLastRow) {
    Error(base + r.at, JobError::BlockOverflowsPage, "rows past row " + std::to_string(decoder->rows()));
  } else if (r.error != bc::DecodeError::None) {
    Error(base + r.at, JobError::BandCode,
          std::string(bc::DecodeErrorText(r.error)) + " in row " + std::to_string(decoder->rows_done() + 1));
  }
}

void JobReader::State::OnPageEnd(const js::Packet& p) {
  expect = Expect::EndPage;
  if (decoder && !decoder->full() && !options.allow_short_pages) {
    Error(p.offset, JobError::PageShort,
          std::to_string(decoder->rows_done()) + " of " + std::to_string(decoder->rows()) + " rows");
  }
  decoder.reset();
}

void JobReader::State::OnJCEndPage(const js::Packet& p) {
  page.out_of_memory = p.bytes[js::jc_end_page::kOutOfMemory];
  if (page.out_of_memory > 1 || p.bytes[js::jc_end_page::kReserved] != 0)
    Error(p.offset + js::jc_end_page::kOutOfMemory, JobError::BadField, "out-of-memory bytes");
  page.complete = true;
  FinishPage();
  expect = Expect::Sheet;
}

void JobReader::State::FinishPage() {
  if (!in_page) return;
  decoder.reset();
  report.pages.push_back(page);
  if (on_page) on_page(report.pages.back(), image);
  if (options.keep_pages) pages.push_back(std::move(image));
  image = PageImage{};
  in_page = false;
}

JobReader::JobReader(JobOptions options) : s_(std::make_unique<State>(options)) {}
JobReader::~JobReader() = default;

void JobReader::Feed(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  while (!bytes.empty() && s.expect != Expect::Stopped) {
    if (s.expect == Expect::Ended) {
      s.Stop(s.assembler.offset(), JobError::AfterEndJob, std::to_string(bytes.size()) + " more bytes");
      break;
    }
    const js::PacketAssembler::Step step = s.assembler.Push(bytes);
    bytes = bytes.subspan(step.consumed);
    s.report.bytes += step.consumed;
    if (step.packet) s.Packet(*step.packet);
    if (step.error != js::PacketError::None) {
      s.Stop(step.error_offset, JobError::BadLength, std::string(js::PacketErrorText(step.error)));
    }
  }
  s.report.bytes += bytes.size();  // bytes after a stop are counted, not read
}

void JobReader::Finish() {
  State& s = *s_;
  if (s.expect != Expect::Stopped) {
    if (s.assembler.InsidePacket()) {
      s.Stop(s.assembler.packet_offset(), JobError::TruncatedPacket,
             std::to_string(s.assembler.offset() - s.assembler.packet_offset()) + " bytes of a packet");
    } else if (s.expect != Expect::Ended) {
      s.Stop(s.assembler.offset(), JobError::MissingEndJob,
             "the stream ends where " + std::string(ExpectText(s.expect)) + " belongs");
    }
  }
  s.FinishPage();  // a sheet left open is reported as it stands
}

void JobReader::OnPage(std::function<void(const PageReport&, const PageImage&)> callback) {
  s_->on_page = std::move(callback);
}
const JobReport& JobReader::report() const { return s_->report; }
const std::vector<PageImage>& JobReader::pages() const { return s_->pages; }
std::vector<PageImage> JobReader::TakePages() { return std::move(s_->pages); }
bool JobReader::stopped() const { return s_->expect == Expect::Stopped; }

JobReport ReadJobStream(std::span<const std::uint8_t> stream, const JobOptions& options, std::vector<PageImage>* pages) {
  JobOptions o = options;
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
    o << "job: copies " << j.copies << ", collate " << j.collate << ", duplex " << j.duplex << ", features 0x"
      << std::hex << j.features << std::dec << "\n";
  }
  for (const auto& p : r.pages) {
    const auto& s = p.setup;
    o << "page " << p.number << ": paper " << p.info.page_format << " \"" << ToUtf8(p.info.FormName()) << "\", source "
      << p.info.paper_source << ", " << s.Dpi() << " dpi, " << s.line_bytes << " bytes x " << s.Rows() << " rows ("
      << s.line_bytes * 8 << " x " << s.Rows() << " dots), paper " << s.paper_width << " x " << s.paper_length
      << ", margins " << s.left_margin << "/" << s.top_margin << ", density " << unsigned(s.density) << ", media "
      << unsigned(s.media_type) << ", toner save " << unsigned(s.toner_save) << ", enhancement "
      << unsigned(s.enhancement) << ", copies " << p.job_copies << " (sheet " << p.info.copies << "), "
      << p.blocks << " blocks of " << p.band_bytes << " bytes, " << p.rows_decoded << " rows decoded"
      << (p.blank ? ", blank" : "") << ", out of memory " << unsigned(p.out_of_memory)
      << (p.complete ? "" : ", incomplete") << (p.ok ? ", ok" : ", FAULTY") << "\n";
  }
  for (const auto& e : r.errors)
    o << "error at byte " << e.offset << ": " << JobErrorName(e.error) << (e.detail.empty() ? "" : ": ") << e.detail << "\n";
  o << "summary: " << r.pages.size() << " page(s), " << r.errors.size() << " error(s), "
    << (r.ended ? "job complete" : "job not complete") << ", " << r.bytes << " bytes\n";
  return o.str();
}

}  // namespace tova::emulator
