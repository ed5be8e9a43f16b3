// The spool write buffer over the engine's printer write.
#include "spool.h"

#include <algorithm>
#include <cstring>

namespace tova::driver {

namespace {

// A short count is a failure even when the engine reports success; the flag set here makes later
// SpoolFlush and SpoolWrite calls return false at once.
bool WriteOut(DEVDATA* pdev, const BYTE* data, std::size_t length) {
  DWORD written = 0;
  BOOL ok = EngWritePrinter(pdev->printer, const_cast<BYTE*>(data), DWORD(length), &written);
  if (!ok || written != length) {
    pdev->flags |= DF_WRITE_FAILED;
    return false;
  }
  return true;
}

}  // namespace

void InitWritebuf(DEVDATA* pdev) {
  WriteBuffer& b = pdev->writeBuffer;
  b.capacity = kWriteBufferSize;
  b.next = b.bytes;
  b.count = 0;
}

bool SpoolFlush(DEVDATA* pdev) {
  if (pdev->flags & DF_WRITE_FAILED) return false;
  WriteBuffer& b = pdev->writeBuffer;
  std::size_t count = std::min<std::size_t>(b.count, kWriteBufferSize);
  bool ok = count == 0 || WriteOut(pdev, b.bytes, count);
  // Runs after a failed write too, so those bytes are dropped, not retried.
  InitWritebuf(pdev);
  return ok;
}

bool SpoolWrite(DEVDATA* pdev, const void* data, std::size_t length) {
  if (pdev->flags & DF_WRITE_FAILED) return false;
  WriteBuffer& b = pdev->writeBuffer;
  const auto* p = static_cast<const BYTE*>(data);
  // A count above the capacity would wrap the unsigned subtraction below and let the copy overrun
  // the buffer.
  if (b.count > kWriteBufferSize) InitWritebuf(pdev);
  // With 4000 bytes held, 96 more still fit and wait for a later flush; 97 take the direct path.
  if (length <= kWriteBufferSize - b.count) {
    std::memcpy(b.bytes + b.count, p, length);
    b.count += DWORD(length);
    b.next = b.bytes + b.count;
    return true;
  }
  // Bytes buffered earlier must go out first to keep the stream in order.
  if (!SpoolFlush(pdev)) return false;
  while (length > 0) {
    std::size_t piece = std::min(length, kWriteBufferSize);
    if (!WriteOut(pdev, p, piece)) return false;  // stops at the failing piece
    p += piece;
    length -= piece;
  }
  return true;
}

}  // namespace tova::driver
