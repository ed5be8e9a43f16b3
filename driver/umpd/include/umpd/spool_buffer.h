// The job's write buffer: every byte of the printer job stream goes through it to the spooler's
// WritePrinter (or, in the user-mode driver, the same call on its own printer handle).
//
// Data that fits the space left is appended; larger data flushes the buffer and goes out directly in
// pieces of at most 4096 bytes. A failed or short write is sticky: the buffer is emptied, nothing
// more is written and every later call fails, so the printer never receives a stream with a hole in
// it. After an abort every call succeeds without writing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "win/base.h"

namespace tova::umpd {

// Where the job stream goes.
class JobStreamPort {
 public:
  virtual ~JobStreamPort() = default;
  // Writes all of `bytes`; false with *error set when the write failed or took fewer bytes.
  virtual bool Write(std::span<const std::uint8_t> bytes, DWORD* error) = 0;
};

class SpoolBuffer {
 public:
  static constexpr std::size_t kCapacity = 4096;

  SpoolBuffer(JobStreamPort& port, const std::atomic<bool>& aborted) : port_(&port), aborted_(&aborted) {}

  // InitWritebuf: empties the buffer.
  void Init() { count_ = 0; }
  // SpoolWrite.
  bool Write(std::span<const std::uint8_t> data);
  // SpoolFlush.
  bool Flush();

  bool failed() const { return error_ != 0; }
  // The first failure's error (ERROR_WRITE_FAULT for a short write), 0 while none.
  DWORD error() const { return error_; }
  std::size_t pending() const { return count_; }

 private:
  bool Out(std::span<const std::uint8_t> bytes);

  JobStreamPort* port_;
  const std::atomic<bool>* aborted_;
  std::size_t count_ = 0;
  DWORD error_ = 0;
  std::array<std::uint8_t, kCapacity> buffer_{};
};

}  // namespace tova::umpd
