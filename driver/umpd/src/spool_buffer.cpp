// The job's write buffer.
#include "umpd/spool_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tova::umpd {

// Collects small writes in one buffer and sends larger ones straight to the port, after a flush so
// the bytes keep their order. The first port failure is kept in error_ and stops later output; an
// abort drops what is buffered and reports success.
bool SpoolBuffer::Out(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  DWORD error = 0;
  if (port_->Write(bytes, &error)) return true;
  // A port that fails without naming an error must still leave error_ nonzero.
  error_ = error ? error : ERROR_WRITE_FAULT;
  return false;
}

bool SpoolBuffer::Write(std::span<const std::uint8_t> data) {
  if (aborted_->load(std::memory_order_relaxed)) {
    count_ = 0;
    return true;
  }
  if (failed()) return false;
  // Compares with the space left, so the sum cannot overflow: with 10 bytes held, 4086 more still
  // fit in 4096.
  if (data.size() <= kCapacity - count_) {
    if (!data.empty()) std::memcpy(buffer_.data() + count_, data.data(), data.size());
    count_ += data.size();
    return true;
  }
  if (!Flush()) return false;
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), kCapacity);
    if (!Out(data.first(piece))) return false;
    data = data.subspan(piece);
  }
  return true;
}

bool SpoolBuffer::Flush() {
  // Emptied before the early returns, so an aborted or failed job holds nothing back.
  const std::size_t n = std::exchange(count_, 0);
  if (aborted_->load(std::memory_order_relaxed)) return true;
  if (failed()) return false;
  return Out({buffer_.data(), n});
}

}  // namespace tova::umpd
