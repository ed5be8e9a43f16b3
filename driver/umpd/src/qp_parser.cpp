// The intermediate-stream parser of the spooler-side half.
#include "umpd/qp_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qpstream_format.h"

namespace tova::umpd {

namespace qp = tova::qpstream;

// A data frame of this class with the keep flag marks the end of a page's band data.
constexpr std::uint8_t kClassPageEnd = 5;

// Reports the offset of the frame's first byte, not of the byte where the problem showed. The
// fault it sets also ends the loop in Write.
JobStatus QpParser::Bad(const std::string& detail) {
  return job_->Fail(JobStatus::BadStream, ERROR_INVALID_DATA,
                    "intermediate stream, frame at byte " + std::to_string(frameStart_) + ": " + detail);
}

// Takes no more than the part still needs: with need 12, have 5 and 100 bytes of input it copies 7
// and leaves 93 for the next phase. With 3 bytes of input it copies 3, and a later call goes on
// from there.
std::size_t QpParser::Collect(std::uint8_t* into, std::size_t& have, std::size_t need,
                              std::span<const std::uint8_t> in) {
  const std::size_t take = std::min(need - have, in.size());
  std::memcpy(into + have, in.data(), take);
  have += take;
  return take;
}

// Each pass feeds one phase and drops what it took, so a frame may be cut anywhere between calls;
// the phase and the counters carry the rest. A fault stops the loop and the remaining input is
// ignored.
JobStatus QpParser::Write(std::span<const std::uint8_t> in) {
  while (!in.empty() && job_->status() == JobStatus::Ok) {
    std::size_t took = 0;
    switch (phase_) {
      case Phase::Head:
        // Set only before the first head byte, so a head split over two calls keeps its true
        // start.
        if (have_ == 0) frameStart_ = offset_;
        took = Collect(head_.data(), have_, head_.size(), in);
        if (have_ == head_.size()) StartFrame();
        break;
      case Phase::Fixed:
        took = Collect(fixed_.data(), have_, need_, in);
        if (have_ == need_) FinishFixed();
        break;
      case Phase::Command:
        took = Collect(command_.data(), have_, need_, in);
        if (have_ == need_) {
          // The packet is handed over first, because NextFrame zeroes need_.
          job_->Command({command_.data(), need_});
          NextFrame();
        }
        break;
      case Phase::DataLead:
        took = Collect(lead_.data(), have_, need_, in);
        if (have_ == need_) StartBody();
        break;
      case Phase::DataBody:
        took = std::min(remaining_, in.size());
        CopyBody(in, took);
        if (remaining_ == 0) FinishData();
        break;
    }
    in = in.subspan(took);
    offset_ += took;
  }
  return job_->status();
}

// Leaves type_, value_ and the collected bytes alone; FinishFixed and FinishData still read them
// after this call.
void QpParser::NextFrame() {
  phase_ = Phase::Head;
  have_ = 0;
  need_ = 0;
}

void QpParser::StartFrame() {
  type_ = LoadLe16(head_.data() + qp::kHeadType);
  value_ = LoadLe16(head_.data() + qp::kHeadValue);
  // Puts the head at the front of fixed_ and counts it as collected, so field offsets and sizes
  // are measured from the start of the frame.
  auto fixed = [this](std::size_t size) {
    std::memcpy(fixed_.data(), head_.data(), head_.size());
    have_ = head_.size();
    need_ = size;
    phase_ = Phase::Fixed;
  };
  switch (type_) {
    case qp::QP_INFO:
      if (value_ != qp::qpinfo::kValue) return void(Bad("QPINFO with value " + std::to_string(value_)));
      // Reads the page-start head that must follow as part of the same unit; FinishFixed checks
      // its type.
      return fixed(qp::qpinfo::kSizeWithPageStart);
    case qp::QP_PAGE_START: return NextFrame();
    case qp::QP_RESERVED5: return fixed(qp::kReserved5Size);
    case qp::QP_PAGE_END: NextFrame(); return void(job_->SheetEnd());
    case qp::QP_NULL_BAND:
      if (value_ != qp::null_band::kValue) return void(Bad("null band with value " + std::to_string(value_)));
      return fixed(qp::null_band::kSize);
    case qp::QP_RPL_WHEADER:
      if (value_ != qp::rpl_wheader::kValue) return void(Bad("rendered band with value " + std::to_string(value_)));
      return fixed(qp::rpl_wheader::kSize);
    case qp::QP_COMMAND:
      // value_ counts the bytes after the frame head. The upper limit keeps the packet within what
      // the parser accepts before any of it is collected.
      if (value_ < qp::kHeadSize || value_ > kMaxCommand)
        return void(Bad("command frame of " + std::to_string(value_) + " bytes"));
      have_ = 0;
      need_ = value_;
      phase_ = Phase::Command;
      return;
    case qp::QP_DATA:
      // The frame must at least reach its class byte, since StartBody reads the flag and class
      // from the lead.
      if (value_ < qp::data::kClass + 1) return void(Bad("data frame of " + std::to_string(value_) + " bytes"));
      body_ = value_;
      have_ = 0;
      // A body shorter than the lead buffer is collected whole, which leaves nothing for the body
      // phase.
      need_ = std::min<std::size_t>(body_, lead_.size());
      phase_ = Phase::DataLead;
      return;
    default: Bad("frame type " + std::to_string(type_));
  }
}

void QpParser::FinishFixed() {
  const std::uint8_t* f = fixed_.data();
  // Done first so that every return below leaves the parser ready for the next head; f stays valid
  // because fixed_ is not cleared.
  NextFrame();
  switch (type_) {
    case qp::QP_INFO:
      if (LoadLe16(f + qp::qpinfo::kSize + qp::kHeadType) != qp::QP_PAGE_START)
        Bad("QPINFO not followed by a page start");
      return;
    case qp::QP_NULL_BAND:
      if (LoadLe16(f + qp::null_band::kType2) != qp::QP_NULL_BAND) return void(Bad("null band of another type"));
      job_->NullBand(LoadLe16(f + qp::null_band::kBand), LoadLe32(f + qp::null_band::kWidth),
                     LoadLe32(f + qp::null_band::kRows));
      return;
    case qp::QP_RPL_WHEADER:
      if (LoadLe16(f + qp::rpl_wheader::kType2) != qp::QP_RPL_WHEADER)
        return void(Bad("rendered band of another type"));
      job_->RenderedBand(LoadLe16(f + qp::rpl_wheader::kBand));
      return;
    default: return;  // the reserved frame is skipped
  }
}

// The lead of a data frame decides what becomes of it: kept (classes 1 to 4 with the keep flag), a
// page-end marker (class 5 with the flag), or skipped.
void QpParser::StartBody() {
  const std::uint8_t flag = lead_[qp::data::kFlag];
  const std::uint8_t cls = lead_[qp::data::kClass];
  const bool flagged = (flag & qp::data::FLAG_KEEP) != 0;
  keep_ = flagged && qp::HeaderSizeOfClass(cls) != 0;
  marker_ = flagged && cls == kClassPageEnd;
  if (keep_) {
    // If this fails, the body is still counted through to keep the stream in step, and FinishData
    // reports the object as lost.
    block_ = BlockRef::Allocate(body_, false);
    if (block_) std::memcpy(block_.data(), lead_.data(), need_);
  }
  remaining_ = body_ - need_;
  phase_ = Phase::DataBody;
  // Write acts only when there is input, so a frame that ended within its lead is finished now
  // rather than when the next bytes come.
  if (remaining_ == 0) FinishData();
}

void QpParser::CopyBody(std::span<const std::uint8_t> in, std::size_t take) {
  // The write position follows from what is left: with a body of 100 and 60 remaining, the bytes
  // go in at 40. Without a block they are only counted.
  if (block_) std::memcpy(block_.data() + (body_ - remaining_), in.data(), take);
  remaining_ -= take;
}

void QpParser::FinishData() {
  NextFrame();
  if (keep_ && block_) {
    job_->TakeObject(std::move(block_));
  } else if (keep_) {
    // Only the lead was saved, so the job gets at most that much to tell which object is missing.
    job_->LostObject({lead_.data(), std::min(body_, lead_.size())});
  } else if (marker_) {
    job_->PageEndMarker();
  }
  block_.reset();
  keep_ = marker_ = false;
}

}  // namespace tova::umpd
