// The spooler-side half's reader of the intermediate stream (QPStream) that the NT 4.0 kernel-mode
// driver writes: it takes the stream in writes of any size, assembles each frame wherever the writes
// cut it, checks what it can of a frame before use and hands the frames to the job block.
//
// The same stream gives the same job stream however it is cut into writes: fixed frames are
// collected whole before they act, a data frame is decided (keep, skip, page-end marker) from its
// first bytes, and a kept frame is copied into a block of its own that the job block takes over.
//
//   QpParser parser(job);
//   if (parser.Write(bytes) != JobStatus::Ok) { ... job.fault() ... }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "umpd/block.h"
#include "umpd/job_block.h"

namespace tova::umpd {

class QpParser {
 public:
  explicit QpParser(JobBlock& job) : job_(&job) {}

  // Parses the next bytes of the stream; the job's status afterwards (nothing more is read once the
  // job has a fault).
  JobStatus Write(std::span<const std::uint8_t> bytes);
  // True while the stream so far ends inside a frame.
  bool InsideFrame() const { return phase_ != Phase::Head || have_ != 0; }
  // Bytes parsed so far, and the offset of the frame being read.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t frameOffset() const { return frameStart_; }

  // The largest job packet a command frame may carry (KVD_PageInfo).
  static constexpr std::size_t kMaxCommand = 100;

 private:
  enum class Phase : std::uint8_t { Head, Fixed, Command, DataLead, DataBody };

  std::size_t Collect(std::uint8_t* into, std::size_t& have, std::size_t need, std::span<const std::uint8_t> in);
  JobStatus Bad(const std::string& detail);
  void StartFrame();
  void FinishFixed();
  void StartBody();
  void CopyBody(std::span<const std::uint8_t> in, std::size_t take);
  void FinishData();
  void NextFrame();

  JobBlock* job_;
  Phase phase_ = Phase::Head;
  std::uint64_t offset_ = 0;
  std::uint64_t frameStart_ = 0;
  std::array<std::uint8_t, 4> head_{};
  std::size_t have_ = 0;  // bytes of the head, or of the fixed frame, command or lead being collected
  std::size_t need_ = 0;
  std::uint16_t type_ = 0;
  std::uint16_t value_ = 0;
  std::array<std::uint8_t, 28> fixed_{};  // a whole fixed frame (QPINFO with its page start at most)
  std::array<std::uint8_t, kMaxCommand> command_{};
  std::array<std::uint8_t, JobBlock::kObjectLead> lead_{};
  std::size_t body_ = 0;       // data frame body length
  std::size_t remaining_ = 0;  // body bytes still to come
  bool keep_ = false;
  bool marker_ = false;
  BlockRef block_;
};

}  // namespace tova::umpd
