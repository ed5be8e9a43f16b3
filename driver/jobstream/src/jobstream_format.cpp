// Encoders, decoders and packet readers of the printer job stream.
#include "jobstream_format.h"

#include <algorithm>
#include <cstring>

namespace tova::jobstream {

// Unlisted values return "unknown" instead of failing, so a kind read from a damaged stream can
// still be printed.
std::string_view KindName(std::uint16_t kind) {
  switch (kind) {
    case KVD_BEGIN_JOB: return "KVD_BeginJob";
    case KVD_PAGE_INFO: return "KVD_PageInfo";
    case KVD_END_JOB: return "KVD_EndJob";
    case KVD_JC_END_PAGE: return "KVD_JCEndPage";
    case KVD_BEGIN_PAGE: return "KVD_BeginPage";
    case KVD_BEGIN_DATA: return "KVD_BeginData";
    case KVD_END_PAGE: return "KVD_EndPage";
    case KVD_VIDEO_DATA: return "Video_Data";
    default: return "unknown";
  }
}

std::string_view PacketErrorText(PacketError e) {
  switch (e) {
    case PacketError::None: return "no error";
    case PacketError::TruncatedHead: return "stream ends inside a packet head";
    case PacketError::TruncatedBody: return "stream ends inside a packet";
    case PacketError::LengthTooSmall: return "packet length below 4";
  }
  // The switch has no default label, so a compiler that checks enum switches can point out an
  // enumerator without a text. This return covers a value outside the enumerators.
  return "?";
}

// ---- KVD_BeginJob --------------------------------------------------------------------------------

std::array<std::uint8_t, begin_job::kSize> EncodeBeginJob(const BeginJob& v) {
  // The array starts zeroed, so any byte that no store below writes goes out as 0.
  std::array<std::uint8_t, begin_job::kSize> p{};
  StoreHead(p.data(), KVD_BEGIN_JOB, begin_job::kSize);
  StoreLe32(p.data() + begin_job::kMagic, begin_job::kMagicValue);
  StoreLe32(p.data() + begin_job::kCopies, v.copies);
  StoreLe32(p.data() + begin_job::kCollate, v.collate);
  StoreLe32(p.data() + begin_job::kDuplex, v.duplex);
  // Reserved bits are cleared here whatever the caller passes, so a decoded packet can differ from
  // the BeginJob that was encoded.
  StoreLe32(p.data() + begin_job::kFeatures, v.features & ~begin_job::FEATURE_RESERVED);
  return p;
}

std::optional<BeginJob> DecodeBeginJob(std::span<const std::uint8_t> packet) {
  // Only the size is checked: kind, length field and magic are not looked at, so the caller picks
  // the decoder by kind first. Bytes past kSize are ignored.
  if (packet.size() < begin_job::kSize) return std::nullopt;
  const std::uint8_t* p = packet.data();
  return BeginJob{.copies = LoadLe32(p + begin_job::kCopies),
                  .collate = LoadLe32(p + begin_job::kCollate),
                  .duplex = LoadLe32(p + begin_job::kDuplex),
                  .features = LoadLe32(p + begin_job::kFeatures)};
}

bool HasJobSignature(std::span<const std::uint8_t> bytes) {
  // The size test runs first and short-circuits, so none of the loads reads past a short span. The
  // kind alone is not enough: the length field and the magic must match too.
  return bytes.size() >= begin_job::kSignatureSize && LoadLe16(bytes.data() + kHeadKind) == KVD_BEGIN_JOB &&
         LoadLe16(bytes.data() + kHeadLength) == begin_job::kSize &&
         LoadLe32(bytes.data() + begin_job::kMagic) == begin_job::kMagicValue;
}

// ---- KVD_PageInfo --------------------------------------------------------------------------------

void PageInfo::SetFormName(std::u16string_view name) {
  // Clearing first keeps the tail of a longer earlier name from showing behind a shorter new one.
  form_name.fill(0);
  // Copies at most form_name.size() units. A name that fills the array leaves no terminator, which
  // is why FormName() must not rely on finding one.
  std::copy_n(name.begin(), std::min(name.size(), form_name.size()), form_name.begin());
}

std::u16string_view PageInfo::FormName() const {
  // If no zero unit is found, end is the end of the array and the view covers the whole field. The
  // view points into this PageInfo, so it must not outlive it.
  auto end = std::find(form_name.begin(), form_name.end(), u'\0');
  return {form_name.data(), static_cast<std::size_t>(end - form_name.begin())};
}

std::array<std::uint8_t, page_info::kSize> EncodePageInfo(const PageInfo& v) {
  std::array<std::uint8_t, page_info::kSize> p{};
  StoreHead(p.data(), KVD_PAGE_INFO, page_info::kSize);
  StoreLe32(p.data() + page_info::kPageFormat, v.page_format);
  // Each UTF-16 unit is stored on its own in little-endian order, so the packet does not depend on
  // the host's byte order. Unit i goes to byte 2 * i of the field; with 32 units the last one
  // starts at byte 62.
  for (std::size_t i = 0; i < page_info::kFormNameChars; ++i)
    StoreLe16(p.data() + page_info::kFormName + 2 * i, v.form_name[i]);
  StoreLe32(p.data() + page_info::kFormNameEncoding, v.form_name_encoding);
  StoreLe32(p.data() + page_info::kPaperSource, v.paper_source);
  StoreLe32(p.data() + page_info::kCopies, v.copies);
  StoreLe32(p.data() + page_info::kBlankMode, v.blank_mode);
  return p;
}

std::optional<PageInfo> DecodePageInfo(std::span<const std::uint8_t> packet) {
  // As in DecodeBeginJob, a short packet is refused before any load and the kind is left to the
  // caller.
  if (packet.size() < page_info::kSize) return std::nullopt;
  const std::uint8_t* p = packet.data();
  PageInfo v;
  v.page_format = LoadLe32(p + page_info::kPageFormat);
  for (std::size_t i = 0; i < page_info::kFormNameChars; ++i)
    v.form_name[i] = LoadLe16(p + page_info::kFormName + 2 * i);
  v.form_name_encoding = LoadLe32(p + page_info::kFormNameEncoding);
  v.paper_source = LoadLe32(p + page_info::kPaperSource);
  v.copies = LoadLe32(p + page_info::kCopies);
  v.blank_mode = LoadLe32(p + page_info::kBlankMode);
  return v;
}

// ---- KVD_BeginPage -------------------------------------------------------------------------------

namespace {
// EncodeBeginPage writes these constants and BeginPageConstantsValid compares against them, so
// changing one alters both what is sent and what is accepted.
constexpr std::array<std::uint8_t, 3> kBeginPage31{31, 31, 31};
constexpr std::array<std::uint8_t, 4> kBeginPage3111{3, 1, 1, 1};
constexpr std::uint16_t kBeginPage120 = 120;
}  // namespace

std::array<std::uint8_t, begin_page::kSize> EncodeBeginPage(const BeginPage& v) {
  std::array<std::uint8_t, begin_page::kSize> p{};
  StoreHead(p.data(), KVD_BEGIN_PAGE, begin_page::kSize);
  StoreLe16(p.data() + begin_page::kConst120, kBeginPage120);
  p[begin_page::kDensity] = v.density;
  // These three bytes are 31 whatever v.density holds; only the byte at kDensity follows the
  // caller's value.
  std::copy(kBeginPage31.begin(), kBeginPage31.end(), p.begin() + begin_page::kConst31);
  p[begin_page::kMediaType] = v.media_type;
  p[begin_page::kResolution] = v.resolution;
  std::copy(kBeginPage3111.begin(), kBeginPage3111.end(), p.begin() + begin_page::kConst3111);
  p[begin_page::kEnhancement] = v.enhancement;
  p[begin_page::kTonerSave] = v.toner_save;
  StoreLe16(p.data() + begin_page::kLeftMargin, v.left_margin);
  StoreLe16(p.data() + begin_page::kTopMargin, v.top_margin);
  StoreLe16(p.data() + begin_page::kLineBytes, v.line_bytes);
  StoreLe16(p.data() + begin_page::kStoredLength, v.stored_length);
  StoreLe16(p.data() + begin_page::kPaperWidth, v.paper_width);
  StoreLe16(p.data() + begin_page::kPaperLength, v.paper_length);
  return p;
}

std::optional<BeginPage> DecodeBeginPage(std::span<const std::uint8_t> packet) {
  // The fixed fields have no place in BeginPage and are not checked here. A caller who cares about
  // them calls BeginPageConstantsValid on the same packet.
  if (packet.size() < begin_page::kSize) return std::nullopt;
  const std::uint8_t* p = packet.data();
  return BeginPage{.density = p[begin_page::kDensity],
                   .media_type = p[begin_page::kMediaType],
                   .resolution = p[begin_page::kResolution],
                   .enhancement = p[begin_page::kEnhancement],
                   .toner_save = p[begin_page::kTonerSave],
                   .left_margin = LoadLe16(p + begin_page::kLeftMargin),
                   .top_margin = LoadLe16(p + begin_page::kTopMargin),
                   .line_bytes = LoadLe16(p + begin_page::kLineBytes),
                   .stored_length = LoadLe16(p + begin_page::kStoredLength),
                   .paper_width = LoadLe16(p + begin_page::kPaperWidth),
                   .paper_length = LoadLe16(p + begin_page::kPaperLength)};
}

bool BeginPageConstantsValid(std::span<const std::uint8_t> packet) {
  // A packet too short to hold the constants counts as invalid, which also keeps the reads below
  // in range.
  if (packet.size() < begin_page::kSize) return false;
  const std::uint8_t* p = packet.data();
  return LoadLe16(p + begin_page::kConst120) == kBeginPage120 &&
         std::equal(kBeginPage31.begin(), kBeginPage31.end(), p + begin_page::kConst31) &&
         std::equal(kBeginPage3111.begin(), kBeginPage3111.end(), p + begin_page::kConst3111);
}

// ---- small packets -------------------------------------------------------------------------------

std::array<std::uint8_t, jc_end_page::kSize> EncodeJCEndPage(std::uint8_t out_of_memory) {
  std::array<std::uint8_t, jc_end_page::kSize> p{};
  StoreHead(p.data(), KVD_JC_END_PAGE, jc_end_page::kSize);
  p[jc_end_page::kOutOfMemory] = out_of_memory;
  return p;
}

std::array<std::uint8_t, kHeadSize> EncodeHeadOnly(std::uint16_t kind) {
  // The length field counts the head itself, so a packet without a body has length kHeadSize, not
  // 0.
  std::array<std::uint8_t, kHeadSize> p{};
  StoreHead(p.data(), kind, kHeadSize);
  return p;
}

std::array<std::uint8_t, kHeadSize> EncodeVideoDataHead(std::size_t data_length) {
  std::array<std::uint8_t, kHeadSize> p{};
  // Builds the head alone; the caller appends the data. The length is clamped before the head size
  // is added: 114 data bytes give 118 (0x76), while anything above kMaxData announces only
  // kMaxData bytes, so longer data has to be split over several packets.
  StoreHead(p.data(), KVD_VIDEO_DATA,
            static_cast<std::uint16_t>(std::min(data_length, video_data::kMaxData) + kHeadSize));
  return p;
}

std::array<std::uint8_t, 6> EncodePageEndBlock() {
  std::array<std::uint8_t, 6> p{};
  // The page end travels as an ordinary video data packet, 4 bytes of head and 2 of data, so
  // readers need no special case to step over it.
  StoreHead(p.data(), KVD_VIDEO_DATA, 6);
  p[4] = video_data::kPageEndData[0];
  p[5] = video_data::kPageEndData[1];
  return p;
}

bool IsPageEndBlock(std::span<const std::uint8_t> packet) {
  // The size must be exactly 6, so a longer video packet that merely starts with the same two data
  // bytes does not match. Testing it first also guards the loads and indexing after it.
  return packet.size() == 6 && LoadLe16(packet.data()) == KVD_VIDEO_DATA && LoadLe16(packet.data() + 2) == 6 &&
         packet[4] == video_data::kPageEndData[0] && packet[5] == video_data::kPageEndData[1];
}

// ---- PacketReader --------------------------------------------------------------------------------

std::optional<Packet> PacketReader::Next() {
  // An error is final: once set, each later call returns nullopt. A clean end returns nullopt as
  // well, so callers look at error() after their loop to tell the two apart.
  if (error_ != PacketError::None || pos_ >= data_.size()) return std::nullopt;
  const std::size_t left = data_.size() - pos_;
  const std::uint8_t* p = data_.data() + pos_;
  // pos_ is not moved on failure, so error_at_ is the start of the bad packet, not the byte where
  // the data ran out.
  auto fail = [&](PacketError e) -> std::optional<Packet> {
    error_ = e;
    error_at_ = pos_;
    return std::nullopt;
  };
  // This must come before the head check: a zero word at the very end leaves only 2 bytes, which
  // would otherwise be reported as a truncated head.
  if (options_.zero_words && left >= 2 && LoadLe16(p) == 0) {
    Packet z{.kind = 0, .bytes = data_.subspan(pos_, 2), .offset = base_ + pos_};
    pos_ += 2;
    return z;
  }
  if (left < kHeadSize) return fail(PacketError::TruncatedHead);
  const std::uint16_t length = LoadLe16(p + kHeadLength);
  // A length below the head size cannot be a packet, and a length of 0 would leave pos_ in place
  // and make the caller's loop endless.
  if (length < kHeadSize) return fail(PacketError::LengthTooSmall);
  if (length > left) return fail(PacketError::TruncatedBody);
  // The packet's bytes are a view into the reader's input, not a copy, so that input must outlive
  // the packet.
  Packet packet{.kind = LoadLe16(p), .bytes = data_.subspan(pos_, length), .offset = base_ + pos_};
  pos_ += length;
  return packet;
}

// ---- PacketAssembler -----------------------------------------------------------------------------

PacketAssembler::PacketAssembler(ReaderOptions options) : options_(options), buffer_(kMaxPacketSize) {}

std::optional<Packet> PacketAssembler::Complete(std::span<const std::uint8_t> bytes) {
  // The view refers to buffer_, whose contents stay until a later Push writes there. The caller
  // must use or copy the packet before pushing again.
  Packet p{.kind = LoadLe16(bytes.data()), .bytes = bytes, .offset = start_};
  have_ = 0;
  need_ = 0;
  return p;
}

PacketAssembler::Step PacketAssembler::Push(std::span<const std::uint8_t> input) {
  Step step;
  // After an error no input is taken and the same error and offset are reported again.
  if (error_ != PacketError::None) {
    step.error = error_;
    step.error_offset = start_;
    return step;
  }
  // step.consumed is left as it stands: still at its initial value when the in-place path fails,
  // already set when the buffered path does.
  auto fail = [&](PacketError e) {
    error_ = e;
    step.error = e;
    step.error_offset = start_;
    return step;
  };
  std::size_t i = 0;
  // have_ is 0 only between packets, so start_ is fixed at a packet's first byte and survives the
  // calls that bring the rest. Each call hands out at most one packet; the caller drops
  // step.consumed bytes and pushes the remainder.
  if (have_ == 0) {
    start_ = offset_;
    // In place: the whole packet lies inside this piece.
    if (options_.zero_words && input.size() >= 2 && LoadLe16(input.data()) == 0) {
      offset_ += 2;
      step.consumed = 2;
      step.packet = Packet{.kind = 0, .bytes = input.first(2), .offset = start_};
      return step;
    }
    if (input.size() >= kHeadSize) {
      const std::uint16_t length = LoadLe16(input.data() + kHeadLength);
      if (length < kHeadSize) return fail(PacketError::LengthTooSmall);
      // Here the packet is a view into the caller's input and nothing is copied. If the body is
      // not all there, control falls through and the bytes are collected in buffer_.
      if (length <= input.size()) {
        offset_ += length;
        step.consumed = length;
        step.packet = Packet{.kind = LoadLe16(input.data()), .bytes = input.first(length), .offset = start_};
        return step;
      }
    }
  }
  while (i < input.size()) {
    // need_ stays 0 until the length is known. The head is taken byte by byte so that no byte of a
    // following packet is drawn in.
    if (need_ == 0) {
      buffer_[have_++] = input[i++];
      if (have_ == 2 && options_.zero_words && LoadLe16(buffer_.data()) == 0) {
        offset_ += i;
        // i counts only bytes of this call: if the first zero byte came with the previous piece,
        // consumed is 1 although the record is 2 bytes long.
        step.consumed = i;
        step.packet = Complete({buffer_.data(), 2});
        return step;
      }
      if (have_ < kHeadSize) continue;
      const std::uint16_t length = LoadLe16(buffer_.data() + kHeadLength);
      if (length < kHeadSize) {
        offset_ += i;
        step.consumed = i;
        return fail(PacketError::LengthTooSmall);
      }
      need_ = length;
    } else {
      // Takes what the packet still lacks or what the input has, whichever is less. With 4 of 100
      // bytes held and 60 at hand it copies 60 and leaves 36 for later calls.
      const std::size_t n = std::min(need_ - have_, input.size() - i);
      std::memcpy(buffer_.data() + have_, input.data() + i, n);
      have_ += n;
      i += n;
    }
    // Checked after the head step too, so a packet that is only a head (need_ 4, have_ 4) is
    // handed out at once instead of waiting for more input.
    if (need_ != 0 && have_ == need_) {
      offset_ += i;
      step.consumed = i;
      step.packet = Complete({buffer_.data(), need_});
      return step;
    }
  }
  // The input ran out inside a packet. All of it is consumed, and have_, need_ and start_ carry
  // the state to the next call.
  offset_ += i;
  step.consumed = i;
  return step;
}

}  // namespace tova::jobstream
