// Port I/O of the engine: commands out through the monitor copy's WritePort, replies in through its
// ReadPort (polled on USB-like ports), and port controls through GetPrinterDataFromPort.
#include <algorithm>

#include "engine_object.h"
#include "win/clock.h"
#include "win/sync.h"

namespace tova::engine {

namespace {

// Carries commands and replies over a port, giving up the engine lock while a write or a reply
// read is under way. Transact is the round trip: SendCommand writes the packet, ReadReply collects
// the answer, and the status byte then decides between success and refusal. PortLink checks that
// the monitor has the function before calling it. Failures leave their cause in the last error,
// while the shared status object records what they mean for the reservation and the error class.
constexpr DWORD kIoFailure = EMON_ERROR_SHORT_IO;

// One ReadPort, or on kinds 4 to 6 repeated ReadPorts 1 ms apart until data come, the call fails,
// the reply wait limit has passed or the engine stops. The engine lock is released meanwhile.
bool ReadSome(const PortLink& link, EngineLock& lock, const std::atomic<DWORD>& stop, DWORD waitLimit,
              std::uint8_t* buffer, DWORD size, DWORD& got) {
  got = 0;
  if (!link.CanRead()) return tova::Fail(ERROR_NOT_SUPPORTED, false);
  if (stop.load() & STOP_ENGINE) return tova::Fail(ERROR_OPERATION_ABORTED, false);
  Unlocked unlocked(lock);
  // Other kinds get one read, which may succeed with no bytes; ReadExactly turns that into a short
  // read.
  if (!link.Usb()) return link.Read(buffer, size, &got) != FALSE;
  const DWORD start = GetTickCount();
  for (;;) {
    if (!link.Read(buffer, size, &got)) return false;
    if (got > 0) return true;
    // The unsigned difference stays right when the tick count wraps. The test follows the read, so
    // even a limit of 0 allows one attempt.
    if (GetTickCount() - start >= waitLimit) return tova::Fail(kIoFailure, false);
    if (stop.load() & STOP_ENGINE) return tova::Fail(ERROR_OPERATION_ABORTED, false);
    Sleep(1);
  }
}

}  // namespace

// ---- the port link ----

void PortLink::Bind(TString name, HANDLE handle, const MonitorTable* monitor) {
  name_ = std::move(name);
  handle_ = handle;
  // The table is copied, so the caller's may go away afterwards. With a null monitor all entries
  // are null and the calls below fail with ERROR_NOT_SUPPORTED.
  monitor_ = monitor != nullptr ? *monitor : MonitorTable{};
}

BOOL PortLink::StartDoc(TChar* printer, DWORD jobId, DWORD level, LPBYTE docInfo) const {
  if (monitor_.pfnStartDocPort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
  return monitor_.pfnStartDocPort(handle_, printer, jobId, level, docInfo);
}

BOOL PortLink::EndDoc() const {
  if (monitor_.pfnEndDocPort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
  return monitor_.pfnEndDocPort(handle_);
}

BOOL PortLink::Write(const std::uint8_t* bytes, DWORD size, DWORD* written) const {
  *written = 0;
  if (monitor_.pfnWritePort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
  return monitor_.pfnWritePort(handle_, const_cast<std::uint8_t*>(bytes), size, written);
}

BOOL PortLink::Read(std::uint8_t* buffer, DWORD size, DWORD* got) const {
  *got = 0;
  if (monitor_.pfnReadPort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
  return monitor_.pfnReadPort(handle_, buffer, size, got);
}

// `needed` must not be null, since it is cleared before anything else. Empty spans go out as null
// pointers with size 0, and the sizes count bytes although the pointers are TChar.
BOOL PortLink::Control(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                       DWORD* needed) const {
  *needed = 0;
  if (monitor_.pfnGetPrinterDataFromPort == nullptr) return tova::Fail(ERROR_NOT_SUPPORTED, FALSE);
  return monitor_.pfnGetPrinterDataFromPort(
      handle_, controlId, nullptr,
      in.empty() ? nullptr : reinterpret_cast<TChar*>(const_cast<std::uint8_t*>(in.data())), DWORD(in.size()),
      out.empty() ? nullptr : reinterpret_cast<TChar*>(out.data()), DWORD(out.size()), needed);
}

namespace {

// Failed means the read call itself failed or gave up waiting; Short means it succeeded with too
// few bytes. ReadReply drops the reservation for the first but keeps it for the second.
enum class Got { Ok, Failed, Short };

}  // namespace

// Reads exactly `size` bytes in one read; anything less is a short read.
static Got ReadExactly(const PortLink& link, EngineLock& lock, const std::atomic<DWORD>& stop, DWORD waitLimit,
                       std::uint8_t* buffer, DWORD size) {
  DWORD got = 0;
  if (!ReadSome(link, lock, stop, waitLimit, buffer, size, got)) return Got::Failed;
  if (got != size) return tova::Fail(kIoFailure, Got::Short);
  return Got::Ok;
}

bool Engine::SendCommand(const CommandPacket& packet) {
  // A closing engine talks to the device no more; it only finishes what it was in.
  if (Stopping(STOP_ENGINE)) return tova::Fail(ERROR_OPERATION_ABORTED, false);
  if (!link.CanWrite()) {
    status.RaiseErrorClass();
    return tova::Fail(ERROR_NOT_SUPPORTED, false);
  }
  DWORD written = 0;
  BOOL ok;
  {
    // The inner block ends before `status` is touched, so the lock is held again by then.
    Unlocked unlocked(lock);
    ok = link.Write(packet.bytes.data(), packet.length, &written);
  }
  if (!ok) {
    // Saved at once, because the calls below could overwrite the last error.
    DWORD error = GetLastError();
    // A failed write gives up the reservation and the acquired port; a write that was merely
    // incomplete, handled further down, keeps both.
    status.engineState &= ~(JS_RESERVED | JS_PORT_ACQUIRED);
    status.RaiseErrorClass();
    return tova::Fail(error, false);
  }
  if (written != packet.length) {
    status.RaiseErrorClass();
    return tova::Fail(kIoFailure, false);
  }
  return true;
}

// Reads the head first to learn the length, then the part that fits the buffer, then the excess.
// `replySize` stays 0 unless all of it arrives.
bool Engine::ReadReply(std::span<std::uint8_t> buffer, std::size_t& replySize) {
  replySize = 0;
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  auto failed = [&](bool dropReservation) {
    DWORD error = GetLastError();
    if (dropReservation) status.engineState &= ~(JS_RESERVED | JS_PORT_ACQUIRED);
    status.RaiseErrorClass();
    return tova::Fail(error, false);
  };
  std::uint8_t head[reply::kHeadSize];
  if (Got r = ReadExactly(link, lock, threadStop, replyWaitLimit, head, reply::kHeadSize); r != Got::Ok)
    return failed(r == Got::Failed);
  // The length counts the head too, which is why the head size is subtracted for the second read.
  const std::size_t length = LoadLe16(head + reply::kLength);
  if (length <= 5) {
    SetLastError(EMON_ERROR_REPLY_TOO_SHORT);
    return failed(true);
  }
  const std::size_t take = std::min(buffer.size(), length);
  // The buffer may be smaller than the head, so the copy is bounded by both.
  std::copy_n(head, std::min(take, reply::kHeadSize), buffer.begin());
  if (take > reply::kHeadSize) {
    Got r = ReadExactly(link, lock, threadStop, replyWaitLimit, buffer.data() + reply::kHeadSize,
                        DWORD(take - reply::kHeadSize));
    if (r != Got::Ok) {
      // Wipes a partly read body so that the caller finds zeros behind the head and no fragment.
      std::fill(buffer.begin() + reply::kHeadSize, buffer.end(), std::uint8_t{0});
      return failed(r == Got::Failed);
    }
  }
  // A reply longer than the buffer: read the rest away so the next reply starts in step.
  for (std::size_t left = length - take; left > 0;) {
    std::uint8_t sink[64];
    // With a 64-byte buffer and a 200-byte reply, 136 bytes are left, read away as 64, 64 and 8.
    DWORD chunk = DWORD(std::min(left, sizeof(sink)));
    if (Got r = ReadExactly(link, lock, threadStop, replyWaitLimit, sink, chunk); r != Got::Ok)
      return failed(r == Got::Failed);
    left -= chunk;
  }
  replySize = take;
  return true;
}

void Engine::ResetPortAfterFailure() {
  if (link.Compliant()) return;
  // The reset can change the last error, and the caller needs the one from the failed reply.
  DWORD error = GetLastError();
  PortControl(port::PORTCTL_RESET, {}, {}, nullptr);
  SetLastError(error);
}

// A failed send returns without a port reset; a failed reply resets the port on kinds that are not
// compliant. `reply` must be long enough to hold the status byte, which is indexed without a
// check.
bool Engine::Transact(const CommandPacket& packet, std::span<std::uint8_t> reply, std::size_t* replySize) {
  std::size_t size = 0;
  if (replySize) *replySize = 0;
  if (!SendCommand(packet)) return false;
  if (!ReadReply(reply, size)) {
    ResetPortAfterFailure();
    return false;
  }
  const std::uint8_t s = reply[reply::kStatus];
  if (s & RS_ERROR) {
    status.ApplyErrorStatus(s);
    // The refusing status byte is added to the error base, so the caller can recover it from the
    // last error. The buffer is filled by now, but `replySize` still reads 0.
    return tova::Fail(EMON_ERROR_REFUSED_BASE + s, false);
  }
  if (replySize) *replySize = size;
  return true;
}

// The engine lock stays held during the control call, unlike in SendCommand and ReadSome.
bool Engine::PortControl(DWORD controlId, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         DWORD* returned) {
  DWORD needed = 0;
  if (returned) *returned = 0;
  BOOL ok = link.Control(controlId, in, out, &needed);
  // The port may report more than it could store: 600 needed with a 510-byte buffer returns 510,
  // so callers can index up to this count.
  if (returned) *returned = std::min<DWORD>(needed, DWORD(out.size()));
  return ok != FALSE;
}

}  // namespace tova::engine
