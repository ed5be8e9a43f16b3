// Frame reader, write boundaries and the document view of the intermediate stream.
#include "qpstream_reader.h"

#include <algorithm>
#include <cstdio>

namespace tova::qpstream {

namespace js = tova::jobstream;

// Reads a recorded stream at three levels: single frames, the writes they arrived in, and the
// order of a whole document. FrameReader cuts the bytes by head and size and stops at the first
// malformed frame. ReadDocument then passes the frames it got to DocumentBuilder, a state machine
// that fills the sheets and records each break of the order as text while it carries on. Frames
// and decoded segments are views, so the stream's bytes must outlive the results.
std::string_view FrameErrorText(FrameError e) {
  switch (e) {
    case FrameError::None: return "no error";
    case FrameError::TruncatedHead: return "stream ends inside a frame head";
    case FrameError::TruncatedFrame: return "stream ends inside a frame";
    case FrameError::UnknownType: return "unknown frame type";
    case FrameError::BadValue: return "fixed frame with a wrong value";
  }
  return "?";
}

// The value word sets the size only for data and command frames: a data frame of value 180 takes
// 184 bytes. Known types give at least 4, which leaves 0 free to mean unknown.
std::size_t FrameSize(std::uint16_t type, std::uint16_t value) {
  switch (type) {
    case QP_INFO: return qpinfo::kSize;
    case QP_PAGE_START:
    case QP_PAGE_END: return kHeadSize;
    case QP_RESERVED5: return kReserved5Size;
    case QP_DATA:
    case QP_COMMAND: return kHeadSize + value;
    case QP_NULL_BAND: return null_band::kSize;
    case QP_RPL_WHEADER: return rpl_wheader::kSize;
    default: return 0;
  }
}

namespace {

// Page start, page end, data and command frames carry real content in the value word, so any value
// passes for them.
bool ValueFits(std::uint16_t type, std::uint16_t value) {
  switch (type) {
    case QP_INFO: return value == qpinfo::kValue;
    case QP_NULL_BAND: return value == null_band::kValue;
    case QP_RPL_WHEADER: return value == rpl_wheader::kValue;
    default: return true;
  }
}

}  // namespace

std::optional<Frame> FrameReader::Next() {
  // An error is final: later calls return nothing and keep the first error and its offset. A clean
  // end returns nothing too, so callers tell the two apart by error().
  if (error_ != FrameError::None || pos_ >= data_.size()) return std::nullopt;
  auto fail = [&](FrameError e) -> std::optional<Frame> {
    error_ = e;
    errorAt_ = pos_;
    return std::nullopt;
  };
  if (data_.size() - pos_ < kHeadSize) return fail(FrameError::TruncatedHead);
  Frame f;
  f.type = LoadLe16(data_.data() + pos_ + kHeadType);
  f.value = LoadLe16(data_.data() + pos_ + kHeadValue);
  std::size_t size = FrameSize(f.type, f.value);
  if (size == 0) return fail(FrameError::UnknownType);
  // Checked before the length, so a frame with a wrong head is reported as such even when the
  // stream also ends early.
  if (!ValueFits(f.type, f.value)) return fail(FrameError::BadValue);
  if (data_.size() - pos_ < size) return fail(FrameError::TruncatedFrame);
  f.offset = pos_;
  f.bytes = data_.subspan(pos_, size);
  // The size is never 0 here, so each call moves forward and a reading loop ends.
  pos_ += size;
  return f;
}

std::vector<Frame> ReadFrames(std::span<const std::uint8_t> stream, FrameError* error) {
  std::vector<Frame> frames;
  FrameReader r(stream);
  while (auto f = r.Next()) frames.push_back(*f);
  // The frames before a malformed one are still returned.
  if (error) *error = r.error();
  return frames;
}

// ---- the stream as written -----------------------------------------------------------------------

ChunkedStream::ChunkedStream(const std::vector<std::vector<std::uint8_t>>& chunks) {
  for (const auto& c : chunks) Add(c);
}

void ChunkedStream::Add(std::span<const std::uint8_t> chunk) {
  // An empty write would add a second equal end and be counted by writes() without holding any
  // byte.
  if (chunk.empty()) return;
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
  ends_.push_back(bytes_.size());
}

// With writes ending at 10 and 25, offset 10 and length 15 fit the second write exactly, while
// offset 8 and length 4 reach 12, past the end of the first.
bool ChunkedStream::WithinOneWrite(std::uint64_t offset, std::size_t length) const {
  if (length == 0) return true;
  // The write that holds the first byte is the first whose end lies beyond it.
  auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
  return it != ends_.end() && offset + length <= *it;
}

std::vector<Frame> FramesAcrossWrites(const ChunkedStream& stream, const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    // A data frame shorter than the lead is held to its own size only, so the bytes of the next
    // frame do not count against it.
    std::size_t must = f.type == QP_DATA ? std::min(f.bytes.size(), data::kDataFrameLead) : f.bytes.size();
    if (!stream.WithinOneWrite(f.offset, must)) out.push_back(f);
  }
  return out;
}

// ---- the document view ---------------------------------------------------------------------------

std::size_t SheetView::Count(std::uint16_t type) const {
  return std::size_t(std::count_if(bands.begin(), bands.end(), [&](const BandFrame& b) { return b.type == type; }));
}

std::size_t SheetView::DataFrames(std::uint8_t cls) const {
  return std::size_t(std::count_if(bands.begin(), bands.end(),
                                   [&](const BandFrame& b) { return b.type == QP_DATA && b.data.cls == cls; }));
}

namespace {

// Follows the order rules while the frames of a document go by.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(DocumentView& doc) : doc_(doc) {}

  // Each frame goes to one handler, which may read `lastType_` as the type of the frame before it.
  void Frame(const qpstream::Frame& f) {
    switch (f.type) {
      case QP_COMMAND: Command(f); break;
      case QP_INFO: Info(f); break;
      case QP_PAGE_START: PageStart(f); break;
      case QP_PAGE_END: PageEnd(f); break;
      case QP_DATA: Data(f); break;
      case QP_NULL_BAND: NullBand(f); break;
      case QP_RPL_WHEADER: Rendered(f); break;
      default: Problem(f, "unexpected frame");
    }
    // Set after the handler, or the checks for directly adjacent frames would see the current
    // frame instead.
    lastType_ = f.type;
  }

  void Finish() {
    if (!doc_.endJob) doc_.problems.push_back("no KVD_EndJob");
    if (state_ != State::BetweenSheets && state_ != State::Ended) doc_.problems.push_back("stream ends inside a sheet");
  }

 private:
  // A sound job moves from Start to BetweenSheets at KVD_BeginJob. Each sheet then goes through
  // SheetHead at KVD_PageInfo, SheetBands at KVD_BeginData, SheetEnding at KVD_EndPage and back to
  // BetweenSheets at KVD_JCEndPage. KVD_EndJob leads to Ended.
  enum class State { Start, BetweenSheets, SheetHead, SheetBands, SheetEnding, Ended };

  void Problem(const qpstream::Frame& f, const std::string& what) {
    doc_.problems.push_back("offset " + std::to_string(f.offset) + ": " + what + " (" + Describe(f) + ")");
  }

  // The latest sheet, even after it has ended, so handlers also check the state. The pointer lasts
  // only until the next sheet is added.
  SheetView* Sheet() { return doc_.sheets.empty() ? nullptr : &doc_.sheets.back(); }

  void Command(const qpstream::Frame& f) {
    js::PacketReader reader(f.body());
    auto packet = reader.Next();
    // The second Next() must find nothing, and the packet must fill the whole body; otherwise the
    // frame is reported and its kind is not recorded.
    if (!packet || reader.Next() || packet->length() != f.value) return Problem(f, "command frame is not one packet");
    std::uint16_t kind = packet->kind;
    // Recorded before the length check, so an unknown kind still appears in the command list.
    doc_.commands.push_back(kind);
    std::uint16_t fixed = js::FixedLength(kind);
    // Packets with a wrong length stop here, before their fields are decoded below.
    if (fixed == 0 || fixed != packet->length()) return Problem(f, "unknown packet or wrong length");
    switch (kind) {
      case js::KVD_BEGIN_JOB:
        if (state_ != State::Start && state_ != State::BetweenSheets) Problem(f, "KVD_BeginJob inside a sheet");
        if (!js::HasJobSignature(packet->bytes)) Problem(f, "KVD_BeginJob without its signature");
        doc_.beginJobs.push_back(*js::DecodeBeginJob(packet->bytes));
        // The state moves on even after a problem, so that one misplaced packet does not make
        // every later frame look wrong.
        state_ = State::BetweenSheets;
        break;
      case js::KVD_PAGE_INFO:
        if (state_ != State::BetweenSheets) Problem(f, "KVD_PageInfo outside the job or inside a sheet");
        // A sheet is opened even when the packet is misplaced, so that the frames after it have
        // somewhere to go.
        doc_.sheets.emplace_back();
        Sheet()->pageInfo = js::DecodePageInfo(packet->bytes);
        state_ = State::SheetHead;
        expect_ = js::KVD_BEGIN_PAGE;
        break;
      case js::KVD_BEGIN_PAGE:
      case js::KVD_BEGIN_DATA:
        // A misplaced setup packet changes nothing: if KVD_BeginData comes straight after
        // KVD_PageInfo, it is reported and KVD_BeginPage is still awaited.
        if (state_ != State::SheetHead || expect_ != kind) {
          Problem(f, "page setup out of order");
          break;
        }
        if (kind == js::KVD_BEGIN_PAGE) {
          Sheet()->beginPage = js::DecodeBeginPage(packet->bytes);
          expect_ = js::KVD_BEGIN_DATA;
        } else {
          state_ = State::SheetBands;
        }
        break;
      case js::KVD_END_PAGE:
        if (state_ != State::SheetBands) Problem(f, "KVD_EndPage without an open sheet");
        if (Sheet() && !Sheet()->pageEndValue) Problem(f, "KVD_EndPage without a page-end frame");
        state_ = State::SheetEnding;
        break;
      case js::KVD_JC_END_PAGE:
        // This packet is already the last entry in `commands`, so its predecessor is the second
        // from the end. The type check is needed as well, because that list does not show a band
        // frame lying between the two packets.
        if (state_ != State::SheetEnding || lastType_ != QP_COMMAND || doc_.commands.size() < 2 ||
            doc_.commands[doc_.commands.size() - 2] != js::KVD_END_PAGE)
          Problem(f, "KVD_JCEndPage not right after KVD_EndPage");
        if (Sheet()) {
          Sheet()->outOfMemory = packet->bytes[js::jc_end_page::kOutOfMemory];
          Sheet()->ended = true;
        }
        state_ = State::BetweenSheets;
        break;
      case js::KVD_END_JOB:
        if (state_ != State::BetweenSheets) Problem(f, "KVD_EndJob inside a sheet");
        doc_.endJob = true;
        state_ = State::Ended;
        break;
      default: Problem(f, "packet kind the driver never writes");
    }
  }

  void Info(const qpstream::Frame& f) {
    if (doc_.info) Problem(f, "second QPINFO");
    // FrameReader has already checked size and head, so this succeeds for its frames. A second
    // header replaces the first.
    doc_.info = DecodeQpInfo(f.bytes);
    if (state_ == State::Start) Problem(f, "QPINFO before KVD_BeginJob");
    // Released at the first sheet end, or earlier by a copy change or a held data frame.
    if (SheetView* s = Sheet(); s && state_ == State::SheetBands) s->infoReleased = true;
    infoNeedsStart_ = true;
  }

  void PageStart(const qpstream::Frame& f) {
    // A second page start after one header fails too, since the first one cleared the flag.
    if (!infoNeedsStart_ || lastType_ != QP_INFO) Problem(f, "page start not right after QPINFO");
    infoNeedsStart_ = false;
  }

  void PageEnd(const qpstream::Frame& f) {
    if (state_ != State::SheetBands || !Sheet()) return Problem(f, "page end outside a sheet's bands");
    // A repeated page end is reported, and its value replaces the earlier one.
    if (Sheet()->pageEndValue) Problem(f, "second page end in a sheet");
    Sheet()->pageEndValue = f.value;
  }

  bool InBands(const qpstream::Frame& f) {
    // The page end closes the sheet to further bands, although the state stays SheetBands until
    // KVD_EndPage.
    if (state_ == State::SheetBands && Sheet() && !Sheet()->pageEndValue) return true;
    Problem(f, "band frame outside a sheet's bands");
    return false;
  }

  void Data(const qpstream::Frame& f) {
    DataError error;
    auto data = DecodeDataFrame(f.body(), &error);
    // Decoding comes before the order check, so a malformed frame outside a sheet gives one
    // message, about its content.
    if (!data) return Problem(f, std::string("bad data frame: ") + std::string(DataErrorText(error)));
    if (!InBands(f)) return;
    // The initializers run in order, so the band is read before the frame is moved from. The
    // segment views stay valid, as they point into the stream.
    BandFrame b{.type = QP_DATA, .band = data->band(), .data = std::move(*data)};
    Sheet()->bands.push_back(std::move(b));
  }

  void NullBand(const qpstream::Frame& f) {
    if (!InBands(f)) return;
    // The reader has cut this frame to its fixed 16 bytes, so the loads below stay inside it.
    const std::uint8_t* p = f.bytes.data();
    if (LoadLe16(p + null_band::kType2) != QP_NULL_BAND) Problem(f, "null band without its second type word");
    Sheet()->bands.push_back(BandFrame{.type = QP_NULL_BAND,
                                       .band = LoadLe16(p + null_band::kBand),
                                       .width = LoadLe32(p + null_band::kWidth),
                                       .rows = LoadLe32(p + null_band::kRows)});
  }

  void Rendered(const qpstream::Frame& f) {
    if (!InBands(f)) return;
    const std::uint8_t* p = f.bytes.data();
    if (LoadLe16(p + rpl_wheader::kType2) != QP_RPL_WHEADER) Problem(f, "rendered band without its second type word");
    Sheet()->bands.push_back(BandFrame{.type = QP_RPL_WHEADER, .band = LoadLe16(p + rpl_wheader::kBand)});
  }

  DocumentView& doc_;
  State state_ = State::Start;
  // The page setup packet due next; it has meaning only in SheetHead.
  std::uint16_t expect_ = 0;
  // 0 is no frame type, so the first frame matches no predecessor.
  std::uint16_t lastType_ = 0;
  bool infoNeedsStart_ = false;
};

}  // namespace

DocumentView ReadDocument(std::span<const std::uint8_t> stream) {
  DocumentView doc;
  doc.frames = ReadFrames(stream, &doc.frameError);
  // The frames before the damage are still checked, so order problems may follow this message.
  if (doc.frameError != FrameError::None) doc.problems.push_back(std::string(FrameErrorText(doc.frameError)));
  DocumentBuilder builder(doc);
  for (const Frame& f : doc.frames) builder.Frame(f);
  builder.Finish();
  return doc;
}

std::string Describe(const Frame& f) {
  // Long texts are cut to fit, as snprintf never writes past the given size.
  char text[96];
  switch (f.type) {
    case QP_COMMAND: {
      // A body too short for a packet kind is described with kind 0 instead of being read past its
      // end.
      std::uint16_t kind = f.bytes.size() >= kHeadSize + 2 ? LoadLe16(f.body().data()) : 0;
      std::snprintf(text, sizeof text, "QPCommand %s", std::string(js::KindName(kind)).c_str());
      break;
    }
    case QP_DATA: {
      auto d = DecodeDataFrame(f.body());
      static constexpr const char* kClass[] = {"?", "glyph set", "brush", "bitmap", "list"};
      if (!d)
        std::snprintf(text, sizeof text, "QPData malformed, %u bytes", unsigned(f.value));
      else
        std::snprintf(text, sizeof text, "QPData %s band %u id %u flag %02X, %u bytes", kClass[d->cls < 5 ? d->cls : 0],
                      unsigned(d->band()), unsigned(d->id()), unsigned(d->flag), unsigned(f.value));
      break;
    }
    case QP_NULL_BAND:
      std::snprintf(text, sizeof text, "NullBand %u rows %u", unsigned(LoadLe16(f.bytes.data() + null_band::kBand)),
                    unsigned(LoadLe32(f.bytes.data() + null_band::kRows)));
      break;
    case QP_RPL_WHEADER:
      std::snprintf(text, sizeof text, "RPLwHeader %u", unsigned(LoadLe16(f.bytes.data() + rpl_wheader::kBand)));
      break;
    default: std::snprintf(text, sizeof text, "%s %04X", std::string(TypeName(f.type)).c_str(), unsigned(f.value));
  }
  return text;
}

std::string Describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& f : frames) out += Describe(f) + "\n";
  return out;
}

// ---- objects for the renderer ---------------------------------------------------------------------

RendererObject ToRendererObject(const DataFrame& f) {
  RendererObject o;
  // Copied because the header is changed below while the stream is read-only. Segment 0 must
  // exist, as it does in every frame that DecodeDataFrame returns.
  o.header.assign(f.segments[0].begin(), f.segments[0].end());
  o.header[data::kFlag] = 0;
  // The uid is big-endian, so its first two bytes are the band: 0x00030053 becomes 0x00000053. A
  // list keeps its band.
  if (f.cls != kClassList) o.header[0] = o.header[1] = 0;
  o.segments.assign(f.segments.begin() + 1, f.segments.end());
  return o;
}

std::vector<FRAMEtag> RendererObject::Gather() const {
  std::vector<FRAMEtag> frames;
  frames.push_back(FRAMEtag{0, WORD(header.size()), header.data()});
  // The length fits a WORD, because a decoded segment's size came from a u16 length word.
  for (auto s : segments) frames.push_back(FRAMEtag{0, WORD(s.size()), s.data()});
  return frames;
}

}  // namespace tova::qpstream
