// The port control routines (BRISK_*): buffer checks before queueing, and each control's work on the
// worker thread with the link open and the port borrowed around it.
#include <algorithm>
#include <cstring>

#include "extension.h"
#include "portdriver/portctl.h"

namespace tova::portdriver {
namespace {

using namespace tova::portctl;

// Minimum buffer lengths in bytes for one control, where 0 means that buffer isn't checked. The
// handlers index their buffers without checks of their own and rely on these minimums: `bytes[0]`
// for the ECP address needs minIn 1, and the four-byte load of the header length needs minIn 4.
struct ControlSpec {
  ULONG number;
  ULONG minIn;
  ULONG minOut;
};

constexpr ControlSpec kControls[] = {
    {PORTCTL_RESET, 0, 0},
    {PORTCTL_GET_DEVICE_ID, 0, 2},
    {PORTCTL_SET_ECP_ADDRESS, 1, 0},
    {PORTCTL_START_DOC, 0, 0},
    {PORTCTL_END_DOC, 0, 0},
    {PORTCTL_READ, 0, 1},
    {PORTCTL_WRITE, 1, 0},
    {PORTCTL_WRITE_BURST, 1, 0},
    {PORTCTL_SET_HEADER_LENGTH, 4, 0},
    {PORTCTL_GET_PORT_INFO, 0, PortInfo::kSize},
    {PORTCTL_SET_PORT_INFO, PortInfo::kSize, 0},
    {PORTCTL_GET_ERROR_DETAILS, 0, 8},
};

const ControlSpec* Find(ULONG code) {
  ULONG number = PortControlNumber(code);
  // Rebuilding the full code from its number and comparing refuses a code that carries a known
  // number but differs in its other bits. RunControl switches on the number alone, so this is
  // where such codes are stopped.
  if (number == 0 || DeviceControlCode(number) != code) return nullptr;
  for (const auto& c : kControls)
    if (c.number == number) return &c;
  return nullptr;  // 1033 and the numbers the port manager answers itself
}

// Opens the link when needed, borrows the port for `op` and gives it back; a failed link operation
// resets the link with the reset pulse first.
template <class Op>
NTSTATUS WithPort(PDEVICE_EXTENSION ext, Op op) {
  if (!ext->LinkOpen) {
    NTSTATUS status = OpenPort(ext);
    if (!NT_SUCCESS(status)) return status;
  }
  // Borrowings nest, so between PORTCTL_START_DOC and PORTCTL_END_DOC this only adds a level, and
  // the EndDocPort below takes that level off again.
  NTSTATUS status = StartDocPort(ext);
  if (!NT_SUCCESS(status)) return status;
  status = op();
  // The reset has to come before EndDocPort, while the port is still borrowed. The caller gets the
  // status of `op`; the result of giving the port back is dropped.
  if (!NT_SUCCESS(status)) P1284Reset(ext, true);
  EndDocPort(ext);
  return status;
}

NTSTATUS BRISK_ResetDev(PDEVICE_EXTENSION ext) {
  return WithPort(ext, [&] {
    P1284Reset(ext, true);
    return STATUS_SUCCESS;
  });
}

NTSTATUS BRISK_GetDeviceId(PDEVICE_EXTENSION ext, UCHAR* out, ULONG outLength, ULONG_PTR* information) {
  NTSTATUS status = WithPort(ext, [&] { return GetDeviceId(ext); });
  if (!NT_SUCCESS(status)) return status;
  // The ID without its two length bytes, each byte widened to a UTF-16 character. A stored length
  // under 2 (the length bytes never came) gives an empty ID.
  ULONG chars = ext->DeviceIdLength >= 2 ? ext->DeviceIdLength - 2 : 0;
  // The mask rounds down to whole UTF-16 characters. With DeviceIdLength 12 and outLength 7, chars
  // is 10, the smaller of 7 and 20 is 7, and 6 bytes (3 characters) are returned. No terminator is
  // added, and a truncated ID still succeeds.
  ULONG bytes = std::min<ULONGLONG>(outLength, 2ULL * chars) & ~1UL;
  for (ULONG i = 0; i < bytes / 2; ++i) {
    out[2 * i] = ext->DeviceId[2 + i];
    out[2 * i + 1] = 0;
  }
  *information = bytes;
  return STATUS_SUCCESS;
}

NTSTATUS BRISK_SetECPAddress(PDEVICE_EXTENSION ext, UCHAR address) {
  return WithPort(ext, [&] {
    NTSTATUS status = ForceForwardIdle(ext, true);
    // The byte sent has bit 7 set, while the extension keeps the low seven bits: address 0x05 goes
    // out as 0x85 and is stored as 0x05. The stored address changes only once the write has
    // succeeded.
    if (NT_SUCCESS(status)) status = ECPWrite1(ext, UCHAR(address | 0x80), true);
    if (NT_SUCCESS(status)) ext->EcpChannelAddress = address & 0x7F;
    return status;
  });
}

// Holds one borrowing across requests until PORTCTL_END_DOC. DocumentStarted allows a single such
// document at a time, separately from the nesting count that WithPort also raises.
NTSTATUS BRISK_StartDocPort(PDEVICE_EXTENSION ext) {
  if (ext->DocumentStarted) return STATUS_DEVICE_BUSY;
  NTSTATUS status = StartDocPort(ext);
  if (NT_SUCCESS(status)) ext->DocumentStarted = 1;
  return status;
}

NTSTATUS BRISK_EndDocPort(PDEVICE_EXTENSION ext) {
  if (!ext->DocumentStarted) return STATUS_INVALID_DEVICE_REQUEST;
  // Cleared first, so the document counts as ended even if EndDocPort fails, and a second
  // PORTCTL_END_DOC is refused instead of giving back a borrowing it doesn't own.
  ext->DocumentStarted = 0;
  return EndDocPort(ext);
}

// Turns the link to reverse idle and reads up to outLength bytes. If the read fails partway, the
// count is reported as 0, even though some bytes may already be in the buffer.
NTSTATUS BRISK_ReadPort(PDEVICE_EXTENSION ext, UCHAR* out, ULONG outLength, ULONG_PTR* information) {
  ULONG read = 0;
  NTSTATUS status = WithPort(ext, [&] {
    NTSTATUS s = ForceReverseIdle(ext, true);
    if (NT_SUCCESS(s)) s = P1284Read(ext, out, outLength, &read, true);
    return s;
  });
  *information = NT_SUCCESS(status) ? read : 0;
  return status;
}

NTSTATUS BRISK_WritePort(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length) {
  return WithPort(ext, [&] {
    NTSTATUS status = ForceForwardIdle(ext, true);
    // Stops at the first byte that fails; the caller learns the status but not how many bytes went
    // out.
    for (ULONG i = 0; i < length && NT_SUCCESS(status); ++i) status = ECPWrite1(ext, data[i], true);
    return status;
  });
}

NTSTATUS BRISK_SetHeaderLength(PDEVICE_EXTENSION ext, const UCHAR* in, ULONG inLength) {
  ext->HeaderLength = LoadLe32(in);
  // The toggle start is optional and is taken from byte 4 only when at least 8 bytes came. A
  // shorter input puts the default back, undoing a value set earlier.
  ext->ToggleStart = inLength >= 8 ? in[4] : kDefaultToggleStart;
  return STATUS_SUCCESS;
}

PortInfo CurrentPortInfo(PDEVICE_EXTENSION ext) {
  PortInfo info;
  info.reserved0 = ext->Reserved[0];
  info.reserved1 = ext->Reserved[1];
  info.capabilities = ext->Capabilities;
  info.fastestWriteNs = ext->FastestWrite;
  info.linkMode = ext->LinkMode;
  info.repeatCount = ext->RepeatCount;
  info.protocolTimeout = ext->ProtocolTimeout;
  info.dataTimeout = ext->DataTimeout;
  info.dmaTimeout = ext->DmaTimeout;
  info.loopCount = ext->LoopCount;
  return info;
}

NTSTATUS BRISK_GetPortInfo(PDEVICE_EXTENSION ext, UCHAR* out, ULONG outLength, ULONG_PTR* information) {
  if (!ext->LinkOpen) {
    NTSTATUS status = OpenPort(ext);
    if (!NT_SUCCESS(status)) return status;
  }
  auto bytes = CurrentPortInfo(ext).Store();
  ULONG n = std::min<ULONG>(outLength, PortInfo::kSize);
  std::memcpy(out, bytes.data(), n);
  *information = n;
  return STATUS_SUCCESS;
}

NTSTATUS BRISK_SetPortInfo(PDEVICE_EXTENSION ext, const UCHAR* in) {
  PortInfo wanted = PortInfo::Load(std::span<const UCHAR>(in, PortInfo::kSize));
  // Every check runs before anything is changed, so a refused request leaves the link and the
  // settings as they were.
  if (!TimeoutInRange(wanted.protocolTimeout) || !TimeoutInRange(wanted.dataTimeout) ||
      !TimeoutInRange(wanted.dmaTimeout) || !LoopCountInRange(wanted.loopCount) || !SpeedInRange(wanted.repeatCount))
    return STATUS_INVALID_PARAMETER;
  return WithPort(ext, [&] {
    // Taken before P1284Close, which may change LinkState; it decides below whether to negotiate
    // again.
    bool negotiated = ext->LinkState != 0;
    P1284Close(ext, true);
    // The repeat count that GET_PORT_INFO reported, handed back unchanged, keeps the Speed floor:
    // only a different value is a new floor.
    if (wanted.repeatCount != ext->RepeatCount) ext->SpeedFloor = wanted.repeatCount;
    ext->RequestedMode = wanted.linkMode;
    SelectMode(ext, ext->RequestedMode, ext->SpeedFloor);
    ext->ProtocolTimeout = wanted.protocolTimeout;
    ext->DataTimeout = wanted.dataTimeout;
    ext->DmaTimeout = wanted.dmaTimeout;
    ext->LoopCount = wanted.loopCount;
    // A failure here makes WithPort reset the link, but the new settings stay in the extension.
    return negotiated ? GetDeviceId(ext) : STATUS_SUCCESS;
  });
}

// Returns two little-endian words, the total size 8 and then LastError: an error of 5 gives 08 00
// 00 00 05 00 00 00. It neither touches the port nor clears the error.
NTSTATUS BRISK_GetErrorDetails(PDEVICE_EXTENSION ext, UCHAR* out, ULONG outLength, ULONG_PTR* information) {
  UCHAR bytes[8];
  StoreLe32(bytes, 8);
  StoreLe32(bytes + 4, ext->LastError);
  ULONG n = std::min<ULONG>(outLength, 8);
  std::memcpy(out, bytes, n);
  *information = n;
  return STATUS_SUCCESS;
}

}  // namespace

// Runs in the dispatch routine, so a refused request never reaches the queue. An unknown code is
// reported before any length is looked at.
NTSTATUS ValidateControl(ULONG code, ULONG inLength, ULONG outLength) {
  const ControlSpec* spec = Find(code);
  if (!spec) return STATUS_INVALID_PARAMETER;
  if (inLength < spec->minIn || outLength < spec->minOut) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

// Sends the data as one burst instead of byte by byte as BRISK_WritePort does. It lies outside the
// unnamed namespace because write requests in dispatch.cpp call it too.
NTSTATUS BRISK_WriteBurstPort(PDEVICE_EXTENSION ext, const UCHAR* data, ULONG length) {
  return WithPort(ext, [&] {
    NTSTATUS status = ForceForwardIdle(ext, true);
    if (NT_SUCCESS(status)) status = P1284WriteBurst(ext, data, length, true);
    return status;
  });
}

// Input and output share the one `buffer`, so a handler that used both would have to read its
// input before storing results. Information starts at 0, which is what controls without output
// report.
NTSTATUS RunControl(PDEVICE_EXTENSION ext, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                    ULONG_PTR* information) {
  *information = 0;
  auto* bytes = static_cast<UCHAR*>(buffer);
  switch (PortControlNumber(code)) {
    case PORTCTL_RESET: return BRISK_ResetDev(ext);
    case PORTCTL_GET_DEVICE_ID: return BRISK_GetDeviceId(ext, bytes, outLength, information);
    case PORTCTL_SET_ECP_ADDRESS: return BRISK_SetECPAddress(ext, bytes[0]);
    case PORTCTL_START_DOC: return BRISK_StartDocPort(ext);
    case PORTCTL_END_DOC: return BRISK_EndDocPort(ext);
    case PORTCTL_READ: return BRISK_ReadPort(ext, bytes, outLength, information);
    case PORTCTL_WRITE: return BRISK_WritePort(ext, bytes, inLength);
    case PORTCTL_WRITE_BURST: return BRISK_WriteBurstPort(ext, bytes, inLength);
    case PORTCTL_SET_HEADER_LENGTH: return BRISK_SetHeaderLength(ext, bytes, inLength);
    case PORTCTL_GET_PORT_INFO: return BRISK_GetPortInfo(ext, bytes, outLength, information);
    case PORTCTL_SET_PORT_INFO: return BRISK_SetPortInfo(ext, bytes);
    case PORTCTL_GET_ERROR_DETAILS: return BRISK_GetErrorDetails(ext, bytes, outLength, information);
    default: return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace tova::portdriver
