// The test monitor table over the emulator's protocol side.
#include "peer_port.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "text.h"
#include "win/clock.h"

namespace tova::engine::test {

// The callbacks are static, so each gets its object back by casting the handle: callers must pass
// the value of Handle(), and this object must outlive their use of the table.
PeerPort::PeerPort(emulator::ProtocolPeer& peer, DWORD kind) : peer_(peer), kind_(kind) {
  table_.pfnStartDocPort = StartDocPort;
  table_.pfnWritePort = WritePort;
  table_.pfnReadPort = ReadPort;
  table_.pfnEndDocPort = EndDocPort;
  table_.pfnGetPrinterDataFromPort = GetPrinterDataFromPort;
  // Each word is stored low byte first: 350, the fourth, becomes 5E 01 00 00 at bytes 12 to 15.
  // portInfo must hold at least these 40 bytes.
  const std::uint32_t words[10] = {0xFFFFFFFF, 0xFFFFFFFF, 0x7, 350, 3, 0, 2000, 2000, 500, 64};
  for (int i = 0; i < 10; ++i) StoreLe32(portInfo.data() + 4 * i, words[i]);
}

BOOL PeerPort::StartDocPort(HANDLE port, TChar* printer, DWORD /*jobId*/, DWORD level, LPBYTE docInfo) {
  auto& p = *static_cast<PeerPort*>(port);
  // Injected failures come before any recording: with failStartDocs at 2, two calls fail with
  // startDocError and the third goes on, and startDocs counts only accepted starts.
  if (p.failStartDocs.load() > 0) {
    --p.failStartDocs;
    return tova::Fail(p.startDocError.load(), FALSE);
  }
  if (p.oneJobAtATime && p.docOpen.load()) return tova::Fail(0x20000101u, FALSE);
  {
    std::lock_guard lock(p.mutex_);
    p.lastPrinter = CopyText(printer);
    p.lastLevel = level;
    // Without docInfo the document, output file and datatype of an earlier start stay in place,
    // while printer and level are already new.
    if (docInfo != nullptr) {
      auto* d = reinterpret_cast<DocInfo1*>(docInfo);
      p.lastDocument = CopyText(d->pDocName);
      p.lastOutputFile = CopyText(d->pOutputFile);
      p.lastDatatype = CopyText(d->pDatatype);
    }
  }
  // Set after the strings are stored, so a thread that sees docOpen turn true finds them filled
  // in.
  p.docOpen = true;
  ++p.startDocs;
  return TRUE;
}

BOOL PeerPort::EndDocPort(HANDLE port) {
  auto& p = *static_cast<PeerPort*>(port);
  p.docOpen = false;
  ++p.endDocs;
  return TRUE;
}

BOOL PeerPort::WritePort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD written) {
  auto& p = *static_cast<PeerPort*>(port);
  ++p.writes;
  // The member is emptied before the call, so a hook that itself leads to a write does not run
  // again, and it may install a successor.
  if (p.beforeNextWrite) std::exchange(p.beforeNextWrite, nullptr)();
  const std::uint16_t code = size >= 2 ? LoadLe16(buffer) : 0;
  // The mask keeps the top four bits and bit 7: 0xC0A0 gives 0xC080 and matches, but 0xD0A0 gives
  // 0xD080 and needs the range. A command such as 0xE0A0 matches neither, so it still reaches the
  // peer under zeroWrites.
  const bool record = (code & 0xF080) == 0xC080 || (code >= 0xD0A0 && code <= 0xD0A2);
  if (p.zeroWrites.load() && record) {
    *written = 0;
    return TRUE;
  }
  // The count is reported even when the write fails, so the caller can see a partial transfer.
  auto io = p.peer_.Write({buffer, size});
  *written = static_cast<DWORD>(io.count);
  return io.ok ? TRUE : tova::Fail(ERROR_WRITE_FAULT, FALSE);
}

BOOL PeerPort::ReadPort(HANDLE port, LPBYTE buffer, DWORD size, LPDWORD read) {
  auto& p = *static_cast<PeerPort*>(port);
  if (DWORD delay = p.readDelay.load()) Sleep(delay);
  auto io = p.peer_.Read({buffer, size});
  *read = static_cast<DWORD>(io.count);
  return io.ok ? TRUE : tova::Fail(ERROR_READ_FAULT, FALSE);
}

BOOL PeerPort::GetPrinterDataFromPort(HANDLE port, DWORD controlId, TChar* /*valueName*/, TChar* in, DWORD inSize,
                                      TChar* out, DWORD outSize, LPDWORD returned) {
  auto& p = *static_cast<PeerPort*>(port);
  ++p.controls;
  return p.Control(controlId, reinterpret_cast<std::uint8_t*>(in), inSize, reinterpret_cast<std::uint8_t*>(out),
                   outSize, returned);
}

BOOL PeerPort::Control(DWORD controlId, const std::uint8_t* in, DWORD inSize, std::uint8_t* out, DWORD outSize,
                       LPDWORD returned) {
  DWORD dummy = 0;
  DWORD& n = returned ? *returned : dummy;
  // Cleared first, so a failure or a control without an answer reports 0 bytes.
  n = 0;
  switch (controlId) {
    case port::PORTCTL_GET_PORT_KIND:
      if (out == nullptr || outSize < 4) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      StoreLe32(out, kind_);
      n = 4;
      return TRUE;
    case port::PORTCTL_GET_DEVICE_ID: {
      ++deviceIdReads;
      if (failDeviceId.load()) return tova::Fail(ERROR_NOT_READY, FALSE);
      std::vector<std::uint8_t> bytes = deviceIdBytes;
      if (bytes.empty()) {
        std::string id = peer_.DeviceId();
        bytes.assign(id.begin(), id.end());
      }
      if (kind_ == port::PORTKIND_DIRECT) {  // the port driver widens each byte to UTF-16
        // A short buffer cuts the ID and still succeeds: outSize 7 has room for 3 characters, so n
        // is 6.
        std::size_t chars = std::min<std::size_t>(bytes.size(), outSize / 2);
        for (std::size_t i = 0; i < chars; ++i) StoreLe16(out + 2 * i, bytes[i]);
        n = DWORD(chars * 2);
      } else {
        n = DWORD(std::min<std::size_t>(bytes.size(), outSize));
        std::copy_n(bytes.begin(), n, out);
      }
      return TRUE;
    }
    case port::PORTCTL_RESET:
      ++resets;
      peer_.ResetLink();
      return TRUE;
    case port::PORTCTL_GET_PORT_INFO:
      ++infoGets;
      if (out == nullptr || outSize < portInfo.size()) return tova::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      std::copy(portInfo.begin(), portInfo.end(), out);
      n = DWORD(portInfo.size());
      return TRUE;
    case port::PORTCTL_SET_PORT_INFO:
      ++infoSets;
      if (in == nullptr || inSize < portInfo.size()) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
      // The driver takes the mode and reports it back as the link mode in use.
      StoreLe32(portInfo.data() + port::port_info::kLinkMode, LoadLe32(in + port::port_info::kLinkMode));
      return TRUE;
    case port::PORTCTL_SET_HEADER_LENGTH: ++headerLengths; return TRUE;
    case port::PORTCTL_WRITE_BURST: {  // the band data go to the device as they are
      ++bursts;
      if (in == nullptr) return tova::Fail(ERROR_INVALID_PARAMETER, FALSE);
      auto io = peer_.Write({in, inSize});
      // n stays 0 here, so the caller has no count to resume from and a short write has to fail.
      return io.ok && io.count == inSize ? TRUE : tova::Fail(ERROR_WRITE_FAULT, FALSE);
    }
    case port::PORTCTL_ACQUIRE: ++acquires; return TRUE;
    case port::PORTCTL_RELEASE: ++releases; return TRUE;
    default: return TRUE;
  }
}

}  // namespace tova::engine::test
